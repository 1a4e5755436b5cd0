#include "net/refusalMemory.h"

#include "runtime/logCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using clock = refusalMemory::clock;

const clock::time_point t0 = clock::time_point() + 100h;

refusalMemory::refusal refusalOf(const std::string &address, bool alwaysHold = false,
                                 refusalMemory::lineMaker level = &BRQ_logger::makeErrorMessage) {
    return {address, "[DST " + address + " sid=1] ", level, alwaysHold, {}, 0};
}

TEST(RefusalMemory, AnswerWaitsASecondWhenTheAddressWasAnsweredWithinTheLastSecond) {
    struct Case {
        const char *address;
        int atMs;
        bool alwaysHold;
        int wantDelayMs;
    };
    const Case cases[] = {
        {"10.0.0.1", 0, false, 0},       // first refusal: at once
        {"10.0.0.1", 10, false, 1000},   // asked again at once
        {"10.0.0.1", 500, false, 1000},  // a parallel request waits as long, not behind the one before
        {"10.0.0.2", 600, false, 0},     // another address is not held
        {"10.0.0.1", 1510, false, 1000}, // within a second of the answer due at 1500
        {"10.0.0.1", 3600, false, 0},    // more than a second after the last answer
        {"10.0.0.3", 3700, true, 1000},  // a banned address waits from its first refusal on
        {"10.0.0.3", 4800, true, 1000},  {"10.0.0.2", 4900, false, 0},
    };
    refusalMemory memory;
    for (const Case &c : cases) {
        const clock::time_point now = t0 + std::chrono::milliseconds(c.atMs);
        const refusalMemory::verdict v = memory.refuse(refusalOf(c.address, c.alwaysHold), now);
        EXPECT_EQ(std::chrono::milliseconds(c.wantDelayMs), v.answerAt - now) << c.address << " at " << c.atMs;
    }
}

TEST(RefusalMemory, BeyondItsBoundOfHeldAnswersARefusalIsDroppedUntilOneIsSent) {
    refusalMemory memory;
    refusalMemory::refusal r = refusalOf("10.0.0.1");
    r.maxHeld = 2;
    // Many connections at once: the first is answered, two are held, the rest get no answer.
    const bool wantDrop[] = {false, false, false, true, true};
    for (bool want : wantDrop)
        EXPECT_EQ(want, memory.refuse(r, t0 + 10ms).drop);
    // Once the held ones are due, two more may be held again.
    EXPECT_FALSE(memory.refuse(r, t0 + 1100ms).drop);
    EXPECT_FALSE(memory.refuse(r, t0 + 1100ms).drop);
    EXPECT_TRUE(memory.refuse(r, t0 + 1100ms).drop);
    // An unbounded refusal of the same address is never dropped.
    EXPECT_FALSE(memory.refuse(refusalOf("10.0.0.1"), t0 + 1100ms).drop);
    // The dropped ones are counted with the rest, and named.
    logCapture capture;
    memory.sweep(t0 + 40s);
    EXPECT_EQ((std::vector<std::string>{"ERROR [DST 10.0.0.1 sid=1] 8 more refusals of this address in the last 1 "
                                        "second, 3 of them closed without an answer"}),
              capture.lines());
}

// A login not yet judged is closed unjudged, and counted under its own reason, only while its address has its bound
// of held answers waiting; nothing is recorded otherwise.
TEST(RefusalMemory, LoginOfAnAddressWithItsBoundOfAnswersWaitingIsDroppedUnjudged) {
    refusalMemory memory;
    refusalMemory::refusal wrong = refusalOf("10.0.0.1");
    wrong.maxHeld = 2;
    wrong.reason = "Bad password";
    refusalMemory::refusal unjudged = wrong;
    unjudged.reason = "Login not judged";
    EXPECT_FALSE(memory.dropIfBusy(unjudged, t0)) << "an address never refused";
    EXPECT_EQ(0u, memory.size());
    memory.refuse(wrong, t0);                             // answered at once
    memory.refuse(wrong, t0 + 10ms);                      // held
    EXPECT_FALSE(memory.dropIfBusy(unjudged, t0 + 20ms)); // one waiting of two
    memory.refuse(wrong, t0 + 20ms);                      // held
    EXPECT_TRUE(memory.dropIfBusy(unjudged, t0 + 30ms));
    EXPECT_TRUE(memory.dropIfBusy(unjudged, t0 + 900ms));
    EXPECT_FALSE(memory.dropIfBusy(unjudged, t0 + 1015ms)) << "one answer is out";
    refusalMemory::refusal unbounded = unjudged;
    unbounded.maxHeld = 0;
    EXPECT_FALSE(memory.dropIfBusy(unbounded, t0 + 30ms));
    logCapture capture;
    memory.sweep(t0 + 40s);
    EXPECT_EQ((std::vector<std::string>{"ERROR [DST 10.0.0.1 sid=1] 2 more refusals of this address (Bad password) in "
                                        "the last 1 second",
                                        "ERROR [DST 10.0.0.1 sid=1] 2 more refusals of this address (Login not judged) "
                                        "in the last 1 second, 2 of them closed without an answer"}),
              capture.lines());
}

// Each kind of refusal of an address (its stream and reason) gets its own first line and its own counts, whose
// seconds run from its previous line to the last refusal they count; the hold stays the address's.
TEST(RefusalMemory, EachKindOfRefusalOfAnAddressHasItsFirstLineAndItsOwnCount) {
    struct Case {
        int atMs;
        const char *sid;
        const char *reason;
        bool wantLine;
        int wantDelayMs;
    };
    const char unavailable[] = "Stream not available";
    const char banned[] = "IP in banned list";
    const Case cases[] = {
        {0, "1", unavailable, true, 0},        {300, "1", unavailable, false, 1000},
        {600, "1", unavailable, false, 1000},  {5000, "1", banned, true, 1000}, // banned: held from the first
        {5300, "3", unavailable, true, 1000}, // another stream; held, the address was answered lately
        {7000, "1", unavailable, false, 1000}, {8000, "3", unavailable, false, 1000},
        {9000, "1", banned, false, 1000},
    };
    logCapture capture;
    refusalMemory memory;
    for (const Case &c : cases) {
        const bool isBanned = c.reason == std::string(banned);
        const refusalMemory::refusal r{"10.0.0.1",
                                       std::string("[DST 10.0.0.1 sid=") + c.sid + "] ",
                                       isBanned ? &BRQ_logger::makeInfoMessage : &BRQ_logger::makeErrorMessage,
                                       isBanned,
                                       c.reason,
                                       0};
        const clock::time_point now = t0 + std::chrono::milliseconds(c.atMs);
        const refusalMemory::verdict v = memory.refuse(r, now);
        EXPECT_EQ(c.wantLine, v.logLine) << c.atMs;
        EXPECT_EQ(std::chrono::milliseconds(c.wantDelayMs), v.answerAt - now) << c.atMs;
    }
    memory.sweep(t0 + 40s);
    EXPECT_EQ((std::vector<std::string>{
                  "ERROR [DST 10.0.0.1 sid=1] 3 more refusals of this address (Stream not available) in the last 7 "
                  "seconds",
                  "INFO [DST 10.0.0.1 sid=1] 1 more refusal of this address (IP in banned list) in the last 4 seconds",
                  "ERROR [DST 10.0.0.1 sid=3] 1 more refusal of this address (Stream not available) in the last 2 "
                  "seconds",
              }),
              capture.lines());
}

TEST(RefusalMemory, FirstRefusalIsLoggedThenOneCountedNotePerIntervalAndTheRestWhenForgotten) {
    logCapture capture;
    refusalMemory memory;
    EXPECT_TRUE(memory.refuse(refusalOf("10.0.0.1"), t0).logLine);
    for (int s = 1; s <= 40; ++s) {
        EXPECT_FALSE(memory.refuse(refusalOf("10.0.0.1"), t0 + std::chrono::seconds(s)).logLine) << s;
    }
    // Quiet for a whole interval: forgotten at the next refusal of anyone, its last count logged as it goes.
    EXPECT_TRUE(memory.refuse(refusalOf("10.0.0.2"), t0 + 75s).logLine);
    EXPECT_EQ(1u, memory.size());
    EXPECT_TRUE(memory.refuse(refusalOf("10.0.0.1"), t0 + 76s).logLine);
    EXPECT_EQ((std::vector<std::string>{
                  "ERROR [DST 10.0.0.1 sid=1] 30 more refusals of this address in the last 30 seconds",
                  "ERROR [DST 10.0.0.1 sid=1] 10 more refusals of this address in the last 10 seconds",
              }),
              capture.lines());
}

// A client that stops asking on a quiet server: its count is logged once it has been quiet a whole interval,
// without waiting for someone else's refusal.
TEST(RefusalMemory, SweepForgetsTheQuietAndLogsTheirCounts) {
    logCapture capture;
    refusalMemory memory;
    for (int s = 0; s < 20; ++s)
        memory.refuse(refusalOf("10.0.0.1"), t0 + std::chrono::seconds(s));
    memory.refuse(refusalOf("10.0.0.2"), t0 + 20s); // logged, never counted
    memory.refuse(refusalOf("10.0.0.3"), t0 + 40s); // still asking
    struct Case {
        clock::duration at;
        std::size_t wantSize;
    } cases[] = {{48s, 3}, {49s, 2}, {49s, 2}, {50s, 1}, {69s, 1}, {70s, 0}};
    for (const Case &c : cases) {
        memory.sweep(t0 + c.at);
        EXPECT_EQ(c.wantSize, memory.size()) << std::chrono::duration_cast<std::chrono::seconds>(c.at).count();
    }
    EXPECT_EQ((std::vector<std::string>{
                  "ERROR [DST 10.0.0.1 sid=1] 19 more refusals of this address in the last 19 seconds",
              }),
              capture.lines());
}

TEST(RefusalMemory, RefusalWithoutALineIsHeldButNeitherLoggedNorCounted) {
    logCapture capture;
    refusalMemory memory;
    EXPECT_FALSE(memory.refuse(refusalOf("10.0.0.1", false, nullptr), t0).logLine);
    const refusalMemory::verdict v = memory.refuse(refusalOf("10.0.0.1"), t0 + 100ms);
    EXPECT_TRUE(v.logLine) << "the first refusal with a line of its own";
    EXPECT_EQ(t0 + 1100ms, v.answerAt);
    EXPECT_FALSE(memory.refuse(refusalOf("10.0.0.1", false, nullptr), t0 + 31s).logLine);
    EXPECT_TRUE(memory.refuse(refusalOf("10.0.0.9"), t0 + 70s).logLine);
    EXPECT_TRUE(capture.lines().empty());
}

// Full of addresses refused within the interval, the memory forgets none of them to make room: a refusal of an
// address it cannot remember is held and counted on one line per interval, never answered at once and logged.
TEST(RefusalMemory, FullOfAddressesStillAskingItHoldsAndCountsTheRefusalsOfOthers) {
    struct Case {
        const char *address;
        int atMs;
        bool wantLine;
        int wantDelayMs;
    };
    const Case cases[] = {
        {"10.0.0.1", 0, true, 0},       {"10.0.0.2", 1, true, 0},
        {"10.0.0.3", 2, true, 0},       {"10.0.0.4", 10, false, 1000}, // not remembered: held, counted
        {"10.0.0.1", 20, false, 1000},                                 // still remembered, asked again at once
        {"10.0.0.5", 500, false, 1000}, {"10.0.0.4", 1500, false, 1000},
        {"10.0.0.4", 31000, true, 0}, // the quiet ones are forgotten: room again
    };
    logCapture capture;
    refusalMemory memory(3);
    for (const Case &c : cases) {
        const clock::time_point now = t0 + std::chrono::milliseconds(c.atMs);
        const refusalMemory::verdict v = memory.refuse(refusalOf(c.address), now);
        EXPECT_EQ(c.wantLine, v.logLine) << c.address << " at " << c.atMs;
        EXPECT_EQ(std::chrono::milliseconds(c.wantDelayMs), v.answerAt - now) << c.address << " at " << c.atMs;
        EXPECT_LE(memory.size(), 3u);
    }
    EXPECT_EQ((std::vector<std::string>{
                  "ERROR [DST 10.0.0.1 sid=1] 1 more refusal of this address in the last 1 second",
                  "WARN [MICROSERVER] 3 refusals of addresses beyond the 3 remembered, held without a line, in the "
                  "last 1 second",
              }),
              capture.lines());
}

TEST(RefusalMemory, RemembersAsManyAddressesAsTheServerHasDescriptors) {
    const std::pair<unsigned long, std::size_t> cases[] = {
        {0, refusalMemory::defaultCapacity},
        {1024, refusalMemory::defaultCapacity},
        {20000, 20000},
        {1000000, refusalMemory::maxCapacity},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.second, refusalMemory::capacityFor(c.first)) << c.first;
}

// What both listener kinds do with a refusal: the first of an address is logged and answered at once, one asked
// again at once is counted and waits its second.
TEST(RefusalMemory, HeldAnswerNotesTheRefusalInTheServersMemory) {
    refusalMemory::global().reset();
    logCapture capture;
    heldAnswer first, again;
    EXPECT_TRUE(first.note(refusalOf("10.0.0.1")));
    EXPECT_FALSE(again.note(refusalOf("10.0.0.1")));
    timeSliceResult wait;
    EXPECT_TRUE(first.ready(wait));
    EXPECT_FALSE(again.ready(wait));
    EXPECT_GE(std::chrono::microseconds(wait.timeoutSec * 1000000LL + wait.timeoutUsec), 900ms);
    EXPECT_EQ(1u, refusalMemory::global().size());
    refusalMemory::global().reset();
    EXPECT_TRUE(capture.lines().empty());
}

TEST(RefusalMemory, HeldAnswerIsATimedWaitOnNoSocket) {
    timeSliceResult wait = timeSliceResult::again();
    heldAnswer hold{clock::now() + 500ms};
    ASSERT_FALSE(hold.ready(wait));
    EXPECT_TRUE(wait.readSet.empty());
    EXPECT_TRUE(wait.writeSet.empty());
    EXPECT_FALSE(wait.runAgain);
    EXPECT_FALSE(wait.done);
    EXPECT_EQ(nullptr, wait.wakeFlag);
    const long long usec = wait.timeoutSec * 1000000LL + wait.timeoutUsec;
    EXPECT_GT(usec, 400000);
    EXPECT_LE(usec, 500000);
    EXPECT_TRUE(heldAnswer{clock::now() - 1ms}.ready(wait));
}

} // namespace
