// Encoders feeding the real binary over the v1 source protocol on its legacy source ports.
#include "serverProcess.h"

#include <csignal>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Upper bound for connecting, for waiting on a reply, a log line or a close, and for the server's
// exit, so that a missing answer fails a test instead of hanging it.
const auto limit = 10000ms;
const std::string kAccepted = "OK2\r\nicy-caps:11\r\n\r\n";
const std::string kInvalid = "Invalid Password\r\n";
const std::string kHeaders = "icy-name:E2E Radio\r\nicy-genre:Test\r\nicy-br:128\r\ncontent-type:audio/mpeg\r\n\r\n";

// A server on kernel-chosen ports with the given extra option lines, its log in the scratch folder.
struct server {
    // The folder and both ports are member initialisers, so they exist before this body runs. The
    // configuration must be on disk before the process starts, which is why the process is created
    // last.
    explicit server(const std::vector<std::string> &extra) {
        std::string text = "portbase=" + std::to_string(basePort) + "\nportlegacy=" + std::to_string(legacyPort) +
                           "\nlogfile=" + dir.file("cv_serv.log") + "\n";
        // Gives each of these files a path in the scratch folder, such as
        // banfile=<folder>/cv_serv.banfile, so that servers of different tests share none of them.
        for (const char *name : {"w3clog", "banfile", "ripfile"}) {
            text += std::string(name) + "=" + dir.file(std::string("cv_serv.") + name) + "\n";
        }
        for (const std::string &line : extra) {
            text += line + "\n";
        }
        dir.write("cv_serv.conf", text);
        process.reset(new e2e::serverProcess({"cv_serv.conf"}, dir.path()));
    }
    // Stops the server and waits for it here, before the members are destroyed.
    ~server() {
        process->signal(SIGTERM);
        process->waitExit(limit);
    }
    // The whole console output (errors go to standard error).
    std::string console() { return process->out() + process->err(); }
    // Waits until the console (standard output or error) holds the text.
    bool waitForLine(const std::string &text) {
        // The text may arrive on either stream, so both are polled in turn for 50 ms each. The
        // deadline is checked only between rounds, so a failing wait can run slightly past the
        // limit.
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (process->waitForOutput(text, 50ms) || process->waitForError(text, 50ms)) {
                return true;
            }
        }
        return false;
    }

    // Declared before the process, so it is destroyed after it: the folder outlasts the server
    // that writes into it.
    e2e::scratchDir dir;
    int basePort = e2e::freePort();
    int legacyPort = e2e::freePort();
    std::unique_ptr<e2e::serverProcess> process;
};

// A connected encoder; closes on destruction.
struct encoder {
    explicit encoder(int port) : fd(e2e::connectLoopback(port, limit)) {}
    ~encoder() {
        // Negative when the connection failed or when a test has already closed the socket itself.
        if (fd >= 0) {
            ::close(fd);
        }
    }
    bool send(const std::string &text) const { return e2e::sendAll(fd, text); }
    std::string read(const std::string &until) const { return e2e::readUntil(fd, until, limit); }
    // Everything until the server closes the connection; "<open>" is appended when it did not close in time.
    std::string readToClose() const {
        // The marker is a text that no reply contains, so reading goes on until the server closes
        // or the time is up. The recv then tells the two apart: 0 means an orderly close, while
        // pending data or an error such as "would block" adds "<open>".
        std::string got = e2e::readUntil(fd, std::string("\x01never\x02"), limit);
        char c;
        return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0 ? got : got + "<open>";
    }
    int fd;
};

// Counts matches that do not overlap: "aa" occurs twice in "aaaa". The part must not be empty, or
// the search would never move on.
std::size_t count(const std::string &text, const std::string &part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        ++n;
    }
    return n;
}

TEST(V1Source, EncoderLogsInAndSecondEncoderOnTheSameStreamIsRefused) {
    server s({"password=secret", "adminpassword=admin", "corvalunesourcedebug=1"});
    encoder first(s.legacyPort);
    ASSERT_GE(first.fd, 0) << s.console();
    ASSERT_TRUE(first.send("dj:secret\r\n"));
    EXPECT_EQ(kAccepted, first.read(kAccepted));
    ASSERT_TRUE(first.send(kHeaders + std::string(4000, 'A')));
    // Proves that the first encoder holds the stream before the second one connects; without this
    // wait, either could win.
    ASSERT_TRUE(s.waitForLine("[SRC 127.0.0.1 sid=1] state_GetStreamData")) << s.console();

    encoder second(s.legacyPort);
    ASSERT_TRUE(second.send("secret\r\n"));
    // The login itself succeeds although the stream is taken, since the refusal comes only after
    // the headers.
    EXPECT_EQ(kAccepted, second.read(kAccepted));
    ASSERT_TRUE(second.send(kHeaders));
    EXPECT_EQ("", second.readToClose()); // refused after its headers, without a reply
    EXPECT_TRUE(s.waitForLine("[SRC 127.0.0.1 sid=1] Source rejected. A source is already connected.")) << s.console();

    ::close(first.fd);
    // Keeps the destructor from closing the same descriptor number again, which might by then
    // belong to something else.
    first.fd = -1;
    EXPECT_TRUE(s.waitForLine("[SRC 127.0.0.1 sid=1] Corvalune 1 source disconnected.")) << s.console();
    EXPECT_EQ(1u, count(s.console(), "Corvalune 1 source disconnected.")); // not for the refused encoder
}

TEST(V1Source, WrongAndEmptyPasswordsAreRefused) {
    struct Case {
        std::vector<std::string> options;
        const char *line;
        const char *logText;
    } cases[] = {
        {{"password=secret", "adminpassword=admin"},
         "wrong\r\n",
         "[SRC 127.0.0.1 sid=1] Corvalune 1 source connection denied. Bad password."},
        {{"password=secret", "adminpassword=admin"},
         "dj:wrong\r\n",
         "[SRC 127.0.0.1 sid=1] Corvalune 1 source connection denied for user (dj). Bad password."},
        {{"password=secret", "adminpassword=admin"},
         "\r\n",
         "[SRC 127.0.0.1 sid=1] Corvalune 1 source connection denied. Empty password not allowed."},
        // No source password configured: nothing logs in, not even a user with an empty password.
        {{"adminpassword=admin"},
         "dj:\r\n",
         "[SRC 127.0.0.1 sid=1] Corvalune 1 source connection denied for user (dj). Bad password."},
        {{"adminpassword=admin"},
         "anything\r\n",
         "[SRC 127.0.0.1 sid=1] Corvalune 1 source connection denied. Bad password."},
    };
    // A fresh server per case, because the options differ and a log line left by an earlier case
    // must not satisfy a later wait.
    for (const Case &c : cases) {
        server s(c.options);
        encoder e(s.legacyPort);
        ASSERT_GE(e.fd, 0) << s.console();
        ASSERT_TRUE(e.send(c.line));
        EXPECT_EQ(kInvalid, e.readToClose()) << c.line;
        EXPECT_TRUE(s.waitForLine(c.logText)) << c.line << s.console();
    }
}

TEST(V1Source, TooManyHeaderLinesEndTheConnection) {
    server s({"password=secret", "adminpassword=admin", "maxheaderlinecount=3"});
    encoder e(s.legacyPort);
    ASSERT_GE(e.fd, 0) << s.console();
    ASSERT_TRUE(e.send("secret\r\n"));
    EXPECT_EQ(kAccepted, e.read(kAccepted));
    // Four lines against a limit of three, with no blank line to end the headers, so it is the
    // count that ends the connection.
    ASSERT_TRUE(e.send("icy-name:a\r\nicy-genre:b\r\nicy-br:128\r\nicy-pub:1\r\n"));
    EXPECT_EQ("", e.readToClose());
    EXPECT_TRUE(s.waitForLine("[SRC 127.0.0.1 sid=1] Max icy header lines exceeded")) << s.console();
}

TEST(V1Source, PerStreamLegacyPortFeedsItsOwnStream) {
    const int ownPort = e2e::freePort();
    // Stream 5 has its own port and password. The encoder names no stream, so the sid=5 in the log
    // can come only from the port it used or the password it sent.
    server s({"password=secret", "adminpassword=admin", "streamid_5=5", "streamportlegacy_5=" + std::to_string(ownPort),
              "streampassword_5=five"});
    encoder e(ownPort);
    ASSERT_GE(e.fd, 0) << s.console();
    ASSERT_TRUE(e.send("five\r\n"));
    EXPECT_EQ(kAccepted, e.read(kAccepted));
    EXPECT_TRUE(s.waitForLine("[SRC 127.0.0.1 sid=5] Corvalune 1 source connection starting.")) << s.console();
}

} // namespace
