// The relay and backup connectors and the v1 relay puller on a real network runner, against fake upstream servers
// on loopback.
#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "config/config.h"
#include "config/versionInfo.h"
#include "fakeUpstream.h"
#include "net/hostResolver.h"
#include "net/threadedRunner.h"
#include "runtime/logCapture.h"
#include "source/protocol_backup.h"
#include "source/protocol_relay.h"
#include "sourceEngines.h"
#include "stream/streamData.h"
#include "stream/streamInfo.h"
#include "stream/streamRing.h"
#include "util/globalUtils.h"
#include "util/urlUtils.h"

namespace {

using namespace std::chrono_literals;
using testPeers::fakeUpstream;

// Calls done on the test thread every 10 ms while the runner works on its own thread. The
// condition is checked before the clock, so it runs at least once even with a limit of zero. The
// steady clock keeps changes of the wall clock out of the timing. False means the time ran out,
// which callers turn into a test failure.
bool waitUntil(const std::function<bool()> &done, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Compares whole lines, so the wanted text must carry the level word and the connector prefix,
// such as "INFO [RELAY ... sid=1] ". A line with anything before or after the text does not match.
bool hasLine(const std::vector<std::string> &lines, const std::string &line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The stream of sid with a reference held for the test, or null; released on destruction.
struct streamRef {
    explicit streamRef(std::size_t sid) : stream(streamData::accessStream(static_cast<streamData::streamID_t>(sid))) {}
    ~streamRef() {
        if (stream) {
            streamData::releaseStream("[TEST] ", stream);
        }
    }
    // One object stands for one reference. A copy would release the same reference twice, so these
    // are built in place and never passed around by value.
    streamData *stream;
};

bool sourceConnected(std::size_t sid) {
    return streamData::isSourceConnectedById(static_cast<streamData::streamID_t>(sid));
}

// Gives just the state number and drops the flag that tells whether a state is recorded for the id
// at all. A test that needs that difference calls getStreamIdState itself.
int relayState(std::size_t sid) {
    bool none = false;
    return streamData::getStreamIdState(static_cast<streamData::streamID_t>(sid), none);
}

// Ends after its last header line without the blank line that closes a head. Users append further
// headers and the closing "\r\n" themselves.
const std::string kIcyHead = "ICY 200 OK\r\nicy-name:Up Radio\r\nicy-genre:Rock\r\nicy-br:128\r\n"
                             "content-type:audio/mpeg\r\n";

// The metaint header in extraHead and the interval really used by the upstream are set separately,
// so a test can announce one thing and send another, such as a header of -5 with no metadata in
// the body.
fakeUpstream::answer icyStream(const std::string &extraHead, int metaint, const std::string &title) {
    fakeUpstream::answer a;
    a.head = kIcyHead + extraHead + "\r\n";
    a.stream = true;
    a.metaint = metaint;
    a.title = title;
    return a;
}

// An answer that is only a head, sent as given: the caller supplies the closing blank line, or
// leaves the head malformed on purpose.
fakeUpstream::answer plain(const std::string &head) {
    fakeUpstream::answer a;
    a.head = head;
    return a;
}

// The whole request byte for byte, compared with ==, so header order, the missing space after each
// colon and the Host without its port are all pinned. The backup connector differs in the agent
// tail, " Relay Backup" instead of " Relay".
std::string expectedRequest(const std::string &path, const std::string &agentTail = " Relay") {
    return "GET " + path + " HTTP/1.1\r\nHost:127.0.0.1\r\nUser-Agent:" + serverAgentText + agentTail +
           "\r\nTessaran transport type:TCP\r\nAccept:*/*\r\nicy-metadata:1\r\n\r\n";
}

// Fixture that runs real connectors against fake upstreams. The usual order is configure(),
// startRunner(), startRelay(), wait for an effect, stopRunner(), then read the captured log.
// Configuration, streams, kill flag and name look-up are shared by the whole process, so SetUp and
// TearDown put them back between tests; some tests call the pair themselves to get a clean state
// for each table row.
class RelayEngines : public ::testing::Test {
protected:
    void SetUp() override {
        setKillFlag(0);
        gConfig.resetAll();
        char name[] = "/tmp/cvrelayXXXXXX";
        m_dir = ::mkdtemp(name) ? name : "/tmp";
    }
    void TearDown() override {
        // The runner goes first because its engines give their streams back when they are deleted.
        // Killing the streams before that would pull them away from connectors that still run.
        stopRunner();
        // A stream kept for its backup source outlives its engines; the next test must not find it.
        streamData::killAllStreams();
        EXPECT_EQ(streamData::totalStreams(), 0u);
        gConfig.resetAll();
        // Drops a look-up function that a test installed, so later tests do not resolve names
        // through it.
        hostResolver::setLookupFunctions(nullptr, nullptr);
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }

    // Writes the lines to a file and loads it through the normal parser, so options take the same
    // path as in the server. Calling it again replaces the earlier configuration, since the file
    // is truncated and gConfig reset. The ASSERT leaves only this helper, not the calling test,
    // though the test is still marked as failed.
    void configure(const std::vector<std::string> &lines) {
        std::string text;
        for (const std::string &line : lines) {
            text += line + "\n";
        }
        const std::string file = m_dir + "/cv_serv.conf";
        // The stream is a temporary that is destroyed at the end of this statement, which flushes
        // and closes the file before load() reads it.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
        gConfig.resetAll();
        ASSERT_TRUE(gConfig.load(file, true));
    }
    void startRunner() {
        m_runner = std::make_unique<threadedRunner>();
        m_runner->start();
    }
    // Deletes every engine still running (their streams are given back).
    void stopRunner() { m_runner.reset(); }

    static config::streamConfig record(std::size_t sid) { return gConfig.getStreamConfigs(true)[sid]; }
    // Hands a new connector to the runner, which owns it from here on: it goes away when it
    // finishes or when stopRunner() deletes it. The caller keeps no pointer; a test that has to
    // remove a connector early schedules its own.
    static void startRelay(std::size_t sid) {
        ASSERT_TRUE(threadedRunner::scheduleRunnable(new protocol_relay(record(sid), false)));
    }

    testPeers::sourceEnginesRegistered m_engines; // outlives the runner and its engines
    // Members are destroyed in reverse order of declaration, so this has to stay below m_engines
    // for the engines to be gone before their registration is.
    std::unique_ptr<threadedRunner> m_runner;
    std::string m_dir;
};

std::string prefix(const char *kind, const fakeUpstream &up, const std::string &path, int sid) {
    return std::string(kind) + "127.0.0.1:" + std::to_string(up.port()) + (path == "/" ? "" : path) +
           " sid=" + std::to_string(sid) + "] ";
}

// Checks that the v1 ring of the stream holds an unbroken run of the upstream's pattern of at least n bytes.
void expectUnbrokenPattern(streamData &stream, std::size_t n) {
    ASSERT_TRUE(waitUntil([&] { return stream.v1Ring().writePos() >= n; }));
    // Starts n bytes behind the current write position, which may have moved on since the wait.
    // The wait guarantees that n bytes have been written, so the subtraction does not go below
    // zero. The caller must hold a reference to the stream while this reads.
    uint32_t from = stream.v1Ring().writePos() - static_cast<uint32_t>(n);
    std::vector<uint8_t> bytes(n);
    ASSERT_FALSE(stream.v1Ring().read(from, bytes.data(), n).overtaken);
    for (std::size_t i = 1; i < n; ++i) {
        // The pattern counts 0 to 250 and starts over: after 249 comes 250, and (250 + 1) % 251
        // gives 0. Checking neighbours makes the starting point irrelevant. Bytes lost or slipped
        // in break the chain, except for a loss whose length is a multiple of 251.
        ASSERT_EQ(static_cast<uint8_t>((bytes[i - 1] + 1) % 251), bytes[i]) << "broken at " << i;
    }
}

// Five relays share one runner, one table row each, with stream id i + 1. The rows vary what the
// upstream announces about in-band metadata against what it sends; name, genre, bitrate and type
// must come out the same for all of them.
TEST_F(RelayEngines, RelayPullsAnIcyUpstreamWithItsTitlesAndDetails) {
    struct Case {
        const char *metaintHeader; // "" when absent
        int metaint;               // what the upstream really sends
        const char *title;         // the title the stream ends with, "" when none
    } cases[] = {
        {"icy-metaint:8192\r\n", 8192, "Artist - Song"},
        {"icy-metaint:100\r\n", 100, "Short"},
        {"", 0, ""},
        {"icy-metaint:0\r\n", 0, ""},
        {"icy-metaint:-5\r\n", 0, ""}, // no in-band metadata, never a negative count
    };
    std::vector<std::unique_ptr<fakeUpstream>> ups;
    std::vector<std::string> lines;
    std::vector<std::string> options;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        ups.push_back(std::make_unique<fakeUpstream>(
            std::vector<fakeUpstream::answer>{icyStream(cases[i].metaintHeader, cases[i].metaint, cases[i].title)}));
        options.push_back("streamid_" + std::to_string(i + 1) + "=" + std::to_string(i + 1));
        options.push_back("streamrelayurl_" + std::to_string(i + 1) + "=" + ups[i]->url("/live"));
    }
    configure(options);
    {
        logCapture log;
        startRunner();
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            startRelay(i + 1);
        }
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            const std::size_t sid = i + 1;
            ASSERT_TRUE(waitUntil([&] { return sourceConnected(sid); })) << sid;
            // Held for the rest of this pass, so the stream cannot vanish between the checks. It
            // is released before stopRunner(), outside the loop.
            streamRef ref(sid);
            ASSERT_NE(nullptr, ref.stream);
            // 60000 bytes span at least seven metadata blocks at an interval of 8192 and 600 at an
            // interval of 100. Any block left in the audio would break the pattern.
            expectUnbrokenPattern(*ref.stream, 60000);
            if (*cases[i].title) {
                // The title is waited for because it travels in its own blocks and need not be
                // there as soon as the audio is. Without one, the title has to be empty after the
                // audio has already flowed.
                EXPECT_TRUE(waitUntil([&] { return ref.stream->getCurrentTitle() == cases[i].title; })) << sid;
            } else {
                EXPECT_EQ("", ref.stream->getCurrentTitle()) << sid;
            }
            streamData::streamInfo info;
            streamData::streamExtraInfo extra;
            ASSERT_TRUE(streamData::getStreamInfo(static_cast<streamData::streamID_t>(sid), info, extra));
            EXPECT_EQ("Up Radio", info.m_streamName);
            EXPECT_EQ("Rock", info.m_streamGenre);
            EXPECT_EQ(128, info.m_streamBitrate);
            EXPECT_EQ("audio/mpeg", info.m_contentType);
            EXPECT_TRUE(extra.m_isRelay);
            // The list must hold exactly one request, so this also proves that the relay did not
            // have to dial again.
            EXPECT_EQ(std::vector<std::string>{expectedRequest("/live")}, ups[i]->requests());
            EXPECT_EQ(1, relayState(sid));
        }
        // Deleting the engines is what produces the "Disconnected" lines, so it has to happen
        // while the capture is alive and before the lines are copied.
        stopRunner();
        lines = log.lines();
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::string p = prefix("[RELAY ", *ups[i], "/live", static_cast<int>(i + 1));
        EXPECT_TRUE(hasLine(lines, "INFO " + p + "Connecting to source relay...")) << p;
        EXPECT_TRUE(hasLine(lines, "INFO " + p + "Connected to Corvalune 1 source relay.")) << p;
        EXPECT_TRUE(hasLine(lines, "INFO " + p + "Disconnected from Corvalune 1 source relay.")) << p;
    }
}

TEST_F(RelayEngines, UnusableAnswersAreLoggedAndRetriedAfterTheReconnectTime) {
    // Each head makes the connector fail at a different point of reading the answer. In the row
    // with a control byte the expected message lacks it: "no colon\x01 here" is logged as "no
    // colon here".
    struct Case {
        std::string head;
        std::string error; // after the prefix
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\nTransfer-Encoding: chunked\r\n\r\n",
         "Upstream answered with a chunked transfer encoding, which cannot be relayed"},
        {"HTTP/1.1 404 Not Found\r\n\r\n", "Source responded with error [HTTP/1.1 404 Not Found]"},
        {"HTTP/1.1 101 Switching\r\n\r\n", "Unsupported HTTP response code [HTTP/1.1 101 Switching]"},
        {"HTTP/1.0 200\r\n\r\n", "Badly formed response line [HTTP/1.0 200]"},
        {"\r\n", "Empty greeting response"},
        {"ICY 200 OK\r\nno colon\x01 here\r\n\r\n", "Connection rejected. Bad HTTP header string [no colon here]"},
        // Repeats count: a head cannot grow without bound by repeating one name.
        {"ICY 200 OK\r\na:1\r\na:1\r\na:1\r\n\r\n", "Max HTTP header lines exceeded"},
    };
    std::vector<std::unique_ptr<fakeUpstream>> ups;
    // With a limit of 3, the two header lines of the chunked answer still get through to the
    // transfer encoding check, while the three repeated lines of the last row are refused.
    std::vector<std::string> options = {"relayreconnecttime=2", "maxheaderlinecount=3"};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        ups.push_back(std::make_unique<fakeUpstream>(std::vector<fakeUpstream::answer>{plain(cases[i].head)}));
        options.push_back("streamid_" + std::to_string(i + 1) + "=" + std::to_string(i + 1));
        options.push_back("streamrelayurl_" + std::to_string(i + 1) + "=" + ups[i]->url());
    }
    configure(options);
    std::vector<std::string> lines;
    {
        logCapture log;
        startRunner();
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            startRelay(i + 1);
        }
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            // The second request is the proof of the retry. Its time is measured on the upstream's
            // side, so the gap is the real distance between two dials and not between two log
            // lines.
            ASSERT_TRUE(ups[i]->waitForRequests(2, 5s)) << cases[i].error;
            // relayreconnecttime counts whole seconds: at least one has passed, not a tight re-dial.
            EXPECT_GE(ups[i]->firstRetryGap(), 900ms) << cases[i].error;
        }
        stopRunner();
        lines = log.lines();
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::string p = prefix("[RELAY ", *ups[i], "/", static_cast<int>(i + 1));
        EXPECT_TRUE(hasLine(lines, "ERROR " + p + cases[i].error)) << cases[i].error;
        EXPECT_TRUE(hasLine(lines, "INFO " + p + "Connecting to source relay [attempt #2]")) << cases[i].error;
    }
}

} // namespace

namespace {

TEST_F(RelayEngines, RedirectsAreFollowedQuietly) {
    // The target is built first because its port goes into the Location of the redirector.
    fakeUpstream target({icyStream("", 0, "")});
    fakeUpstream redirector({plain("HTTP/1.1 302 Found\r\nLocation: " + target.url("/moved/here") + "\r\n\r\n")});
    configure({"streamid_1=1", "streamrelayurl_1=" + redirector.url()});
    std::vector<std::string> lines;
    {
        logCapture log;
        startRunner();
        startRelay(1);
        ASSERT_TRUE(waitUntil([] { return sourceConnected(1); }));
        EXPECT_EQ(std::vector<std::string>{expectedRequest("/")}, redirector.requests());
        EXPECT_EQ(std::vector<std::string>{expectedRequest("/moved/here")}, target.requests());
        stopRunner();
        lines = log.lines();
    }
    const std::string p = prefix("[RELAY ", redirector, "/", 1);
    // The warning still carries the address that sent the redirect, while the later "Connected"
    // line carries the new one: the connector changes its prefix when it moves to the target.
    EXPECT_TRUE(hasLine(lines, "WARN " + p + "Received redirect to " + target.url("/moved/here")));
    // The redirected attempt is not announced again.
    EXPECT_EQ(1, std::count_if(lines.begin(), lines.end(),
                               [](const std::string &l) { return l.find("Connecting to source relay") != l.npos; }));
    EXPECT_TRUE(hasLine(lines, "INFO " + prefix("[RELAY ", target, "/moved/here", 1) +
                                   "Connected to Corvalune 1 source relay."));
}

TEST_F(RelayEngines, RedirectLimitAppliesToEachAttemptAndLocationsAreLoggedSafely) {
    // Always back to itself; the location carries a control byte that must not reach the log.
    fakeUpstream loop({plain("HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:{PORT}/again\x1b\r\n\r\n")});
    configure({"relayreconnecttime=1", "maxhttpredirects=2", "streamid_1=1", "streamrelayurl_1=" + loop.url()});
    std::vector<std::string> lines;
    {
        logCapture log;
        startRunner();
        startRelay(1);
        // Three requests per attempt (two redirects followed, the third one too many); a second attempt gets as
        // many, which it would not if redirects were counted over the connector's life.
        ASSERT_TRUE(loop.waitForRequests(6, 8s));
        stopRunner();
        lines = log.lines();
    }
    // The six requests are "/", "/again", "/again" and then the same three again. With
    // maxhttpredirects=2 the answers to the first two requests are followed and the answer to the
    // third ends the attempt.
    const std::vector<std::string> requests = loop.requests();
    EXPECT_EQ(expectedRequest("/"), requests[0]);
    // The control byte stays in the path that is sent upstream. It is missing from the log prefix
    // and from the logged location below.
    EXPECT_EQ(expectedRequest("/again\x1b"), requests[1]);
    EXPECT_EQ(expectedRequest("/"), requests[3]); // a new attempt starts from the configured URL
    const std::string redirected = prefix("[RELAY ", loop, "/again", 1);
    EXPECT_TRUE(hasLine(lines, "ERROR " + redirected + "Max redirects exceeded"));
    EXPECT_TRUE(hasLine(lines, "WARN " + redirected + "Received redirect to " + loop.url("/again")));
}

// A redirect to "/index.html?sid=1" in answer to "/stream/1" is read as an upstream showing its
// own status page because the final slash is missing. The connector asks again with the slash and
// writes the corrected URL to the configuration. With the slash already there, the same answer is
// an ordinary redirect, so the correction cannot repeat.
TEST_F(RelayEngines, OwnStatusPageRedirectAddsTheSlashOnce) {
    struct Case {
        const char *path;
        // Also selects the branch below: a null pointer marks the row where the redirect is
        // followed and fails.
        const char *secondRequest;
        const char *liveUrlPath; // the configured relay URL afterwards
    } cases[] = {
        {"/stream/1", "GET /stream/1/ HTTP/1.1", "/stream/1/"},
        // Already ending in "/": an ordinary redirect to a bare path, which names no host.
        {"/stream/1/", nullptr, "/stream/1/"},
    };
    for (const Case &c : cases) {
        // Starts each row with a fresh configuration and no streams. The first pass undoes the
        // SetUp that the framework ran, and the TearDown after the last pass is the framework's
        // own.
        TearDown();
        SetUp();
        fakeUpstream up({plain("HTTP/1.1 302 Found\r\nLocation: /index.html?sid=1\r\n\r\n"), icyStream("", 0, "")});
        configure({"relayreconnecttime=1", "streamid_1=1", "streamrelayurl_1=" + up.url(c.path)});
        std::vector<std::string> lines;
        {
            logCapture log;
            startRunner();
            startRelay(1);
            if (c.secondRequest) {
                ASSERT_TRUE(waitUntil([] { return sourceConnected(1); })) << c.path;
                // rfind with position 0 can match only at the very start, so a result of 0 means
                // that the request begins with the wanted text.
                EXPECT_EQ(0u, up.requests()[1].rfind(c.secondRequest, 0)) << up.requests()[1];
            } else {
                ASSERT_TRUE(up.waitForRequests(2, 5s)) << c.path; // the retry after the failed look-up
            }
            stopRunner();
            lines = log.lines();
        }
        // Read before the next TearDown resets the configuration. In the first row this shows the
        // corrected URL, in the second the URL as it was configured.
        EXPECT_EQ(up.url(c.liveUrlPath), gConfig.streamrelayurl(1)) << c.path;
        const std::string p = prefix("[RELAY ", up, c.path, 1);
        if (c.secondRequest) {
            EXPECT_TRUE(hasLine(lines, "WARN " + p + "Received an invalid redirect to `/index.html?sid=1' - trying " +
                                           up.url(c.liveUrlPath)));
        } else {
            EXPECT_TRUE(hasLine(lines, "WARN " + p + "Received redirect to /index.html?sid=1"));
            // A bare path brings no host, so the prefix shows an empty one with port 80, and the
            // attempt fails at name look-up instead of reaching the upstream.
            EXPECT_TRUE(hasLine(lines, "ERROR [RELAY :80/index.html?sid=1 sid=1] Could not resolve host address"));
        }
    }
}

// An upstream can redirect the connector elsewhere, but the URL it names never reaches the configuration.
TEST_F(RelayEngines, OwnStatusPageOfARedirectedUrlLeavesTheConfigurationAlone) {
    // The route is first, then target "/stream/1", which answers with its status page, then target
    // "/stream/1/", which streams. The slash is therefore added to a URL that came from a
    // redirect, the case in which the configured URL has to stay untouched.
    fakeUpstream target({plain("HTTP/1.1 302 Found\r\nLocation: /index.html?sid=1\r\n\r\n"), icyStream("", 0, "")});
    fakeUpstream first({plain("HTTP/1.1 302 Found\r\nLocation: " + target.url("/stream/1") + "\r\n\r\n")});
    configure({"streamid_1=1", "streamrelayurl_1=" + first.url("/stream/1/")});
    startRunner();
    startRelay(1);
    ASSERT_TRUE(waitUntil([] { return sourceConnected(1); }));
    EXPECT_EQ(0u, target.requests().at(1).rfind("GET /stream/1/ HTTP/1.1\r\n", 0)) << target.requests()[1];
    EXPECT_EQ(first.url("/stream/1/"), gConfig.streamrelayurl(1));
}

} // namespace

namespace {

// A loopback port nobody listens on (bound for a moment, then released).
int closedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and bind() lets the system choose a free one; getsockname() then
    // writes the chosen port back into the same structure. It is in network byte order, hence the
    // ntohs() at the end.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Takes longer than the one second that the test below allows, so a single look-up made on the
// runner's thread would be enough to fail it.
std::string slowLookup(const std::string &host) {
    std::this_thread::sleep_for(1500ms);
    return host == "slow.example" ? "127.0.0.1" : std::string();
}

TEST_F(RelayEngines, SlowNameLookupDoesNotHoldTheRunner) {
    // Installed before the runner starts, so no connector can ask the normal resolver first.
    // TearDown takes it out again.
    hostResolver::setLookupFunctions(&slowLookup, nullptr);
    fakeUpstream slow({icyStream("", 0, "")});
    fakeUpstream fast({icyStream("", 0, "")});
    configure({"streamid_1=1", "streamrelayurl_1=http://slow.example:" + std::to_string(slow.port()) + "/",
               "streamid_2=2", "streamrelayurl_2=" + fast.url(), "streamid_3=3",
               "streamrelayurl_3=http://slow.example:" + std::to_string(slow.port()) + "/gone"});
    startRunner(); // one runner: every connector below shares its thread
    startRelay(1);
    // A connector deleted while its look-up is pending: the answer lands in the shared slot, not in it.
    auto *doomed = new protocol_relay(record(3), false);
    // The pointer is kept because the connector is removed by hand later. It is still valid then:
    // its look-up takes 1500 ms and the removal comes within about 1000 ms.
    ASSERT_TRUE(threadedRunner::scheduleRunnable(doomed));
    // Scheduled last on purpose: if either slow connector blocked the shared thread, this one
    // could not connect until that look-up was over.
    startRelay(2);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitUntil([] { return sourceConnected(2); }));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
    // Shows that the slow look-up was really still pending when the fast relay connected. Without
    // this the timing check would prove nothing.
    EXPECT_FALSE(sourceConnected(1));
    threadedRunner::removeRunnableAnywhere(doomed);
    ASSERT_TRUE(waitUntil([] { return sourceConnected(1); }));
    // The first 35 characters are the request line with its line end (16) and the Host line with
    // its own (19). Host carries the configured name and not the address it resolved to.
    EXPECT_EQ("GET / HTTP/1.1\r\nHost:slow.example\r\n", slow.requests()[0].substr(0, 35));
    EXPECT_EQ(1u, slow.requests().size()); // the deleted connector never dialled
    stopRunner();
    // Comes after stopRunner(), so no connector is left that could be waiting for an answer.
    hostResolver::shutdown();
}

// The limit of 2 counts attempts, not repeats: one dial, one more after the wait, then the
// connector gives up and sets the state back to 0.
TEST_F(RelayEngines, RetryLimitGivesUpAndClearsTheRelayState) {
    const int port = closedPort();
    configure({"relayreconnecttime=1", "relayconnectretries=2", "streamid_1=1",
               "streamrelayurl_1=http://127.0.0.1:" + std::to_string(port) + "/"});
    std::vector<std::string> lines;
    {
        logCapture log;
        startRunner();
        startRelay(1);
        // Checked without waiting, because the state is already 1 when startRelay() returns. The
        // wait for 0 below therefore sees a real change and not a state that was never set.
        ASSERT_EQ(1, relayState(1));
        ASSERT_TRUE(waitUntil([] { return relayState(1) == 0; }, 5s));
        stopRunner();
        lines = log.lines();
    }
    const std::string p = "[RELAY 127.0.0.1:" + std::to_string(port) + " sid=1] ";
    const std::vector<std::string> want = {
        "INFO " + p + "Connecting to source relay...", "ERROR " + p + "Connection refused",
        "INFO " + p + "Connecting to source relay [attempt #2]", "ERROR " + p + p + "Connection refused"};
    std::vector<std::string> relayLines;
    for (const std::string &l : lines) {
        // Other parts of the server log too, so their lines are left out. The remaining ones are
        // compared as a whole and in order, which also rules out a third attempt.
        if (l.find("[RELAY ") != l.npos) {
            relayLines.push_back(l);
        }
    }
    EXPECT_EQ(want, relayLines);
}

TEST_F(RelayEngines, StoppedOrMovedRelaysEndWithoutDialling) {
    const int port = closedPort();
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    // Nobody listens on the port, so stream 1 fails and goes into its retry wait, where it can be
    // stopped. Stream 2 has a moved URL as well and has to end on that alone.
    configure({"relayreconnecttime=1", "streamid_1=1", "streamrelayurl_1=" + url, "streamid_2=2",
               "streamrelayurl_2=" + url, "streammovedurl_2=http://elsewhere.example/"});
    std::vector<std::string> lines;
    {
        logCapture log;
        startRunner();
        startRelay(1);
        startRelay(2);
        ASSERT_TRUE(waitUntil([] { return relayState(2) == 0; }));
        // Stopped by an administrator while waiting to retry.
        std::this_thread::sleep_for(200ms);
        // State 2 is the request to stop. The waiting connector notices it, logs that it aborts
        // and clears the state to 0, which is what the next wait looks for.
        streamData::setStreamIdState(1, 2);
        ASSERT_TRUE(waitUntil([] { return relayState(1) == 0; }, 5s));
        stopRunner();
        lines = log.lines();
    }
    const std::string p = "[RELAY 127.0.0.1:" + std::to_string(port) + " sid=";
    EXPECT_TRUE(hasLine(lines, "ERROR " + p + "2] Relay connection aborted. Stream is configured as having moved."));
    EXPECT_TRUE(hasLine(lines, "INFO " + p + "1] Aborting trying to re-connect to the source relay"));
}

TEST_F(RelayEngines, LostUpstreamIsRedialledOnlyAfterTheReconnectTime) {
    fakeUpstream up({icyStream("", 0, "")});
    configure({"relayreconnecttime=2", "streamid_1=1", "streamrelayurl_1=" + up.url()});
    std::vector<std::string> lines;
    {
        logCapture log;
        startRunner();
        startRelay(1);
        ASSERT_TRUE(waitUntil([] { return sourceConnected(1); }));
        up.dropConnection();
        ASSERT_TRUE(up.waitForRequests(2, 5s));
        EXPECT_GE(up.firstRetryGap(), 900ms);
        // The second request can come only after the connector noticed the loss, so this sees the
        // new connection and not the dropped one.
        ASSERT_TRUE(waitUntil([] { return sourceConnected(1); }));
        stopRunner();
        lines = log.lines();
    }
    const std::string p = prefix("[RELAY ", up, "/", 1);
    EXPECT_TRUE(hasLine(lines, "INFO " + p + "Disconnected from Corvalune 1 source relay."));
    // Exactly two connections: the first one and the one after the drop. A quick extra dial in
    // between would raise the count.
    EXPECT_EQ(2, std::count(lines.begin(), lines.end(), "INFO " + p + "Connected to Corvalune 1 source relay."));
}

TEST_F(RelayEngines, LostUpstreamIsRedialledAfterTheLastListenerLeftDuringTheWait) {
    fakeUpstream up({icyStream("", 0, "")});
    configure({"relayreconnecttime=2", "streamid_1=1", "streamrelayurl_1=" + up.url()});
    std::vector<std::string> lines;
    {
        logCapture log;
        startRunner();
        startRelay(1);
        ASSERT_TRUE(waitUntil([] { return sourceConnected(1); }));
        {
            // Taken before the drop, so the stream object outlives its source. When this goes out
            // of scope during the two second wait, the last reference goes with it, and the
            // connector must not take the vanished stream for an order to stop.
            streamRef listener(1);
            ASSERT_NE(listener.stream, nullptr);
            up.dropConnection();
            // Waits until the loss has been noticed. Otherwise the reference could be released
            // while the relay still feeds the stream, which is a different case.
            ASSERT_TRUE(waitUntil([] { return !sourceConnected(1); }));
        } // the last listener leaves while the connector waits to retry
        ASSERT_TRUE(up.waitForRequests(2, 5s));
        ASSERT_TRUE(waitUntil([] { return sourceConnected(1); }));
        stopRunner();
        lines = log.lines();
    }
    const std::string p = prefix("[RELAY ", up, "/", 1);
    EXPECT_FALSE(hasLine(lines, "INFO " + p + "Aborting trying to re-connect to the source relay"));
    EXPECT_EQ(2, std::count(lines.begin(), lines.end(), "INFO " + p + "Connected to Corvalune 1 source relay."));
}

// An upstream that trickles its response head is given up once the head has taken the inactivity limit, however
// steadily its bytes come, and is dialled again.
TEST_F(RelayEngines, TrickledResponseHeadIsGivenUpAtItsDeadline) {
    fakeUpstream::answer slow = icyStream("", 0, "");
    // The pieces come 250 ms apart, well inside the 2 second limit, so a limit that started afresh
    // with each piece would not fire. One counted over the whole head does.
    slow.trickleMs = 250;
    fakeUpstream up({slow, icyStream("", 0, "")});
    configure({"autodumptime=2", "relayreconnecttime=1", "streamid_1=1", "streamrelayurl_1=" + up.url()});
    startRunner();
    startRelay(1);
    ASSERT_TRUE(up.waitForRequests(1, 5s));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(up.waitForRequests(2, 8s));
    // The head's limit of 2 seconds and the reconnect time of 1 add up to about 3, so 6 leaves
    // room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
    EXPECT_TRUE(waitUntil([] { return sourceConnected(1); }));
}

// A kick wakes a relay whose upstream has gone quiet and ends it at once, not at its inactivity limit; a kicked
// relay asks for no backup.
TEST_F(RelayEngines, KickEndsARelayWhoseUpstreamSendsNothingAtOnce) {
    // Sends a valid head and 4096 bytes of audio, then nothing more with the connection left open.
    // The relay is admitted and then sits waiting for data.
    fakeUpstream::answer quiet = plain(kIcyHead + "\r\n");
    quiet.body = std::string(4096, '\x55');
    quiet.holdOpen = true;
    fakeUpstream up({quiet});
    // Both times are far longer than the 3 seconds allowed for the stream to go, so neither the
    // inactivity limit nor a reconnect can be what ends the relay in time.
    configure({"autodumptime=20", "relayreconnecttime=30", "streamid_1=1", "streamrelayurl_1=" + up.url()});
    logCapture log;
    startRunner();
    startRelay(1);
    // Kicked once the puller feeds the stream and waits for more.
    ASSERT_TRUE(waitUntil([] {
        // Released again after each poll. A reference kept by the test would hold the stream
        // alive, and the count below could not drop to 0.
        streamRef s(1);
        return s.stream && s.stream->v1Ring().writePos() >= 4096;
    }));
    streamData::killSource(1);
    // The killed stream lives as long as its puller holds it.
    EXPECT_TRUE(waitUntil([] { return streamData::totalStreams() == 0; }, 3s));
    const std::vector<std::string> lines = log.lines();
    const std::string p = prefix("[RELAY ", up, "/", 1);
    EXPECT_TRUE(hasLine(lines, "INFO " + p + "Disconnected from Corvalune 1 source relay."));
    EXPECT_FALSE(hasLine(lines, "INFO " + p + "Corvalune 1 source relay disconnected - trying source backup."));
}

TEST_F(RelayEngines, BackupTakesAFailedRelayAndTheRelayTakesTheStreamBack) {
    // The answers are used in order: the 404 sends the stream to its backup, and the relay's next
    // attempt succeeds while the backup is feeding it.
    fakeUpstream relayUp({plain("HTTP/1.1 404 Not Found\r\n\r\n"), icyStream("", 0, "Relay Title")});
    fakeUpstream backupUp({icyStream("", 0, "Backup Title")});
    configure({"relayreconnecttime=1", "streamid_1=1", "streamrelayurl_1=" + relayUp.url(),
               "streambackupurl_1=" + backupUp.url("/b")});
    std::vector<std::string> lines;
    {
        logCapture log;
        startRunner();
        startRelay(1);
        ASSERT_TRUE(waitUntil([] { return sourceConnected(1); }));
        ASSERT_TRUE(relayUp.waitForRequests(2, 5s)); // the relay tried again beside the backup
        // Being connected is not enough, since the backup gives that too. The stream must be
        // connected and no longer marked as fed by a backup, and the backup must not have dialled
        // a second time.
        ASSERT_TRUE(waitUntil([&] {
            streamData::streamInfo info;
            streamData::streamExtraInfo extra;
            return streamData::getStreamInfo(1, info, extra) && extra.m_sourceConnected && !extra.m_isBackup &&
                   backupUp.requests().size() == 1;
        }));
        // Gives the backup connector time to notice that it was replaced and to log it. That can
        // come after the relay has taken the stream.
        std::this_thread::sleep_for(100ms);
        stopRunner();
        lines = log.lines();
    }
    EXPECT_EQ(std::vector<std::string>{expectedRequest("/b", " Relay Backup")}, backupUp.requests());
    const std::string r = prefix("[RELAY ", relayUp, "/", 1);
    const std::string b = prefix("[BACKUP ", backupUp, "/b", 1);
    for (const std::string &want : {"ERROR " + r + "Source responded with error [HTTP/1.1 404 Not Found]",
                                    "INFO " + b + "Connected to Corvalune 1 source backup.",
                                    "INFO " + r + "Trying to restore connection to source relay...",
                                    "INFO " + r + "Connected to Corvalune 1 source relay.",
                                    "INFO " + b +
                                        "Disconnected from Corvalune 1 source backup - original source "
                                        "connected."}) {
        EXPECT_TRUE(hasLine(lines, want)) << want;
    }
}

TEST_F(RelayEngines, BackupThatLeadsBackToTheRelaySourceIsRefused) {
    // A backup counts as the relay source when host and port match and both paths name the same
    // stream. "/" stands for stream 1, so it equals "/stream/1/" but not "/stream/2/", and text
    // after the stream number makes no difference.
    struct Case {
        const char *relay;
        const char *backup;
        bool refused;
    } cases[] = {
        {"http://up.example:8000/live", "http://up.example:8000/live", true},
        {"http://up.example:8000/", "http://up.example:8000/stream/1/", true}, // both name stream 1
        {"http://up.example:8000/stream/2/", "http://up.example:8000/stream/2/x", true},
        {"http://up.example:8000/live", "http://UP.example:8000/live", false}, // names compare exactly
        {"http://up.example:8000/live", "http://up.example:8001/live", false},
        {"http://up.example:8000/", "http://up.example:8000/stream/2/", false},
        {"", "http://up.example:8000/", false},
    };
    for (const Case &c : cases) {
        configure(
            {"streamid_1=1", std::string("streamrelayurl_1=") + c.relay, std::string("streambackupurl_1=") + c.backup});
        std::vector<std::string> lines;
        bool done = false;
        {
            logCapture log;
            protocol_backup backup(record(1), 0, "");
            // The connector is stepped by hand, with no runner. The comparison is made in the
            // first slice: a refused backup reports done at once, any other one still has work to
            // do.
            done = backup.timeSlice().done;
            lines = log.lines();
        }
        EXPECT_EQ(c.refused, done) << c.relay << " " << c.backup;
        // The last line is looked at only if there is one, since back() on an empty vector is
        // undefined. A backup that is not refused may log other things, but not this message.
        EXPECT_EQ(c.refused,
                  !lines.empty() && lines.back().find("Backup source rejected. The backup cannot be the "
                                                      "same as the original relay source.") != std::string::npos)
            << c.relay << " " << c.backup;
    }
}

TEST_F(RelayEngines, BackupSourceMustMatchTheLostOneAndIsNotRetriedWhenRefused) {
    // The header gives kilobits and the comparison is made in bits per second: icy-br:64 becomes
    // 64000 and does not match the lost 128000. audio/mp3 is accepted as the same type as
    // audio/mpeg.
    struct Case {
        const char *head;  // after the status line
        const char *error; // "" when admitted
    } cases[] = {
        {"icy-br:128\r\ncontent-type:audio/mp3\r\n", ""},
        {"icy-br:128\r\ncontent-type:audio/ogg\r\n",
         "Backup source rejected. The content type does not match the original stream source - detected "
         "`audio/ogg' instead of `audio/mpeg'."},
        {"icy-br:64\r\ncontent-type:audio/mpeg\r\n",
         "Backup source rejected. The bitrate does not match the original stream source - detected 64000bps instead "
         "of 128000bps."},
        {"icy-br:128\r\n", ""}, // no content type reads as audio/mpeg
    };
    std::vector<std::unique_ptr<fakeUpstream>> ups;
    std::vector<std::string> options = {"relayreconnecttime=1"};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        fakeUpstream::answer a;
        a.head = std::string("ICY 200 OK\r\n") + cases[i].head + "\r\n";
        a.stream = true;
        ups.push_back(std::make_unique<fakeUpstream>(std::vector<fakeUpstream::answer>{a}));
        options.push_back("streamid_" + std::to_string(i + 1) + "=" + std::to_string(i + 1));
        options.push_back("streambackupurl_" + std::to_string(i + 1) + "=" + ups[i]->url());
    }
    configure(options);
    std::vector<std::string> lines;
    {
        logCapture log;
        startRunner();
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            // The two values describe the source that was lost, bitrate in bits per second and
            // content type. Here they stand in for a relay that has just failed, so no relay needs
            // to run.
            ASSERT_TRUE(threadedRunner::scheduleRunnable(new protocol_backup(record(i + 1), 128000, "audio/mpeg")));
        }
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            ASSERT_TRUE(ups[i]->waitForRequests(1));
            if (!*cases[i].error) {
                EXPECT_TRUE(waitUntil([&] { return sourceConnected(i + 1); })) << i;
            }
        }
        // Longer than the reconnect time of 1 second, so a wrong retry would show up as a second
        // request. The count of one is expected of admitted backups as well, whose connection
        // simply stays up.
        std::this_thread::sleep_for(1500ms); // a retry would have come by now
        stopRunner();
        lines = log.lines();
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(1u, ups[i]->requests().size()) << i;
        const std::string b = prefix("[BACKUP ", *ups[i], "/", static_cast<int>(i + 1));
        if (*cases[i].error) {
            EXPECT_TRUE(hasLine(lines, "ERROR " + b + cases[i].error)) << i;
        } else {
            EXPECT_TRUE(hasLine(lines, "INFO " + b + "Connected to Corvalune 1 source backup.")) << i;
        }
    }
}

} // namespace

namespace {

TEST_F(RelayEngines, AudioSentWithTheHeadReachesTheStreamFromItsFirstByte) {
    // Sending head and audio together makes it likely that both arrive in one read. The bytes
    // after the blank line then sit in the buffer used for the head and have to be passed on to
    // the stream.
    fakeUpstream::answer a;
    a.head = "ICY 200 OK\r\nicy-br:128\r\n\r\n";
    for (uint64_t p = 0; p < 5000; ++p) {
        a.body.push_back(static_cast<char>(testPeers::patternByte(p)));
    }
    a.holdOpen = true; // head and audio leave in one send
    fakeUpstream up({a});
    configure({"streamid_1=1", "streamrelayurl_1=" + up.url()});
    startRunner();
    startRelay(1);
    ASSERT_TRUE(waitUntil([] { return sourceConnected(1); }));
    streamRef ref(1);
    ASSERT_NE(nullptr, ref.stream);
    ASSERT_TRUE(waitUntil([&] { return ref.stream->v1Ring().writePos() >= 5000; }));
    // Position 0 is the first byte ever written to the ring. read() moves from forward past what
    // it delivered, so afterwards it serves as the number of bytes read.
    uint32_t from = 0;
    // Larger than the 5000 bytes sent, so surplus bytes in the ring would be read as well and make
    // the comparison fail.
    std::vector<uint8_t> bytes(6000);
    const ringBuffer::readResult r = ref.stream->v1Ring().read(from, bytes.data(), bytes.size());
    EXPECT_FALSE(r.overtaken);
    EXPECT_EQ(a.body, std::string(bytes.begin(), bytes.begin() + static_cast<long>(from)));
}

} // namespace

namespace {

TEST_F(RelayEngines, KillFlagEndsConnectorsWithoutAWord) {
    configure({"streamid_1=1", "streamrelayurl_1=http://127.0.0.1:1/", "streambackupurl_1=http://127.0.0.1:2/"});
    std::vector<std::string> lines;
    {
        logCapture log;
        // Both connectors are built before the flag is raised and are then stepped by hand, with
        // no runner. Building them leaves the relay state of stream 1 at 1, which is the starting
        // point for the checks below.
        protocol_relay relay(record(1), false);
        protocol_backup backup(record(1), 0, "");
        setKillFlag(1);
        EXPECT_TRUE(relay.timeSlice().done);
        EXPECT_EQ(1, relayState(1)); // the relay connector leaves the state alone
        EXPECT_TRUE(backup.timeSlice().done);
        EXPECT_EQ(0, relayState(1)); // the backup connector clears it
        setKillFlag(0);
        // Copied while both connectors still exist, so the comparison covers their slices and not
        // what happens when they are destroyed.
        lines = log.lines();
    }
    EXPECT_EQ(std::vector<std::string>{}, lines);
}

// A relay stream whose object went away with its last reader has no relay state left; the relay is still wanted,
// so its backup connector marks it active and keeps trying after a failure instead of giving up at once.
TEST_F(RelayEngines, BackupOfARelayStreamWithoutARecordedStateKeepsTrying) {
    // An id used by no other test here. Relay states are kept for the whole process, and this case
    // needs an id that has none recorded, which the ASSERT below makes sure of.
    const streamData::streamID_t sid = 23;
    fakeUpstream relayUp({plain("HTTP/1.1 404 Not Found\r\n\r\n")});
    configure({"relayreconnecttime=1", "relayconnectretries=3", "streamid_23=23", "streamrelayurl_23=" + relayUp.url(),
               "streambackupurl_23=http://127.0.0.1:" + std::to_string(closedPort()) + "/b"});
    bool none = false;
    streamData::getStreamIdState(sid, none);
    ASSERT_TRUE(none);
    std::vector<std::string> lines;
    {
        logCapture log;
        startRunner();
        ASSERT_TRUE(threadedRunner::scheduleRunnable(new protocol_backup(record(sid), 128000, "audio/mpeg")));
        // The backup URL fails; the connector then tries the relay URL instead of giving up.
        EXPECT_TRUE(relayUp.waitForRequests(1, 5s));
        // Nothing was recorded at the start and no relay connector was scheduled, so the 1 can
        // only have come from the backup connector.
        EXPECT_EQ(1, relayState(sid));
        stopRunner();
        lines = log.lines();
    }
    for (const std::string &l : lines) {
        EXPECT_EQ(l.find("Aborting trying to re-connect to the source backup"), std::string::npos) << l;
    }
    // A stream of the id, released, leaves no relay state behind.
    const urlUtils::url noUrl;
    streamData *stream = streamData::createStreamV1("[TEST] ", sid, "", "", {{"content-type", "audio/mpeg"}}, "1.2.3.4",
                                                    1, noUrl, "", "", 0, 0, true, false);
    ASSERT_NE(nullptr, stream);
    // The source lets go of the stream first, then killAllStreams() removes it. Once the object is
    // gone, the flag has to report again that nothing is recorded for the id.
    streamData::streamSourceLost("[TEST] ", stream);
    streamData::killAllStreams();
    streamData::getStreamIdState(sid, none);
    EXPECT_TRUE(none);
}

} // namespace

namespace {

// The limit is in bits per second and the header in kilobits: 64 becomes 64000, which equals the
// limit and passes, while 128 becomes 128000 and is refused. A missing or zero rate is taken as
// unknown, gets past the limit and is shown as 0.
TEST_F(RelayEngines, UnstatedBitrateIsRelayedAndALimitRefusesOnlyAStatedRateAboveIt) {
    struct Case {
        const char *bitrateLine;
        const char *limit; // streammaxbitrate of the stream, nullptr: none
        bool taken;
        int kbps; // the stream's bitrate when taken
    } cases[] = {
        {"", nullptr, true, 0},
        {"icy-br:0\r\n", nullptr, true, 0},
        {"", "64000", true, 0},
        {"icy-br:64\r\n", "64000", true, 64},
        {"icy-br:128\r\n", "64000", false, 0},
    };
    std::vector<std::unique_ptr<fakeUpstream>> ups;
    // Longer than any wait in this test, so the refused relay does not dial again and repeat its
    // messages while the others are checked.
    std::vector<std::string> options = {"relayreconnecttime=30"};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        fakeUpstream::answer a;
        a.head =
            std::string("ICY 200 OK\r\nicy-name:Rated\r\ncontent-type:audio/mpeg\r\n") + cases[i].bitrateLine + "\r\n";
        a.stream = true;
        ups.push_back(std::make_unique<fakeUpstream>(std::vector<fakeUpstream::answer>{a}));
        const std::string id = std::to_string(i + 1);
        options.push_back("streamid_" + id + "=" + id);
        options.push_back("streamrelayurl_" + id + "=" + ups[i]->url());
        if (cases[i].limit)
            options.push_back("streammaxbitrate_" + id + "=" + cases[i].limit);
    }
    configure(options);
    std::vector<std::string> lines;
    {
        logCapture log;
        startRunner();
        for (std::size_t i = 0; i < std::size(cases); ++i)
            startRelay(i + 1);
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            const std::size_t sid = i + 1;
            const std::string p = prefix("[RELAY ", *ups[i], "/", static_cast<int>(sid));
            if (!cases[i].taken) {
                // A refused relay never gets a connected source to wait for, so the log is watched
                // while the runner is still going. The exact text is compared after it has
                // stopped.
                EXPECT_TRUE(waitUntil([&] { return log.contains(p + "Relay source rejected."); })) << sid;
                continue;
            }
            ASSERT_TRUE(waitUntil([&] { return sourceConnected(sid); })) << sid;
            streamRef ref(sid);
            ASSERT_NE(nullptr, ref.stream);
            expectUnbrokenPattern(*ref.stream, 20000);
            streamData::streamInfo info;
            streamData::streamExtraInfo extra;
            ASSERT_TRUE(streamData::getStreamInfo(static_cast<streamData::streamID_t>(sid), info, extra));
            EXPECT_EQ(cases[i].kbps, info.m_streamBitrate) << sid;
        }
        stopRunner();
        lines = log.lines();
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::string p = prefix("[RELAY ", *ups[i], "/", static_cast<int>(i + 1));
        // Checks both directions: a taken relay must have logged the connection and a refused one
        // must not have.
        EXPECT_EQ(cases[i].taken, hasLine(lines, "INFO " + p + "Connected to Corvalune 1 source relay.")) << i + 1;
        EXPECT_EQ(!cases[i].taken,
                  hasLine(lines, "ERROR " + p +
                                     "Relay source rejected. Only bitrates up to 64000bps are allowed - detected "
                                     "128000bps."))
            << i + 1;
    }
}

TEST_F(RelayEngines, PublicRelayPermissionDecidesWhateverTheUpstreamSays) {
    // The upstream asks to be public in every row, so the outcome depends on the option alone. The
    // last row uses the option of the single stream instead of the global one.
    struct Case {
        const char *option;
        bool isPublic;
    } cases[] = {{"allowpublicrelay=0", false}, {"allowpublicrelay=1", true}, {"streamallowpublicrelay_1=0", false}};
    for (const Case &c : cases) {
        // The runner is not stopped at the end of a pass; this TearDown stops the one from the row
        // before, and the framework's own stops the last.
        TearDown();
        SetUp();
        fakeUpstream up({icyStream("icy-pub:1\r\n", 0, "")});
        configure({c.option, "streamid_1=1", "streamrelayurl_1=" + up.url()});
        startRunner();
        startRelay(1);
        ASSERT_TRUE(waitUntil([] { return sourceConnected(1); })) << c.option;
        streamData::streamInfo info;
        streamData::streamExtraInfo extra;
        ASSERT_TRUE(streamData::getStreamInfo(1, info, extra));
        EXPECT_EQ(c.isPublic, info.m_streamPublic) << c.option;
    }
}

} // namespace
