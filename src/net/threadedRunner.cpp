#include "net/threadedRunner.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <fcntl.h>
#include <queue>
#include <stdexcept>
#include <string>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>

#include "config/config.h"
#include "runtime/logger.h"
#include "util/globalUtils.h"
#include "util/logSafeText.h"

namespace {

bool configuredDebug() { return gConfig.threadrunnerdebug(); }

std::atomic<threadRunnerDebugSource> debugSource{&configuredDebug};

bool runnerDebug() { return debugSource.load()(); }

void logDebug(const std::string &text) { BRQ_logger::logger::log(BRQ_logger::makeDebugMessage(text)); }

void logError(const std::string &text) { BRQ_logger::logger::log(BRQ_logger::makeErrorMessage(text)); }

// The process-wide runner set. Built on first use, so it exists before any runner whatever the order of
// static initialisation. Its lock comes before any runner's lock.
struct runnerSet {
    BRQ_namespace::mutex lock;
    std::set<threadedRunner *> runners;
    int nextThreadNumber = 0;
};

runnerSet &theRunnerSet() {
    static runnerSet set;
    return set;
}

void closeDescriptor(int &fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

void deleteAll(const std::set<runnable *> &rs) {
    for (runnable *r : rs) {
        delete r;
    }
}

} // namespace

namespace {

long long steadyUsec() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Tags of the runner's own descriptors in the epoll set; every other event carries its descriptor.
constexpr uint64_t wakePipeTag = ~0ull;
constexpr uint64_t listenerWakeTag = ~0ull - 1;

// How often a runner with entries waiting for their flags looks at the flags posted without a wake-up (those of
// listeners that take their audio in batches of about a second): the posts of all the streams since the last look
// are taken in one pass, whatever the number of streams, at the price of at most this delay.
constexpr long long postLookUsec = 50000;

// What one runnable asks of one descriptor.
enum useKind : unsigned { useRead = 1, useWrite = 2, useHangUp = 4 };

long long timeoutUsecOf(const timeSliceResult &r) {
    return static_cast<long long>(r.timeoutSec) * 1000000LL + r.timeoutUsec;
}

} // namespace

// The runnables of one runner, what each waits for, and those that are ready for the next pass. The descriptors
// stay in the epoll set from step to step. A wait for readiness is armed again each time a step asks for it, so a
// descriptor closed and opened again under the same number is still watched; a hang-up watch, whose socket stays
// the same, is not touched while it is asked for again.
struct threadedRunner::readySet {
    struct fdUse {
        uint32_t entry;
        unsigned kinds;
    };
    struct fdSlot {
        bool registered = false;
        uint32_t events = 0;
        std::vector<fdUse> users; // more than one only when runnables share a descriptor
    };
    struct entry {
        runnable *r = nullptr;
        bool alive = false;  // held and not finished
        bool queued = false; // in the ready list
        bool everyPass = false;
        bool everyPassListed = false;
        bool sharedWaiter = false;
        bool sharedListed = false;
        bool peerEnded = false; // its hang-up watch fired since it was last called
        const std::atomic<bool> *flag = nullptr;
        uint64_t timerGen = 0;                     // a timer of an older wait (or occupant) carries another number
        std::vector<std::pair<int, unsigned>> fds; // by descriptor, what it is registered for
    };
    struct timer {
        long long due;
        uint32_t entry;
        uint64_t gen;
        bool operator>(const timer &o) const { return due > o.due; }
    };

    int epoll = -1;
    int sharedFd = -1;
    std::vector<entry> entries;
    std::vector<uint32_t> freeEntries;
    std::unordered_map<runnable *, uint32_t> index;
    // By descriptor number; a map, as a runner holds a share of the process's descriptors, spread over all numbers.
    std::unordered_map<int, fdSlot> fds;
    std::vector<uint32_t> ready;
    std::vector<uint32_t> running;
    std::vector<uint32_t> everyPassList;
    std::vector<uint32_t> sharedList;
    std::priority_queue<timer, std::vector<timer>, std::greater<timer>> timers;
    std::vector<epoll_event> events = std::vector<epoll_event>(256);
    std::vector<postedFlag> posted;
    std::vector<std::pair<int, unsigned>> wanted;
    std::size_t flagWaiters = 0; // entries that wait for their flag alone

    void queue(uint32_t id) {
        entry &e = entries[id];
        if (!e.queued) {
            e.queued = true;
            ready.push_back(id);
        }
    }

    // A new runnable is called on the next pass.
    void add(runnable *r) {
        uint32_t id;
        if (!freeEntries.empty()) {
            id = freeEntries.back();
            freeEntries.pop_back();
        } else {
            id = static_cast<uint32_t>(entries.size());
            entries.emplace_back();
        }
        entry &e = entries[id];
        e.r = r;
        e.alive = true;
        e.peerEnded = false;
        index[r] = id;
        queue(id);
    }

    // Before the runnable is deleted, so that its descriptors are still open when they leave the set.
    void remove(runnable *r) {
        const auto it = index.find(r);
        if (it == index.end())
            return;
        const uint32_t id = it->second;
        index.erase(it);
        finish(id);
        entries[id].r = nullptr;
        freeEntries.push_back(id);
    }

    // Never called again: it waits for nothing any more.
    void finish(uint32_t id) {
        clearWait(id);
        wanted.clear();
        setFds(id);
        entries[id].alive = false;
    }

    // What the entry waited for ends when it is called.
    void clearWait(uint32_t id) {
        entry &e = entries[id];
        if (e.flag)
            --flagWaiters;
        e.flag = nullptr;
        ++e.timerGen;
        e.everyPass = false;
        e.sharedWaiter = false;
    }

    void want(int fd, unsigned kind) {
        if (fd < 0 || fd == sharedFd)
            return;
        for (auto &w : wanted) {
            if (w.first == fd) {
                w.second |= kind;
                return;
            }
        }
        wanted.emplace_back(fd, kind);
    }

    void applyWait(uint32_t id, const timeSliceResult &r, long long now) {
        entry &e = entries[id];
        wanted.clear();
        bool shared = false;
        for (int fd : r.readSet) {
            shared = shared || fd == sharedFd;
            want(fd, useRead);
        }
        for (int fd : r.writeSet)
            want(fd, useWrite);
        want(r.hangUpWatch, useHangUp);
        std::sort(wanted.begin(), wanted.end());
        const bool onlyTheFlag =
            r.wakeFlag && r.writeSet.empty() && (r.readSet.empty() || (r.readSet.size() == 1 && shared));
        if (onlyTheFlag) {
            shared = false;
            e.flag = r.wakeFlag;
            ++flagWaiters;
            // Set before the step returned: its post may have been taken while it did not wait for the flag.
            if (e.flag->load())
                queue(id);
        }
        if (shared) {
            e.sharedWaiter = true;
            if (!e.sharedListed) {
                e.sharedListed = true;
                sharedList.push_back(id);
            }
        }
        bool readiness = false;
        for (const auto &w : wanted)
            readiness = readiness || (w.second & (useRead | useWrite)) != 0;
        if (r.hasTimeout()) {
            timers.push(timer{now + timeoutUsecOf(r), id, e.timerGen});
        } else if (!readiness && !shared && !e.flag) {
            e.everyPass = true;
            if (!e.everyPassListed) {
                e.everyPassListed = true;
                everyPassList.push_back(id);
            }
        }
        setFds(id);
    }

    // Moves the entry's registrations from e.fds to wanted (both by descriptor).
    void setFds(uint32_t id) {
        entry &e = entries[id];
        bool readiness = false;
        for (const auto &w : wanted)
            readiness = readiness || (w.second & (useRead | useWrite)) != 0;
        if (!readiness && e.fds == wanted)
            return; // the same hang-up watch as before, or nothing
        auto old = e.fds.begin();
        for (const auto &w : wanted) {
            for (; old != e.fds.end() && old->first < w.first; ++old)
                dropUse(old->first, id);
            const bool known = old != e.fds.end() && old->first == w.first;
            setUse(w.first, id, w.second, !known || (w.second & (useRead | useWrite)) != 0);
            if (known)
                ++old;
        }
        for (; old != e.fds.end(); ++old)
            dropUse(old->first, id);
        e.fds = wanted;
    }

    fdSlot &slotOf(int fd) { return fds[fd]; }

    void setUse(int fd, uint32_t id, unsigned kinds, bool arm) {
        fdSlot &s = slotOf(fd);
        bool found = false;
        for (fdUse &u : s.users) {
            if (u.entry == id) {
                u.kinds = kinds;
                found = true;
            }
        }
        if (!found)
            s.users.push_back(fdUse{id, kinds});
        sync(fd, arm);
    }

    void dropUse(int fd, uint32_t id) {
        fdSlot &s = slotOf(fd);
        s.users.erase(std::remove_if(s.users.begin(), s.users.end(), [id](const fdUse &u) { return u.entry == id; }),
                      s.users.end());
        sync(fd, false);
    }

    // Brings the epoll set in line with what the users of fd ask for. A readiness wait is level-triggered; a
    // hang-up watch alone is edge-triggered, so a peer that only half-closed calls its runnable once, not each pass.
    void sync(int fd, bool arm) {
        const auto found = fds.find(fd);
        fdSlot &s = found->second;
        if (s.users.empty()) {
            if (s.registered) {
                epoll_event ignored{};
                ::epoll_ctl(epoll, EPOLL_CTL_DEL, fd, &ignored); // fails harmlessly when the owner closed it
            }
            fds.erase(found);
            return;
        }
        unsigned kinds = 0;
        for (const fdUse &u : s.users)
            kinds |= u.kinds;
        uint32_t ev = 0;
        if (kinds & (useRead | useWrite))
            ev = ((kinds & useRead) ? EPOLLIN : 0u) | ((kinds & useWrite) ? EPOLLOUT : 0u);
        else
            ev = EPOLLRDHUP | EPOLLET;
        if (s.registered && ev == s.events && !arm)
            return;
        epoll_event e{};
        e.events = ev;
        e.data.u64 = static_cast<uint64_t>(fd);
        int rc = ::epoll_ctl(epoll, s.registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &e);
        if (rc != 0 && s.registered && errno == ENOENT)
            rc = ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &e); // closed and opened again under the same number
        else if (rc != 0 && !s.registered && errno == EEXIST)
            rc = ::epoll_ctl(epoll, EPOLL_CTL_MOD, fd, &e);
        if (rc != 0) {
            // A closed descriptor or a plain file: poll would report it at once, so its users are called at once.
            s.registered = false;
            for (const fdUse &u : s.users)
                queue(u.entry);
            return;
        }
        s.registered = true;
        s.events = ev;
    }

    // Queues the users of the descriptors in the first n events; true when the shared wake-up was among them.
    bool collect(int n) {
        bool shared = false;
        for (int i = 0; i < n; ++i) {
            const uint64_t tag = events[static_cast<std::size_t>(i)].data.u64;
            if (tag == wakePipeTag)
                continue; // drained at the end of the pass
            if (tag == listenerWakeTag) {
                shared = true;
                continue;
            }
            const auto found = fds.find(static_cast<int>(tag));
            if (found == fds.end())
                continue;
            const bool ended = (events[static_cast<std::size_t>(i)].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
            for (const fdUse &u : found->second.users) {
                if (ended && (u.kinds & useHangUp))
                    entries[u.entry].peerEnded = true;
                queue(u.entry);
            }
        }
        return shared;
    }

    // Queues the listed entries still in their mode and drops the others from the list.
    void queueListed(std::vector<uint32_t> &list, bool entry::*mode, bool entry::*listed) {
        std::size_t kept = 0;
        for (uint32_t id : list) {
            entry &e = entries[id];
            if (!(e.*mode) || !e.alive) {
                e.*listed = false;
                continue;
            }
            queue(id);
            list[kept++] = id;
        }
        list.resize(kept);
    }

    void queuePosted(flagInbox &inbox) {
        {
            BRQ_namespace::mutexLocker guard(inbox.lock);
            posted.swap(inbox.flags);
        }
        // A post for an entry that has since stopped waiting, or that has gone, matches no flag.
        for (const postedFlag &p : posted)
            if (p.entry < entries.size() && entries[p.entry].alive && entries[p.entry].flag == p.flag)
                queue(p.entry);
        posted.clear();
    }

    void queueDue(long long now) {
        while (!timers.empty() && timers.top().due <= now) {
            const timer t = timers.top();
            timers.pop();
            const entry &e = entries[t.entry];
            if (e.alive && e.timerGen == t.gen)
                queue(t.entry);
        }
    }

    // Milliseconds for epoll_wait: 0 with work queued, else up to the earliest live timer or, while an entry waits
    // for its flag, the next look at the posts (rounded up, so that a short timeout does not spin), -1 for
    // readiness only.
    int waitMs(long long now) {
        if (!ready.empty())
            return 0;
        while (!timers.empty()) {
            const timer &t = timers.top();
            const entry &e = entries[t.entry];
            if (e.alive && e.timerGen == t.gen)
                break;
            timers.pop();
        }
        long long due = timers.empty() ? -1 : timers.top().due;
        if (flagWaiters > 0) {
            const long long look = (now / postLookUsec + 1) * postLookUsec;
            if (due < 0 || look < due)
                due = look;
        }
        if (due < 0)
            return -1;
        const long long ms = (due - now + 999) / 1000;
        return ms <= 0 ? 0 : ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
    }

    void clear() {
        entries.clear();
        freeEntries.clear();
        index.clear();
        fds.clear();
        ready.clear();
        everyPassList.clear();
        sharedList.clear();
        timers = decltype(timers)();
        flagWaiters = 0;
    }
};

void setThreadRunnerDebugSource(threadRunnerDebugSource source) {
    debugSource.store(source ? source : &configuredDebug);
}

namespace {

thread_local threadedRunner::listenerWake currentWake; // set once a runner's thread starts its loop
thread_local uint32_t currentEntry = UINT32_MAX;       // the runnable whose step runs on this thread
thread_local bool currentPeerEnded = false;            // that step was called for its peer's end
thread_local long long currentPassUsec = -1;           // when the runner's current pass began; -1 outside one

} // namespace

threadedRunner::listenerWake threadedRunner::currentListenerWake() {
    listenerWake w = currentWake;
    w.entry = currentEntry;
    return w;
}

bool threadedRunner::peerEnded() { return currentPeerEnded; }

timeSliceResult threadedRunner::untilNextLook(unsigned looks) {
    // From the pass's clock, which the runner adds the wait to: due times then fall on the look itself, however long
    // the pass had run before the step.
    const long long now = currentPassUsec >= 0 ? currentPassUsec : steadyUsec();
    const long long left = (now / postLookUsec + std::max(1u, looks)) * postLookUsec - now;
    return timeSliceResult::after(std::chrono::microseconds(left));
}

void threadedRunner::listenerWake::wake() const {
    if (fd < 0 || pending->exchange(true))
        return;
    const uint64_t one = 1;
    ssize_t n;
    do
        n = ::write(fd, &one, sizeof(one));
    while (n < 0 && errno == EINTR);
}

void threadedRunner::listenerWake::post(const std::atomic<bool> *flag) const {
    if (!inbox)
        return;
    BRQ_namespace::mutexLocker guard(inbox->lock);
    inbox->flags.push_back(postedFlag{entry, flag});
}

namespace {

const char *const noDescriptorText =
    "[MICROSERVER] Could not create signal pipe [Increase the open files (ulimit -n) limit]";

bool watch(int epoll, int fd, uint64_t tag) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = tag;
    return ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &e) == 0;
}

} // namespace

threadedRunner::threadedRunner() : m_ready(std::make_unique<readySet>()) {
    int ends[2];
    if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) {
        throw std::runtime_error(noDescriptorText);
    }
    m_wakeRead = ends[0];
    m_wakeWrite = ends[1];
    m_listenerWake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    m_ready->epoll = ::epoll_create1(EPOLL_CLOEXEC);
    m_ready->sharedFd = m_listenerWake;
    if (m_listenerWake < 0 || m_ready->epoll < 0 || !watch(m_ready->epoll, m_wakeRead, wakePipeTag) ||
        !watch(m_ready->epoll, m_listenerWake, listenerWakeTag)) {
        closeDescriptor(m_wakeRead);
        closeDescriptor(m_wakeWrite);
        closeDescriptor(m_listenerWake);
        closeDescriptor(m_ready->epoll);
        throw std::runtime_error(noDescriptorText);
    }
    try {
        runnerSet &set = theRunnerSet();
        BRQ_namespace::mutexLocker guard(set.lock);
        set.runners.insert(this);
        m_threadNumber = set.nextThreadNumber++;
    } catch (...) {
        // No destructor runs for a half-built runner.
        closeDescriptor(m_wakeRead);
        closeDescriptor(m_wakeWrite);
        closeDescriptor(m_listenerWake);
        closeDescriptor(m_ready->epoll);
        throw;
    }
}

threadedRunner::~threadedRunner() {
    retire();
    stop(true);
    // The body runs on members of this class, so it must have returned before they go.
    join();
    deleteAllRunnables();
    closeDescriptor(m_wakeRead);
    closeDescriptor(m_wakeWrite);
    closeDescriptor(m_listenerWake);
    closeDescriptor(m_ready->epoll);
}

void threadedRunner::wakeLocked() {
    if (m_signalled) {
        return;
    }
    const char byte = 0;
    if (::write(m_wakeWrite, &byte, 1) == 1) {
        m_signalled = true;
    }
}

void threadedRunner::drainWakeupLocked() {
    if (!m_signalled) {
        return;
    }
    char bytes[16];
    while (::read(m_wakeRead, bytes, sizeof(bytes)) > 0) {
    }
    m_signalled = false;
}

unsigned threadedRunner::loadLocked() const {
    const long long load = static_cast<long long>(m_toAdd.size()) + static_cast<long long>(m_active.size()) -
                           static_cast<long long>(m_toRemove.size());
    return load > 0 ? static_cast<unsigned>(load) : 0;
}

bool threadedRunner::addRunnable(runnable *r) {
    if (!r) {
        return false;
    }
    return addRunnables({r});
}

bool threadedRunner::addRunnables(const std::set<runnable *> &rs) {
    BRQ_namespace::mutexLocker guard(m_lock);
    if (m_stop || m_ended) {
        return false;
    }
    const bool debug = runnerDebug();
    for (runnable *r : rs) {
        if (!r) {
            continue;
        }
        m_toAdd.insert(r);
        if (debug) {
            logDebug("[THREADRUNNER] Adding " + r->name() + " to thread " + std::to_string(m_threadNumber));
        }
    }
    wakeLocked();
    return true;
}

bool threadedRunner::removeRunnable(runnable *r) {
    if (!r) {
        return false;
    }
    BRQ_namespace::mutexLocker guard(m_lock);
    if (m_active.count(r) == 0) {
        return false;
    }
    m_toRemove.insert(r);
    wakeLocked();
    if (runnerDebug()) {
        logDebug("[THREADRUNNER] Removing " + r->name() + " from thread " + std::to_string(m_threadNumber));
    }
    return true;
}

void threadedRunner::removeRunnableAnywhere(runnable *r) {
    runnerSet &set = theRunnerSet();
    BRQ_namespace::mutexLocker guard(set.lock);
    for (threadedRunner *runner : set.runners) {
        if (runner->removeRunnable(r)) {
            return;
        }
    }
}

unsigned threadedRunner::getRunnableCount() {
    BRQ_namespace::mutexLocker guard(m_lock);
    return loadLocked();
}

void threadedRunner::stop(bool on) {
    BRQ_namespace::mutexLocker guard(m_lock);
    m_stop = on;
    wakeLocked();
}

void threadedRunner::deleteAllRunnables() {
    std::set<runnable *> doomed;
    {
        BRQ_namespace::mutexLocker guard(m_lock);
        doomed.swap(m_toAdd);
        doomed.insert(m_active.begin(), m_active.end());
        m_active.clear();
        m_ready->clear();
        m_toRemove.clear();
    }
    // Destructors run without the runner lock, so one that logs or touches the registry cannot deadlock here.
    deleteAll(doomed);
}

bool threadedRunner::scheduleRunnable(runnable *r) {
    if (!r) {
        return false;
    }
    bool taken = false;
    {
        runnerSet &set = theRunnerSet();
        BRQ_namespace::mutexLocker guard(set.lock);
        const bool debug = runnerDebug();
        threadedRunner *chosen = nullptr;
        unsigned chosenLoad = 0;
        for (threadedRunner *runner : set.runners) {
            const unsigned load = runner->getRunnableCount();
            if (debug) {
                logDebug("[THREADRUNNER] Thread " + std::to_string(runner->m_threadNumber) +
                         " amt=" + std::to_string(load));
            }
            if (!chosen || load < chosenLoad) {
                chosen = runner;
                chosenLoad = load;
            }
        }
        taken = chosen && chosen->addRunnable(r);
        if (!taken) {
            if (debug) {
                logDebug("[THREADRUNNER] Schedule failure, trying any thread");
            }
            for (threadedRunner *runner : set.runners) {
                if (runner->addRunnable(r)) {
                    taken = true;
                    break;
                }
            }
        }
    }
    if (!taken) {
        // Nobody will ever run it: close what it owns now rather than leak it.
        delete r;
    }
    return taken;
}

void threadedRunner::runOne(uint32_t id, long long nowUsec) {
    readySet::entry &e = m_ready->entries[id];
    runnable *r = e.r;
    m_ready->clearWait(id);
    currentEntry = id;
    currentPeerEnded = e.peerEnded;
    e.peerEnded = false;
    for (;;) {
        timeSliceResult result;
        try {
            result = r->timeSlice();
        } catch (const std::exception &e) {
            const std::string text = e.what();
            if (!text.empty()) {
                logError(logSafe::text(text));
            }
            result = timeSliceResult::finished();
        }
        if (result.done) {
            // Done wins over run-again: a finished runnable is never called again.
            m_ready->finish(id);
            removeRunnable(r);
            return;
        }
        if (!result.runAgain) {
            m_ready->applyWait(id, result, nowUsec);
            return;
        }
    }
}

void threadedRunner::runPass() {
    // Only this thread changes the ready set, so it is walked without the lock and runnables may schedule, add or
    // remove runnables from their steps. What becomes ready during the pass waits for the next one.
    readySet &rs = *m_ready;
    rs.running.swap(rs.ready);
    const long long now = steadyUsec();
    currentPassUsec = now;
    for (uint32_t id : rs.running) {
        readySet::entry &e = rs.entries[id];
        e.queued = false;
        if (e.alive)
            runOne(id, now);
    }
    rs.running.clear();
    currentEntry = UINT32_MAX;
    currentPeerEnded = false;
    currentPassUsec = -1;
}

bool threadedRunner::waitForEvents() {
    readySet &rs = *m_ready;
    // Readiness, the timeout, an error or a signal all just end the wait.
    const int timeoutMs = rs.waitMs(steadyUsec());
    const int n = ::epoll_wait(rs.epoll, rs.events.data(), static_cast<int>(rs.events.size()), timeoutMs);
    if (rs.collect(n > 0 ? n : 0)) {
        // Drained before the flags are looked at: a wake-up that comes later makes it readable again.
        uint64_t count;
        while (::read(m_listenerWake, &count, sizeof(count)) > 0) {
        }
        m_listenerWakePending.store(false);
        rs.queueListed(rs.sharedList, &readySet::entry::sharedWaiter, &readySet::entry::sharedListed);
    }
    rs.queuePosted(m_inbox);
    rs.queueDue(steadyUsec());
    rs.queueListed(rs.everyPassList, &readySet::entry::everyPass, &readySet::entry::everyPassListed);
    return timeoutMs == 0;
}

bool threadedRunner::endPass() {
    std::set<runnable *> added;
    std::set<runnable *> finished;
    bool stopping = false;
    {
        BRQ_namespace::mutexLocker guard(m_lock);
        added.swap(m_toAdd);
        m_active.insert(added.begin(), added.end());
        for (runnable *r : m_toRemove) {
            m_active.erase(r);
        }
        finished.swap(m_toRemove);
        stopping = m_stop;
        drainWakeupLocked();
    }
    // The ready set follows the sets outside the lock, so scheduling never waits for it.
    for (runnable *r : finished)
        m_ready->remove(r);
    for (runnable *r : added)
        m_ready->add(r);
    deleteAll(finished);
    return stopping;
}

void threadedRunner::retire() {
    {
        runnerSet &set = theRunnerSet();
        BRQ_namespace::mutexLocker guard(set.lock);
        set.runners.erase(this);
    }
    BRQ_namespace::mutexLocker guard(m_lock);
    m_ended = true;
}

int threadedRunner::threadBody() {
    int result = 0;
    try {
        bool stopping = false;
        {
            BRQ_namespace::mutexLocker guard(m_lock);
            stopping = m_stop;
        }
        currentWake = listenerWake{m_listenerWake, &m_listenerWakePending, &m_inbox};
        while (!stopping) {
            runPass();
            const bool busy = waitForEvents();
            stopping = endPass();
            // A runner that found work queued without waiting (a descriptor that cannot be watched, a stream of
            // new runnables) pauses to bound its rate of passes; one that waited needs no pause, as the wait
            // itself bounds it, and a pause after every wait cost a sleep and a wake-up per source write.
            if (busy)
                safeSleep(0, 125);
        }
    } catch (const std::exception &e) {
        logError(std::string("[THREADRUNNER] ") + logSafe::text(e.what()));
        result = 1;
    } catch (...) {
        logError("[THREADRUNNER] Unknown exception");
        result = 1;
    }
    // An ended loop, above all one that died, must not be chosen by scheduling: its runnables would never run.
    retire();
    deleteAllRunnables();
    return result;
}
