// The policy engine on one end of a socket pair: it sends the policy text whole, with no zero byte after it, counts
// it, logs its states with flashpolicyserverdebug on, and is done.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "config/config.h"
#include "runtime/logCapture.h"
#include "listener/protocol_FlashPolicyServer.h"
#include "net/bandwidth.h"

namespace {

// Runs the engine until done (bounded); returns what the peer received.
std::string runEngine(std::unique_ptr<protocol_FlashPolicyServer> engine, int peer) {
    for (int step = 0; step < 100 && engine; ++step) {
        const timeSliceResult r = engine->timeSlice();
        if (r.done)
            engine.reset(); // the runner deletes a finished engine, which closes the socket
        else if (!r.runAgain && !r.writeSet.empty()) {
            pollfd p{*r.writeSet.begin(), POLLOUT, 0};
            ::poll(&p, 1, 1000);
        }
    }
    EXPECT_FALSE(engine) << "the engine did not finish";
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(peer, buf, sizeof(buf))) > 0)
        got.append(buf, static_cast<std::size_t>(n));
    return got;
}

TEST(FlashPolicyServer, SendsThePolicyTextAloneLogsItsStatesAndCountsIt) {
    gConfig.resetAll();
    gConfig.setOptionByName("flashpolicyserverdebug", "1");
    const std::string policy = gConfig.getCrossDomainPolicy();
    ASSERT_NE(std::string::npos, policy.find("<allow-access-from domain=\"*\" to-ports=\""));
    int fds[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    const uint64_t before = bandwidth::get(bandwidth::flashPolicySent);
    std::vector<std::string> lines;
    std::string got;
    {
        logCapture capture;
        got = runEngine(std::make_unique<protocol_FlashPolicyServer>(socketHandle(fds[0]), "10.0.0.7", "10.0.0.7", 999),
                        fds[1]);
        lines = capture.lines();
    }
    ::close(fds[1]);
    gConfig.resetAll();
    EXPECT_EQ(policy, got); // the whole text and nothing after it, then the close
    EXPECT_EQ(before + policy.size(), bandwidth::get(bandwidth::flashPolicySent));
    const std::vector<std::string> want = {
        "DEBUG [DST 10.0.0.7] ", "DEBUG timeSlice", "DEBUG state_Prepare", "DEBUG timeSlice",
        "DEBUG state_Send",      "DEBUG timeSlice", "DEBUG state_Close",   "DEBUG ~protocol_FlashPolicyServer",
    };
    EXPECT_EQ(want, lines);
}

} // namespace
