// The v2 source engine on one end of a socket pair, the test encoder's frames on the other.
#include "source/protocol_tess2Source.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <utility>
#include <vector>

#include "config/config.h"
#include "e2e/tessEncoder.h"
#include "net/refusalMemory.h"
#include "runtime/logCapture.h"
#include "source/protocol_corvaluneSource.h"
#include "stream/streamData.h"
#include "util/globalUtils.h"
#include "util/socketOps.h"
#include "util/urlUtils.h"

namespace {

class Tess2SourceEngine : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/tess2src.XXXXXX";
        m_dir = ::mkdtemp(name) ? name : "/tmp";
        int fds[2];
        ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
        ASSERT_EQ(0, socketOps::setNonblock(fds[0], true));
        engineFd = fds[0];
        encoderFd = fds[1];
        refusalMemory::global().reset();
    }
    void TearDown() override {
        ::close(encoderFd);
        gConfig.resetAll();
        refusalMemory::global().reset();
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
    void configure(const std::vector<std::string> &lines) {
        std::string text;
        for (const std::string &line : lines)
            text += line + "\n";
        const std::string file = m_dir + "/cv_serv.conf";
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
        gConfig.resetAll();
        ASSERT_TRUE(gConfig.load(file, true));
    }
    std::unique_ptr<protocol_tess2Source> makeEngine() {
        return std::make_unique<protocol_tess2Source>(socketHandle(engineFd), "enc.example", "10.0.0.9", 40123,
                                                      tess::frame(0x1009, "2.1"), headDeadlineFromNow());
    }
    void encoderSends(const std::string &bytes) {
        ASSERT_EQ(static_cast<ssize_t>(bytes.size()), ::send(encoderFd, bytes.data(), bytes.size(), 0));
    }
    // Steps as a runner would until the engine waits for bytes not there yet, or is done.
    static void drive(protocol_tess2Source &engine, timeSliceResult &last) {
        for (int i = 0; i < 10000; ++i) {
            last = engine.timeSlice();
            if (last.done || (!last.runAgain && last.writeSet.empty() && !readable(last.readSet)))
                return;
        }
    }
    static bool readable(const std::set<int> &fds) {
        for (int fd : fds) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 0) == 1)
                return true;
        }
        return false;
    }
    // As drive, for a step that may fail: the failure's text after "throw:", else "".
    static std::string driveCatching(runnable &engine) {
        try {
            for (int i = 0; i < 10000; ++i) {
                const timeSliceResult last = engine.timeSlice();
                if (last.done || (!last.runAgain && last.writeSet.empty() && !readable(last.readSet)))
                    return "";
            }
        } catch (const std::runtime_error &e) {
            return std::string("throw:") + e.what();
        }
        return "<never waited>";
    }
    // The packets of a v2 login under key "k" and a configuration, up to the standby (not sent).
    static std::vector<std::pair<uint16_t, std::string>> loginAndConfiguration() {
        const tess::streamSettings settings;
        return {{0x1001, "2.1:1:" + tess::encipherHex("dj", "k") + ":" + tess::encipherHex("secret", "k")},
                {0x1040, settings.mime},
                {0x1002, settings.bitrate},
                {0x1003, "8192:4096"}};
    }
    // Sends each packet to the engine and drives it; false when one is not acknowledged.
    static bool sendPackets(protocol_tess2Source &engine, int fd,
                            const std::vector<std::pair<uint16_t, std::string>> &packets) {
        timeSliceResult last;
        drive(engine, last);
        if (tess::readFrame(fd, std::chrono::milliseconds(1000)) != tess::replyFrame(0x1009, "ACK:k"))
            return false;
        for (const auto &p : packets) {
            const std::string f = tess::frame(p.first, p.second);
            if (::send(fd, f.data(), f.size(), 0) != static_cast<ssize_t>(f.size()))
                return false;
            drive(engine, last);
            const std::string reply = tess::readFrame(fd, std::chrono::milliseconds(1000));
            if (reply.size() < 10 || reply.compare(6, 3, "ACK") != 0)
                return false;
        }
        return true;
    }

    int engineFd = -1;
    int encoderFd = -1;
    std::string m_dir;
};

// Without a configured password nobody logs in, not even with an empty one; the user id is logged clean.
TEST_F(Tess2SourceEngine, EmptyExpectedPasswordRefusesEveryLogin) {
    configure({"password=", "adminpassword=admin", "tesscipherkey=k"});
    struct Case {
        std::string user, password, logLine;
    } cases[] = {
        {"", "", "ERROR [SRC 10.0.0.9] Corvalune 2 source connection denied on stream #1. Empty password not allowed."},
        {"d\x01j\x1b", "x",
         "ERROR [SRC 10.0.0.9] Corvalune 2 source connection denied for user (dj) on stream #1. Bad password."},
    };
    for (const Case &c : cases) {
        if (&c != &cases[0]) {
            TearDown();
            SetUp();
            configure({"password=", "adminpassword=admin", "tesscipherkey=k"});
        }
        std::vector<std::string> lines;
        {
            logCapture log;
            auto engine = makeEngine();
            timeSliceResult last;
            drive(*engine, last);
            EXPECT_EQ(tess::replyFrame(0x1009, "ACK:k"), tess::readFrame(encoderFd));
            encoderSends(tess::frame(0x1001, "2.1:1:" + tess::encipherHex(c.user, "k") + ":" +
                                                 tess::encipherHex(c.password, "k")));
            drive(*engine, last);
            EXPECT_TRUE(last.done);
            EXPECT_EQ(tess::replyFrame(0x1001, "NAK:2.1:Deny"), tess::readFrame(encoderFd));
            engine.reset();
            lines = log.lines();
        }
        const std::vector<std::string> want = {"INFO [SRC 10.0.0.9] Corvalune 2 source connection starting.",
                                               c.logLine};
        EXPECT_EQ(want, lines);
    }
}

// A v2 source that took its stream from a backup source ends before the backup puller has seen the take-over
// mark: the stream must still learn that its source is gone, else it stays "connected" with nobody feeding it.
TEST_F(Tess2SourceEngine, SourceThatTookTheStreamFromABackupReportsItsEnd) {
    configure({"password=secret", "adminpassword=admin", "tesscipherkey=k", "streamid_1=1",
               "streambackupurl_1=http://b.example:8000/"});
    const urlUtils::url noUrl;
    streamData *fedByBackup = streamData::createStreamV1("P ", 1, "", "", {{"content-type", "audio/mpeg"}}, "1.2.3.4",
                                                         1, noUrl, "", "http://b.example:8000/", 0, 0, true, true);
    ASSERT_NE(nullptr, fedByBackup);
    {
        logCapture log;
        auto engine = makeEngine();
        timeSliceResult last;
        drive(*engine, last);
        ASSERT_EQ(tess::replyFrame(0x1009, "ACK:k"), tess::readFrame(encoderFd));
        const tess::streamSettings settings;
        const std::vector<std::pair<uint16_t, std::string>> packets = {
            {0x1001, "2.1:1:" + tess::encipherHex("dj", "k") + ":" + tess::encipherHex("secret", "k")},
            {0x1040, settings.mime},
            {0x1002, settings.bitrate},
            {0x1003, "8192:4096"},
            {0x1004, ""}};
        std::string reply;
        for (const auto &p : packets) {
            encoderSends(tess::frame(p.first, p.second));
            drive(*engine, last);
            reply = tess::readFrame(encoderFd);
        }
        ASSERT_EQ(tess::replyFrame(0x1004, "ACK:Data transfer mode"), reply);
        ASSERT_EQ(2, fedByBackup->getTakeover()) << "the primary source took the stream from its backup";
        ASSERT_TRUE(streamData::isSourceConnectedById(1));
        engine.reset();
    }
    EXPECT_FALSE(streamData::isSourceConnectedById(1));
    EXPECT_EQ(2, fedByBackup->getTakeover()) << "the mark stays for the backup puller";
    // The backup puller's part: it sees the mark, resets it and gives its reference back.
    fedByBackup->setTakeover(0);
    streamData::releaseStream("P ", fedByBackup);
    streamData::killAllStreams();
    setKillFlag(0);
}

TEST_F(Tess2SourceEngine, InitialBytesBeyondOneFrameAreRefused) {
    configure({"password=secret", "adminpassword=admin"});
    logCapture log;
    try {
        protocol_tess2Source engine(socketHandle(engineFd), "h", "10.0.0.9", 1, std::string(16385, 'x'),
                                    headDeadlineFromNow());
        FAIL();
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ("[SRC 10.0.0.9] Initial data packet too large (16385)", e.what());
    }
}

// Login and configuration must be complete within the inactivity limit, however steadily their bytes come: a peer
// that trickles its login never holds a descriptor for longer.
TEST_F(Tess2SourceEngine, TrickledLoginEndsAtItsDeadline) {
    configure({"password=secret", "adminpassword=admin", "tesscipherkey=k", "autodumptime=2"});
    logCapture log;
    auto engine = makeEngine();
    timeSliceResult last;
    drive(*engine, last);
    ASSERT_EQ(tess::replyFrame(0x1009, "ACK:k"), tess::readFrame(encoderFd));
    EXPECT_TRUE(last.hasTimeout());
    EXPECT_LE(last.timeoutSec, 2);
    const std::string login =
        tess::frame(0x1001, "2.1:1:" + tess::encipherHex("dj", "k") + ":" + tess::encipherHex("secret", "k"));
    const auto start = std::chrono::steady_clock::now();
    bool ended = false;
    for (std::size_t i = 0;
         !ended && i + 1 < login.size() && std::chrono::steady_clock::now() < start + std::chrono::seconds(6); ++i) {
        encoderSends(login.substr(i, 1));
        try {
            drive(*engine, last);
        } catch (const std::runtime_error &) {
            ended = true;
        }
        ::poll(nullptr, 0, 200);
    }
    EXPECT_TRUE(ended);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

// An encoder restarted at once comes back while the source of its last connection (v1 or v2) has not yet seen the
// end: its standby waits for that source to give the stream back and takes the stream then; a source that never
// lets go has the standby refused after a second, as it is at once while that source's encoder is still there.
TEST_F(Tess2SourceEngine, StandbyWaitsForTheSourceOfAnEndedConnectionToLetGo) {
    struct Case {
        const char *name;
        bool oldIsV2;
        bool oldLetsGo;
    } cases[] = {
        {"v1 source lets go", false, true},
        {"v2 source lets go", true, true},
        {"v1 source never lets go", false, false},
        {"v2 source never lets go", true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        configure({"password=secret", "adminpassword=admin", "tesscipherkey=k"});
        std::unique_ptr<runnable> old;
        if (c.oldIsV2) {
            auto v2 = makeEngine();
            auto packets = loginAndConfiguration();
            packets.push_back({0x1004, ""});
            ASSERT_TRUE(sendPackets(*v2, encoderFd, packets));
            old = std::move(v2);
        } else {
            old = std::make_unique<protocol_corvaluneSource>(socketHandle(engineFd), "enc.example", "10.0.0.9", 40123,
                                                             8001, "secret");
            ASSERT_EQ("", driveCatching(*old));
            encoderSends("icy-br:128\r\n\r\nsome audio");
            ASSERT_EQ("", driveCatching(*old));
        }
        ASSERT_TRUE(streamData::isSourceConnectedById(1));
        ::close(encoderFd); // the run ends; its source has not been called since
        encoderFd = -1;

        int fds[2];
        ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
        ASSERT_EQ(0, socketOps::setNonblock(fds[0], true));
        socketHandle nextEncoder(fds[1]);
        auto next = std::make_unique<protocol_tess2Source>(socketHandle(fds[0]), "enc.example", "10.0.0.9", 40124,
                                                           tess::frame(0x1009, "2.1"), headDeadlineFromNow());
        ASSERT_TRUE(sendPackets(*next, nextEncoder.get(), loginAndConfiguration()));
        const std::string standby = tess::frame(0x1004, "");
        ASSERT_EQ(static_cast<ssize_t>(standby.size()), ::send(nextEncoder.get(), standby.data(), standby.size(), 0));
        timeSliceResult last;
        drive(*next, last);
        ASSERT_EQ("", tess::readFrame(nextEncoder.get(), std::chrono::milliseconds(20)))
            << "answered while the ended source held the stream";
        EXPECT_FALSE(last.done);
        EXPECT_TRUE(last.hasTimeout());
        EXPECT_EQ(fds[0], last.hangUpWatch);

        if (c.oldLetsGo) {
            EXPECT_EQ(0u, driveCatching(*old).rfind("throw:", 0)); // it sees the end
            old.reset();
            drive(*next, last);
            EXPECT_EQ(tess::replyFrame(0x1004, "ACK:Data transfer mode"),
                      tess::readFrame(nextEncoder.get(), std::chrono::milliseconds(1000)));
            EXPECT_TRUE(streamData::isSourceConnectedById(1));
        } else {
            std::string reply;
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
            while (reply.empty() && std::chrono::steady_clock::now() < end) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                drive(*next, last);
                reply = tess::readFrame(nextEncoder.get(), std::chrono::milliseconds(20));
            }
            EXPECT_EQ(tess::replyFrame(0x1004, "NAK:Stream In Use"), reply);
            EXPECT_TRUE(last.done);
        }
        next.reset();
        old.reset();
        EXPECT_FALSE(streamData::isSourceConnectedById(1));
    }
    streamData::killAllStreams();
    setKillFlag(0);
}

// A newcomer (v1 or v2) that hangs up while it waits for the source of an ended connection to let go is gone: it
// does not take the stream when that source lets go, ends as a connection that closed, and the next encoder takes
// the stream at once.
TEST_F(Tess2SourceEngine, NewcomerGoneDuringTheEndedSourceWaitNeverTakesTheStream) {
    struct Case {
        const char *name;
        bool newcomerIsV2;
        bool fullClose; // closes its end, else shuts only its sending side
        const char *lastLine;
        const char *unread; // what the half-closed newcomer's encoder reads before the close
    } cases[] = {
        {"v1 newcomer closes", false, true, "INFO [SRC 10.0.0.9 sid=1] Corvalune 1 source disconnected.", ""},
        {"v1 newcomer shuts its sending side", false, false,
         "INFO [SRC 10.0.0.9 sid=1] Corvalune 1 source disconnected.", "OK2\r\nicy-caps:11\r\n\r\n"},
        {"v2 newcomer closes", true, true, "INFO [SRC 10.0.0.9 sid=1] Corvalune 2 source disconnected.", ""},
        {"v2 newcomer shuts its sending side", true, false,
         "INFO [SRC 10.0.0.9 sid=1] Corvalune 2 source disconnected.", ""}, // no answer to the standby
    };
    const auto socketPair = [](socketHandle &engineEnd, socketHandle &encoderEnd) {
        int fds[2];
        ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
        ASSERT_EQ(0, socketOps::setNonblock(fds[0], true));
        engineEnd.reset(fds[0]);
        encoderEnd.reset(fds[1]);
    };
    // A v1 source logged in on engineEnd with its headers and some audio sent from encoderEnd, driven until it waits.
    const auto v1Source = [](socketHandle engineEnd, int encoderEnd) {
        auto engine = std::make_unique<protocol_corvaluneSource>(std::move(engineEnd), "enc.example", "10.0.0.9", 40125,
                                                                 8001, "secret");
        driveCatching(*engine);
        const std::string headers = "icy-br:128\r\n\r\nsome audio";
        EXPECT_EQ(static_cast<ssize_t>(headers.size()), ::send(encoderEnd, headers.data(), headers.size(), 0));
        driveCatching(*engine);
        return engine;
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        configure({"password=secret", "adminpassword=admin", "tesscipherkey=k"});
        std::unique_ptr<runnable> old = v1Source(socketHandle(engineFd), encoderFd);
        ASSERT_TRUE(streamData::isSourceConnectedById(1));
        ::close(encoderFd); // the run ends; its source has not been called since
        encoderFd = -1;

        socketHandle newcomerEnd, newcomerEncoder;
        socketPair(newcomerEnd, newcomerEncoder);
        const int newcomerFd = newcomerEnd.get();
        std::unique_ptr<runnable> newcomer;
        if (c.newcomerIsV2) {
            auto v2 = std::make_unique<protocol_tess2Source>(std::move(newcomerEnd), "enc.example", "10.0.0.9", 40124,
                                                             tess::frame(0x1009, "2.1"), headDeadlineFromNow());
            auto packets = loginAndConfiguration();
            ASSERT_TRUE(sendPackets(*v2, newcomerEncoder.get(), packets));
            const std::string standby = tess::frame(0x1004, "");
            ASSERT_EQ(static_cast<ssize_t>(standby.size()),
                      ::send(newcomerEncoder.get(), standby.data(), standby.size(), 0));
            newcomer = std::move(v2);
        } else {
            newcomer = v1Source(std::move(newcomerEnd), newcomerEncoder.get());
        }
        ASSERT_EQ("", driveCatching(*newcomer));
        timeSliceResult wait = newcomer->timeSlice();
        ASSERT_EQ(newcomerFd, wait.hangUpWatch) << "waiting for the ended source";
        ASSERT_FALSE(wait.done);

        std::vector<std::string> lines;
        {
            logCapture log;
            if (c.fullClose)
                newcomerEncoder.reset();
            else
                ASSERT_EQ(0, ::shutdown(newcomerEncoder.get(), SHUT_WR));
            EXPECT_EQ(0u, driveCatching(*old).rfind("throw:", 0)); // the old source sees its end and lets go
            old.reset();
            const timeSliceResult step = newcomer->timeSlice(); // called for the hang-up
            EXPECT_TRUE(step.done);
            EXPECT_FALSE(streamData::isSourceConnectedById(1)) << "the gone newcomer took the stream";
            newcomer.reset();
            lines = log.lines();
        }
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(c.lastLine, lines.back());
        if (!c.fullClose) {
            std::string answer;
            char buf[256];
            for (ssize_t got = 1; got > 0;) {
                pollfd p{newcomerEncoder.get(), POLLIN, 0};
                ASSERT_EQ(1, ::poll(&p, 1, 1000));
                got = ::recv(newcomerEncoder.get(), buf, sizeof(buf), 0);
                if (got > 0)
                    answer.append(buf, static_cast<std::size_t>(got));
            }
            EXPECT_EQ(c.unread, answer);
        }

        socketHandle nextEnd, nextEncoder;
        socketPair(nextEnd, nextEncoder);
        auto next = v1Source(std::move(nextEnd), nextEncoder.get());
        EXPECT_TRUE(streamData::isSourceConnectedById(1)) << "the next encoder takes the stream at once";
        next.reset();
        EXPECT_FALSE(streamData::isSourceConnectedById(1));
    }
    streamData::killAllStreams();
    setKillFlag(0);
}

} // namespace
