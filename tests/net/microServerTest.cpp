#include "net/microServer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "runtime/logCapture.h"
#include "net/threadedRunner.h"
#include "util/globalUtils.h"

namespace {

using namespace std::chrono_literals;

TEST(MicroServer, ListeningTextFollowsTheFirstMatchingLogFlagRule) {
    struct Case {
        unsigned logFlags;
        const char *want;
    } cases[] = {
        {0x3, "Listening for source and client connections on port 8000"},
        {0x1, "Listening for client connections on port 8000"},
        {0x8, "Listening for source connections on port 8000"},
        {0x2, "Listening for legacy source connections on port 8000"},
        {0x4, "Listening for flash policy server connection on port 8000"},
        {0x0, "Listening for connections on port 8000"},
        {0x7, "Listening for source and client connections on port 8000"},
        {0x6, "Listening for flash policy server connection on port 8000"},
        {0xA, "Listening for legacy source connections on port 8000"},
        {0x9, "Listening for source connections on port 8000"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.want, microServer::listeningText(c.logFlags, 8000)) << c.logFlags;
    }
}

TEST(MicroServer, OpeningAnnouncesThePortAndABusyPortFailsWithTheReason) {
    logCapture log;
    microServer first("127.0.0.1", 0, 0x17, 0x3);
    const int port = first.port();
    ASSERT_GT(port, 0);
    first.updateFlags(0x17, 0x8);
    EXPECT_EQ(0x17u, first.getAcceptFlags());
    std::string failure;
    try {
        microServer second("127.0.0.1", port, 0x08, 0x2);
    } catch (const std::runtime_error &e) {
        failure = e.what();
    }
    const std::string p = std::to_string(port);
    EXPECT_EQ("[MICROSERVER] Error opening port " + p + " because could not bind to 127.0.0.1:" + p +
                  " because address already in use",
              failure);
    EXPECT_EQ((std::vector<std::string>{"INFO [MICROSERVER] Listening for source and client connections on port " + p,
                                        "INFO [MICROSERVER] Listening for source connections on port " + p}),
              log.lines());
}

int connectTo(int port) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s == -1 || ::connect(s, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) != 0) {
        if (s != -1) {
            ::close(s);
        }
        return -1;
    }
    return s;
}

// True when the server ends the connection without sending anything, within a bounded wait.
bool closedSilently(int s) {
    pollfd p{s, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) {
        return false;
    }
    char c;
    return ::recv(s, &c, 1, 0) == 0;
}

class clientSet {
public:
    ~clientSet() {
        for (int s : fds) {
            ::close(s);
        }
    }
    std::vector<int> fds;
};

TEST(MicroServer, AcceptsABurstOfConnectionsAndSortsEachByItsFirstRequest) {
    threadedRunner runner;
    runner.start();
    auto *server = new microServer("127.0.0.1", 0, 0x08, 0x2);
    const int port = server->port();
    ASSERT_TRUE(threadedRunner::scheduleRunnable(server));
    // Far more than one accept per pass and a tiny backlog would let through in good time; each request is one
    // that a legacy source port refuses, so every connection must end closed without a word.
    clientSet clients;
    for (int i = 0; i < 200; ++i) {
        const int s = connectTo(port);
        ASSERT_NE(-1, s) << "connection " << i;
        clients.fds.push_back(s);
        const std::string request = "GET /stream/1/ HTTP/1.0\r\n";
        ASSERT_EQ(static_cast<ssize_t>(request.size()), ::send(s, request.data(), request.size(), 0));
    }
    for (size_t i = 0; i < clients.fds.size(); ++i) {
        EXPECT_TRUE(closedSilently(clients.fds[i])) << "connection " << i;
    }
    runner.stop(true);
}

TEST(MicroServer, KillFlagEndsTheListeningSocket) {
    microServer server("127.0.0.1", 0, 0x17, 0x3);
    setKillFlag(1);
    const bool done = server.timeSlice().done;
    setKillFlag(0);
    EXPECT_TRUE(done);
}

// Lowers the descriptor limit so that the next new descriptor fails with EMFILE; restores it on destruction.
class descriptorShortage {
public:
    descriptorShortage() {
        ::getrlimit(RLIMIT_NOFILE, &m_saved);
        const int lowestFree = ::dup(0);
        ::close(lowestFree);
        rlimit tight = m_saved;
        tight.rlim_cur = static_cast<rlim_t>(lowestFree);
        ::setrlimit(RLIMIT_NOFILE, &tight);
    }
    ~descriptorShortage() { end(); }
    void end() { ::setrlimit(RLIMIT_NOFILE, &m_saved); }

private:
    rlimit m_saved{};
};

TEST(MicroServer, OutOfDescriptorsPausesAcceptingInsteadOfSpinning) {
    microServer server("127.0.0.1", 0, 0x08, 0x2);
    clientSet clients;
    for (int i = 0; i < 3; ++i) {
        clients.fds.push_back(connectTo(server.port()));
        ASSERT_NE(-1, clients.fds.back());
        ASSERT_EQ(1, ::send(clients.fds.back(), "x", 1, 0)); // past the deferred accept
    }
    std::this_thread::sleep_for(100ms);
    {
        descriptorShortage shortage;
        for (int attempt = 0; attempt < 2; ++attempt) {
            const timeSliceResult r = server.timeSlice();
            EXPECT_FALSE(r.done);
            EXPECT_TRUE(r.readSet.empty()) << "attempt " << attempt; // a readable socket would spin the runner
            EXPECT_TRUE(r.hasTimeout());
            EXPECT_LE(r.timeoutSec * 1000000LL + r.timeoutUsec, microServer::acceptPauseMs * 1000LL);
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(microServer::acceptPauseMs + 50));
    // No runner takes the readers here: scheduling deletes them, and that closes each connection.
    const timeSliceResult r = server.timeSlice();
    EXPECT_EQ(1u, r.readSet.size());
    for (int s : clients.fds) {
        EXPECT_TRUE(closedSilently(s));
    }
}

} // namespace
