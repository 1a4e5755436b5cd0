// The console sink against a console nobody reads: the logger thread and the end of the sink never wait for it, and
// what it cannot take is dropped and counted in one line.
#include "runtime/logSinks.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <poll.h>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using BRQ_logger::consoleLogger_element;
using BRQ_logger::message;

const int kLines = 40000; // about 4 MB: far more than a pipe and the sink's queue hold

message numbered(int n) {
    return message('I', "2024-03-05 14:03:07", {{"msg", "line " + std::to_string(n) + " " + std::string(80, 'x')}});
}

// Reads what the pipe holds now, without waiting.
std::string drainNow(int fd) {
    std::string got;
    char buf[65536];
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
        const ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n <= 0)
            break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

// Runs the work on its own thread while nobody reads the pipe; true when it ended within the bound. A work that is
// stuck in a write is freed by reading the pipe, so that a failing test still ends.
bool endsUnread(int readFd, const std::function<void()> &work) {
    std::atomic<bool> done{false};
    std::thread t([&] {
        work();
        done = true;
    });
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!done && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(10ms);
    const bool inTime = done;
    while (!done)
        drainNow(readFd);
    t.join();
    return inTime;
}

struct pipePair {
    pipePair() { EXPECT_EQ(::pipe(fd), 0); }
    ~pipePair() {
        closeWriteEnd();
        ::close(fd[0]);
    }
    void closeWriteEnd() {
        if (fd[1] >= 0)
            ::close(fd[1]);
        fd[1] = -1;
    }
    int fd[2] = {-1, -1};
};

} // namespace

TEST(ConsoleBacklog, UnreadConsoleNeverHoldsUpTheLoggerOrTheEnd) {
    pipePair p;
    auto sink = std::make_unique<consoleLogger_element>("cv_dazo2", p.fd[1], p.fd[1]);
    EXPECT_TRUE(endsUnread(p.fd[0], [&] {
        for (int n = 0; n < kLines; ++n)
            sink->log(numbered(n));
        sink.reset();
    }));
}

TEST(ConsoleBacklog, DroppedLinesAreCountedInOneLineOnceTheConsoleReads) {
    pipePair p;
    auto sink = std::make_unique<consoleLogger_element>("cv_dazo2", p.fd[1], p.fd[1]);
    ASSERT_TRUE(endsUnread(p.fd[0], [&] {
        for (int n = 0; n < kLines; ++n)
            sink->log(numbered(n));
    }));
    std::string got;
    std::thread reader([&] {
        char buf[65536];
        ssize_t n;
        while ((n = ::read(p.fd[0], buf, sizeof(buf))) > 0)
            got.append(buf, static_cast<std::size_t>(n));
    });
    sink.reset(); // the console reads again: the sink writes the rest before it ends
    p.closeWriteEnd();
    reader.join();

    std::istringstream lines(got);
    std::string line;
    int received = 0, next = 0, notes = 0;
    long dropped = 0;
    const std::string noteMark = "\tWARN\t[MAIN] Console too slow: ";
    while (std::getline(lines, line)) {
        if (line == "\033[0m")
            continue; // the reset that follows a coloured line's newline
        const std::size_t note = line.find(noteMark);
        if (note != std::string::npos) {
            EXPECT_EQ(0u, line.find("\033[01;33m")) << line;
            ++notes;
            dropped += std::stol(line.substr(note + noteMark.size()));
            EXPECT_NE(std::string::npos, line.find(" log lines dropped")) << line;
            continue;
        }
        ASSERT_EQ(0u, line.find("2024-03-05 14:03:07\tINFO\tline ")) << line;
        const int n = std::stoi(line.substr(line.find("line ") + 5));
        EXPECT_LE(next, n); // in order, nothing twice
        EXPECT_EQ(std::string(80, 'x'), line.substr(line.size() - 80)) << "cut line " << n;
        next = n + 1;
        ++received;
    }
    EXPECT_EQ(1, notes);
    EXPECT_GT(dropped, 0);
    EXPECT_EQ(kLines, received + dropped);
}
