/*
 * Checks the byte counters: an add to a single code must also raise the total and the sums that
 * code belongs to. The counters are shared by the whole process, so most tests take a snapshot
 * with readAll, add bytes and compare through changeSince, which makes them independent of what
 * ran earlier. The shutdown line is tested by running logTotals against a real logger whose sink
 * collects the records, in a child process because it needs exact totals.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/logger.h"
#include "net/bandwidth.h"

namespace {

// Code 0 is the total, 1 to 15 are single codes and 16 to 23 are sums. Codes index the array
// directly, hence the + 1 in its size; 24 is the first unknown code.
constexpr int lastCode = 23;
using figures = std::array<uint64_t, lastCode + 1>;

// Reads the codes one after another, not as one atomic snapshot, so the figures agree with each
// other only while no other thread is adding.
figures readAll() {
    figures f;
    for (int code = 0; code <= lastCode; ++code) {
        f[code] = bandwidth::get(code);
    }
    return f;
}

// Every figure's change since `before`.
figures changeSince(const figures &before) {
    // The subtraction is unsigned: a counter that went down would show as a huge number, not a
    // negative one.
    figures now = readAll();
    for (int code = 0; code <= lastCode; ++code) {
        now[code] -= before[code];
    }
    return now;
}

// Which sums each single code belongs to, as the admin pages show them.
const std::vector<int> &sumsOf(int single) {
    // Indexed by the single code, so callers must pass 1 to 15. Each row holds one direction sum
    // (16 or 17) and one group sum (18 to 23): adding to 14 moves 0, 14, 16 and 23 and nothing
    // else. Being static keeps the returned reference valid.
    static const std::vector<std::vector<int>> table = {
        {},       // 0 (not a single code)
        {16, 18}, // 1 publicPages
        {16, 18}, // 2 privatePages
        {16, 19}, // 3 v1SourceSent
        {17, 20}, // 4 v1SourceRecv
        {16, 19}, // 5 v2SourceSent
        {17, 20}, // 6 v2SourceRecv
        {16, 21}, // 7 v1ClientSent
        {16, 21}, // 8 v2ClientSent
        {16, 23}, // 9 flashPolicySent
        {17, 22}, // 10 relayHandshake
        {17, 22}, // 11 v1RelayRecv
        {16, 23}, // 12 v2RelaySent
        {17, 22}, // 13 v2RelayRecv
        {16, 23}, // 14 ypSent
        {17, 23}, // 15 ypRecv
    };
    return table[single];
}

// Collects the text of every record the logger writes.
class captureSink : public BRQ_logger::sink {
public:
    // Keeps references only, so the vector and the mutex must outlive the logger that owns this
    // sink.
    explicit captureSink(std::vector<std::string> &lines, std::mutex &lock) : m_lines(lines), m_lock(lock) {}
    void start() override {}
    void stop() override {}
    void log(const BRQ_logger::message &record) override {
        std::lock_guard<std::mutex> guard(m_lock);
        m_lines.push_back(record.level() + " " + record.text());
    }

private:
    std::vector<std::string> &m_lines;
    std::mutex &m_lock;
};

// What logTotals posts, through a real logger thread.
std::vector<std::string> loggedByLogTotals() {
    std::vector<std::string> lines;
    std::mutex lock;
    {
        // Declared in an inner scope after lines and lock, so the logger and its sink are gone
        // before lines is returned.
        BRQ_logger::logger log;
        log.addSink(std::make_unique<captureSink>(lines, lock));
        log.startThread();
        // logTotals is given no logger, so it is reached through this global pointer. The pointer
        // is cleared before the thread stops, so that nothing posts to a stopped logger, and lines
        // is read only after the stop.
        globalLogger.store(&log);
        bandwidth::logTotals();
        globalLogger.store(nullptr);
        log.stopThread();
    }
    return lines;
}

} // namespace

TEST(Bandwidth, EachSingleCodeFeedsTotalAndExactlyItsSums) {
    for (int single = 1; single <= 15; ++single) {
        const figures before = readAll();
        bandwidth::add(single, 1000);
        const figures change = changeSince(before);
        // Reads all 24 codes, so a sum that wrongly grows fails as surely as one that stays put.
        for (int code = 0; code <= lastCode; ++code) {
            const bool counted =
                code == 0 || code == single || std::count(sumsOf(single).begin(), sumsOf(single).end(), code) > 0;
            EXPECT_EQ(change[code], counted ? 1000u : 0u) << "added to " << single << ", read " << code;
        }
    }
}

TEST(Bandwidth, SentPlusReceivedCoverTheTotal) {
    bandwidth::add(bandwidth::v1ClientSent, 1000);
    bandwidth::add(bandwidth::v1SourceRecv, 500);
    // Absolute figures are fine here: each single code feeds exactly one of the two direction
    // sums, so the equation holds whatever earlier tests added.
    const figures f = readAll();
    EXPECT_EQ(f[bandwidth::totalSent] + f[bandwidth::totalRecv], f[bandwidth::total]);
}

TEST(Bandwidth, UnknownCodesReadZeroAndZeroBytesChangeNothing) {
    // Makes sure some counters are not zero, so a zero for an unknown code can't come from idle
    // counters.
    bandwidth::add(bandwidth::ypSent, 7);
    for (int code : {24, 100, -1, -100}) {
        EXPECT_EQ(bandwidth::get(code), 0u) << code;
    }
    const figures before = readAll();
    for (int single = 1; single <= 15; ++single) {
        bandwidth::add(single, 0);
    }
    EXPECT_EQ(changeSince(before), figures{});
}

TEST(Bandwidth, CountsPastFourGigabytes) {
    const figures before = readAll();
    // Each add fits in 32 bits but the sum doesn't: a 32-bit counter would wrap from 6 GiB to 2
    // GiB. The cast comes before the shift because 3 << 30 overflows an int.
    const uint64_t threeGiB = uint64_t(3) << 30;
    bandwidth::add(bandwidth::v2RelayRecv, threeGiB);
    bandwidth::add(bandwidth::v2RelayRecv, threeGiB);
    const figures change = changeSince(before);
    EXPECT_EQ(change[bandwidth::v2RelayRecv], uint64_t(6) << 30);
    EXPECT_EQ(change[bandwidth::total], uint64_t(6) << 30);
    EXPECT_EQ(change[bandwidth::totalRelayRecv], uint64_t(6) << 30);
}

TEST(Bandwidth, ConcurrentAddsLoseNothing) {
    const figures before = readAll();
    std::vector<std::thread> senders;
    for (int t = 0; t < 8; ++t) {
        senders.emplace_back([t] {
            for (int i = 0; i < 20000; ++i) {
                // Four threads add to each code, giving 4 * 20000 * 3 = 240000 apiece, while all
                // eight compete for the total, which reaches 480000.
                bandwidth::add(t % 2 ? bandwidth::v1ClientSent : bandwidth::v2SourceRecv, 3);
            }
        });
    }
    for (std::thread &t : senders) {
        t.join();
    }
    const figures change = changeSince(before);
    EXPECT_EQ(change[bandwidth::v1ClientSent], 4u * 20000 * 3);
    EXPECT_EQ(change[bandwidth::v2SourceRecv], 4u * 20000 * 3);
    EXPECT_EQ(change[bandwidth::total], 8u * 20000 * 3);
}

TEST(Bandwidth, NumbersAreShownAsPlainDigits) {
    EXPECT_EQ(tosUInt64(0), "0");
    // The largest 64-bit value; a conversion through a signed type would print -1.
    EXPECT_EQ(tosUInt64(18446744073709551615ull), "18446744073709551615");
}

// Runs in a fresh process, so the counters start at 0.
TEST(BandwidthDeathTest, ShutdownLineOnlyOnceSomethingMoved) {
    // This style runs the test binary again for the child instead of only forking, so adds made by
    // earlier tests don't carry over.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The parent sees only the exit code and stderr, so the checks on the two vectors are folded
    // into the exit code: nothing logged before the adds, exactly one line after them.
    EXPECT_EXIT(
        {
            std::vector<std::string> silent = loggedByLogTotals();
            bandwidth::add(bandwidth::v1ClientSent, 1000);
            bandwidth::add(bandwidth::v1SourceRecv, 500);
            std::vector<std::string> lines = loggedByLogTotals();
            for (const std::string &line : lines) {
                // Passes the line to the parent for matching; the leading INFO is the level that
                // captureSink puts in front.
                fprintf(stderr, "%s\n", line.c_str());
            }
            std::exit(silent.empty() && lines.size() == 1 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "^INFO \\[BANDWIDTH\\] Total: 1500, Sent: 1000, Recv: 500\n$");
}
