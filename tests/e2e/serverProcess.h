// Runs the real cv_dazo2 binary for end-to-end tests: starts it in a scratch folder, collects what it prints, sends
// it signals and waits for its exit, every wait bounded so a fault fails the test instead of hanging it.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include <sys/types.h>

namespace e2e {

// A scratch folder under /tmp, removed with its contents on destruction.
class scratchDir {
public:
    scratchDir();
    ~scratchDir();
    scratchDir(const scratchDir &) = delete;
    scratchDir &operator=(const scratchDir &) = delete;

    const std::string &path() const { return m_path; }
    std::string file(const std::string &name) const { return m_path + "/" + name; }
    void write(const std::string &name, const std::string &content) const;
    std::string read(const std::string &name) const;

private:
    std::string m_path;
};

// A kernel-chosen loopback port, held for the rest of the test process so that only the server gets it.
int freePort();

class serverProcess {
public:
    // Starts the binary with the given arguments in the given working folder; standard input is a pipe. inChild,
    // when given, runs in the new process just before the binary replaces it (to give up privileges, say).
    serverProcess(const std::vector<std::string> &args, const std::string &workDir, void (*inChild)() = nullptr);
    ~serverProcess(); // kills the process if it still runs
    serverProcess(const serverProcess &) = delete;
    serverProcess &operator=(const serverProcess &) = delete;

    pid_t pid() const { return m_pid; }
    // Processor time (user and system) the server has used so far, in seconds.
    double cpuSeconds() const;
    void signal(int sig) const;
    void writeStdin(const std::string &text) const;
    void closeStdin();

    // Waits until the process has ended; returns its exit status (0..255), or -1 when it was killed by a signal and
    // -2 when it did not end in time.
    int waitExit(std::chrono::milliseconds limit);

    // Waits until standard output (or standard error) holds the text; false on timeout or exit without it.
    bool waitForOutput(const std::string &text, std::chrono::milliseconds limit);
    bool waitForError(const std::string &text, std::chrono::milliseconds limit);

    // Waits until the console says, for every port, that the server listens on it or could not open it. Empty when
    // it did; else why not (the process ended first, or the limit passed), with the end of the console. Reads the
    // console rather than connecting, since the server logs a connection that closes without a word.
    std::string waitUntilListening(const std::vector<int> &ports, std::chrono::milliseconds limit);

    const std::string &out();
    const std::string &err();

private:
    void pump(int waitMs);
    bool reapIfEnded();
    bool waitFor(const std::string &text, const std::string &where, std::chrono::milliseconds limit);

    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    int m_err = -1;
    bool m_exited = false;
    int m_status = 0;
    std::string m_outText;
    std::string m_errText;
};

// The ports a configuration text has the server open at its start: the base port, the legacy source port (the one
// after the base port unless set; none when set below 1), each stream's own source port and the flash policy port.
std::vector<int> portsToOpen(const std::string &configText);

// Connects the socket to 127.0.0.1:port, waiting for the handshake no later than end: a blocking connect whose
// handshake goes unanswered (its listen queue full, its packets dropped) waits out the kernel's retries, about two
// minutes. The socket is left blocking. 0 once connected, else the error (ETIMEDOUT when end passed first).
int connectBefore(int fd, int port, std::chrono::steady_clock::time_point end);

// Connects to 127.0.0.1:port, retrying until the limit; returns the descriptor or -1. One attempt waits for its
// handshake past the limit for up to a second, the kernel's first retry of a lost handshake packet, so that a limit
// of 0 is the single try of a program that does not retry.
int connectLoopback(int port, std::chrono::milliseconds limit);

// Sends all of text; false on error.
bool sendAll(int fd, const std::string &text);

// How a test encoder writes its audio: pieces of `piece` bytes, one every `every`.
struct encoderWrites {
    std::size_t piece;
    std::chrono::microseconds every;
};
// A real encoder: about 1 KB at a time, paced at 128 kbit/s (16,000 bytes a second).
constexpr encoderWrites realEncoderWrites{1024, std::chrono::microseconds(64000)};

// An encoder's audio in pieces of how.piece, the first not before nextPiece and each one how.every after the last;
// nextPiece then holds when the next may go, so that calls one after another keep the pace. Returns once the last
// piece is sent (with no wait after it, as an encoder that ends closes right after its last write); false on error.
bool sendAudio(int fd, const std::string &bytes, const encoderWrites &how,
               std::chrono::steady_clock::time_point &nextPiece);

// Reads until the text appears, the peer closes or the limit passes; returns what was read.
std::string readUntil(int fd, const std::string &text, std::chrono::milliseconds limit);

} // namespace e2e
