/*
 * Exercises the timed receive helpers, the step functions that turn an unfinished read or send
 * into a wait, the owning socketHandle and the functions that work out time limits. Everything
 * runs in one thread on non-blocking sockets: a test queues the peer's bytes first and then calls
 * the helper. A helper returns 0 when its line or packet is complete, or else the seconds it may
 * still wait, and throws when the connection has failed. Partial input stays in the caller's own
 * buffer, which is passed again on the next call. The settings come through a callback that the
 * fixture installs.
 */
#include "net/socketIO.h"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "net/sendData.h"

namespace {

socketIOSettings g_settings;
// Hands out a copy of the current values, so a test can change a limit or the debug flag between
// two helper calls.
socketIOSettings testSettings() { return g_settings; }

const std::string kPrefix = "[DST 10.0.0.7] ";

// A connected, non-blocking pair of stream sockets: `near` is read by the helpers, `far` plays the peer.
class SocketIOTest : public ::testing::Test {
protected:
    // Starting from default settings keeps one test's limits out of the next. Debug is switched on
    // because the timeout, closed-peer and socket-error texts are empty without it.
    void SetUp() override {
        g_settings = socketIOSettings();
        g_settings.debug = true;
        setSocketIOSettingsSource(&testSettings);
        int fds[2];
        ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
        // The handles own the descriptors from here on and close them when the fixture object is
        // destroyed, also after a failed assertion.
        nearEnd.reset(fds[0]);
        farEnd.reset(fds[1]);
        ASSERT_EQ(0, socketOps::setNonblock(nearEnd.get(), true));
        ASSERT_EQ(0, socketOps::setNonblock(farEnd.get(), true));
    }
    void TearDown() override { setSocketIOSettingsSource(nullptr); }

    // A short send counts as a failure, so the bytes have to fit in the socket's buffer.
    void peerSends(const std::string &bytes) {
        ASSERT_EQ(static_cast<ssize_t>(bytes.size()), ::send(farEnd.get(), bytes.data(), bytes.size(), 0));
    }
    // The text a helper threw, or "<no throw>".
    template <class F> static std::string thrownText(F &&call) {
        // Only std::runtime_error becomes text. A std::logic_error passes through, which keeps
        // misuse by the caller apart from a failed connection.
        try {
            call();
        } catch (const std::runtime_error &e) {
            return e.what();
        }
        return "<no throw>";
    }

    socketHandle nearEnd;
    socketHandle farEnd;
};

// The port passed in shows up in none of the prefixes, and each prefix ends with a blank so that a
// message can follow directly. The error text has Linux's wording and its number 104 for
// ECONNRESET.
TEST(SocketIOPrefix, LogPrefixesAndErrorTextAreExact) {
    struct Case {
        std::string got;
        const char *want;
    } cases[] = {
        {dstLogString("1.2.3.4", 8000), "[DST 1.2.3.4] "},
        {srcLogString("1.2.3.4"), "[SRC 1.2.3.4] "},
        {dstLogStringSid("1.2.3.4", 8000, 2147483647u), "[DST 1.2.3.4 sid=2147483647] "},
        {srcLogStringSid("5.6.7.8", 0, 1), "[SRC 5.6.7.8 sid=1] "},
        {socketErrorString(ECONNRESET), "err=Connection reset by peer(104)"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.want, c.got);
    }
}

TEST_F(SocketIOTest, LineReader_CompleteLineLeavesFollowingBytesInSocket) {
    peerSends("GET /stream/1/ HTTP/1.0\r\nHost: x\r\n");
    time_t last = ::time(nullptr) - 5;
    std::string line;
    EXPECT_EQ(0, getLineWithTimeout(nearEnd.get(), line, last, kPrefix));
    EXPECT_EQ("GET /stream/1/ HTTP/1.0\r\n", line);
    EXPECT_GE(last, ::time(nullptr) - 1);
    // The helper appends to what line already holds, so a finished line has to be cleared before
    // the next one is read.
    line.clear();
    EXPECT_EQ(0, getLineWithTimeout(nearEnd.get(), line, last, kPrefix));
    EXPECT_EQ("Host: x\r\n", line);
}

TEST_F(SocketIOTest, LineReader_PartialLineWaitsForItsLineFeed) {
    peerSends("icy-name: Ra");
    time_t last = ::time(nullptr);
    std::string line;
    // The whole default limit of 30 seconds is left, since bytes have just come. The unfinished
    // text stays in line, and the next call adds to it.
    EXPECT_EQ(30, getLineWithTimeout(nearEnd.get(), line, last, kPrefix));
    EXPECT_EQ("icy-name: Ra", line);
    peerSends("dio\n");
    EXPECT_EQ(0, getLineWithTimeout(nearEnd.get(), line, last, kPrefix));
    EXPECT_EQ("icy-name: Radio\n", line);
}

TEST_F(SocketIOTest, LineReader_NothingWaitingReturnsSecondsLeft) {
    // Ten of the default 30 seconds are already used up, which leaves 20.
    time_t last = ::time(nullptr) - 10;
    std::string line;
    const int left = getLineWithTimeout(nearEnd.get(), line, last, kPrefix);
    EXPECT_TRUE(left == 20 || left == 19) << left; // a second may tick between the two clock reads
    EXPECT_EQ("", line);
}

TEST_F(SocketIOTest, LineReader_NoLimitNeverTimesOutAndStillWaits) {
    // With the limit off, even a last activity of 0 cannot time out, and the wait is a fixed
    // constant whether or not bytes were just read.
    g_settings.inactivityTimeout = 0;
    time_t last = 0;
    std::string line;
    EXPECT_EQ(untimedReceiveWaitSeconds, getLineWithTimeout(nearEnd.get(), line, last, kPrefix));
    peerSends("abc");
    EXPECT_EQ(untimedReceiveWaitSeconds, getLineWithTimeout(nearEnd.get(), line, last, kPrefix));
    EXPECT_EQ("abc", line);
}

TEST_F(SocketIOTest, LineReader_LineLimitCountsEveryByte) {
    g_settings.maxLineSize = 8;
    g_settings.debug = false; // the size text is filled whatever the debug setting
    // The first line is exactly 8 bytes with its line feed and passes. The second reaches 9 bytes
    // without one; the ninth is already stored when the helper throws, so line holds all of them.
    peerSends("1234567\n123456789");
    time_t last = ::time(nullptr);
    std::string line;
    EXPECT_EQ(0, getLineWithTimeout(nearEnd.get(), line, last, kPrefix));
    EXPECT_EQ("1234567\n", line);
    line.clear();
    EXPECT_EQ(kPrefix + "Protocol header line is too large - exceeds 8 bytes",
              thrownText([&] { getLineWithTimeout(nearEnd.get(), line, last, kPrefix); }));
    EXPECT_EQ("123456789", line);
}

TEST_F(SocketIOTest, LineReader_VectorFormKeepsBytesAndWaitsOnPartialLine) {
    // The length is given because a plain C string would end at the zero byte.
    peerSends(std::string("a\0b", 3));
    time_t last = ::time(nullptr);
    std::vector<uint8_t> line;
    EXPECT_EQ(30, getLineVectorWithTimeout(nearEnd.get(), line, last, kPrefix));
    peerSends("\r\n");
    EXPECT_EQ(0, getLineVectorWithTimeout(nearEnd.get(), line, last, kPrefix));
    EXPECT_EQ((std::vector<uint8_t>{'a', 0, 'b', '\r', '\n'}), line);
}

TEST_F(SocketIOTest, Receive_FailureTextsFollowDebugSetting) {
    time_t last = 0;
    std::string line;
    int pipeEnds[2];
    // A pipe end is no socket, so receiving from it fails with ENOTSOCK, which is 88 on Linux.
    ASSERT_EQ(0, ::pipe2(pipeEnds, O_NONBLOCK));
    socketHandle pipeRead(pipeEnds[0]);
    ::close(pipeEnds[1]);

    // The clock is read before and after the call, and the second named in the text must be one of
    // the two. The idle time is 31 seconds against a limit of 30.
    const time_t before = ::time(nullptr);
    last = before - 31;
    const std::string timeoutText = thrownText([&] { getLineWithTimeout(nearEnd.get(), line, last, kPrefix); });
    const time_t after = ::time(nullptr);
    auto timeoutWant = [&](time_t now) {
        return kPrefix + "Timeout waiting for data (" + std::to_string(now) + " " + std::to_string(last) + " [" +
               std::to_string(now - last) + "] )";
    };
    EXPECT_TRUE(timeoutText == timeoutWant(before) || timeoutText == timeoutWant(after)) << timeoutText;

    last = ::time(nullptr);
    EXPECT_EQ(kPrefix + "Socket error while waiting for data. err=Socket operation on non-socket(88)",
              thrownText([&] { getLineWithTimeout(pipeRead.get(), line, last, kPrefix); }));

    // With the peer closed, recv returns 0, which is reported as a closed connection and not as
    // silence.
    farEnd.reset();
    EXPECT_EQ(kPrefix + "Remote socket closed while waiting for data.",
              thrownText([&] { getLineWithTimeout(nearEnd.get(), line, last, kPrefix); }));
    g_settings.debug = false;
    EXPECT_EQ("", thrownText([&] { getLineWithTimeout(nearEnd.get(), line, last, kPrefix); }));
    last = 0;
    EXPECT_EQ("", thrownText([&] { getLineWithTimeout(nearEnd.get(), line, last, kPrefix); }));
}

// What has arrived is read whenever the helper runs: with the shortest limit, counted in whole seconds, an engine
// looked at just after a second's turn had been silent for "a second" by that clock although its peer's bytes were
// waiting. Silence is judged only when nothing is there.
TEST_F(SocketIOTest, Receive_WhatHasComeIsReadAfterTheSecondTurns) {
    // Before the calls last is put one second back, so this limit is already used up and only
    // waiting bytes keep a helper from throwing.
    g_settings.inactivityTimeout = 1;
    const std::string timeoutStart = kPrefix + "Timeout waiting for data (";
    time_t last = ::time(nullptr) - 1;
    std::string line;
    peerSends("Host: x\r\n");
    EXPECT_EQ("<no throw>", thrownText([&] { EXPECT_EQ(0, getLineWithTimeout(nearEnd.get(), line, last, kPrefix)); }));
    EXPECT_EQ("Host: x\r\n", line);

    last = ::time(nullptr) - 1;
    std::vector<uint8_t> packet;
    peerSends("abcde");
    EXPECT_EQ("<no throw>",
              thrownText([&] { EXPECT_EQ(0, recvPacketWithTimeout(nearEnd.get(), packet, 5, last, kPrefix)); }));
    EXPECT_EQ("abcde", std::string(packet.begin(), packet.end()));

    last = ::time(nullptr) - 1;
    std::vector<uint8_t> buffer(3, '.');
    std::size_t offset = 0;
    int count = 3;
    peerSends("xyz");
    EXPECT_EQ("<no throw>", thrownText([&] {
                  EXPECT_EQ(0, recvExactWithTimeout(nearEnd.get(), buffer, offset, count, last, kPrefix));
              }));
    EXPECT_EQ("xyz", std::string(buffer.begin(), buffer.end()));

    // With nothing there, the same silence still ends the connection, and so does a partial line that stops.
    last = ::time(nullptr) - 1;
    line.clear();
    // Only the start of the text is compared, since the clock values after it vary; find gives 0
    // when the text begins with timeoutStart.
    EXPECT_EQ(0u, thrownText([&] { getLineWithTimeout(nearEnd.get(), line, last, kPrefix); }).find(timeoutStart));
    peerSends("Hos");
    // The three new bytes restart the silence, so the full second is left again.
    EXPECT_EQ(1, getLineWithTimeout(nearEnd.get(), line, last, kPrefix));
    last = ::time(nullptr) - 1;
    EXPECT_EQ(0u, thrownText([&] { getLineWithTimeout(nearEnd.get(), line, last, kPrefix); }).find(timeoutStart));
    EXPECT_EQ("Hos", line);
}

TEST_F(SocketIOTest, PacketReader_StopsAtExpectedSizeAcrossSlices) {
    time_t last = ::time(nullptr);
    std::vector<uint8_t> packet;
    peerSends("abc");
    EXPECT_EQ(30, recvPacketWithTimeout(nearEnd.get(), packet, 5, last, kPrefix));
    EXPECT_EQ(3u, packet.size());
    peerSends("defgh");
    // The size passed is that of the whole packet, not of the missing part. With 3 bytes held,
    // this call takes 2 of the 5 waiting.
    EXPECT_EQ(0, recvPacketWithTimeout(nearEnd.get(), packet, 5, last, kPrefix));
    EXPECT_EQ("abcde", std::string(packet.begin(), packet.end()));
    std::string rest;
    EXPECT_EQ(30, getLineWithTimeout(nearEnd.get(), rest, last, kPrefix)); // what follows stayed in the socket
    EXPECT_EQ("fgh", rest);
}

TEST_F(SocketIOTest, PacketReader_OversizedPacketFailsBeforeReading) {
    g_settings.debug = false;
    time_t last = ::time(nullptr);
    // Six bytes are held already against a size of 5, so the call is refused without adding "z".
    // The text is filled even with debug off, and it has two blanks: one ends the prefix and one
    // is its own.
    std::vector<uint8_t> packet(6, 'x');
    peerSends("z");
    EXPECT_EQ(kPrefix + " protocol data packet is too large.",
              thrownText([&] { recvPacketWithTimeout(nearEnd.get(), packet, 5, last, kPrefix); }));
    EXPECT_EQ(6u, packet.size());
}

TEST_F(SocketIOTest, ExactReader_AdvancesOffsetSoChunksLandInOrder) {
    time_t last = ::time(nullptr);
    std::vector<uint8_t> buffer(8, '.');
    std::size_t offset = 2;
    int count = 4;
    peerSends("AB");
    // "AB" fills places 2 and 3, which moves offset to 4 and lowers count to 2. The next call puts
    // "CD" at 4 and 5 and does not store the "E".
    EXPECT_EQ(30, recvExactWithTimeout(nearEnd.get(), buffer, offset, count, last, kPrefix));
    peerSends("CDE");
    EXPECT_EQ(0, recvExactWithTimeout(nearEnd.get(), buffer, offset, count, last, kPrefix));
    EXPECT_EQ("..ABCD..", std::string(buffer.begin(), buffer.end()));
    EXPECT_EQ(6u, offset);
    EXPECT_EQ(0, count);
    // Offset 6 plus count 3 would end at 9 in a buffer of 8 bytes. This is the caller's mistake,
    // so it is a std::logic_error, which a handler for std::runtime_error does not catch.
    count = 3;
    EXPECT_THROW(recvExactWithTimeout(nearEnd.get(), buffer, offset, count, last, kPrefix), std::logic_error);
}

TEST_F(SocketIOTest, SendStep_WaitsForWritabilityThenFinishesTheRest) {
    // 4 MiB is more than the socket takes while the peer reads nothing, so the first step has to
    // end in a wait.
    std::string payload(4 << 20, 'p');
    const char *pos = payload.data();
    int left = static_cast<int>(payload.size());
    time_t last = ::time(nullptr);
    timeSliceResult wait;
    ASSERT_FALSE(sendRestOrWait(nearEnd.get(), pos, left, last, kPrefix, wait));
    EXPECT_EQ(std::set<int>{nearEnd.get()}, wait.writeSet);
    EXPECT_TRUE(wait.readSet.empty());
    EXPECT_GT(wait.timeoutSec, 0);
    EXPECT_GT(left, 0);
    // pos and left move together: bytes passed plus bytes left equal the payload size, so the next
    // call resumes at the right byte.
    EXPECT_EQ(payload.size() - left, static_cast<std::size_t>(pos - payload.data()));

    std::string received;
    char chunk[65536];
    // Each round reads first, to make room for the send. Once left is 0 nothing more is sent, but
    // the rounds go on until the peer has taken what is still queued. The bound keeps a failure
    // from hanging the test.
    for (int rounds = 0; rounds < 100000 && received.size() < payload.size(); ++rounds) {
        const ssize_t got = ::recv(farEnd.get(), chunk, sizeof(chunk), 0);
        if (got > 0) {
            received.append(chunk, got);
        }
        if (left > 0 && sendRestOrWait(nearEnd.get(), pos, left, last, kPrefix, wait)) {
            EXPECT_EQ(0, left);
        }
    }
    EXPECT_EQ(payload, received);
}

TEST_F(SocketIOTest, ReadStep_FillsReadWaitUntilLineCompletes) {
    time_t last = ::time(nullptr);
    std::string line;
    timeSliceResult wait;
    peerSends("PASS");
    // False means unfinished: wait then names the descriptor to watch and the seconds left. True
    // means the line is complete.
    ASSERT_FALSE(readLineOrWait(nearEnd.get(), line, last, kPrefix, wait));
    EXPECT_EQ(std::set<int>{nearEnd.get()}, wait.readSet);
    EXPECT_EQ(30, wait.timeoutSec);
    peerSends("\r\n");
    EXPECT_TRUE(readLineOrWait(nearEnd.get(), line, last, kPrefix, wait));
    EXPECT_EQ("PASS\r\n", line);

    std::vector<uint8_t> packet;
    peerSends("xy");
    ASSERT_FALSE(readPacketOrWait(nearEnd.get(), packet, 3, last, kPrefix, wait));
    EXPECT_EQ(std::set<int>{nearEnd.get()}, wait.readSet);
    peerSends("z");
    EXPECT_TRUE(readPacketOrWait(nearEnd.get(), packet, 3, last, kPrefix, wait));
}

TEST(SocketHandle, ClosesExactlyOnceAndMovesOwnership) {
    int fds[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    ::close(fds[1]);
    {
        socketHandle a(fds[0]);
        socketHandle b(std::move(a));
        // A moved-from handle holds nothing, so of the three only c closes the descriptor at the
        // end of the block. A second close could hit a number the system has since given to
        // another file.
        EXPECT_FALSE(a.valid());
        EXPECT_EQ(fds[0], b.get());
        socketHandle c;
        c = std::move(b);
        EXPECT_FALSE(b.valid());
        EXPECT_EQ(fds[0], c.get());
    }
    // Asking for the flags of a closed descriptor fails with EBADF, so this shows that the handle
    // did close it.
    EXPECT_EQ(-1, ::fcntl(fds[0], F_GETFD));
    EXPECT_EQ(EBADF, errno);

    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    {
        // release gives ownership back, so the destructor leaves the descriptor open and the test
        // closes it itself.
        socketHandle d(fds[0]);
        EXPECT_EQ(fds[0], d.release());
    }
    EXPECT_NE(-1, ::fcntl(fds[0], F_GETFD)); // released, so still open
    ::close(fds[0]);
    ::close(fds[1]);
}

// The result is the limit minus the elapsed time, held between 1 and the limit. From 100 to 130
// nothing of the 30 is left, yet 1 is returned; with the clock set back from 500 to 100 the sum
// would give 430, and 30 is returned. A limit of 0 or below gives the constant for untimed waits.
TEST(SocketIOInactivity, SecondsLeftStayWithinTheLimit) {
    struct Case {
        time_t last, now;
        int limit, want;
    } cases[] = {
        {100, 110, 30, 20},
        {100, 100, 30, 30},
        {100, 129, 30, 1},
        {100, 130, 30, 1},
        {500, 100, 30, 30}, // clock set back
        {100, 110, 0, untimedReceiveWaitSeconds},
        {100, 110, -1, untimedReceiveWaitSeconds},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.want, inactivitySecondsLeft(c.last, c.now, c.limit)) << c.last << " " << c.now << " " << c.limit;
    }
}

// A head gets the inactivity limit as its deadline, and a fixed one when that limit is off, so no head is endless.
TEST(SocketIOHead, DeadlineIsTheInactivityLimitOrTheFallback) {
    // A limit of 2 stays 2, so the fallback is no minimum; it replaces only limits of 0 and below.
    struct Case {
        int inactivity, want;
    } cases[] = {{30, 30}, {2, 2}, {0, headFallbackSeconds}, {-1, headFallbackSeconds}};
    for (const Case &c : cases) {
        socketIOSettings settings;
        settings.inactivityTimeout = c.inactivity;
        EXPECT_EQ(c.want, headTimeLimit(settings)) << c.inactivity;
    }
    EXPECT_EQ(30, headFallbackSeconds);
}

} // namespace
