/*
 * Wraps POSIX mutexes, condition variables and threads in objects, and builds events, multi-object
 * waits and a reader-writer lock on top of them. An event keeps its flag under its own mutex;
 * set() also raises a process-wide counter, which lets a wait over several events sleep until
 * something changed. Waits that include a mutex poll instead. Threads enter through thread_main,
 * which blocks the service signals before the body runs and turns an escaping exception into a log
 * record, or a line on standard error.
 */
#include "runtime/threading.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "runtime/logger.h"
#include "util/fileUtil.h"

namespace {

void pauseMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Told of every event's set(), so that a wait over events sleeps until one is set instead of polling them.
struct eventWatch {
    std::mutex lock;
    std::condition_variable changed;
    // A counter rather than a flag, so that several waiters can each compare it with the value
    // they noted and none has to reset it.
    uint64_t sets = 0;
};

eventWatch &theEventWatch() {
    static eventWatch watch;
    return watch;
}

// Goes to the log when one runs; otherwise, or when that fails too, to standard error.
void reportThreadFailure(const std::string &what) noexcept {
    const std::string text = "[THREAD] Thread ended by an uncaught exception: " + what;
    try {
        // tryLog rather than log, because its answer tells whether a logger took the record or
        // standard error has to be used.
        if (BRQ_logger::logger::tryLog(BRQ_logger::makeErrorMessage(text)))
            return;
    } catch (...) {
    }
    fileUtil::writeAll(2, text + "\n");
}

} // namespace

// ---- mutex ----

BRQ_namespace::mutex::mutex() {
    if (pthread_mutex_init(&m_mutex, nullptr) != 0)
        throw std::runtime_error("Could not create mutex");
}

BRQ_namespace::mutex::~mutex() { pthread_mutex_destroy(&m_mutex); }

void BRQ_namespace::mutex::lock() {
    if (pthread_mutex_lock(&m_mutex) != 0)
        throw std::runtime_error("Could not lock mutex");
}

void BRQ_namespace::mutex::unlock() {
    if (pthread_mutex_unlock(&m_mutex) != 0)
        throw std::runtime_error("Could not unlock mutex");
}

bool BRQ_namespace::mutex::timedLock(int ms) {
    if (ms == -1) {
        lock();
        return true;
    }
    if (ms == 0) {
        const int r = pthread_mutex_trylock(&m_mutex);
        if (r == 0)
            return true;
        if (r == EBUSY)
            return false;
        throw std::runtime_error("Could not trylock mutex");
    }
    // 250 ms gives two tries, at 0 and about 100 ms, and false after about 200 ms. 50 ms gives no
    // try at all.
    const int tries = ms / 100;
    for (int i = 0; i < tries; ++i) {
        const int r = pthread_mutex_trylock(&m_mutex);
        if (r == 0)
            return true;
        pauseMs(100);
        if (r != EBUSY)
            throw std::runtime_error("Could not trylock mutex");
    }
    return false;
}

BRQ_namespace::mutexLocker::~mutexLocker() {
    // An exception leaving a destructor would end the process, so a failed unlock is dropped here.
    try {
        m_mutex.unlock();
    } catch (...) {
    }
}

// ---- condition variable ----

conditionVariable::conditionVariable() {
    if (pthread_cond_init(&m_cond, nullptr) != 0)
        throw std::runtime_error("Could not create conditionVariable");
}

conditionVariable::~conditionVariable() { pthread_cond_destroy(&m_cond); }

void conditionVariable::wait(BRQ_namespace::mutex &m) {
    // Releases m while sleeping and holds it again on return. POSIX allows wake-ups without a
    // signal, so callers test their condition in a loop.
    if (pthread_cond_wait(&m_cond, m.native()) != 0)
        throw std::runtime_error("Could not wait on condition variable");
}

bool conditionVariable::timedWait(BRQ_namespace::mutex &m, int ms) {
    timespec deadline{};
    // time() drops the fraction of the current second: at 10.7 s a wait of 1500 ms gets the
    // deadline 11.5 s and lasts 0.8 s.
    deadline.tv_sec = ::time(nullptr) + ms / 1000;
    deadline.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    // A negative ms leaves a negative remainder, which timespec does not allow: -250 becomes one
    // second less plus 750000000 ns, a deadline already past.
    if (deadline.tv_nsec < 0) {
        deadline.tv_sec -= 1;
        deadline.tv_nsec += 1000000000L;
    }
    const int r = pthread_cond_timedwait(&m_cond, m.native(), &deadline);
    if (r == 0)
        return true;
    if (r == ETIMEDOUT)
        return false;
    throw std::runtime_error("timedWait error");
}

void conditionVariable::signal() {
    if (pthread_cond_signal(&m_cond) != 0)
        throw std::runtime_error("Could not signal condition variable");
}

void conditionVariable::broadcast() {
    if (pthread_cond_broadcast(&m_cond) != 0)
        throw std::runtime_error("Could not broadcast on condition variable");
}

// ---- event ----

event::event(bool manualReset) : m_manualReset(manualReset) {}

void event::wait() {
    BRQ_namespace::mutexLocker guard(m_lock);
    while (!m_signalled)
        m_cond.wait(m_lock);
    // Cleared under the lock, so one set() of an auto-reset event releases a single waiter; a
    // manual-reset event stays signalled until reset().
    if (!m_manualReset)
        m_signalled = false;
}

bool event::timedWait(int ms) {
    // Handed over before m_lock is taken, since wait() locks the same non-recursive mutex.
    if (ms == -1) {
        wait();
        return true;
    }
    BRQ_namespace::mutexLocker guard(m_lock);
    if (ms != 0) {
        while (!m_signalled) {
            if (!m_cond.timedWait(m_lock, ms))
                return false;
        }
    }
    const bool was = m_signalled;
    if (was && !m_manualReset)
        m_signalled = false;
    return was;
}

void event::set() {
    {
        BRQ_namespace::mutexLocker guard(m_lock);
        m_signalled = true;
        // Wakes all waiters, as a manual-reset event must release them all. With auto-reset the
        // first to run clears the flag and the others go back to sleep.
        m_cond.broadcast();
    }
    eventWatch &watch = theEventWatch();
    {
        std::lock_guard<std::mutex> guard(watch.lock);
        // Raised after the flag is set, so a waiter that sees the new count also finds the event
        // signalled. The event's own lock is already released, so the two locks are never nested
        // here.
        ++watch.sets;
    }
    watch.changed.notify_all();
}

void event::reset() {
    BRQ_namespace::mutexLocker guard(m_lock);
    m_signalled = false;
}

// ---- waiting ----

int waitForSingleObject(Win32SyncObject *object, int ms) {
    try {
        return object->timedWait(ms) ? 1 : 0;
    } catch (...) {
        return -1;
    }
}

namespace {

// One look at every object in order: the answer of waitForMultipleObjects, or 0 to go on waiting.
int pollObjects(int count, Win32SyncObject *const *objects, bool waitAll, std::vector<bool> &seen, int &seenCount) {
    for (int i = 0; i < count; ++i) {
        // A successful timedWait(0) takes the object: it locks a mutex or consumes an auto-reset
        // signal. An object already seen must therefore not be tried again, as a mutex held by
        // this thread would look busy forever.
        if (seen[i] || !objects[i]->timedWait(0))
            continue;
        if (!waitAll)
            return i + 1;
        seen[i] = true;
        // seen and seenCount outlive the pass. Of three objects, two may be taken in the first
        // pass and the last one much later, which brings the count to 3 and gives the answer 1.
        if (++seenCount == count)
            return 1;
    }
    return 0;
}

bool allEvents(int count, Win32SyncObject *const *objects) {
    for (int i = 0; i < count; ++i)
        if (!dynamic_cast<event *>(objects[i]))
            return false;
    return true;
}

} // namespace

int waitForMultipleObjects(int count, Win32SyncObject *const *objects, bool waitAll, int passes) {
    if (passes != -1 && passes < 1)
        return 0;
    try {
        std::vector<bool> seen(count > 0 ? static_cast<size_t>(count) : 0, false);
        int seenCount = 0;
        if (!allEvents(count, objects)) {
            // A mutex tells nobody when it is released: poll.
            for (int pass = 0; passes == -1 || pass < passes; ++pass) {
                if (const int answer = pollObjects(count, objects, waitAll, seen, seenCount))
                    return answer;
                pauseMs(1);
            }
            return 0;
        }
        // Events: the same looks, each after a set() of any event, and as long as the passes would have lasted.
        eventWatch &watch = theEventWatch();
        // Steady clock, so changing the system time does not alter the wait. With passes -1 this
        // value is meaningless and is not used.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(passes);
        for (;;) {
            uint64_t setsBefore;
            {
                std::lock_guard<std::mutex> guard(watch.lock);
                setsBefore = watch.sets; // taken before the look, so a set() after it ends the wait below
            }
            if (const int answer = pollObjects(count, objects, waitAll, seen, seenCount))
                return answer;
            std::unique_lock<std::mutex> guard(watch.lock);
            // A set() of an unrelated event also ends the sleep; that costs one more look, which
            // finds nothing, and the loop sleeps again.
            auto setSince = [&] { return watch.sets != setsBefore; };
            // wait_until returns the predicate's value, so a set() that arrives just at the
            // deadline still gets a last look before the answer 0.
            if (passes == -1)
                watch.changed.wait(guard, setSince);
            else if (!watch.changed.wait_until(guard, deadline, setSince))
                return 0;
        }
    } catch (...) {
        return -1;
    }
}

// ---- service signals ----

sigset_t serviceSignalSet() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGPIPE, SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGTSTP, SIGCHLD, SIGWINCH, SIGUSR1, SIGUSR2})
        sigaddset(&set, sig);
    return set;
}

int blockServiceSignals() {
    const sigset_t set = serviceSignalSet();
    // SIG_BLOCK adds to the thread's mask, so other blocked signals stay blocked and a repeated
    // call changes nothing.
    return pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// ---- threads ----

void *thread_main(void *body) {
    blockServiceSignals();
    try {
        // The void pointer must be cast back to exactly the type startCore passed, vthread_stub.
        // In a Tthread that base follows thread_CORE, so its address may differ from the object's.
        const int result = static_cast<vthread_stub *>(body)->threadBody();
        return reinterpret_cast<void *>(static_cast<intptr_t>(result));
    } catch (const std::exception &e) {
        reportThreadFailure(e.what());
    } catch (...) {
        reportThreadFailure("Unknown exception");
    }
    return reinterpret_cast<void *>(static_cast<intptr_t>(-1));
}

void thread_CORE::startCore(vthread_stub *body) {
    if (m_started)
        throw std::runtime_error("thread::start() - Already exists");
    if (pthread_create(&m_thread, nullptr, thread_main, body) != 0)
        throw std::runtime_error("thread::start() - Could not start thread");
    // Set only after creation succeeded, so a failed start leaves nothing to join and may be tried
    // again.
    m_started = true;
}

void thread_CORE::joinCore() noexcept {
    if (!m_started)
        return;
    pthread_join(m_thread, nullptr);
    // Makes a second join do nothing, so a derived destructor can join before ~Tthread does, and
    // lets the object be started again.
    m_started = false;
}

// ---- reader-writer lock ----

void rwLock::lockRead() {
    BRQ_namespace::mutexLocker guard(m_lock);
    // Waiting writers hold back new readers too. A thread that already reads must not call
    // lockRead again: with a writer waiting, each would wait for the other.
    while (m_readers < 0 || m_writersWaiting > 0)
        m_readerCond.wait(m_lock);
    ++m_readers;
}

void rwLock::unlockRead() {
    BRQ_namespace::mutexLocker guard(m_lock);
    // Only the last reader out can let a writer in. Blocked readers need no wake-up here, since
    // they are waiting behind that writer.
    if (--m_readers == 0 && m_writersWaiting > 0)
        m_writerCond.signal();
}

void rwLock::lockWrite() {
    BRQ_namespace::mutexLocker guard(m_lock);
    // Counted before the wait, so readers arriving from now on are held back and the present ones
    // drain to 0.
    ++m_writersWaiting;
    while (m_readers != 0)
        m_writerCond.wait(m_lock);
    --m_writersWaiting;
    m_readers = -1;
}

void rwLock::unlockWrite() {
    BRQ_namespace::mutexLocker guard(m_lock);
    m_readers = 0;
    if (m_writersWaiting > 0)
        m_writerCond.signal();
    // Readers are woken even when a writer waits, but they test the count again and sleep on. Once
    // the last writer leaves, two waiting readers both get in and m_readers becomes 2.
    m_readerCond.broadcast();
}

rwLock::readGuard::~readGuard() {
    try {
        m_rw.unlockRead();
    } catch (...) {
    }
}

rwLock::writeGuard::~writeGuard() {
    try {
        m_rw.unlockWrite();
    } catch (...) {
    }
}
