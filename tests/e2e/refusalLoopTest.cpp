// Players that ask again the moment they are refused, against the real binary: each further refusal of the same
// address waits about a second, the answer's bytes stay as they were, the log keeps the first refusal only, and the
// server spends next to no processor time on the loop. A real VLC told to loop is one such player.
#include "childProgram.h"
#include "e2eServer.h"

#include "config/versionInfo.h"

#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

const std::string kHeaders = "icy-name:E2E Radio\r\nicy-genre:Test\r\nicy-br:128\r\ncontent-type:audio/mpeg\r\n\r\n";
const std::string kNotice1 = "icy-notice1:<BR>Corvalune OSVA/armv6(rpi) v" + getVersionString() + "<BR>\r\n";

// Processor time (user and system) the process has used so far, in seconds.
double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            utime = std::stoull(field);
        if (i == 15)
            stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The lines of the server's log file that contain the text.
std::size_t logLinesWith(const e2e::e2eServer &server, const std::string &text) {
    std::istringstream log(server.dir.read("cv_serv.log"));
    std::size_t n = 0;
    for (std::string line; std::getline(log, line);)
        n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
}

// What a looping player got: each answer and when it came.
struct loopResult {
    std::vector<std::string> answers;
    std::vector<clock::time_point> times;
};

// Asks with the request from the address, reads the answer to its close and asks again at once, for `length`.
loopResult askInALoop(const e2e::e2eServer &server, const std::string &address, const std::string &request,
                      std::chrono::milliseconds length) {
    loopResult r;
    const auto end = clock::now() + length;
    while (clock::now() < end) {
        e2e::clientConnection player(server.basePort, address);
        if (!player.send(request))
            break;
        r.answers.push_back(player.readToClose(5000ms));
        r.times.push_back(clock::now());
    }
    return r;
}

std::unique_ptr<e2e::clientConnection> liveEncoder(e2e::e2eServer &server) {
    std::unique_ptr<e2e::clientConnection> encoder = e2e::loginEncoder(server, kHeaders);
    EXPECT_TRUE(encoder && encoder->sendAudio(std::string(20000, 'A'))) << server.console();
    EXPECT_TRUE(server.waitForLine("[SRC 127.0.0.1 sid=1] state_GetStreamData")) << server.console();
    return encoder;
}

TEST(RefusalLoop, PlayerAskingAgainAtOnceGetsAboutOneRefusalASecondAndOneLogLine) {
    struct Case {
        const char *what;
        std::vector<std::string> options;
        std::map<std::string, std::string> files;
        bool encoder;
        const char *address;
        std::string request;
        std::string answer;
        std::string logged; // the refusal's line; it appears once
    };
    const std::string v1 = e2e::listenerRequest();
    const Case cases[] = {
        {"v1 listener, no source",
         {},
         {},
         false,
         "127.0.0.1",
         v1,
         "ICY 401 Service Unavailable\r\n" + kNotice1 +
             "icy-notice2:The resource requested is currently unavailable<BR>\r\n\r\n",
         "ERROR\t[DST 127.0.0.1 sid=1] Corvalune 1 client connection rejected. Stream not available as there is no "
         "source connected. Agent: `TestPlayer/1.0'"},
        {"v1 listener in the HTTP form, no source",
         {},
         {},
         false,
         "127.0.0.1",
         "GET /stream/1/?icy=http HTTP/1.0\r\nUser-Agent: TestPlayer/1.0\r\n\r\n",
         "HTTP/1.0 401 Unauthorized\r\n" + kNotice1 +
             "icy-notice2:The resource requested is currently unavailable<BR>\r\n\r\n",
         "Corvalune 1 client connection rejected. Stream not available"},
        {"v2 listener, no source",
         {},
         {},
         false,
         "127.0.0.1",
         "GET /stream/1/ HTTP/1.0\r\nUser-Agent: Tessaran/2.1 TestPlayer\r\n\r\n",
         "HTTP/1.1 404 Not Found\r\nConnection:close\r\n\r\n",
         "ERROR\t[DST 127.0.0.1 sid=1] Corvalune 2 client connection rejected. Stream not available as there is no "
         "source connected. Agent: `Tessaran/2.1 TestPlayer'"},
        {"full server",
         {"maxuser=0", "corvalunesourcedebug=1"},
         {},
         true,
         "127.0.0.1",
         v1,
         "ICY 503 Server Full\r\n" + kNotice1 + "icy-notice2:This server has reached its user limit<BR>\r\n\r\n",
         "ERROR\t[DST 127.0.0.1 sid=1] Corvalune 1 client connection rejected. Max users reached. Agent: "
         "`TestPlayer/1.0'"},
        {"stream saver",
         {},
         {},
         false,
         "127.0.0.1",
         "GET /stream/1/ HTTP/1.0\r\nUser-Agent: StreamRipper/1.0\r\n\r\n",
         "HTTP/1.1 403 Service Forbidden\r\nConnection:close\r\n\r\n",
         "INFO\t[DST 127.0.0.1] Stream savers not allowed."},
        {"banned address",
         {},
         {{"banfile", "127.0.0.2;255;looping player\n"}},
         false,
         "127.0.0.2",
         v1,
         "HTTP/1.1 403 Service Forbidden\r\nConnection:close\r\n\r\n",
         "INFO\t[127.0.0.2 sid=1] IP in banned list - disconnecting."},
        // A held answer goes out whole however short the inactivity limit: the hold is no silence of the player's.
        {"no source, inactivity limit of a second",
         {"autodumptime=1"},
         {},
         false,
         "127.0.0.1",
         v1,
         "ICY 401 Service Unavailable\r\n" + kNotice1 +
             "icy-notice2:The resource requested is currently unavailable<BR>\r\n\r\n",
         "Corvalune 1 client connection rejected. Stream not available"},
        {"stream saver, inactivity limit of a second",
         {"autodumptime=1"},
         {},
         false,
         "127.0.0.1",
         "GET /stream/1/ HTTP/1.0\r\nUser-Agent: StreamRipper/1.0\r\n\r\n",
         "HTTP/1.1 403 Service Forbidden\r\nConnection:close\r\n\r\n",
         "INFO\t[DST 127.0.0.1] Stream savers not allowed."},
        {"banned address, inactivity limit of a second",
         {"autodumptime=1"},
         {{"banfile", "127.0.0.2;255;looping player\n"}},
         false,
         "127.0.0.2",
         v1,
         "HTTP/1.1 403 Service Forbidden\r\nConnection:close\r\n\r\n",
         "INFO\t[127.0.0.2 sid=1] IP in banned list - disconnecting."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        e2e::e2eServer server(c.options, c.files);
        std::unique_ptr<e2e::clientConnection> encoder;
        if (c.encoder)
            encoder = liveEncoder(server);
        // The first answer on its own: the server is up and the refusal is the expected one.
        e2e::clientConnection first(server.basePort, c.address);
        ASSERT_TRUE(first.send(c.request));
        ASSERT_EQ(c.answer, first.readToClose()) << server.console();

        const double cpuBefore = cpuSeconds(server.process->pid());
        const loopResult loop = askInALoop(server, c.address, c.request, 3000ms);
        const double cpu = cpuSeconds(server.process->pid()) - cpuBefore;

        // About one answer a second, each one held back rather than answered at once.
        EXPECT_GE(loop.answers.size(), 2u);
        EXPECT_LE(loop.answers.size(), 5u);
        std::size_t otherAnswers = 0;
        std::size_t quickAnswers = 0;
        for (std::size_t i = 0; i < loop.answers.size(); ++i) {
            otherAnswers += loop.answers[i] == c.answer ? 0 : 1;
            quickAnswers += i > 0 && loop.times[i] - loop.times[i - 1] < 800ms ? 1 : 0;
        }
        EXPECT_EQ(0u, otherAnswers) << "answers unlike the first one";
        EXPECT_EQ(0u, quickAnswers) << "answers that came within 0.8 s of the one before";
        // A server that answers at once spends most of a core on the loop (about 2.5 s of 3); the bound leaves room
        // for a loaded machine and the sanitizer builds, whose idle server costs more.
        EXPECT_LT(cpu, 1.0) << "server processor seconds over the loop";
        EXPECT_EQ(1u, logLinesWith(server, c.logged)) << server.dir.read("cv_serv.log");
    }
}

// How VLC can be run here: as an unprivileged user when this is root (VLC refuses to run as root).
std::vector<std::string> vlcCommand(const std::vector<std::string> &args) {
    std::vector<std::string> command;
    if (::geteuid() == 0)
        command = {"runuser", "-u", "nobody", "--"};
    command.insert(command.end(), {"timeout", "-k", "2", "6", "cvlc"});
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

bool vlcRuns(const e2e::scratchDir &dir) {
    if (!e2e::installed("cvlc") || !e2e::installed("timeout") || (::geteuid() == 0 && !e2e::installed("runuser")))
        return false;
    e2e::childProgram version(vlcCommand({"--version"}), "/dev/null", dir.file("vlc-version.out"));
    return version.waitExit(20000ms) == 0;
}

TEST(RefusalLoop, VlcLoopingOnAStreamWithoutSourceAsksAboutOnceASecond) {
    e2e::e2eServer server({"corvalune1clientdebug=1"});
    if (!vlcRuns(server.dir))
        GTEST_SKIP() << "cvlc is not installed or no unprivileged user can run it";
    const double cpuBefore = cpuSeconds(server.process->pid());
    // --loop makes VLC open the stream again as soon as it was refused; timeout ends it after six seconds.
    e2e::childProgram vlc(
        vlcCommand({"--intf", "dummy", "--no-video", "--aout", "dummy", "--loop", server.streamUrl()}), "/dev/null",
        server.dir.file("vlc.out"));
    vlc.waitExit(15000ms);
    const double cpu = cpuSeconds(server.process->pid()) - cpuBefore;

    const std::size_t requests = logLinesWith(server, "state_AttachToStream");
    EXPECT_GE(requests, 3u) << "VLC did not ask again: " << vlc.output(server.dir);
    EXPECT_LE(requests, 9u) << server.dir.read("cv_serv.log");
    EXPECT_EQ(1u, logLinesWith(server, "Corvalune 1 client connection rejected. Stream not available as there is no "
                                       "source connected. Agent: `VLC/"))
        << server.dir.read("cv_serv.log");
    EXPECT_LT(cpu, 1.0) << "server processor seconds while VLC looped";
}

} // namespace
