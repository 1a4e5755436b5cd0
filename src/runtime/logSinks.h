#pragma once

// The log sinks: coloured console lines, and the log file with daily and on-demand rotation, numbered copies and
// an optional gzip archive of the oldest copy. Also the driver that rotates the W3C access logs with them.
// Thread-safety: log and rotate run only on the logger thread, one record at a time, so a sink has no lock.

#include <chrono>
#include <functional>
#include <string>

#include "runtime/logger.h"

namespace BRQ_logger {

// Time stamp, tab, level, then a tab and the value of each property with a non-empty name (in name order), newline.
std::string formatLogLine(const message &record);

// Console sink: standard output, and standard error for 'E' records, coloured by level.
class consoleLogger_element : public sink {
public:
    explicit consoleLogger_element(const std::string &name);
    // Other descriptors (tests); the sink never closes them.
    consoleLogger_element(const std::string &name, int normalFd, int errorFd);
    ~consoleLogger_element() override;

    void start() override {}
    // Throws "...consoleLogger_element::log(...) Error writing to console - invalid handle" / "- write issue".
    void log(const message &record) override;
    void stop() override {}

private:
    int m_normalFd;
    int m_errorFd;
    std::string m_name;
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
