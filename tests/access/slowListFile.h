#pragma once
// Shared by the list tests: a save held between its write and its rename, as a save whose disk is slow, and saves
// whose writes fail.

#include "access/listFile.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

namespace listTest {

// Where a held save waits until the test lets it go on.
struct saveGate {
    std::mutex lock;
    std::condition_variable changed;
    bool reached = false;
    bool open = false;
};

inline saveGate &gate() {
    static saveGate g;
    return g;
}

inline void holdSave(const std::string &) {
    saveGate &g = gate();
    std::unique_lock<std::mutex> l(g.lock);
    g.reached = true;
    g.changed.notify_all();
    g.changed.wait_for(l, std::chrono::seconds(5), [&] { return g.open; });
}

// Starts save, holds it once its temporary file is written, and runs probe meanwhile. True when the save was held
// and probe ended within two seconds, so it did not wait for the save.
inline bool probeEndsWhileSaveWrites(const std::function<void()> &save, const std::function<void()> &probe) {
    saveGate &g = gate();
    {
        std::lock_guard<std::mutex> l(g.lock);
        g.reached = g.open = false;
    }
    listFile::setWrittenHook(&holdSave);
    std::thread saver(save);
    bool reached;
    {
        std::unique_lock<std::mutex> l(g.lock);
        reached = g.changed.wait_for(l, std::chrono::seconds(2), [&] { return g.reached; });
    }
    auto probed = std::async(std::launch::async, probe);
    const bool ended = probed.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    {
        std::lock_guard<std::mutex> l(g.lock);
        g.open = true;
        g.changed.notify_all();
    }
    probed.wait();
    saver.join();
    listFile::setWrittenHook(nullptr);
    return reached && ended;
}

} // namespace listTest
