/*
 * Exercises a byte ring that one writer fills and several readers follow, with data addressed by
 * absolute 32-bit positions that wrap at 2^32. The test writer derives each byte from its
 * position, so a read can be checked from its start position alone and a byte of another lap shows
 * up. The tests go from choosing a size, through the remembered frame starts and the place where a
 * new reader begins, to reads that copy and reads that share a copy. A reader owns its position: a
 * read advances it, after moving it first if the writer got too far ahead.
 */
#include "stream/streamRing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// The byte the test writer puts at absolute position p; a byte from another lap of the ring differs.
uint8_t byteAt(uint32_t p) { return static_cast<uint8_t>((p * 0x9E3779B1u) >> 24); }

// Takes the write position before it writes, so the pattern fits only while a single thread writes
// to the ring. A frame start is recorded at the chunk's first byte.
void writePattern(ringBuffer &ring, size_t length, bool frameStart) {
    std::vector<uint8_t> chunk(length);
    const uint32_t at = ring.writePos();
    // The position is a 32-bit sum, so a chunk crossing 2^32 goes on at 0 as the ring does: from
    // 4294967000, index 296 is position 0.
    for (size_t i = 0; i < length; ++i)
        chunk[i] = byteAt(at + static_cast<uint32_t>(i));
    ring.write(chunk.data(), chunk.size(), frameStart);
}

// Writes each length as one chunk beginning a frame.
void writeFrames(ringBuffer &ring, const std::vector<size_t> &lengths) {
    for (size_t n : lengths)
        writePattern(ring, n, true);
}

::testing::AssertionResult holdsPattern(const std::vector<uint8_t> &got, size_t length, uint32_t from) {
    for (size_t i = 0; i < length; ++i)
        if (got[i] != byteAt(from + static_cast<uint32_t>(i)))
            return ::testing::AssertionFailure() << "byte " << i << " after position " << from << " is stale";
    return ::testing::AssertionSuccess();
}

} // namespace

// A kilobit counts as 1024 bits: 128 x 1024 / 8 x 5 s = 81920 bytes, rounded up to 131072. The
// hard limit caps the request before the rounding, so a limit of 100000 still gives a ring of
// 131072. A limit or fixed size of -1 acts as the largest unsigned value.
TEST(RingSizing, RequestedBytesAndPowerOfTwoSize) {
    // NaN is false in every ordered comparison, so a check such as seconds <= 0 would not catch
    // it.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const int maxInt = std::numeric_limits<int>::max();
    struct Case {
        bool adaptive;
        int bitrate;
        double seconds;
        int fixedSize, hardLimit;
        uint32_t wantRequested, wantSize;
    } cases[] = {
        {true, 128, 5, 1048576, 16777216, 81920, 131072},
        {true, 0, 5, 1048576, 16777216, 1048576, 1048576},
        {false, 128, 5, 1048576, 16777216, 1048576, 1048576},
        {true, 320, 60, 1048576, 16777216, 2457600, 4194304},
        {true, 320, 60, 1048576, 100000, 100000, 131072},
        // The source's own "icy-br" may say anything; nonsense falls back to the fixed size.
        {true, -128, 5, 1048576, 16777216, 1048576, 1048576},
        {true, maxInt, 5, 1048576, 16777216, 16777216, 16777216},
        {true, maxInt, 5, 1048576, -1, 4294967295u, 0x80000000u},
        {true, 128, nan, 1048576, 16777216, 1048576, 1048576},
        {true, 128, -5, 1048576, 16777216, 1048576, 1048576},
        {false, 0, 5, -1, 16777216, 16777216, 16777216},
        {false, 0, 5, 3, 16777216, 3, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.bitrate) + " kbit/s, " + std::to_string(c.seconds) + " s, hard " +
                     std::to_string(c.hardLimit));
        ringSizeOptions o;
        o.adaptive = c.adaptive;
        o.bitrate = c.bitrate;
        o.seconds = c.seconds;
        o.fixedSize = c.fixedSize;
        o.hardLimit = c.hardLimit;
        const uint32_t requested = ringBuffer::requestedSize(o);
        EXPECT_EQ(requested, c.wantRequested);
        EXPECT_EQ(ringBuffer::sizeFor(requested), c.wantSize);
    }
}

// A ring has at least two bytes, so 0 and 1 give 2. Above 0x80000000 no larger power of two fits
// in 32 bits, and the result stays there although it is less than what was asked for.
TEST(RingSizing, SizeIsSmallestPowerOfTwoFromTwo) {
    const std::pair<uint32_t, uint32_t> cases[] = {{0, 2},
                                                   {1, 2},
                                                   {2, 2},
                                                   {3, 4},
                                                   {4096, 4096},
                                                   {4097, 8192},
                                                   {0x80000000u, 0x80000000u},
                                                   {0x80000001u, 0x80000000u},
                                                   {0xFFFFFFFFu, 0x80000000u}};
    for (const auto &c : cases)
        EXPECT_EQ(ringBuffer::sizeFor(c.first), c.second) << c.first;
}

// Taken as newest - p in unsigned arithmetic, the window includes exactly one ring: 20000 - 3616 =
// 16384 is in, one byte more is out. A position ahead of the newest becomes a huge distance (20000
// - 20001 = 4294967295) and falls out by the same rule.
TEST(RingBuffer, WindowReachesOneRingBackWithWrapAround) {
    struct Case {
        uint32_t p, newest;
        bool want;
    } cases[] = {
        {3616, 20000, true},        {3615, 20000, false},
        {20000, 20000, true},       {20001, 20000, false}, // ahead of the newest
        {4294967000u, 1704, true},  {4294952616u, 1704, true},
        {4294952615u, 1704, false}, {704, 17704, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ringBuffer::inWindow(c.p, c.newest, 16384), c.want) << c.p << " / " << c.newest;
}

// 1 is a power of two but below the minimum of two bytes. Only a power of two divides 2^32 evenly;
// with another size the offset in the ring would jump where positions wrap.
TEST(RingBuffer, RefusesSizeThatIsNotAPowerOfTwo) {
    for (uint32_t size : {0u, 1u, 3u, 6000u})
        EXPECT_THROW(ringBuffer ring(size), std::logic_error) << size;
}

// The window is measured from the start being added, here 20000: a start at 3616 is exactly 16384
// back and stays, one at 3615 is dropped.
TEST(RingBuffer, FrameStartsOutsideTheRingWindowAreDropped) {
    struct Case {
        size_t lastFrameStart; // frames start at 0 and here; then a new one at 20000
        std::deque<uint32_t> want;
    } cases[] = {
        {3616, {3616, 20000}},
        {3615, {20000}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lastFrameStart);
        ringBuffer ring(16384);
        writeFrames(ring, {c.lastFrameStart, 20000 - c.lastFrameStart, 100});
        EXPECT_EQ(ring.frameStarts(), c.want);
    }
}

TEST(RingBuffer, FrameStartWindowWrapsPastTheTopOfThePositions) {
    ringBuffer ring(16384, 4294967000u);
    writeFrames(ring, {1000, 1000, 16000});
    // The window of the start at 1704 reaches back to 4294952616 (2^32 + 1704 - 16384).
    EXPECT_EQ(ring.frameStarts(), (std::deque<uint32_t>{4294967000u, 704u, 1704u}));
    // This frame starts at 17704, so the start at 704 is 17000 back and goes, while 1704 is 16000
    // back and stays.
    writeFrames(ring, {10});
    EXPECT_EQ(ring.frameStarts(), (std::deque<uint32_t>{1704u, 17704u}));
}

// A start less than 1024 bytes after the last one kept is skipped, which bounds the list. The
// million bytes fit in the ring, so the window drops nothing and the count shows the spacing
// alone: 970 steps of 1030 end at 999100.
TEST(RingBuffer, TinyWritesDoNotEachAddAFrameStart) {
    ringBuffer ring(16 * 1024 * 1024);
    for (int i = 0; i < 100000; ++i)
        writePattern(ring, 10, true);
    const std::deque<uint32_t> starts = ring.frameStarts();
    EXPECT_EQ(starts.size(), 971u); // the first write at or past each 1024 bytes: 0, 1030, 2060, ...
    EXPECT_EQ(starts.front(), 0u);
    EXPECT_EQ(starts.back(), 999100u);
    for (size_t i = 1; i < starts.size(); ++i)
        ASSERT_GE(starts[i] - starts[i - 1], 1024u);
}

// The expected values fit this rule, with n starts, q a quarter ring and d the distance from
// oldest to newest start: index n - (n + 1) x q / d, the quotient rounded down and the index kept
// within the list. Eleven starts: 12 x 4096 / 10000 = 4, and 11 - 4 = 7. Starts 0 and 256: 12288 /
// 256 = 48, so the oldest. Starts 0 and 13000: 12288 / 13000 = 0, so the newest.
TEST(RingBuffer, StartPositionFollowsTheQuarterRingRule) {
    struct Case {
        const char *name;
        uint32_t size, firstPos;
        std::vector<size_t> frames;
        uint32_t want;
    } cases[] = {
        {"no frame start: where the ring begins", 16384, 700, {}, 700},
        {"one frame start", 16384, 700, {500}, 700},
        {"eleven starts 1000 apart: index 7", 16384, 0, std::vector<size_t>(11, 1000), 7000},
        {"starts closer than the average rule reaches: oldest", 16384, 0, {256, 256}, 0},
        {"starts further apart than a quarter ring: newest", 16384, 0, {13000, 100}, 13000},
        // (n + 1) x q = 2001 x 4194304 does not fit in 32 bits.
        {"many starts in a large ring", 16 * 1024 * 1024, 0, std::vector<size_t>(2000, 4096), 975 * 4096},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ringBuffer ring(c.size, c.firstPos);
        writeFrames(ring, c.frames);
        EXPECT_EQ(ring.clientStartPosition(), c.want);
    }
}

// Frames written in front of the first audio (metadata, album art) are no place to begin: a new reader starts after
// them, and at the first frame start once there is one.
TEST(RingBuffer, BeforeTheFirstFrameStartANewReaderBeginsAfterWhatIsHeld) {
    ringBuffer ring(16384);
    writePattern(ring, 3013, false);
    writePattern(ring, 95, false);
    EXPECT_EQ(ring.clientStartPosition(), 3108u);
    // The first frame starts at 3108 as well, so a reader placed there before it arrived begins
    // exactly on it.
    writeFrames(ring, {4007, 4007});
    EXPECT_EQ(ring.clientStartPosition(), 3108u);
}

// The start at 0 is 16000 bytes back, over the lag of 12288 that this ring size allows, so the
// write position is given instead and the reader waits for new bytes.
TEST(RingBuffer, StartPositionNeverPointsAtBytesBeingOverwritten) {
    ringBuffer ring(16384);
    writeFrames(ring, {16000}); // the only start lies further back than a reader may lag
    EXPECT_EQ(ring.clientStartPosition(), 16000u);
}

// Position 4294967000 is offset 3800 of 4096, so the write crosses the ring's end and 2^32 at the
// same byte, after 296 bytes.
TEST(RingReader, ReadsWhatWasWrittenAcrossTheRingEnd) {
    ringBuffer ring(4096, 4294967000u);
    writeFrames(ring, {496}); // the write position wraps to 200
    EXPECT_EQ(ring.writePos(), 200u);
    EXPECT_EQ(ring.available(4294967000u), 496u);

    uint32_t pos = 4294967000u;
    std::vector<uint8_t> got(1000);
    ringBuffer::readResult r = ring.read(pos, got.data(), 100);
    EXPECT_EQ(r.length, 100u);
    EXPECT_FALSE(r.overtaken);
    EXPECT_EQ(pos, 4294967100u);
    r = ring.read(pos, got.data() + 100, 900);
    EXPECT_EQ(r.length, 396u);
    EXPECT_EQ(pos, 200u);
    EXPECT_TRUE(holdsPattern(got, 496, 4294967000u));
    EXPECT_EQ(ring.read(pos, got.data(), 10).length, 0u);
}

// Seventeen starts remain because 29000 - 16384 = 12616. The start rule gives index 17 - 18 x 4096
// / 16000 = 13, which is 26000. The bytes between 10000 and there are lost to this reader, and the
// overtaken flag reports it.
TEST(RingReader, OvertakenReaderRestartsAtFrameStart) {
    ringBuffer ring(16384);
    writeFrames(ring, std::vector<size_t>(30, 1000)); // starts 13000 .. 29000 remain
    uint32_t pos = 10000;                             // 20000 behind
    std::vector<uint8_t> got(10000);
    const ringBuffer::readResult r = ring.read(pos, got.data(), got.size());
    EXPECT_TRUE(r.overtaken);
    EXPECT_EQ(r.length, 4000u); // from 26000, the start rule position, to 30000
    EXPECT_EQ(pos, 30000u);
    EXPECT_TRUE(holdsPattern(got, r.length, 26000));
}

// The writer may be filling a slice of up to 4096 bytes while a reader copies, so the oldest 4096
// bytes are out of bounds even if still intact: 16384 - 4096 = 12288.
TEST(RingReader, ReaderIsOvertakenOnceItLagsMoreThanRingMinusLargestWrite) {
    ringBuffer ring(16384);
    ASSERT_EQ(ring.maxWriteSlice(), 4096u);
    ASSERT_EQ(ring.maxLag(), 12288u);
    writeFrames(ring, std::vector<size_t>(20, 1000));
    struct Case {
        uint32_t behind;
        bool overtaken;
    } cases[] = {{12288, false}, {12289, true}, {16384, true}, {16385, true}, {0xFFFFFFFFu, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.behind);
        // For 0xFFFFFFFF this wraps to 20001, a position ahead of the writer, which is treated as
        // overtaken too.
        uint32_t pos = 20000 - c.behind;
        uint8_t byte;
        const ringBuffer::readResult r = ring.read(pos, &byte, 1);
        EXPECT_EQ(r.overtaken, c.overtaken);
        EXPECT_EQ(r.length, 1u);
        EXPECT_EQ(byte, byteAt(pos - 1));
    }
}

TEST(RingReader, SlowReaderIsNeverGivenOverwrittenBytes) {
    // A small ring, a writer far faster than its reader: every byte handed out must be the one of its position.
    ringBuffer ring(4096);
    constexpr uint32_t TOTAL = 128 * 1024 * 1024;
    std::atomic<bool> writerDone{false};
    std::thread writer([&] {
        // Mixes single bytes, lengths that do not divide the ring, one write as large as the ring
        // and one larger, so slices begin at shifting offsets.
        const size_t lengths[] = {1, 700, 1024, 4000, 4096, 5000, 37};
        for (size_t i = 0; ring.writePos() < TOTAL; ++i)
            writePattern(ring, lengths[i % 7], true);
        writerDone = true;
    });

    uint32_t pos = ring.clientStartPosition();
    unsigned overtaken = 0, bad = 0;
    size_t received = 0;
    std::vector<uint8_t> got(3000);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // writerDone is read before available(): once it is set no more bytes can come, so an empty
    // ring means the end. In the other order, bytes written between the two reads could be missed.
    while (!(writerDone && ring.available(pos) == 0) && std::chrono::steady_clock::now() < deadline) {
        const uint32_t from = pos;
        const ringBuffer::readResult r = ring.read(pos, got.data(), 1 + received % got.size());
        overtaken += r.overtaken;
        // The read has advanced pos, perhaps after moving it, so the first byte's position is
        // found by going back. Unless the reader was overtaken, it must be where the reader stood,
        // or bytes were skipped silently.
        const uint32_t start = pos - static_cast<uint32_t>(r.length);
        if (!r.overtaken && start != from)
            ++bad;
        if (!holdsPattern(got, r.length, start))
            ++bad;
        received += r.length;
    }
    writer.join();
    EXPECT_EQ(bad, 0u);
    EXPECT_GT(received, 0u);
    EXPECT_EQ(ring.available(pos), 0u) << "reader did not catch up before the deadline";
    RecordProperty("overtaken", static_cast<int>(overtaken));
}

// A piece is a stretch of blockSize() bytes that begins at a multiple of that size. A shared read
// stops at its end, so reading 2 x block + 100 bytes takes three reads.
TEST(RingSharedReader, ReadersOfAPieceShareOneCopyThatGrowsAsTheWriterGoesOn) {
    ringBuffer ring(65536);
    const uint32_t block = ring.blockSize();
    writePattern(ring, block * 2 + 100, true);

    uint32_t a = 10, b = 20;
    const ringBuffer::sharedRead first = ring.readShared(a, 100000);
    const ringBuffer::sharedRead second = ring.readShared(b, 5);
    ASSERT_TRUE(first.block && second.block);
    EXPECT_EQ(first.block, second.block);
    EXPECT_EQ(first.length, block - 10u) << "a shared part ends at its piece's end";
    EXPECT_EQ(second.length, 5u);
    EXPECT_EQ(second.data, first.data + 10);
    EXPECT_EQ(a, block);

    // The piece after it, then the newest bytes: shared too, in a copy that grows when the writer has gone on.
    const ringBuffer::sharedRead next = ring.readShared(a, 100000);
    EXPECT_EQ(next.length, block);
    uint32_t c = a;
    const ringBuffer::sharedRead newest = ring.readShared(a, 100000);
    const ringBuffer::sharedRead newestAgain = ring.readShared(c, 100000);
    EXPECT_EQ(newest.length, 100u);
    EXPECT_EQ(newest.block, newestAgain.block);
    EXPECT_EQ(ring.readShared(a, 100000).length, 0u);
    writePattern(ring, 50, false);
    const ringBuffer::sharedRead grown = ring.readShared(a, 100000);
    // The 50 new bytes go into the copy that newest still holds, right after its 100. The buffer
    // must not move as it grows, since newest.data points into it.
    EXPECT_EQ(grown.length, 50u);
    EXPECT_EQ(grown.block, newest.block);
    EXPECT_EQ(grown.data, newest.data + 100);
    const std::pair<const ringBuffer::sharedRead *, uint32_t> reads[] = {
        {&first, 10}, {&next, block}, {&newest, 2 * block}, {&grown, 2 * block + 100}};
    // Checked after the growth, so this also shows that bytes handed out earlier were left as they
    // were.
    for (const auto &r : reads)
        EXPECT_TRUE(holdsPattern(std::vector<uint8_t>(r.first->data, r.first->data + r.first->length), r.first->length,
                                 r.second));
}

// The first copy begins at 3000, not at the start of its piece. The reader at 1000 gets bytes 1000
// to 2999 in a block of its own and joins the shared copy with its next read.
TEST(RingSharedReader, AReaderBehindWherePieceCopyBeganTakesItsOwnBytesUpToThere) {
    ringBuffer ring(65536);
    writePattern(ring, 10000, true);
    uint32_t ahead = 3000, behind = 1000;
    const ringBuffer::sharedRead made = ring.readShared(ahead, 100000);
    const ringBuffer::sharedRead own = ring.readShared(behind, 100000);
    const ringBuffer::sharedRead joined = ring.readShared(behind, 100000);
    EXPECT_EQ(own.length, 2000u);
    EXPECT_NE(own.block, made.block);
    EXPECT_EQ(joined.block, made.block);
    EXPECT_EQ(joined.data, made.data);
    EXPECT_TRUE(holdsPattern(std::vector<uint8_t>(own.data, own.data + own.length), own.length, 1000));
}

TEST(RingSharedReader, OvertakenReaderIsMovedOnAsByRead) {
    ringBuffer ring(4096);
    writePattern(ring, 1000, true);
    for (int i = 0; i < 20; ++i)
        writePattern(ring, 500, true);
    uint32_t pos = 0;
    const ringBuffer::sharedRead r = ring.readShared(pos, 100);
    EXPECT_TRUE(r.overtaken);
    const uint32_t start = pos - static_cast<uint32_t>(r.length);
    // Nothing is written in between, so the start position asked for now is the one the read used.
    EXPECT_EQ(start, ring.clientStartPosition());
    EXPECT_TRUE(holdsPattern(std::vector<uint8_t>(r.data, r.data + r.length), r.length, start));
}

TEST(RingSharedReader, ReadersNeverGetOverwrittenBytesNorSeeASharedCopyChange) {
    // A small ring and a writer far faster than its readers: every byte handed out, shared or not, must be the one
    // of its position, and must still be so after the writer has lapped the ring (a copy is never written again).
    ringBuffer ring(4096);
    constexpr uint32_t TOTAL = 64 * 1024 * 1024;
    std::atomic<bool> writerDone{false};
    std::thread writer([&] {
        const size_t lengths[] = {1, 700, 1024, 4000, 4096, 5000, 37};
        for (size_t i = 0; ring.writePos() < TOTAL; ++i)
            writePattern(ring, lengths[i % 7], true);
        writerDone = true;
    });
    std::atomic<unsigned> bad{0}, shared{0};
    // The seed shifts the requested lengths, so the three readers cut the same bytes at different
    // places.
    auto reader = [&](size_t seed) {
        uint32_t pos = ring.clientStartPosition();
        std::vector<std::pair<ringBuffer::sharedRead, uint32_t>> held; // kept a while, checked again later
        size_t received = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!(writerDone && ring.available(pos) == 0) && std::chrono::steady_clock::now() < deadline) {
            const uint32_t from = pos;
            ringBuffer::sharedRead r = ring.readShared(pos, 1 + (received + seed) % 3000);
            const uint32_t start = pos - static_cast<uint32_t>(r.length);
            if (!r.overtaken && r.length > 0 && start != from)
                ++bad;
            if (r.length > 0 && !holdsPattern(std::vector<uint8_t>(r.data, r.data + r.length), r.length, start))
                ++bad;
            // r is one owner, so a count above two means at least two others hold the block. This
            // depends on timing, hence it is recorded and not asserted.
            if (r.block && r.block.use_count() > 2)
                ++shared;
            received += r.length;
            if (r.length > 0)
                held.emplace_back(std::move(r), start);
            // The ring may have overwritten these positions by now, but the held copies must still
            // match them.
            if (held.size() == 8) {
                for (const auto &h : held)
                    if (!holdsPattern(std::vector<uint8_t>(h.first.data, h.first.data + h.first.length), h.first.length,
                                      h.second))
                        ++bad;
                held.clear();
            }
        }
        if (ring.available(pos) != 0)
            ++bad;
    };
    std::thread r1(reader, 0), r2(reader, 1234), r3(reader, 77);
    r1.join();
    r2.join();
    r3.join();
    writer.join();
    EXPECT_EQ(bad.load(), 0u);
    RecordProperty("sharedReads", static_cast<int>(shared.load()));
}

TEST(RingSharedReader, ReadersOfEveryPhaseShareOneCopyOfEachByteThatLivesWhileTheyHoldIt) {
    // Batch readers start at sixteen phases within the batch; were the copies kept per phase, each byte would be
    // copied once per phase, and a ring that held its copies would hold sixteen copies of its window.
    constexpr uint32_t batch = 16384, phases = 16;
    ringBuffer ring(131072);
    // One batch is written ahead, so in every round each reader has a full batch in front of it.
    // The largest lag is 2 x 16384 bytes, well inside the ring, so no reader is overtaken.
    writePattern(ring, batch, true);
    std::vector<uint32_t> pos(phases);
    for (uint32_t p = 0; p < phases; ++p)
        pos[p] = p * (batch / phases);
    std::set<const std::vector<uint8_t> *> copies;
    std::vector<std::weak_ptr<const std::vector<uint8_t>>> made;
    std::vector<ringBuffer::sharedRead> kept; // the last batch each reader sent, still held
    size_t copiedBytes = 0;
    for (int round = 0; round < 12; ++round) {
        writePattern(ring, batch, true);
        kept.clear();
        for (uint32_t p = 0; p < phases; ++p) {
            // Each takes the whole batch up to its next phase boundary.
            for (uint32_t left = batch; left > 0;) {
                const uint32_t at = pos[p];
                // A read stops at the end of a piece of 16384 / 4 = 4096 bytes: the reader at
                // phase 1024 gets 3072, three times 4096, then 1024.
                ringBuffer::sharedRead r = ring.readShared(pos[p], left, batch);
                ASSERT_GT(r.length, 0u);
                ASSERT_FALSE(r.overtaken);
                ASSERT_TRUE(holdsPattern(std::vector<uint8_t>(r.data, r.data + r.length), r.length, at));
                // insert() tells whether the block is new, so its bytes count once however many
                // readers get it. The weak pointers in made do not keep it alive.
                if (copies.insert(r.block.get()).second) {
                    copiedBytes += r.block->size();
                    made.push_back(r.block);
                }
                left -= static_cast<uint32_t>(r.length);
                kept.push_back(std::move(r));
            }
        }
    }
    // One batch before the loop and twelve in it.
    const uint32_t spanned = 13 * batch;
    EXPECT_LE(copiedBytes, spanned + batch) << "each byte is copied once, whatever the readers' phases";
    kept.clear();
    const auto alive = std::count_if(made.begin(), made.end(), [](const auto &w) { return !w.expired(); });
    EXPECT_LE(alive, 8) << "once the readers let go, only the few this thread was last handed live on";
}

// A piece is batch / 4 bytes if the batch is a power of two and at most an eighth of the ring,
// else 4096. Batch 4096 at 100: 1024 - 100 = 924. At 9000 the piece would run to 12288, but
// writing stopped at 10000, which leaves 1000. At 5000: 8192 - 5000 = 3192.
TEST(RingSharedReader, BatchReadersPiecesAreAQuarterOfTheirBatchAtItsMultiples) {
    ringBuffer ring(131072); // default pieces: a quarter of 16384
    writePattern(ring, 10000, true);
    struct Case {
        uint32_t batch, pos;
        size_t length; // up to the end of the piece that holds pos, or of what is written
    } cases[] = {
        {16384, 100, 3996},  {4096, 100, 924},  {4096, 1024, 1024},
        {16384, 9000, 1000}, {3000, 100, 3996}, // not a power of two: the default
        {65536, 5000, 3192},                    // more than an eighth of the ring: the default
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.batch << " " << c.pos);
        uint32_t a = c.pos, b = c.pos;
        const ringBuffer::sharedRead first = ring.readShared(a, 100000, c.batch);
        const ringBuffer::sharedRead second = ring.readShared(b, 100000, c.batch);
        EXPECT_EQ(first.length, c.length);
        EXPECT_EQ(first.block, second.block);
        EXPECT_TRUE(holdsPattern(std::vector<uint8_t>(first.data, first.data + first.length), first.length, c.pos));
    }
}
