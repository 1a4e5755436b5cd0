// How a relay or backup puller gives its stream back, against the registry itself.
#include "source/relayPullerSteps.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "config/config.h"
#include "runtime/logCapture.h"
#include "stream/streamData.h"
#include "util/globalUtils.h"

namespace {

const urlUtils::url kNoUrl;
const std::string kBackupUrl = "http://backup.example:8000/";
const std::string kPrefix = "[BACKUP 1] ";

streamData *v1Source(bool isBackup) {
    return streamData::createStreamV1("[SRC] ", 1, "dj", "", {{"content-type", "audio/mpeg"}, {"icy-br", "128"}},
                                      "1.2.3.4", 4000, kNoUrl, "", kBackupUrl, 0, 0, true, isBackup);
}

// One end of a socket pair as a source's socket; the test watches the other end.
struct sourceSocket {
    sourceSocket() { EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds)); }
    ~sourceSocket() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    // Whether the source's end was shut down (a kill of the stream it is registered with does that).
    bool shutDown() const {
        pollfd p{fds[1], POLLIN, 0};
        char c;
        return ::poll(&p, 1, 2000) == 1 && ::recv(fds[1], &c, 1, MSG_DONTWAIT) == 0;
    }
    int fds[2] = {-1, -1};
};

sourceSocket *g_primarySocket = nullptr;
streamData *g_primaryStream = nullptr;

// The primary source comes back just as the backup puller gives the stream back.
void primaryTakesOver(streamData *) {
    g_primaryStream = v1Source(false);
    if (g_primaryStream)
        g_primaryStream->setSourceSocket(g_primarySocket->fds[0]);
}

class RelayPullerSteps : public ::testing::Test {
protected:
    void SetUp() override {
        gConfig.resetAll();
        setKillFlag(0);
    }
    void TearDown() override {
        relayPullerSteps::setGiveBackHook(nullptr);
        g_primarySocket = nullptr;
        g_primaryStream = nullptr;
        EXPECT_EQ(streamData::totalStreams(), 0u) << "a stream was not destroyed at its last release";
        gConfig.resetAll();
    }
};

} // namespace

// A take-over between the puller's decision to leave and its release is seen under the registry lock: the puller
// clears only its own registration and gives its reference back, and the primary keeps its socket registration,
// its source mark and its listeners.
TEST_F(RelayPullerSteps, PrimaryTakingOverWhileTheBackupLeavesKeepsTheStream) {
    struct Case {
        const char *what;
        bool dumpUsers;
    } cases[] = {
        {"listeners stay without a source", false},
        {"autodumpusers ends a stream without a source", true},
    };
    for (const Case &c : cases) {
        TearDown();
        SetUp();
        gConfig.m_autodumpusers.set(c.dumpUsers);
        sourceSocket puller, primary;
        streamData *held = v1Source(true);
        ASSERT_NE(held, nullptr) << c.what;
        streamData *const stream = held;
        stream->setSourceSocket(puller.fds[0]);
        streamData *listener = streamData::accessStream(1);
        g_primarySocket = &primary;
        relayPullerSteps::setGiveBackHook(&primaryTakesOver);
        std::vector<std::string> lines;
        {
            logCapture log;
            relayPullerSteps::giveStreamBack(held, puller.fds[0], kPrefix, "Corvalune 1 source", "backup", false);
            lines = log.lines();
        }
        relayPullerSteps::setGiveBackHook(nullptr);
        EXPECT_EQ(held, nullptr) << c.what;
        ASSERT_EQ(g_primaryStream, stream) << c.what << ": the primary took the backup's stream over";
        EXPECT_EQ(lines, std::vector<std::string>{"INFO " + kPrefix +
                                                  "Disconnected from Corvalune 1 source backup - original source "
                                                  "connected."})
            << c.what;
        EXPECT_FALSE(stream->isKilled()) << c.what;
        EXPECT_TRUE(streamData::isSourceConnectedById(1)) << c.what;
        EXPECT_EQ(stream->getTakeover(), 0) << c.what << ": the mark is the puller's to reset";
        streamData *again = streamData::accessStream(1);
        EXPECT_EQ(again, stream) << c.what;
        if (again)
            streamData::releaseStream("[TEST] ", again);
        // The primary's socket is still the one a kick shuts down.
        streamData::killSource(1);
        EXPECT_TRUE(primary.shutDown()) << c.what;
        streamData::releaseStream("[TEST] ", listener);
        streamData::streamSourceLost("[SRC] ", stream);
    }
}
