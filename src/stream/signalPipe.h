#pragma once
// A listener's wake-up: a pipe whose read end sits in the listener runner's select while it waits for data.
// The listener owns it; stream writers signal it through the stream's wait set.
// Thread-safety: m_lock guards m_signalled and the pipe's contents, so at most one byte is ever in the pipe.

#include "frame/threading.h"

class signalPipe {
public:
    // Throws std::runtime_error "[MICROSERVER] Could not create signal pipe [Increase the open files (ulimit -n)
    // limit]" when the pipe cannot be made.
    signalPipe();
    ~signalPipe();
    signalPipe(const signalPipe &) = delete;
    signalPipe &operator=(const signalPipe &) = delete;

    // Puts the one wake-up byte (0x13) into the pipe unless it is already there.
    void signal();
    // Takes the wake-up byte out again when it is there.
    void consume();
    bool signalled() const;
    // For the runner's read set.
    int readFd() const { return m_readFd; }

private:
    mutable BRQ_namespace::mutex m_lock;
    bool m_signalled = false;
    int m_readFd = -1;
    int m_writeFd = -1;
};
