#include "listener/audioBatch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

void appendAudio(audioBatch &batch, const std::string &audio, std::size_t room) {
    uint8_t *at = batch.reserveAudio(room);
    std::memcpy(at, audio.data(), audio.size());
    batch.commitAudio(audio.size());
}

std::vector<uint8_t> bytes(const std::string &text) { return std::vector<uint8_t>(text.begin(), text.end()); }

std::string unsent(const audioBatch &batch) {
    return std::string(reinterpret_cast<const char *>(batch.data()), batch.size());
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
    EXPECT_EQ(unsent(batch).substr(4089), "9");
    batch.clear();
    appendAudio(batch, "z", 1);
    EXPECT_EQ(unsent(batch), "z");
}
