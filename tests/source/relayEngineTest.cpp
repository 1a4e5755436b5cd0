// The relay and backup connectors and the v1 relay puller on a real network runner, against fake upstream servers
// on loopback.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "config/versionInfo.h"
#include "fakeUpstream.h"
#include "frame/runtime/logCapture.h"
#include "source/protocol_backup.h"
#include "source/protocol_relay.h"
#include "stream/net/hostResolver.h"
#include "stream/net/threadedRunner.h"
#include "stream/streamData.h"
#include "stream/streamInfo.h"
#include "stream/streamRing.h"
#include "util/globalUtils.h"

namespace {

using namespace std::chrono_literals;
using testPeers::fakeUpstream;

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
    streamData *stream;
};

bool sourceConnected(std::size_t sid) {
    return streamData::isSourceConnectedById(static_cast<streamData::streamID_t>(sid));
}

int relayState(std::size_t sid) {
    bool none = false;
    return streamData::getStreamIdState(static_cast<streamData::streamID_t>(sid), none);
}

const std::string kIcyHead = "ICY 200 OK\r\nicy-name:Up Radio\r\nicy-genre:Rock\r\nicy-br:128\r\n"
                             "content-type:audio/mpeg\r\n";

fakeUpstream::answer icyStream(const std::string &extraHead, int metaint, const std::string &title) {
    fakeUpstream::answer a;
    a.head = kIcyHead + extraHead + "\r\n";
    a.stream = true;
    a.metaint = metaint;
    a.title = title;
    return a;
}

fakeUpstream::answer plain(const std::string &head) {
    fakeUpstream::answer a;
    a.head = head;
    return a;
}

std::string expectedRequest(const std::string &path, const std::string &agentTail = " Relay") {
    return "GET " + path + " HTTP/1.1\r\nHost:127.0.0.1\r\nUser-Agent:" + serverAgentText + agentTail +
           "\r\nTessaran transport type:TCP\r\nAccept:*/*\r\nicy-metadata:1\r\n\r\n";
}

class RelayEngines : public ::testing::Test {
protected:
    void SetUp() override {
        setKillFlag(0);
        gConfig.resetAll();
        char name[] = "/tmp/cvrelayXXXXXX";
        m_dir = ::mkdtemp(name) ? name : "/tmp";
    }
    void TearDown() override {
        stopRunner();
        gConfig.resetAll();
        hostResolver::setLookupFunctions(nullptr, nullptr);
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }

    void configure(const std::vector<std::string> &lines) {
        std::string text;
        for (const std::string &line : lines) {
            text += line + "\n";
        }
        const std::string file = m_dir + "/cv_serv.conf";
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
    static void startRelay(std::size_t sid) {
        ASSERT_TRUE(threadedRunner::scheduleRunnable(new protocol_relay(record(sid), false)));
    }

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
    uint32_t from = stream.v1Ring().writePos() - static_cast<uint32_t>(n);
    std::vector<uint8_t> bytes(n);
    ASSERT_FALSE(stream.v1Ring().read(from, bytes.data(), n).overtaken);
    for (std::size_t i = 1; i < n; ++i) {
        ASSERT_EQ(static_cast<uint8_t>((bytes[i - 1] + 1) % 251), bytes[i]) << "broken at " << i;
    }
}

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
            streamRef ref(sid);
            ASSERT_NE(nullptr, ref.stream);
            expectUnbrokenPattern(*ref.stream, 60000);
            if (*cases[i].title) {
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
            EXPECT_EQ(std::vector<std::string>{expectedRequest("/live")}, ups[i]->requests());
            EXPECT_EQ(1, relayState(sid));
        }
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
