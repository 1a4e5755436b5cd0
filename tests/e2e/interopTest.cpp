// The real binary against real encoders and players from the distribution: shout (libshout in ICY mode) as the
// source, ffprobe and mpg123 as listeners. A test is skipped when its programs are not installed.
#include "e2eServer.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

const std::string kStation = "Interop Test";

bool installed(const std::string &program) {
    const char *path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (std::size_t from = 0; from <= dirs.size();) {
        std::size_t to = dirs.find(':', from);
        if (to == std::string::npos)
            to = dirs.size();
        if (::access((dirs.substr(from, to - from) + "/" + program).c_str(), X_OK) == 0)
            return true;
        from = to + 1;
    }
    return false;
}

// A program run with its standard input from a file and its output (both streams) into another; killed and reaped
// on destruction when it still runs.
class childProgram {
public:
    childProgram(const std::vector<std::string> &args, const std::string &input, const std::string &output)
        : m_output(output) {
        m_pid = ::fork();
        if (m_pid == 0) {
            const int in = ::open(input.c_str(), O_RDONLY);
            const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (in < 0 || out < 0)
                ::_exit(127);
            ::dup2(in, 0);
            ::dup2(out, 1);
            ::dup2(out, 2);
            std::vector<std::string> copy = args;
            std::vector<char *> argv;
            for (std::string &a : copy)
                argv.push_back(&a[0]);
            argv.push_back(nullptr);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
    }
    ~childProgram() {
        if (m_pid > 0 && !m_ended) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    childProgram(const childProgram &) = delete;
    childProgram &operator=(const childProgram &) = delete;

    // The exit status, -1 when killed by a signal, -2 when still running at the limit.
    int waitExit(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!m_ended && m_pid > 0) {
            if (::waitpid(m_pid, &m_status, WNOHANG) == m_pid) {
                m_ended = true;
                break;
            }
            if (std::chrono::steady_clock::now() >= end)
                return -2;
            ::usleep(20000);
        }
        return m_pid > 0 && WIFEXITED(m_status) ? WEXITSTATUS(m_status) : -1;
    }
    std::string output(const e2e::scratchDir &dir) const { return dir.read(m_output.substr(dir.path().size() + 1)); }

private:
    std::string m_output;
    pid_t m_pid = -1;
    bool m_ended = false;
    int m_status = 0;
};

// Twenty seconds of a 440 Hz tone at 128 kbit/s, made by ffmpeg in the scratch folder; empty when that failed.
std::string makeMp3(const e2e::scratchDir &dir) {
    childProgram ffmpeg({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                         "sine=frequency=440:duration=20", "-b:a", "128k", dir.file("tone.mp3")},
                        "/dev/null", dir.file("ffmpeg.out"));
    if (ffmpeg.waitExit(30000ms) != 0)
        return "";
    return dir.read("tone.mp3");
}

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

    // libshout first probes the port with a line that is no password, then sends the password and its header
    // lines in one write; it adds one to the port it is given.
    childProgram shout({"shout", "--proto", "icy", "--usage", "audio", "--format", "mp3", "-H", "127.0.0.1", "-P",
                        std::to_string(server.basePort), "--pass", "secret", "--station-name", kStation},
                       server.dir.file("tone.mp3"), server.dir.file("shout.out"));
    ASSERT_TRUE(server.waitForLine("[SRC 127.0.0.1 sid=1] state_GetStreamData"))
        << server.console() << "shout said: " << shout.output(server.dir);
    EXPECT_NE(std::string::npos,
              server.console().find("[SRC 127.0.0.1 sid=1] Corvalune 1 source connection denied. Bad password."));

    if (installed("ffprobe"))
        expectFfprobeSeesTheStation(server);
    if (installed("mpg123"))
        expectMpg123DecodesTheStream(server);
    EXPECT_EQ(-2, shout.waitExit(0ms)) << "shout stopped early: " << shout.output(server.dir);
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

    // The tone at about twice its playing speed, over and over, until the players are done.
    std::atomic<bool> playing{true};
    std::thread feeder([&] {
        for (std::size_t at = 0; playing; at = (at + 4096) % mp3.size()) {
            if (!encoder->send(mp3.substr(at, 4096)))
                return;
            ::usleep(120000);
        }
    });
    if (installed("ffprobe"))
        expectFfprobeSeesTheStation(server);
    if (installed("mpg123"))
        expectMpg123DecodesTheStream(server);
    playing = false;
    feeder.join();
}

} // namespace
