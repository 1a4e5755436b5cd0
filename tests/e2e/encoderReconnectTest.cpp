// Encoders that end and come back at once, as a station run song by song does (one encoder run per file) or one
// restarted by a supervisor: every new connection is taken, and the stream's listeners stay through it.
#include "childProgram.h"
#include "e2eServer.h"
#include "tessEncoder.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using e2e::childProgram;
using e2e::installed;

const std::string kHeaders =
    "icy-name:Reconnect Radio\r\nicy-genre:Test\r\nicy-br:128\r\ncontent-type:audio/mpeg\r\n\r\n";
const char kRefused[] = "A source is already connected.";
const char kDisconnected[] = "Corvalune 1 source disconnected.";

// A player that reads the stream at its own pace on its own thread, keeping what it got.
class player {
public:
    explicit player(const e2e::e2eServer &server) : m_connection(server.basePort) {
        m_accepted = m_connection.send(e2e::listenerRequest()) &&
                     m_connection.readUntil("\r\n\r\n").find(" 200 ") != std::string::npos;
        m_thread = std::thread([this] {
            while (!m_stop && !m_connection.closed) {
                const std::string got = m_connection.readBytes(4096, 50ms);
                std::lock_guard<std::mutex> guard(m_lock);
                m_heard += got;
            }
            m_closed = m_connection.closed;
        });
    }
    ~player() {
        m_stop = true;
        m_thread.join();
    }
    bool accepted() const { return m_accepted; }
    bool closed() const { return m_closed; }
    // Waits until the server has closed the connection or the limit passes.
    bool closes(std::chrono::milliseconds limit = e2e::waitLimit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!m_closed && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(20ms);
        return m_closed;
    }
    std::string heard() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_heard;
    }
    // Waits until it has heard the text or the limit passes.
    bool hears(const std::string &text, std::chrono::milliseconds limit = e2e::waitLimit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (heard().find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

private:
    e2e::clientConnection m_connection;
    bool m_accepted = false;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_closed{false}; // the reading thread's own copy of the connection's mark
    std::mutex m_lock;
    std::string m_heard;
    std::thread m_thread;
};

struct reconnectCase {
    const char *name;
    bool reset;   // the connection ends with a reset (an encoder that crashed), else with a clean close
    bool ownPort; // the stream's own source port, else the legacy port
};

class EncoderReconnect : public testing::TestWithParam<reconnectCase> {};

// Eight encoder runs of a second each, each writing 1 KB pieces at 128 kbps with its own mark and ending right
// after its last piece, the next one connecting the moment the last one has gone.
TEST_P(EncoderReconnect, EveryImmediateReconnectIsTakenAndTheListenerStays) {
    const reconnectCase &c = GetParam();
    const int ownPort = c.ownPort ? e2e::freePort() : 0;
    std::vector<std::string> options;
    if (c.ownPort)
        options.push_back("streamportlegacy_1=" + std::to_string(ownPort));
    e2e::e2eServer server(options);
    const int port = c.ownPort ? ownPort : server.legacyPort;
    const int runs = 8;
    std::unique_ptr<player> listener;
    for (int run = 0; run < runs; ++run) {
        e2e::clientConnection encoder(port);
        ASSERT_TRUE(encoder.send("secret\r\n")) << "run " << run;
        ASSERT_EQ(e2e::kEncoderAccepted, encoder.readUntil(e2e::kEncoderAccepted)) << "run " << run << server.console();
        ASSERT_TRUE(encoder.send(kHeaders));
        const std::string mark = "<run " + std::to_string(run) + ">";
        std::string half;
        while (half.size() < 8000)
            half += mark + std::string(1000, static_cast<char>('a' + run));
        ASSERT_TRUE(encoder.sendAudio(half)) << "run " << run << server.console();
        if (!listener) {
            listener.reset(new player(server));
            ASSERT_TRUE(listener->accepted()) << server.console();
        }
        ASSERT_TRUE(encoder.sendAudio(half)) << "run " << run << server.console();
        EXPECT_FALSE(encoder.readable()) << "run " << run << ": the server closed the encoder\n" << server.console();
        if (c.reset) {
            const linger abort{1, 0};
            ::setsockopt(encoder.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
        }
    }
    for (int run = 0; run < runs; ++run)
        EXPECT_TRUE(listener->hears("<run " + std::to_string(run) + ">")) << "run " << run << server.console();
    EXPECT_FALSE(listener->closed()) << server.console();
    EXPECT_EQ(std::string::npos, server.console().find(kRefused)) << server.console();
}

INSTANTIATE_TEST_SUITE_P(, EncoderReconnect,
                         testing::Values(reconnectCase{"CloseOnLegacyPort", false, false},
                                         reconnectCase{"ResetOnLegacyPort", true, false},
                                         reconnectCase{"CloseOnOwnPort", false, true},
                                         reconnectCase{"ResetOnOwnPort", true, true}),
                         [](const testing::TestParamInfo<reconnectCase> &info) { return info.param.name; });

// An encoder that shuts only its sending side has ended: the server ends its source at once and closes the connection
// while the encoder still holds it, and the next encoder is taken with the listener still there.
TEST(EncoderHalfClose, EndsTheSourceAtOnceAndTheNextEncoderIsTaken) {
    const int ownPort = e2e::freePort();
    e2e::e2eServer server({"streamportlegacy_1=" + std::to_string(ownPort)});
    struct Case {
        const char *what;
        int port;
    };
    const Case cases[] = {{"legacy port", server.legacyPort}, {"own port", ownPort}};
    std::unique_ptr<player> listener;
    int ended = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        e2e::clientConnection encoder(c.port);
        ASSERT_TRUE(encoder.send("secret\r\n"));
        ASSERT_EQ(e2e::kEncoderAccepted, encoder.readUntil(e2e::kEncoderAccepted)) << server.console();
        ASSERT_TRUE(encoder.send(kHeaders));
        const std::string mark = std::string("<") + c.what + ">";
        std::string audio;
        while (audio.size() < 8000)
            audio += mark + std::string(1000, 'h');
        ASSERT_TRUE(encoder.sendAudio(audio)) << server.console();
        if (!listener) {
            listener.reset(new player(server));
            ASSERT_TRUE(listener->accepted()) << server.console();
        }
        ASSERT_TRUE(encoder.sendAudio(audio)) << server.console();
        ASSERT_TRUE(listener->hears(mark)) << server.console();
        ASSERT_EQ(0, ::shutdown(encoder.fd, SHUT_WR));
        EXPECT_EQ("", encoder.readToClose());
        EXPECT_TRUE(encoder.closed) << "the server kept the half-closed encoder\n" << server.console();
        ++ended;
        const auto disconnects = [&] {
            const std::string console = server.console();
            int seen = 0;
            for (std::size_t at = console.find(kDisconnected); at != std::string::npos;
                 at = console.find(kDisconnected, at + 1))
                ++seen;
            return seen;
        };
        const auto end = std::chrono::steady_clock::now() + e2e::waitLimit;
        while (disconnects() < ended && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(20ms);
        EXPECT_EQ(ended, disconnects()) << server.console();
    }
    EXPECT_FALSE(listener->closed()) << server.console();
    EXPECT_EQ(std::string::npos, server.console().find(kRefused)) << server.console();
}

// How often the text occurs in the console.
std::size_t occurrences(const std::string &console, const std::string &text) {
    std::size_t seen = 0;
    for (std::size_t at = console.find(text); at != std::string::npos; at = console.find(text, at + 1))
        ++seen;
    return seen;
}

struct swapCase {
    const char *name;
    const char *first;  // the header lines of the encoder that ends
    const char *second; // those of the encoder that replaces it
    int listeners;
    const char *line; // the INFO line that says why the stream restarts; nullptr: the listeners stay
};

class EncoderSwap : public testing::TestWithParam<swapCase> {};

// One encoder swapped for another (liquidsoap states "icy-br", shout none): the stream keeps its listeners only when
// the new one states the same content type and bitrate; otherwise one line says why they were closed.
TEST_P(EncoderSwap, ListenersStayOnlyForTheSameContentTypeAndBitrateElseOneLineSaysWhy) {
    const swapCase &c = GetParam();
    e2e::e2eServer server({});
    std::unique_ptr<e2e::clientConnection> first = e2e::loginEncoder(server, c.first);
    ASSERT_NE(nullptr, first) << server.console();
    std::string audio;
    while (audio.size() < 8000)
        audio += "<first>" + std::string(1000, 'f');
    ASSERT_TRUE(first->sendAudio(audio)) << server.console();
    std::vector<std::unique_ptr<player>> players;
    for (int i = 0; i < c.listeners; ++i) {
        players.emplace_back(new player(server));
        ASSERT_TRUE(players.back()->accepted()) << server.console();
    }
    ASSERT_TRUE(first->sendAudio(audio)) << server.console();
    for (auto &p : players)
        ASSERT_TRUE(p->hears("<first>")) << server.console();
    first.reset();
    ASSERT_TRUE(server.waitForLine(kDisconnected)) << server.console();

    std::unique_ptr<e2e::clientConnection> second = e2e::loginEncoder(server, c.second);
    ASSERT_NE(nullptr, second) << server.console();
    std::string next;
    while (next.size() < 16000)
        next += "<second>" + std::string(1000, 's');
    ASSERT_TRUE(second->sendAudio(next)) << server.console();
    if (c.line) {
        const std::string line = std::string("INFO\t[SRC 127.0.0.1 sid=1] ") + c.line;
        EXPECT_TRUE(server.waitForLine(line)) << server.console();
        for (auto &p : players)
            EXPECT_TRUE(p->closes()) << server.console();
        EXPECT_EQ(1u, occurrences(server.console(), line)) << server.console();
    } else {
        for (auto &p : players) {
            EXPECT_TRUE(p->hears("<second>")) << server.console();
            EXPECT_FALSE(p->closed()) << server.console();
        }
    }
    EXPECT_EQ(c.line ? 1u : 0u, occurrences(server.console(), "the stream restarts")) << server.console();
}

const char kMp3At128[] = "icy-name:Swap Radio\r\nicy-br:128\r\ncontent-type:audio/mpeg\r\n\r\n";
const char kMp3Unstated[] = "icy-name:Swap Radio\r\ncontent-type:audio/mpeg\r\n\r\n";
const char kAacAt128[] = "icy-name:Swap Radio\r\nicy-br:128\r\ncontent-type:audio/aacp\r\n\r\n";
const char kAacUnstated[] = "icy-name:Swap Radio\r\ncontent-type:audio/aacp\r\n\r\n";

INSTANTIATE_TEST_SUITE_P(
    , EncoderSwap,
    testing::Values(swapCase{"ContentTypeDiffers", kMp3At128, kAacAt128, 3,
                             "The new source differs from the last one in content type (audio/aacp, was audio/mpeg): "
                             "the stream restarts and its 3 listeners are closed."},
                    swapCase{"BitrateStatedThenNone", kMp3At128, kMp3Unstated, 1,
                             "The new source differs from the last one in bitrate (none stated, was 128 kbps): the "
                             "stream restarts and its 1 listener is closed."},
                    swapCase{"BitrateNoneThenStated", kMp3Unstated, kMp3At128, 2,
                             "The new source differs from the last one in bitrate (128 kbps, was none stated): the "
                             "stream restarts and its 2 listeners are closed."},
                    swapCase{"BothDiffer", kMp3At128, kAacUnstated, 2,
                             "The new source differs from the last one in content type (audio/aacp, was audio/mpeg) "
                             "and bitrate (none stated, was 128 kbps): the stream restarts and its 2 listeners are "
                             "closed."},
                    swapCase{"SameContentTypeAndBitrate", kMp3Unstated, kMp3Unstated, 2, nullptr}),
    [](const testing::TestParamInfo<swapCase> &info) { return info.param.name; });

// A station run song by song: one shout per file, each started as the last one ends. Every run ends well and the
// listener hears a piece of every song.
TEST(Interop, ShoutRunOncePerFileEndsWellEachTimeAndTheListenerHearsEverySong) {
    if (!installed("shout") || !installed("ffmpeg"))
        GTEST_SKIP() << "shout or ffmpeg is not installed";
    e2e::e2eServer server({});
    const std::vector<int> tones{440, 660, 880};
    std::vector<std::string> songs;
    for (int hz : tones) {
        songs.push_back(e2e::makeMp3(server.dir, "song" + std::to_string(hz) + ".mp3", 2, hz));
        ASSERT_FALSE(songs.back().empty()) << server.dir.read("ffmpeg.out");
    }
    std::unique_ptr<player> listener;
    for (std::size_t i = 0; i < songs.size(); ++i) {
        const std::string file = "song" + std::to_string(tones[i]) + ".mp3";
        childProgram shout(e2e::shoutIcy(server.basePort, "secret", "Song By Song"), server.dir.file(file),
                           server.dir.file("shout" + std::to_string(i) + ".out"));
        if (!listener) {
            ASSERT_TRUE(server.waitForLine("Corvalune 1 source connection starting.")) << server.console();
            ASSERT_TRUE(e2e::waitForSource(server)) << server.console();
            listener.reset(new player(server));
            ASSERT_TRUE(listener->accepted()) << server.console();
        }
        EXPECT_EQ(0, shout.waitExit(20s)) << file << ": " << shout.output(server.dir) << server.console();
    }
    for (std::size_t i = 0; i < songs.size(); ++i) {
        // A piece from near the end of each song: sent after the listener had joined, and unlike the others.
        const std::string &song = songs[i];
        EXPECT_TRUE(listener->hears(song.substr(song.size() * 3 / 4, 1024))) << "song " << i << server.console();
    }
    EXPECT_FALSE(listener->closed()) << server.console();
    const std::string console = server.console();
    EXPECT_EQ(std::string::npos, console.find(kRefused)) << console;
    // Each run's probe before its login is no failed login, and no connection of its own in the log.
    EXPECT_EQ(std::string::npos, console.find("source connection denied")) << console;
    const std::string start = "INFO\t[SRC 127.0.0.1 sid=1] Corvalune 1 source connection starting.";
    std::size_t starts = 0;
    for (std::size_t at = console.find(start); at != std::string::npos; at = console.find(start, at + 1))
        ++starts;
    EXPECT_EQ(songs.size(), starts) << console;
}

// The source that feeds stream 1 before a v2 encoder comes: a v1 encoder on the legacy port or a v2 one.
class feedingSource {
public:
    feedingSource(const e2e::e2eServer &server, bool v2) {
        if (v2) {
            m_v2.reset(new tess::encoder(server.basePort));
            m_started = m_v2->start(1, "secret");
            fd = m_v2->fd;
        } else {
            m_v1 = e2e::loginEncoder(server, kHeaders);
            m_started = m_v1 != nullptr;
            fd = m_started ? m_v1->fd : -1;
        }
    }
    bool started() const { return m_started; }
    bool audio(const std::string &bytes) { return m_v2 ? m_v2->audio(bytes) : m_v1->sendAudio(bytes); }
    // Ends the connection: a clean close, or a reset as an encoder that crashed leaves it.
    void end(bool reset) {
        if (reset) {
            const linger abort{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
        }
        m_v2.reset();
        m_v1.reset();
    }

    int fd = -1;

private:
    std::unique_ptr<tess::encoder> m_v2;
    std::unique_ptr<e2e::clientConnection> m_v1;
    bool m_started = false;
};

// Whether stream 1 has a source: a player is let in (bounded wait).
bool streamIsFed(const e2e::e2eServer &server) {
    const auto end = std::chrono::steady_clock::now() + e2e::waitLimit;
    while (std::chrono::steady_clock::now() < end) {
        e2e::clientConnection probe(server.basePort);
        if (probe.send(e2e::listenerRequest()) && probe.readUntil("\r\n\r\n", 2s).find(" 200 ") != std::string::npos)
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

struct v2ReconnectCase {
    const char *name;
    bool oldIsV2;       // the source that ends is a v2 one, else a v1 one
    bool reset;         // it ends with a reset, else with a clean close
    int standbyDelayMs; // from the old connection's end to the new encoder's standby
};

class V2EncoderReconnect : public testing::TestWithParam<v2ReconnectCase> {};

// A v2 encoder restarted at once: its login and configuration come while the old source still feeds the stream,
// and its standby a few milliseconds after the old connection's end. Every round it is taken.
TEST_P(V2EncoderReconnect, StandbyRightAfterTheOldSourcesEndIsTaken) {
    const v2ReconnectCase &c = GetParam();
    e2e::e2eServer server({"tesscipherkey=reconnectkey"});
    const int rounds = 40;
    for (int round = 0; round < rounds; ++round) {
        feedingSource old(server, c.oldIsV2);
        ASSERT_TRUE(old.started()) << "round " << round << server.console();
        ASSERT_TRUE(old.audio(std::string(1000, static_cast<char>('a' + round % 26)))) << "round " << round;
        ASSERT_TRUE(streamIsFed(server)) << "round " << round << server.console();
        tess::encoder next(server.basePort);
        ASSERT_EQ(tess::replyFrame(0x1001, "ACK:2.1:Allow"), next.login(1, "dj", "secret")) << "round " << round;
        ASSERT_TRUE(next.prepare(tess::streamSettings())) << "round " << round;
        old.end(c.reset);
        std::this_thread::sleep_for(std::chrono::milliseconds(c.standbyDelayMs));
        EXPECT_EQ(tess::replyFrame(0x1004, "ACK:Data transfer mode"), next.request(0x1004, ""))
            << "round " << round << server.console();
        EXPECT_TRUE(next.audio(std::string(1000, 'z'))) << "round " << round;
    }
    EXPECT_EQ(std::string::npos, server.console().find(kRefused)) << server.console();
}

INSTANTIATE_TEST_SUITE_P(, V2EncoderReconnect,
                         testing::Values(v2ReconnectCase{"AtOnceAfterV1Close", false, false, 0},
                                         v2ReconnectCase{"AtOnceAfterV1Reset", false, true, 0},
                                         v2ReconnectCase{"AtOnceAfterV2Close", true, false, 0},
                                         v2ReconnectCase{"AtOnceAfterV2Reset", true, true, 0},
                                         v2ReconnectCase{"SoonAfterV1Close", false, false, 2},
                                         v2ReconnectCase{"SoonAfterV1Reset", false, true, 2},
                                         v2ReconnectCase{"SoonAfterV2Close", true, false, 2},
                                         v2ReconnectCase{"SoonAfterV2Reset", true, true, 2}),
                         [](const testing::TestParamInfo<v2ReconnectCase> &info) { return info.param.name; });

// While the old source's encoder is still there the v2 standby is refused as before, and the old source keeps the
// stream: its player hears what it sends after the refusal.
TEST(V2EncoderStandby, WhileTheOldSourceIsConnectedItIsRefusedAndNeverTakesItOver) {
    struct Case {
        const char *name;
        bool oldIsV2;
    } cases[] = {{"v1 source connected", false}, {"v2 source connected", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        e2e::e2eServer server({"tesscipherkey=reconnectkey"});
        feedingSource old(server, c.oldIsV2);
        ASSERT_TRUE(old.started()) << server.console();
        ASSERT_TRUE(old.audio(std::string(8000, 'a')));
        ASSERT_TRUE(streamIsFed(server)) << server.console();
        player listener(server);
        ASSERT_TRUE(listener.accepted()) << server.console();
        tess::encoder next(server.basePort);
        ASSERT_EQ(tess::replyFrame(0x1001, "ACK:2.1:Allow"), next.login(1, "dj2", "secret"));
        EXPECT_EQ(tess::replyFrame(0x1004, "NAK:Stream In Use"), next.configure(tess::streamSettings()));
        EXPECT_TRUE(next.closedByServer());
        EXPECT_TRUE(server.waitForLine("ERROR\t[SRC 127.0.0.1 sid=1] Source rejected. A source is already connected."))
            << server.console();
        std::string after;
        while (after.size() < 16000)
            after += "<still the old source>" + std::string(1000, 'b');
        ASSERT_TRUE(old.audio(after));
        EXPECT_TRUE(listener.hears("<still the old source>")) << server.console();
        EXPECT_FALSE(listener.closed()) << server.console();
    }
}

} // namespace
