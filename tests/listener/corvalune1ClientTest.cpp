/*
 * Checks the texts sent to Corvalune 1 listeners and the engine that serves them. The first tests
 * call the text builders directly and compare heads, redirects and refusals. The rest run an
 * engine through listenerDriver: a test sets options, usually starts a source on stream 1 and
 * writes audio, then pumps the driver and compares what arrived with an expected string, built by
 * withBlocks() where title blocks are due. Configuration, streams and refusal memory belong to the
 * whole process, so the fixture resets them around each test.
 */
#include "listener/corvalune1Response.h"
#include "listener/protocol_corvalune1Client.h"

#include "config/config.h"
#include "config/versionInfo.h"
#include "listener/httpRequestInfo.h"
#include "listener/icyMetadataBlock.h"
#include "net/refusalMemory.h"
#include "runtime/logger.h"
#include "stream/stats.h"
#include "stream/streamData.h"
#include "stream/streamInfo.h"
#include "stream/w3cLog.h"

#include "listener/listenerDriver.h"
#include "runtime/logCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const std::string notice2 = "icy-notice2:Corvalune OSVA/armv6(rpi) v" + getVersionString() + "<BR>\r\n";
const std::string notice1 =
    "icy-notice1:<BR>This stream requires <a href=\"http://www.solwen.com/\">Solwen</a><BR>\r\n";

// metadata keeps its default here, and OkHeadDropsLineBreaksFromStreamTexts relies on that being
// off: its expected head goes from icy-pub straight to icy-br.
corvalune1Response::headValues sampleStream() {
    corvalune1Response::headValues v;
    v.streamName = "Radio One";
    v.genre = "Jazz";
    v.url = "http://example.org/";
    v.contentType = "audio/mpeg";
    v.publicFlag = true;
    v.bitrate = 128;
    return v;
}

} // namespace

// Whole heads are compared, so the order of the lines counts too. The second row keeps
// metaInterval at 8192 with metadata off: the flag, not the interval, decides whether icy-metaint
// appears.
TEST(Corvalune1Response, OkHeadInBothFormsWithExactLines) {
    struct Case {
        bool httpForm;
        bool metadata;
        int metaInterval;
        std::string want;
    };
    const std::string fields = "icy-name:Radio One\r\nicy-genre:Jazz\r\nicy-url:http://example.org/\r\n"
                               "content-type:audio/mpeg\r\nicy-pub:1\r\n";
    const Case cases[] = {
        {false, true, 8192, "ICY 200 OK\r\n" + notice1 + notice2 + fields + "icy-metaint:8192\r\nicy-br:128\r\n\r\n"},
        {false, false, 8192, "ICY 200 OK\r\n" + notice1 + notice2 + fields + "icy-br:128\r\n\r\n"},
        {true, false, 256, "HTTP/1.0 200 OK\r\n" + notice1 + notice2 + fields + "icy-br:128\r\n\r\n"},
    };
    for (const Case &c : cases) {
        corvalune1Response::headValues v = sampleStream();
        v.httpForm = c.httpForm;
        v.metadata = c.metadata;
        v.metaInterval = c.metaInterval;
        EXPECT_EQ(corvalune1Response::okHead(v), c.want);
    }
}

// Carriage return, line feed and zero byte are dropped from a value and the rest is kept. A line
// break let through would start a header of its own; here the name stays on one line as
// EvilSet-Cookie: x=1.
TEST(Corvalune1Response, OkHeadDropsLineBreaksFromStreamTexts) {
    corvalune1Response::headValues v = sampleStream();
    v.publicFlag = false;
    v.streamName = "Evil\r\nSet-Cookie: x=1";
    v.genre = "Ja\nzz";
    v.url = "http://a/\r";
    // The explicit length covers ten characters, the zero byte and the x. Without it the string
    // would end at the zero byte.
    v.contentType = std::string("audio/mpeg\0x", 12);
    const std::string head = corvalune1Response::okHead(v);
    EXPECT_NE(head.find("icy-name:EvilSet-Cookie: x=1\r\nicy-genre:Jazz\r\nicy-url:http://a/\r\n"
                        "content-type:audio/mpegx\r\nicy-pub:0\r\nicy-br:128\r\n\r\n"),
              std::string::npos)
        << head;
}

// Unlike the version 2 head, this one has no size limit that shortens values. The last 14 bytes
// (ten for icy-br:128, four for two line ends) show that the head is still complete after a long
// name.
TEST(Corvalune1Response, LongValuesAreNeverCut) {
    corvalune1Response::headValues v = sampleStream();
    v.streamName = std::string(3000, 'n');
    const std::string head = corvalune1Response::okHead(v);
    EXPECT_NE(head.find("icy-name:" + v.streamName + "\r\n"), std::string::npos);
    EXPECT_EQ(head.substr(head.size() - 14), "icy-br:128\r\n\r\n");

    const std::string url = "http://backup.example/" + std::string(1500, 'p');
    const std::string redirect = corvalune1Response::redirect(url);
    EXPECT_NE(redirect.find("Location:" + url + "\r\n\r\n"), std::string::npos);
    EXPECT_NE(redirect.find("href=\"" + url + "\">HERE</a> for redirect.</body></html>"), std::string::npos);
}

TEST(Corvalune1Response, RedirectAddsSchemeAndCannotSplitTheHead) {
    struct Case {
        const char *url;
        const char *location;
        const char *href;
    };
    const Case cases[] = {
        {"backup.example:8000", "http://backup.example:8000", "http://backup.example:8000"},
        {"http://moved.example/x?a=1&b=2", "http://moved.example/x?a=1&b=2", "http://moved.example/x?a=1&amp;b=2"},
        {"evil.example\r\nSet-Cookie:a", "http://evil.exampleSet-Cookie:a", "http://evil.exampleSet-Cookie:a"},
    };
    for (const Case &c : cases) {
        const std::string want =
            std::string("HTTP/1.1 302 Found\r\nContent-Type:text/html;charset=utf-8\r\nLocation:") + c.location +
            "\r\n\r\n<html><head><title>Redirect</title></head><body>Click <a href=\"" + c.href +
            "\">HERE</a> for redirect.</body></html>";
        EXPECT_EQ(corvalune1Response::redirect(c.url), want);
    }
}

// For the HTTP form unavailable() changes just the status line and keeps both notices, while
// serverFull() replaces everything with a bare head.
TEST(Corvalune1Response, RefusalTexts) {
    EXPECT_EQ(corvalune1Response::unavailable(false),
              "ICY 401 Service Unavailable\r\nicy-notice1:<BR>Corvalune OSVA/armv6(rpi) v" + getVersionString() +
                  "<BR>\r\nicy-notice2:The resource requested is currently unavailable<BR>\r\n\r\n");
    EXPECT_EQ(corvalune1Response::unavailable(true),
              "HTTP/1.0 401 Unauthorized\r\nicy-notice1:<BR>Corvalune OSVA/armv6(rpi) v" + getVersionString() +
                  "<BR>\r\nicy-notice2:The resource requested is currently unavailable<BR>\r\n\r\n");
    EXPECT_EQ(corvalune1Response::serverFull(false),
              "ICY 503 Server Full\r\nicy-notice1:<BR>Corvalune OSVA/armv6(rpi) v" + getVersionString() +
                  "<BR>\r\nicy-notice2:This server has reached its user limit<BR>\r\n\r\n");
    EXPECT_EQ(corvalune1Response::serverFull(true), "HTTP/1.1 503 Server limit reached\r\nConnection:close\r\n\r\n");
}

// ---------------------------------------------------------------- the engine on a socket pair

namespace {

const char sourcePrefix[] = "[SRC 127.0.0.1 sid=1] ";

// Repeatable audio with values 0 to 250; seed 3 starts 3, 10, 17. The pattern repeats after 251
// bytes, not 256, so a slip by one metadata interval changes the bytes compared.
std::vector<uint8_t> audioBytes(std::size_t n, unsigned seed) {
    std::vector<uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<uint8_t>((i * 7 + seed) % 251);
    return out;
}

std::string asText(const std::vector<uint8_t> &v) { return std::string(v.begin(), v.end()); }

// The audio as a player sees it: after every `interval` audio bytes the next of `blocks`.
std::string withBlocks(const std::vector<uint8_t> &audio, std::size_t interval,
                       const std::vector<std::vector<uint8_t>> &blocks) {
    std::string out;
    std::size_t next = 0;
    for (std::size_t i = 0; i < audio.size(); ++i) {
        // A block goes in before the first byte past a boundary, so audio that ends on a boundary
        // gets none there: 1000 bytes at 256 take three blocks, 16384 bytes take 63, not 64.
        // Surplus blocks are ignored; too few make at() throw.
        if (i > 0 && i % interval == 0)
            out += asText(blocks.at(next++));
        out += static_cast<char>(audio[i]);
    }
    return out;
}

// Must agree with the headers that startSource() passes in, or the comparisons of whole heads
// fail.
const std::string okFields = "icy-name:Test Radio\r\nicy-genre:Rock\r\nicy-url:http://radio.example/\r\n"
                             "content-type:audio/mpeg\r\nicy-pub:1\r\n";

using listenerDriver = testPeers::listenerDriver<protocol_corvalune1Client>;
using testPeers::request;

// The log capture is a member, so it exists from before SetUp() until after TearDown().
class Corvalune1ClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        gConfig.resetAll();
        refusalMemory::global().reset();
        // Only the W3C test turns this option back on. The interval of 256 below lets a few
        // hundred bytes of audio cross several block boundaries.
        gConfig.setOptionByName("w3cenable", "0");
        gConfig.setOptionByName("metainterval", "256");
    }
    void TearDown() override {
        // A source still attached is reported lost before the streams are killed. loseSource()
        // clears the pointer, so that source is not reported twice.
        if (m_source)
            streamData::streamSourceLost(sourcePrefix, m_source);
        streamData::killAllStreams();
        stats::resetPeak(1); // the status pages' tests read it
        refusalMemory::global().reset();
        gConfig.resetAll();
    }

    // A v1 source on stream 1 at 128 kbit/s, with a title in force from the first byte on.
    streamData *startSource() {
        const streamData::httpHeaderMap_t headers = {
            {"icy-name", "Test Radio"},     {"icy-genre", "Rock"}, {"icy-url", "http://radio.example/"},
            {"content-type", "audio/mpeg"}, {"icy-br", "128"},     {"icy-pub", "1"}};
        m_source = streamData::createStreamV1(sourcePrefix, 1, "", "", headers, "127.0.0.1", 5000, urlUtils::url(), "",
                                              "", 0, 0, true, false);
        // The title is set before any audio is written, so the first title block already carries
        // it. A failed creation returns null, which is why callers wrap this method in ASSERT_NE.
        if (m_source)
            m_source->setTitle("Song", "");
        return m_source;
    }
    void write(const std::vector<uint8_t> &audio) { m_source->writeV1SourceData(audio.data(), audio.size()); }
    void loseSource() {
        streamData::streamSourceLost(sourcePrefix, m_source);
        m_source = nullptr;
    }

    // Every line logged so far; stops the logger first so that nothing is still queued.
    std::vector<std::string> loggedLines() { return m_log.lines(); }
    bool logged(const std::string &line) {
        const std::vector<std::string> lines = loggedLines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    streamData *m_source = nullptr;

private:
    logCapture m_log;
};

// notice1 and notice2 must stay defined above this line: such constants are initialised in order
// of definition, and an earlier use would read strings not yet constructed.
const std::string icyHead = "ICY 200 OK\r\n" + notice1 + notice2;

} // namespace

// Only an exact icy=http gives type 2; HTTP in capitals keeps the ICY form. With disableicy on, a
// missing or empty parameter leads to the HTTP form but leaves the type at 0, while icy=icy still
// gets the ICY form. The topspeed path turns metadata off without changing the form.
// wantMetadata() is true here although no icy-metadata header is sent; NoBlocksWithoutAMetadataYes
// shows that the header counts as well.
TEST_F(Corvalune1ClientTest, AnswerFormMetadataWishAndTypeFromTheRequest) {
    struct Case {
        const char *path;
        const char *icy; // nullptr: no parameter
        bool disableIcy;
        bool httpForm;
        bool metadata;
        int type;
    };
    const Case cases[] = {
        {"/", nullptr, false, false, true, 0},
        {"/", "http", false, true, false, 2},
        {"/", nullptr, true, true, false, 0},
        {"/", "", true, true, false, 0},
        {"/", "icy", true, false, true, 0},
        {"/;&topspeed=on", nullptr, false, false, false, 0},
        {"/stream/1/", "HTTP", false, false, true, 0},
    };
    for (const Case &c : cases) {
        gConfig.setOptionByName("disableicy", c.disableIcy ? "1" : "0");
        std::map<std::string, std::string> query;
        if (c.icy)
            query["icy"] = c.icy;
        listenerDriver d(request(c.path, {}, query));
        EXPECT_EQ(d.client->httpForm(), c.httpForm) << c.path << " " << (c.icy ? c.icy : "-");
        EXPECT_EQ(d.client->wantMetadata(), c.metadata) << c.path << " " << (c.icy ? c.icy : "-");
        EXPECT_EQ(d.client->clientTypeBits(), c.type) << c.path << " " << (c.icy ? c.icy : "-");
    }
}

TEST_F(Corvalune1ClientTest, NoSourceGetsThe401TextAndTheConnectionCloses) {
    for (bool httpForm : {false, true}) {
        std::map<std::string, std::string> query;
        if (httpForm)
            query["icy"] = "http";
        listenerDriver d(request("/", {{"user-agent", "Player/1"}}, query));
        // The limit lies far above the length of the answer, so the byte count cannot stop the
        // pump before the engine has finished.
        d.pump(100000);
        EXPECT_EQ(d.received, corvalune1Response::unavailable(httpForm));
        EXPECT_TRUE(d.ended());
        EXPECT_TRUE(d.peerClosed());
    }
    EXPECT_TRUE(logged("ERROR [DST 127.0.0.1 sid=1] Corvalune 1 client connection rejected. Stream not available as "
                       "there is no source connected. Agent: `Player/1'"));
}

TEST_F(Corvalune1ClientTest, HeadThenUnbrokenAudioWithATitleBlockEveryMetaintBytes) {
    ASSERT_NE(startSource(), nullptr);
    const std::vector<uint8_t> first = audioBytes(1000, 3);
    write(first);

    listenerDriver d(request("/", {{"user-agent", "Player/1"}, {"icy-metadata", "1"}}));
    const std::string head = icyHead + okFields + "icy-metaint:256\r\nicy-br:128\r\n\r\n";
    // A block is a length byte, counting units of 16, followed by padded text: these 19 characters
    // pad to 32, which makes 33 bytes. Length zero means an unchanged title, hence the single zero
    // byte in same.
    const std::vector<uint8_t> song = icyMetadataBlock::encode("StreamTitle='Song';");
    const std::vector<uint8_t> same(1, 0);
    std::string want = head + withBlocks(first, 256, {song, same, same});
    EXPECT_EQ(d.pump(want.size()), want);

    // Live audio after a title change: the listener wakes up, and the block at the next boundary carries the new
    // title, while the one before still says the old title once more (single zero byte).
    m_source->setTitle("Next", "");
    const std::vector<uint8_t> second = audioBytes(600, 11);
    write(second);
    // The interval count runs on across both writes: 1600 bytes have six boundaries, and the
    // fourth, at 1024, lies 24 bytes into the second write.
    std::vector<uint8_t> all = first;
    all.insert(all.end(), second.begin(), second.end());
    want = head + withBlocks(all, 256, {song, same, same, icyMetadataBlock::encode("StreamTitle='Next';"), same, same});
    EXPECT_EQ(d.pump(want.size()), want);
    EXPECT_FALSE(d.ended());
    EXPECT_TRUE(logged("INFO [DST 127.0.0.1 sid=1] Corvalune 1 client connection accepted. User-Agent: `Player/1', "
                       "UID: " +
                       std::to_string(d.client->uid()) + ""));
}

TEST_F(Corvalune1ClientTest, CaughtUpListenerGetsLiveAudioInWholeBatchesWithTheirBlocks) {
    ASSERT_NE(startSource(), nullptr);
    const std::vector<uint8_t> all = audioBytes(18000, 13);
    auto upTo = [&](std::size_t n) { return std::vector<uint8_t>(all.begin(), all.begin() + n); };
    // 18000 bytes at an interval of 256 need 70 blocks, so 80 are enough for each prefix compared
    // below. The title stays the same, so all but the first are zero bytes.
    std::vector<std::vector<uint8_t>> blocks(80, std::vector<uint8_t>(1, 0));
    blocks[0] = icyMetadataBlock::encode("StreamTitle='Song';");
    const std::string head = icyHead + okFields + "icy-metaint:256\r\nicy-br:128\r\n\r\n";
    m_source->writeV1SourceData(all.data(), 1000);

    listenerDriver d(request("/", {{"user-agent", "Player/1"}, {"icy-metadata", "1"}}));
    std::string want = head + withBlocks(upTo(1000), 256, blocks); // a new listener gets what there is at once
    EXPECT_EQ(d.pump(want.size()), want);

    // At 128 kbit/s a batch is 16384 bytes: less than the next multiple waits.
    m_source->writeV1SourceData(all.data() + 1000, 5000);
    // 6000 bytes are written by now, fewer than a batch. Asking for one byte more than is due
    // keeps the pump waiting, so audio sent too early would show up.
    EXPECT_EQ(d.pump(want.size() + 1, std::chrono::milliseconds(300)), want);

    // Passing the multiple sends everything up to it at once, blocks included; the rest comes by the deadline.
    m_source->writeV1SourceData(all.data() + 6000, all.size() - 6000);
    // 16384 is a boundary itself (64 times 256), but withBlocks() expects the 64th block only
    // together with the audio after it. The 1616 bytes left over do not fill a batch and wait for
    // the deadline.
    want = head + withBlocks(upTo(16384), 256, blocks);
    EXPECT_EQ(d.pump(want.size(), std::chrono::milliseconds(1000)), want);
    want = head + withBlocks(all, 256, blocks);
    EXPECT_EQ(d.pump(want.size(), std::chrono::milliseconds(2500)), want);
}

// 900 bytes cross three boundaries, so a block sent by mistake would break up the audio. Asking
// for one byte beyond the expected length also reveals a surplus at the end.
TEST_F(Corvalune1ClientTest, NoBlocksWithoutAMetadataYes) {
    ASSERT_NE(startSource(), nullptr);
    const std::vector<uint8_t> audio = audioBytes(900, 5);
    write(audio);
    struct Case {
        const char *value; // nullptr: no header
    };
    const Case cases[] = {{nullptr}, {"0"}, {"false"}, {"no"}, {"N"}, {""}};
    for (const Case &c : cases) {
        std::map<std::string, std::string> headers = {{"user-agent", "Player/1"}};
        if (c.value)
            headers["icy-metadata"] = c.value;
        listenerDriver d(request("/", headers));
        const std::string want = icyHead + okFields + "icy-br:128\r\n\r\n" + asText(audio);
        EXPECT_EQ(d.pump(want.size() + 1, std::chrono::milliseconds(150)), want) << (c.value ? c.value : "-");
    }
}

// The HTTP form wins over icy-metadata:1. The 700 bytes cross two boundaries, yet neither a block
// nor an icy-metaint line is expected.
TEST_F(Corvalune1ClientTest, HttpFormGetsTheHttpHeadAndNoBlocks) {
    ASSERT_NE(startSource(), nullptr);
    const std::vector<uint8_t> audio = audioBytes(700, 9);
    write(audio);
    listenerDriver d(request("/", {{"icy-metadata", "1"}}, {{"icy", "http"}}));
    const std::string want =
        "HTTP/1.0 200 OK\r\n" + notice1 + notice2 + okFields + "icy-br:128\r\n\r\n" + asText(audio);
    EXPECT_EQ(d.pump(want.size()), want);
}

TEST_F(Corvalune1ClientTest, FullServerGetsThe503TextInEitherForm) {
    ASSERT_NE(startSource(), nullptr);
    // With a limit of zero the first listener is already one too many. The running source rules
    // out the refusal for a missing one.
    gConfig.setOptionByName("maxuser", "0");
    for (bool httpForm : {false, true}) {
        std::map<std::string, std::string> query;
        if (httpForm)
            query["icy"] = "http";
        listenerDriver d(request("/", {{"user-agent", "Player/1"}}, query));
        d.pump(100000);
        EXPECT_EQ(d.received, httpForm ? "HTTP/1.1 503 Server limit reached\r\nConnection:close\r\n\r\n"
                                       : "ICY 503 Server Full\r\nicy-notice1:<BR>Corvalune OSVA/armv6(rpi) v" +
                                             getVersionString() +
                                             "<BR>\r\nicy-notice2:This server has reached its user limit<BR>\r\n\r\n");
        EXPECT_TRUE(d.peerClosed());
    }
    EXPECT_TRUE(logged("ERROR [DST 127.0.0.1 sid=1] Corvalune 1 client connection rejected. Max users reached. "
                       "Agent: `Player/1'"));
}

TEST_F(Corvalune1ClientTest, MovedStreamRedirectsWithASourceAndWithoutOneOnlyWhenClientsAreLogged) {
    struct Case {
        bool logClients;
        bool withSource;
        bool redirected; // else the 401 text
    };
    // Rows without a source must come first: the source is started at the third row and stays up
    // for the fourth.
    const Case cases[] = {{false, false, false}, {true, false, true}, {false, true, true}, {true, true, true}};
    gConfig.m_streammovedurl.set(1, "moved.example/live");
    for (const Case &c : cases) {
        gConfig.setOptionByName("logclients", c.logClients ? "1" : "0");
        if (c.withSource && !m_source) {
            ASSERT_NE(startSource(), nullptr);
        }
        listenerDriver d(request("/", {{"user-agent", "Player/1"}}));
        d.pump(100000);
        EXPECT_EQ(d.received, c.redirected ? corvalune1Response::redirect("http://moved.example/live")
                                           : corvalune1Response::unavailable(false))
            << c.logClients << c.withSource;
        EXPECT_TRUE(d.peerClosed());
    }
}

TEST_F(Corvalune1ClientTest, IntroIsSentFirstWithEmptyTitleBlocks) {
    ASSERT_NE(startSource(), nullptr);
    const std::vector<uint8_t> intro = audioBytes(300, 1);
    m_source->introFile().replaceData(intro, 16377, 0x7000);
    const std::vector<uint8_t> audio = audioBytes(400, 2);
    write(audio);

    listenerDriver d(request("/", {{"icy-metadata", "1"}}));
    // 300 intro bytes and 400 live ones have boundaries at 256 and 512. The second lies 212 bytes
    // into the live audio, so the interval count does not restart when the intro ends.
    std::vector<uint8_t> all = intro;
    all.insert(all.end(), audio.begin(), audio.end());
    // The intro's first boundary (after 256 bytes) gets the empty title; the live audio counts on from there.
    const std::string want =
        icyHead + okFields + "icy-metaint:256\r\nicy-br:128\r\n\r\n" +
        withBlocks(all, 256,
                   {icyMetadataBlock::encode("StreamTitle='';"), icyMetadataBlock::encode("StreamTitle='Song';")});
    EXPECT_EQ(d.pump(want.size()), want);
}

TEST_F(Corvalune1ClientTest, BackupFileLoopsWhileTheStreamHasNoSource) {
    ASSERT_NE(startSource(), nullptr);
    const std::vector<uint8_t> backup = audioBytes(100, 4);
    m_source->backupFile().replaceData(backup, 16377, 0x7000);
    listenerDriver d(request("/", {{"icy-metadata", "1"}}));
    const std::string head = icyHead + okFields + "icy-metaint:256\r\nicy-br:128\r\n\r\n";
    EXPECT_EQ(d.pump(head.size()), head);
    loseSource();
    // No live audio and no source: the backup file plays in a loop, its boundaries carrying the empty title.
    std::vector<uint8_t> looped;
    // Six rounds of 100 bytes, cut to 520, reach just past the second boundary at 512. Both blocks
    // are thus checked: first the empty title, then a zero byte because the title has not changed.
    // Restarting the file every 100 bytes must not disturb the count.
    for (int i = 0; i < 6; ++i)
        looped.insert(looped.end(), backup.begin(), backup.end());
    looped.resize(520);
    const std::vector<uint8_t> empty = icyMetadataBlock::encode("StreamTitle='';");
    const std::string want = head + withBlocks(looped, 256, {empty, std::vector<uint8_t>(1, 0)});
    // The lost source wakes the waiting listener: the backup starts well before its deadline at the live edge.
    EXPECT_EQ(d.pump(want.size(), std::chrono::milliseconds(700)).substr(0, want.size()), want);
}

TEST_F(Corvalune1ClientTest, MetadataPullerGetsOneBlockThenTheConnectionCloses) {
    ASSERT_NE(startSource(), nullptr);
    // None of this audio may reach the puller. The 33 bytes in its log line are the title block
    // alone, a length byte and 32 bytes of text; the head is not counted.
    write(audioBytes(1000, 6));
    listenerDriver d(request("/", {{"user-agent", "Corvalune Metadata Puller"}, {"icy-metadata", "1"}}));
    d.pump(100000);
    EXPECT_EQ(d.received, icyHead + okFields + "icy-metaint:256\r\nicy-br:128\r\n\r\n" +
                              asText(icyMetadataBlock::encode("StreamTitle='Song';")));
    EXPECT_TRUE(d.peerClosed());
    EXPECT_TRUE(logged("INFO [DST 127.0.0.1 sid=1] Corvalune Metadata Puller request processed [Bytes: 33]"));
}

TEST_F(Corvalune1ClientTest, KickedListenerLeavesAtItsNextStep) {
    ASSERT_NE(startSource(), nullptr);
    write(audioBytes(100, 7));
    listenerDriver d(request("/", {{"user-agent", "Player/1"}}));
    // No more audio follows, so the pump runs into its time limit with the listener idle. The
    // assertion below makes sure that the connection was still open before the kick.
    d.pump(100000, std::chrono::milliseconds(200));
    ASSERT_FALSE(d.ended());
    const uint32_t uid = d.client->uid();
    d.client->kicked = true;
    d.pump(100000);
    EXPECT_TRUE(d.ended());
    EXPECT_TRUE(d.peerClosed());
    const std::vector<std::string> lines = loggedLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "INFO [DST 127.0.0.1 sid=1] Kicked"), lines.end());
    // The duration is 0 or 1 second, depending on where the clock ticks.
    const std::regex closed(
        "INFO \\[DST 127\\.0\\.0\\.1 sid=1\\] Corvalune 1 client connection closed \\([01] seconds\\) "
        "\\[Bytes: 100\\] Agent: `Player/1', UID: " +
        std::to_string(uid));
    // regex_match() has to cover the whole line, and the count rules out a second closing line.
    // The 100 bytes are the audio without the head.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string &line) { return std::regex_match(line, closed); }),
              1);
}

// The message runs up to the last closing bracket, so the one after Hello belongs to it. Carriage
// return and line feed are removed, which keeps the text after them from standing in the log as a
// line of its own.
TEST_F(Corvalune1ClientTest, MessageSenderStoresAndLogsItsMessageWithoutControlBytes) {
    ASSERT_NE(startSource(), nullptr);
    listenerDriver d(request("/", {{"user-agent", "Corvalune-to-OSVA Message Sender [message:Hello] x\r\nINFO forged]"},
                                   {"icy-metadata", "1"}}));
    const std::string head = icyHead + okFields + "icy-metaint:256\r\nicy-br:128\r\n\r\n";
    EXPECT_EQ(d.pump(head.size()), head);
    // Destroying the engine gives a closing line the chance to be written; the loop at the end
    // shows that a message sender leaves none.
    d.client.reset();
    streamData::streamInfo info;
    streamData::streamExtraInfo extra;
    streamData::getStreamInfo(1, info, extra);
    EXPECT_EQ(info.m_message, "Hello] xINFO forged");
    const std::vector<std::string> lines = loggedLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "WARN [MESSAGE sid=1] Hello] xINFO forged"), lines.end());
    for (const std::string &line : lines)
        EXPECT_EQ(line.find("connection closed"), std::string::npos) << line;
}

TEST_F(Corvalune1ClientTest, OvertakenListenerJumpsForwardAndKeepsPlaying) {
    ASSERT_NE(startSource(), nullptr);
    // audioBytes() would not do here: its pattern repeats every 251 bytes, so audio with 251 bytes
    // missing in the middle would still match. The fixed seed keeps runs repeatable. The burst
    // size must stay a multiple of the 10000 bytes written per step, or the last write would read
    // past its end.
    std::mt19937 random(7);
    std::vector<uint8_t> burst(400000);
    for (uint8_t &b : burst)
        b = static_cast<uint8_t>(random());
    listenerDriver d(request("/", {{"user-agent", "Player/1"}}));
    const std::string head = icyHead + okFields + "icy-br:128\r\n\r\n";
    ASSERT_EQ(d.pump(head.size()), head);
    d.pump(head.size() + 1, std::chrono::milliseconds(100)); // now waiting for data at position 0

    // The writer runs more than a ring (131072 bytes) ahead before the listener gets its next step.
    for (std::size_t at = 0; at < burst.size(); at += 10000)
        m_source->writeV1SourceData(burst.data() + at, 10000);
    // The tail beyond the last whole batch comes by the live edge's deadline.
    d.pump(head.size() + burst.size(), std::chrono::milliseconds(2500));
    // The listener skips audio, so fewer bytes arrive than the pump asked for and its time limit
    // ends it. What came must be shorter than one ring, because older audio has been overwritten.
    const std::string got = d.received.substr(head.size());
    EXPECT_FALSE(d.ended()) << d.failure;
    ASSERT_GT(got.size(), 0u);
    EXPECT_LT(got.size(), 131072u);
    // What it got is the newest part of the audio, unbroken up to the last byte written.
    EXPECT_EQ(got, asText(burst).substr(burst.size() - got.size()));
}

TEST_F(Corvalune1ClientTest, W3CLinesCoverTheIntroWithAnEmptyTitleThenTheSong) {
    char dir[] = "/tmp/cv1w3cXXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/w3c.log";
    gConfig.setOptionByName("w3cenable", "1");
    w3cLog::open(path, 1);

    ASSERT_NE(startSource(), nullptr);
    m_source->introFile().replaceData(audioBytes(300, 1), 16377, 0x7000);
    write(audioBytes(400, 2));
    {
        // The inner scope destroys the driver before the log is closed, so that the record of the
        // title still playing can be finished.
        listenerDriver d(request("/", {{"user-agent", "Player/1"}, {"icy-metadata", "1"}}));
        d.pump(100000, std::chrono::milliseconds(200));
    }
    w3cLog::close(1);
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    std::vector<std::string> lines;
    for (std::string line; std::getline(text, line);)
        if (!line.empty() && line[0] != '#')
            lines.push_back(line);
    // The record changes at the title block, not where the intro ends: 300 intro bytes and 212
    // live ones fall under Unknown. The head and the blocks themselves are not counted.
    ASSERT_EQ(lines.size(), 2u) << text.str();
    // The intro and the live audio up to the first title block: 512 bytes; the rest of the audio: 188 bytes.
    EXPECT_EQ(lines[0].find("127.0.0.1 127.0.0.1 "), 0u);
    EXPECT_NE(lines[0].find(" /stream?title=Unknown 200 Player%2F1 512 "), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(" /stream?title=Song 200 Player%2F1 188 "), std::string::npos) << lines[1];
    std::remove(path.c_str());
    ::rmdir(dir);
}
