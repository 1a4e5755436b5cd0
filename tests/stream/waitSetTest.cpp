/*
 * Checks how a reader sleeping in poll() learns that a ring buffer has new data. A reader
 * registers its signalPipe with a waitSet, the writer adds bytes to the ring and then calls
 * wakeAll() or wakeReady(), and the reader consumes the signal before it reads again. Repeated
 * signals must merge into one wake-up, and none may be lost between a read and the next wait. Ring
 * positions are 32-bit and wrap to 0, so several tests start just below the wrap.
 */
#include "stream/waitSet.h"

#include "net/signalPipe.h"
#include "stream/streamRing.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The wake-ups pending on the descriptor, read without taking them: 0 when it is not readable, else its counter.
uint64_t pendingWakeUps(signalPipe &pipe) {
    // The zero timeout makes this a mere question. Without it, the read below could block on a
    // descriptor with nothing pending.
    pollfd p = {pipe.readFd(), POLLIN, 0};
    if (::poll(&p, 1, 0) != 1)
        return 0;
    uint64_t count = 0;
    // The read returns the counter and clears it, and the write after it adds the same value back.
    // This is exact only while no other thread signals or consumes.
    if (::read(pipe.readFd(), &count, sizeof(count)) != sizeof(count))
        return 0;
    const ssize_t back = ::write(pipe.readFd(), &count, sizeof(count)); // put them back as they were
    return back == sizeof(count) ? count : 0;
}

bool readableWithin(signalPipe &pipe, int ms) {
    pollfd p = {pipe.readFd(), POLLIN, 0};
    // poll() also returns 1 for an error or hang-up, so POLLIN is checked separately.
    return ::poll(&p, 1, ms) == 1 && (p.revents & POLLIN);
}

} // namespace

// The second signal() finds the first still pending and must leave the counter at 1, so that a
// single consume() clears both the flag and the descriptor.
TEST(SignalPipe, RepeatedSignalsLeaveOneWakeUpThatOneConsumeTakes) {
    signalPipe pipe;
    EXPECT_FALSE(pipe.signalled());
    pipe.consume(); // nothing to take: must not block
    pipe.signal();
    pipe.signal();
    EXPECT_TRUE(pipe.signalled());
    EXPECT_EQ(pendingWakeUps(pipe), 1u);
    EXPECT_TRUE(readableWithin(pipe, 0));
    pipe.consume();
    EXPECT_FALSE(pipe.signalled());
    EXPECT_EQ(pendingWakeUps(pipe), 0u);
    EXPECT_FALSE(readableWithin(pipe, 0));
}

TEST(SignalPipe, ConsumeAfterTheReaderDrainedItselfNeverBlocks) {
    signalPipe pipe;
    pipe.signal();
    uint64_t count = 0;
    // Empties the descriptor behind the pipe's back, so signalled() and the counter disagree until
    // consume() clears the flag. Only then can the next signal() count as a new one.
    ASSERT_EQ(::read(pipe.readFd(), &count, sizeof(count)), static_cast<ssize_t>(sizeof(count)));
    EXPECT_EQ(count, 1u);
    pipe.consume(); // the descriptor is empty already: must return at once
    EXPECT_FALSE(pipe.signalled());
    pipe.signal();
    EXPECT_EQ(pendingWakeUps(pipe), 1u);
}

// In the second case the write position becomes 4294967000 + 496 - 4294967296 = 200, below the
// reader's position. A plain "greater than" would see no data; the unsigned difference is still
// 496.
TEST(WaitSet, DataBeyondThePositionSignalsAtOnceAndLeavesTheSet) {
    struct Case {
        uint32_t firstPos;
        uint32_t readerPos;
    } cases[] = {{0, 0}, {4294967000u, 4294967000u}}; // the second wraps: 496 bytes lie beyond 4294967000
    for (const Case &c : cases) {
        SCOPED_TRACE(c.firstPos);
        ringBuffer ring(16384, c.firstPos);
        const std::vector<uint8_t> data(496, 1);
        ring.write(data.data(), data.size(), true);
        waitSet waiters;
        signalPipe pipe;
        waiters.waitForData(pipe, c.readerPos, ring);
        EXPECT_TRUE(pipe.signalled());
        EXPECT_EQ(pendingWakeUps(pipe), 1u);
        // A reader whose data is already there is signalled instead of being registered, so it has
        // nothing to remove.
        EXPECT_EQ(waiters.count(), 0u);
    }
}

TEST(WaitSet, WaitingReaderIsWokenOnceByTwoWritesAndStaysInTheSet) {
    ringBuffer ring(16384);
    waitSet waiters;
    signalPipe pipe;
    waiters.waitForData(pipe, 0, ring);
    EXPECT_FALSE(pipe.signalled());
    EXPECT_EQ(waiters.count(), 1u);

    // Each write is followed by its own wakeAll(), yet the reader, which consumes nothing
    // meanwhile, must end up with one pending wake-up.
    std::thread writer([&] {
        const uint8_t data[] = {1, 2, 3};
        for (int i = 0; i < 2; ++i) {
            ring.write(data, sizeof data, true);
            waiters.wakeAll();
        }
    });
    writer.join();
    ASSERT_TRUE(readableWithin(pipe, 2000));
    EXPECT_EQ(pendingWakeUps(pipe), 1u);
    EXPECT_EQ(waiters.count(), 1u);

    pipe.consume();
    // A wake-up does not take the reader out of the set. It must leave by itself, after which
    // wakeAll() no longer touches its pipe.
    waiters.remove(pipe);
    waiters.wakeAll();
    EXPECT_FALSE(pipe.signalled());
    EXPECT_EQ(waiters.count(), 0u);
}

TEST(WaitSet, ListenerLoopReceivesEveryByteThroughWakeUps) {
    // A reader that sleeps only in poll on its pipe must see every write, however the two threads interleave.
    ringBuffer ring(1 << 20);
    waitSet waiters;
    // 602000 bytes in all, less than the ring's 1048576, so even a reader that falls far behind
    // loses nothing to overwriting.
    constexpr uint32_t TOTAL = 2000 * 301;
    std::thread writer([&] {
        std::vector<uint8_t> chunk(301);
        // Each byte holds its stream position modulo 256. As 301 is no multiple of 256, successive
        // chunks start with different values, and a lost or repeated chunk shows up.
        for (uint32_t at = 0; at < TOTAL; at += 301) {
            for (uint32_t i = 0; i < 301; ++i)
                chunk[i] = static_cast<uint8_t>(at + i);
            ring.write(chunk.data(), chunk.size(), true);
            waiters.wakeAll();
            // Gives way after every 100th chunk, which varies how the two threads interleave.
            if (at % 30100 == 0)
                std::this_thread::yield();
        }
    });

    signalPipe pipe;
    uint32_t pos = 0;
    bool ordered = true, stalled = false;
    std::vector<uint8_t> got(4096);
    while (pos < TOTAL && !stalled) {
        // Consuming has to come before reading. The other way round, a signal for data written
        // just after the read would be thrown away, and the reader would sleep although bytes are
        // there.
        pipe.consume();
        const ringBuffer::readResult r = ring.read(pos, got.data(), got.size());
        // read() has already moved pos forward, so the first byte received belongs to position pos
        // - r.length.
        for (size_t i = 0; i < r.length; ++i)
            ordered = ordered && got[i] == static_cast<uint8_t>(pos - r.length + i);
        if (r.length == 0) {
            // Data may have arrived since the empty read. waitForData() compares pos with the ring
            // again and signals at once in that case, so the poll below returns.
            waiters.waitForData(pipe, pos, ring);
            // The time limit turns a lost wake-up into a failed check instead of a test that
            // hangs.
            stalled = !readableWithin(pipe, 5000);
        }
    }
    // Joining first ensures that no wakeAll() is still running when the pipe leaves the set and is
    // destroyed.
    writer.join();
    waiters.remove(pipe);
    EXPECT_FALSE(stalled) << "no wake-up at position " << pos;
    EXPECT_TRUE(ordered);
    EXPECT_EQ(pos, TOTAL);
}

TEST(WaitSet, ReaderAskingForABatchIsWokenOnlyOnceItIsThere) {
    ringBuffer ring(16384);
    waitSet waiters;
    signalPipe pipe;
    const std::vector<uint8_t> small(1000, 7);
    ring.write(small.data(), small.size(), true);
    waiters.waitForData(pipe, 0, ring, 4096); // 1000 bytes pending: not enough yet
    EXPECT_FALSE(pipe.signalled());
    EXPECT_EQ(waiters.count(), 1u);

    // wakeReady() compares what is pending with the amount asked for, so 2000, 3000 and 4000 bytes
    // must all leave the reader asleep.
    for (int i = 0; i < 3; ++i) { // 4000 bytes pending
        ring.write(small.data(), small.size(), true);
        waiters.wakeReady(ring.writePos());
    }
    EXPECT_FALSE(pipe.signalled());
    // 4000 + 96 reaches the threshold exactly, which shows that the amount asked for is inclusive.
    ring.write(small.data(), 96, true); // exactly 4096
    waiters.wakeReady(ring.writePos());
    EXPECT_TRUE(pipe.signalled());
    EXPECT_EQ(waiters.count(), 1u);

    pipe.consume();
    waiters.wakeAll(); // an unconditional wake-up reaches it whatever is pending
    EXPECT_TRUE(pipe.signalled());
    waiters.remove(pipe);
}

// 5000 pending bytes already exceed the 4096 asked for, so the reader never enters the set.
TEST(WaitSet, ReaderAskingForABatchThatIsAlreadyThereIsSignalledAtOnce) {
    ringBuffer ring(16384);
    waitSet waiters;
    signalPipe pipe;
    const std::vector<uint8_t> data(5000, 1);
    ring.write(data.data(), data.size(), true);
    waiters.waitForData(pipe, 0, ring, 4096);
    EXPECT_TRUE(pipe.signalled());
    EXPECT_EQ(waiters.count(), 0u);
}

// Batch waiters are woken at fixed ring positions, not after a number of bytes since their last
// wake-up. They register once and stay until removed.
TEST(WaitSet, BatchWaitersWakeAtEachMultipleAndStayWithoutComingBack) {
    struct Case {
        uint32_t firstPos;
    } cases[] = {{0}, {4294967296u - 3000u}}; // the second crosses the wrap of the ring's positions
    for (const Case &c : cases) {
        SCOPED_TRACE(c.firstPos);
        // 4294967296 is itself a multiple of 4096, so from the second start the multiples lie
        // 3000, 7096 and 11192 bytes ahead, all within the 12000 written.
        ringBuffer ring(65536, c.firstPos);
        waitSet waiters;
        signalPipe a, b;
        waiters.waitForBatches(a, c.firstPos, ring, 4096);
        waiters.waitForBatches(b, c.firstPos, ring, 4096);
        EXPECT_EQ(waiters.count(), 2u);
        const std::vector<uint8_t> piece(1000, 3);
        int wakes = 0;
        for (int i = 0; i < 12; ++i) { // 12000 bytes: multiples of 4096 at 4096 and 8192 past the start
            ring.write(piece.data(), piece.size(), true);
            waiters.wakeReady(ring.writePos());
            // Rounds the positions before and after the write down to a multiple of 4096; they
            // differ if one was reached. From 4000 to 5000 gives 0 and 4096. The 32-bit mask also
            // drops the high bits when the subtraction goes below zero, as when a write ends
            // exactly at position 0.
            const bool passed = ((ring.writePos() - piece.size()) & ~4095u) != (ring.writePos() & ~4095u);
            EXPECT_EQ(a.signalled(), passed) << "after write " << i;
            EXPECT_EQ(b.signalled(), passed) << "after write " << i;
            wakes += a.signalled();
            // Both pipes are cleared after each write, so the next check sees that write alone.
            a.consume();
            b.consume();
        }
        EXPECT_EQ(wakes, c.firstPos == 0 ? 2 : 3); // the wrap start is not a multiple: one more passes
        waiters.remove(a);
        EXPECT_EQ(waiters.count(), 1u);
        // A write of a whole batch reaches exactly one multiple wherever it starts, so b must
        // wake, and a would have too had it not been removed.
        std::vector<uint8_t> more(4096, 4);
        ring.write(more.data(), more.size(), true);
        waiters.wakeReady(ring.writePos());
        EXPECT_FALSE(a.signalled());
        EXPECT_TRUE(b.signalled());
        waiters.remove(b);
        EXPECT_EQ(waiters.count(), 0u);
    }
}

TEST(WaitSet, BatchWaiterJoiningAfterAMultiplePassedIsSignalledAtOnce) {
    ringBuffer ring(65536);
    waitSet waiters;
    const std::vector<uint8_t> data(5000, 1);
    ring.write(data.data(), data.size(), true);
    signalPipe behind, atEdge;
    waiters.waitForBatches(behind, 100, ring, 4096); // 4096 was passed after 100
    // The next multiple after 5000 is 8192, so this reader has to wait although it joined at the
    // same moment.
    waiters.waitForBatches(atEdge, 5000, ring, 4096);
    EXPECT_TRUE(behind.signalled());
    EXPECT_FALSE(atEdge.signalled());
    EXPECT_EQ(waiters.count(), 2u); // both stay
    waiters.remove(behind);
    waiters.remove(atEdge);
}

TEST(WaitSet, ReadersAskingForDifferentAmountsAcrossTheWrapAreWokenInTurn) {
    const uint32_t start = 4294967296u - 1000u;
    ringBuffer ring(65536, start);
    waitSet waiters;
    signalPipe soon, later;
    // The reader with the larger demand registers first, so waking in order of registration would
    // fail the checks below.
    waiters.waitForData(later, start, ring, 3000);
    waiters.waitForData(soon, start, ring, 500);
    const std::vector<uint8_t> piece(600, 2);
    // 600 bytes satisfy the 500 but not the 3000, and the ring is still 400 bytes short of its
    // wrap.
    ring.write(piece.data(), piece.size(), true);
    waiters.wakeReady(ring.writePos());
    EXPECT_TRUE(soon.signalled());
    EXPECT_FALSE(later.signalled());
    for (int i = 0; i < 4; ++i) { // 3000 in all, across the wrap
        ring.write(piece.data(), piece.size(), true);
        waiters.wakeReady(ring.writePos());
    }
    EXPECT_TRUE(later.signalled());
    EXPECT_EQ(waiters.count(), 2u);
    waiters.remove(soon);
    waiters.remove(later);
}

TEST(WaitSet, BatchWaitersOfDifferentPhasesAreWokenByDifferentWrites) {
    // Batch 4096; each reader's places are the multiples plus its phase. Writes of 1024 bytes from 0.
    struct Case {
        // Shifts the wake-up places: with 1024 they are 1024 and 5120, reached by writes 1 and 5.
        // For 5000 the remainder is 904, so the places are 904 and 5000, inside the same two
        // writes.
        uint32_t phase;
        std::vector<int> wokenAfterWrite;                                      // 1-based write numbers
    } cases[] = {{0, {4, 8}}, {1024, {1, 5}}, {3072, {3, 7}}, {5000, {1, 5}}}; // 5000 is taken as 5000 % 4096
    for (const Case &c : cases) {
        SCOPED_TRACE(c.phase);
        ringBuffer ring(65536);
        waitSet waiters;
        signalPipe pipe;
        waiters.waitForBatches(pipe, 0, ring, 4096, c.phase);
        const std::vector<uint8_t> piece(1024, 3);
        std::vector<int> woken;
        // Eight writes make 8192 bytes, two full batches, so each phase must show exactly two
        // wake-ups.
        for (int i = 1; i <= 8; ++i) {
            ring.write(piece.data(), piece.size(), true);
            waiters.wakeReady(ring.writePos());
            if (pipe.signalled())
                woken.push_back(i);
            // Without this, a wake-up would still be pending after the next write and be recorded
            // again.
            pipe.consume();
        }
        EXPECT_EQ(woken, c.wokenAfterWrite);
        waiters.remove(pipe);
        EXPECT_EQ(waiters.count(), 0u);
    }
}
