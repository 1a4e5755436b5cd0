#include "stream/signalPipe.h"

#include <cerrno>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace {

constexpr unsigned char WAKE_BYTE = 0x13;

} // namespace

signalPipe::signalPipe() {
    int fds[2];
    // Non-blocking on both ends: a writer thread must never stall on a listener's pipe.
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0)
        throw std::runtime_error(
            "[MICROSERVER] Could not create signal pipe [Increase the open files (ulimit -n) limit]");
    m_readFd = fds[0];
    m_writeFd = fds[1];
}

signalPipe::~signalPipe() {
    ::close(m_readFd);
    ::close(m_writeFd);
}

void signalPipe::signal() {
    BRQ_namespace::mutexLocker lock(m_lock);
    if (m_signalled)
        return;
    ssize_t n;
    do
        n = ::write(m_writeFd, &WAKE_BYTE, 1);
    while (n < 0 && errno == EINTR);
    m_signalled = n == 1;
}

void signalPipe::consume() {
    BRQ_namespace::mutexLocker lock(m_lock);
    if (!m_signalled)
        return;
    unsigned char byte;
    ssize_t n;
    do
        n = ::read(m_readFd, &byte, 1);
    while (n < 0 && errno == EINTR);
    m_signalled = false; // whatever read said, the pipe holds no byte now
}

bool signalPipe::signalled() const {
    BRQ_namespace::mutexLocker lock(m_lock);
    return m_signalled;
}
