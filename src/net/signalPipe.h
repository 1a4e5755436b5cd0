#pragma once
// A listener's wake-up. On a network thread it rides on that runner's shared wake-up descriptor and a flag of its
// own, so a listener costs no descriptor beyond its socket; elsewhere (tests, tools) it makes an eventfd of its
// own. The listener owns it; stream writers signal it through the stream's wait set.
// Thread-safety: m_lock guards the changes of m_signalled and the descriptor's counter, so at most one wake-up is
// ever pending; signalled() only reads the flag.

#include <atomic>

#include "runtime/threading.h"
#include "net/threadedRunner.h"

class signalPipe {
public:
    signalPipe() = default;
    ~signalPipe();
    signalPipe(const signalPipe &) = delete;
    signalPipe &operator=(const signalPipe &) = delete;

    // Chooses the descriptor: the calling runner's shared one, else an own eventfd. The wait set calls it on the
    // listener's thread before it can signal. Throws std::runtime_error "[MICROSERVER] Could not create signal
    // pipe [Increase the open files (ulimit -n) limit]" when an own descriptor cannot be made.
    void arm();
    // Makes the descriptor readable unless a wake-up is already pending.
    void signal();
    // The same, except that a wake-up of the runner's shared descriptor is left to the caller, who gets it back
    // (fd -1 when none is due): one who signals many listeners sets all their flags first and then wakes each
    // runner once, so a runner does not pass again and again while the signals come in.
    threadedRunner::listenerWake signalDeferred();
    // Takes the pending wake-up, if any (the runner drains its shared descriptor itself).
    void consume();
    bool signalled() const;
    // Set by signal(), cleared by consume(): what a runner may watch instead of calling the listener.
    const std::atomic<bool> *flag() const { return &m_signalled; }
    // For the runner's read set.
    int readFd();

private:
    void armLocked();

    mutable BRQ_namespace::mutex m_lock;
    std::atomic<bool> m_signalled{false}; // written under m_lock; read without it by signalled()
    int m_fd = -1;                        // what the runner polls: the shared descriptor or the own one
    bool m_own = false;                   // m_fd is this object's own eventfd
    threadedRunner::listenerWake m_shared;
};
