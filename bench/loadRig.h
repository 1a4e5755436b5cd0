// What the load program sets up around the listeners: a scratch folder, the server process on loopback with its own
// configuration, the v1 source that feeds it in real time, and the readings of the server's CPU time and memory.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace bench {

// A folder under /tmp for one run; removed with its contents unless kept.
class scratchFolder {
public:
    scratchFolder();
    ~scratchFolder();
    scratchFolder(const scratchFolder &) = delete;
    scratchFolder &operator=(const scratchFolder &) = delete;

    const std::string &path() const { return m_path; }
    std::string file(const std::string &name) const { return m_path + "/" + name; }
    void keep() { m_keep = true; }

private:
    std::string m_path;
    bool m_keep = false;
};

struct serverSettings {
    int basePort = 0;
    int legacyPort = 0;                 // basePort + 1, where v1 sources log in
    int directoryPort = 0;              // a port nobody listens on, so the directory client can reach nothing
    std::vector<int> streamLegacyPorts; // where the v1 sources of streams 2, 3, ... log in
    std::string sourcePassword;
    std::string adminPassword;
    unsigned maxUsers = 0;
};

// Kernel-chosen free loopback ports (the base port with a free neighbour, and one more for each stream beyond the
// first) and two different random passwords.
serverSettings chooseSettings(unsigned maxUsers, unsigned streams = 1);

// The configuration file text for a server that listens on 127.0.0.1 only and writes its files into folder.
std::string configText(const serverSettings &settings, const std::string &folder);

// Raises the soft descriptor limit as far as the hard limit allows; returns the new soft limit.
unsigned long raiseDescriptorLimit();

class serverProcess {
public:
    // Starts binary in the folder on the configuration file "cv_serv.conf" there; output goes to "server.out".
    serverProcess(const std::string &binary, const scratchFolder &folder);
    ~serverProcess(); // stops the server if it still runs
    serverProcess(const serverProcess &) = delete;
    serverProcess &operator=(const serverProcess &) = delete;

    pid_t pid() const { return m_pid; }
    // True once the port accepts connections; false when the process ends or the limit passes first.
    bool waitListening(int port, std::chrono::milliseconds limit);
    bool running();
    std::string exitText() const; // how the process ended, once running() has turned false
    // SIGTERM, then SIGKILL when it has not ended after the limit.
    void stop(std::chrono::milliseconds limit);

    double cpuSeconds() const;   // utime + stime so far
    long peakResidentKb() const; // VmHWM, -1 when unreadable
    long residentKb() const;     // VmRSS, -1 when unreadable
    std::string outputTail(size_t lines) const;

private:
    pid_t m_pid = -1;
    int m_status = 0;
    bool m_exited = false;
    std::string m_folder;
};

// One v1 source on the legacy port: logs in, announces its headers, then sends the reference bytes over and over at
// the given rate on its own thread.
class sourceFeeder {
public:
    sourceFeeder(const std::vector<uint8_t> &bytes, unsigned bytesPerSecond);
    ~sourceFeeder();
    sourceFeeder(const sourceFeeder &) = delete;
    sourceFeeder &operator=(const sourceFeeder &) = delete;

    // Empty on success, else why the server did not take the source.
    std::string logIn(int port, const std::string &password, std::chrono::milliseconds limit);
    void start();
    void stop();
    bool failed() const { return m_failed; }
    uint64_t bytesSent() const { return m_sent; }
    // Sends what is due after the seconds since the feed began; false once the connection failed. For a caller that
    // paces many sources on one thread instead of start().
    bool sendDue(double elapsedSeconds);

private:
    void feed();
    bool sendSome(size_t len);

    const std::vector<uint8_t> &m_bytes;
    unsigned m_rate;
    int m_fd = -1;
    size_t m_offset = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_failed{false};
    std::atomic<uint64_t> m_sent{0};
    std::thread m_thread;
};

// Many sources paced together on one thread, so that hundreds of streams cost the load program one thread.
class sourceGroup {
public:
    ~sourceGroup();
    void add(std::unique_ptr<sourceFeeder> source) { m_sources.push_back(std::move(source)); }
    void start();
    void stop();
    // How many connections failed.
    unsigned failed() const { return m_failed; }

private:
    std::vector<std::unique_ptr<sourceFeeder>> m_sources;
    std::atomic<bool> m_stop{false};
    std::atomic<unsigned> m_failed{0};
    std::thread m_thread;
};

// Sets the stream's title the way v1 encoders do, through the administration; best effort, the answer is not read.
void announceTitle(int port, const std::string &password, const std::string &title);

// Connects to 127.0.0.1:port within the limit; the descriptor (blocking) or -1.
int connectLoopback(int port, std::chrono::milliseconds limit);
// Sends all of text within the limit.
bool sendAll(int fd, const std::string &text, std::chrono::milliseconds limit);
// Reads until the text appears, the peer closes, max bytes arrive or the limit passes.
std::string readUntil(int fd, const std::string &text, size_t max, std::chrono::milliseconds limit);

// Text with control bytes shown as escapes, for messages.
std::string printable(const std::string &bytes);

} // namespace bench
