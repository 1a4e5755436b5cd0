#pragma once
// A listener's wake-up: one eventfd that sits in the listener runner's poll set while it waits for data (one
// descriptor per listener where a pipe pair took two). The listener owns it; stream writers signal it through the
// stream's wait set.
// Thread-safety: m_lock guards m_signalled and the counter, so at most one wake-up is ever pending.

#include "frame/threading.h"

class signalPipe {
public:
    // Throws std::runtime_error "[MICROSERVER] Could not create signal pipe [Increase the open files (ulimit -n)
    // limit]" when the descriptor cannot be made.
    signalPipe();
    ~signalPipe();
    signalPipe(const signalPipe &) = delete;
    signalPipe &operator=(const signalPipe &) = delete;

    // Makes the descriptor readable unless a wake-up is already pending.
    void signal();
    // Takes the pending wake-up, if any, so the descriptor is no longer readable.
    void consume();
    bool signalled() const;
    // For the runner's read set.
    int readFd() const { return m_fd; }

private:
    mutable BRQ_namespace::mutex m_lock;
    bool m_signalled = false;
    int m_fd = -1;
};
