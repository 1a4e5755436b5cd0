/*
 * Checks the source side of the Tess protocol: frames read over a local socket pair, replies
 * formed, metadata fragments joined, login values and sizes judged, and XTEA text deciphered. The
 * fixture keeps its held bytes between reads, so a frame may arrive in parts, and a test clears
 * them before it expects another frame. Expected frames come from the test encoder rather than
 * from the code under test, and the last test in turn holds the encoder's cipher to a known vector
 * and to the server's decipher.
 */
#include "source/tessPackets.h"
#include "source/protocol_tess2Source.h"

#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "e2e/tessEncoder.h"
#include "net/socketIO.h"
#include "source/sourceRules.h"
#include "stream/xtea.h"
#include "util/contentType.h"
#include "util/socketOps.h"

namespace {

using tessPackets::metadataAssembler;
using tessPackets::readOutcome;

// The reader on one end of a socket pair, the test writing the peer's bytes on the other.
class TessFrameReader : public ::testing::Test {
protected:
    // Only the reader's end is made non-blocking. Without that, a read with too few bytes would
    // hang the test instead of returning wouldBlock.
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
        ASSERT_EQ(0, socketOps::setNonblock(fds[0], true));
        reader.reset(fds[0]);
        peer.reset(fds[1]);
        lastActivity = ::time(nullptr);
    }
    // The full count is asserted because a short send would make the reader's later outcome
    // meaningless.
    void peerSends(const std::string &bytes) {
        ASSERT_EQ(static_cast<ssize_t>(bytes.size()), ::send(peer.get(), bytes.data(), bytes.size(), 0));
    }
    // Repeated calls continue the same frame, because the held bytes and the activity time live in
    // the fixture. The wait value the reader hands back is not checked.
    readOutcome read(std::size_t maxPayload = 16377, bool syncByteOnly = false) {
        tessPackets::readRules rules;
        rules.maxPayload = maxPayload;
        rules.resyncOnSyncByteOnly = syncByteOnly;
        int wait = 0;
        return tessPackets::readFrame(reader.get(), frame, lastActivity, rules, "[T] ", wait);
    }
    std::string held() const { return std::string(frame.begin(), frame.end()); }
    // What is still in the socket after the reader's turn.
    std::string leftInSocket() {
        // One receive is enough, as the bytes these tests leave behind are far fewer than 65536.
        // An empty socket, a closed peer and an error come back alike as an empty string.
        char buf[65536];
        const ssize_t n = ::recv(reader.get(), buf, sizeof buf, MSG_DONTWAIT);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    }

    socketHandle reader, peer;
    // Bytes taken so far for the current frame. A complete frame stays here until the test clears
    // it.
    std::vector<uint8_t> frame;
    time_t lastActivity;
};

TEST_F(TessFrameReader, TakesExactlyOneFrameAndLeavesTheNextInTheSocket) {
    const std::string first = tess::frame(0x7000, "abc"), second = tess::frame(0x7000, "defg");
    // Four bytes are too few for a frame, so the first read must hold them and wait. The second
    // send then carries the remainder together with a whole further frame, which tempts the reader
    // to take too much.
    peerSends(first.substr(0, 4));
    EXPECT_EQ(readOutcome::wouldBlock, read());
    peerSends(first.substr(4) + second);
    EXPECT_EQ(readOutcome::complete, read());
    EXPECT_EQ(first, held());
    EXPECT_EQ(second, leftInSocket());
}

TEST_F(TessFrameReader, DropsHeldBytesThatCannotBeginAFrame) {
    // The second byte decides under the default rules: 0x11 0x22 is dropped, 0x11 0x00 is held as
    // a possible start, and a lone 0x11 is held until its successor arrives. The explicit length 2
    // keeps the zero byte, which would otherwise end the string.
    struct Case {
        std::string garbage;
        std::size_t heldAfter;
    } cases[] = {{"\x11\x22\x33", 0}, {std::string("\x11\0", 2), 2}, {"\x11", 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.heldAfter);
        frame.clear();
        peerSends(c.garbage);
        EXPECT_EQ(readOutcome::wouldBlock, read());
        EXPECT_EQ(c.heldAfter, frame.size());
    }
    // Dropped bytes must leave no trace: the frame sent afterwards has to come out whole, with
    // nothing in front of it.
    frame.clear();
    peerSends("\x11\x22");
    read();
    const std::string f = tess::frame(0x7000, "xy");
    peerSends(f);
    EXPECT_EQ(readOutcome::complete, read());
    EXPECT_EQ(f, held());
}

// A relay upstream's stray bytes arrive together with the next frame's start; resynchronising on the sync byte
// keeps that frame.
TEST_F(TessFrameReader, SyncByteResyncKeepsTheFrameAfterStrayBytes) {
    // The last row, 0x01 0x00, has the zero second byte that the default rules would hold as a
    // possible start, so it shows that this mode looks at the sync byte instead.
    struct Case {
        std::string stray;
    } cases[] = {{"\x33"}, {"\x11\x22\x33"}, {std::string("\x01\0", 2)}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.stray.size());
        frame.clear();
        const std::string f = tess::frame(0x1005, ""), next = tess::frame(0x7000, "audio");
        peerSends(c.stray + f + next);
        EXPECT_EQ(readOutcome::complete, read(16377, true));
        EXPECT_EQ(f, held());
        // Clearing makes room for the second frame, which proves that skipping the stray bytes
        // took nothing from what followed.
        frame.clear();
        EXPECT_EQ(readOutcome::complete, read(16377, true));
        EXPECT_EQ(next, held());
    }
}

TEST_F(TessFrameReader, AFrameBeyondTheLimitEndsTheConnectionWithoutReadingPastIt) {
    // With a payload limit of 256 the largest frame is 263 bytes, seven more than the payload. The
    // reader stops at 264, the first byte that proves the excess, and the rest of the 300-byte
    // payload stays in the socket.
    const std::string big = tess::frame(0x7000, std::string(300, 'z'));
    peerSends(big);
    try {
        read(256);
        FAIL() << "no throw";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ("[T] Tess packet is too large [got: 264 bytes, max: 263 bytes]", e.what());
    }
    EXPECT_EQ(264u, frame.size());
    EXPECT_EQ(big.size() - 264, leftInSocket().size());
}

TEST_F(TessFrameReader, PeerCloseIsReportedWithWhatWasHeld) {
    // Five bytes and then a close: the reader reports the close as an outcome and keeps the
    // partial frame. The exception comes from failPeerClosed, which the caller invokes separately.
    peerSends(tess::frame(0x7000, "abc").substr(0, 5));
    peer.reset();
    EXPECT_EQ(readOutcome::peerClosed, read());
    EXPECT_EQ(5u, frame.size());
    try {
        tessPackets::failPeerClosed(true, "[T] ");
        FAIL();
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ("[T] Remote socket closed while waiting for data.", e.what());
    }
}

TEST(TessReplies, ReplyCarriesTheTextAndItsNul) {
    uint8_t buffer[tessFrame::MAX_FRAME];
    // The returned length bounds the comparison, so unused buffer space after the reply is not
    // looked at.
    const std::size_t n = tessPackets::formReply("ACK:2.1:Allow", 0x1001, 16377, buffer);
    EXPECT_EQ(tess::replyFrame(0x1001, "ACK:2.1:Allow"), std::string(reinterpret_cast<char *>(buffer), n));
    // Hex digits are lower case, without prefix or leading zeros, and zero still gives one digit.
    EXPECT_EQ("ff", tessPackets::tosHex(255));
    EXPECT_EQ("3902", tessPackets::tosHex(0x3902));
    EXPECT_EQ("0", tessPackets::tosHex(0));
}

// Builds a fragment payload: id, span and index as 16-bit numbers, high byte first, then the data.
// For example, id 1, span 3, index 2 and "B" give 00 01 00 03 00 02 42.
std::vector<uint8_t> fragment(uint16_t id, uint16_t span, uint16_t index, const std::string &data) {
    std::string p;
    for (uint16_t v : {id, span, index}) {
        p += static_cast<char>(v >> 8);
        p += static_cast<char>(v & 0xFF);
    }
    p += data;
    return std::vector<uint8_t>(p.begin(), p.end());
}

metadataAssembler::result add(metadataAssembler &a, uint16_t type, const std::vector<uint8_t> &payload) {
    return a.add(type, payload.data(), payload.size());
}

TEST(TessMetadataAssembly, FragmentsJoinInIndexOrderAndBadOnesAreRefused) {
    metadataAssembler a;
    // Five bytes are one short of the six that id, span and index occupy.
    EXPECT_EQ(metadataAssembler::result::tooSmall, add(a, 0x3902, {0, 1, 0, 1, 0}).outcome);
    // Indexes count from 1, so 0 is refused, as is index 3 in a span of 2. A span of 33 is one
    // above the largest accepted, 32.
    struct Bad {
        uint16_t span, index;
    } bad[] = {{1, 0}, {2, 3}, {33, 1}};
    for (const Bad &b : bad)
        EXPECT_EQ(metadataAssembler::result::badlyFormed, add(a, 0x3902, fragment(1, b.span, b.index, "x")).outcome);
    // A span of 1 completes at once and leaves nothing open, so the count at the end is not
    // affected by id 7.
    EXPECT_EQ(metadataAssembler::result::complete, add(a, 0x3902, fragment(7, 1, 1, "one")).outcome);
    // Fragments of id 1 arrive as 3, 1, 2 with another id in between. The message must still read
    // "ABC", so neither arrival order nor interleaving may matter.
    EXPECT_EQ(metadataAssembler::result::incomplete, add(a, 0x3902, fragment(1, 3, 3, "C")).outcome);
    EXPECT_EQ(metadataAssembler::result::incomplete, add(a, 0x3902, fragment(2, 2, 1, "other")).outcome);
    EXPECT_EQ(metadataAssembler::result::incomplete, add(a, 0x3902, fragment(1, 3, 1, "A")).outcome);
    const metadataAssembler::result done = add(a, 0x3902, fragment(1, 3, 2, "B"));
    ASSERT_EQ(metadataAssembler::result::complete, done.outcome);
    EXPECT_EQ("ABC", std::string(done.message.begin(), done.message.end()));
    EXPECT_EQ(1u, a.openMessages()); // id 2 is still open
}

TEST(TessMetadataAssembly, ADuplicateOrASpanChangeStartsTheMessageAgain) {
    metadataAssembler a;
    add(a, 0x4000, fragment(1, 2, 1, "A"));
    // The repeated index discards the held "A", and the repeat itself becomes the first piece of
    // the new message. That is why the result is "ab" and not "Ab".
    const metadataAssembler::result dup = add(a, 0x4000, fragment(1, 2, 1, "a"));
    EXPECT_TRUE(dup.duplicateReset);
    const metadataAssembler::result done = add(a, 0x4000, fragment(1, 2, 2, "b"));
    ASSERT_EQ(metadataAssembler::result::complete, done.outcome);
    EXPECT_EQ("ab", std::string(done.message.begin(), done.message.end()));
    // Id 1 was completed above, so it opens afresh here. Its next fragment claims span 3 instead
    // of 2, which discards "A" and keeps "B": one held byte, since the six header bytes are not
    // counted.
    add(a, 0x4000, fragment(1, 2, 1, "A"));
    const metadataAssembler::result changed = add(a, 0x4000, fragment(1, 3, 2, "B"));
    EXPECT_TRUE(changed.spanReset);
    EXPECT_EQ(2, changed.oldSpan);
    EXPECT_EQ(metadataAssembler::result::incomplete, changed.outcome);
    EXPECT_EQ(1u, a.heldBytes());
}

TEST(TessMetadataAssembly, UnfinishedMessagesAreBoundedAndTheOldestGoesFirst) {
    metadataAssembler a;
    for (uint16_t id = 0; id < metadataAssembler::MAX_OPEN; ++id)
        EXPECT_EQ(0u, add(a, 0x3902, fragment(id, 2, 1, "x")).dropped);
    // One more id than the table holds costs exactly one message, so the number of open messages
    // stays at the limit.
    EXPECT_EQ(1u, add(a, 0x3902, fragment(999, 2, 1, "x")).dropped);
    EXPECT_EQ(metadataAssembler::MAX_OPEN, a.openMessages());
    // id 0 was the oldest: its second fragment now opens a new message instead of completing it.
    EXPECT_EQ(metadataAssembler::result::incomplete, add(a, 0x3902, fragment(0, 2, 2, "y")).outcome);

    // Three of the largest messages fit at once; a fourth pushes the oldest out.
    metadataAssembler big;
    // 16371 is the largest payload, 16377, less the six header bytes.
    const std::string piece(16371, 'p');
    // Sending 31 of 32 pieces keeps a message open at nearly full size: 31 * 16371 = 507501 bytes,
    // so three of them hold 1522503.
    for (uint16_t id = 1; id <= 3; ++id)
        for (uint16_t i = 1; i <= 31; ++i)
            EXPECT_EQ(0u, add(big, 0x4001, fragment(id, 32, i, piece)).dropped);
    EXPECT_EQ(3u, big.openMessages());
    // Drops are summed over both further messages, as the test does not fix which fragment crosses
    // the byte limit. Message 5 must survive to be completed below, so the newest is not the one
    // sacrificed.
    std::size_t dropped = 0;
    for (uint16_t id = 4; id <= 5; ++id)
        for (uint16_t i = 1; i <= 31; ++i)
            dropped += add(big, 0x4001, fragment(id, 32, i, piece)).dropped;
    EXPECT_GE(dropped, 1u);
    EXPECT_LE(big.heldBytes(), metadataAssembler::MAX_BYTES);
    EXPECT_EQ(metadataAssembler::result::complete, add(big, 0x4001, fragment(5, 32, 32, piece)).outcome);
}

TEST(Tess2SourceRules, LoginFieldsStreamIdsAndUserIds) {
    // Spaces around the version are trimmed, and the fourth field takes the remainder with its
    // colon, so "bb:cc" is not split.
    const tess2SourceRules::loginFields f = tess2SourceRules::splitLogin(" 2.1 :7:aa:bb:cc");
    EXPECT_EQ("2.1", f.version);
    EXPECT_EQ("7", f.streamId);
    EXPECT_EQ("aa", f.userHex);
    EXPECT_EQ("bb:cc", f.passwordHex);
    // Parsing is lenient: leading space and trailing letters are passed over, text without a
    // number gives 0, and a value too large for 32 bits is clamped to 2147483647. Negative ids
    // come through unchanged.
    struct Id {
        const char *text;
        long long want;
    } ids[] = {{"1", 1}, {"0", 0}, {"-4", -4}, {"abc", 0}, {"99999999999", 2147483647}, {" 12x", 12}};
    for (const Id &c : ids)
        EXPECT_EQ(c.want, tess2SourceRules::parseStreamId(c.text)) << c.text;
    // Control characters are removed and spaces kept. In the next check the text ends at the
    // embedded zero byte, so "cd" is lost.
    EXPECT_EQ("DJ Name", tess2SourceRules::cleanUserId("DJ\x01 Na\x1bme\n"));
    EXPECT_EQ("ab", tess2SourceRules::cleanUserId(std::string("ab\0cd", 5)));
}

TEST(Tess2SourceRules, PayloadSizesMimeTypesAndFileSizes) {
    // The larger of the two sizes is chosen, and it is written even when refused. The rows accept
    // 256 and 16377 but refuse 200 and 16378.
    struct Size {
        long a, b;
        bool ok;
        long chosen;
    } sizes[] = {{100, 300, true, 300},
                 {100, 200, false, 200},
                 {16377, 1, true, 16377},
                 {16378, 0, false, 16378},
                 {256, 0, true, 256}};
    for (const Size &c : sizes) {
        long chosen = 0;
        EXPECT_EQ(c.ok, tess2SourceRules::acceptablePayloadSize(c.a, c.b, chosen)) << c.a << ":" << c.b;
        EXPECT_EQ(c.chosen, chosen);
    }
    EXPECT_EQ("audio/mpeg", normaliseContentType("mp3"));
    EXPECT_EQ("audio/aacp", normaliseContentType("audio/aac"));
    EXPECT_EQ("audio/ogg", sourceRules::mimeTypeForDataType(0x8004));
    EXPECT_EQ("", sourceRules::mimeTypeForDataType(0x8002));
    // The limit itself is allowed and one byte more is not. A negative size is refused even under
    // a limit too large for a signed 32-bit number.
    EXPECT_TRUE(tess2SourceRules::specialFileSizeAllowed(30000000, 30000000));
    EXPECT_FALSE(tess2SourceRules::specialFileSizeAllowed(30000001, 30000000));
    EXPECT_FALSE(tess2SourceRules::specialFileSizeAllowed(-1, 4000000000ull));
}

// Shares of the unfinished-transfer budget: within the limit in all, given back on release, on a new take and on
// destruction; a per-file limit above the budget widens it to one such file.
TEST(Tess2SourceRules, SpecialFileSharesStayWithinTheLimitInAll) {
    using tess2SourceRules::specialFileShare;
    // The total is shared by the whole process, so the test measures from its current value rather
    // than assuming zero.
    const uint64_t before = specialFileShare::heldInAll();
    const uint64_t limit = before + 100;
    {
        specialFileShare a, b;
        EXPECT_TRUE(a.take(60, limit));
        // 60 + 41 would be 101, one over the limit. The refusal must take nothing, or the 40 that
        // follows would not fit.
        EXPECT_FALSE(b.take(41, limit));
        EXPECT_TRUE(b.take(40, limit));
        EXPECT_EQ(specialFileShare::heldInAll(), before + 100);
        EXPECT_TRUE(a.take(50, limit)); // its own 60 first given back
        a.release();
        EXPECT_EQ(specialFileShare::heldInAll(), before + 40);
    }
    EXPECT_EQ(specialFileShare::heldInAll(), before);
    EXPECT_EQ(tess2SourceRules::unfinishedSpecialFilesLimit(30000000), 64000000u);
    EXPECT_EQ(tess2SourceRules::unfinishedSpecialFilesLimit(100000000), 100000000u);
}

// The test encoder's encipher is its own: it must match the published XTEA vector and the server's decipher.
TEST(TessTestEncoder, EncipherMatchesThePublishedVectorAndTheServersDecipher) {
    // The length is explicit because the key's first byte is zero, which would otherwise end the
    // string at once.
    const std::string key("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f", 16);
    EXPECT_EQ("497df3d072612cb5", tess::encipherHex("ABCDEFGH", key));
    // Texts that do not fill whole eight-byte blocks must come back at their own length, without
    // padding.
    for (const std::string text : {"secret", "a-longer-password!", ""})
        EXPECT_EQ(text, xteaDecipherHex(tess::encipherHex(text, "quintz"), "quintz"));
}

} // namespace
