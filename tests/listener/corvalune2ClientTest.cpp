/*
 * Checks the version 2 listener side: the response head, two helpers that work on frames, and the
 * engine's answer for a moved stream. The head and frame tests are plain calls on prepared values,
 * without sockets or configuration. The last test runs an engine through listenerDriver without a
 * fixture, so it resets the process-wide configuration and refusal memory itself, before and
 * after.
 */
#include "listener/corvalune2Response.h"
#include "listener/protocol_corvalune2Client.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "config/config.h"
#include "e2e/tessEncoder.h"
#include "listener/corvalune1Response.h"
#include "listener/listenerDriver.h"
#include "net/refusalMemory.h"

namespace {

// No public flag is set, so the icy-pub:0 expected below rests on its default. dataType appears in
// the head as bare hexadecimal digits, 8003.
corvalune2Response::headValues values() {
    corvalune2Response::headValues v;
    v.streamId = 1;
    v.avgBitrate = 128000;
    v.streamName = "Name";
    v.genre = "Misc";
    v.url = "http://x/";
    v.maxPayloadSize = 16377;
    v.dataType = 0x8003;
    return v;
}

TEST(Corvalune2Head, LinesCarryTheStreamsValues) {
    const std::string head = corvalune2Response::okHead(values());
    for (const char *line :
         {"HTTP/1.1 200 OK\r\n", "\r\nContent-Type:misc/tessaran\r\n", "\r\nicy-pub:0\r\n", "\r\nTessaran-SID:1\r\n",
          "\r\nTessaran-Bitrate:128000\r\n", "\r\nTessaran-Title:Name\r\n", "\r\nTessaran-Genre:Misc\r\n",
          "\r\nTessaran-Max-Msg:16377\r\n", "\r\nTessaran-Class-Type:8003\r\n\r\n"})
        EXPECT_NE(std::string::npos, head.find(line)) << line;
}

// Long values are shortened until the head fits maxHeadSize, and its last line, 30 bytes with the
// line ends around it, must survive. In the third row the ten-byte genre stays whole between two
// values of 900.
TEST(Corvalune2Head, LongValuesAreCutNotTheHead) {
    struct Case {
        std::size_t name, genre, url;
    } cases[] = {{16000, 0, 0}, {16000, 16000, 16000}, {900, 10, 900}, {400, 400, 400}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        corvalune2Response::headValues v = values();
        v.streamName = std::string(c.name, 'n');
        v.genre = std::string(c.genre, 'g');
        v.url = std::string(c.url, 'u');
        const std::string head = corvalune2Response::okHead(v);
        EXPECT_LE(head.size(), corvalune2Response::maxHeadSize);
        EXPECT_EQ("\r\nTessaran-Class-Type:8003\r\n\r\n", head.substr(head.size() - 30));
        if (c.genre == 10) {
            EXPECT_NE(std::string::npos, head.find("Tessaran-Genre:" + std::string(10, 'g') + "\r\n"));
        }
    }
    // A cut never splits a UTF-8 character.
    corvalune2Response::headValues v = values();
    v.streamName.clear();
    for (int i = 0; i < 2000; ++i)
        v.streamName += "\xc3\xa9";
    const std::string head = corvalune2Response::okHead(v);
    // 15 is the length of the field name with its colon. Each character of the value takes two
    // bytes, so an even length shows that the cut fell between characters.
    const std::size_t start = head.find("Tessaran-Title:") + 15;
    const std::size_t end = head.find("\r\n", start);
    EXPECT_EQ(0u, (end - start) % 2);
}

TEST(Corvalune2Frames, WholeFramesAndTheTitleOfMetadataFrames) {
    // A frame adds 7 bytes to its payload, so these take 10 and 17 bytes, 27 together. Given 26
    // bytes only the first is whole; given 9 or 5, none is.
    const std::string frames = tess::frame(0x7000, "abc") + tess::frame(0x7000, std::string(10, 'd'));
    const std::vector<uint8_t> bytes(frames.begin(), frames.end());
    struct Case {
        std::size_t n, want;
    } cases[] = {{bytes.size(), bytes.size()}, {bytes.size() - 1, 10}, {10, 10}, {9, 0}, {5, 0}};
    for (const Case &c : cases)
        EXPECT_EQ(c.want, protocol_corvalune2Client::wholeFramesLength(bytes.data(), c.n)) << c.n;

    std::string cached;
    for (const std::string &f : tess::fragments(0x3902, 1, tess::titleDocument("Artist", "Song"), 60))
        cached += f;
    EXPECT_EQ("Artist - Song", protocol_corvalune2Client::titleOfMetadataFrames({cached.begin(), cached.end()}));
    // A document that breaks off gives an empty title, not a partial one, just as no frames at all
    // do.
    const std::string broken = tess::fragments(0x3902, 1, "<metadata><TIT2>x", 100)[0];
    EXPECT_EQ("", protocol_corvalune2Client::titleOfMetadataFrames({broken.begin(), broken.end()}));
    EXPECT_EQ("", protocol_corvalune2Client::titleOfMetadataFrames({}));
}

} // namespace

TEST(Corvalune2Client, MovedStreamWithoutASourceRedirectsOnlyWhenClientsAreLogged) {
    gConfig.resetAll();
    refusalMemory::global().reset();
    gConfig.m_streammovedurl.set(1, "moved.example/live");
    // No source is started, so logclients alone decides between the redirect, the same text that
    // version 1 listeners get, and the 404.
    for (bool logClients : {false, true}) {
        gConfig.setOptionByName("logclients", logClients ? "1" : "0");
        testPeers::listenerDriver<protocol_corvalune2Client> d(
            testPeers::request("/stream/1/", {{"user-agent", "Tessaran/2.1 Player"}}));
        d.pump(100000);
        EXPECT_EQ(d.received, logClients ? corvalune1Response::redirect("http://moved.example/live")
                                         : "HTTP/1.1 404 Not Found\r\nConnection:close\r\n\r\n");
        EXPECT_TRUE(d.peerClosed());
    }
    refusalMemory::global().reset();
    gConfig.resetAll();
}
