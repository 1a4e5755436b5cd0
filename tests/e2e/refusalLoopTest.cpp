// Players that ask again the moment they are refused, against the real binary: each further refusal of the same
// address waits about a second, the answer's bytes stay as they were, the log keeps the first refusal only, and the
// server spends next to no processor time on the loop. A real VLC told to loop is one such player.
#include "childProgram.h"
#include "e2eServer.h"
#include "tessEncoder.h"

#include "config/versionInfo.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <poll.h>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

const std::string kHeaders = "icy-name:E2E Radio\r\nicy-genre:Test\r\nicy-br:128\r\ncontent-type:audio/mpeg\r\n\r\n";
const std::string kNotice1 = "icy-notice1:<BR>Corvalune OSVA/armv6(rpi) v" + getVersionString() + "<BR>\r\n";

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

// The server judges its inactivity limit and the deadline of a request's head in whole seconds of the wall clock,
// counted from the accept's second: under a limit of one second, a request accepted just before a second turns is cut
// at the turn, a moment later. A player under such a limit starts asking just after a second's turn, so that each
// head is read in its accept's second; its answers, a second apart, keep that phase.
void startJustAfterASecondsTurn() {
    const auto into = std::chrono::system_clock::now().time_since_epoch() % std::chrono::seconds(1);
    std::this_thread::sleep_for(std::chrono::seconds(1) - into + 20ms);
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
        if (std::find(c.options.begin(), c.options.end(), "autodumptime=1") != c.options.end())
            startJustAfterASecondsTurn();
        // The first answer on its own: the server is up and the refusal is the expected one.
        e2e::clientConnection first(server.basePort, c.address);
        ASSERT_GE(first.fd, 0) << std::strerror(first.connectError);
        ASSERT_TRUE(first.send(c.request));
        ASSERT_EQ(c.answer, first.readToClose()) << server.console();

        const double cpuBefore = server.process->cpuSeconds();
        const loopResult loop = askInALoop(server, c.address, c.request, 3000ms);
        const double cpu = server.process->cpuSeconds() - cpuBefore;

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

// One step of an encoder's attempt: what it sends once the step before was answered, and the answer it waits for
// (the last step's answer is read to the close).
struct encoderStep {
    std::string send;
    std::string answer;
};

// What an encoder from the address got in one attempt: every answer, up to the server's close.
std::string encoderAttempt(int port, const std::string &address, const std::vector<encoderStep> &steps) {
    e2e::clientConnection encoder(port, address);
    std::string got;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (!encoder.send(steps[i].send))
            break;
        got += i + 1 < steps.size() ? encoder.readBytes(steps[i].answer.size(), 5000ms) : encoder.readToClose(5000ms);
    }
    return got;
}

std::string allAnswers(const std::vector<encoderStep> &steps) {
    std::string all;
    for (const encoderStep &s : steps)
        all += s.answer;
    return all;
}

const char kCipherKey[] = "loopkey";

std::string v2Login(const std::string &password) {
    return tess::frame(0x1001,
                       "2.1:1:" + tess::encipherHex("dj", kCipherKey) + ":" + tess::encipherHex(password, kCipherKey));
}

// The v2 login steps, answered as the password deserves.
std::vector<encoderStep> v2LoginSteps(const std::string &password, const std::string &loginAnswer) {
    return {{tess::frame(0x1009, "2.1"), tess::replyFrame(0x1009, std::string("ACK:") + kCipherKey)},
            {v2Login(password), tess::replyFrame(0x1001, loginAnswer)}};
}

// Stream 2 had its own source port until a reload removed the stream; the port stays open until the next start.
void removeStreamWithOwnPort(e2e::e2eServer &server, const std::string &stream2) {
    std::string without = server.dir.read("cv_serv.conf");
    without.erase(without.find(stream2), stream2.size());
    server.dir.write("cv_serv.conf", without);
    server.process->signal(SIGUSR1);
    EXPECT_TRUE(server.waitForLine("[CONFIG] Completed stream config reload")) << server.console();
}

// Encoders that ask again the moment they are refused (a typo in the password, a second encoder for a live stream,
// a port whose stream is gone): each further refusal of the address waits about a second, its bytes as before, and
// the log keeps the first refusal only.
TEST(RefusalLoop, EncoderAskingAgainAtOnceGetsAboutOneRefusalASecondAndOneLogLine) {
    enum setup { none, liveSource, removedStream };
    struct Case {
        const char *what;
        setup before;
        bool v2;
        const char *address;
        std::vector<encoderStep> steps;
        std::string logged; // the refusal's line; it appears once
    };
    const int ownPort = heldPorts::heldPort();
    const std::string stream2 = "streamid_2=2\nstreamportlegacy_2=" + std::to_string(ownPort) + "\n";
    std::vector<encoderStep> v2InUse = v2LoginSteps("secret", "ACK:2.1:Allow");
    v2InUse.push_back({tess::frame(0x1004, ""), tess::replyFrame(0x1004, "NAK:Stream In Use")});
    const Case cases[] = {
        {"v1 bad password",
         none,
         false,
         "127.0.0.2",
         {{"wrong\r\n", "Invalid Password\r\n"}},
         "ERROR\t[SRC 127.0.0.2 sid=1] Corvalune 1 source connection denied. Bad password."},
        {"v1 stream in use",
         liveSource,
         false,
         "127.0.0.3",
         {{"secret\r\n", e2e::kEncoderAccepted}, {kHeaders, ""}},
         "ERROR\t[SRC 127.0.0.3 sid=1] Source rejected. A source is already connected."},
        {"v1 port of a removed stream",
         removedStream,
         false,
         "127.0.0.4",
         {{"secret\r\n", ""}},
         "ERROR\t[SRC 127.0.0.4] Source connection on port " + std::to_string(ownPort) +
             " refused: its stream was removed; the port closes at the next start."},
        {"v2 bad password", none, true, "127.0.0.5", v2LoginSteps("wrong", "NAK:2.1:Deny"),
         "ERROR\t[SRC 127.0.0.5] Corvalune 2 source connection denied for user (dj) on stream #1. Bad password."},
        {"v2 stream in use", liveSource, true, "127.0.0.6", v2InUse,
         "ERROR\t[SRC 127.0.0.6 sid=1] Source rejected. A source is already connected."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> options = {"corvalunesourcedebug=1", std::string("tesscipherkey=") + kCipherKey};
        if (c.before == removedStream)
            options.push_back("streamid_1=1\n" + stream2);
        e2e::e2eServer server(options);
        std::unique_ptr<e2e::clientConnection> encoder;
        if (c.before == liveSource)
            encoder = liveEncoder(server);
        if (c.before == removedStream)
            removeStreamWithOwnPort(server, stream2);
        const int port = c.before == removedStream ? ownPort : c.v2 ? server.basePort : server.legacyPort;
        const std::string answer = allAnswers(c.steps);
        // The first answer on its own: the server is up and the refusal is the expected one.
        ASSERT_EQ(answer, encoderAttempt(port, c.address, c.steps)) << server.console();
        ASSERT_TRUE(server.waitForLine(c.logged)) << server.console();

        const double cpuBefore = server.process->cpuSeconds();
        std::vector<std::string> answers;
        std::vector<clock::time_point> times;
        for (const auto end = clock::now() + 3000ms; clock::now() < end;) {
            answers.push_back(encoderAttempt(port, c.address, c.steps));
            times.push_back(clock::now());
        }
        const double cpu = server.process->cpuSeconds() - cpuBefore;

        EXPECT_GE(answers.size(), 2u);
        EXPECT_LE(answers.size(), 5u);
        std::size_t otherAnswers = 0;
        std::size_t quickAnswers = 0;
        for (std::size_t i = 0; i < answers.size(); ++i) {
            otherAnswers += answers[i] == answer ? 0 : 1;
            quickAnswers += i > 0 && times[i] - times[i - 1] < 800ms ? 1 : 0;
        }
        EXPECT_EQ(0u, otherAnswers) << "answers unlike the first one";
        EXPECT_EQ(0u, quickAnswers) << "answers that came within 0.8 s of the one before";
        EXPECT_LT(cpu, 1.0) << "server processor seconds over the loop";
        EXPECT_EQ(1u, logLinesWith(server, c.logged)) << server.dir.read("cv_serv.log");
    }
}

// An encoder with the right password is let in at once, also from the address that was refused a moment ago, and
// many connections at once from one guessing address get only a few answers, the rest closed unanswered.
TEST(RefusalLoop, RightPasswordRightAfterRefusalsIsLetInAtOnce) {
    e2e::e2eServer server({std::string("tesscipherkey=") + kCipherKey});
    struct Case {
        const char *what;
        bool v2;
        std::vector<encoderStep> wrong, right;
    } cases[] = {
        {"v1", false, {{"wrong\r\n", "Invalid Password\r\n"}}, {{"secret\r\n", e2e::kEncoderAccepted}}},
        {"v2", true, v2LoginSteps("wrong", "NAK:2.1:Deny"), v2LoginSteps("secret", "ACK:2.1:Allow")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const int port = c.v2 ? server.basePort : server.legacyPort;
        for (int i = 0; i < 2; ++i)
            ASSERT_EQ(allAnswers(c.wrong), encoderAttempt(port, "127.0.0.7", c.wrong)) << server.console();
        e2e::clientConnection encoder(port, "127.0.0.7");
        std::string got;
        const auto start = clock::now();
        for (const encoderStep &s : c.right)
            got += encoder.send(s.send) ? encoder.readBytes(s.answer.size(), 5000ms) : "";
        EXPECT_EQ(allAnswers(c.right), got) << server.console();
        EXPECT_LT(clock::now() - start, 300ms) << "the right password waited";
    }
}

TEST(RefusalLoop, ManyConnectionsAtOnceFromOneGuessingAddressGetFewAnswers) {
    e2e::e2eServer server({});
    ASSERT_EQ("Invalid Password\r\n", encoderAttempt(server.legacyPort, "127.0.0.8", {{"wrong\r\n", ""}}));
    std::vector<std::unique_ptr<e2e::clientConnection>> guesses;
    for (int i = 0; i < 20; ++i) {
        guesses.emplace_back(new e2e::clientConnection(server.legacyPort, "127.0.0.8"));
        ASSERT_TRUE(guesses.back()->send("wrong\r\n"));
    }
    // The ones beyond the bound are closed no sooner than the held ones are answered: a guesser that reconnects on
    // the close gains nothing.
    ::usleep(500000);
    std::size_t endedEarly = 0;
    for (const auto &g : guesses) {
        pollfd p{g->fd, POLLIN | POLLRDHUP, 0};
        endedEarly += ::poll(&p, 1, 0) == 1 ? 1 : 0;
    }
    EXPECT_EQ(0u, endedEarly) << "connections answered or closed within half a second";
    std::size_t answered = 0;
    for (const auto &g : guesses) {
        const std::string got = g->readToClose(5000ms);
        EXPECT_TRUE(got.empty() || got == "Invalid Password\r\n") << got;
        EXPECT_TRUE(g->closed);
        answered += got.empty() ? 0 : 1;
    }
    EXPECT_GE(answered, 1u);
    EXPECT_LE(answered, 4u);
}

// shout told a mistyped password, run again the moment it gives up, as a supervisor would: few attempts a second
// and one line for its refusal.
TEST(RefusalLoop, ShoutRetryingAWrongPasswordMakesFewAttemptsAndFewLines) {
    if (!e2e::installed("shout") || !e2e::installed("sh"))
        GTEST_SKIP() << "shout is not installed";
    e2e::e2eServer server({});
    server.dir.write("silence.mp3", std::string(4096, '\0'));
    std::string command;
    for (const std::string &arg : e2e::shoutIcy(server.basePort, "wrong", "Typo Radio"))
        command += "'" + arg + "' ";
    // Four seconds of attempts; the count of runs is written at the end.
    e2e::childProgram loop({"sh", "-c",
                            "n=0; end=$(($(date +%s) + 4)); while [ $(date +%s) -lt $end ]; do " + command + "< '" +
                                server.dir.file("silence.mp3") + "' >/dev/null 2>&1; n=$((n + 1)); done; echo $n > '" +
                                server.dir.file("runs") + "'"},
                           "/dev/null", server.dir.file("loop.out"));
    ASSERT_EQ(0, loop.waitExit(20000ms)) << loop.output(server.dir);
    const std::string runs = server.dir.read("runs");
    EXPECT_LE(std::stoul(runs.empty() ? "0" : runs), 8u) << "shout runs in four seconds";
    EXPECT_GE(std::stoul(runs.empty() ? "0" : runs), 2u) << "shout runs in four seconds";
    EXPECT_EQ(1u, logLinesWith(server, "Corvalune 1 source connection denied. Bad password."))
        << server.dir.read("cv_serv.log");
    EXPECT_LE(logLinesWith(server, "[SRC 127.0.0.1"), 2u) << server.dir.read("cv_serv.log");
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
    const double cpuBefore = server.process->cpuSeconds();
    // --loop makes VLC open the stream again as soon as it was refused; timeout ends it after six seconds.
    e2e::childProgram vlc(
        vlcCommand({"--intf", "dummy", "--no-video", "--aout", "dummy", "--loop", server.streamUrl()}), "/dev/null",
        server.dir.file("vlc.out"));
    vlc.waitExit(15000ms);
    const double cpu = server.process->cpuSeconds() - cpuBefore;

    const std::size_t requests = logLinesWith(server, "state_AttachToStream");
    EXPECT_GE(requests, 3u) << "VLC did not ask again: " << vlc.output(server.dir);
    EXPECT_LE(requests, 9u) << server.dir.read("cv_serv.log");
    EXPECT_EQ(1u, logLinesWith(server, "Corvalune 1 client connection rejected. Stream not available as there is no "
                                       "source connected. Agent: `VLC/"))
        << server.dir.read("cv_serv.log");
    EXPECT_LT(cpu, 1.0) << "server processor seconds while VLC looped";
}

} // namespace

// What a login from the address got within a second: each step's answer, as many bytes as it expects (a let-in
// login stays open, so it is not read to the close). A login not connected ends the test: each would wait out the
// connection limit.
void loginAnswers(int port, const std::string &address, const std::vector<encoderStep> &steps, std::string &got) {
    e2e::clientConnection login(port, address);
    ASSERT_GE(login.fd, 0) << std::strerror(login.connectError);
    for (const encoderStep &s : steps)
        got += login.send(s.send) ? login.readBytes(s.answer.size(), 1000ms) : "";
}

// A guesser that does not wait for answers, taking a moment's silence for a refusal: once three of its refused
// logins wait for their answers, its next logins are closed unjudged, the right password among them, so it gets no
// more passwords judged than one that waits; once the waiting answers are out, the right password is let in at once.
TEST(RefusalLoop, GuesserThatDoesNotWaitForAnswersGetsNoMorePasswordsJudged) {
    e2e::e2eServer server({std::string("tesscipherkey=") + kCipherKey});
    const std::string adminAsk = "GET /admin.cgi?sid=1&mode=viewxml&pass=";
    struct Case {
        const char *what;
        int port;
        std::vector<encoderStep> wrong, right;
    } cases[] = {
        {"v1 source",
         server.legacyPort,
         {{"wrong\r\n", "Invalid Password\r\n"}},
         {{"secret\r\n", e2e::kEncoderAccepted}}},
        {"v2 source", server.basePort, v2LoginSteps("wrong", "NAK:2.1:Deny"), v2LoginSteps("secret", "ACK:2.1:Allow")},
        {"admin.cgi",
         server.basePort,
         {{adminAsk + "wrong HTTP/1.0\r\n\r\n", "HTTP/1.0 401"}},
         {{adminAsk + "admin HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK"}}},
    };
    const char *address = "127.0.0.9";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The first is answered at once; the next three are left waiting, the guesser gone after a moment.
        std::string first;
        ASSERT_NO_FATAL_FAILURE(loginAnswers(c.port, address, c.wrong, first));
        EXPECT_EQ(allAnswers(c.wrong), first) << server.console();
        // It waits for the answers that come at once (the cipher's) as any client does; only the login's answer it
        // gives up on after a moment.
        for (int i = 0; i < 3; ++i) {
            e2e::clientConnection guess(c.port, address);
            ASSERT_GE(guess.fd, 0) << std::strerror(guess.connectError);
            for (const encoderStep &s : c.wrong) {
                const auto moment = &s == &c.wrong.back() ? 50ms : 5000ms;
                if (!guess.send(s.send) || guess.readBytes(s.answer.size(), moment).size() < s.answer.size())
                    break;
            }
        }
        std::string unjudged;
        ASSERT_NO_FATAL_FAILURE(loginAnswers(c.port, address, c.right, unjudged));
        EXPECT_EQ(std::string::npos, unjudged.find(c.right.back().answer)) << unjudged << server.console();
        ::usleep(1200000); // the waiting answers are out
        const auto start = clock::now();
        std::string right;
        ASSERT_NO_FATAL_FAILURE(loginAnswers(c.port, address, c.right, right));
        EXPECT_LT(clock::now() - start, 500ms) << "the right password waited";
        EXPECT_EQ(allAnswers(c.right), right) << server.console();
        ::usleep(1200000);
    }
}
