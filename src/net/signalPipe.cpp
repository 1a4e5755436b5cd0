/*
 * Turns signals into at most one pending wake-up: the first signal after a consume sets
 * m_signalled and wakes the listener, and later ones change nothing until consume clears the flag.
 * The descriptor is chosen on first need and then kept. A shared one is neither read nor closed
 * here; only an own eventfd is.
 */
#include "net/signalPipe.h"

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <sys/eventfd.h>
#include <unistd.h>

signalPipe::~signalPipe() {
    if (m_own)
        ::close(m_fd);
}

// The caller holds m_lock. Once m_fd is set, further calls change nothing.
void signalPipe::armLocked() {
    if (m_fd >= 0)
        return;
    const threadedRunner::listenerWake shared = threadedRunner::currentListenerWake();
    if (shared.fd >= 0) {
        m_shared = shared;
        m_fd = shared.fd;
        return;
    }
    // Non-blocking: a writer thread must never stall on a listener's wake-up.
    m_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_fd < 0)
        throw std::runtime_error(
            "[MICROSERVER] Could not create signal pipe [Increase the open files (ulimit -n) limit]");
    m_own = true;
}

void signalPipe::arm() {
    BRQ_namespace::mutexLocker lock(m_lock);
    armLocked();
}

int signalPipe::readFd() {
    BRQ_namespace::mutexLocker lock(m_lock);
    armLocked();
    return m_fd;
}

// The wake comes after signalDeferred has returned and released m_lock.
void signalPipe::signal() { signalDeferred().wake(); }

threadedRunner::listenerWake signalPipe::signalDeferred() {
    BRQ_namespace::mutexLocker lock(m_lock);
    if (m_signalled)
        return threadedRunner::listenerWake{};
    m_signalled = true;
    if (m_fd < 0) {
        // The wait set arms before it can signal; anyone else gets an own descriptor, or just the flag.
        try {
            armLocked();
        } catch (const std::runtime_error &) {
            return threadedRunner::listenerWake{};
        }
    }
    if (!m_own) {
        m_shared.post(&m_signalled);
        return m_shared;
    }
    const uint64_t one = 1;
    ssize_t n;
    do
        n = ::write(m_fd, &one, sizeof(one));
    while (n < 0 && errno == EINTR);
    return threadedRunner::listenerWake{};
}

void signalPipe::consume() {
    BRQ_namespace::mutexLocker lock(m_lock);
    if (!m_signalled)
        return;
    m_signalled = false;
    if (!m_own)
        return;
    // One read resets the eventfd counter to zero; with nothing to read it fails at once instead
    // of blocking.
    uint64_t count;
    ssize_t n;
    do
        n = ::read(m_fd, &count, sizeof(count));
    while (n < 0 && errno == EINTR);
}

bool signalPipe::signalled() const { return m_signalled.load(); }
