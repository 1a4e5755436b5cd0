#pragma once

// Threads and synchronisation objects: a thin object layer over POSIX threads.
// Every failing POSIX call throws std::runtime_error with a fixed text; the two waiting functions never throw.
// Thread-safety: every operation may be called from any thread; an event's own mutex is held only inside its calls.

#include <pthread.h>
#include <signal.h>

namespace BRQ_namespace {
class mutex;
}

// The common waitable base of the mutex and the event.
class Win32SyncObject {
public:
    virtual void wait() = 0;
    // Waits at most ms milliseconds; true when acquired or signalled.
    virtual bool timedWait(int ms) = 0;
    virtual ~Win32SyncObject() = default;
};

namespace BRQ_namespace {

// Plain POSIX mutex with default attributes: neither recursive nor error-checking, so relocking from the same
// thread deadlocks. Meets BasicLockable, but prefer mutexLocker, whose release never throws.
class mutex : public Win32SyncObject {
public:
    mutex(); // throws "Could not create mutex"
    ~mutex() override;
    mutex(const mutex &) = delete;
    mutex &operator=(const mutex &) = delete;

    void lock();   // throws "Could not lock mutex"
    void unlock(); // throws "Could not unlock mutex"
    // -1: lock and true; 0: one try; otherwise ms/100 tries 100 ms apart (false at once when that is 0 or less).
    // Throws "Could not trylock mutex".
    bool timedLock(int ms);

    void wait() override { lock(); }
    bool timedWait(int ms) override { return timedLock(ms); }

    pthread_mutex_t *native() { return &m_mutex; }

private:
    pthread_mutex_t m_mutex;
};

// Scope guard: locks on construction, unlocks on every exit path (a failing unlock is ignored).
class mutexLocker {
public:
    explicit mutexLocker(mutex &m) : m_mutex(m) { m_mutex.lock(); }
    ~mutexLocker();
    mutexLocker(const mutexLocker &) = delete;
    mutexLocker &operator=(const mutexLocker &) = delete;

private:
    mutex &m_mutex;
};

} // namespace BRQ_namespace

// POSIX condition variable with default attributes (real-time clock), used with a BRQ_namespace::mutex the caller
// holds. signal and broadcast are called with that mutex held.
class conditionVariable {
public:
    conditionVariable(); // throws "Could not create conditionVariable"
    ~conditionVariable();
    conditionVariable(const conditionVariable &) = delete;
    conditionVariable &operator=(const conditionVariable &) = delete;

    // Requires: caller holds m.
    void wait(BRQ_namespace::mutex &m); // throws "Could not wait on condition variable"
    // The deadline is the current whole second plus ms, so the real wait lasts between ms-1000 and ms.
    // True when woken, false on time-out; throws "timedWait error".
    // Requires: caller holds m.
    bool timedWait(BRQ_namespace::mutex &m, int ms);
    void signal();    // throws "Could not signal condition variable"
    void broadcast(); // throws "Could not broadcast on condition variable"

private:
    pthread_cond_t m_cond;
};

// Manual- or auto-reset event. The signal is a flag, not a counter: two sets before a wait give one wake-up.
// Thread-safety: m_signalled is guarded by m_lock, held only inside the event's own calls.
class event : public Win32SyncObject {
public:
    explicit event(bool manualReset);

    void wait() override;
    // -1 waits without limit; 0 polls (consuming the signal of an auto-reset event); otherwise waits up to ms,
    // each spurious wake-up starting a new full wait.
    bool timedWait(int ms) override;
    void set();
    void reset();

private:
    const bool m_manualReset;
    bool m_signalled = false;
    BRQ_namespace::mutex m_lock;
    conditionVariable m_cond;
};

// timedWait(ms) of the object: 1 or 0; -1 when it threw.
int waitForSingleObject(Win32SyncObject *object, int ms);

// Polls the objects in array order with non-blocking waits, sleeping 1 ms between passes; when all of them are events,
// it looks at them again only after an event was set, and waits at most as long as the passes would last (passes ms).
// waitAll false: the 1-based index of the first object found signalled (the others keep their signals).
// waitAll true: 1 once every object was seen signalled. 0 when the passes ran out (passes -1: no limit;
// any other value below 1: 0 at once). -1 when anything threw.
int waitForMultipleObjects(int count, Win32SyncObject *const *objects, bool waitAll, int passes);

// The ten service signals (SIGPIPE, SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGTSTP, SIGCHLD, SIGWINCH, SIGUSR1,
// SIGUSR2), which only the signal thread takes, with sigwait.
sigset_t serviceSignalSet();
// Blocks the service signals in the calling thread; the pthread_sigmask result.
int blockServiceSignals();

// Polymorphic thread body.
class vthread_stub {
public:
    // The thread's work; the result is the thread's exit value, which nobody reads.
    virtual int threadBody() = 0;
    virtual ~vthread_stub() = default;
};

// Thread state: written only by the thread that owns the object.
class thread_CORE {
public:
    bool started() const { return m_started; }

protected:
    thread_CORE() = default;
    ~thread_CORE() = default;
    // Throws "thread::start() - Already exists" or "thread::start() - Could not start thread".
    void startCore(vthread_stub *body);
    // Waits for the body to return when started, then clears started; never throws.
    void joinCore() noexcept;

private:
    bool m_started = false;
    pthread_t m_thread{};
};

// Thread entry: blocks the service signals, runs the body, and catches whatever escapes it, reporting it to the
// logger (or standard error when none runs) so that one failing thread never ends the process.
void *thread_main(void *body);

// Thread base. A thread class derives from Tthread<vthread_stub> and supplies threadBody. Because members of the
// derived class are gone by the time this destructor joins, a derived class makes its body return and calls join()
// in its own destructor.
template <class Stub> class Tthread : public thread_CORE, public Stub {
public:
    Tthread() = default;
    Tthread(const Tthread &) = delete;
    Tthread &operator=(const Tthread &) = delete;
    ~Tthread() override { joinCore(); }

    int threadBody() override = 0;

    void start() { startCore(this); }
    void join() noexcept { joinCore(); }
};

// Writer-preferring reader-writer lock. Nothing in the server creates one.
// Thread-safety: m_readers and m_writersWaiting are guarded by m_lock.
class rwLock {
public:
    void lockRead();
    void unlockRead();
    void lockWrite();
    void unlockWrite();

    class readGuard {
    public:
        explicit readGuard(rwLock &l) : m_rw(l) { m_rw.lockRead(); }
        ~readGuard();
        readGuard(const readGuard &) = delete;
        readGuard &operator=(const readGuard &) = delete;

    private:
        rwLock &m_rw;
    };
    class writeGuard {
    public:
        explicit writeGuard(rwLock &l) : m_rw(l) { m_rw.lockWrite(); }
        ~writeGuard();
        writeGuard(const writeGuard &) = delete;
        writeGuard &operator=(const writeGuard &) = delete;

    private:
        rwLock &m_rw;
    };

private:
    BRQ_namespace::mutex m_lock;
    conditionVariable m_writerCond;
    conditionVariable m_readerCond;
    int m_readers = 0;        // -1 while a writer holds the lock
    int m_writersWaiting = 0; // a count, so that two waiting writers both keep readers out
};
