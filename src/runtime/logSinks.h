#pragma once

// The log sinks: coloured console lines, and the log file with daily and on-demand rotation, numbered copies and
// an optional gzip archive of the oldest copy. Also the driver that rotates the W3C access logs with them.
// Thread-safety: log and rotate run only on the logger thread, one record at a time, so the file sink has no lock.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "runtime/logger.h"

namespace BRQ_logger {

// Time stamp, tab, level, then a tab and the value of each property with a non-empty name (in name order), newline.
std::string formatLogLine(const message &record);

// Console sink: standard output, and standard error for 'E' records, coloured by level. A console that is slow or
// never read holds up neither the logger thread nor the sink's end: a line it cannot take at once waits in a bounded
// queue that the sink's own thread writes; a line the full queue cannot take is dropped and counted, and one WARN
// line says how many once the console takes lines again.
// Thread-safety: m_lock guards the queue, the drop count and the failure flag. log runs on the logger thread only.
class consoleLogger_element : public sink {
public:
    // What the queue holds at most; a single line longer than this still goes into an empty queue.
    static constexpr std::size_t queueLimitBytes = 1 << 20;
    // How long the end waits for a console that takes nothing.
    static constexpr int endWaitMs = 1000;

    explicit consoleLogger_element(const std::string &name);
    // Other descriptors (tests); the sink never closes them.
    consoleLogger_element(const std::string &name, int normalFd, int errorFd);
    // Writes what is queued while the console takes it, giving up after endWaitMs without progress.
    ~consoleLogger_element() override;

    void start() override {}
    // Throws "...consoleLogger_element::log(...) Error writing to console - invalid handle" / "- write issue" (the
    // latter also for an earlier line that failed in the background).
    void log(const message &record) override;
    void stop() override {}

private:
    struct pendingLine {
        int fd;
        std::string text;
    };
    class writer;

    // Writes what the descriptor takes now; returns how much was written. Throws on a failed write.
    std::size_t writeWhatFits(int fd, const std::string &text);
    // Requires: m_lock held.
    void queue(int fd, std::string text);
    // Requires: m_lock held. Queues the line that counts the dropped lines.
    void queueDropNote();
    void writeLoop();

    int m_normalFd;
    int m_errorFd;
    std::string m_name;
    BRQ_namespace::mutex m_lock;
    conditionVariable m_wake;
    std::deque<pendingLine> m_queue;
    std::size_t m_queuedBytes = 0;
    std::size_t m_frontWritten = 0; // bytes of the front line already written
    unsigned long m_dropped = 0;
    bool m_writeFailed = false;
    bool m_ending = false;
    std::unique_ptr<writer> m_writer;
};

// File sink: appends lines to the log file (mode 0660), rotates it when the interval has passed and at every rotate
// order, keeping `rotations` numbered copies. Owns its descriptor.
class fileLogger_element : public sink {
public:
    // Opens path, else fallbackPath (usingFallback then tells), and rotates at once when the file existed.
    // Throws "Logger could not open the log file \"<path>\" for writing. Check the directory exists and another
    // instance is not already running." when neither opens.
    fileLogger_element(const std::string &name, const std::string &path, const std::string &fallbackPath,
                       bool &usingFallback, int rotations, bool archive, int intervalMs);
    ~fileLogger_element() override;

    void start() override {}
    // Rotates first when the interval has passed; throws "...fileLogger_element::log(...) Error writing to log file
    // <path>" when closed or the write fails.
    void log(const message &record) override;
    void stop() override {}
    // Never throws; a file that cannot be moved or reopened is skipped. With the archive on, a copy whose archive
    // cannot be completed puts the rotation off (logged): nothing is moved or deleted, the live file goes on.
    void rotate() override;

    const std::string &path() const { return m_path; }

    // stem + "_" + n + "." + extension, split at the last "." of the whole path.
    static std::string rotatedFileName(const std::string &path, int n);
    // Local time as "%Y_%m_%d_%H_%M_%S".
    static std::string timeStampForFileName();
    // The gzip archive name for the oldest copy: copyName up to its last "_<rotations>", "_log_", the stamp, ".gz".
    static std::string archiveFileName(const std::string &copyName, int rotations, const std::string &stamp);

private:
    // True when the copy is archived whole, or is missing or empty (no archive is made then).
    bool archiveCopy(const std::string &copyName);

    int m_fd = -1;
    std::chrono::steady_clock::time_point m_lastRotation; // monotonic, so neither wrapping nor clock changes matter
    int m_intervalMs;
    int m_rotations;
    bool m_archive;
    std::string m_path;
    std::string m_name;
    bool m_hasContent = false;
};

// Rotates the W3C access logs for "" or "w3c"; any other value does nothing.
void rotateLogs(const std::string &which);
// The W3C log module installs the walk over the global and per-stream W3C files that rotateLogs runs; until it does,
// rotateLogs has nothing to rotate. An empty function removes it.
void setW3cRotationHook(std::function<void()> hook);

} // namespace BRQ_logger
