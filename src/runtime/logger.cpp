/*
 * Records travel from the posting thread through a queue to the logger thread, which writes
 * ordinary ones to the sinks without holding the queue lock. Posters reach the logger through
 * globalLogger under slotLock and then take m_lock to append, and that order must be kept. Stop
 * and rotate requests are records too, so they take effect at their place in the queue. The
 * lifecycle functions build, re-target and delete the logger, joining its thread before the sinks
 * are destroyed.
 */
#include "runtime/logger.h"

#include <optional>
#include <utility>

#include "runtime/logSinks.h"
#include "util/stringUtil.h"

std::atomic<BRQ_logger::logger *> globalLogger{nullptr};

namespace BRQ_logger {

namespace {

// Guards the change of globalLogger against posters, so that a logger is never deleted under one.
// Taken only around a post or the swap of the pointer; nothing else is locked inside it but the logger's own lock.
BRQ_namespace::mutex &slotLock() {
    static BRQ_namespace::mutex m;
    return m;
}

// Waits for a post in progress to finish, so once this returns no poster still uses the previous
// pointer. The previous logger is not deleted here; that is left to the caller.
void installGlobalLogger(logger *l) {
    BRQ_namespace::mutexLocker guard(slotLock());
    globalLogger.store(l);
}

} // namespace

// ---- records ----

std::string levelForType(int type) {
    switch (type) {
    case 'D':
        return "DEBUG";
    case 'E':
        return "ERROR";
    case 'I':
        return "INFO";
    case 'W':
        return "WARN";
    default:
        return "";
    }
}

message::message(int type, const propertyMap &properties) : message(type, ::timeStamp(), properties) {}

message::message(int type, const std::string &timeStamp, const propertyMap &properties)
    : m_type(type), m_level(levelForType(type)), m_timeStamp(timeStamp), m_properties(properties) {}

std::string message::text() const {
    const auto it = m_properties.find("msg");
    return it == m_properties.end() ? std::string() : it->second;
}

message makeDebugMessage(const std::string &text) { return message('D', {{"msg", text}}); }
message makeErrorMessage(const std::string &text) { return message('E', {{"msg", text}}); }
message makeInfoMessage(const std::string &text) { return message('I', {{"msg", text}}); }
message makeWarnMessage(const std::string &text) { return message('W', {{"msg", text}}); }

// ---- logger ----

logger::logger() = default;

logger::~logger() {
    // Joined here rather than in the base destructor, because threadMain uses the queue, the sinks
    // and the lock, which are destroyed before the base is.
    stopThread();
    for (auto &s : m_sinks)
        s->stop();
    m_sinks.clear();
}

void logger::log(const message &record) { tryLog(record); }

bool logger::tryLog(const message &record) {
    BRQ_namespace::mutexLocker guard(slotLock());
    logger *l = globalLogger.load();
    if (l == nullptr)
        return false;
    l->post(record);
    return true;
}

void logger::post(const message &record) {
    BRQ_namespace::mutexLocker guard(m_lock);
    m_queue.push_back(record);
    m_wake.signal();
}

void logger::addSink(std::unique_ptr<sink> s) {
    BRQ_namespace::mutexLocker guard(m_lock);
    m_sinks.push_back(std::move(s));
}

size_t logger::sinkCount() {
    BRQ_namespace::mutexLocker guard(m_lock);
    return m_sinks.size();
}

void logger::stopThread() noexcept {
    // Without a running thread the stop order would stay in the queue and end the next thread as
    // soon as it reached it.
    if (!started())
        return;
    try {
        // With A and B queued, then the stop order, then C, the thread writes A and B and ends. C
        // stays queued for a later startThread, or is dropped with the logger.
        post(message(message::stopOrder, {}));
    } catch (...) {
        // The queue's primitives are failing, so the thread is ending on its own.
    }
    join();
}

int logger::threadMain() {
    blockServiceSignals();
    for (;;) {
        // Optional because message has no default constructor: it is declared outside the try
        // block and filled inside it.
        std::optional<message> record;
        std::vector<sink *> sinks;
        try {
            BRQ_namespace::mutexLocker guard(m_lock);
            while (m_queue.empty())
                m_wake.wait(m_lock);
            record.emplace(std::move(m_queue.front()));
            m_queue.pop_front();
            // Sinks live until after this thread ends, so the copied pointers stay valid outside the lock.
            for (auto &s : m_sinks)
                sinks.push_back(s.get());
        } catch (...) {
            return -1;
        }
        if (record->type() == message::stopOrder)
            return 0;
        if (record->type() == message::rotateOrder) {
            for (sink *s : sinks)
                s->rotate();
            continue;
        }
        writeToSinks(*record, sinks);
    }
}

void logger::writeToSinks(const message &record, const std::vector<sink *> &sinks) {
    for (sink *s : sinks) {
        try {
            s->log(record);
        } catch (const std::exception &e) {
            // The failure goes straight to the sinks, not through the queue, and by logNoThrow, so
            // a broken sink cannot trigger further reports. If the second of three sinks throws,
            // the third gets the failure first and then the record itself.
            const message failure = makeErrorMessage(e.what());
            for (sink *other : sinks)
                other->logNoThrow(failure);
        }
    }
}

// ---- lifecycle ----

bool startLogger(bool updating, const logSettings &settings) {
    if (!updating || globalLogger.load() == nullptr) {
        stopLogger();
        // A new logger has no thread to stop and no earlier log file to report as changed.
        updating = false;
        installGlobalLogger(new logger);
    }
    logger *l = globalLogger.load();
    try {
        const bool hadSink = !settings.logFile.empty();
        const bool fallback = addFileLogger(updating, settings);
        // With logging off an update adds no sink and leaves the running thread as it is.
        if (!l->started())
            l->startThread();
        if (updating && hadSink)
            logger::log(makeInfoMessage("[MAIN] Logger updating log file to use"));
        return fallback;
    } catch (...) {
        stopLogger();
        throw;
    }
}

void stopLogger() noexcept {
    logger *l = globalLogger.load();
    if (l == nullptr)
        return;
    // The thread ends while the pointer is still set, so posts made meanwhile are queued and later
    // dropped. Deletion comes last, after the pointer no longer leads to the logger.
    l->stopThread();
    try {
        installGlobalLogger(nullptr);
    } catch (...) {
        globalLogger.store(nullptr);
    }
    delete l;
}

void restartLogger(const std::string &serviceName) noexcept {
    stopLogger();
    try {
        // Installed before the sink is added, since addConsoleLogger finds the logger through
        // globalLogger. Records posted before the thread starts wait in the queue.
        installGlobalLogger(new logger);
        addConsoleLogger(serviceName);
        globalLogger.load()->startThread();
    } catch (...) {
        stopLogger();
    }
}

void addConsoleLogger(const std::string &serviceName) {
    logger *l = globalLogger.load();
    if (l == nullptr)
        return;
    auto s = std::make_unique<consoleLogger_element>(serviceName);
    // Started before it joins the list, so if start throws, the list is unchanged and the
    // unique_ptr frees the sink.
    s->start();
    l->addSink(std::move(s));
}

void addScreenLogger(bool screenLogEnabled, const std::string &serviceName) {
    if (screenLogEnabled)
        addConsoleLogger(serviceName);
}

bool addFileLogger(bool updating, const logSettings &settings) {
    logger *l = globalLogger.load();
    if (settings.logFile.empty() || l == nullptr)
        return false;
    // What was queued before the stop is written to the existing sinks before the new one is
    // created. startLogger starts the thread again afterwards.
    if (updating)
        l->stopThread();
    bool usingFallback = false;
    auto s =
        std::make_unique<fileLogger_element>(settings.serviceName, settings.logFile, settings.fallbackFile,
                                             usingFallback, settings.rotations, settings.archive, settings.intervalMs);
    s->start();
    l->addSink(std::move(s));
    return usingFallback;
}

} // namespace BRQ_logger
