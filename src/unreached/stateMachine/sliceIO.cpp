/*
 * Does socket work one system call at a time, so a caller with a non-blocking socket gets control
 * back at once and can wait for readiness before trying again. Receive failures come back as
 * values, send failures as exceptions, and a would-block counts as neither.
 */
#include "unreached/stateMachine/sliceIO.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "util/socketOps.h"
#include "util/stringUtil.h"

namespace sliceIO {

receiveOutcome receiveInto(int s, std::string &buffer) {
    receiveOutcome outcome;
    char chunk[receiveChunk];
    const ssize_t n = ::recv(s, chunk, sizeof chunk, 0);
    if (n < 0) {
        outcome.code = errno;
        // A would-block still leaves its errno in code, so callers must test error, not code.
        outcome.error = outcome.code != EAGAIN && outcome.code != EWOULDBLOCK && outcome.code != EINPROGRESS;
    } else if (n == 0) {
        outcome.closed = true;
    } else {
        buffer.append(chunk, size_t(n));
    }
    return outcome;
}

size_t sendOnce(int s, const char *data, size_t length) {
    // No SIGPIPE for a peer that has gone: the error comes back as EPIPE.
    const ssize_t n = ::send(s, data, length, MSG_NOSIGNAL);
    if (n < 0) {
        const int code = errno;
        // The unsent data stays with the caller, who offers it again once the socket is writable.
        if (code == EAGAIN || code == EWOULDBLOCK || code == EINPROGRESS)
            return 0;
        throwRuntimeError(socketOps::errMsg(code));
    }
    if (size_t(n) > length)
        throwRuntimeError("Impossible socket send() error");
    return size_t(n);
}

int waitForDescriptors(const std::vector<int> &readDescriptors, const std::vector<int> &writeDescriptors,
                       long timeoutMicroseconds) {
    std::vector<pollfd> fds;
    fds.reserve(readDescriptors.size() + writeDescriptors.size());
    for (int d : readDescriptors)
        fds.push_back({d, POLLIN, 0});
    for (int d : writeDescriptors)
        fds.push_back({d, POLLOUT, 0});
    // 1500000 microseconds become 1 second and 500000000 nanoseconds.
    timespec limit{timeoutMicroseconds / 1000000, (timeoutMicroseconds % 1000000) * 1000};
    // A failed wait, including one interrupted by a signal, returns -1 with errno set.
    return ::ppoll(fds.data(), fds.size(), timeoutMicroseconds < 0 ? nullptr : &limit, nullptr);
}

uint32_t nowMilliseconds() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    // Widening before the multiplication keeps the product from overflowing where time_t is 32
    // bits.
    return uint32_t(uint64_t(tv.tv_sec) * 1000 + uint64_t(tv.tv_usec) / 1000);
}

bool makePipe(int ends[2]) {
    ends[0] = ends[1] = -1;
    if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) == 0)
        return true;
    ends[0] = ends[1] = -1;
    return false;
}

void closePipe(int ends[2]) {
    for (int i = 0; i < 2; ++i) {
        if (ends[i] >= 0)
            ::close(ends[i]);
        // The -1 makes a second call harmless, since it can't close a reused descriptor number.
        ends[i] = -1;
    }
}

} // namespace sliceIO
