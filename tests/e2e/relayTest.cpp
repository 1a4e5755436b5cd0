// Relays end to end: the real binary pulling streams from another instance of itself and from small fake upstream
// servers, with listeners reading what it relays; ffmpeg as an upstream that answers chunked, ffprobe as a player.
#include "childProgram.h"
#include "e2eServer.h"
#include "fakeUpstream.h"
#include "tessEncoder.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testPeers::fakeUpstream;

// SecondInstanceRelaysTheFirstThroughItsBackupAndBack looks for these same four fields in the head
// that the second server gives its listener, so a change here has to be made there too. The empty
// line at the end closes the header block.
const std::string kEncoderHeaders =
    "icy-name:Chain FM\r\nicy-genre:Jazz\r\nicy-br:128\r\ncontent-type:audio/mpeg\r\n\r\n";

// An encoder's pace for the relay chains: pieces of 1 KB, four times as fast as 128 kbit/s, so that a listener has
// its 100 KB in under two seconds while the rings (two seconds of audio at this pace) never overtake it.
const e2e::encoderWrites kChainWrites{1024, std::chrono::microseconds(16000)};

// ffprobe, as a player, reads the relaying server's stream: an MP3 audio stream under the station's name.
void expectPlayedAsMp3(e2e::e2eServer &b, const std::string &stationName) {
    // With -icy 1 the player asks for in-band metadata, which is how the station's name reaches
    // ffprobe as the format tag icy-name. nw=1 drops the section wrappers, so the output is bare
    // key=value lines.
    e2e::childProgram ffprobe({"ffprobe", "-v", "error", "-icy", "1", "-show_entries",
                               "format_tags=icy-name:stream=codec_type,codec_name", "-of", "default=nw=1",
                               b.streamUrl()},
                              "/dev/null", b.dir.file("ffprobe.out"));
    // The relayed stream has no end of its own, but ffprobe leaves once it has recognised the
    // format; running into the 20 seconds therefore means it found no usable audio.
    EXPECT_EQ(0, ffprobe.waitExit(20s));
    const std::string out = ffprobe.output(b.dir);
    EXPECT_NE(std::string::npos, out.find("TAG:icy-name=" + stationName + "\n")) << out;
    // ffprobe prints fields in its own order, codec_name before codec_type, although the request
    // above lists them the other way round. Searching for both lines as one text ties them to the
    // same stream.
    EXPECT_NE(std::string::npos, out.find("codec_name=mp3\ncodec_type=audio\n")) << out;
}

// Sends the counting pattern from a thread until stopped or the peer goes.
class patternFeeder {
public:
    // The thread keeps a reference to the connection, not a copy, so the connection must outlive
    // the feeder. Tests that drop both reset the feeder first.
    explicit patternFeeder(e2e::clientConnection &to)
        : m_thread([this, &to] {
              // The position runs on from piece to piece, so the pattern has no seam where one
              // piece ends and the next begins; longestRun depends on that.
              uint64_t position = 0;
              while (!m_stop) {
                  std::string piece(kChainWrites.piece, '\0');
                  for (char &c : piece)
                      c = static_cast<char>(testPeers::patternByte(position++));
                  if (!to.sendAudio(piece, kChainWrites))
                      return;
              }
          }) {}
    // The flag is looked at between pieces, so join waits for the send in progress at the most.
    // Without the join, destroying a running std::thread would end the whole test program.
    ~patternFeeder() {
        m_stop = true;
        m_thread.join();
    }

private:
    // Members are initialised in the order they are declared, and the thread starts running inside
    // the constructor. The flag has to stand before the thread, or the loop could read it before
    // it is set.
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// A v1 listener with in-band titles: the response head, then the audio with the title blocks taken out.
struct v1Listener {
    // The order of steps matters: the interval must be known before the first audio byte goes to
    // take, because take counts towards the first title block from there. Bytes that came in
    // together with the head are therefore held back in early and fed in last.
    explicit v1Listener(int port, int sid = 1) : c(port) {
        c.send("GET /stream/" + std::to_string(sid) +
               "/ HTTP/1.0\r\nUser-Agent: TestPlayer/1.0\r\nIcy-MetaData:1\r\n\r\n");
        head = c.readUntil("\r\n\r\n");
        const std::size_t end = head.find("\r\n\r\n");
        const std::string early = end == std::string::npos ? std::string() : head.substr(end + 4);
        // The head keeps its closing empty line, so a search for a field with its line end also
        // finds the last field. If the end of the head never came, all that was read stays in head
        // and no audio is taken from it.
        head = head.substr(0, end == std::string::npos ? head.size() : end + 4);
        const std::size_t at = head.find("icy-metaint:");
        // 12 is the length of "icy-metaint:", and stoi stops at the carriage return after the
        // digits. Without the field the interval is 0, which makes take treat everything as audio.
        metaint = at == std::string::npos ? 0 : std::stoi(head.substr(at + 12));
        for (const char ch : early)
            take(static_cast<uint8_t>(ch));
    }
    // Reads until at least n more audio bytes have come (or the limit passes).
    void readAudio(std::size_t n, std::chrono::milliseconds limit = e2e::waitLimit) {
        // The target counts audio bytes only. Title blocks use up part of each read, so the loop
        // asks again for what is still missing: from a fresh start with an interval of 4096 and an
        // empty block, a read of 5000 bytes yields 4999 audio bytes, and the next one asks for 1.
        // Callers have to check the size themselves, as the limit or a closed connection ends the
        // loop early without an error.
        const auto end = std::chrono::steady_clock::now() + limit;
        const std::size_t want = audio.size() + n;
        while (audio.size() < want && std::chrono::steady_clock::now() < end && !c.closed) {
            for (const char ch : c.readBytes(want - audio.size(), 200ms))
                take(static_cast<uint8_t>(ch));
        }
    }
    // Takes the stream apart one byte at a time and keeps its place in the members, so a title
    // block may be split between two reads, or between the head and the first read. The parameter
    // is unsigned because a length byte of 128 or more would turn negative as a plain char on many
    // platforms.
    void take(uint8_t b) {
        switch (mode) {
        case audioBytes:
            audio.push_back(static_cast<char>(b));
            // An interval of 0 stops the test before the counter is touched, so such a stream
            // never leaves the audio state. With 8192, the 8192nd audio byte resets the counter
            // and the byte after it is read as a length.
            if (metaint > 0 && ++sinceBlock == metaint) {
                sinceBlock = 0;
                mode = lengthByte;
            }
            break;
        case lengthByte:
            // The length is given in units of 16 bytes: a value of 2 announces 32 bytes, and the
            // largest, 255, announces 4080.
            blockLeft = b * 16;
            block.clear();
            // A length of 0 means there is no new title, and audio follows at once. Entering
            // blockBytes with nothing left would swallow an audio byte and count below zero.
            mode = blockLeft > 0 ? blockBytes : audioBytes;
            break;
        case blockBytes:
            block.push_back(static_cast<char>(b));
            if (--blockLeft == 0) {
                // The text is padded with zero bytes up to a multiple of 16, and cutting at the
                // first one removes them. A text that fills its block exactly has none; find then
                // returns npos and substr keeps it whole.
                titles.push_back(block.substr(0, block.find('\0')));
                mode = audioBytes;
            }
            break;
        }
    }
    // The longest run of the pattern in the audio, counted in bytes.
    std::size_t longestRun() const {
        // Compares each byte with the one before, so a run may begin anywhere in the pattern; a
        // listener joins wherever the stream happens to be. No audio gives 0, and a single byte
        // gives 1.
        std::size_t best = audio.empty() ? 0 : 1, run = best;
        for (std::size_t i = 1; i < audio.size(); ++i) {
            // The pattern wraps after 250, so 249, 250, 0, 1 is a run of four. 251 does not divide
            // the usual block sizes: a lost piece of 1024 bytes moves the pattern on by 20 and
            // breaks the run, whereas a period of 256 would hide that loss. A loss of exact
            // multiples of 251 bytes goes unnoticed.
            run = static_cast<uint8_t>(audio[i]) == (static_cast<uint8_t>(audio[i - 1]) + 1) % 251 ? run + 1 : 1;
            best = std::max(best, run);
        }
        return best;
    }
    // Compares by part, since an entry holds the whole text of a block. Callers can pass a full
    // StreamTitle field or just words from the title.
    bool sawTitle(const std::string &text) const {
        for (const std::string &t : titles)
            if (t.find(text) != std::string::npos)
                return true;
        return false;
    }
    // Reads on until the title has come in a block (bounded).
    bool waitForTitle(const std::string &text) {
        // Blocks only turn up as audio is read, so waiting means reading on. Each round ends after
        // 20000 audio bytes or one second, which bounds the wait at about 50 seconds. A title
        // collected earlier ends it before the first round.
        for (int i = 0; i < 50 && !sawTitle(text) && !c.closed; ++i)
            readAudio(20000, 1000ms);
        return sawTitle(text);
    }

    // The states follow each other in the stream's own order: an interval of audio, one length
    // byte, then the block if the length is not 0.
    enum { audioBytes, lengthByte, blockBytes } mode = audioBytes;
    e2e::clientConnection c;
    std::string head;
    int metaint = 0;
    int sinceBlock = 0;
    int blockLeft = 0;
    std::string block;
    std::string audio;
    std::vector<std::string> titles;
};

// The fake backup puts its title blocks at 4096 bytes while the server is configured for 8192, so
// the two sides of the server work with different intervals. One listener stays connected
// throughout, through the encoder's audio, the backup's and the encoder's again.
TEST(Relay, EncoderLeavingHandsTheStreamToItsBackupUntilItComesBack) {
    fakeUpstream backup({[] {
        fakeUpstream::answer a;
        a.head =
            "ICY 200 OK\r\nicy-name:Backup FM\r\nicy-br:128\r\ncontent-type:audio/mpeg\r\nicy-metaint:4096\r\n\r\n";
        a.stream = true;
        a.metaint = 4096;
        a.title = "Backup Song";
        return a;
    }()});
    e2e::e2eServer a({"metainterval=8192", "streamid_1=1", "streambackupurl_1=" + backup.url()});
    std::unique_ptr<e2e::clientConnection> encoder = e2e::loginEncoder(a, kEncoderHeaders);
    ASSERT_TRUE(encoder) << a.console();
    std::unique_ptr<patternFeeder> feeder(new patternFeeder(*encoder));
    ASSERT_TRUE(a.waitForLine("[SRC 127.0.0.1 sid=1] Corvalune 1 source connection starting."));
    ASSERT_TRUE(e2e::waitForSource(a)) << a.console();

    v1Listener listener(a.basePort);
    listener.readAudio(50000);
    // readAudio stops 50000 bytes after whatever came with the head, so the run has to cover
    // practically all the audio read; a single gap in the middle fails this.
    EXPECT_GE(listener.longestRun(), 50000u) << a.console();

    // The encoder leaves: the backup takes the stream, and the listener goes on hearing it with its titles.
    feeder.reset();
    // The feeder is already gone here; its thread writes to this connection by reference, so the
    // other order would leave it with a dangling one.
    encoder.reset();
    const std::string backupPrefix = "[BACKUP 127.0.0.1:" + std::to_string(backup.port()) + " sid=1] ";
    ASSERT_TRUE(a.waitForLine("[SRC 127.0.0.1 sid=1] Corvalune 1 source disconnected - trying source backup."));
    ASSERT_TRUE(a.waitForLine(backupPrefix + "Connected to Corvalune 1 source backup.")) << a.console();
    // A title block comes only after a full interval of audio, so seeing the title also shows that
    // audio is flowing from the backup.
    EXPECT_TRUE(listener.waitForTitle("StreamTitle='Backup Song';"));
    // Guards the index below: with no request recorded, reading the first one would be undefined.
    ASSERT_FALSE(backup.requests().empty());
    EXPECT_EQ("GET / HTTP/1.1\r\nHost:127.0.0.1\r\nUser-Agent:Tessaran/2.1 Corvalune Server 2.6.1.28 Relay Backup\r\n"
              "Tessaran transport type:TCP\r\nAccept:*/*\r\nicy-metadata:1\r\n\r\n",
              backup.requests()[0]);

    // The encoder comes back and takes its stream back from the backup; the listener stays.
    encoder = e2e::loginEncoder(a, kEncoderHeaders);
    ASSERT_TRUE(encoder);
    feeder.reset(new patternFeeder(*encoder));
    EXPECT_TRUE(
        a.waitForLine(backupPrefix + "Disconnected from Corvalune 1 source backup - original source connected."))
        << a.console();
    // Size is compared here instead of longestRun, which looks at all the audio since the listener
    // connected and would be satisfied by the first 50000 bytes alone.
    const std::size_t before = listener.audio.size();
    listener.readAudio(50000);
    EXPECT_GE(listener.audio.size(), before + 50000);
    EXPECT_FALSE(listener.c.closed);
}

// Stream 1 has an upstream with title blocks every 1000 bytes, stream 2 one that sends none, and
// the server repacks for its own listeners at 3000.
TEST(Relay, IcyAndHttpUpstreamsWithAndWithoutTitles) {
    fakeUpstream icy({[] {
        fakeUpstream::answer a;
        a.head = "ICY 200 OK\r\nicy-name:Fake ICY\r\nicy-genre:Rock\r\nicy-br:128\r\ncontent-type:audio/mpeg\r\n"
                 "icy-metaint:1000\r\n\r\n";
        a.stream = true;
        a.metaint = 1000;
        a.title = "Upstream Title";
        return a;
    }()});
    fakeUpstream http({[] {
        fakeUpstream::answer a;
        a.head = "HTTP/1.0 200 OK\r\nContent-Type: audio/aacp\r\nicy-name: Plain HTTP\r\nicy-br: 64\r\n\r\n";
        a.stream = true;
        return a;
    }()});
    e2e::e2eServer b({"metainterval=3000", "streamid_1=1", "streamrelayurl_1=" + icy.url("/live"), "streamid_2=2",
                      "streamrelayurl_2=" + http.url()});
    ASSERT_TRUE(icy.waitForRequests(1));
    // The whole request is compared, so the order and spelling of its fields are fixed too. The
    // agent ends in "Relay" here, and in "Relay Backup" when a backup is dialled.
    EXPECT_EQ("GET /live HTTP/1.1\r\nHost:127.0.0.1\r\nUser-Agent:Tessaran/2.1 Corvalune Server 2.6.1.28 Relay\r\n"
              "Tessaran transport type:TCP\r\nAccept:*/*\r\nicy-metadata:1\r\n\r\n",
              icy.requests()[0]);
    struct Case {
        int sid;
        const char *name;
        const char *type;
        const char *title; // nullptr: none expected
    } cases[] = {{1, "Fake ICY", "audio/mpeg", "StreamTitle='Upstream Title';"},
                 {2, "Plain HTTP", "audio/aacp", nullptr}};
    for (const Case &c : cases) {
        // The text starts at "sid=", which leaves out the upstream's address and port, so one
        // expression serves both cases.
        ASSERT_TRUE(b.waitForLine("sid=" + std::to_string(c.sid) + "] Connected to Corvalune 1 source relay."))
            << b.console();
        v1Listener listener(b.basePort, c.sid);
        // The second upstream writes its fields with a space after the colon and a capital
        // Content-Type; listeners get them in lower case and without the space.
        EXPECT_NE(std::string::npos, listener.head.find(std::string("icy-name:") + c.name + "\r\n")) << listener.head;
        EXPECT_NE(std::string::npos, listener.head.find(std::string("content-type:") + c.type + "\r\n"))
            << listener.head;
        listener.readAudio(60000);
        // On stream 1, 60000 bytes span about 60 of the upstream's blocks. One block byte left in
        // the audio, or one audio byte taken for a title, would break the run.
        EXPECT_GE(listener.longestRun(), 60000u) << c.sid;
        if (c.title) {
            EXPECT_TRUE(listener.waitForTitle(c.title)) << c.sid;
        }
    }
}

// Five streams of one server fail or recover side by side, each against its own fake upstream, and
// the port and sid in the log prefix tell their lines apart.
TEST(Relay, BadAnswersRedirectsLimitsRetriesAndARefusedBackup) {
    fakeUpstream badStatus({[] {
        fakeUpstream::answer a;
        // The status line has a code but no reason phrase, which is what makes the server call it
        // badly formed.
        a.head = "HTTP/1.0 200\r\n\r\n";
        return a;
    }()});
    fakeUpstream target({[] {
        fakeUpstream::answer a;
        a.head = "ICY 200 OK\r\nicy-br:128\r\n\r\n";
        a.stream = true;
        return a;
    }()});
    // The target has to exist first, as its port goes into the Location field while this answer is
    // being built.
    fakeUpstream redirector({[&] {
        fakeUpstream::answer a;
        a.head = "HTTP/1.1 302 Found\r\nLocation: " + target.url("/there") + "\r\n\r\n";
        return a;
    }()});
    // With maxhttpredirects=1, the first redirect, to /loop, is followed and the second one is
    // refused, so the error is logged under the path /loop. Stream 2 needs only one redirect and
    // gets through.
    fakeUpstream loop({[] {
        fakeUpstream::answer a;
        a.head = "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:{PORT}/loop\r\n\r\n";
        return a;
    }()});
    fakeUpstream missing({[] {
        fakeUpstream::answer a;
        a.head = "HTTP/1.1 404 Not Found\r\n\r\n";
        return a;
    }()});
    fakeUpstream dropping({[] {
        fakeUpstream::answer a;
        a.head = "ICY 200 OK\r\nicy-br:128\r\n\r\n";
        a.stream = true;
        return a;
    }()});
    // relayreconnecttime counts whole seconds, so 2 makes the wait at least one.
    e2e::e2eServer b({"relayreconnecttime=2", "maxhttpredirects=1", "streamid_1=1",
                      "streamrelayurl_1=" + badStatus.url(), "streamid_2=2", "streamrelayurl_2=" + redirector.url(),
                      "streamid_3=3", "streamrelayurl_3=" + loop.url(), "streamid_4=4",
                      "streamrelayurl_4=" + missing.url(), "streambackupurl_4=" + missing.url(), "streamid_5=5",
                      "streamrelayurl_5=" + dropping.url()});
    // After a redirect the prefix names the new address, so the same stream logs first under the
    // redirector's port and then under the target's port and path.
    auto relay = [](const fakeUpstream &up, const std::string &path, int sid) {
        return "[RELAY 127.0.0.1:" + std::to_string(up.port()) + path + " sid=" + std::to_string(sid) + "] ";
    };
    ASSERT_TRUE(dropping.waitForRequests(1));
    // The drop has to wait for this line; cut off earlier, the relay would not have been connected
    // and would log no disconnection.
    ASSERT_TRUE(b.waitForLine(relay(dropping, "", 5) + "Connected to Corvalune 1 source relay."));
    dropping.dropConnection();
    for (const std::string &line : {
             relay(badStatus, "", 1) + "Badly formed response line [HTTP/1.0 200]",
             relay(redirector, "", 2) + "Received redirect to " + target.url("/there"),
             relay(target, "/there", 2) + "Connected to Corvalune 1 source relay.",
             relay(loop, "/loop", 3) + "Max redirects exceeded",
             relay(missing, "", 4) + "Source responded with error [HTTP/1.1 404 Not Found]",
             "[BACKUP 127.0.0.1:" + std::to_string(missing.port()) +
                 " sid=4] Backup source rejected. The backup cannot be the same as the original relay source.",
             relay(badStatus, "", 1) + "Connecting to source relay [attempt #2]",
             relay(dropping, "", 5) + "Disconnected from Corvalune 1 source relay.",
         })
        EXPECT_TRUE(b.waitForLine(line)) << line << "\n" << b.console();
    // The dropped relay comes back after relayreconnecttime, through a new connector.
    EXPECT_TRUE(dropping.waitForRequests(2, 5s));
    // The wait may be barely over one second, and 900 ms leaves some room for how the two arrivals
    // are measured.
    EXPECT_GE(dropping.firstRetryGap(), 900ms);
    EXPECT_EQ(1u, missing.requests().size()); // the refused backup never dialled
}

// ffmpeg's HTTP server mode answers 200 with a chunked body, which a relay cannot copy as audio.
TEST(Relay, ChunkedAnswerOfFfmpegIsRefusedAndRetried) {
    if (!e2e::installed("ffmpeg"))
        GTEST_SKIP() << "ffmpeg is not installed";
    const int port = e2e::freePort();
    // The server starts before ffmpeg, whose output file lies in the server's folder. Attempts
    // made before ffmpeg listens may fail; the one-second retry time lets a later one reach it
    // within the 20 seconds allowed below.
    e2e::e2eServer b(
        {"relayreconnecttime=1", "streamid_1=1", "streamrelayurl_1=http://127.0.0.1:" + std::to_string(port) + "/"});
    // -re makes ffmpeg produce the tone at playing speed, so it does not run through its 30
    // seconds at once, and -listen 1 turns the output address into one it serves itself.
    e2e::childProgram ffmpeg({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                              "sine=frequency=440:duration=30", "-b:a", "128k", "-f", "mp3", "-listen", "1",
                              "http://127.0.0.1:" + std::to_string(port) + "/"},
                             "/dev/null", b.dir.file("ffmpeg.out"));
    const std::string prefix = "[RELAY 127.0.0.1:" + std::to_string(port) + " sid=1] ";
    EXPECT_TRUE(
        b.waitForLine(prefix + "Upstream answered with a chunked transfer encoding, which cannot be relayed", 20s))
        << b.console() << ffmpeg.output(b.dir);
    EXPECT_TRUE(b.waitForLine(prefix + "Connecting to source relay [attempt #2]")) << b.console();
    EXPECT_EQ(std::string::npos, b.console().find("Connected to Corvalune 1 source relay."));
}

// A real player reads what the server relays from an upstream that sends mp3.
TEST(Relay, FfprobeReadsARelayedMp3Stream) {
    if (!e2e::installed("ffmpeg") || !e2e::installed("ffprobe"))
        GTEST_SKIP() << "ffmpeg or ffprobe is not installed";
    e2e::scratchDir scratch;
    e2e::childProgram make({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                            "sine=frequency=440:duration=20", "-b:a", "128k", scratch.file("tone.mp3")},
                           "/dev/null", scratch.file("ffmpeg.out"));
    // The file is read in one go below, so ffmpeg must have finished writing it.
    ASSERT_EQ(0, make.waitExit(30s)) << scratch.read("ffmpeg.out");
    fakeUpstream up({[&] {
        fakeUpstream::answer a;
        a.head = "ICY 200 OK\r\nicy-name:Relayed Tone\r\nicy-br:128\r\ncontent-type:audio/mpeg\r\n\r\n";
        a.body = scratch.read("tone.mp3");
        // 20 seconds at 128 kbit/s are about 320000 bytes; repeating them keeps the upstream from
        // running dry while the server connects and ffprobe probes.
        a.repeatBody = true;
        return a;
    }()});
    e2e::e2eServer b({"streamid_1=1", "streamrelayurl_1=" + up.url()});
    ASSERT_TRUE(b.waitForLine("Connected to Corvalune 1 source relay.")) << b.console();
    expectPlayedAsMp3(b, "Relayed Tone");
}

// A connector that used up relayconnectretries clears the relay state, so the administration can start it again.
TEST(Relay, StartRelayActionRestartsARelayThatGaveUp) {
    fakeUpstream missing({[] {
        fakeUpstream::answer a;
        a.head = "HTTP/1.1 404 Not Found\r\n\r\n";
        return a;
    }()});
    e2e::e2eServer b({"relayconnectretries=1", "streamid_1=1", "streamrelayurl_1=" + missing.url()});
    const std::string prefix = "[RELAY 127.0.0.1:" + std::to_string(missing.port()) + " sid=1] ";
    ASSERT_TRUE(b.waitForLine(prefix + prefix + "Source responded with error [HTTP/1.1 404 Not Found]")) << b.console();
    e2e::clientConnection admin(b.basePort);
    admin.send("GET /admin.cgi?sid=1&mode=startrelay&pass=admin HTTP/1.0\r\nUser-Agent: Test/1.0\r\n\r\n");
    EXPECT_NE(std::string::npos, admin.readToClose().find("302")) << b.console();
    // With a single attempt allowed, the relay does not dial again by itself, so a second request
    // at the upstream can only come from the action.
    EXPECT_TRUE(missing.waitForRequests(2)) << b.console();
}

// Two instances: B relays A's stream (B's request names Tessaran/2.1, so A answers in the v2 form and B runs its v2
// puller), while A's encoder leaves for A's backup and comes back.
TEST(Relay, SecondInstanceRelaysTheFirstThroughItsBackupAndBack) {
    fakeUpstream backup({[] {
        fakeUpstream::answer a;
        a.head =
            "ICY 200 OK\r\nicy-name:Backup FM\r\nicy-br:128\r\ncontent-type:audio/mpeg\r\nicy-metaint:4096\r\n\r\n";
        a.stream = true;
        a.metaint = 4096;
        a.title = "Backup Song";
        return a;
    }()});
    e2e::e2eServer a({"metainterval=8192", "streamid_1=1", "streambackupurl_1=" + backup.url()});
    std::unique_ptr<e2e::clientConnection> encoder = e2e::loginEncoder(a, kEncoderHeaders);
    ASSERT_TRUE(encoder) << a.console();
    std::unique_ptr<patternFeeder> feeder(new patternFeeder(*encoder));
    ASSERT_TRUE(a.waitForLine("[SRC 127.0.0.1 sid=1] Corvalune 1 source connection starting."));
    // A must have its source before B starts, so that B's first attempt already finds a stream to
    // relay.
    ASSERT_TRUE(e2e::waitForSource(a)) << a.console();

    e2e::e2eServer b({"metainterval=4000", "streamid_1=1", "streamrelayurl_1=" + a.streamUrl()});
    const std::string relayPrefix = "[RELAY 127.0.0.1:" + std::to_string(a.basePort) + "/stream/1/ sid=1] ";
    ASSERT_TRUE(b.waitForLine(relayPrefix + "Connected to Corvalune 2 source relay.")) << b.console() << a.console();
    EXPECT_NE(std::string::npos, b.console().find(relayPrefix + "Connecting to source relay..."));

    v1Listener listener(b.basePort);
    for (const char *field :
         {"icy-name:Chain FM\r\n", "icy-genre:Jazz\r\n", "icy-br:128\r\n", "content-type:audio/mpeg\r\n"})
        EXPECT_NE(std::string::npos, listener.head.find(field)) << listener.head;
    listener.readAudio(100000);
    EXPECT_GE(listener.longestRun(), 100000u); // B's listener hears A's audio unbroken

    e2e::clientConnection admin(a.basePort);
    // The title is set on A but awaited on B's listener, so it has to travel through the relay.
    // %20 stands for the space.
    admin.send("GET /admin.cgi?mode=updinfo&song=Hello%20Chain&pass=secret HTTP/1.0\r\nUser-Agent: Test/1.0\r\n\r\n");
    EXPECT_NE(std::string::npos, admin.readToClose().find("200 OK"));
    EXPECT_TRUE(listener.waitForTitle("StreamTitle='Hello Chain';"));

    // A's encoder leaves: A's backup takes the stream, and B's listener goes on hearing it.
    feeder.reset();
    encoder.reset();
    const std::string backupPrefix = "[BACKUP 127.0.0.1:" + std::to_string(backup.port()) + " sid=1] ";
    ASSERT_TRUE(a.waitForLine(backupPrefix + "Connected to Corvalune 1 source backup."))
        << "A:" << a.console() << "B:" << b.console();
    EXPECT_TRUE(listener.waitForTitle("Backup Song"));

    encoder = e2e::loginEncoder(a, kEncoderHeaders);
    ASSERT_TRUE(encoder);
    feeder.reset(new patternFeeder(*encoder));
    EXPECT_TRUE(
        a.waitForLine(backupPrefix + "Disconnected from Corvalune 1 source backup - original source connected."));
    const std::size_t before = listener.audio.size();
    listener.readAudio(50000);
    EXPECT_GE(listener.audio.size(), before + 50000);
    // Both changes of source happened inside A; B's connection to A has to outlast them without a
    // reconnect.
    EXPECT_EQ(std::string::npos, b.console().find("Disconnected from Corvalune 2 source relay")) << b.console();
}

// An encoder that states no bitrate (as shout does) leaves its stream's rate unknown; B relays it all the same.
TEST(Relay, SecondInstanceRelaysAStreamWhoseEncoderStatedNoBitrate) {
    e2e::e2eServer a({"metainterval=8192"});
    // The icy-br field is left out on purpose, and for the same reason it is missing from the
    // fields looked for in the listener's head below.
    std::unique_ptr<e2e::clientConnection> encoder =
        e2e::loginEncoder(a, "icy-name:Unrated FM\r\nicy-genre:Jazz\r\ncontent-type:audio/mpeg\r\n\r\n");
    ASSERT_TRUE(encoder) << a.console();
    // Declared after the encoder, the feeder is destroyed before it, also when an ASSERT leaves
    // the test early.
    patternFeeder feeder(*encoder);
    ASSERT_TRUE(a.waitForLine("[SRC 127.0.0.1 sid=1] Corvalune 1 source connection starting."));
    ASSERT_TRUE(e2e::waitForSource(a)) << a.console();

    e2e::e2eServer b(
        {"metainterval=4000", "relayreconnecttime=1", "streamid_1=1", "streamrelayurl_1=" + a.streamUrl()});
    const std::string relayPrefix = "[RELAY 127.0.0.1:" + std::to_string(a.basePort) + "/stream/1/ sid=1] ";
    ASSERT_TRUE(b.waitForLine(relayPrefix + "Connected to Corvalune 2 source relay.")) << b.console();
    EXPECT_EQ(std::string::npos, b.console().find("bitrate specified")) << b.console();

    v1Listener listener(b.basePort);
    for (const char *field : {"icy-name:Unrated FM\r\n", "icy-genre:Jazz\r\n", "content-type:audio/mpeg\r\n"})
        EXPECT_NE(std::string::npos, listener.head.find(field)) << listener.head;
    listener.readAudio(100000);
    EXPECT_GE(listener.longestRun(), 100000u) << b.console();

    e2e::clientConnection admin(a.basePort);
    admin.send("GET /admin.cgi?mode=updinfo&song=Unrated%20Song&pass=secret HTTP/1.0\r\nUser-Agent: Test/1.0\r\n\r\n");
    EXPECT_NE(std::string::npos, admin.readToClose().find("200 OK"));
    EXPECT_TRUE(listener.waitForTitle("StreamTitle='Unrated Song';"));
}

// The README's encoder names no bitrate: a second server relays its stream and a player decodes it there.
TEST(Relay, SecondInstanceRelaysAStreamFedByShout) {
    if (!e2e::installed("shout") || !e2e::installed("ffmpeg") || !e2e::installed("ffprobe"))
        GTEST_SKIP() << "shout, ffmpeg or ffprobe is not installed";
    e2e::e2eServer a({});
    // 60 seconds of tone outlast the 20 that ffprobe may take.
    ASSERT_FALSE(e2e::makeMp3(a.dir, "tone.mp3", 60).empty()) << a.dir.read("ffmpeg.out");
    e2e::childProgram shout(e2e::shoutIcy(a.basePort, "secret", "Shouted FM"), a.dir.file("tone.mp3"),
                            a.dir.file("shout.out"));
    ASSERT_TRUE(a.waitForLine("[SRC 127.0.0.1 sid=1] Corvalune 1 source connection starting."))
        << a.console() << shout.output(a.dir);
    ASSERT_TRUE(e2e::waitForSource(a)) << a.console() << shout.output(a.dir);

    e2e::e2eServer b({"relayreconnecttime=1", "streamid_1=1", "streamrelayurl_1=" + a.streamUrl()});
    ASSERT_TRUE(b.waitForLine("sid=1] Connected to Corvalune 2 source relay.")) << b.console();
    expectPlayedAsMp3(b, "Shouted FM");
    EXPECT_EQ(std::string::npos, b.console().find("bitrate specified")) << b.console();
}

TEST(Relay, SecondInstanceRelaysAV2EncoderOfTheFirst) {
    e2e::e2eServer a({});
    tess::encoder encoder(a.basePort);
    tess::streamSettings settings;
    settings.name = "V2 Chain";
    settings.genre = "Ambient";
    ASSERT_TRUE(encoder.start(1, "secret", settings)) << a.console();
    std::atomic<bool> stop{false};
    // Up to the join below the checks are EXPECT only: an ASSERT would return with the thread
    // still joinable, and destroying it would end the program.
    std::thread feeder([&] {
        for (uint64_t position = 0; !stop; std::this_thread::sleep_for(kChainWrites.every)) {
            std::string payload;
            for (std::size_t i = 0; i < kChainWrites.piece; ++i)
                payload.push_back(static_cast<char>(testPeers::patternByte(position++)));
            if (!encoder.audio(payload))
                return;
        }
    });
    e2e::e2eServer b({"metainterval=4000", "streamid_1=1", "streamrelayurl_1=" + a.streamUrl()});
    EXPECT_TRUE(b.waitForLine("Connected to Corvalune 2 source relay.")) << b.console();
    v1Listener listener(b.basePort);
    for (const char *field : {"icy-name:V2 Chain\r\n", "icy-genre:Ambient\r\n", "icy-br:128\r\n"})
        EXPECT_NE(std::string::npos, listener.head.find(field)) << listener.head;
    listener.readAudio(100000);
    EXPECT_GE(listener.longestRun(), 100000u);
    stop = true;
    // The title is sent only after this thread has ended, so two threads do not write to the
    // encoder at once.
    feeder.join();
    ASSERT_TRUE(encoder.metadata(0x3902, tess::titleDocument("Artist", "Chained Title")));
    std::atomic<bool> stop2{false};
    // Audio has to go on, because the server can place the title only between stretches of it.
    // Plain filler will do, as the pattern has been checked by now.
    std::thread feeder2([&] {
        while (!stop2 && encoder.audio(std::string(kChainWrites.piece, 'x')))
            std::this_thread::sleep_for(kChainWrites.every);
    });
    EXPECT_TRUE(listener.waitForTitle("Chained Title"));
    stop2 = true;
    feeder2.join();
}

} // namespace
