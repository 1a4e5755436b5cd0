#include "net/hostResolver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<bool> releaseSlowLookup{false};
std::atomic<int> slowLookupsTaken{0}; // look-ups of slow.example a worker has begun

std::string slowForward(const std::string &host) {
    if (host == "slow.example")
        ++slowLookupsTaken;
    while (!releaseSlowLookup.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return host == "slow.example" ? "10.1.2.3" : "";
}

std::string scriptedForward(const std::string &host) { return host == "radio.example" ? "192.0.2.7" : ""; }
std::string scriptedReverse(const std::string &address) { return address == "192.0.2.7" ? "radio.example" : ""; }

bool waitTaken() {
    for (int i = 0; i < 2000 && slowLookupsTaken.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return slowLookupsTaken.load() > 0;
}

bool waitDone(const std::shared_ptr<const hostResolver::answer> &a) {
    for (int i = 0; i < 2000 && !a->done.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return a->done.load();
}

} // namespace

TEST(HostResolver, AnswersLookupsOffTheCallingThreadAndDottedAddressesAtOnce) {
    hostResolver::setLookupFunctions(&scriptedForward, &scriptedReverse);
    const auto literal = hostResolver::resolve("127.0.0.1");
    EXPECT_TRUE(literal->done.load());
    EXPECT_EQ(literal->result, "127.0.0.1");

    struct Case {
        bool forward;
        const char *in;
        const char *want;
    };
    for (const Case &c : {Case{true, "radio.example", "192.0.2.7"}, Case{true, "nowhere.example", ""},
                          Case{false, "192.0.2.7", "radio.example"}, Case{false, "192.0.2.8", ""}}) {
        const auto a = c.forward ? hostResolver::resolve(c.in) : hostResolver::reverse(c.in);
        ASSERT_TRUE(waitDone(a)) << c.in;
        EXPECT_EQ(a->result, c.want) << c.in;
    }
    hostResolver::setLookupFunctions(nullptr, nullptr);
}

TEST(HostResolver, SlowLookupDoesNotHoldUpTheCallerAndItsAnswerOutlivesTheCaller) {
    releaseSlowLookup = false;
    hostResolver::setLookupFunctions(&slowForward, nullptr);
    std::weak_ptr<const hostResolver::answer> abandoned;
    {
        const auto a = hostResolver::resolve("gone.example");
        abandoned = a;
        EXPECT_FALSE(a->done.load());
    } // the asker goes away while its look-up runs
    const auto kept = hostResolver::resolve("slow.example");
    EXPECT_FALSE(kept->done.load());
    releaseSlowLookup = true;
    ASSERT_TRUE(waitDone(kept));
    EXPECT_EQ(kept->result, "10.1.2.3");
    hostResolver::setLookupFunctions(nullptr, nullptr);
}

// A stop must not wait for a name server: the shutdown ends the resolver without waiting for the look-up in progress,
// whose answer still arrives once the look-up ends.
TEST(HostResolver, ShutdownDoesNotWaitForALookupInProgress) {
    releaseSlowLookup = false;
    slowLookupsTaken = 0;
    hostResolver::setLookupFunctions(&slowForward, nullptr);
    const auto running = hostResolver::resolve("slow.example");
    EXPECT_TRUE(waitTaken()); // a look-up not yet taken by a worker is dropped by the stop
    auto stopped = std::async(std::launch::async, [] { hostResolver::shutdown(); });
    const bool promptly = stopped.wait_for(std::chrono::seconds(1)) == std::future_status::ready;
    EXPECT_TRUE(promptly);
    releaseSlowLookup = true;
    stopped.wait();
    ASSERT_TRUE(waitDone(running));
    EXPECT_EQ(running->result, "10.1.2.3");
    // A later look-up starts the resolver anew.
    hostResolver::setLookupFunctions(&scriptedForward, nullptr);
    const auto later = hostResolver::resolve("radio.example");
    ASSERT_TRUE(waitDone(later));
    EXPECT_EQ(later->result, "192.0.2.7");
    hostResolver::setLookupFunctions(nullptr, nullptr);
}

namespace {

// Reverse look-ups that wait until released, counting the calls.
std::atomic<bool> releaseReverse{false};
std::atomic<int> reverseCalls{0};
std::string heldReverse(const std::string &) {
    ++reverseCalls;
    while (!releaseReverse.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return "held.example";
}

// Every reverse worker busy with a look-up that waits; the fixture releases them and restores the system look-ups.
class HeldReverseLookups : public ::testing::Test {
protected:
    void SetUp() override {
        releaseReverse = false;
        reverseCalls = 0;
        hostResolver::setLookupFunctions(&scriptedForward, &heldReverse);
        for (int i = 0; i < 8; ++i)
            m_held.push_back(hostResolver::reverse("192.0.2." + std::to_string(i)));
        for (int i = 0; i < 2000 && reverseCalls.load() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    void TearDown() override {
        releaseReverse = true;
        hostResolver::shutdown();
        hostResolver::setLookupFunctions(nullptr, nullptr);
    }
    std::vector<std::shared_ptr<const hostResolver::answer>> m_held;
};

} // namespace

TEST_F(HeldReverseLookups, ForwardLookupsDoNotWaitBehindReverseOnes) {
    const auto relay = hostResolver::resolve("radio.example");
    ASSERT_TRUE(waitDone(relay));
    EXPECT_EQ("192.0.2.7", relay->result);
    EXPECT_FALSE(m_held.back()->done.load());
}

TEST_F(HeldReverseLookups, LookupsWhoseAskerHasGoneAreNeverMade) {
    for (int i = 0; i < 100; ++i)
        hostResolver::reverse("198.51.100." + std::to_string(i)); // the answer is dropped at once
    const int busy = reverseCalls.load();
    releaseReverse = true;
    for (const auto &a : m_held)
        ASSERT_TRUE(waitDone(a));
    EXPECT_EQ("held.example", m_held.back()->result);
    const auto last = hostResolver::reverse("203.0.113.1");
    ASSERT_TRUE(waitDone(last));
    EXPECT_EQ(static_cast<int>(m_held.size()) + 1, reverseCalls.load()) << busy << " were running";
}

TEST_F(HeldReverseLookups, BeyondTheBoundALookupIsRefusedAtOnce) {
    std::vector<std::shared_ptr<const hostResolver::answer>> waiting;
    for (std::size_t i = 0; i < hostResolver::reverseQueueLimit; ++i)
        waiting.push_back(hostResolver::reverse("198.51.100.1"));
    // The held look-ups wait too, so the bound has been reached.
    const auto refused = hostResolver::reverse("198.51.100.2");
    EXPECT_TRUE(refused->done.load());
    EXPECT_TRUE(refused->refused);
    EXPECT_EQ("", refused->result);
    std::size_t stillWaiting = 0;
    for (const auto &a : waiting)
        stillWaiting += a->done.load() ? 0 : 1;
    EXPECT_GE(stillWaiting + m_held.size(), hostResolver::reverseQueueLimit);
    // The forward look-ups have their own bound.
    const auto relay = hostResolver::resolve("radio.example");
    ASSERT_TRUE(waitDone(relay));
    EXPECT_FALSE(relay->refused);
    EXPECT_EQ("192.0.2.7", relay->result);
}
