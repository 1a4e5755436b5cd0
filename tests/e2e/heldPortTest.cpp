// The ports tests give to servers: once held, no other socket gets them, yet a server binding with SO_REUSEADDR does.
#include "heldPort.h"

#include <cerrno>
#include <gtest/gtest.h>

namespace {

// Checks port holding from both sides: plain binds and second holds must fail, while a bind that
// sets SO_REUSEADDR first must succeed and accept connections. The bind helper returns the
// listening candidate's descriptor, which the caller closes, or -1 with errno left from the failed
// bind. The connect helper then tells whether anything listens on the port.
int bindTo(int port, bool reuseFirst, in_addr_t address) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    if (reuseFirst)
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool connects(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
    ::close(fd);
    return ok;
}

TEST(HeldPorts, AServerBindsAHeldPortThatNoOtherSocketGets) {
    const int pair = heldPorts::heldPortPair();
    // The second port of the pair is tested too, as servers take both.
    for (int port : {heldPorts::heldPort(), pair, pair + 1}) {
        SCOPED_TRACE(port);
        EXPECT_EQ(bindTo(port, false, INADDR_LOOPBACK), -1) << "a plain bind got a held port";
        EXPECT_EQ(errno, EADDRINUSE);
        EXPECT_EQ(heldPorts::detail::bindAndKeep(port), 0) << "a second hold got a held port";
        // The wildcard and loopback addresses are tried in turn, each server closed before the
        // next binds.
        for (in_addr_t address : {INADDR_ANY, INADDR_LOOPBACK}) {
            const int server = bindTo(port, true, address);
            ASSERT_GE(server, 0) << "a server could not bind a held port";
            ASSERT_EQ(::listen(server, 4), 0);
            EXPECT_TRUE(connects(port));
            ::close(server);
        }
        EXPECT_FALSE(connects(port)) << "a held port listens by itself";
    }
}

} // namespace
