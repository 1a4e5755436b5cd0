/*
 * Tests the limits on concurrent host look-ups with a replacement function that blocks until
 * release is set. The fixture occupies the resolver threads this way, so look-ups started by a
 * test can only queue up, be refused or be dropped. After release is set, the outcome is read from
 * each look-up and from the number of calls made.
 */
#include "directory/hostLookup.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<bool> release{false};
std::atomic<int> calls{0};

std::string heldLookup(const std::string &host) {
    // Counted on entry, before the wait, so that SetUp() can tell when the threads are occupied.
    ++calls;
    while (!release.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return host == "yp.example" ? "192.0.2.9" : "";
}

bool waitDone(const hostLookup &l) {
    for (int i = 0; i < 2000 && !l.done(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return l.done();
}

// Every resolver thread busy with a look-up that waits; the fixture releases them and restores the system look-up.
class HeldHostLookups : public ::testing::Test {
protected:
    void SetUp() override {
        release = false;
        calls = 0;
        hostLookup::setLookupFunction(&heldLookup);
        for (int i = 0; i < hostLookup::maxThreads; ++i)
            m_held.push_back(hostLookup::start("held" + std::to_string(i) + ".example"));
        // start() returns before a thread has picked the look-up up; without this wait a test's
        // own look-up could still find a free one.
        for (int i = 0; i < 2000 && calls.load() < hostLookup::maxThreads; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    void TearDown() override {
        // Must come before the waits below, since held look-ups don't finish without it.
        release = true;
        for (const auto &l : m_held)
            waitDone(*l);
        hostLookup::setLookupFunction(nullptr);
    }
    std::vector<std::shared_ptr<hostLookup>> m_held;
};

} // namespace

TEST_F(HeldHostLookups, BeyondTheBoundALookupIsRefusedAtOnce) {
    ASSERT_EQ(hostLookup::maxThreads, calls.load());
    std::vector<std::shared_ptr<hostLookup>> waiting;
    for (std::size_t i = 0; i < hostLookup::queueLimit; ++i)
        waiting.push_back(hostLookup::start("yp.example"));
    for (const auto &l : waiting)
        EXPECT_FALSE(l->done());
    const auto refused = hostLookup::start("yp.example");
    EXPECT_TRUE(refused->done());
    EXPECT_TRUE(refused->refused());
    EXPECT_EQ("", refused->address());
    release = true;
    for (const auto &l : waiting) {
        ASSERT_TRUE(waitDone(*l));
        EXPECT_FALSE(l->refused());
        EXPECT_EQ("192.0.2.9", l->address());
    }
    m_held.insert(m_held.end(), waiting.begin(), waiting.end());
}

TEST_F(HeldHostLookups, LookupsWhoseAskerHasGoneAreNeverMade) {
    for (int i = 0; i < 100; ++i)
        hostLookup::start("gone.example"); // the asker drops it at once
    const auto kept = hostLookup::start("yp.example");
    release = true;
    ASSERT_TRUE(waitDone(*kept));
    EXPECT_EQ("192.0.2.9", kept->address());
    // One call per held look-up and one for the kept; the 100 dropped ones add none.
    EXPECT_EQ(hostLookup::maxThreads + 1, calls.load());
}
