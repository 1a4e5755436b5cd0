/*
 * Checks that a listener refused soon after another refusal of the same address waits before it
 * gets its answer, and that the repeat is counted in the log instead of written again. The first
 * test steps single engines through listenerDriver and compares answer, wait and log lines; the
 * second puts a thousand held engines on one real runner and counts their calls. The tests share
 * the process-wide refusalMemory and gConfig, so each resets both at its start and end.
 */
#include "net/refusalMemory.h"

#include "config/config.h"
#include "listener/corvalune1Response.h"
#include "listener/listenerDriver.h"
#include "listener/protocol_corvalune1Client.h"
#include "listener/protocol_corvalune2Client.h"
#include "net/threadedRunner.h"
#include "runtime/logCapture.h"
#include "stream/streamData.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using clock = refusalMemory::clock;

refusalMemory::refusal refusalOf(const std::string &address, bool alwaysHold = false,
                                 refusalMemory::lineMaker level = &BRQ_logger::makeErrorMessage) {
    return {address, "[DST " + address + " sid=1] ", level, alwaysHold, {}, 0};
}

// Two players from one address ask in turn; the second is refused within a second of the first.
template <class Client>
void askTwice(const httpRequestInfo &request, const std::string &want, std::vector<std::string> &problems) {
    // Each driver is a new connection and is gone before the next one starts, so only
    // refusalMemory links the second ask to the first.
    for (int ask = 0; ask < 2; ++ask) {
        testPeers::listenerDriver<Client> d(request);
        const auto asked = clock::now();
        if (ask == 1) {
            // A timed wait on nothing, about a second.
            const timeSliceResult r = d.client->timeSlice();
            // The wait may be somewhat under a second, because part of it has already passed since
            // the first refusal. Empty read and write sets matter as well: a writable socket would
            // wake the engine at once.
            const long long usec = r.timeoutSec * 1000000LL + r.timeoutUsec;
            if (r.done || r.runAgain || !r.readSet.empty() || !r.writeSet.empty() || usec <= 800000 || usec > 1000000)
                problems.push_back("the second refusal is not held on a timed wait");
        }
        // No answer here is 100000 bytes long, so pump goes on until the close is seen, and 3 s
        // leaves room for the hold.
        d.pump(100000, 3000ms);
        if (d.received != want || !d.peerClosed())
            problems.push_back("answer " + std::to_string(ask) + ": " + d.received);
        if (ask == 1 && clock::now() - asked < 900ms)
            problems.push_back("the second refusal came within 0.9 s");
    }
}

TEST(ListenerRefusalHold, ListenerRefusedWithinASecondOfTheLastRefusalIsHeldAndNotLoggedAgain) {
    const char prefix[] = "ERROR [DST 127.0.0.1 sid=1] ";
    struct Case {
        const char *what;
        bool v2;
        bool full; // with a source and no room left, else without a source
        std::map<std::string, std::string> query;
        std::string want;
        std::string line;
        std::string reason; // as the count of the second refusal names it
    };
    // The cases without a source must stay ahead of the full ones: the source is created at the
    // first full case and then kept to the end of the test.
    const Case cases[] = {
        {"v1, no source",
         false,
         false,
         {},
         corvalune1Response::unavailable(false),
         "Corvalune 1 client connection rejected. Stream not available as there is no source connected. Agent: "
         "`Looper/1'",
         "Stream not available"},
        {"v1 in the HTTP form, no source",
         false,
         false,
         {{"icy", "http"}},
         corvalune1Response::unavailable(true),
         "Corvalune 1 client connection rejected. Stream not available as there is no source connected. Agent: "
         "`Looper/1'",
         "Stream not available"},
        {"v2, no source",
         true,
         false,
         {},
         "HTTP/1.1 404 Not Found\r\nConnection:close\r\n\r\n",
         "Corvalune 2 client connection rejected. Stream not available as there is no source connected. Agent: "
         "`Looper/1'",
         "Stream not available"},
        {"v1, full",
         false,
         true,
         {},
         corvalune1Response::serverFull(false),
         "Corvalune 1 client connection rejected. Max users reached. Agent: `Looper/1'",
         "Max users reached"},
        {"v2, full",
         true,
         true,
         {},
         "HTTP/1.1 503 Server limit reached\r\nConnection:close\r\n\r\n",
         "Corvalune 2 client connection rejected. Max users reached. Agent: `Looper/1'",
         "Max users reached"},
    };
    gConfig.resetAll();
    gConfig.setOptionByName("w3cenable", "0");
    // With no users allowed, a listener is refused as one too many as soon as a source exists, so
    // no real listeners are needed to fill the stream.
    gConfig.setOptionByName("maxuser", "0");
    streamData *source = nullptr;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // All cases come from 127.0.0.1. Without this reset the first ask of a case could be held
        // because of the case before it.
        refusalMemory::global().reset();
        if (c.full && !source) {
            const streamData::httpHeaderMap_t headers = {
                {"icy-name", "Test Radio"}, {"content-type", "audio/mpeg"}, {"icy-br", "128"}};
            source = streamData::createStreamV1("[SRC 127.0.0.1 sid=1] ", 1, "", "", headers, "127.0.0.1", 5000,
                                                urlUtils::url(), "", "", 0, 0, true, false);
            ASSERT_NE(nullptr, source);
        }
        std::vector<std::string> lines;
        std::vector<std::string> problems;
        {
            logCapture capture;
            const httpRequestInfo request = testPeers::request("/", {{"user-agent", "Looper/1"}}, c.query);
            if (c.v2)
                askTwice<protocol_corvalune2Client>(request, c.want, problems);
            else
                askTwice<protocol_corvalune1Client>(request, c.want, problems);
            // Passing a time 40 s ahead makes the memory write its count of repeats now instead of
            // after a real wait. It has to happen while the capture is still there to see the
            // line.
            refusalMemory::global().sweep(clock::now() + 40s);
            for (const std::string &line : capture.lines())
                if (line.find("rejected") != std::string::npos || line.find("more refusal") != std::string::npos)
                    lines.push_back(line);
        }
        EXPECT_EQ(std::vector<std::string>{}, problems);
        // Two refusals give two lines: the first refusal in full, then a count of 1 for the
        // second, with the short reason in place of the whole text.
        EXPECT_EQ((std::vector<std::string>{prefix + c.line, std::string(prefix) + "1 more refusal of this address (" +
                                                                 c.reason + ") in the last 1 second"}),
                  lines);
    }
    if (source)
        streamData::streamSourceLost("[SRC 127.0.0.1 sid=1] ", source);
    streamData::killAllStreams();
    refusalMemory::global().reset();
    gConfig.resetAll();
}

// A listener on a runner, its calls counted.
class countedListener : public runnable {
public:
    // Takes ownership of inner. The counter is only referred to, so it must outlive the runner
    // that holds this object; the test declares it before the runner for that.
    countedListener(runnable *inner, std::atomic<long> &calls) : m_inner(inner), m_calls(calls) {}
    timeSliceResult timeSlice() override {
        ++m_calls;
        // The result is passed on unchanged, so the runner waits just as the inner listener asked.
        return m_inner->timeSlice();
    }
    std::string name() const override { return "countedListener"; }

private:
    std::unique_ptr<runnable> m_inner;
    std::atomic<long> &m_calls;
};

TEST(ListenerRefusalHold, AThousandHeldRefusalsOnOneRunnerWaitWithoutSpinning) {
    gConfig.resetAll();
    gConfig.setOptionByName("w3cenable", "0");
    refusalMemory::global().reset();
    const std::string address = "10.0.0.7";
    // One refusal entered by hand makes every player below a repeat, so all of them are held, the
    // first included.
    refusalMemory::global().refuse(refusalOf(address), clock::now());

    constexpr int players = 1000;
    std::atomic<long> calls{0};
    std::vector<int> peers;
    threadedRunner runner;
    runner.start();
    const auto scheduled = clock::now();
    for (int i = 0; i < players; ++i) {
        int fds[2];
        // Both ends of every pair can be open at once, about 2000 descriptors, which the process's
        // limit must allow. The engine gets fds[0], and the test keeps fds[1] and closes it at the
        // end.
        ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds));
        peers.push_back(fds[1]);
        auto *listener = new protocol_corvalune1Client(fds[0], 1, address, address, 4000,
                                                       testPeers::request("/", {{"user-agent", "Looper/1"}}));
        ASSERT_TRUE(threadedRunner::scheduleRunnable(new countedListener(listener, calls)));
    }

    // Every player gets the refusal's bytes and the close, none of them before its second has passed.
    const std::string want = corvalune1Response::unavailable(false);
    std::vector<std::string> got(players);
    std::vector<bool> closed(players, false);
    int open = players;
    clock::time_point firstAnswer = clock::time_point::max();
    const auto end = clock::now() + 10s;
    while (open > 0 && clock::now() < end) {
        std::vector<pollfd> wait;
        // Closed peers are left out, because a socket at its end is always readable and would make
        // poll return at once on every pass.
        for (int i = 0; i < players; ++i)
            if (!closed[i])
                wait.push_back({peers[i], POLLIN, 0});
        ::poll(wait.data(), wait.size(), 100);
        for (const pollfd &p : wait) {
            if (!(p.revents & (POLLIN | POLLHUP)))
                continue;
            // The wait list shrinks as players finish, so its positions do not match the players;
            // the descriptor is looked up in peers to find the right one.
            const int i = static_cast<int>(std::find(peers.begin(), peers.end(), p.fd) - peers.begin());
            char buf[4096];
            const ssize_t n = ::recv(p.fd, buf, sizeof(buf), 0);
            if (n > 0) {
                firstAnswer = std::min(firstAnswer, clock::now());
                got[i].append(buf, static_cast<std::size_t>(n));
            } else if (n == 0) {
                // Bytes alone do not finish a player: the loop goes on until the engine's end is
                // closed too, or the 10 s are over.
                closed[i] = true;
                --open;
            }
        }
    }
    EXPECT_EQ(0, open) << "players still waiting for their answer";
    // The second runs from the refusal entered before the runner was started, slightly ahead of
    // this start time, hence 900 ms and not 1000.
    EXPECT_GE(firstAnswer - scheduled, 900ms);
    EXPECT_EQ(players, std::count(got.begin(), got.end(), want));
    // Each listener is called for its start, once when its answer is due and for the send and close; a runner that
    // called the held ones on every pass would call each of them thousands of times.
    EXPECT_LE(calls.load(), 6L * players);

    // The runner is stopped before the memory and the options are reset, since its listeners use
    // both.
    runner.stop(true);
    for (int fd : peers)
        ::close(fd);
    refusalMemory::global().reset();
    gConfig.resetAll();
}

} // namespace
