#include "net/microConnection.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <gtest/gtest.h>
#include <poll.h>
#include <regex>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "net/engineFactories.h"
#include "net/hostResolver.h"
#include "net/microServer.h"
#include "net/tessFrame.h"
#include "util/globalUtils.h"

namespace {

using kind = firstRequestKind;

const char *kindName(kind k) {
    switch (k) {
    case kind::incomplete:
        return "incomplete";
    case kind::v2Source:
        return "v2Source";
    case kind::httpFrontDoor:
        return "httpFrontDoor";
    case kind::v1Source:
        return "v1Source";
    case kind::flashPolicy:
        return "flashPolicy";
    case kind::refused:
        return "refused";
    }
    return "?";
}

std::string frame(uint16_t type, const std::string &payload) {
    std::vector<uint8_t> out;
    formMessage(reinterpret_cast<const uint8_t *>(payload.data()), payload.size(), type, out);
    return std::string(out.begin(), out.end());
}

const std::string kCipherRequest = frame(tessFrame::MSG_CIPHER_REQUEST, "2.1");
// Its length field is 10, a line feed.
const std::string kCipherLengthLF = frame(tessFrame::MSG_CIPHER_REQUEST, "2.1\n456789");
const std::string kCipherPayloadLF = frame(tessFrame::MSG_CIPHER_REQUEST, "2.1\nx");
const std::string kLoginFrameLine = frame(tessFrame::MSG_LOGIN, "2.1:1:ab") + "\n";

constexpr unsigned kMain = 0x17, kDestIp = 0x07, kSrcIp = 0x11, kLegacy = 0x08, kFlash = 0x40, kSetup = 0x80;

TEST(FirstRequest, JudgedByFirstBytesAndTheAcceptFlags) {
    struct Case {
        std::string bytes;
        unsigned flags;
        kind want;
    } cases[] = {
        {"GET /stream/1/ HTTP/1.0\r\n", kMain, kind::httpFrontDoor},
        {"POST /admin.cgi HTTP/1.1\r\n", kMain, kind::httpFrontDoor},
        {"GET / HTTP/1.0\n", kDestIp, kind::httpFrontDoor},
        {"GET / HTTP/1.0\n", kSrcIp, kind::httpFrontDoor},
        {"GET /setup.html HTTP/1.1\r\n", kSetup, kind::httpFrontDoor},
        {"GET / HTTP/1.0\r\n", kLegacy, kind::refused},
        {"GET / HTTP/1.0\r\n", kFlash, kind::refused},
        {"GET / HTTP/1.0", kMain, kind::incomplete}, // a line needs its line feed
        {"GET / HTTP/1.0\r", kMain, kind::incomplete},
        {"secret\r\n", kLegacy, kind::v1Source},
        {"secret\r\n", kMain, kind::refused},
        {"secret\r\n", kFlash, kind::refused},
        {"secret", kLegacy, kind::incomplete},
        {"get / HTTP/1.0\r\n", kLegacy, kind::v1Source}, // case-sensitive: a password line
        {"get / HTTP/1.0\r\n", kMain, kind::refused},
        {"GET\r\n", kLegacy, kind::v1Source},
        {"\n", kLegacy, kind::v1Source},
        {"<policy-file-request/>", kFlash, kind::flashPolicy},
        {"<policy-file-request/>", kMain, kind::flashPolicy},
        {"<policy-file-request/>", kLegacy, kind::flashPolicy},
        {"<policy-file-request/>", kSetup, kind::flashPolicy},
        {"<policy-file-request/", kFlash, kind::incomplete},
        {kCipherRequest, kMain, kind::v2Source},
        {kCipherRequest, kSrcIp, kind::v2Source},
        {kCipherRequest, kDestIp, kind::refused},
        {kCipherRequest, kLegacy, kind::refused},
        {kCipherRequest, kFlash, kind::refused},
        {kCipherRequest.substr(0, kCipherRequest.size() - 1), kMain, kind::incomplete},
        {kCipherRequest.substr(0, 5), kMain, kind::incomplete},
        {kCipherRequest.substr(0, 1), kLegacy, kind::incomplete},
        // A line feed inside a cipher request does not end it as a line.
        {kCipherLengthLF.substr(0, 6), kMain, kind::incomplete},
        {kCipherLengthLF.substr(0, 6), kLegacy, kind::incomplete},
        {kCipherLengthLF, kMain, kind::v2Source},
        {kCipherPayloadLF.substr(0, 10), kMain, kind::incomplete},
        {kCipherPayloadLF, kMain, kind::v2Source},
        // A frame of another type is text.
        {kLoginFrameLine, kLegacy, kind::v1Source},
        {kLoginFrameLine, kMain, kind::refused},
        {kLoginFrameLine.substr(0, kLoginFrameLine.size() - 1), kMain, kind::incomplete},
        {"", kMain, kind::incomplete},
    };
    for (const Case &c : cases) {
        EXPECT_STREQ(kindName(c.want), kindName(judgeFirstRequest(c.bytes, c.flags)))
            << "flags " << c.flags << " bytes " << ::testing::PrintToString(c.bytes);
    }
}

socketIOSettings g_settings;
socketIOSettings testSettings() { return g_settings; }

const std::string kPrefix = "[SRC 10.1.2.3] ";

// A reader on one end of a socket pair; the test plays the peer on the other.
class MicroConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_settings = socketIOSettings();
        g_settings.debug = true;
        setSocketIOSettingsSource(&testSettings);
        int fds[2];
        ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
        ASSERT_EQ(0, socketOps::setNonblock(fds[0], true));
        readerFd = fds[0];
        peer.reset(fds[1]);
    }
    void TearDown() override {
        setSocketIOSettingsSource(nullptr);
        setKillFlag(0);
    }

    std::unique_ptr<microConnection> makeReader(unsigned flags) {
        return std::make_unique<microConnection>(socketHandle(readerFd), "host.example", "10.1.2.3", 40000, 8000,
                                                 flags);
    }
    void peerSends(const std::string &bytes) {
        ASSERT_EQ(static_cast<ssize_t>(bytes.size()), ::send(peer.get(), bytes.data(), bytes.size(), 0));
    }
    // What the reader's end still holds, without waiting.
    std::string unreadBytes() {
        char buf[64];
        const ssize_t n = ::recv(readerFd, buf, sizeof(buf), MSG_DONTWAIT);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }
    // True when the peer sees the end of the connection with nothing sent to it (bounded wait).
    bool peerSeesSilentClose() {
        pollfd p{peer.get(), POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1) {
            return false;
        }
        char c;
        return ::recv(peer.get(), &c, 1, 0) == 0;
    }
    template <class F> static std::string thrownText(F &&call) {
        try {
            call();
        } catch (const std::runtime_error &e) {
            return e.what();
        }
        return "<no throw>";
    }

    int readerFd = -1;
    socketHandle peer;
};

// The reader keeps the socket of a refused connection until it is deleted, so these tests look at what it left
// unread on ports that refuse the request.
TEST_F(MicroConnectionTest, PartialLineWaitsForItsLineFeedAndNothingPastItIsRead) {
    auto reader = makeReader(kMain);
    peerSends("pass");
    timeSliceResult r = reader->timeSlice();
    EXPECT_FALSE(r.done);
    EXPECT_EQ(std::set<int>{readerFd}, r.readSet);
    EXPECT_GE(r.timeoutSec, 29);
    EXPECT_LE(r.timeoutSec, 30);
    peerSends("word\r\nicy-name:x\r\n");
    EXPECT_TRUE(reader->timeSlice().done);
    EXPECT_EQ("icy-name:x\r\n", unreadBytes()); // never read past the first request
}

TEST_F(MicroConnectionTest, CipherRequestWithLineFeedInLengthWaitsForWholeFrame) {
    auto reader = makeReader(kLegacy); // judged as a line, it would start a v1 source here
    peerSends(kCipherLengthLF.substr(0, 6));
    EXPECT_FALSE(reader->timeSlice().done);
    peerSends(kCipherLengthLF.substr(6) + "more");
    EXPECT_TRUE(reader->timeSlice().done);
    EXPECT_EQ("more", unreadBytes());
}

TEST_F(MicroConnectionTest, PolicyRequestDecidedAtItsLastByte) {
    auto reader = makeReader(kFlash);
    peerSends("<policy-file-request/");
    EXPECT_FALSE(reader->timeSlice().done);
    peerSends(std::string(">") + '\0');
    EXPECT_TRUE(reader->timeSlice().done);
}

TEST_F(MicroConnectionTest, RefusedKindIsClosedWithoutAWord) {
    auto reader = makeReader(kMain);
    peerSends("secret\r\n");
    EXPECT_TRUE(reader->timeSlice().done);
    reader.reset();
    EXPECT_TRUE(peerSeesSilentClose());
}

TEST_F(MicroConnectionTest, LineOfExactlyTheLimitIsTakenOneMoreFails) {
    const std::string exact = std::string(4095, 'a') + "\n";
    auto reader = makeReader(kMain);
    peerSends(exact);
    EXPECT_TRUE(reader->timeSlice().done);

    TearDown();
    SetUp();
    g_settings.debug = false; // the size text is filled whatever the debug setting
    auto longer = makeReader(kMain);
    peerSends(std::string(4097, 'a') + "\n");
    EXPECT_EQ(kPrefix + "Protocol header line is too large - exceeds 4096 bytes",
              thrownText([&] { longer->timeSlice(); }));
    EXPECT_EQ("\n", unreadBytes());
}

TEST_F(MicroConnectionTest, ConnectionFailureTextsOnlyWithDebug) {
    struct Case {
        bool debug;
        const char *want;
    } cases[] = {
        {true, "[SRC 10.1.2.3] Remote socket closed while waiting for data."},
        {false, ""},
    };
    for (const Case &c : cases) {
        TearDown();
        SetUp();
        g_settings.debug = c.debug;
        auto reader = makeReader(kMain);
        peerSends("GET /");
        peer.reset();
        EXPECT_EQ(c.want, thrownText([&] { reader->timeSlice(); }));
    }
}

TEST_F(MicroConnectionTest, SilenceBeyondTheLimitTimesOut) {
    g_settings.inactivityTimeout = 1;
    auto reader = makeReader(kMain);
    const time_t start = ::time(nullptr);
    EXPECT_FALSE(reader->timeSlice().done);
    while (::time(nullptr) < start + 2) {
        ::poll(nullptr, 0, 50);
    }
    const std::string text = thrownText([&] { reader->timeSlice(); });
    EXPECT_TRUE(std::regex_match(
        text, std::regex(R"(\[SRC 10\.1\.2\.3\] Got timeout waiting for data \((\d+) (\d+)\[\d+\] \))")))
        << text;
}

// The first line must be complete within the inactivity limit from the accept, however steadily its bytes come.
TEST_F(MicroConnectionTest, TrickledFirstLineEndsAtItsDeadline) {
    g_settings.inactivityTimeout = 2;
    auto reader = makeReader(kMain);
    const auto start = std::chrono::steady_clock::now();
    std::string text;
    while (text.empty() && std::chrono::steady_clock::now() < start + std::chrono::seconds(6)) {
        peerSends("a");
        text = thrownText([&] {
            const timeSliceResult r = reader->timeSlice();
            EXPECT_LE(r.timeoutSec, 2);
        });
        if (text == "<no throw>")
            text.clear();
        ::poll(nullptr, 0, 200);
    }
    EXPECT_EQ("[SRC 10.1.2.3] Timeout waiting for the whole head (2 s)", text);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

TEST_F(MicroConnectionTest, NoLimitNeverTimesOut) {
    g_settings.inactivityTimeout = 0;
    auto reader = makeReader(kMain);
    const timeSliceResult r = reader->timeSlice();
    EXPECT_FALSE(r.done);
    EXPECT_EQ(untimedReceiveWaitSeconds, r.timeoutSec);
}

TEST_F(MicroConnectionTest, KillFlagEndsTheReaderAndClosesTheConnection) {
    auto reader = makeReader(kMain);
    peerSends("GET / HTTP/1.0\r\n");
    setKillFlag(1);
    EXPECT_TRUE(reader->timeSlice().done);
    setKillFlag(0);
    EXPECT_EQ("GET / HTTP/1.0\r\n", unreadBytes());
    reader.reset();
    EXPECT_TRUE(peerSeesSilentClose());
}

} // namespace

namespace {

std::string g_handedHostName;
std::atomic<bool> g_releaseReverse{false};

std::unique_ptr<runnable> recordHostName(sortedConnection &c) {
    g_handedHostName = c.hostName;
    return nullptr;
}

std::string slowReverse(const std::string &address) {
    while (!g_releaseReverse.load())
        ::usleep(1000);
    return address == "10.1.2.3" ? "listener.example" : "";
}

} // namespace

TEST_F(MicroConnectionTest, HandOverWaitsForTheReverseLookUpWithoutBlocking) {
    registerEngineFactory(firstRequestKind::v1Source, &recordHostName);
    hostResolver::setLookupFunctions(nullptr, &slowReverse);
    g_releaseReverse = false;
    g_handedHostName.clear();
    auto reader = std::make_unique<microConnection>(socketHandle(readerFd), "10.1.2.3", "10.1.2.3", 40000, 8000,
                                                    kLegacy, hostResolver::reverse("10.1.2.3"));
    peerSends("secret\r\n");
    const timeSliceResult waiting = reader->timeSlice();
    EXPECT_FALSE(waiting.done);
    EXPECT_TRUE(waiting.readSet.empty());
    EXPECT_TRUE(waiting.hasTimeout());
    g_releaseReverse = true;
    bool done = false;
    for (int i = 0; i < 500 && !done; ++i) {
        done = reader->timeSlice().done;
        if (!done)
            ::usleep(2000);
    }
    EXPECT_TRUE(done);
    EXPECT_EQ(g_handedHostName, "listener.example");
    hostResolver::setLookupFunctions(nullptr, nullptr);
    registerEngineFactory(firstRequestKind::v1Source, nullptr);
}

namespace {

struct handOverSeen {
    std::string hostName;
    time_t headDeadline = 0;
    std::chrono::steady_clock::time_point at;
    bool happened = false;
} g_handOver;

std::unique_ptr<runnable> recordHandOver(sortedConnection &c) {
    g_handOver = {c.hostName, c.headDeadline, std::chrono::steady_clock::now(), true};
    return nullptr;
}

} // namespace

// A first request that has come is taken whenever its slice runs: with the shortest limit, counted in whole
// seconds, a connection accepted just before a second's turn and first looked at just after it had been silent for
// "a second" by that clock although its request was waiting. Silence is judged only when nothing is there.
TEST_F(MicroConnectionTest, RequestThatHasComeIsTakenAfterTheSecondTurns) {
    struct Case {
        unsigned flags;
        std::string bytes;
        firstRequestKind kind;
    } cases[] = {
        {kMain, "GET /admin.cgi HTTP/1.0\r\n", firstRequestKind::httpFrontDoor},
        {kLegacy, "secret\r\n", firstRequestKind::v1Source},
        {kMain, kCipherRequest, firstRequestKind::v2Source},
        {kFlash, "<policy-file-request/>", firstRequestKind::flashPolicy},
    };
    for (const Case &c : cases) {
        TearDown();
        SetUp();
        g_settings.inactivityTimeout = 1;
        registerEngineFactory(c.kind, &recordHandOver);
        g_handOver = handOverSeen();
        auto reader = makeReader(c.flags);
        const time_t accepted = ::time(nullptr);
        peerSends(c.bytes);
        while (::time(nullptr) == accepted)
            ::poll(nullptr, 0, 10);
        const std::string text = thrownText([&] { EXPECT_TRUE(reader->timeSlice().done) << c.bytes; });
        registerEngineFactory(c.kind, nullptr);
        EXPECT_EQ("<no throw>", text) << c.bytes;
        EXPECT_TRUE(g_handOver.happened) << c.bytes;
    }
}

// The engines that go on reading the head under the deadline set at the accept (the front door, the v2 source) get
// the connection by that deadline: a name that has not come by then is not waited for, so that a head that has come
// can still be answered. The others wait for the name as long as ever.
TEST_F(MicroConnectionTest, HostNameWaitEndsAtTheHeadDeadlineWhereTheHeadGoesOn) {
    struct Case {
        unsigned flags;
        std::string bytes;
        firstRequestKind kind;
        const char *wantName;
        bool byDeadline;
    } cases[] = {
        {kMain, "GET / HTTP/1.0\r\nUser-Agent: x\r\n\r\n", firstRequestKind::httpFrontDoor, "10.1.2.3", true},
        {kMain, kCipherRequest, firstRequestKind::v2Source, "10.1.2.3", true},
        {kLegacy, "secret\r\n", firstRequestKind::v1Source, "listener.example", false},
        {kFlash, "<policy-file-request/>", firstRequestKind::flashPolicy, "listener.example", false},
    };
    // The name comes after the deadline (at most a second from the start) and before the look-up's own bound.
    constexpr auto kNameComes = std::chrono::milliseconds(1300);
    hostResolver::setLookupFunctions(nullptr, &slowReverse);
    for (const Case &c : cases) {
        TearDown();
        SetUp();
        g_settings.inactivityTimeout = 1;
        registerEngineFactory(c.kind, &recordHandOver);
        g_releaseReverse = false;
        g_handOver = handOverSeen();
        const auto start = std::chrono::steady_clock::now();
        const time_t deadline = headDeadlineFromNow();
        std::shared_ptr<const hostResolver::answer> lookup = hostResolver::reverse("10.1.2.3");
        auto reader = std::make_unique<microConnection>(socketHandle(readerFd), "10.1.2.3", "10.1.2.3", 40000, 8000,
                                                        c.flags, lookup);
        peerSends(c.bytes);
        bool done = false;
        while (!done && std::chrono::steady_clock::now() < start + std::chrono::seconds(4)) {
            done = reader->timeSlice().done;
            if (std::chrono::steady_clock::now() >= start + kNameComes)
                g_releaseReverse = true;
            if (!done)
                ::usleep(2000);
        }
        g_releaseReverse = true;
        for (int i = 0; i < 1000 && !lookup->done.load(); ++i)
            ::usleep(1000); // the next case's look-up must not find this one still waiting
        registerEngineFactory(c.kind, nullptr);
        EXPECT_TRUE(done) << c.wantName;
        EXPECT_TRUE(g_handOver.happened) << c.wantName;
        EXPECT_EQ(c.wantName, g_handOver.hostName);
        EXPECT_EQ(deadline, g_handOver.headDeadline);
        EXPECT_EQ(c.byDeadline, g_handOver.at - start < kNameComes) << c.wantName;
    }
    hostResolver::setLookupFunctions(nullptr, nullptr);
}
