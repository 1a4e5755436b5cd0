/*
 * Drives sendDataBuffer over a connected socket pair in a single thread. The peer is read only
 * when a test calls drain, so the test decides when the sending end is full. The call takes the
 * data pointer, the remaining count and the time of last activity by reference, and the cases
 * check how these move together with the returned wait or the thrown text. Limits and the debug
 * switch come from the global gConfig, which has to be set before the call.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "config/config.h"
#include "net/sendData.h"

namespace {

const std::string prefix = "[DST 1.2.3.4 sid=1] ";

// A connected pair whose sending end is non-blocking with a small send buffer, so it fills quickly.
class SendDataBufferTest : public ::testing::Test {
protected:
    // Both ends are non-blocking, so drain stops at an empty socket instead of hanging. The 1 MiB
    // of cycling letters is far more than the socket takes at once, and a lost or repeated stretch
    // shows up as a break in the alphabet.
    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, m_pair), 0);
        ASSERT_EQ(socketOps::setNonblock(m_pair[0], true), 0);
        ASSERT_EQ(socketOps::setNonblock(m_pair[1], true), 0);
        int small = 4096;
        setsockopt(m_pair[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
        m_big.assign(1 << 20, '\0');
        for (size_t i = 0; i < m_big.size(); ++i) {
            m_big[i] = static_cast<char>('a' + i % 26);
        }
    }
    // gConfig is shared by the whole process, so one test's settings are wiped before the next
    // starts. closeEnd marks a closed end with -1, which lets a test close an end early without
    // its number being closed twice.
    void TearDown() override {
        closeEnd(0);
        closeEnd(1);
        gConfig.resetAll();
    }
    void closeEnd(int i) {
        if (m_pair[i] != -1) {
            close(m_pair[i]);
            m_pair[i] = -1;
        }
    }
    // Everything the peer can read now.
    std::string drain() {
        std::string got;
        char chunk[65536];
        ssize_t n;
        // Ends on 0, when the other end is closed, or on -1, which an empty non-blocking socket
        // gives.
        while ((n = recv(m_pair[1], chunk, sizeof(chunk), 0)) > 0) {
            got.append(chunk, static_cast<size_t>(n));
        }
        return got;
    }
    // Some failures throw an empty text, so a marker string stands for "no exception". A result of
    // "" therefore proves that something was thrown. The wait returned by the send is dropped.
    std::string sendError(const char *&data, int &count, time_t &lastActivity) {
        try {
            sendDataBuffer(m_pair[0], data, count, lastActivity, prefix);
        } catch (const std::runtime_error &e) {
            return e.what();
        }
        return "<nothing thrown>";
    }
    // Loads the option lines as a configuration file would give them.
    void loadOptions(const std::string &lines) {
        // mkstemp writes the chosen name over the X's, so the path has to be a writable array.
        char path[] = "/tmp/cv_senddata_XXXXXX";
        const int fd = mkstemp(path);
        ASSERT_NE(fd, -1);
        ASSERT_EQ(write(fd, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
        close(fd);
        // Clears what an earlier case set, so only the lines given here count.
        gConfig.resetAll();
        EXPECT_TRUE(gConfig.load(path, true));
        unlink(path);
    }
    int m_pair[2] = {-1, -1};
    std::string m_big;
};

} // namespace

TEST_F(SendDataBufferTest, WholeBufferGoesOutAtOnceAndStampsProgress) {
    const char *text = "ICY 200 OK\r\n";
    const char *data = text;
    int count = static_cast<int>(strlen(text));
    const time_t before = time(nullptr);
    // Five seconds in the past, so a value of at least `before` afterwards can only come from the
    // call's own stamp.
    time_t lastActivity = before - 5;
    EXPECT_EQ(sendDataBuffer(m_pair[0], data, count, lastActivity, prefix), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(data, text + strlen(text));
    EXPECT_GE(lastActivity, before);
    EXPECT_EQ(drain(), text);

    // Nothing left: nothing is sent and no timeout applies.
    lastActivity = 0;
    EXPECT_EQ(sendDataBuffer(m_pair[0], data, count, lastActivity, prefix), 0);
    EXPECT_EQ(lastActivity, 0);
}

TEST_F(SendDataBufferTest, FullSocketGivesSecondsLeftThenTheTimeoutError) {
    gConfig.setOptionByName("microserverdebug", "1");
    const char *data = m_big.data();
    int count = static_cast<int>(m_big.size());
    time_t lastActivity = time(nullptr);
    const int wait = sendDataBuffer(m_pair[0], data, count, lastActivity, prefix);
    // The default limit is 30 seconds; 29 allows for the clock ticking over during the call.
    EXPECT_GE(wait, 29);
    EXPECT_LE(wait, 30);
    const size_t accepted = m_big.size() - static_cast<size_t>(count);
    ASSERT_GT(accepted, 0u);
    ASSERT_GT(count, 0);
    EXPECT_EQ(data, m_big.data() + accepted);
    EXPECT_EQ(drain(), m_big.substr(0, accepted));

    // 31 idle seconds against the default limit of 30: refused before anything is sent. The text has the blank
    // before "[" that the receive helpers' timeout text has.
    std::string text = "<unset>", want;
    // The text holds the current second, which may change between the reading here and the one
    // inside the call, so a mismatch is tried again, up to three times. The differing start values
    // of text and want make the first round run.
    for (int attempt = 0; attempt < 3 && text != want; ++attempt) {
        const time_t now = time(nullptr);
        lastActivity = now - 31;
        want = prefix + "Timeout waiting to send data (" + std::to_string(now) + " " + std::to_string(now - 31) +
               " [31] )";
        text = sendError(data, count, lastActivity);
    }
    EXPECT_EQ(text, want);
    EXPECT_EQ(data, m_big.data() + accepted);
    // The earlier drain made room in the socket, so an empty read here shows that the time check
    // comes before the send.
    EXPECT_EQ(drain(), "");

    gConfig.setOptionByName("microserverdebug", "0");
    EXPECT_EQ(sendError(data, count, lastActivity), "");
}

// In the first row 6 idle seconds pass stream 1's limit of 5, though the general 30 and stream 2's
// 1000 would both have allowed them. In the third row stream 1 has no line of its own, so the
// general 5 applies. Limits of 0 and -1 switch the timeout off, even after 100000 seconds.
TEST_F(SendDataBufferTest, InactivityLimitIsStreamOnesForEveryConnection) {
    struct Case {
        const char *options;
        int idleSeconds;
        bool timesOut;
    } cases[] = {
        {"autodumptime=30\nstreamautodumptime_1=5\nstreamautodumptime_2=1000\n", 6, true},
        {"autodumptime=30\nstreamautodumptime_1=0\n", 6, false},
        {"autodumptime=5\nstreamautodumptime_2=1000\n", 6, true},
        {"autodumptime=0\n", 100000, false},
        {"autodumptime=-1\n", 100000, false},
    };
    for (const Case &c : cases) {
        loadOptions(c.options);
        const char *data = "x";
        int count = 1;
        time_t lastActivity = time(nullptr) - c.idleSeconds;
        const std::string text = sendError(data, count, lastActivity);
        EXPECT_EQ(text == "<nothing thrown>", !c.timesOut) << c.options << text;
        drain();
    }
}

TEST_F(SendDataBufferTest, WithoutTimeoutAFullSocketKeepsWaitingWithAPositiveWait) {
    for (const char *limit : {"0", "-5"}) {
        gConfig.setOptionByName("autodumptime", limit);
        const char *data = m_big.data();
        int count = static_cast<int>(m_big.size());
        // Counted from the epoch, the idle time would exceed any ordinary limit, so getting
        // through without a throw shows that the limit is off.
        time_t lastActivity = 0;
        size_t received = 0;
        // Nothing is dropped: every call either moves bytes or asks to wait, until all have arrived.
        for (int round = 0; round < 10000 && received < m_big.size(); ++round) {
            const int wait = sendDataBuffer(m_pair[0], data, count, lastActivity, prefix);
            if (count > 0) {
                ASSERT_EQ(wait, untimedSendWaitSeconds) << limit;
            }
            // Reading frees room for the next round's send; without it count would stop falling
            // and the loop would run to its bound.
            received += drain().size();
        }
        EXPECT_EQ(count, 0) << limit;
        EXPECT_EQ(received, m_big.size()) << limit;
    }
}

// A lost connection gives an empty text even with debug on, unlike the other socket errors, and
// count stays at 3 because no byte went out.
TEST_F(SendDataBufferTest, ClosedPeerFailsWithEmptyTextWhateverTheDebugSetting) {
    gConfig.setOptionByName("microserverdebug", "1");
    closeEnd(1);
    const char *data = "abc";
    int count = 3;
    time_t lastActivity = time(nullptr);
    // Without MSG_NOSIGNAL this would end the test process with SIGPIPE.
    EXPECT_EQ(sendError(data, count, lastActivity), "");
    EXPECT_EQ(count, 3);
}

TEST_F(SendDataBufferTest, OtherSocketErrorsNameTheErrorWithDebugOn) {
    int pipeEnds[2];
    // A pipe end is a valid descriptor but not a socket, so sending on it fails with ENOTSOCK.
    ASSERT_EQ(pipe(pipeEnds), 0);
    const std::string want = prefix + "Socket error while waiting to send data. err=" + strerror(ENOTSOCK) + "(" +
                             std::to_string(ENOTSOCK) + ")";
    for (bool debug : {true, false}) {
        gConfig.setOptionByName("microserverdebug", debug ? "1" : "0");
        const uint8_t bytes[] = {1, 2, 3};
        const uint8_t *data = bytes;
        int count = 3;
        time_t lastActivity = time(nullptr);
        std::string text = "<nothing thrown>";
        try {
            sendDataBuffer(pipeEnds[1], data, count, lastActivity, prefix);
        } catch (const std::runtime_error &e) {
            text = e.what();
        }
        EXPECT_EQ(text, debug ? want : "");
        EXPECT_EQ(data, bytes);
    }
    close(pipeEnds[0]);
    close(pipeEnds[1]);
}
