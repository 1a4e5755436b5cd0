// The album-art answer: the chosen image's bytes with its type, or an empty 200 answer.
#include "admin/artwork.h"

#include "stream/streamData.h"
#include "util/globalUtils.h"
#include "util/urlUtils.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Types 0 to 3 have a content type; values on either side of that range give no line at all, so
// the answer simply lacks that header.
TEST(Artwork, ContentTypeByImageType) {
    struct Case {
        int type;
        const char *want;
    };
    const Case cases[] = {{0, "Content-Type:image/jpeg\r\n"},
                          {1, "Content-Type:image/png\r\n"},
                          {2, "Content-Type:image/bmp\r\n"},
                          {3, "Content-Type:image/gif\r\n"},
                          {4, ""},
                          {-1, ""}};
    for (const Case &c : cases)
        EXPECT_EQ(c.want, artwork::contentTypeLine(c.type)) << c.type;
}

// Each test gets a fresh stream 4 with a connected source. TearDown drops the source first, then
// removes the streams and clears the process-wide kill flag for later tests.
class ArtworkOfAStream : public ::testing::Test {
protected:
    void SetUp() override {
        const urlUtils::url noUrl;
        stream = streamData::createStreamV1("T ", 4, "", "", {{"content-type", "audio/mpeg"}}, "1.2.3.4", 1, noUrl, "",
                                            "", 0, 0, true, false);
        ASSERT_NE(nullptr, stream);
    }
    void TearDown() override {
        streamData::streamSourceLost("T ", stream);
        streamData::killAllStreams();
        setKillFlag(0);
    }
    // An album-art message of the stream's source: 0x4000 + image type, 0x0100 for the playing song's.
    void sendArt(uint16_t type, const std::string &bytes) {
        // Copying by iterator range keeps zero bytes, which image data may contain.
        stream->addV2XmlMetadata(type, std::vector<uint8_t>(bytes.begin(), bytes.end()));
    }
    streamData *stream = nullptr;
};

TEST_F(ArtworkOfAStream, ChosenSlotWithItsType) {
    // The explicit length of 10 is needed because the header contains zero bytes, where a plain C
    // string would stop. With the 3000 filler bytes the body is 3010 long, as the expected
    // Content-Length says.
    const std::string png = std::string("\x89PNG\r\n\x1a\n\0\0", 10) + std::string(3000, '\x7f');
    sendArt(0x4001, png);
    const std::string empty = "HTTP/1.1 200 OK\r\nContent-Length:0\r\n\r\n";
    EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Type:image/png\r\nContent-Length:3010\r\n\r\n" + png,
              artwork::answer(4, false));
    EXPECT_EQ(empty, artwork::answer(4, true)) << "no playing art, even with a station image";
    EXPECT_EQ(empty, artwork::answer(5, false)) << "no such stream";

    // 0x4100 | 3 is 0x4103: the playing song's slot with image type 3. The station image sent
    // earlier stays in its own slot.
    sendArt(0x4100 | 3, "GIF89a");
    EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Type:image/gif\r\nContent-Length:6\r\n\r\nGIF89a", artwork::answer(4, true));
    // A new station image replaces the PNG. Its unknown type costs only the type line; the bytes
    // are still sent.
    sendArt(0x4004, "odd");
    EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Length:3\r\n\r\nodd", artwork::answer(4, false)) << "type 4: no type line";
}

} // namespace
