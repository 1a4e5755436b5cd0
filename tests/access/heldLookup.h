#pragma once
// Shared by the list tests: a name look-up that the test holds on purpose, as a slow name server would.

#include "access/addressLookup.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

namespace listTest {

// While alive, a look-up of the held name (heldName unless given) by the lists waits until release() (at most five
// seconds, so that a fault fails the test instead of hanging it) and then answers heldAddress; other names get no
// answer, at once.
class heldLookup {
public:
    static constexpr const char *heldName = "held.example";
    static constexpr const char *heldAddress = "10.9.9.9";

    explicit heldLookup(const std::string &name = heldName) {
        std::lock_guard<std::mutex> g(gate().lock);
        gate().name = name;
        gate().waiting = 0;
        gate().released = false;
        addressLookup::setLookupFunction(&lookup);
    }
    ~heldLookup() {
        release();
        addressLookup::setLookupFunction(nullptr);
    }
    heldLookup(const heldLookup &) = delete;
    heldLookup &operator=(const heldLookup &) = delete;

    // True once a look-up of heldName waits, within two seconds.
    bool waitUntilHeld() {
        std::unique_lock<std::mutex> g(gate().lock);
        return gate().changed.wait_for(g, std::chrono::seconds(2), [] { return gate().waiting > 0; });
    }
    void release() {
        std::lock_guard<std::mutex> g(gate().lock);
        gate().released = true;
        gate().changed.notify_all();
    }

private:
    struct state {
        std::mutex lock;
        std::condition_variable changed;
        std::string name;
        int waiting = 0;
        bool released = false;
    };
    static state &gate() {
        static state s;
        return s;
    }
    static std::string lookup(const std::string &host) {
        std::unique_lock<std::mutex> g(gate().lock);
        if (host != gate().name)
            return std::string();
        ++gate().waiting;
        gate().changed.notify_all();
        gate().changed.wait_for(g, std::chrono::seconds(5), [] { return gate().released; });
        --gate().waiting;
        return heldAddress;
    }
};

} // namespace listTest
