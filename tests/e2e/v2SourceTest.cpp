// v2 (Tessaran) encoders and v2 players against the real binary: the handshake's exact replies, the
// configuration's limits, the data phase with metadata, art and file transfers, and what players receive.
#include "e2eServer.h"
#include "tessEncoder.h"

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using tess::replyFrame;

const std::string kKey = "e2ecipherkey";

std::vector<std::string> v2Options(std::vector<std::string> more = {}) {
    more.push_back("tesscipherkey=" + kKey);
    return more;
}

// Frames of a payload each, for audio that a test can recognise byte for byte.
std::string audioBytes(std::size_t n, char seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>(seed + i % 97);
    return s;
}

// A v2 player's request for stream 1.
std::string v2PlayerRequest() { return "GET /stream/1/ HTTP/1.0\r\nUser-Agent: Tessaran/2.1 TestPlayer\r\n\r\n"; }

TEST(V2Source, CipherExchangeAnswersTheKeyAndAcceptsTheLogin) {
    e2e::e2eServer server(v2Options());
    tess::encoder enc(server.basePort);
    EXPECT_EQ(replyFrame(0x1009, "ACK:" + kKey), enc.request(0x1009, "2.1"));
    EXPECT_EQ(replyFrame(0x1001, "ACK:2.1:Allow"), enc.request(0x1001, enc.loginPayload(1, "dj", "secret", kKey)));
    // A cipher request of another version is refused, yet the login is still read.
    tess::encoder old(server.basePort);
    EXPECT_EQ(replyFrame(0x1009, "NAK:Version Error"), old.request(0x1009, "2.0"));
    EXPECT_EQ(replyFrame(0x1001, "ACK:2.1:Allow"), old.request(0x1001, old.loginPayload(1, "", "secret", kKey)));
    EXPECT_TRUE(server.waitForLine("Cipher request has bad version (2.0)"));
}

TEST(V2Source, RefusedLoginsGetTheirReplyAndAreClosed) {
    e2e::e2eServer server(v2Options({"streammovedurl_5=http://elsewhere.example/"}));
    const std::string user = tess::encipherHex("dj", kKey);
    const std::string good = tess::encipherHex("secret", kKey);
    struct Case {
        uint16_t type;
        std::string payload, reply, logText;
    } cases[] = {
        {0x1001, "2.1", "NAK:2.1:Parse Error", "Bad tess packet 4097. No version field."},
        {0x1001, "2.0:1:" + user + ":" + good, "NAK:2.1:Version Error",
         "Tess version of type 2.0 is not accepted. Expecting 2.1"},
        {0x1001, "2.1:1", "NAK:2.1:Parse Error", "Bad tess packet 4097. No SID field."},
        {0x1001, "2.1:0:" + user + ":" + good, "NAK:2.1:Stream ID Error",
         "Bad Stream ID (0). Stream ID cannot be below 1 or above 2147483647."},
        {0x1001, "2.1:abc:" + user + ":" + good, "NAK:2.1:Stream ID Error", "Bad Stream ID (0)."},
        {0x1001, "2.1:5:" + user + ":" + good, "NAK:2.1:Deny",
         "Source rejected. Stream is configured as having moved."},
        {0x1001, "2.1:1:" + user, "NAK:2.1:Parse Error", "Bad tess packet 4097. No UID field."},
        {0x1001, "2.1:1:" + user.substr(1) + ":" + good, "NAK:2.1:Parse Error",
         "Bad username format. Size of parameters not matching the protocol."},
        {0x1001, "2.1:1:" + user + ":" + good + "0", "NAK:2.1:Parse Error",
         "Bad password format. Size of parameters not matching the protocol."},
        {0x1001, "2.1:1:" + user + ":" + tess::encipherHex("wrong", kKey), "NAK:2.1:Deny",
         "Corvalune 2 source connection denied for user (dj) on stream #1. Bad password."},
        {0x1001, "2.1:1::", "NAK:2.1:Deny",
         "Corvalune 2 source connection denied on stream #1. Empty password not allowed."},
        {0x1002, "1:1", "NAK:2.1:Sequence Error", "Out of sequence tess packet. Got 4098 but expected 4097"},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.payload);
        // Each from its own address: a refusal of an address refused a moment ago would be held and counted.
        const std::string address = "127.0.2." + std::to_string(++n);
        tess::encoder enc(server.basePort, std::chrono::milliseconds(10000), address.c_str());
        ASSERT_EQ(kKey, enc.cipherKey());
        EXPECT_EQ(replyFrame(c.type, c.reply), enc.request(c.type, c.payload));
        EXPECT_TRUE(enc.closedByServer());
        EXPECT_TRUE(server.waitForLine(c.logText));
    }
}

TEST(V2Source, StreamsOutsideTheConfigurationAreRefusedWhenConfigurationsAreRequired) {
    e2e::e2eServer server(v2Options({"requirestreamconfigs=1", "streamid_1=1"}));
    tess::encoder configured(server.basePort);
    EXPECT_EQ(replyFrame(0x1001, "ACK:2.1:Allow"), configured.login(1, "dj", "secret"));
    tess::encoder other(server.basePort);
    EXPECT_EQ(replyFrame(0x1001, "NAK:2.1:Stream ID Error"), other.login(2, "dj", "secret"));
    EXPECT_TRUE(server.waitForLine("Source rejected. Stream 2 must be defined in config file."));
}

TEST(V2Source, ConfigurationPacketsAndTheirLimits) {
    e2e::e2eServer server(v2Options({"maxbitrate=192000", "tess2sourcedebug=1"}));
    tess::encoder enc(server.basePort);
    ASSERT_EQ(replyFrame(0x1001, "ACK:2.1:Allow"), enc.login(1, "dj", "secret"));
    struct Case {
        uint16_t type;
        std::string payload, reply;
    } cases[] = {
        {0x1008, "100:300", "ACK:300"},
        {0x1008, "100:200", "NAK:Payload Size Error"},
        {0x1008, "16378:0", "NAK:Payload Size Error"},
        {0x1008, "16377:1", "ACK:16377"},
        {0x1008, "16377", "NAK:Parse Error"},
        {0x1003, "8192:4096", "ACK:8192"},
        {0x1003, "8192", "NAK:Parse Error"},
        {0x1002, "128000", "NAK:Parse Error"},
        {0x1002, "128000:192000", "ACK"},
        {0x1040, "mp3", "ACK"},
        {0x1100, "Name", "ACK"},
        {0x1007, "x", "ACK"},
        {0x1234, "", "NAK:Sequence Error"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.payload);
        EXPECT_EQ(replyFrame(c.type, c.reply), enc.request(c.type, c.payload));
    }
    EXPECT_TRUE(server.waitForLine("Bad max payload size of 200"));
    EXPECT_TRUE(server.waitForLine("max payload size 1=100 max payload size 2=300"));
    EXPECT_TRUE(server.waitForLine("original mime type=mp3"));
    EXPECT_TRUE(server.waitForLine("mime type=audio/mpeg"));
    EXPECT_TRUE(server.waitForLine("Unknown or out of sequence packet 4660"));
    // Above the limit the source is refused and closed.
    EXPECT_EQ(replyFrame(0x1002, "NAK:Bit Rate Error"), enc.request(0x1002, "128000:256000"));
    EXPECT_TRUE(enc.closedByServer());
    EXPECT_TRUE(server.waitForLine("Source rejected. Only bitrates up to 192000bps are allowed - detected 256000bps."));
}

TEST(V2Source, TheHundredAndFirstPacketAfterAHundredRefusalsEndsTheConfiguration) {
    e2e::e2eServer server(v2Options());
    tess::encoder enc(server.basePort);
    ASSERT_EQ(replyFrame(0x1001, "ACK:2.1:Allow"), enc.login(1, "dj", "secret"));
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(replyFrame(0x1234, "NAK:Sequence Error"), enc.request(0x1234, "")) << i;
    EXPECT_EQ(replyFrame(0x1100, "NAK:Sequence Error"), enc.request(0x1100, "Name"));
    EXPECT_TRUE(enc.closedByServer());
    EXPECT_TRUE(server.waitForLine("NAK limit reached."));
}

TEST(V2Source, FramesBeyondTheAnnouncedPayloadSizeEndTheSource) {
    e2e::e2eServer server(v2Options());
    tess::encoder enc(server.basePort);
    tess::streamSettings s;
    s.payloadSizes = "256:256";
    ASSERT_TRUE(enc.start(1, "secret", s));
    EXPECT_TRUE(enc.send(0x7000, std::string(256, 'a'))); // at the bound: taken
    EXPECT_TRUE(enc.send(0x7000, std::string(257, 'b')));
    EXPECT_TRUE(enc.closedByServer());
    EXPECT_TRUE(server.waitForLine("Tess packet is too large [got: 264 bytes, max: 263 bytes]"));
}

TEST(V2Source, SecondSourceOnTheStreamIsRefusedAndTheDisconnectIsLogged) {
    e2e::e2eServer server(v2Options());
    {
        tess::encoder first(server.basePort);
        ASSERT_TRUE(first.start(1, "secret"));
        tess::encoder second(server.basePort);
        ASSERT_EQ(replyFrame(0x1001, "ACK:2.1:Allow"), second.login(1, "dj2", "secret"));
        EXPECT_EQ(replyFrame(0x1004, "NAK:Stream In Use"), second.configure(tess::streamSettings()));
        EXPECT_TRUE(second.closedByServer());
        EXPECT_TRUE(server.waitForLine("Source rejected. A source is already connected."));
        // In the data phase a standby is an unsupported packet; a frame of the 0x2000 class is logged unanswered.
        EXPECT_EQ(replyFrame(0x1004, "NAK:Unsupported packet type"), first.request(0x1004, ""));
        ASSERT_TRUE(first.send(0x2000, "x"));
        EXPECT_EQ(replyFrame(0x1006, "ACK"), first.request(0x1006, ""));
        EXPECT_TRUE(server.waitForLine("Unknown or out of sequence packet 8192"));
    }
    EXPECT_TRUE(server.waitForLine("[SRC 127.0.0.1 sid=1] Corvalune 2 source disconnected."));
}

// A v2 player: the head, then whole frames, the cached title first.
TEST(V2Listener, HeadThenCachedMetadataThenWholeAudioFrames) {
    e2e::e2eServer server(v2Options());
    tess::encoder enc(server.basePort);
    tess::streamSettings s;
    s.genre = "Misc";
    ASSERT_TRUE(enc.start(1, "secret", s));
    const std::string doc = tess::titleDocument("Artist", "Song");
    ASSERT_TRUE(enc.metadata(0x3902, doc));
    const std::string audio = audioBytes(40000, 'a');
    ASSERT_TRUE(enc.audio(audio, 0x7000, 4000));
    ASSERT_TRUE(enc.roundTrip()); // the audio is in the ring: the player starts at its first frame
    ASSERT_TRUE(server.waitForLine("Title update [Artist - Song]"));

    e2e::clientConnection player(server.basePort);
    ASSERT_TRUE(player.send(v2PlayerRequest()));
    const std::string head = tess::readHead(player.fd);
    const std::string want =
        "HTTP/1.1 200 OK\r\nServer:Tessaran/2.1 Corvalune v" + std::string("2.6.1.28") +
        "/armv6(rpi)\r\nContent-Type:misc/tessaran\r\nicy-pub:0\r\nTessaran-SID:1\r\n"
        "Tessaran-Bitrate:128000\r\nTessaran-Title:V2 Radio\r\nTessaran-Genre:Misc\r\n"
        "Tessaran-URL:http://v2.example/\r\nTessaran-Max-Msg:16377\r\nTessaran-Class-Type:7000\r\n\r\n";
    EXPECT_EQ(want, head);
    // What the player gets after the head splits into whole frames: the title document first, then audio.
    std::string body;
    std::vector<tess::parsedFrame> frames;
    for (int i = 0; i < 50 && (frames.empty() || frames.size() < 3); ++i) {
        body += tess::readFrame(player.fd, 2000ms);
        frames.clear();
        ASSERT_TRUE(tess::splitFrames(body, frames));
    }
    ASSERT_GE(frames.size(), 3u);
    EXPECT_EQ(0x3902, frames[0].type);
    EXPECT_EQ(doc, frames[0].payload.substr(6));
    std::string played;
    for (std::size_t i = 1; i < frames.size(); ++i) {
        EXPECT_EQ(0x7000, frames[i].type);
        played += frames[i].payload;
    }
    EXPECT_NE(std::string::npos, audio.find(played));
    // Live frames keep coming whole.
    const std::string more = audioBytes(20000, 'k');
    ASSERT_TRUE(enc.audio(more, 0x7000, 5000));
    std::string livePayloads;
    for (int i = 0; i < 40 && livePayloads.find(more) == std::string::npos; ++i) {
        const std::string f = tess::readFrame(player.fd, 5000ms);
        frames.clear();
        ASSERT_TRUE(tess::splitFrames(f, frames));
        ASSERT_EQ(1u, frames.size()) << i << " " << livePayloads.size();
        livePayloads += frames[0].payload;
    }
    EXPECT_NE(std::string::npos, livePayloads.find(more));
    EXPECT_TRUE(server.waitForLine("Corvalune 2 client connection accepted. User-Agent: `Tessaran/2.1 TestPlayer'"));
    // Its access-log line names the title of the frames it played.
    player.close();
    // A player that left is noticed at the next send.
    for (int i = 0; i < 20 && !server.waitForLine("Corvalune 2 client connection closed (", 500ms); ++i)
        ASSERT_TRUE(enc.audio(audioBytes(20000, 'm'), 0x7000, 5000));
    EXPECT_NE(std::string::npos, server.console().find("Corvalune 2 client connection closed ("));
    std::string w3c;
    for (int i = 0; i < 100 && w3c.find("/stream?title=Artist") == std::string::npos; ++i) {
        std::this_thread::sleep_for(50ms);
        w3c = server.dir.read("w3c.log");
    }
    EXPECT_NE(std::string::npos, w3c.find("/stream?title=Artist")) << w3c;
}

// A new player's first frames: the title, the station picture, the playing picture, then audio.
TEST(V2Listener, CachedArtFollowsTheTitleInItsOrder) {
    e2e::e2eServer server(v2Options({"corvalune2clientdebug=1", "tess2sourcedebug=1"}));
    tess::encoder enc(server.basePort);
    ASSERT_TRUE(enc.start(1, "secret"));
    const std::string station(20000, 's'), playing(3000, 'p');
    ASSERT_TRUE(enc.metadata(0x4001, station, 3));
    ASSERT_TRUE(enc.metadata(0x4100, playing, 4));
    ASSERT_TRUE(enc.metadata(0x3902, tess::titleDocument("A", "B")));
    ASSERT_TRUE(enc.audio(audioBytes(8000, 'w'), 0x7000, 4000));
    ASSERT_TRUE(enc.roundTrip()); // the audio is in the ring: the player starts at its first frame
    ASSERT_TRUE(server.waitForLine("Got complete metadata message type=0x4001 [20000 bytes] id=3 span=2"));
    ASSERT_TRUE(server.waitForLine("Got complete metadata message type=0x4100 [3000 bytes] id=4 span=1"));
    ASSERT_TRUE(server.waitForLine("Got complete metadata message type=0x3902"));

    e2e::clientConnection player(server.basePort);
    ASSERT_TRUE(player.send(v2PlayerRequest()));
    ASSERT_NE("", tess::readHead(player.fd));
    std::vector<uint16_t> types;
    std::string art;
    for (int i = 0; i < 6; ++i) {
        std::vector<tess::parsedFrame> frames;
        ASSERT_TRUE(tess::splitFrames(tess::readFrame(player.fd), frames));
        ASSERT_EQ(1u, frames.size()) << ::testing::PrintToString(types);
        types.push_back(frames[0].type);
        if (frames[0].type == 0x4001)
            art += frames[0].payload.substr(6);
    }
    const std::vector<uint16_t> want = {0x3902, 0x4001, 0x4001, 0x4100, 0x7000, 0x7000};
    EXPECT_EQ(want, types);
    EXPECT_EQ(station, art);
    EXPECT_TRUE(server.waitForLine("state_SendCachedStreamAlbumArtsending stream albumart: 20026 bytes, mime type: 1"));

    // An empty playing picture clears it: the next player gets the title and the station picture only.
    ASSERT_TRUE(enc.metadata(0x4100, "", 5));
    ASSERT_TRUE(server.waitForLine("Got complete metadata message type=0x4100 [0 bytes] id=5 span=1"));
    ASSERT_TRUE(enc.roundTrip()); // the picture is cleared after that line is logged
    e2e::clientConnection next(server.basePort);
    ASSERT_TRUE(next.send(v2PlayerRequest()));
    ASSERT_NE("", tess::readHead(next.fd));
    types.clear();
    for (int i = 0; i < 4; ++i)
        types.push_back(tess::be16(tess::readFrame(next.fd), 2));
    const std::vector<uint16_t> cleared = {0x3902, 0x4001, 0x4001, 0x7000};
    EXPECT_EQ(cleared, types);
}

// A player that arrives before the first audio frame still gets the title and both pictures first, not the frames
// the source put into the ring ahead of the audio.
TEST(V2Listener, APlayerArrivingBeforeTheAudioGetsTheTitleAndPicturesFirst) {
    e2e::e2eServer server(v2Options({"corvalune2clientdebug=1"}));
    tess::encoder enc(server.basePort);
    ASSERT_TRUE(enc.start(1, "secret"));
    ASSERT_TRUE(enc.metadata(0x4001, std::string(20000, 's'), 3));
    ASSERT_TRUE(enc.metadata(0x4100, std::string(3000, 'p'), 4));
    ASSERT_TRUE(enc.metadata(0x3902, tess::titleDocument("A", "B")));
    ASSERT_TRUE(enc.roundTrip());

    e2e::clientConnection player(server.basePort);
    ASSERT_TRUE(player.send(v2PlayerRequest()));
    ASSERT_NE("", tess::readHead(player.fd));
    ASSERT_TRUE(server.waitForLine("resetReadPtrreadPtr=")); // its start is chosen while the ring holds no audio
    ASSERT_TRUE(enc.audio(audioBytes(8000, 'w'), 0x7000, 4000));
    std::vector<uint16_t> types;
    for (std::string f; types.size() < 7 && !(f = tess::readFrame(player.fd)).empty();)
        types.push_back(tess::be16(f, 2));
    // The cached title, station picture (two fragments) and playing picture; then the ring: the title the source
    // sent goes out again in front of the first audio frame.
    const std::vector<uint16_t> want = {0x3902, 0x4001, 0x4001, 0x4100, 0x3902, 0x7000, 0x7000};
    EXPECT_EQ(want, types);
}

// A player that falls more than a ring behind is moved on to a new start, and what it gets is still whole frames.
TEST(V2Listener, APlayerOvertakenByTheWriterStillGetsWholeFrames) {
    e2e::e2eServer server(v2Options());
    tess::encoder enc(server.basePort);
    ASSERT_TRUE(enc.start(1, "secret"));
    // Each packet begins with its number.
    auto packet = [](int i) {
        char number[8];
        std::snprintf(number, sizeof number, "%06d", i);
        return std::string(number) + std::string(15000 + i % 1000, static_cast<char>('a' + i % 20));
    };
    ASSERT_TRUE(enc.send(0x7000, packet(0)));
    e2e::clientConnection player(server.basePort, "127.0.0.1", 4096);
    ASSERT_TRUE(player.send(v2PlayerRequest()));
    ASSERT_NE("", tess::readHead(player.fd));
    // About eight megabytes while the player reads nothing: more than the socket buffers hold, many times the ring.
    const int packets = 560;
    for (int i = 1; i < packets; ++i)
        ASSERT_TRUE(enc.send(0x7000, packet(i)));
    std::string got;
    for (std::string more; !(more = player.readBytes(1 << 20, 500ms)).empty();)
        got += more;
    std::vector<tess::parsedFrame> frames;
    ASSERT_TRUE(tess::splitFrames(got, frames)) << got.size();
    int last = -1;
    bool jumped = false;
    for (const tess::parsedFrame &f : frames) {
        ASSERT_EQ(0x7000, f.type);
        const int index = std::atoi(f.payload.substr(0, 6).c_str());
        EXPECT_EQ(packet(index), f.payload);
        EXPECT_GT(index, last);
        jumped = jumped || (last >= 0 && index > last + 1);
        last = index;
    }
    EXPECT_EQ(packets - 1, last);
    EXPECT_TRUE(jumped) << "the player was never overtaken";
}

TEST(V2Listener, RefusalsOfAStreamWithoutSourceAndAFullServer) {
    e2e::e2eServer server(v2Options({"maxuser=1"}));
    {
        e2e::clientConnection player(server.basePort);
        ASSERT_TRUE(player.send(v2PlayerRequest()));
        EXPECT_EQ("HTTP/1.1 404 Not Found\r\nConnection:close\r\n\r\n", player.readToClose());
    }
    tess::encoder enc(server.basePort);
    ASSERT_TRUE(enc.start(1, "secret"));
    ASSERT_TRUE(enc.audio(audioBytes(8000, 'z')));
    e2e::clientConnection first(server.basePort);
    ASSERT_TRUE(first.send(v2PlayerRequest()));
    ASSERT_NE("", tess::readHead(first.fd));
    e2e::clientConnection second(server.basePort);
    ASSERT_TRUE(second.send(v2PlayerRequest()));
    EXPECT_EQ("HTTP/1.1 503 Server limit reached\r\nConnection:close\r\n\r\n", second.readToClose());
}

TEST(V2Listener, LongStreamTextsAreCutSoTheHeadStaysWhole) {
    e2e::e2eServer server(v2Options());
    tess::encoder enc(server.basePort);
    tess::streamSettings s;
    s.name = std::string(3000, 'n');
    s.url = "http://" + std::string(3000, 'u');
    ASSERT_TRUE(enc.start(1, "secret", s));
    ASSERT_TRUE(enc.audio(audioBytes(4000, 'q')));
    e2e::clientConnection player(server.basePort);
    ASSERT_TRUE(player.send(v2PlayerRequest()));
    const std::string head = tess::readHead(player.fd);
    EXPECT_LE(head.size(), 1023u);
    EXPECT_EQ("\r\n\r\n", head.substr(head.size() - 4));
    EXPECT_NE(std::string::npos, head.find("Tessaran-Genre:Test\r\n"));
    EXPECT_NE(std::string::npos, head.find("Tessaran-Class-Type:7000\r\n"));
    const std::string first = tess::readFrame(player.fd);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(0x7000, tess::be16(first, 2));
}

// A v1 player of a v2-fed stream: the audio payloads as one unbroken run, the title from the v2 metadata.
TEST(V2Source, V1ListenerGetsTheAudioRunAndTheTitle) {
    e2e::e2eServer server(v2Options());
    tess::encoder enc(server.basePort);
    ASSERT_TRUE(enc.start(1, "secret"));
    ASSERT_TRUE(enc.metadata(0x3902, tess::titleDocument("Band", "Tune")));
    const std::string audio = audioBytes(30000, 'A');
    ASSERT_TRUE(enc.audio(audio, 0x7000, 3000));
    ASSERT_TRUE(server.waitForLine("Title update [Band - Tune]"));
    e2e::clientConnection player(server.basePort);
    ASSERT_TRUE(player.send(e2e::listenerRequest("Icy-MetaData:1\r\n")));
    const std::string head = tess::readHead(player.fd);
    ASSERT_NE(std::string::npos, head.find("icy-metaint:8192\r\n")) << head;
    const std::string body = player.readBytes(8192 + 1 + 48, 5000ms);
    ASSERT_GE(body.size(), 8192u + 1);
    EXPECT_NE(std::string::npos, audio.find(body.substr(0, 8192)));
    const std::string block = body.substr(8193, static_cast<uint8_t>(body[8192]) * 16);
    EXPECT_EQ(0u, block.find("StreamTitle='Band - Tune';")) << block;
}

TEST(V2Source, IntroTransferReachesNewPlayersOnlyWhenComplete) {
    e2e::e2eServer server(v2Options());
    tess::encoder enc(server.basePort);
    ASSERT_TRUE(enc.start(1, "secret"));
    ASSERT_TRUE(enc.audio(audioBytes(4000, 'l')));
    const std::string intro = audioBytes(10000, 'I');
    struct Case {
        std::string payload, reply;
    } refusals[] = {{"intro", "NAK:Parse Error"},
                    {"jingle:10", "NAK:Type Error"},
                    {"intro:-5", "NAK:Size Error"},
                    {"backup:30000001", "NAK:Size Error"}};
    for (const Case &c : refusals) {
        SCOPED_TRACE(c.payload);
        EXPECT_EQ(replyFrame(0x1050, c.reply), enc.request(0x1050, c.payload));
    }
    // Half of the file: new players get no intro yet.
    EXPECT_EQ(replyFrame(0x1050, "ACK"), enc.request(0x1050, "INTRO:" + std::to_string(intro.size())));
    ASSERT_TRUE(enc.send(0x1051, intro.substr(0, 5000)));
    ASSERT_EQ(replyFrame(0x1006, "ACK"), enc.request(0x1006, "")); // a round trip: the half has been taken
    {
        e2e::clientConnection player(server.basePort);
        ASSERT_TRUE(player.send(v2PlayerRequest()));
        ASSERT_NE("", tess::readHead(player.fd));
        const std::string f = tess::readFrame(player.fd);
        ASSERT_FALSE(f.empty());
        EXPECT_EQ(std::string::npos, intro.find(f.substr(6, f.size() - 7)));
    }
    // The rest, with more than announced: cut to the announced size.
    ASSERT_TRUE(enc.send(0x1051, intro.substr(5000) + "extra"));
    ASSERT_TRUE(server.waitForLine("Received too many bytes during special file transfer for intro."));
    ASSERT_TRUE(server.waitForLine("Intro file transfer complete."));
    e2e::clientConnection player(server.basePort);
    ASSERT_TRUE(player.send(v2PlayerRequest()));
    ASSERT_NE("", tess::readHead(player.fd));
    std::string got;
    std::vector<tess::parsedFrame> frames;
    while (got.size() < intro.size()) {
        const std::string f = tess::readFrame(player.fd, 3000ms);
        ASSERT_FALSE(f.empty());
        frames.clear();
        ASSERT_TRUE(tess::splitFrames(f, frames));
        got += frames[0].payload;
    }
    EXPECT_EQ(intro, got.substr(0, intro.size()));
}

} // namespace

namespace {

// Unfinished intro and backup transfers of all sources together hold at most 64,000,000 announced bytes: a start
// beyond that is refused like a file that is too big, and what a transfer held is given back when it completes, is
// replaced by a new start, or its source leaves.
TEST(V2Source, UnfinishedSpecialFilesOfAllSourcesAreBoundedInAll) {
    e2e::e2eServer server(v2Options({"streamid_1=1", "streamid_2=2", "streamid_3=3"}));
    std::vector<std::unique_ptr<tess::encoder>> enc;
    for (int sid = 1; sid <= 3; ++sid) {
        enc.push_back(std::make_unique<tess::encoder>(server.basePort));
        ASSERT_TRUE(enc.back()->start(sid, "secret")) << sid << server.console();
    }
    struct Step {
        std::size_t source; // 0-based
        std::string payload, reply;
    };
    auto run = [&](const std::vector<Step> &steps) {
        for (const Step &s : steps)
            EXPECT_EQ(replyFrame(0x1050, s.reply), enc[s.source]->request(0x1050, s.payload))
                << s.source << " " << s.payload;
    };
    run({{0, "intro:30000000", "ACK"},
         {1, "intro:30000000", "ACK"},
         {2, "intro:10000000", "NAK:Size Error"},
         {2, "intro:4000000", "ACK"}}); // fits exactly
    const std::string chunk(16000, 'i');
    for (std::size_t sent = 0; sent < 4000000; sent += chunk.size())
        ASSERT_TRUE(enc[2]->send(0x1051, chunk));
    ASSERT_TRUE(server.waitForLine("[SRC 127.0.0.1 sid=3] Intro file transfer complete.")) << server.console();
    EXPECT_TRUE(server.waitForLine("Bad special file size 10000000. Unfinished special file transfers already hold "
                                   "60000000 of 64000000 bytes."))
        << server.console();
    run({{2, "backup:4000000", "ACK"},           // the completed intro gave its share back
         {0, "intro:0", "ACK"},                  // clearing drops source 1's unfinished intro
         {0, "backup:30000000", "ACK"},          // 64,000,000 again
         {2, "intro:4000001", "NAK:Size Error"}, // a refusal also ends source 3's own unfinished backup
         {2, "intro:30000000", "NAK:Size Error"}});
    enc[1].reset(); // source 2 leaves with its unfinished intro
    ASSERT_TRUE(server.waitForLine("[SRC 127.0.0.1 sid=2] Corvalune 2 source disconnected.")) << server.console();
    run({{2, "intro:30000000", "ACK"}});
}

} // namespace
