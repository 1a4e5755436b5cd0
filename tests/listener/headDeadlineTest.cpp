// The head's deadline at the front door against a slow name server: the real listening socket, first-request reader
// and front door on a network runner, the peer's name looked up by a stand-in that answers late.
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "config/config.h"
#include "listener/protocol_HTTPStyle.h"
#include "net/engineFactories.h"
#include "net/hostResolver.h"
#include "net/microServer.h"
#include "net/threadedRunner.h"
#include "util/globalUtils.h"

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

const std::string kRobotsAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type:text/plain\r\nConnection:close\r\nContent-Length:24\r\n\r\n"
    "User-agent:*\r\nDisallow:/";

std::atomic<int> g_lookupMs{0};

// A name server that takes g_lookupMs to answer.
std::string lateReverse(const std::string &) {
    std::this_thread::sleep_for(milliseconds(g_lookupMs.load()));
    return "late.example";
}

std::unique_ptr<runnable> makeFrontDoor(sortedConnection &c) {
    return std::make_unique<protocol_HTTPStyle>(std::move(c.socket), c.hostName, c.address, c.peerPort, c.trimmedLine(),
                                                c.acceptFlags, c.isPostRequest(), c.headDeadline);
}

int connectTo(int port) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s != -1 && ::connect(s, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

// Reads until the server closes or `until`; false when it had not closed by then.
bool readToClose(int s, std::string &out, steady_clock::time_point until) {
    while (steady_clock::now() < until) {
        pollfd p{s, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0)
            continue;
        char buf[4096];
        const ssize_t got = ::recv(s, buf, sizeof(buf), 0);
        if (got <= 0)
            return true;
        out.append(buf, static_cast<std::size_t>(got));
    }
    return false;
}

// Writes the same header line again and again, without pause, until the server closes or `until`.
void floodHeaderLines(int s, steady_clock::time_point until) {
    std::string lines;
    while (lines.size() < 65536)
        lines += "X: a\r\n";
    // Goes on where a partial send stopped, so that every line stays whole.
    std::size_t at = 0;
    while (steady_clock::now() < until) {
        pollfd p{s, POLLOUT, 0};
        if (::poll(&p, 1, 50) <= 0)
            continue;
        if ((p.revents & (POLLERR | POLLHUP)) != 0)
            return;
        const ssize_t sent = ::send(s, lines.data() + at, lines.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return;
        if (sent > 0)
            at = (at + static_cast<std::size_t>(sent)) % lines.size();
    }
}

class HeadDeadline : public ::testing::Test {
protected:
    void SetUp() override {
        setKillFlag(0);
        gConfig.resetAll();
        gConfig.setOptionByName("namelookups", "1");
        gConfig.setOptionByName("autodumptime", "1");
        hostResolver::setLookupFunctions(nullptr, &lateReverse);
        registerEngineFactory(firstRequestKind::httpFrontDoor, &makeFrontDoor);
        m_runner = std::make_unique<threadedRunner>();
        m_runner->start();
        m_server = new microServer("127.0.0.1", 0, 0x17, 0x3);
        m_port = m_server->port();
        ASSERT_TRUE(threadedRunner::scheduleRunnable(m_server));
    }
    void TearDown() override {
        m_runner.reset();
        registerEngineFactory(firstRequestKind::httpFrontDoor, nullptr);
        hostResolver::setLookupFunctions(nullptr, nullptr);
        gConfig.resetAll();
    }

    std::unique_ptr<threadedRunner> m_runner;
    microServer *m_server = nullptr; // owned by the runner
    int m_port = 0;
};

// The wait for the name does not count against the head: a head that has come is answered, while one still
// arriving is cut at the limit from the accept, however long the name takes.
TEST_F(HeadDeadline, WholeHeadIsAnsweredAndATrickledOneIsCutAtTheLimitFromTheAccept) {
    struct Case {
        int lookupMs;
        bool trickled; // the header line after the request line comes a byte every 100 ms
        const char *want;
    } cases[] = {
        {1500, false, kRobotsAnswer.c_str()},
        {0, false, kRobotsAnswer.c_str()},
        {3000, true, ""},
        {0, true, ""},
    };
    for (const Case &c : cases) {
        g_lookupMs = c.lookupMs;
        const int s = connectTo(m_port);
        ASSERT_NE(-1, s);
        const auto accepted = steady_clock::now();
        const std::string head = "GET /robots.txt HTTP/1.0\r\nUser-Agent: Test/1.0\r\n\r\n";
        std::string answer;
        bool closed = false;
        if (!c.trickled) {
            ASSERT_EQ(static_cast<ssize_t>(head.size()), ::send(s, head.data(), head.size(), MSG_NOSIGNAL));
            closed = readToClose(s, answer, accepted + 5s);
        } else {
            const std::size_t firstLine = head.find('\n') + 1;
            ::send(s, head.data(), firstLine, MSG_NOSIGNAL);
            for (std::size_t i = firstLine; i < head.size() - 2 && !closed; ++i) {
                ::send(s, head.data() + i, 1, MSG_NOSIGNAL);
                closed = readToClose(s, answer, steady_clock::now() + 100ms);
            }
        }
        const auto took = duration_cast<milliseconds>(steady_clock::now() - accepted).count();
        ::close(s);
        EXPECT_TRUE(closed) << c.lookupMs;
        EXPECT_EQ(c.want, answer) << c.lookupMs << (c.trickled ? " trickled" : "");
        if (c.trickled) {
            // One second from the accept, counted in whole seconds, and the runner's turn.
            EXPECT_LT(took, 1700) << c.lookupMs;
        }
    }
}

// A repeated key does not count towards the header-line limit, so only the head's deadline ends a peer that keeps
// sending it; meanwhile the runner, the only one, still serves everybody else.
TEST_F(HeadDeadline, AFloodOfHeaderLinesLeavesOthersServedAndIsCutAtTheLimit) {
    g_lookupMs = 0;
    // Two seconds: with one, the whole-second inactivity count may end a flood at a second's turn before the head's
    // limit is reached.
    gConfig.setOptionByName("autodumptime", "2");
    const int flood = connectTo(m_port);
    ASSERT_NE(-1, flood);
    const auto floodStart = steady_clock::now();
    const std::string request = "GET /index.html HTTP/1.0\r\n";
    ASSERT_EQ(static_cast<ssize_t>(request.size()), ::send(flood, request.data(), request.size(), MSG_NOSIGNAL));
    std::atomic<bool> flooding{true};
    std::atomic<long long> heldMs{0};
    std::thread flooder([&] {
        floodHeaderLines(flood, floodStart + 6s);
        heldMs = duration_cast<milliseconds>(steady_clock::now() - floodStart).count();
        flooding = false;
    });
    std::this_thread::sleep_for(200ms);

    // No fatal assertion while the flooder runs: it must be joined.
    const int other = connectTo(m_port);
    EXPECT_NE(-1, other);
    const std::string head = "GET /robots.txt HTTP/1.0\r\n\r\n";
    EXPECT_EQ(static_cast<ssize_t>(head.size()), ::send(other, head.data(), head.size(), MSG_NOSIGNAL));
    std::string answer;
    const bool closed = readToClose(other, answer, steady_clock::now() + 2s);
    const bool answeredDuringTheFlood = flooding;
    ::close(other);
    flooder.join();
    ::close(flood);

    EXPECT_TRUE(closed);
    EXPECT_EQ(kRobotsAnswer, answer);
    EXPECT_TRUE(answeredDuringTheFlood);
    // Two seconds from the accept, counted in whole seconds: the cut comes in the deadline's own second (a line
    // still arriving then) or at its end (whole lines read until then), so at least one whole second after the
    // accept, whatever part of its second the accept came in, and no later than the runner's turn after the end.
    EXPECT_GT(heldMs.load(), 950) << heldMs.load();
    EXPECT_LT(heldMs.load(), 4000) << heldMs.load();
}

} // namespace
