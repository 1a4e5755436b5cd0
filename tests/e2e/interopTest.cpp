// The real binary against real encoders and players from the distribution: shout (libshout in ICY mode) as the
// source, ffprobe and mpg123 as listeners. A test is skipped when its programs are not installed.
#include "childProgram.h"
#include "e2eServer.h"
#include "tessEncoder.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using e2e::childProgram;
using e2e::installed;
using e2e::makeMp3;

const std::string kStation = "Interop Test";

// ffprobe reads the stream's name from the ICY header and finds an mp3 audio stream in what follows.
void expectFfprobeSeesTheStation(e2e::e2eServer &server) {
    childProgram ffprobe({"ffprobe", "-v", "error", "-icy", "1", "-show_entries",
                          "format_tags=icy-name:stream=codec_type,codec_name", "-of", "default=nw=1",
                          server.streamUrl()},
                         "/dev/null", server.dir.file("ffprobe.out"));
    EXPECT_EQ(0, ffprobe.waitExit(20000ms));
    const std::string out = ffprobe.output(server.dir);
    EXPECT_NE(std::string::npos, out.find("TAG:icy-name=" + kStation + "\n")) << out;
    EXPECT_NE(std::string::npos, out.find("codec_name=mp3\ncodec_type=audio\n")) << out;
}

// mpg123 in test mode decodes 50 frames of the stream and shows the station's name.
void expectMpg123DecodesTheStream(e2e::e2eServer &server) {
    childProgram mpg123({"mpg123", "-t", "-n", "50", server.streamUrl()}, "/dev/null", server.dir.file("mpg123.out"));
    EXPECT_EQ(0, mpg123.waitExit(20000ms));
    const std::string out = mpg123.output(server.dir);
    EXPECT_NE(std::string::npos, out.find("ICY-NAME: " + kStation + "\n")) << out;
    EXPECT_NE(std::string::npos, out.find("MPEG 1.0 L III ")) << out; // then cbr128, or vbr from the tone's first frame
    EXPECT_NE(std::string::npos, out.find(" 44100 mono\n")) << out;
    EXPECT_NE(std::string::npos, out.find("Decoding of ")) << out;
    EXPECT_NE(std::string::npos, out.find(" finished.")) << out;
}

TEST(Interop, ShoutInIcyModeLogsInAndPlayersHearItsStation) {
    if (!installed("shout") || !installed("ffmpeg"))
        GTEST_SKIP() << "shout or ffmpeg is not installed";
    e2e::e2eServer server({"corvalunesourcedebug=1"});
    ASSERT_FALSE(makeMp3(server.dir).empty()) << server.dir.read("ffmpeg.out");

    // libshout first probes the port with "!POKE", then sends the password and its header lines in one write; it
    // adds one to the port it is given. The probe is no failed login: it shows only among the debug lines.
    childProgram shout(e2e::shoutIcy(server.basePort, "secret", kStation), server.dir.file("tone.mp3"),
                       server.dir.file("shout.out"));
    ASSERT_TRUE(server.waitForLine("[SRC 127.0.0.1 sid=1] state_GetStreamData"))
        << server.console() << "shout said: " << shout.output(server.dir);
    EXPECT_NE(
        std::string::npos,
        server.console().find("DEBUG\t[SRC 127.0.0.1 sid=1] Corvalune 1 source connection denied. Bad password."));
    EXPECT_EQ(std::string::npos, server.console().find("ERROR\t[SRC 127.0.0.1 sid=1] Corvalune 1 source connection"));

    if (installed("ffprobe"))
        expectFfprobeSeesTheStation(server);
    if (installed("mpg123"))
        expectMpg123DecodesTheStream(server);
    EXPECT_EQ(-2, shout.waitExit(0ms)) << "shout stopped early: " << shout.output(server.dir);
}

// shout in ICY mode names no content type; when it comes back, it is the same source and the players stay.
TEST(Interop, ShoutReconnectingInIcyModeKeepsThePlayers) {
    if (!installed("shout") || !installed("ffmpeg"))
        GTEST_SKIP() << "shout or ffmpeg is not installed";
    e2e::e2eServer server({"corvalunesourcedebug=1"});
    ASSERT_FALSE(makeMp3(server.dir).empty()) << server.dir.read("ffmpeg.out");
    auto startShout = [&] {
        return std::make_unique<childProgram>(e2e::shoutIcy(server.basePort, "secret", kStation),
                                              server.dir.file("tone.mp3"), server.dir.file("shout.out"));
    };
    auto shout = startShout();
    ASSERT_TRUE(server.waitForLine("[SRC 127.0.0.1 sid=1] state_GetStreamData")) << server.console();
    e2e::clientConnection player(server.basePort);
    ASSERT_TRUE(player.send(e2e::listenerRequest()));
    ASSERT_NE(player.readUntil("\r\n\r\n").find("200"), std::string::npos) << server.console();
    player.readBytes(4096);

    shout.reset(); // the encoder goes away
    ASSERT_TRUE(server.waitForLine("Corvalune 1 source disconnected.")) << server.console();
    shout = startShout();
    const auto end = std::chrono::steady_clock::now() + 10s;
    std::size_t heard = 0;
    while (heard < 64 * 1024 && !player.closed && std::chrono::steady_clock::now() < end)
        heard += player.readBytes(64 * 1024 - heard, 200ms).size();
    EXPECT_FALSE(player.closed) << server.console();
    EXPECT_EQ(64u * 1024, heard) << server.console();
    // What the player heard may be the first run's backlog alone: the second run itself must have been taken.
    const std::string console = server.console();
    EXPECT_EQ(std::string::npos, console.find("A source is already connected.")) << console;
    const std::string start = "INFO\t[SRC 127.0.0.1 sid=1] Corvalune 1 source connection starting.";
    const std::size_t first = console.find(start);
    EXPECT_NE(std::string::npos, first == std::string::npos ? first : console.find(start, first + 1)) << console;
}

TEST(Interop, PlayersReadTheStationAndDecodeMp3FedByAnEncoder) {
    if (!installed("ffmpeg") || (!installed("ffprobe") && !installed("mpg123")))
        GTEST_SKIP() << "ffmpeg, or both ffprobe and mpg123, are not installed";
    e2e::e2eServer server({"corvalunesourcedebug=1"});
    const std::string mp3 = makeMp3(server.dir);
    ASSERT_FALSE(mp3.empty()) << server.dir.read("ffmpeg.out");
    std::unique_ptr<e2e::clientConnection> encoder = e2e::loginEncoder(
        server, "icy-name:" + kStation + "\r\nicy-genre:Test\r\nicy-br:128\r\ncontent-type:audio/mpeg\r\n\r\n");
    ASSERT_TRUE(encoder) << server.console();

    // The tone at its playing speed, in an encoder's pieces, over and over, until the players are done.
    std::atomic<bool> playing{true};
    std::thread feeder([&] {
        for (std::size_t at = 0; playing; at = (at + 4096) % mp3.size()) {
            if (!encoder->sendAudio(mp3.substr(at, 4096)))
                return;
        }
    });
    if (installed("ffprobe"))
        expectFfprobeSeesTheStation(server);
    if (installed("mpg123"))
        expectMpg123DecodesTheStream(server);
    playing = false;
    feeder.join();
}

// A v2 encoder feeds the stream in frames with a title document; v1 players get its audio as plain mp3 with the
// station's name, and the title in their in-band metadata.
TEST(Interop, PlayersDecodeMp3FedByAV2Encoder) {
    if (!installed("ffmpeg") || (!installed("ffprobe") && !installed("mpg123")))
        GTEST_SKIP() << "ffmpeg, or both ffprobe and mpg123, are not installed";
    e2e::e2eServer server({});
    const std::string mp3 = makeMp3(server.dir);
    ASSERT_FALSE(mp3.empty()) << server.dir.read("ffmpeg.out");
    tess::encoder encoder(server.basePort);
    tess::streamSettings settings;
    settings.name = kStation;
    ASSERT_TRUE(encoder.start(1, "secret", settings)) << server.console();
    ASSERT_TRUE(encoder.metadata(0x3902, tess::titleDocument("V2 Artist", "V2 Title")));

    std::atomic<bool> playing{true};
    std::thread feeder([&] {
        for (std::size_t at = 0; playing; at = (at + 4096) % mp3.size()) {
            if (!encoder.audio(mp3.substr(at, 4096)))
                return;
            ::usleep(120000);
        }
    });
    if (installed("ffprobe")) {
        expectFfprobeSeesTheStation(server);
        childProgram ffprobe({"ffprobe", "-v", "error", "-icy", "1", "-show_entries", "format_tags=StreamTitle", "-of",
                              "default=nw=1", server.streamUrl()},
                             "/dev/null", server.dir.file("ffprobe-title.out"));
        EXPECT_EQ(0, ffprobe.waitExit(20000ms));
        const std::string out = ffprobe.output(server.dir);
        EXPECT_NE(std::string::npos, out.find("StreamTitle=V2 Artist - V2 Title")) << out;
    }
    if (installed("mpg123"))
        expectMpg123DecodesTheStream(server);
    playing = false;
    feeder.join();
}

} // namespace
