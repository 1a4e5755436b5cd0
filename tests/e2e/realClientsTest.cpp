// Real players and a real browser against the public pages: mpv follows the PLS and M3U playlists to the stream
// and plays it, ffprobe reads the stream behind the M3U's address, and headless Chromium renders the status,
// summary and history pages. A test is skipped when its programs are not installed.
#include "childProgram.h"
#include "pageFetch.h"

#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using e2e::childProgram;
using e2e::installed;

const std::string kStation = "Real Client Radio";

// Stream 1 fed with a tone at about its playing speed, in an encoder's pieces, until destruction, with one title set.
struct playingServer {
    playingServer() {
        mp3 = e2e::makeMp3(server.dir);
        if (mp3.empty())
            return;
        encoder = e2e::loginEncoder(server, "icy-name:" + kStation +
                                                "\r\nicy-genre:Test\r\nicy-br:128\r\ncontent-type:audio/mpeg\r\n\r\n");
        if (!encoder)
            return;
        feeder = std::thread([this] {
            for (std::size_t at = 0; playing; at = (at + 4096) % mp3.size()) {
                if (!encoder->sendAudio(mp3.substr(at, 4096)))
                    return;
            }
        });
        ready = server.waitForLine("[SRC 127.0.0.1 sid=1] state_GetStreamData") &&
                e2e::fetch(server.basePort, "GET /admin.cgi?sid=1&mode=updinfo&pass=secret&song=Tone%20One HTTP/1.0",
                           "User-Agent: TestEncoder/1.0\r\n")
                        .compare(0, 15, "HTTP/1.0 200 OK") == 0;
    }
    ~playingServer() {
        playing = false;
        if (feeder.joinable())
            feeder.join();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(server.basePort); }

    e2e::e2eServer server{{"corvalunesourcedebug=1"}};
    std::string mp3;
    std::unique_ptr<e2e::clientConnection> encoder;
    std::atomic<bool> playing{true};
    std::thread feeder;
    bool ready = false;
};

TEST(RealClients, MpvFollowsThePlsAndM3uPlaylistsToTheStream) {
    if (!installed("mpv") || !installed("ffmpeg"))
        GTEST_SKIP() << "mpv or ffmpeg is not installed";
    playingServer s;
    ASSERT_TRUE(s.ready) << s.server.console();
    for (const char *playlist : {"/listen.pls", "/listen.m3u"}) {
        childProgram mpv({"mpv", "--no-config", "--no-video", "--ao=null", "--length=1", "--network-timeout=10",
                          s.base() + playlist},
                         "/dev/null", s.server.dir.file("mpv.out"));
        EXPECT_EQ(0, mpv.waitExit(30000ms)) << playlist;
        const std::string out = mpv.output(s.server.dir);
        EXPECT_NE(std::string::npos, out.find("Playing: " + s.base() + "/\n")) << playlist << out;
        EXPECT_NE(std::string::npos, out.find("(+) Audio --aid=1")) << playlist << out;
        EXPECT_NE(std::string::npos, out.find("mp3")) << playlist << out;
    }

    // ffprobe does not read playlists: it is given the address the M3U names.
    if (installed("ffprobe")) {
        const std::string m3u = e2e::splitAnswer(e2e::fetch(s.server.basePort, "GET /listen.m3u HTTP/1.0")).body;
        const std::string url = m3u.substr(m3u.rfind('\n') + 1);
        childProgram ffprobe({"ffprobe", "-v", "error", "-icy", "1", "-show_entries",
                              "format_tags=icy-name:stream=codec_name", "-of", "default=nw=1", url},
                             "/dev/null", s.server.dir.file("ffprobe.out"));
        EXPECT_EQ(0, ffprobe.waitExit(20000ms));
        const std::string out = ffprobe.output(s.server.dir);
        EXPECT_NE(std::string::npos, out.find("TAG:icy-name=" + kStation + "\n")) << url << out;
        EXPECT_NE(std::string::npos, out.find("codec_name=mp3\n")) << out;
    }
}

TEST(RealClients, ChromiumRendersTheStatusSummaryAndHistoryPages) {
    if (!installed("chromium") || !installed("chromedriver") || !installed("ffmpeg") ||
        std::system("/usr/bin/python3 -c 'import selenium' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "chromium, chromedriver, python3-selenium or ffmpeg is not installed";
    playingServer s;
    ASSERT_TRUE(s.ready) << s.server.console();
    childProgram browser({"/usr/bin/python3", std::string(CV_SOURCE_DIR) + "/tests/e2e/browserPages.py",
                          s.server.dir.file("profile"), s.base() + "/index.html?sid=1", s.base() + "/index.html?sid=0",
                          s.base() + "/played.html?sid=1"},
                         "/dev/null", s.server.dir.file("browser.out"));
    ASSERT_EQ(0, browser.waitExit(90000ms)) << browser.output(s.server.dir);
    const std::string out = browser.output(s.server.dir);
    const std::string status = out.substr(0, out.find("=== " + s.base() + "/index.html?sid=0"));
    const std::string summary = out.substr(status.size(), out.find("=== " + s.base() + "/played.html") - status.size());
    const std::string played = out.substr(status.size() + summary.size());
    for (const char *text : {"title: Corvalune Server", "Corvalune Stream Status", "Current Stream Information",
                             "Server Status: Server is currently up and private",
                             "Stream Status: Stream is up at 128 kbps with 0 of 32 listeners",
                             "Stream Name: "
                             "Real Client Radio",
                             "Content Type: audio/mpeg", "Current Song: Tone One", "Song History", "Admin Login"})
        EXPECT_NE(std::string::npos, status.find(text)) << text << "\n" << out;
    for (const char *text : {"Corvalune Stream Summary", "Available Streams: 1", "Stream #1 (Admin Login)", "Help"})
        EXPECT_NE(std::string::npos, summary.find(text)) << text << "\n" << out;
    for (const char *text : {"Corvalune Recently Played", "Played @", "Song Title", "Tone One", "Current Song"})
        EXPECT_NE(std::string::npos, played.find(text)) << text << "\n" << out;
}

} // namespace
