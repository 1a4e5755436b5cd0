/*
 * Checks that a batch hands out audio and metadata blocks in the order they were appended,
 * wherever a send happens to cut them. The tests fill a batch, compare the bytes gather() offers
 * with the expected stream, then pass take() the sizes of partial sends and check how many of
 * those bytes were audio. Title changes and the references held on shared blocks are followed
 * through the same partial sends.
 */
#include "listener/audioBatch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// The audio must fit in room, since it is copied straight into the reserved space; only the
// committed bytes join the batch.
void appendAudio(audioBatch &batch, const std::string &audio, std::size_t room) {
    uint8_t *at = batch.reserveAudio(room);
    std::memcpy(at, audio.data(), audio.size());
    batch.commitAudio(audio.size());
}

std::vector<uint8_t> bytes(const std::string &text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// Gathers without taking, so looking at the bytes leaves the batch as it was.
std::string unsent(const audioBatch &batch) {
    std::vector<iovec> iov(64);
    const int n = batch.gather(iov.data(), static_cast<int>(iov.size()), batch.size());
    std::string out;
    for (int i = 0; i < n; ++i)
        out.append(static_cast<const char *>(iov[i].iov_base), iov[i].iov_len);
    return out;
}

} // namespace

TEST(AudioBatch, SendsAudioAndBlocksInOrderAndCountsOnlyAudioAsAudio) {
    audioBatch batch;
    appendAudio(batch, "aaaa", 16); // less than the room it asked for
    batch.appendMetadata(bytes("\x01MMMM"), nullptr);
    appendAudio(batch, "bbb", 3);
    batch.appendMetadata(bytes(std::string(1, '\0')), nullptr);
    appendAudio(batch, "cc", 8);
    EXPECT_EQ(unsent(batch), std::string("aaaa\x01MMMMbbb", 12) + std::string(1, '\0') + "cc");
    EXPECT_EQ(batch.audioAppended(), 9u);
    EXPECT_EQ(batch.sendable(), batch.size()); // no title change: all of it in one send

    // Sends that end inside blocks and inside audio.
    struct Step {
        std::size_t sent;
        std::size_t audio;
    } steps[] = {{2, 2}, {5, 2}, {3, 1}, {2, 2}, {100, 2}};
    // The batch holds 15 bytes. The second send covers "aa" and three bytes of the first block,
    // the third that block's last two and one "b". After 12 bytes sent, 100 is more than the 3
    // left, and 2 of those are audio.
    for (const Step &s : steps) {
        SCOPED_TRACE(s.sent);
        EXPECT_EQ(batch.take(s.sent), s.audio);
    }
    EXPECT_TRUE(batch.empty());

    std::string text;
    EXPECT_FALSE(batch.passedTitleChange(text));
    batch.clear();
    EXPECT_TRUE(batch.empty());
    EXPECT_EQ(batch.audioAppended(), 0u);
}

TEST(AudioBatch, ASendStopsAtTheEndOfATitleChangeWhichIsReportedOnce) {
    audioBatch batch;
    appendAudio(batch, "old", 3);
    const std::string next = "StreamTitle='Next';";
    batch.appendMetadata(bytes("\x02" + std::string(32, 'T')), &next);
    appendAudio(batch, "new", 3);

    // The audio of the old title and the block that ends it go out apart from the new title's audio.
    EXPECT_EQ(batch.sendable(), 3u + 33u);
    std::string text;
    // Three bytes of audio and 7 of the block's 33, so 26 remain before the stop.
    EXPECT_EQ(batch.take(10), 3u);
    EXPECT_FALSE(batch.passedTitleChange(text)); // the block is only partly out
    EXPECT_EQ(batch.sendable(), 26u);
    EXPECT_EQ(batch.take(26), 0u);
    ASSERT_TRUE(batch.passedTitleChange(text));
    EXPECT_EQ(text, next);
    EXPECT_FALSE(batch.passedTitleChange(text));
    EXPECT_EQ(batch.sendable(), 3u);
    EXPECT_EQ(batch.take(3), 3u);
    EXPECT_TRUE(batch.empty());
}

TEST(AudioBatch, StorageOutlivesClearAndGrowsForLongBlocks) {
    audioBatch batch;
    batch.reserve(8);
    appendAudio(batch, "12345678", 8);
    batch.appendMetadata(bytes(std::string(4081, 'x')), nullptr);
    appendAudio(batch, "9", 1);
    EXPECT_EQ(batch.size(), 8u + 4081u + 1u);
    // The 8 bytes of audio and the 4081 of the block come first, so the last append starts at
    // 4089.
    EXPECT_EQ(unsent(batch).substr(4089), "9");
    batch.clear();
    appendAudio(batch, "z", 1);
    EXPECT_EQ(unsent(batch), "z");
}

TEST(AudioBatch, SharedBlocksAreSentInPlaceAndLetGoOnceSent) {
    const auto block = std::make_shared<const std::vector<uint8_t>>(bytes("0123456789"));
    audioBatch batch;
    batch.appendAudio(block, block->data() + 2, 4);
    batch.appendMetadata(bytes(std::string(1, '\0')), nullptr);
    batch.appendAudio(block, block->data() + 6, 4);
    EXPECT_EQ(unsent(batch), std::string("2345") + std::string(1, '\0') + "6789");
    // One reference is the test's own, the other two belong to the two audio pieces.
    EXPECT_EQ(block.use_count(), 3);

    // A send that ends inside a piece, with fewer entries than pieces.
    iovec iov[2];
    // Five bytes are exactly the first piece and the one-byte block, so two entries suffice.
    ASSERT_EQ(batch.gather(iov, 2, 5), 2);
    EXPECT_EQ(iov[0].iov_base, block->data() + 2) << "audio goes out from the block itself";
    EXPECT_EQ(iov[1].iov_len, 1u);
    EXPECT_EQ(batch.take(3), 3u);
    EXPECT_EQ(batch.take(3), 2u); // "5", the block, "6"
    EXPECT_EQ(block.use_count(), 2) << "the first piece is let go once it is out";
    EXPECT_EQ(unsent(batch), "789");
    EXPECT_EQ(batch.take(3), 3u);
    EXPECT_TRUE(batch.empty());
    EXPECT_EQ(block.use_count(), 1) << "a batch that is out holds nothing";
    batch.clear();
    appendAudio(batch, "new", 3);
    EXPECT_EQ(unsent(batch), "new");
}
