// The v2 relay puller: the settings of a v2 response head, and the puller on a real network runner against fake
// upstream servers that answer in the framed form.
#include "source/protocol_relay_tess.h"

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
#include "e2e/tessEncoder.h"
#include "fakeUpstream.h"
#include "net/threadedRunner.h"
#include "runtime/logCapture.h"
#include "source/protocol_backup.h"
#include "source/protocol_relay.h"
#include "sourceEngines.h"
#include "stream/streamData.h"
#include "stream/streamInfo.h"
#include "stream/streamRing.h"
#include "util/globalUtils.h"

namespace {

using namespace std::chrono_literals;
using testPeers::fakeUpstream;

// A known class type wins over the content-type header: 8001 with misc/tessaran gives audio/aacp.
// Class type 9000 has no mapping here, so its row falls back to the header's audio/flac. With
// neither header present the result is an empty string.
TEST(TessRelayRules, ContentTypeFromTheClassTypeElseTheHeader) {
    struct Case {
        const char *classType; // nullptr: absent
        const char *contentType;
        const char *want;
    } cases[] = {
        {"7000", "misc/tessaran", "audio/mpeg"},
        {"8001", "misc/tessaran", "audio/aacp"},
        {"8003", "x", "audio/aacp"},
        {"8004", "x", "audio/ogg"},
        {"9000", "audio/flac", "audio/flac"},
        {nullptr, "audio/mpeg", "audio/mpeg"},
        {nullptr, nullptr, ""},
    };
    for (const Case &c : cases) {
        // A null field leaves its key out of the map, so the last rows cover absent headers rather
        // than empty ones.
        std::map<std::string, std::string> h;
        if (c.classType)
            h["tessaran-class-type"] = c.classType;
        if (c.contentType)
            h["content-type"] = c.contentType;
        EXPECT_EQ(c.want, tessRelayRules::contentType(h)) << (c.classType ? c.classType : "-");
    }
}

// The payload limit is required and must lie in 1 to 16377, so 16378 and 0 are refused with the
// value in the message. A single tessaran-bitrate fills both average and maximum, while the
// separate headers set one each and leave the other at 0. Negative rates are refused.
TEST(TessRelayRules, HeadSizesAndBitrates) {
    struct Case {
        std::map<std::string, std::string> head;
        const char *error; // "" when taken
        uint32_t maxPayload;
        int avg, max;
    } cases[] = {
        {{{"tessaran-max-msg", "16377"}, {"tessaran-bitrate", "128000"}}, "", 16377, 128000, 128000},
        {{{"tessaran-max-msg", "1"}, {"tessaran-avg-bitrate", "64000"}, {"tessaran-max-bitrate", "96000"}},
         "",
         1,
         64000,
         96000},
        {{{"tessaran-max-msg", "16378"}, {"tessaran-bitrate", "128000"}}, "Bad Tessaran-Max-Msg value 16378", 0, 0, 0},
        {{{"tessaran-max-msg", "0"}, {"tessaran-bitrate", "128000"}}, "Bad Tessaran-Max-Msg value 0", 0, 0, 0},
        {{{"tessaran-bitrate", "128000"}}, "Missing Tessaran-Max-Msg header", 0, 0, 0},
        // An unstated rate (absent or 0, as a server sends for a source that named none) is unknown, not bad.
        {{{"tessaran-max-msg", "4096"}}, "", 4096, 0, 0},
        {{{"tessaran-max-msg", "4096"}, {"tessaran-bitrate", "0"}}, "", 4096, 0, 0},
        {{{"tessaran-max-msg", "4096"}, {"tessaran-avg-bitrate", "0"}, {"tessaran-max-bitrate", "0"}}, "", 4096, 0, 0},
        {{{"tessaran-max-msg", "4096"}, {"tessaran-avg-bitrate", "64000"}}, "", 4096, 64000, 0},
        {{{"tessaran-max-msg", "4096"}, {"tessaran-max-bitrate", "96000"}}, "", 4096, 0, 96000},
        {{{"tessaran-max-msg", "4096"}, {"tessaran-avg-bitrate", "-1"}}, "Bad avg bitrate specified (-1)", 0, 0, 0},
        {{{"tessaran-max-msg", "4096"}, {"tessaran-bitrate", "-64"}}, "Bad avg bitrate specified (-64)", 0, 0, 0},
        {{{"tessaran-max-msg", "4096"}, {"tessaran-avg-bitrate", "64000"}, {"tessaran-max-bitrate", "-5"}},
         "Bad max bitrate specified (-5)",
         0,
         0,
         0},
    };
    for (const Case &c : cases) {
        // Settings and error text start fresh for each row, so a field that takeHead leaves alone
        // can't keep a value from the row before.
        tessStreamConfig settings;
        std::string error;
        // An empty expected error means the head must be taken, so the same field drives both the
        // return value and the text check below it.
        EXPECT_EQ(!*c.error, tessRelayRules::takeHead(c.head, settings, error)) << c.error;
        EXPECT_EQ(c.error, error);
        // After a refusal the settings are not compared; the zeros in those rows are fillers.
        if (!*c.error) {
            EXPECT_EQ(c.maxPayload, settings.maxPayloadSize);
            EXPECT_EQ(c.avg, settings.avgBitrate);
            EXPECT_EQ(c.max, settings.maxBitrate);
        }
    }
}

// Polls every 10 ms on the calling thread. The condition is tested before the deadline, so it runs
// at least once, and a change during the last sleep still counts as success. The steady clock
// keeps the limit independent of wall clock changes.
bool waitUntil(const std::function<bool()> &done, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Compares whole lines, so callers must give the level, the prefix and the full text exactly as
// logged.
bool hasLine(const std::vector<std::string> &lines, const std::string &line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The order of these headers matters: the refusal test cuts this string at Tessaran-Bitrate or
// Tessaran-Class-Type and appends its own ending. A cut at the bitrate also drops the title, URL,
// payload limit and class type, so that row has to add again what it needs.
const std::string kV2Head =
    "HTTP/1.1 200 OK\r\nServer:Tessaran/2.1 Corvalune v2.6.1.28<BR>extra\r\n"
    "Content-Type:misc/tessaran\r\nicy-pub:1\r\nTessaran-SID:1\r\nTessaran-Bitrate:128000\r\n"
    "Tessaran-Title:V2 Upstream\r\nTessaran-URL:http://up.example/\r\nTessaran-Max-Msg:16377\r\n"
    "Tessaran-Class-Type:7000\r\n\r\n";

// Audio frames carrying n bytes of the counting pattern, from position `from`.
std::string patternFrames(uint64_t from, std::size_t n) {
    std::string frames;
    // Splits the audio into payloads of 4000 bytes, well under the 16377 that the heads announce:
    // 20000 bytes become five frames. If n is no multiple of 4000, the last frame is shorter.
    for (std::size_t done = 0; done < n; done += 4000) {
        std::string payload;
        // The pattern position counts on across frames and, through the start offset, across
        // calls, so two calls for 0 and 20000 form one unbroken sequence of 40000 bytes.
        for (std::size_t i = 0; i < 4000 && done + i < n; ++i)
            payload.push_back(static_cast<char>(testPeers::patternByte(from + done + i)));
        frames += tess::frame(0x7000, payload);
    }
    return frames;
}

// Gives each test a config file in a scratch directory and a runner started on demand. Kill flag,
// configuration and streams are process-wide, so they are reset around each test. A test calls
// configure() first, since both record() and the pullers depend on the loaded options.
class TessRelay : public ::testing::Test {
protected:
    void SetUp() override {
        setKillFlag(0);
        gConfig.resetAll();
        // mkdtemp replaces the X characters in place, so the template has to be a writable array
        // and not a string literal.
        char name[] = "/tmp/cvtessrelayXXXXXX";
        m_dir = ::mkdtemp(name) ? name : "/tmp";
    }
    void TearDown() override {
        // The runner goes first because its engines may still be using the streams and the
        // configuration cleared below.
        m_runner.reset();
        streamData::killAllStreams(); // a stream a source left would take the next test's source back
        gConfig.resetAll();
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
    void configure(const std::vector<std::string> &lines) {
        std::string text;
        for (const std::string &line : lines)
            text += line + "\n";
        const std::string file = m_dir + "/cv_serv.conf";
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before load() reads the file.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
        gConfig.resetAll();
        // A failed assertion here leaves just this helper; the calling test carries on.
        ASSERT_TRUE(gConfig.load(file, true));
    }
    void startRunner() {
        m_runner = std::make_unique<threadedRunner>();
        m_runner->start();
    }
    // Returns a copy, so a puller's record doesn't depend on the list it came from. The id must be
    // one that configure() has set up.
    static config::streamConfig record(std::size_t sid) { return gConfig.getStreamConfigs(true)[sid]; }

    testPeers::sourceEnginesRegistered m_engines; // outlives the runner and its engines
    // Null until startRunner(). Tests reset it themselves before they read the captured log, so
    // that the lines written while stopping are included.
    std::unique_ptr<threadedRunner> m_runner;
    std::string m_dir;
};

std::string prefix(const char *kind, const fakeUpstream &up, int sid) {
    return std::string(kind) + "127.0.0.1:" + std::to_string(up.port()) + " sid=" + std::to_string(sid) + "] ";
}

TEST_F(TessRelay, FramedUpstreamFeedsAudioTitlesAndDetails) {
    fakeUpstream::answer a;
    a.head = kV2Head;
    // A stray byte is dropped; a terminate frame from upstream is answered, not obeyed.
    a.body = patternFrames(0, 20000) + "\x33" + tess::frame(0x1005, "");
    // The title document arrives as several frames between the two audio halves, so the puller
    // must join them without disturbing the audio around them.
    for (const std::string &f : tess::fragments(0x3902, 7, tess::titleDocument("Artist", "Relayed Title")))
        a.body += f;
    a.body += patternFrames(20000, 20000);
    // The upstream stays connected after its body, so the relay ends when the runner is stopped
    // and logs its plain disconnect line.
    a.holdOpen = true;
    fakeUpstream up({a});
    configure({"streamid_1=1", "streamrelayurl_1=" + up.url()});
    std::vector<std::string> lines;
    {
        logCapture log;
        startRunner();
        ASSERT_TRUE(threadedRunner::scheduleRunnable(new protocol_relay(record(1), false)));
        // The stream has to exist before accessStream() can return it, and the puller creates it
        // on the runner's side at some later moment.
        ASSERT_TRUE(waitUntil([] { return streamData::isSourceConnectedById(1); }));
        streamData *stream = streamData::accessStream(1);
        ASSERT_NE(nullptr, stream);
        // 40000 is the audio of both halves alone, without frame overhead, the stray byte or the
        // title.
        ASSERT_TRUE(waitUntil([&] { return stream->v1Ring().writePos() >= 40000; }));
        uint32_t from = 0;
        std::vector<uint8_t> bytes(40000);
        stream->v1Ring().read(from, bytes.data(), bytes.size());
        // If the stray byte or any title bytes had reached the ring, the pattern would be shifted
        // from position 20000 on.
        for (std::size_t i = 0; i < bytes.size(); ++i)
            ASSERT_EQ(testPeers::patternByte(i), bytes[i]) << i;
        streamData::streamInfo info;
        streamData::streamExtraInfo extra;
        ASSERT_TRUE(streamData::getStreamInfo(1, info, extra));
        EXPECT_EQ("V2 Upstream", info.m_streamName);
        // The head names no genre, so this is the default. The bitrate below is in kbit/s, 128000
        // becoming 128, and the content type comes from class type 7000 instead of the
        // misc/tessaran header.
        EXPECT_EQ("Misc", info.m_streamGenre);
        EXPECT_EQ(128, info.m_streamBitrate);
        EXPECT_EQ("audio/mpeg", info.m_contentType);
        EXPECT_TRUE(waitUntil([] {
            streamData::streamInfo i;
            streamData::streamExtraInfo e;
            return streamData::getStreamInfo(1, i, e) && i.m_currentSong.find("Relayed Title") != std::string::npos;
        }));
        // Gives back the reference taken by accessStream() before the runner is stopped.
        streamData::releaseStream("[TEST] ", stream);
        // Equality with a single reply frame also shows that the stray byte, the title and the
        // audio were not answered.
        EXPECT_TRUE(waitUntil([&] { return up.received() == tess::replyFrame(0x1005, "NAK:Unsupported packet type"); }))
            << up.received().size();
        m_runner.reset();
        lines = log.lines();
    }
    const std::string p = prefix("[RELAY ", up, 1);
    EXPECT_TRUE(hasLine(lines, "INFO " + p + "Connected to Corvalune 2 source relay."));
    // 4101 is the decimal form of the 0x1005 packet type sent above.
    EXPECT_TRUE(hasLine(lines, "ERROR " + p + "Unknown or out of sequence packet 4101"));
    EXPECT_TRUE(hasLine(lines, "INFO " + p + "Disconnected from Corvalune 2 source relay."));
}

// A backup that doesn't match the lost source answers with a NAK and gives up, while a relay with
// an unusable head sends nothing and tries again. Each row has its own stream and upstream, so
// replies and requests can be counted separately.
TEST_F(TessRelay, RefusalsAnswerUpstreamAndFailuresRetry) {
    struct Case {
        std::string head;
        bool backup;       // started as the backup of a lost 128 kbit/s audio/mpeg source
        std::string reply; // the NAK upstream gets, "" when none
        std::string error; // after the prefix
        bool retried;
    } cases[] = {
        {kV2Head.substr(0, kV2Head.find("Tessaran-Bitrate")) + "Tessaran-Bitrate:64000\r\nTessaran-Max-Msg:16377\r\n"
                                                               "Tessaran-Class-Type:7000\r\n\r\n",
         true, tess::replyFrame(0x1002, "NAK:Bit Rate Error"),
         "Backup source rejected. The bitrate does not match the original stream source - detected 64000bps instead "
         "of 128000bps.",
         false},
        {kV2Head.substr(0, kV2Head.find("Tessaran-Class-Type")) + "Tessaran-Class-Type:8004\r\n\r\n", true,
         tess::replyFrame(0x1002, "NAK:Unsupported mime type"),
         "Backup source rejected. The content type does not match the original stream source - detected `audio/ogg' "
         "instead of `audio/mpeg'.",
         false},
        {"HTTP/1.1 200 OK\r\nServer:Tessaran/2.1\r\nContent-Type:misc/tessaran\r\nTessaran-Max-Msg:16377\r\n"
         "Tessaran-Avg-Bitrate:-1\r\n\r\n",
         false, "", "Bad avg bitrate specified (-1)", true},
    };
    std::vector<std::unique_ptr<fakeUpstream>> ups;
    std::vector<std::string> options = {"relayreconnecttime=2"};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        fakeUpstream::answer a;
        a.head = cases[i].head;
        // An open upstream leaves it to the puller to end the connection.
        a.holdOpen = true;
        ups.push_back(std::make_unique<fakeUpstream>(std::vector<fakeUpstream::answer>{a}));
        const std::string id = std::to_string(i + 1);
        options.push_back("streamid_" + id + "=" + id);
        options.push_back((cases[i].backup ? "streambackupurl_" : "streamrelayurl_") + id + "=" + ups[i]->url());
    }
    configure(options);
    std::vector<std::string> lines;
    {
        logCapture log;
        startRunner();
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            // The cast gives both branches of the conditional one common pointer type; without it
            // the two unrelated class pointers would not compile.
            runnable *r = cases[i].backup
                              ? static_cast<runnable *>(new protocol_backup(record(i + 1), 128000, "audio/mpeg"))
                              : new protocol_relay(record(i + 1), false);
            ASSERT_TRUE(threadedRunner::scheduleRunnable(r));
        }
        // That no retry comes can't be waited for, so the time is fixed. With relayreconnecttime=2
        // the second request falls at about 2 s and a third would come at about 4 s, so 2.5 s sees
        // exactly two.
        std::this_thread::sleep_for(2500ms);
        m_runner.reset();
        lines = log.lines();
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::string p = prefix(cases[i].backup ? "[BACKUP " : "[RELAY ", *ups[i], static_cast<int>(i + 1));
        EXPECT_TRUE(hasLine(lines, "ERROR " + p + cases[i].error)) << cases[i].error;
        EXPECT_EQ(cases[i].reply, ups[i]->received()) << cases[i].error;
        EXPECT_EQ(cases[i].retried ? 2u : 1u, ups[i]->requests().size()) << cases[i].error;
    }
}

// The head an upstream of this kind sends, with the given bitrate lines.
std::string v2HeadWithBitrate(const std::string &bitrateLines) {
    // The bitrate lines must be empty or end in CRLF, else they would run into the title header.
    return "HTTP/1.1 200 OK\r\nServer:Tessaran/2.1 Corvalune v2.6.1.28\r\nContent-Type:misc/tessaran\r\n"
           "Tessaran-SID:1\r\n" +
           bitrateLines + "Tessaran-Title:Rated\r\nTessaran-Max-Msg:16377\r\nTessaran-Class-Type:7000\r\n\r\n";
}

// A limit equal to the stated rate still passes: 64000 against 64000 is taken, 128000 is refused.
// A rate of 0 or none passes under a limit too and shows as 0 kbit/s.
TEST_F(TessRelay, UnstatedBitrateIsRelayedAndALimitRefusesOnlyAStatedRateAboveIt) {
    struct Case {
        std::string bitrateLines;
        const char *limit; // streammaxbitrate of the stream, nullptr: none
        bool taken;
        int kbps; // the stream's bitrate when taken
    } cases[] = {
        {"Tessaran-Bitrate:0\r\n", nullptr, true, 0},       {"", nullptr, true, 0},
        {"Tessaran-Bitrate:0\r\n", "64000", true, 0},       {"Tessaran-Bitrate:64000\r\n", "64000", true, 64},
        {"Tessaran-Bitrate:128000\r\n", "64000", false, 0},
    };
    std::vector<std::unique_ptr<fakeUpstream>> ups;
    std::vector<std::string> options;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        fakeUpstream::answer a;
        a.head = v2HeadWithBitrate(cases[i].bitrateLines);
        a.body = patternFrames(0, 8000);
        a.holdOpen = true;
        ups.push_back(std::make_unique<fakeUpstream>(std::vector<fakeUpstream::answer>{a}));
        const std::string id = std::to_string(i + 1);
        options.push_back("streamid_" + id + "=" + id);
        options.push_back("streamrelayurl_" + id + "=" + ups[i]->url());
        // Without a limit the option is left out altogether instead of being written as 0.
        if (cases[i].limit)
            options.push_back("streammaxbitrate_" + id + "=" + cases[i].limit);
    }
    configure(options);
    std::vector<std::string> lines;
    {
        logCapture log;
        startRunner();
        for (std::size_t i = 0; i < std::size(cases); ++i)
            ASSERT_TRUE(threadedRunner::scheduleRunnable(new protocol_relay(record(i + 1), false)));
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            const std::size_t sid = i + 1;
            if (cases[i].taken) {
                EXPECT_TRUE(waitUntil([&] {
                    // The stream is null until the puller has created it. The reference is taken
                    // and released within one poll, so none is held while waiting.
                    streamData *s = streamData::accessStream(sid);
                    const bool fed = s && s->v1Ring().writePos() >= 8000;
                    if (s)
                        streamData::releaseStream("[TEST] ", s);
                    return fed;
                })) << sid;
                streamData::streamInfo info;
                streamData::streamExtraInfo extra;
                ASSERT_TRUE(streamData::getStreamInfo(sid, info, extra)) << sid;
                EXPECT_EQ(cases[i].kbps, info.m_streamBitrate) << sid;
                EXPECT_EQ("Rated", info.m_streamName) << sid;
            } else {
                EXPECT_TRUE(waitUntil([&] {
                    return ups[i]->received() == tess::replyFrame(0x1002, "NAK:Bit Rate Error");
                })) << sid;
            }
        }
        m_runner.reset();
        lines = log.lines();
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::string p = prefix("[RELAY ", *ups[i], static_cast<int>(i + 1));
        // Both log lines are checked in both directions: a taken stream must not log the refusal,
        // and a refused one must not log the connection. The refusal text names 64000 and 128000
        // literally, so another refused row with different numbers would need its own text.
        EXPECT_EQ(cases[i].taken, hasLine(lines, "INFO " + p + "Connected to Corvalune 2 source relay.")) << i + 1;
        EXPECT_EQ(!cases[i].taken, hasLine(lines, "ERROR " + p +
                                                      "Relay source rejected. Only bitrates up to 64000bps are "
                                                      "allowed - detected 128000bps."))
            << i + 1;
    }
}

// The first answer isn't held open, so the upstream closes after 8000 bytes of audio. That end
// must start the backup from the same stream's configuration.
TEST_F(TessRelay, UpstreamClosingHandsTheStreamToTheBackup) {
    fakeUpstream::answer v2;
    v2.head = kV2Head;
    v2.body = patternFrames(0, 8000);
    // The backup starts a relay beside it to take the stream back, under the same log prefix; answered, that relay
    // could be stopped with the runner while it pulls and log the usual end line. It is left without an answer.
    fakeUpstream::answer silent;
    silent.holdOpen = true;
    fakeUpstream up({v2, silent});
    fakeUpstream::answer icy;
    icy.head = "ICY 200 OK\r\nicy-br:128\r\n\r\n";
    icy.stream = true;
    fakeUpstream backup({icy});
    configure({"streamid_1=1", "streamrelayurl_1=" + up.url(), "streambackupurl_1=" + backup.url()});
    std::vector<std::string> lines;
    {
        logCapture log;
        startRunner();
        ASSERT_TRUE(threadedRunner::scheduleRunnable(new protocol_relay(record(1), false)));
        // A request at the backup's server proves that the hand-over took place, so the runner can
        // be stopped without a fixed sleep.
        ASSERT_TRUE(backup.waitForRequests(1));
        m_runner.reset();
        lines = log.lines();
    }
    const std::string p = prefix("[RELAY ", up, 1);
    EXPECT_TRUE(hasLine(lines, "INFO " + p + "Corvalune 2 source relay disconnected - trying source backup."));
    // The hand-over line stands in place of the usual end line, so both appearing for one relay
    // would be wrong.
    EXPECT_FALSE(hasLine(lines, "INFO " + p + "Disconnected from Corvalune 2 source relay."));
}

} // namespace
