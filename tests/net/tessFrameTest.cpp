/*
 * Checks how frames are built and how message types are classed. A frame is a sync byte 0x5A, a
 * zero byte, a 16-bit type and a 16-bit payload length, both high byte first, then the payload and
 * a zero trailer, which makes 7 bytes around the payload. The tests build frames from a known byte
 * pattern, take them apart again with splitFrames and compare the pieces. Functions that may frame
 * only part of their input return the number of bytes left over, and the caller passes that rest
 * in again.
 */
#include "net/tessFrame.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// Since 7 is odd, the values repeat only after 256 bytes, so a fragment taken from a wrong offset
// shows up unless it is off by a multiple of 256.
bytes pattern(size_t n) {
    bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(i * 7 + 3);
    return b;
}

// The marker text keeps "no exception" apart from an exception whose text is empty.
std::string thrownText(const std::function<void()> &f) {
    try {
        f();
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "(nothing thrown)";
}

// Splits a byte vector of whole frames, checking each frame's sync, reserved and trailer bytes.
struct frame {
    uint16_t type;
    bytes payload;
};
std::vector<frame> splitFrames(const bytes &b) {
    std::vector<frame> frames;
    size_t at = 0;
    // Each step moves on by the payload length plus the 7 bytes around it, so a wrong length field
    // makes the checks of the next frame fail.
    while (at < b.size()) {
        EXPECT_GE(b.size() - at, tessFrame::OVERHEAD);
        EXPECT_EQ(b[at], 0x5A);
        EXPECT_EQ(b[at + 1], 0x00);
        // The pointer goes to the start of the frame, not to its length field.
        const size_t n = tessFrame::payloadLength(&b[at]);
        EXPECT_LE(at + n + tessFrame::OVERHEAD, b.size());
        EXPECT_EQ(b[at + 6 + n], 0x00);
        frames.push_back({tessFrame::frameType(&b[at]), bytes(b.begin() + at + 6, b.begin() + at + 6 + n)});
        at += n + tessFrame::OVERHEAD;
    }
    return frames;
}

} // namespace

TEST(TessFrame, FormMessage_WritesHeaderPayloadAndTrailerAfterExistingBytes) {
    bytes out = {0xEE};
    const uint8_t ack[] = {'A', 'C', 'K', 0};
    formMessage(ack, sizeof ack, 0x1009, out);
    // A null pointer is accepted with a length of 0 and gives a bare frame of 7 bytes.
    formMessage(nullptr, 0, 0x7000, out);
    EXPECT_EQ(out, (bytes{0xEE, 0x5A, 0x00, 0x10, 0x09, 0x00, 0x04, 'A', 'C', 'K', 0x00, 0x00, //
                          0x5A, 0x00, 0x70, 0x00, 0x00, 0x00, 0x00}));
}

TEST(TessFrame, FormMessage_AcceptsPayloadOf16377AndRefuses16378) {
    bytes out;
    const bytes big = pattern(16378);
    // 16377 payload bytes plus 7 make exactly 16384, and the length field reads 0x3FF9. One byte
    // more is refused before anything is appended, so the vector keeps its old contents.
    formMessage(big.data(), 16377, 0x8003, out);
    ASSERT_EQ(out.size(), 16384u);
    EXPECT_EQ(out[4], 0x3F);
    EXPECT_EQ(out[5], 0xF9);
    EXPECT_EQ(bytes(out.begin() + 6, out.end() - 1), bytes(big.begin(), big.end() - 1));
    EXPECT_EQ(out.back(), 0x00);

    out.assign({1, 2});
    EXPECT_EQ(thrownText([&] { formMessage(big.data(), 16378, 0x8003, out); }),
              "formMessage message payload 16378 is too big");
    EXPECT_EQ(out, (bytes{1, 2}));
}

// The payload is the smallest of count, the given maximum, 16377 and the buffer size minus 7. For
// 20000 bytes and a buffer of 16384 that is 16377, which leaves 3623. A buffer smaller than 7 must
// count as having no room, because the unsigned subtraction would wrap round to a huge size.
TEST(TessFrame, FormMessageIntoBuffer_FramesWhatFitsAndReturnsTheRest) {
    struct Case {
        size_t count, maxPayload, bufferSize, wantRest, wantPayload;
    } cases[] = {
        {20000, 16377, 16384, 3623, 16377},  // the fixed send buffer of the v2 engines
        {40000, 60000, 70000, 23623, 16377}, // never more than a frame may carry
        {10, 4, 100, 6, 4},
        {10, 100, 12, 5, 5}, // buffer size - 7
        {10, 100, 7, 10, 0}, // no room for a payload byte
        {10, 100, 6, 10, 0},
        {10, 0, 100, 10, 0},
        {0, 100, 100, 0, 0},
    };
    const bytes payload = pattern(40000);
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.count) + "/" + std::to_string(c.maxPayload) + "/" + std::to_string(c.bufferSize));
        bytes buffer(c.bufferSize + 1, 0xEE);
        EXPECT_EQ(formMessageIntoBuffer(payload.data(), c.count, c.maxPayload, 0x7000, buffer.data(), c.bufferSize),
                  c.wantRest);
        // When no payload byte fits or none is given, the buffer stays untouched. This differs
        // from formMessage, which writes an empty frame for a length of 0.
        if (c.wantPayload == 0) {
            EXPECT_EQ(buffer, bytes(c.bufferSize + 1, 0xEE));
            continue;
        }
        const bytes written(buffer.begin(), buffer.begin() + c.wantPayload + 7);
        const std::vector<frame> frames = splitFrames(written);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].type, 0x7000);
        EXPECT_EQ(frames[0].payload, bytes(payload.begin(), payload.begin() + c.wantPayload));
    }
}

TEST(TessFrame, FormMessageIntoBuffer_LoopCutsAChunkIntoFullFramesAndARest) {
    const bytes chunk = pattern(40000);
    std::vector<size_t> payloads;
    bytes joined;
    uint8_t buffer[tessFrame::MAX_FRAME];
    // The start of the next piece is the chunk size minus what is left. The loop ends because each
    // call frames at least one byte; with a buffer of 7 bytes or less, the rest would equal left
    // and it would run forever.
    for (size_t left = chunk.size(); left > 0;) {
        const size_t rest =
            formMessageIntoBuffer(chunk.data() + chunk.size() - left, left, 16377, 0x7000, buffer, sizeof buffer);
        const std::vector<frame> frames = splitFrames(bytes(buffer, buffer + (left - rest) + 7));
        ASSERT_EQ(frames.size(), 1u);
        payloads.push_back(frames[0].payload.size());
        joined.insert(joined.end(), frames[0].payload.begin(), frames[0].payload.end());
        left = rest;
    }
    // 40000 less two full payloads of 16377 leaves 7246 for the last frame.
    EXPECT_EQ(payloads, (std::vector<size_t>{16377, 16377, 7246}));
    EXPECT_EQ(joined, chunk);
}

// The maximum passed in can only lower the frame's own limit: with 70000 allowed, 20000 bytes
// still give one frame of 16377 and a rest of 3623. The caller has to call again for the rest.
TEST(TessFrame, AppendMessage_AppendsOneFrameOfAtMostTheMaximumPayload) {
    struct Case {
        size_t count, maxPayload, wantRest, wantPayload;
    } cases[] = {
        {5000, 16377, 0, 5000},
        {5000, 1000, 4000, 1000},
        {20000, 70000, 3623, 16377}, // a length field cannot honestly say more
        {5, 0, 5, 0},                // appends nothing
    };
    const bytes payload = pattern(20000);
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.count) + "/" + std::to_string(c.maxPayload));
        bytes out;
        EXPECT_EQ(appendMessage(payload.data(), c.count, c.maxPayload, 0x8004, out), c.wantRest);
        if (c.wantPayload == 0) {
            EXPECT_TRUE(out.empty());
            continue;
        }
        const std::vector<frame> frames = splitFrames(out);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].type, 0x8004);
        EXPECT_EQ(frames[0].payload, bytes(payload.begin(), payload.begin() + c.wantPayload));
    }
}

// Each fragment spends 6 payload bytes on three 16-bit numbers: the id, the count of fragments and
// its own index starting at 1. A maximum of 256 thus carries 250 bytes, so 1000 bytes make 4
// fragments and 1001 make 5, the last with a single byte.
TEST(TessFrame, FormMetadataMessages_SplitsIntoFragmentsWithIdSpanAndIndex) {
    struct Case {
        size_t length, maxPayload;
        std::vector<size_t> wantFragmentBytes;
    } cases[] = {
        {1000, 256, {250, 250, 250, 250}},
        {1001, 256, {250, 250, 250, 250, 1}},
        {3, 7, {1, 1, 1}}, // the smallest maximum payload that carries a byte
        {20, 16377, {20}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + "/" + std::to_string(c.maxPayload));
        const bytes doc = pattern(c.length);
        bytes out;
        formMetadataMessages(doc.data(), doc.size(), 0x3902, c.maxPayload, out, 0x0102);
        const std::vector<frame> frames = splitFrames(out);
        ASSERT_EQ(frames.size(), c.wantFragmentBytes.size());
        bytes joined;
        for (size_t i = 0; i < frames.size(); ++i) {
            const bytes &p = frames[i].payload;
            EXPECT_EQ(frames[i].type, 0x3902);
            ASSERT_EQ(p.size(), c.wantFragmentBytes[i] + 6);
            EXPECT_EQ(tessFrame::readU16(&p[0]), 0x0102);
            // Every fragment, the first included, carries the total, so the count must be known
            // before anything is written.
            EXPECT_EQ(tessFrame::readU16(&p[2]), frames.size());
            EXPECT_EQ(tessFrame::readU16(&p[4]), i + 1);
            joined.insert(joined.end(), p.begin() + 6, p.end());
        }
        EXPECT_EQ(joined, doc);
    }
}

TEST(TessFrame, FormMetadataMessages_EmptyPayloadAppendsNothing) {
    bytes out = {9};
    // An empty document gives no fragment at all, not even one with only the 6 header bytes.
    formMetadataMessages(nullptr, 0, 0x3902, 256, out, 1);
    EXPECT_EQ(out, (bytes{9}));
}

// A maximum of 6 leaves no byte for data, so splitting would never end; the row with length 0
// shows that this is refused for an empty payload too. 65536 bytes at one per fragment need one
// more number than 16 bits can hold. In the last row one fragment of 17000 plus 6 bytes is beyond
// what formMessage accepts. In these cases the output vector stays as it was.
TEST(TessFrame, FormMetadataMessages_RefusesWhatWouldNotEndOrCouldNotBeNumbered) {
    struct Case {
        size_t length, maxPayload;
        const char *want;
    } cases[] = {
        {10, 6, "formMetadataMessages maximum payload 6 is too small"}, // no room for a fragment byte
        {10, 5, "formMetadataMessages maximum payload 5 is too small"},
        {10, 0, "formMetadataMessages maximum payload 0 is too small"},
        {0, 3, "formMetadataMessages maximum payload 3 is too small"},
        {65536, 7, "formMetadataMessages payload 65536 needs too many fragments"},
        {17000, 20000, "formMessage message payload 17006 is too big"},
    };
    const bytes doc = pattern(65536);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.want);
        bytes out = {1};
        EXPECT_EQ(thrownText([&] { formMetadataMessages(doc.data(), c.length, 0x4000, c.maxPayload, out, 1); }),
                  c.want);
        EXPECT_EQ(out, (bytes{1}));
    }
}

// The first hex digit decides the class in these rows: 3 is cacheable, 4 is album art, 5 and 6 are
// passed through, 7 and 8 are data. Within album art, 0x4101 and 0x4103 are the playing kind, and
// the last digit picks the image format.
TEST(TessFrame, MessageClassesFollowTheTypeRanges) {
    struct Case {
        uint16_t type;
        bool cacheable, art, playingArt, passThrough, data;
        const char *mime; // album art only
    } cases[] = {
        {0x1009, false, false, false, false, false, nullptr},
        {0x3902, true, false, false, false, false, nullptr},
        {0x3FFF, true, false, false, false, false, nullptr},
        {0x4000, false, true, false, false, false, "image/jpeg"},
        {0x4101, false, true, true, false, false, "image/png"},
        {0x4002, false, true, false, false, false, "image/bmp"},
        {0x4103, false, true, true, false, false, "image/gif"},
        {0x4004, false, true, false, false, false, ""},
        {0x5000, false, false, false, true, false, nullptr},
        {0x6FFF, false, false, false, true, false, nullptr},
        {0x7000, false, false, false, false, true, nullptr},
        {0x8004, false, false, false, false, true, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(tessFrame::isCacheableMetadata(c.type), c.cacheable);
        EXPECT_EQ(tessFrame::isAlbumArt(c.type), c.art);
        EXPECT_EQ(tessFrame::isPlayingAlbumArt(c.type), c.playingArt);
        EXPECT_EQ(tessFrame::isPassThroughMetadata(c.type), c.passThrough);
        EXPECT_EQ(tessFrame::isData(c.type), c.data);
        // The MIME type is asked for only with album art types. An unlisted format such as 0x4004
        // gives an empty string, not a null pointer.
        if (c.mime) {
            EXPECT_STREQ(tessFrame::albumArtMimeType(c.type), c.mime);
        }
    }
}
