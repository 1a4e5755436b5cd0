/*
 * Folds repeated signals into one pending eventfd count, changing the flag and the descriptor
 * under the same lock so that they agree.
 */
#include "stream/signalPipe.h"

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <sys/eventfd.h>
#include <unistd.h>

signalPipe::signalPipe() {
    // Non-blocking: a writer thread must never stall on a listener's wake-up.
    m_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_fd < 0)
        throw std::runtime_error(
            "[MICROSERVER] Could not create signal pipe [Increase the open files (ulimit -n) limit]");
}

signalPipe::~signalPipe() { ::close(m_fd); }

void signalPipe::signal() {
    BRQ_namespace::mutexLocker lock(m_lock);
    if (m_signalled)
        return;
    const uint64_t one = 1;
    ssize_t n;
    do
        n = ::write(m_fd, &one, sizeof(one));
    while (n < 0 && errno == EINTR);
    // A failed write leaves the flag false, so the next signal tries again instead of returning
    // early.
    m_signalled = n == static_cast<ssize_t>(sizeof(one));
}

void signalPipe::consume() {
    BRQ_namespace::mutexLocker lock(m_lock);
    // With nothing pending the read would just fail with EAGAIN, so the system call is skipped.
    if (!m_signalled)
        return;
    uint64_t count;
    ssize_t n;
    do
        n = ::read(m_fd, &count, sizeof(count));
    while (n < 0 && errno == EINTR);
    m_signalled = false; // whatever read said, no wake-up is pending now
}

bool signalPipe::signalled() const {
    BRQ_namespace::mutexLocker lock(m_lock);
    return m_signalled;
}
