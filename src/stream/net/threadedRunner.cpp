#include "stream/net/threadedRunner.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "config/config.h"
#include "frame/runtime/logger.h"
#include "util/globalUtils.h"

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

// What the runnables of one pass wait for: the poll entries and the smallest timeout asked for. Kept from pass to
// pass so that its storage is reused. A descriptor asked for twice gets two entries, which poll takes as well.
struct threadedRunner::passWait {
    std::vector<pollfd> fds;
    int sharedFd = -1; // the listeners' shared wake-up: polled once, whoever asks for it
    bool hasTimeout = false;
    long long timeoutUsec = 0;

    void reset(int wakeFd, int listenerWakeFd) {
        fds.clear();
        fds.push_back(pollfd{wakeFd, POLLIN, 0});
        fds.push_back(pollfd{listenerWakeFd, POLLIN, 0});
        sharedFd = listenerWakeFd;
        hasTimeout = false;
        timeoutUsec = 0;
    }

    void add(int fd, short events) {
        if (fd >= 0 && fd != sharedFd)
            fds.push_back(pollfd{fd, events, 0});
    }

    void merge(const timeSliceResult &r) {
        for (int fd : r.readSet)
            add(fd, POLLIN);
        for (int fd : r.writeSet)
            add(fd, POLLOUT);
        if (r.hasTimeout()) {
            const long long usec = static_cast<long long>(r.timeoutSec) * 1000000LL + r.timeoutUsec;
            if (!hasTimeout || usec < timeoutUsec) {
                timeoutUsec = usec;
            }
            hasTimeout = true;
        }
    }

    // Milliseconds for poll, rounded up so that a short timeout does not spin; -1 for readiness only.
    int pollTimeoutMs() const {
        if (!hasTimeout) {
            return -1;
        }
        const long long ms = (timeoutUsec + 999) / 1000;
        return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
    }
};

void setThreadRunnerDebugSource(threadRunnerDebugSource source) {
    debugSource.store(source ? source : &configuredDebug);
}

namespace {

thread_local threadedRunner::listenerWake currentWake; // set once a runner's thread starts its loop

} // namespace

threadedRunner::listenerWake threadedRunner::currentListenerWake() { return currentWake; }

void threadedRunner::listenerWake::wake() const {
    if (fd < 0 || pending->exchange(true))
        return;
    const uint64_t one = 1;
    ssize_t n;
    do
        n = ::write(fd, &one, sizeof(one));
    while (n < 0 && errno == EINTR);
}

threadedRunner::threadedRunner() {
    int ends[2];
    if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) {
        throw std::runtime_error(
            "[MICROSERVER] Could not create signal pipe [Increase the open files (ulimit -n) limit]");
    }
    m_wakeRead = ends[0];
    m_wakeWrite = ends[1];
    m_listenerWake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_listenerWake < 0) {
        closeDescriptor(m_wakeRead);
        closeDescriptor(m_wakeWrite);
        throw std::runtime_error(
            "[MICROSERVER] Could not create signal pipe [Increase the open files (ulimit -n) limit]");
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
        m_activeList.clear();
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

namespace {

long long steadyUsec() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

long long timeoutUsecOf(const timeSliceResult &r) {
    return static_cast<long long>(r.timeoutSec) * 1000000LL + r.timeoutUsec;
}

} // namespace

void threadedRunner::runOne(activeEntry &e, passWait &wait, long long nowUsec) {
    runnable *r = e.r;
    e.flag = nullptr;
    for (;;) {
        timeSliceResult result;
        try {
            result = r->timeSlice();
        } catch (const std::exception &e) {
            const std::string text = e.what();
            if (!text.empty()) {
                logError(text);
            }
            result = timeSliceResult::finished();
        }
        if (result.done) {
            // Done wins over run-again: a finished runnable is never called again.
            removeRunnable(r);
            return;
        }
        if (!result.runAgain) {
            wait.merge(result);
            const bool onlyTheFlag =
                result.wakeFlag && result.writeSet.empty() &&
                (result.readSet.empty() || (result.readSet.size() == 1 && *result.readSet.begin() == wait.sharedFd));
            if (onlyTheFlag) {
                e.flag = result.wakeFlag;
                e.deadlineUsec = result.hasTimeout() ? nowUsec + timeoutUsecOf(result) : LLONG_MAX;
            }
            return;
        }
    }
}

void threadedRunner::runPass(passWait &wait) {
    // Only this thread changes m_active and m_activeList (in endPass), so the list is walked
    // without the lock and runnables may schedule, add or remove runnables from their steps.
    wait.reset(m_wakeRead, m_listenerWake);
    const long long now = steadyUsec();
    for (activeEntry &e : m_activeList) {
        if (e.flag && !e.flag->load() && now < e.deadlineUsec) {
            // Still waiting: its wait stands as it asked for it.
            if (e.deadlineUsec != LLONG_MAX) {
                timeSliceResult left;
                left.timeoutSec = static_cast<int>((e.deadlineUsec - now) / 1000000);
                left.timeoutUsec = static_cast<int>((e.deadlineUsec - now) % 1000000);
                wait.merge(left);
            }
            continue;
        }
        runOne(e, wait, now);
    }
}

void threadedRunner::waitForEvents(passWait &wait) {
    // Readiness, the timeout, an error or a signal all just end the wait; the next pass looks at the sockets.
    ::poll(wait.fds.data(), wait.fds.size(), wait.pollTimeoutMs());
    // Drained before the next pass calls every runnable: a wake-up that comes later makes it readable again.
    // A wake-up after the flag is cleared writes again; one before it is seen by the coming pass.
    uint64_t count;
    while (::read(m_listenerWake, &count, sizeof(count)) > 0) {
    }
    m_listenerWakePending.store(false);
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
    // The list is this thread's own: it follows the set outside the lock, so scheduling never waits for it.
    if (!finished.empty()) {
        m_activeList.erase(std::remove_if(m_activeList.begin(), m_activeList.end(),
                                          [&finished](const activeEntry &e) { return finished.count(e.r) != 0; }),
                           m_activeList.end());
    }
    for (runnable *r : added)
        m_activeList.push_back(activeEntry{r, nullptr, 0});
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
        currentWake = listenerWake{m_listenerWake, &m_listenerWakePending};
        passWait wait;
        while (!stopping) {
            runPass(wait);
            waitForEvents(wait);
            stopping = endPass();
            safeSleep(0, 125);
        }
    } catch (const std::exception &e) {
        logError(std::string("[THREADRUNNER] ") + e.what());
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
