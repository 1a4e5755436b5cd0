#pragma once
// Runs one front-door engine on one end of a socket pair, the test playing the client on the other end.
// Every wait is bounded, so a fault fails the test instead of hanging it.

#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "config/config.h"
#include "listener/protocol_HTTPStyle.h"
#include "net/refusalMemory.h"
#include "net/microServer.h"

namespace frontDoorTest {

constexpr unsigned kMainPort = 0x17; // public pages, v1 and v2 listeners, v2 sources
constexpr int kBoundMs = 5000;

class harness {
public:
    // The engine gets the server end, non-blocking as the listening socket hands it over.
    explicit harness(const std::string &requestLine, unsigned acceptFlags = kMainPort,
                     const std::string &address = "10.0.0.5", const std::string &hostName = "") {
        int fds[2] = {-1, -1};
        EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
        ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
        m_client = fds[1];
        const bool post = requestLine.rfind("POST", 0) == 0;
        m_engine =
            std::make_unique<protocol_HTTPStyle>(socketHandle(fds[0]), hostName.empty() ? address : hostName, address,
                                                 4321, requestLine, acceptFlags, post, headDeadlineFromNow());
    }
    ~harness() {
        if (m_client >= 0) {
            ::close(m_client);
        }
    }
    harness(const harness &) = delete;
    harness &operator=(const harness &) = delete;

    void send(const std::string &bytes) {
        ASSERT_EQ((ssize_t)bytes.size(), ::write(m_client, bytes.data(), bytes.size()));
    }
    void closeClient() { ::shutdown(m_client, SHUT_WR); }

    // Runs the engine until it is done or waits on a socket that shows no event within a short look. Returns the
    // last result. Exceptions of a step propagate.
    timeSliceResult run() {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBoundMs);
        timeSliceResult r;
        while (!m_done && std::chrono::steady_clock::now() < until) {
            r = m_engine->timeSlice();
            m_done = r.done;
            if (r.done || r.runAgain) {
                continue;
            }
            if (!waitFor(r)) {
                return r;
            }
        }
        return r;
    }

    bool done() const { return m_done; }
    protocol_HTTPStyle &engine() { return *m_engine; }

    // Everything the engine sent until it closed (the engine is destroyed first once done).
    std::string answer() {
        if (m_done) {
            m_engine.reset();
        }
        std::string out;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBoundMs);
        while (std::chrono::steady_clock::now() < until) {
            pollfd p{m_client, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) {
                if (!m_engine) {
                    continue;
                }
                break;
            }
            char buf[4096];
            const ssize_t got = ::read(m_client, buf, sizeof(buf));
            if (got <= 0) {
                break;
            }
            out.append(buf, static_cast<std::size_t>(got));
        }
        return out;
    }

private:
    // Polls the sockets of r (or sleeps its timeout when it names none); false when a socket showed nothing.
    bool waitFor(const timeSliceResult &r) {
        std::vector<pollfd> fds;
        for (int s : r.readSet) {
            fds.push_back({s, POLLIN, 0});
        }
        for (int s : r.writeSet) {
            fds.push_back({s, POLLOUT, 0});
        }
        if (fds.empty()) {
            const int ms = r.timeoutSec * 1000 + (r.timeoutUsec + 999) / 1000;
            ::poll(nullptr, 0, ms > 0 ? ms : 1);
            return true;
        }
        return ::poll(fds.data(), fds.size(), 200) > 0;
    }

    int m_client = -1;
    bool m_done = false;
    std::unique_ptr<protocol_HTTPStyle> m_engine;
};

// Configuration and lists are process-wide: every test starts and ends with them cleared.
// The configuration and the memory of refused addresses, both fresh for each test.
class configured : public ::testing::Test {
protected:
    void SetUp() override {
        gConfig.resetAll();
        refusalMemory::global().reset();
    }
    void TearDown() override {
        gConfig.resetAll();
        refusalMemory::global().reset();
    }
};

} // namespace frontDoorTest
