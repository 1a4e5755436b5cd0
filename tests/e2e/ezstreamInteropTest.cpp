// Interoperability with the ezstream encoder (libshout, ICY protocol): it logs in on the legacy source port (base
// port + 1), streams MP3 frames and sends its titles through admin.cgi; the stream has to stay up across the
// title updates while a player receives the titles in band.
#include "heldPort.h"
#include "serverProcess.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Runs a server and a real encoder against each other and judges the stream from outside: by the
// server's log text and by the bytes a raw socket receives as a player. The configuration, title
// script and audio are written to a scratch directory first, because the processes read them from
// there. Each stage must show in the log before the next begins, so the player connects only after
// a title update has been logged. This limit bounds those waits.
const auto limit = 10000ms;
const char kEzstream[] = "/usr/bin/ezstream";

// 128 kbit/s, 44.1 kHz MPEG-1 layer III frames of silence.
std::string mp3Frames(std::size_t count) {
    const std::string header("\xFF\xFB\x90\x64", 4);
    // An unpadded frame is 144 * 128000 / 44100 = 417 bytes, rounded down, with the four header
    // bytes included in that length.
    std::string frame = header + std::string(417 - header.size(), '\0');
    std::string out;
    for (std::size_t i = 0; i < count; ++i)
        out += frame;
    return out;
}

// The encoder process, reading the audio from a file as its standard input; stopped on destruction.
class encoder {
public:
    // The child puts the audio on descriptor 0 and the log on 1 and 2 before the exec, so the
    // program inherits them. The exec returns only on failure; _exit then ends the child without
    // running the test process's exit handlers.
    encoder(const std::string &config, const std::string &audioFile, const std::string &logFile) {
        m_pid = ::fork();
        if (m_pid == 0) {
            const int in = ::open(audioFile.c_str(), O_RDONLY);
            const int out = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(in, 0);
            ::dup2(out, 1);
            ::dup2(out, 2);
            ::execl(kEzstream, kEzstream, "-v", "-c", config.c_str(), static_cast<char *>(nullptr));
            ::_exit(127);
        }
    }
    ~encoder() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            int status = 0;
            // Waits up to 50 * 100 ms = 5 s for a voluntary end. If this loop reaps the child, the
            // next waitpid returns -1 rather than 0, so SIGKILL goes only to one still alive.
            for (int i = 0; i < 50 && ::waitpid(m_pid, &status, WNOHANG) == 0; ++i)
                ::usleep(100000);
            if (::waitpid(m_pid, &status, WNOHANG) == 0) {
                ::kill(m_pid, SIGKILL);
                ::waitpid(m_pid, &status, 0);
            }
        }
    }
    bool running() const { return m_pid > 0 && ::waitpid(m_pid, nullptr, WNOHANG) == 0; }

private:
    pid_t m_pid = -1;
};

// Collects whatever arrives until the time is up or the peer closes. Polling in 100 ms slices lets
// the deadline be checked even when nothing comes.
std::string readFor(int fd, std::chrono::milliseconds wait) {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + wait;
    char buf[65536];
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        const ssize_t r = ::recv(fd, buf, sizeof(buf), 0);
        if (r <= 0)
            break;
        got.append(buf, static_cast<std::size_t>(r));
    }
    return got;
}

} // namespace

TEST(EzstreamInterop, StreamStaysUpAcrossTitleUpdates) {
    if (::access(kEzstream, X_OK) != 0)
        GTEST_SKIP() << "ezstream is not installed";
    e2e::scratchDir dir;
    const int basePort = heldPorts::heldPortPair();
    ASSERT_GT(basePort, 0);
    // At 16000 audio bytes a second, an interval of 8192 leaves room for a title about every half
    // second.
    dir.write("cv_serv.conf", "portbase=" + std::to_string(basePort) + "\nportlegacy=" + std::to_string(basePort + 1) +
                                  "\nlogfile=" + dir.file("cv_serv.log") +
                                  "\npassword=secret\nadminpassword=admin\nmetainterval=8192\n");
    // Prints the whole title only when called without an argument; the explicit exit 0 keeps the
    // failed test from becoming the script's exit status.
    dir.write("meta.sh", "#!/bin/sh\ntest -z \"$1\" && echo 'EZ Artist - EZ Title'\nexit 0\n");
    ::chmod(dir.file("meta.sh").c_str(), 0700);
    // The port given here is the base port, since libshout itself adds one to reach the legacy
    // source port.
    dir.write("ez.xml",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ezstream><servers><server><protocol>ICY</protocol>"
              "<hostname>127.0.0.1</hostname><port>" +
                  std::to_string(basePort) +
                  "</port><password>secret</password></server></servers><streams><stream>"
                  "<mountpoint>/</mountpoint><format>MP3</format></stream></streams><intakes><intake>"
                  "<type>stdin</type></intake></intakes><metadata><program>" +
                  dir.file("meta.sh") +
                  "</program><format_str>@s@</format_str><refresh_interval>1</refresh_interval>"
                  "</metadata></ezstream>\n");
    ::chmod(dir.file("ez.xml").c_str(), 0600); // the encoder refuses a configuration others may read
    // 2000 frames of 1152 samples at 44100 Hz last 52 s, so the input outlasts the four seconds of
    // listening.
    dir.write("audio.mp3", mp3Frames(2000));   // about 50 seconds at the pace the encoder keeps

    e2e::serverProcess server({"cv_serv.conf"}, dir.path());
    ASSERT_TRUE(server.waitForOutput("Listening for legacy source connections", limit)) << server.out() << server.err();
    // Declared after the server, so an early return from a failed assertion stops the encoder
    // first.
    std::unique_ptr<encoder> ez(new encoder(dir.file("ez.xml"), dir.file("audio.mp3"), dir.file("ez.log")));
    const std::string title = "[ADMINCGI] Title update for stream #1 [EZ Artist - EZ Title]";
    ASSERT_TRUE(server.waitForOutput(title, limit)) << server.out() << server.err() << dir.read("ez.log");

    const int player = e2e::connectLoopback(basePort, limit);
    ASSERT_GE(player, 0);
    ASSERT_TRUE(e2e::sendAll(player, "GET / HTTP/1.0\r\nUser-Agent: TestPlayer/1.0\r\nIcy-MetaData: 1\r\n\r\n"));
    const std::string wire = readFor(player, 4000ms); // several title updates come meanwhile
    ::close(player);
    EXPECT_EQ(0u, wire.find("ICY 200 OK\r\n")) << wire << server.err();
    EXPECT_NE(std::string::npos, wire.find("StreamTitle='EZ Artist - EZ Title';")) << server.out() << server.err();
    // Four seconds at 16000 bytes a second would be about 64000 bytes; the bound asks for less
    // than half.
    EXPECT_GT(wire.size(), 30000u); // 128 kbit/s for four seconds, less the start
    EXPECT_TRUE(ez->running()) << dir.read("ez.log");
    EXPECT_EQ(std::string::npos, server.out().find("source disconnected")) << server.out() << server.err();
    EXPECT_EQ(std::string::npos, server.out().find("Metadata update rejected")) << server.out() << server.err();
    // Stopping the encoder ends its source connection, so the log checks for a disconnect have to
    // come before this.
    ez.reset();
    server.signal(SIGTERM);
    EXPECT_GE(server.waitExit(limit), 0);
}
