// The peer's side for the targets of the outgoing HTTP clients and the embedded server: a listening socket on a
// kernel-chosen loopback port, a send that never blocks, and a close that leaves nothing in TIME_WAIT.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "fuzzSupport.h"

namespace fuzzSupport {

// Made once per process and never closed; accept() is non-blocking.
struct loopbackListener {
    int fd = -1;
    int port = 0;
    loopbackListener() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length) != 0)
            fail("cannot listen on loopback");
        port = ntohs(a.sin_port);
    }
    // A connection that came, non-blocking; -1 when none waits.
    int acceptOne() const { return ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK); }
};

inline const loopbackListener &loopbackServer() {
    static const loopbackListener *l = new loopbackListener;
    return *l;
}

// Writes what the socket buffers without a reader (the rest is cut off, as a peer that stopped early).
inline void sendWhatFits(int fd, const std::string &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
}

// Reads and drops what arrived.
inline void dropReceived(int fd) {
    char buf[4096];
    while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
}

// Closes with a reset, so that the many connections of a run do not pile up in TIME_WAIT.
inline void closeAbruptly(int fd) {
    const linger abrupt{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abrupt, sizeof abrupt);
    ::close(fd);
}

} // namespace fuzzSupport
