// The server helper of the end-to-end tests: once built, every port its server was told to open answers, so that
// outside programs that try only once (players, encoders, browsers) find the server ready.
#include "e2eServer.h"

#include <cstring>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace {

// One connection attempt, as a program that does not retry makes it.
bool answersAtOnce(int port) {
    const int fd = e2e::connectLoopback(port, std::chrono::milliseconds(0));
    if (fd >= 0)
        ::close(fd);
    return fd >= 0;
}

// A loopback socket that listens on a kernel-chosen port, so that a server cannot open it.
struct takenPort {
    takenPort() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof(a);
        if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0 && ::listen(fd, 4) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &size) == 0)
            port = ntohs(a.sin_port);
    }
    ~takenPort() { ::close(fd); }
    int fd = -1;
    int port = 0;
};

TEST(E2eServer, EveryPortTheServerOpensAnswersTheFirstTryOnceTheHelperIsBuilt) {
    const int flashPort = e2e::freePort();
    const int streamPort = e2e::freePort();
    struct Case {
        const char *what;
        std::vector<std::string> extra;
        std::vector<int> more; // ports besides the base and legacy ports
    };
    const Case cases[] = {
        {"base and legacy ports", {}, {}},
        {"a flash policy port", {"flashpolicyserverport=" + std::to_string(flashPort)}, {flashPort}},
        {"a stream's own source port",
         {"streamid_3=3", "StreamPortLegacy_3=" + std::to_string(streamPort)},
         {streamPort}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        e2e::e2eServer s(c.extra);
        std::vector<int> ports{s.basePort, s.legacyPort};
        ports.insert(ports.end(), c.more.begin(), c.more.end());
        for (int port : ports)
            EXPECT_TRUE(answersAtOnce(port)) << port << "\n" << s.console();
    }
}

// A stream's port that is taken only costs that stream its port: the helper does not wait for it.
TEST(E2eServer, APortTheServerCannotOpenDoesNotHoldUpTheStart) {
    const takenPort taken;
    ASSERT_GT(taken.port, 0);
    e2e::e2eServer s({"streamid_2=2", "streamportlegacy_2=" + std::to_string(taken.port)});
    EXPECT_FALSE(testing::Test::HasNonfatalFailure());
    EXPECT_TRUE(answersAtOnce(s.basePort)) << s.console();
    // The helper is done at the port's error line; the warning that follows it may still be on its way out.
    EXPECT_TRUE(s.waitForLine("[MICROSERVER] Legacy source connections on port " + std::to_string(taken.port) +
                              " for stream #2 will not work."))
        << s.console();
}

// A server that ends at its start fails the test that built it, with what the server said.
TEST(E2eServer, AServerThatEndsAtItsStartFailsTheTestWithItsConsole) {
    const takenPort taken;
    ASSERT_GT(taken.port, 0);
    const std::string port = std::to_string(taken.port);
    testing::TestPartResultArray failures;
    int legacyPort = 0;
    {
        const testing::ScopedFakeTestPartResultReporter reporter(
            testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
        e2e::e2eServer s({"portbase=" + port});
        legacyPort = s.legacyPort;
    }
    ASSERT_EQ(1, failures.size());
    const std::string message = failures.GetTestPartResult(0).message();
    // The base port's failure ends the start before the legacy port is opened.
    EXPECT_EQ("Failed\nthe server ended before it listened on port " + std::to_string(legacyPort) +
                  "; the end of its console:\n",
              message.substr(0, message.find('\n', 7) + 1));
    EXPECT_NE(std::string::npos, message.find("ERROR\t[MICROSERVER] Error opening port " + port +
                                              " because could not bind to " + port + " because address already in use"))
        << message;
}

// A connection whose handshake goes unanswered (here: the listen queue is full, so the kernel drops the request)
// fails at the caller's limit, not after the kernel's retries of about two minutes.
TEST(E2eServer, AConnectThatIsNotAnsweredEndsAtTheLimit) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(a);
    ASSERT_TRUE(::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0 && ::listen(fd, 0) == 0 &&
                ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &size) == 0);
    const int port = ntohs(a.sin_port);
    // The one connection a backlog of 0 queues; it is never accepted.
    const e2e::clientConnection queued(port);
    ASSERT_GE(queued.fd, 0);

    auto start = std::chrono::steady_clock::now();
    const int unanswered = e2e::connectLoopback(port, std::chrono::milliseconds(500));
    EXPECT_EQ(-1, unanswered);
    // One attempt waits for a second, the kernel's first retry of a lost handshake packet, whatever the limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));

    start = std::chrono::steady_clock::now();
    const e2e::clientConnection client(port, "127.0.0.2", 0, std::chrono::milliseconds(500));
    EXPECT_EQ(-1, client.fd);
    EXPECT_EQ(ETIMEDOUT, client.connectError);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    if (unanswered >= 0)
        ::close(unanswered);
    ::close(fd);
}

// A port that a connection from another loopback address uses (127.0.0.9 here, as many tests' clients) is free for a
// bind on 127.0.0.1 but not for the server's bind on every address: it is not held. Several connections, since a
// port can be taken on 127.0.0.1 too.
TEST(E2eServer, APortAConnectionFromAnotherLoopbackAddressUsesIsNotHeld) {
    const takenPort listener;
    ASSERT_GT(listener.port, 0);
    ASSERT_EQ(0, ::listen(listener.fd, 16)); // room for every connection
    std::vector<std::unique_ptr<e2e::clientConnection>> clients;
    for (int i = 0; i < 8; ++i) {
        clients.emplace_back(new e2e::clientConnection(listener.port, "127.0.0.9"));
        ASSERT_GE(clients.back()->fd, 0) << std::strerror(clients.back()->connectError);
        sockaddr_in a{};
        socklen_t size = sizeof(a);
        ASSERT_EQ(0, ::getsockname(clients.back()->fd, reinterpret_cast<sockaddr *>(&a), &size));
        EXPECT_EQ(0, heldPorts::detail::bindAndKeep(ntohs(a.sin_port))) << ntohs(a.sin_port);
    }
}

} // namespace
