/*
 * Exercises the socket wrappers against real kernel sockets on loopback and a local socket pair.
 * Small fixtures own a bound port for the length of a test, and non-blocking clients connect to it
 * and are probed until the kernel decides. Error texts are compared with strerror, so they follow
 * the system's own wording. Some tests change the process-wide descriptor limit and put it back
 * before they end.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "util/socketOps.h"

using namespace socketOps;

namespace {

// Turns a throw into text that can be compared. Only std::runtime_error is caught; another
// exception type would escape and fail the test.
template <class F> std::string thrownText(F f) {
    try {
        f();
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "<nothing thrown>";
}

// A listening socket on a kernel-chosen loopback port.
struct listener {
    tSOCKET m_fd = createTCPSocketTHROW();
    int m_port = 0;
    explicit listener(int backlog = 8) {
        // Port 0 leaves the choice to the kernel, so the number is known only after the bind and
        // is read back with getsocknameTHROW.
        bindTHROW(m_fd, 0, "127.0.0.1");
        listenTHROW(m_fd, backlog);
        std::string address;
        getsocknameTHROW(m_fd, address, m_port);
    }
    ~listener() { forgetTCPSocket(m_fd); }
};

// A loopback port that refuses connections: bound, so nobody else takes it, but not listening.
struct closedPort {
    tSOCKET m_fd = createTCPSocketTHROW();
    int m_port = 0;
    closedPort() {
        bindTHROW(m_fd, 0, "127.0.0.1");
        std::string address;
        getsocknameTHROW(m_fd, address, m_port);
    }
    ~closedPort() { forgetTCPSocket(m_fd); }
};

// Probes until the connect is decided, for at most two seconds.
int probeUntilDecided(tSOCKET s, std::string &text) {
    for (int i = 0; i < 2000; ++i) {
        int result = connectProbe(s, text);
        if (result != 1) {
            return result;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 1;
}

tSOCKET startConnect(int port) {
    tSOCKET s = createTCPSocketTHROW();
    // The socket must be non-blocking before the connect. The call then either succeeds at once or
    // fails with EINPROGRESS, and both count as a good start.
    setNonblockTHROW(s, true);
    int result = socketOps::connect(s, "127.0.0.1", port);
    EXPECT_TRUE(result == 0 || errno == EINPROGRESS) << strerror(errno);
    return s;
}

} // namespace

TEST(SocketOps, ErrorTextsComeFromTheSystem) {
    EXPECT_EQ(errMsg(ECONNREFUSED), strerror(ECONNREFUSED));
    // errCode and lastErrMsg read errno, so it is set right before them.
    errno = EBADF;
    EXPECT_EQ(errCode(), EBADF);
    EXPECT_EQ(lastErrMsg(), strerror(EBADF));
    EXPECT_EQ(endpoint("10.0.0.1", 8000).toString(), "10.0.0.1:8000");
}

TEST(SocketOps, BindFailureTextsNameAddressAndReason) {
    // Stays alive for the whole test, which keeps the port occupied for every bind below.
    listener taken;
    const std::string port = std::to_string(taken.m_port);
    const std::string inUse = strerror(EADDRINUSE);
    tSOCKET s = createTCPSocketTHROW();
    EXPECT_EQ(thrownText([&] { bindTHROW(s, taken.m_port, "127.0.0.1"); }),
              "Could not bind to 127.0.0.1:" + port + " because " + inUse);
    // With an empty address the message leaves out both the address and the colon.
    EXPECT_EQ(thrownText([&] { bindTHROW(s, taken.m_port, ""); }), "Could not bind to " + port + " because " + inUse);
    EXPECT_EQ(thrownText([&] { bindEndpointTHROW(s, endpoint("127.0.0.1", taken.m_port)); }),
              "Could not bind to 127.0.0.1:" + port + " because " + inUse);
    forgetTCPSocket(s);
}

TEST(SocketOps, SetNonblockTogglesOnlyThatFlag) {
    tSOCKET s = createTCPSocketTHROW();
    // O_APPEND stands in for flags set by somebody else. It must survive both switches, which a
    // plain overwrite of the flags would not allow.
    ASSERT_EQ(fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_APPEND), 0);
    EXPECT_EQ(setNonblock(s, true), 0);
    EXPECT_TRUE(fcntl(s, F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(setNonblock(s, false), 0);
    EXPECT_FALSE(fcntl(s, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(s, F_GETFL) & O_APPEND);
    forgetTCPSocket(s);

    // Descriptor -1 already fails when the flags are read, so the message speaks of getting them.
    EXPECT_EQ(setNonblock(-1, true), -1);
    EXPECT_EQ(thrownText([] { setNonblockTHROW(-1, true); }),
              std::string("socketOps::setNonblockTHROW() - Could not get socket flags because ") + strerror(EBADF));
}

TEST(SocketOps, AcceptReportsThePeerAndRetriesQuietlyWhenNothingWaits) {
    listener l;
    setNonblockTHROW(l.m_fd, true);
    std::string address = "unset";
    int port = -5;
    // With the last argument true, an empty queue is an ordinary -1 and not an exception.
    EXPECT_EQ(acceptTHROW(l.m_fd, address, port, true), -1);

    tSOCKET client = startConnect(l.m_port);
    std::string clientAddress;
    int clientPort = 0;
    // The client's own port is what the accepting side must later report as its peer.
    getsocknameTHROW(client, clientAddress, clientPort);
    endpoint peer;
    tSOCKET accepted = -1;
    // The connection may not be queued yet when the first accept runs, so it is retried about once
    // a millisecond.
    for (int i = 0; i < 2000 && accepted == -1; ++i) {
        accepted = acceptEndpointTHROW(l.m_fd, peer, true);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_NE(accepted, -1);
    EXPECT_EQ(peer.toString(), "127.0.0.1:" + std::to_string(clientPort));

    std::string text;
    EXPECT_EQ(probeUntilDecided(client, text), 2);
    std::string peerAddress;
    int peerPort = 0;
    EXPECT_EQ(socketOps::getpeername(accepted, peerAddress, peerPort), 0);
    EXPECT_EQ(peerAddress, "127.0.0.1");
    EXPECT_EQ(peerPort, clientPort);
    forgetTCPSocket(accepted);
    forgetTCPSocket(client);
}

TEST(SocketOps, AcceptErrorTextsDependOnTheMode) {
    tSOCKET notListening = createTCPSocketTHROW();
    std::string address;
    int port = 0;
    const std::string invalid = strerror(EINVAL);
    // The socket was never put into listening state, so accept fails with EINVAL. The blocking
    // mode throws the bare system text, the other one puts a sentence before it.
    EXPECT_EQ(thrownText([&] { acceptTHROW(notListening, address, port, false); }), invalid);
    EXPECT_EQ(thrownText([&] { acceptTHROW(notListening, address, port, true); }),
              "Could not call accept() on socket because " + invalid);
    forgetTCPSocket(notListening);
}

TEST(SocketOps, NonBlockingAcceptAtTheDescriptorLimitReturnsMinusOne) {
    listener l;
    setNonblockTHROW(l.m_fd, true);
    tSOCKET client = startConnect(l.m_port);
    std::string text;
    // The client must be connected first, so that a connection is waiting when the descriptors run
    // out.
    ASSERT_EQ(probeUntilDecided(client, text), 2);

    // dup returns the lowest unused descriptor number. Using that number as the limit leaves no
    // room for the next one: if it is 7, only 0 to 6 are allowed and accept fails with EMFILE.
    const int lowestFree = dup(0);
    ASSERT_GE(lowestFree, 0);
    close(lowestFree);
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::string address;
    int port = 0;
    tSOCKET accepted = 0;
    std::string thrown;
    // An exception is caught here and judged later, so that the old limit is restored first.
    try {
        accepted = acceptTHROW(l.m_fd, address, port, true);
    } catch (const std::runtime_error &e) {
        thrown = e.what();
    }
    // Saved at once, because the calls that follow may overwrite errno.
    const int acceptErrno = errno;
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(accepted, -1);
    EXPECT_EQ(acceptErrno, EMFILE);
    EXPECT_EQ(thrown, "");
    forgetTCPSocket(client);
}

TEST(SocketOps, ConnectProbeReportsRefusalInProgressAndSuccess) {
    closedPort refusing;
    tSOCKET refused = startConnect(refusing.m_port);
    std::string text;
    EXPECT_EQ(probeUntilDecided(refused, text), 0);
    EXPECT_EQ(text, strerror(ECONNREFUSED));
    forgetTCPSocket(refused);

    // A full accept queue makes the kernel drop further handshakes, so those connects stay in progress.
    listener full(0);
    // The clients stay open until the end, so that the connections already made keep filling the
    // queue.
    std::vector<tSOCKET> clients;
    bool sawInProgress = false;
    // A backlog of 0 may still admit a connection, so up to four are started until one is
    // undecided after 20 milliseconds.
    for (int i = 0; i < 4 && !sawInProgress; ++i) {
        clients.push_back(startConnect(full.m_port));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        sawInProgress = connectProbe(clients.back(), text) == 1;
    }
    EXPECT_TRUE(sawInProgress);
    // Taken by reference because forgetTCPSocket writes -1 into the variable.
    for (tSOCKET &c : clients) {
        forgetTCPSocket(c);
    }
}

TEST(SocketOps, ConnectProbeWorksForDescriptorsBeyondSelectSets) {
    rlimit limits;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limits), 0);
    // Descriptor 1500 is valid only if the soft limit is above 1500. The limit is raised within
    // the hard limit where needed, and otherwise the test is skipped.
    if (limits.rlim_cur <= 1500) {
        rlimit raised = limits;
        raised.rlim_cur = std::min<rlim_t>(4096, limits.rlim_max);
        if (raised.rlim_cur <= 1500 || setrlimit(RLIMIT_NOFILE, &raised) != 0) {
            GTEST_SKIP() << "descriptor limit too low";
        }
    }
    listener l;
    tSOCKET low = startConnect(l.m_port);
    // The copy refers to the same socket and its running connect, only under a number above the
    // usual 1024 of an fd_set. Closing the low number leaves the connect untouched.
    tSOCKET high = dup2(low, 1500);
    ASSERT_EQ(high, 1500);
    close(low);
    std::string text;
    EXPECT_EQ(probeUntilDecided(high, text), 2) << text;
    forgetTCPSocket(high);
    setrlimit(RLIMIT_NOFILE, &limits);
}

TEST(SocketOps, ForgetClosesOnceAndMarksInvalid) {
    tSOCKET s = -1;
    EXPECT_EQ(forgetTCPSocket(s), -1);
    EXPECT_EQ(s, -1);
    s = createTCPSocketTHROW();
    // The number is kept because s becomes -1, and fcntl on it then shows that the kernel really
    // closed it.
    const int fd = s;
    EXPECT_EQ(forgetTCPSocket(s), 0);
    EXPECT_EQ(s, -1);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(SocketOps, GetpeernameOfAnUnconnectedSocketClearsTheOutputs) {
    tSOCKET s = createTCPSocketTHROW();
    // Both outputs start with other values, so a failed call that left them alone would be
    // noticed.
    std::string address = "1.2.3.4";
    int port = 99;
    EXPECT_EQ(socketOps::getpeername(s, address, port), -1);
    EXPECT_EQ(address, "");
    EXPECT_EQ(port, 0);
    endpoint peer;
    EXPECT_EQ(thrownText([&] { getpeernameEndpointTHROW(s, peer); }), strerror(ENOTCONN));
    forgetTCPSocket(s);
}

TEST(SocketOps, NameLookupsOfLocalAddresses) {
    struct Case {
        // The wildcard address and the empty name both come back as an empty text, with or without
        // a port.
        const char *name;
        const char *want;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"0.0.0.0", ""},
        {"", ""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(hostNameToAddress(c.name, 0), c.want) << c.name;
        EXPECT_EQ(hostNameToAddress(c.name, 8000), c.want) << c.name;
    }
    EXPECT_EQ(hostNameToAddressTHROW("127.0.0.1"), "127.0.0.1");

    std::string name;
    EXPECT_EQ(addressToHostName("127.0.0.1", 8000, name), 0);
    EXPECT_FALSE(name.empty());
}

TEST(SocketOps, SendBufferSendsTheTailAndSurvivesAClosedPeer) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    setNonblockTHROW(pair[0], true);
    sendBufferRecord record;
    record.m_data = "0123456789";
    // m_sent is the offset of the next byte to send. Starting at 4 of 10 bytes sends the 6 bytes
    // "456789" and moves it to 10; the result 1 means all is sent.
    record.m_sent = 4;
    EXPECT_EQ(sendBuffer(pair[0], record), 1);
    EXPECT_EQ(record.m_sent, 10u);
    char got[16] = {};
    EXPECT_EQ(recv(pair[1], got, sizeof(got), 0), 6);
    EXPECT_STREQ(got, "456789");

    // Four mebibytes are more than the socket takes while nobody reads. The non-blocking send
    // stops partway, returns 0 and leaves m_sent at the point to go on from.
    record.m_data.assign(4 << 20, 'x');
    record.m_sent = 0;
    EXPECT_EQ(sendBuffer(pair[0], record), 0);
    EXPECT_GT(record.m_sent, 0u);
    EXPECT_LT(record.m_sent, record.m_data.size());

    close(pair[1]);
    // Without MSG_NOSIGNAL this would end the process with SIGPIPE.
    EXPECT_EQ(thrownText([&] { sendBuffer(pair[0], record); }), "Socket error " + std::to_string(EPIPE));
    close(pair[0]);
}
