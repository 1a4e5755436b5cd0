#pragma once
// Runs a real global logger for the life of the object and keeps every line it writes as level + " " + text.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/logger.h"

class logCapture {
public:
    logCapture() {
        m_logger = std::make_unique<BRQ_logger::logger>();
        m_logger->addSink(std::make_unique<lineSink>(*this));
        m_logger->startThread();
        globalLogger = m_logger.get();
    }
    ~logCapture() { stop(); }
    logCapture(const logCapture &) = delete;
    logCapture &operator=(const logCapture &) = delete;

    // Every line logged so far; stops the logger first so that nothing is still queued.
    std::vector<std::string> lines() {
        stop();
        std::lock_guard<std::mutex> guard(m_lock);
        return m_lines;
    }

    // Whether a line written so far holds part; the logger goes on.
    bool contains(const std::string &part) {
        std::lock_guard<std::mutex> guard(m_lock);
        for (const std::string &line : m_lines)
            if (line.find(part) != std::string::npos)
                return true;
        return false;
    }

private:
    class lineSink : public BRQ_logger::sink {
    public:
        explicit lineSink(logCapture &owner) : m_owner(owner) {}
        void start() override {}
        void stop() override {}
        void log(const BRQ_logger::message &record) override {
            std::lock_guard<std::mutex> guard(m_owner.m_lock);
            m_owner.m_lines.push_back(record.level() + " " + record.text());
        }

    private:
        logCapture &m_owner;
    };

    void stop() {
        if (m_logger) {
            globalLogger = nullptr;
            m_logger->stopThread();
            m_logger.reset();
        }
    }

    std::unique_ptr<BRQ_logger::logger> m_logger;
    std::mutex m_lock;
    std::vector<std::string> m_lines;
};
