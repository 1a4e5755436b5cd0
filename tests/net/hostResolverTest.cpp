#include "net/hostResolver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

std::atomic<bool> releaseSlowLookup{false};

std::string slowForward(const std::string &host) {
    while (!releaseSlowLookup.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return host == "slow.example" ? "10.1.2.3" : "";
}

std::string scriptedForward(const std::string &host) { return host == "radio.example" ? "192.0.2.7" : ""; }
std::string scriptedReverse(const std::string &address) { return address == "192.0.2.7" ? "radio.example" : ""; }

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
