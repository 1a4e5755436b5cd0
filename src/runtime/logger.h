#pragma once

// The one global logger: any thread builds a BRQ_logger::message and posts it with BRQ_logger::logger::log;
// the logger thread writes each record, in queue order, to every sink.
// Posting idiom:  BRQ_logger::logger::log(BRQ_logger::makeInfoMessage("[MAIN] text"));
// Posting while no logger runs is a harmless no-op. The logger's lock is the innermost lock of the server.

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "runtime/threading.h"

namespace BRQ_logger {

// One log record. Its time stamp ("%Y-%m-%d %H:%M:%S", local time) is taken when it is built.
class message {
public:
    using propertyMap = std::map<std::string, std::string>;

    static constexpr int stopOrder = 0;   // ends the logger thread
    static constexpr int rotateOrder = 1; // rotates every sink

    message(int type, const propertyMap &properties);
    // With a given time stamp (tests and replays).
    message(int type, const std::string &timeStamp, const propertyMap &properties);

    int type() const { return m_type; }
    // "DEBUG", "ERROR", "INFO", "WARN" for 'D', 'E', 'I', 'W'; empty for any other type.
    const std::string &level() const { return m_level; }
    const std::string &timeStamp() const { return m_timeStamp; }
    const propertyMap &properties() const { return m_properties; }
    // The "msg" property, empty when absent.
    std::string text() const;

private:
    int m_type;
    std::string m_level;
    std::string m_timeStamp;
    propertyMap m_properties;
};

std::string levelForType(int type);

message makeDebugMessage(const std::string &text);
message makeErrorMessage(const std::string &text);
message makeInfoMessage(const std::string &text);
message makeWarnMessage(const std::string &text);

// The abstract sink. start runs once after construction; log, logNoThrow and rotate run on the logger thread;
// stop runs once before deletion, after the logger thread has ended.
template <class T> class logger_element {
public:
    virtual void start() = 0;
    // Writes the record's line; throws std::runtime_error on failure.
    virtual void log(const T &record) = 0;
    virtual void logNoThrow(const T &record) noexcept {
        try {
            log(record);
        } catch (...) {
        }
    }
    virtual void stop() = 0;
    virtual void rotate() {}
    virtual ~logger_element() = default;
};

using sink = logger_element<message>;

// The logger: a queue of records and the sinks, drained by its own thread.
// Owns its sinks. Thread-safety: m_queue and m_sinks are guarded by m_lock; the thread calls the sinks on a copy of
// the list made under m_lock, without holding it. Sinks are deleted only after the thread has ended.
class logger : public Tthread<vthread_stub> {
public:
    logger();
    // Requires: the thread has ended (stopThread). Stops and deletes every sink in order; queued records are dropped.
    ~logger() override;

    // Posts to the global logger; does nothing when none runs.
    static void log(const message &record);
    // As log; false when no logger took the record.
    static bool tryLog(const message &record);

    // Queues a copy of the record on this logger and wakes its thread.
    void post(const message &record);
    // Appends a started sink; safe while the thread runs.
    void addSink(std::unique_ptr<sink> s);
    size_t sinkCount();

    // Tthread start contract ("thread::start() - Already exists" / "thread::start() - Could not start thread").
    void startThread() { start(); }
    // Posts a stop order and joins the thread; records queued before it are written first. Never throws.
    void stopThread() noexcept;

    // The thread body: 0 after a stop order, -1 when a primitive failed.
    int threadMain();

private:
    int threadBody() override { return threadMain(); }
    void writeToSinks(const message &record, const std::vector<sink *> &sinks);

    std::vector<std::unique_ptr<sink>> m_sinks;
    std::deque<message> m_queue;
    BRQ_namespace::mutex m_lock;
    conditionVariable m_wake;
};

// What the file sink needs to know, taken by the frame from the configuration (logfile when log is on, logrotates,
// logarchive, the service name).
struct logSettings {
    std::string serviceName = "cv_dazo2";
    std::string logFile; // empty: logging is off, no file sink
    std::string fallbackFile = "/tmp/cv_serv.log";
    int rotations = 5;
    bool archive = false;
    int intervalMs = 86400000;
};

// Logger lifecycle; main thread only.
// Creates (updating false) or re-targets (updating true) the global logger and starts its thread. Returns true when
// the file sink had to use the fallback file: the caller then sets the option logfile to it. On failure the logger is
// ended, the global logger left empty, and the failure re-thrown.
bool startLogger(bool updating, const logSettings &settings);
// Stops the thread (writing what was queued before), deletes the logger and its sinks. Never throws.
void stopLogger() noexcept;
// Replaces the global logger by one with only a console sink. Never throws.
void restartLogger(const std::string &serviceName) noexcept;
// Adds a started console sink to the running global logger (nothing when none runs).
void addConsoleLogger(const std::string &serviceName);
// addConsoleLogger when screenLogEnabled (logging on, screenlog on, not a daemon).
void addScreenLogger(bool screenLogEnabled, const std::string &serviceName);
// Adds a file sink for settings.logFile (nothing when it is empty); with updating, stops the running thread first.
// Returns true when the sink uses the fallback file.
bool addFileLogger(bool updating, const logSettings &settings);

} // namespace BRQ_logger

// The one logger, or null. Read-only outside the lifecycle operations; post through BRQ_logger::logger::log.
extern std::atomic<BRQ_logger::logger *> globalLogger;
