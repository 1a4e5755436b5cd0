// Loopback ports for servers under test, held by the test process until it ends.
//
// A port that was only free a moment ago is not safe to hand to a server started a moment later: while tests run
// side by side, the kernel gives the same numbers to the outgoing connections of other tests as their own ports, and
// the server's bind then fails with "address already in use". A held port is bound, without listening, by a socket
// that sets SO_REUSEADDR after its bind: the kernel gives that port to no other socket (neither as an outgoing
// connection's own port nor to another bind), and a server binding it with SO_REUSEADDR, as ours does, still can.
// It is bound on every address, as the server binds it: a port bound on 127.0.0.1 alone could be one that a
// connection from another loopback address (127.0.0.9, say) uses, which then fails the server's bind.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <mutex>
#include <stdexcept>

namespace heldPorts {

namespace detail {

// Bounded, so a whole suite run in one process does not run out of descriptors; the oldest holds end first.
constexpr std::size_t maxHeld = 256;

inline void keep(int fd) {
    static std::mutex lock;
    static std::deque<int> held;
    std::lock_guard<std::mutex> guard(lock);
    held.push_back(fd);
    if (held.size() > maxHeld) {
        ::close(held.front());
        held.pop_front();
    }
}

// Binds `port` (0: the kernel chooses) on every address for good; returns the port, or 0 when it is taken.
inline int bindAndKeep(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t len = sizeof(a);
    // Without SO_REUSEADDR at the bind, the bind fails on a port anyone else holds, a held port of another test too.
    const int one = 1;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) {
        ::close(fd);
        return 0;
    }
    keep(fd);
    return ntohs(a.sin_port);
}

} // namespace detail

// A kernel-chosen port, held.
inline int heldPort() {
    const int port = detail::bindAndKeep(0);
    if (port == 0)
        throw std::runtime_error("no free port");
    return port;
}

// A held kernel-chosen port whose next port is held too (an ICY encoder connects to the next port).
inline int heldPortPair() {
    for (int attempt = 0; attempt < 50; ++attempt) {
        const int port = heldPort();
        if (port < 65535 && detail::bindAndKeep(port + 1) != 0)
            return port;
    }
    throw std::runtime_error("no free pair of ports");
}

// Binds a client socket to a loopback address of its own (127.x.y.z) before its connect. The port is left for the
// connect to choose (IP_BIND_ADDRESS_NO_PORT): a port chosen at the bind would be one free on that address only, a
// held port or another test server's among them, whose wildcard bind then fails; the connect skips every port bound
// on any address. False when the bind fails.
inline bool bindClientAddress(int fd, const char *address) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof(one));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, address, &local.sin_addr) != 1)
        return false;
    return ::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof(local)) == 0;
}

} // namespace heldPorts
