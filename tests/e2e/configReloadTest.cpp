// Configuration reloads against the real binary: by the administration's mode and by signal, with an encoder on
// stream 1 that keeps or loses its connection as the change requires.
#include "e2eServer.h"
#include "tessEncoder.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

const char kHeaders[] = "icy-name:Reload E2E\r\nicy-br:128\r\ncontent-type:audio/mpeg\r\n\r\n";

std::string ask(const e2e::e2eServer &s, const std::string &query) {
    e2e::clientConnection c(s.basePort);
    EXPECT_TRUE(c.send("GET /admin.cgi?" + query + " HTTP/1.0\r\nUser-Agent: Test/1.0\r\n\r\n"));
    return c.readToClose();
}

// Feeds audio until the server closes the encoder's connection (true) or the wait ends (false).
bool encoderDropped(e2e::clientConnection &encoder, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (!encoder.sendAudio(std::string(1024, '\x55')))
            return true;
        encoder.readBytes(1, 20ms);
        if (encoder.closed)
            return true;
    }
    return false;
}

} // namespace

TEST(ConfigReload, ModeAndSignalsKeepOrDropTheSourceAsTheChangeRequires) {
    e2e::e2eServer s({"streamid_1=1"});
    auto encoder = e2e::loginEncoder(s, kHeaders);
    ASSERT_TRUE(encoder) << s.console();
    ASSERT_TRUE(encoder->sendAudio(std::string(8192, '\x55')));

    // An unchanged file: nothing to refresh, the encoder stays.
    const std::string answer = ask(s, "mode=reload&pass=admin");
    EXPECT_EQ(answer.find("HTTP/1.1 302 Found\r\n"), 0u) << answer;
    EXPECT_NE(answer.find("Location:/admin.cgi?sid=0\r\n"), std::string::npos) << answer;
    EXPECT_TRUE(s.waitForLine("[CONFIG] No updates required for stream config# 1")) << s.console();
    EXPECT_FALSE(encoderDropped(*encoder, 500ms));

    // A new source password for stream 1 costs it its source.
    s.dir.write("cv_serv.conf", s.dir.read("cv_serv.conf") + "streampassword_1=other\n");
    s.process->signal(SIGUSR1);
    EXPECT_TRUE(s.waitForLine("[CONFIG] Updates applied to stream config# 1 [code: 0x10]")) << s.console();
    EXPECT_TRUE(encoderDropped(*encoder, 5000ms)) << s.console();

    // A file that cannot be read changes nothing: the stream's new password still opens it.
    std::remove(s.dir.file("cv_serv.conf").c_str());
    s.process->signal(SIGUSR2);
    EXPECT_TRUE(s.waitForLine("- reload aborted")) << s.console();
    e2e::clientConnection again(s.legacyPort);
    ASSERT_TRUE(again.send("other\r\n"));
    EXPECT_EQ(again.readUntil(e2e::kEncoderAccepted), e2e::kEncoderAccepted) << s.console();
}

namespace {

std::string askWithBasic(const e2e::e2eServer &s, const std::string &query) {
    e2e::clientConnection c(s.basePort);
    // admin:admin
    EXPECT_TRUE(c.send("GET /admin.cgi?" + query +
                       " HTTP/1.0\r\nUser-Agent: Test/1.0\r\nAuthorization: Basic YWRtaW46YWRtaW4=\r\n\r\n"));
    return c.readToClose();
}

std::string statusLine(const std::string &answer) { return answer.substr(0, answer.find("\r\n")); }

} // namespace

// A file without stream sections gains one for the running stream: credentials and limits are those a fresh
// start with the new file would have, and the running stream takes the new limit.
TEST(ConfigReload, AddedSectionOfTheRunningStreamKeepsItsCredentialsAndTakesItsLimit) {
    e2e::e2eServer s({"maxuser=64"});
    auto encoder = e2e::loginEncoder(s, kHeaders);
    ASSERT_TRUE(encoder) << s.console();
    ASSERT_TRUE(encoder->sendAudio(std::string(8192, '\x55')));
    const std::string before = askWithBasic(s, "sid=1");
    ASSERT_NE(before.find(" of 64 listeners"), std::string::npos) << before;

    s.dir.write("cv_serv.conf", s.dir.read("cv_serv.conf") + "streammaxuser_1=40\n");
    s.process->signal(SIGUSR1);
    ASSERT_TRUE(s.waitForLine("[CONFIG] Completed stream config reload")) << s.console();

    EXPECT_EQ(statusLine(askWithBasic(s, "sid=1&mode=viewban")), "HTTP/1.1 200 OK");
    EXPECT_EQ(statusLine(ask(s, "sid=1&mode=viewban&pass=admin")), "HTTP/1.1 200 OK");
    EXPECT_EQ(statusLine(ask(s, "mode=updinfo&song=After%20reload&pass=secret")), "HTTP/1.0 200 OK");
    const std::string summary = askWithBasic(s, "sid=1");
    EXPECT_NE(summary.find(" of 40 listeners"), std::string::npos) << summary;
    EXPECT_FALSE(encoderDropped(*encoder, 500ms)) << s.console();
}

// A forced reload drops every source, also that of a stream no section of the file configures; a plain one keeps
// it when nothing changed.
TEST(ConfigReload, ForcedReloadDropsTheSourceOfAnUnconfiguredStream) {
    struct Case {
        const char *name;
        const char *section; // the file's stream section, or none
        const char *query;   // the administration's reload, or "" for SIGUSR2
    } cases[] = {
        {"signal, no sections", nullptr, ""},
        {"mode, no sections", nullptr, "mode=reload&force=1&pass=admin"},
        {"signal, stream 2 only", "streamid_2=2", ""},
    };
    for (const Case &c : cases) {
        e2e::e2eServer s(c.section ? std::vector<std::string>{c.section} : std::vector<std::string>{});
        auto encoder = e2e::loginEncoder(s, kHeaders);
        ASSERT_TRUE(encoder) << c.name << s.console();
        ASSERT_TRUE(encoder->sendAudio(std::string(8192, '\x55')));
        s.process->signal(SIGUSR1);
        EXPECT_TRUE(s.waitForLine("[CONFIG] Completed stream config reload from")) << c.name << s.console();
        EXPECT_FALSE(encoderDropped(*encoder, 500ms)) << c.name;
        if (*c.query)
            ask(s, c.query);
        else
            s.process->signal(SIGUSR2);
        EXPECT_TRUE(encoderDropped(*encoder, 5000ms)) << c.name << s.console();
    }
}

namespace {

std::size_t countOf(const std::string &text, const std::string &part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

// Waits until the console holds the text n times.
bool waitForCount(e2e::e2eServer &s, const std::string &text, std::size_t n) {
    const auto end = std::chrono::steady_clock::now() + e2e::waitLimit;
    while (std::chrono::steady_clock::now() < end) {
        if (countOf(s.console(), text) >= n)
            return true;
        s.waitForLine(text, 50ms);
    }
    return false;
}

// The encoder goes on feeding and the player goes on hearing it.
bool stillOnAir(e2e::clientConnection &encoder, e2e::clientConnection &player) {
    std::string heard;
    const auto end = std::chrono::steady_clock::now() + 5000ms;
    while (heard.empty() && !player.closed && std::chrono::steady_clock::now() < end) {
        if (!encoder.sendAudio(std::string(1024, '\x55')))
            return false;
        heard += player.readBytes(65536, 20ms);
    }
    return !heard.empty() && !player.closed;
}

} // namespace

// The ports stay as the start opened them: a reload that removes a stream leaves its own source port open, and an
// encoder there feeds no other stream, whatever it sends, until a reload gives the port its stream back (which,
// from one stream to two, drops stream 1's source as any such addition does).
TEST(ConfigReload, RemovedStreamsOwnPortRefusesItsEncoderUntilTheStreamIsBack) {
    const int ownPort = heldPorts::heldPort();
    const std::string port = std::to_string(ownPort);
    const std::string stream2 = "streamid_2=2\nstreamportlegacy_2=" + port + "\nstreampassword_2=two\n";
    e2e::e2eServer s({"streamid_1=1", stream2});
    const std::string withStream2 = s.dir.read("cv_serv.conf");
    auto encoder = e2e::loginEncoder(s, kHeaders);
    ASSERT_TRUE(encoder) << s.console();
    ASSERT_TRUE(encoder->sendAudio(std::string(8192, '\x55')));
    e2e::clientConnection player(s.basePort);
    ASSERT_TRUE(player.send(e2e::listenerRequest()));
    ASSERT_EQ(player.readUntil("\r\n\r\n").substr(0, 12), "ICY 200 OK\r\n") << s.console();

    std::string without = withStream2;
    without.erase(without.find(stream2), stream2.size());
    s.dir.write("cv_serv.conf", without);
    s.process->signal(SIGUSR1);
    ASSERT_TRUE(s.waitForLine("[CONFIG] Completed stream config reload")) << s.console();
    ASSERT_NE(s.console().find("[CONFIG] Removed stream config# 2"), std::string::npos) << s.console();

    const std::string refused = "[SRC 127.0.0.1] Source connection on port " + port +
                                " refused: its stream was removed; the port closes at the next start.";
    struct Case {
        const char *name;
        std::string first;
        bool logged; // the port takes v1 sources only: a v2 one is closed without a word, as on any such port
    } cases[] = {
        {"global password", "secret\r\n", true},
        {"stream's own password", "two\r\n", true},
        {"v2 cipher request", tess::frame(0x1009, "2.1"), false},
    };
    for (const Case &c : cases) {
        e2e::clientConnection other(ownPort);
        ASSERT_TRUE(other.send(c.first)) << c.name;
        EXPECT_EQ(other.readToClose(5000ms), "") << c.name;
        EXPECT_TRUE(other.closed) << c.name;
        if (c.logged) {
            EXPECT_TRUE(waitForCount(s, refused, 1)) << c.name << s.console();
        }
        EXPECT_TRUE(stillOnAir(*encoder, player)) << c.name << s.console();
    }
    const std::string console = s.console();
    // The address's first refusal has its line; the one right after it is counted.
    EXPECT_EQ(countOf(console, refused), 1u) << console;
    EXPECT_EQ(countOf(console, "Corvalune 1 source connection starting."), 1u) << console;
    EXPECT_EQ(countOf(console, "Bad password"), 0u) << console;

    s.dir.write("cv_serv.conf", withStream2);
    s.process->signal(SIGUSR1);
    ASSERT_TRUE(waitForCount(s, "[CONFIG] Completed stream config reload", 2)) << s.console();
    e2e::clientConnection back(ownPort);
    ASSERT_TRUE(back.send("two\r\n"));
    EXPECT_EQ(back.readUntil(e2e::kEncoderAccepted), e2e::kEncoderAccepted) << s.console();
    EXPECT_TRUE(s.waitForLine("[SRC 127.0.0.1 sid=2] Corvalune 1 source connection starting.")) << s.console();
}

// A reload says what a start with the file would, and says it once: the same file again says nothing, and a value
// the run itself changed (the log file that would not open fell back) is no change of the file.
TEST(ConfigReload, WarnsAsTheNextStartWouldAndOnlyOnce) {
    e2e::e2eServer s({"logfile=nofolder/cv_serv.log"});
    ASSERT_TRUE(s.waitForLine("[MICROSERVER] Listening for source and client connections")) << s.console();
    const std::string file = s.dir.read("cv_serv.conf");
    const std::size_t typoLine = static_cast<std::size_t>(std::count(file.begin(), file.end(), '\n')) + 1;
    const std::string typo =
        "[CONFIG] Invalid item on line " + std::to_string(typoLine) + " of cv_serv.conf -> `maxusr'";
    const std::string badPort = "[CONFIG] Invalid port value `80o0' for portbase: use a whole number from 1 to 65535";
    struct Case {
        std::string text;
        std::string told; // once over both reloads, or "" for no WARN at all
    } cases[] = {
        {file, ""},
        {file + "maxusr=50\n", typo},
        {file + "maxusr=50\nportbase=80o0\n", badPort + " - the next start will refuse it."},
    };
    std::size_t reloads = 0;
    for (const Case &c : cases) {
        const std::size_t warnsBefore = countOf(s.console(), "\tWARN\t");
        s.dir.write("cv_serv.conf", c.text);
        for (int again = 0; again < 2; ++again) {
            s.process->signal(SIGUSR1);
            ASSERT_TRUE(waitForCount(s, "[CONFIG] Completed stream config reload", ++reloads)) << s.console();
        }
        const std::string console = s.console();
        EXPECT_EQ(countOf(console, "\tWARN\t") - warnsBefore, c.told.empty() ? 0u : 1u) << c.text << console;
        if (!c.told.empty()) {
            EXPECT_EQ(countOf(console, c.told), 1u) << console;
        }
    }
    EXPECT_EQ(countOf(s.console(), "takes effect at the next start"), 0u) << s.console();

    // The next start refuses the port as the reload said.
    e2e::serverProcess next({"cv_serv.conf"}, s.dir.path());
    EXPECT_NE(next.waitExit(e2e::waitLimit), 0);
    EXPECT_NE((next.out() + next.err()).find(badPort), std::string::npos) << next.out() << next.err();
}

// A signal's reload still reading a stream's list file from a slow disk when the server is stopped: the shutdown
// goes on after its bounded wait, and the reload, once its read ends, adds nothing and completes nothing.
TEST(ConfigReload, ReloadStillReadingWhenTheServerStopsChangesNothing) {
    e2e::e2eServer s({});
    ASSERT_TRUE(s.waitForLine("[MICROSERVER] Listening for source and client connections")) << s.console();
    const std::string pipe = s.dir.file("slow.rip");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    s.dir.write("cv_serv.conf", s.dir.read("cv_serv.conf") + "streamid_2=2\nstreamripfile_2=" + pipe + "\n");
    s.process->signal(SIGUSR1);
    ASSERT_TRUE(s.waitForLine("[CONFIG] Starting stream config reload")) << s.console();
    std::this_thread::sleep_for(300ms); // time to reach the slow file
    s.process->signal(SIGTERM);
    ASSERT_TRUE(s.waitForLine("[MAIN] Exiting threads...")) << s.console();
    int fd = -1;
    for (int i = 0; i < 200 && (fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK)) < 0; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::write(fd, "10.0.0.7\n", 9), 9);
    ::close(fd);
    EXPECT_EQ(s.process->waitExit(e2e::waitLimit), 0);
    const std::string console = s.console();
    EXPECT_NE(console.find("[CONFIG] Reload of `cv_serv.conf' given up as the server stops"), std::string::npos)
        << console;
    EXPECT_EQ(console.find("[CONFIG] Added stream config# 2"), std::string::npos) << console;
    EXPECT_EQ(console.find("[CONFIG] Completed stream config reload"), std::string::npos) << console;
    EXPECT_NE(console.find("[RIP] `" + pipe + "' left as it is: its load was given up as the server stopped"),
              std::string::npos)
        << console;
}
