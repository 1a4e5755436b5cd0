#pragma once
// Shared by the configuration tests: a scratch folder, whole-file helpers and a log capture.

#include "runtime/logger.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace configTest {

// A fresh folder under /tmp, removed with everything in it at the end of the test.
class scratchDir {
public:
    scratchDir() {
        char name[] = "/tmp/cvconfXXXXXX";
        m_path = ::mkdtemp(name) ? name : "";
    }
    ~scratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    const std::string &path() const { return m_path; }
    std::string file(const std::string &name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

inline void writeFile(const std::string &path, const std::string &content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

inline std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Collects every record posted while it is alive as "LEVEL text".
class logCapture {
public:
    logCapture() {
        m_logger.addSink(std::make_unique<sink>(*this));
        m_logger.startThread();
        globalLogger.store(&m_logger);
    }
    ~logCapture() { finish(); }
    // Stops capturing (waiting for queued records) and returns what was posted.
    std::vector<std::string> finish() {
        if (!m_finished) {
            globalLogger.store(nullptr);
            m_logger.stopThread();
            m_finished = true;
        }
        std::lock_guard<std::mutex> g(m_lock);
        return m_lines;
    }
    // True once a record reading line ("LEVEL text") has been posted, within ms milliseconds.
    bool waitForLine(const std::string &line, int ms) {
        std::unique_lock<std::mutex> g(m_lock);
        return m_posted.wait_for(g, std::chrono::milliseconds(ms), [&] {
            for (const std::string &l : m_lines)
                if (l == line)
                    return true;
            return false;
        });
    }

private:
    class sink : public BRQ_logger::sink {
    public:
        explicit sink(logCapture &owner) : m_owner(owner) {}
        void start() override {}
        void stop() override {}
        void log(const BRQ_logger::message &m) override {
            std::lock_guard<std::mutex> g(m_owner.m_lock);
            m_owner.m_lines.push_back(m.level() + " " + m.text());
            m_owner.m_posted.notify_all();
        }

    private:
        logCapture &m_owner;
    };

    std::mutex m_lock;
    std::condition_variable m_posted;
    std::vector<std::string> m_lines;
    bool m_finished = false;
    BRQ_logger::logger m_logger;
};

} // namespace configTest
