// The load program's own checks of its parsing pieces; run with --self-test.
#include "icyStreamCheck.h"

#include <cstdio>
#include <cstring>
#include <random>

namespace bench {

namespace {

// Feeds hand-made input with known answers to the stream parsers and compares what comes back. The
// test functions share the one tally that runSelfTest owns; a failed check is printed but stops
// nothing, so later checks still run. Inputs come from small builders: metadataBlock frames a
// title, noise makes repeatable random bytes and run cuts a stretch from a looping file. The
// demuxer and the byte run checker are also fed in odd-sized pieces, since their state has to
// survive from one feed to the next.
struct tally {
    int passed = 0;
    int failed = 0;

    void expect(bool ok, const std::string &what) {
        if (ok) {
            ++passed;
        } else {
            ++failed;
            std::printf("FAILED: %s\n", what.c_str());
        }
    }
};

std::vector<uint8_t> bytesOf(const std::string &text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// A block as the server sends it: length byte, text, zero padding to the next multiple of 16.
std::string metadataBlock(const std::string &text) {
    // An empty text becomes the lone length byte 0 with no body, the form a stream uses between
    // title changes.
    if (text.empty())
        return std::string(1, '\0');
    // The 1 keeps room for at least one zero byte and the 15 rounds up. A text of 15 bytes gives
    // 31 / 16 = 1 unit, one of 16 bytes gives 32 / 16 = 2 units and so 16 zeros.
    size_t units = (text.size() + 1 + 15) / 16;
    return std::string(1, char(units)) + text + std::string(units * 16 - text.size(), '\0');
}

class collector : public icyDemuxer::events {
public:
    std::string audio;
    std::vector<std::string> blocks;
    void onAudio(const uint8_t *data, size_t len) override { audio.append(data, data + len); }
    void onMetadata(const uint8_t *body, size_t len) override { blocks.emplace_back(body, body + len); }
};

void testResponseHead(tally &t) {
    struct headCase {
        const char *in;
        bool complete;
        const char *status;
        long metaInterval;
        size_t headLength;
    };
    // Header names match in either case and blanks around the number are dropped. A missing or
    // non-numeric interval reads as -1. The head length counts the blank line: in the first row 12
    // + 12 + 18 + 2 = 44, which leaves AUDIO outside the head.
    const headCase cases[] = {
        {"ICY 200 OK\r\nicy-name:x\r\nicy-metaint:8192\r\n\r\nAUDIO", true, "ICY 200 OK", 8192, 44},
        {"ICY 200 OK\r\nICY-MetaInt: 256 \r\n\r\n", true, "ICY 200 OK", 256, 33},
        {"ICY 200 OK\r\nicy-br:128\r\n\r\n", true, "ICY 200 OK", -1, 26},
        {"ICY 200 OK\r\nicy-metaint:abc\r\n\r\n", true, "ICY 200 OK", -1, 31},
        {"ICY 401 Service Unavailable\r\n\r\n", true, "ICY 401 Service Unavailable", -1, 31},
        {"ICY 200 OK\r\nicy-metaint:8192\r\n", false, "", -1, 0},
    };
    for (const headCase &c : cases) {
        responseHead head;
        bool complete = parseResponseHead(c.in, head);
        std::string name = std::string("head ") + c.in;
        t.expect(complete == c.complete, name + ": completeness");
        if (complete && c.complete) {
            t.expect(head.statusLine == c.status, name + ": status line " + head.statusLine);
            t.expect(head.metaInterval == c.metaInterval, name + ": metaint " + std::to_string(head.metaInterval));
            t.expect(head.headLength == c.headLength, name + ": head length " + std::to_string(head.headLength));
        }
    }
}

void testMetadataFaults(tally &t) {
    struct faultCase {
        std::string body; // the 16 x L bytes after the length byte
        const char *fault;
    };
    const std::string title = "StreamTitle='A - B';";
    // An empty fault means the body is accepted. The text is compared whole, so rewording a
    // message in metadataBlockFault means changing it here too. In the row with 17 zeros, the
    // 15-byte text needs one zero to fill 16 bytes; the other 16 are a needless unit.
    const faultCase cases[] = {
        {"", ""},
        {metadataBlock("StreamTitle='';").substr(1), ""},
        {metadataBlock(title).substr(1), ""},
        {metadataBlock(title + "StreamUrl='x';").substr(1), ""},
        {"StreamTitle='ab';", "no zero byte after the text"}, // 17 bytes, never padded
        {"StreamTitle='a';" + std::string(15, '\0') + "x", "bytes after the zero padding"},
        {std::string(16, '\0'), "empty text in a block of 16 bytes"},
        {"StreamTitle='';" + std::string(17, '\0'), "padding of 17 bytes is longer than needed"},
        {"Title='abcdefg';" + std::string(16, '\0'), "text does not start with StreamTitle=': Title='abcdefg';"},
        {"StreamTitle='abc" + std::string(16, '\0'), "text does not end with ';: StreamTitle='abc"},
    };
    for (const faultCase &c : cases) {
        std::string got = metadataBlockFault(reinterpret_cast<const uint8_t *>(c.body.data()), c.body.size());
        t.expect(got == c.fault, "metadata block [" + c.body.substr(0, 20) + "]: got '" + got + "'");
    }
}

void testDemuxer(tally &t) {
    // Built for an interval of 4: after each four audio bytes comes a block, first empty, then 1 +
    // 32 bytes, then empty again, and the stream ends two bytes into the next interval. The whole
    // is 49 bytes.
    const std::string stream =
        "abcd" + metadataBlock("") + "efgh" + metadataBlock("StreamTitle='x';") + "ijkl" + metadataBlock("") + "mn";
    // Single bytes split the length byte from its body, pieces of 3 cross the borders between
    // audio and metadata at shifting places, and the full size takes the stream in one call. The
    // result must be the same.
    for (size_t piece : {size_t(1), size_t(3), stream.size()}) {
        icyDemuxer demux(4);
        collector out;
        for (size_t pos = 0; pos < stream.size(); pos += piece) {
            std::vector<uint8_t> part = bytesOf(stream.substr(pos, piece));
            demux.feed(part.data(), part.size(), out);
        }
        std::string name = "demuxer in pieces of " + std::to_string(piece);
        t.expect(out.audio == "abcdefghijklmn", name + ": audio " + out.audio);
        t.expect(out.blocks.size() == 3, name + ": block count");
        if (out.blocks.size() == 3)
            t.expect(out.blocks[0].empty() && out.blocks[1] == metadataBlock("StreamTitle='x';").substr(1) &&
                         out.blocks[2].empty(),
                     name + ": block bodies");
    }
    icyDemuxer plain(0);
    collector out;
    // The bytes 1 and 2 would be plausible length bytes, but with an interval of 0 there is no
    // place for a block, so they must come out as audio.
    std::vector<uint8_t> raw = bytesOf(std::string("\x01\x02", 2) + "xyz");
    plain.feed(raw.data(), raw.size(), out);
    t.expect(out.audio.size() == 5 && out.blocks.empty(), "demuxer without metaint passes everything as audio");
}

std::vector<uint8_t> noise(size_t len, unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<uint8_t> out(len);
    for (uint8_t &b : out)
        b = uint8_t(gen());
    return out;
}

// Feeds the bytes in uneven pieces, as sockets deliver them.
void feedUnevenly(byteRunChecker &checker, const std::vector<uint8_t> &bytes) {
    // The sizes add up to 1176 and then start over, so longer inputs are cut at places unrelated
    // to the faults planted by the tests.
    size_t pieces[] = {1, 7, 100, 3, 999, 64, 2};
    size_t pos = 0;
    for (size_t i = 0; pos < bytes.size(); ++i) {
        size_t len = std::min(pieces[i % 7], bytes.size() - pos);
        checker.feed(bytes.data() + pos, len);
        pos += len;
    }
}

// The cyclic reference read from offset for len bytes.
std::vector<uint8_t> run(const std::vector<uint8_t> &ref, size_t offset, size_t len) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < len; ++i)
        out.push_back(ref[(offset + i) % ref.size()]);
    return out;
}

void testByteRunChecker(tally &t) {
    const std::vector<uint8_t> ref = noise(5000, 7);
    const referenceBytes reference(ref);

    struct runCase {
        const char *name;
        std::vector<uint8_t> bytes;
        unsigned breaks;
    };
    std::vector<uint8_t> lost = run(ref, 1234, 3000);
    lost.erase(lost.begin() + 1500, lost.begin() + 1510);
    std::vector<uint8_t> repeated = run(ref, 1234, 3000);
    repeated.insert(repeated.begin() + 2000, repeated.begin() + 1990, repeated.begin() + 2000);
    std::vector<uint8_t> swapped = run(ref, 100, 2000);
    std::swap(swapped[700], swapped[701]);
    std::vector<uint8_t> twoFaults = run(ref, 0, 4000);
    // The later cut goes first, so the index of the earlier one still means the same place. What
    // remains is 0-999, 1200-2999 and 3500-3999: three runs with two breaks between them.
    twoFaults.erase(twoFaults.begin() + 3000, twoFaults.begin() + 3500);
    twoFaults.erase(twoFaults.begin() + 1000, twoFaults.begin() + 1200);
    std::vector<uint8_t> foreign = noise(200, 99);
    std::vector<uint8_t> foreignThenRun = foreign;
    std::vector<uint8_t> tail = run(ref, 42, 500);
    foreignThenRun.insert(foreignThenRun.end(), tail.begin(), tail.end());

    // The second row starts at 4000 and takes 9000 bytes, so it passes the end of the 5000-byte
    // file twice.
    const runCase cases[] = {
        {"unbroken run from the middle", run(ref, 1234, 3000), 0},
        {"unbroken run across the loop point", run(ref, 4000, 9000), 0},
        {"ten lost bytes", lost, 1},
        {"ten repeated bytes", repeated, 1},
        {"two swapped bytes", swapped, 1},
        {"two separate losses", twoFaults, 2},
        {"bytes not from the file, then a run", foreignThenRun, 1},
    };
    for (const runCase &c : cases) {
        byteRunChecker checker(reference);
        feedUnevenly(checker, c.bytes);
        t.expect(checker.breaks() == c.breaks,
                 std::string("byte run, ") + c.name + ": breaks " + std::to_string(checker.breaks()));
        // Without this check, a checker that gave up after the first fault could still report the
        // right number of breaks.
        t.expect(checker.anchored(), std::string("byte run, ") + c.name + ": anchored at the end");
    }

    // Jumps in a longer file: only a clean run further ahead, found at once, is a skip.
    const std::vector<uint8_t> longRef = noise(40000, 11);
    const referenceBytes longReference(longRef);
    auto joined = [&](size_t from, size_t len, size_t from2, size_t len2) {
        std::vector<uint8_t> out = run(longRef, from, len);
        std::vector<uint8_t> second = run(longRef, from2, len2);
        out.insert(out.end(), second.begin(), second.end());
        return out;
    };
    std::vector<uint8_t> skipThenLoss = joined(1000, 3000, 14000, 3000);
    skipThenLoss.erase(skipThenLoss.begin() + 4500, skipThenLoss.begin() + 4510);
    std::vector<uint8_t> skipIntoForeign = run(longRef, 1000, 3000);
    skipIntoForeign.insert(skipIntoForeign.end(), foreign.begin(), foreign.end());
    std::vector<uint8_t> skipTail = run(longRef, 14000, 2000);
    skipIntoForeign.insert(skipIntoForeign.end(), skipTail.begin(), skipTail.end());
    struct skipCase {
        const char *name;
        std::vector<uint8_t> bytes;
        unsigned breaks, skips;
    };
    // Positions are cyclic: from 33000 to 3000 is 10000 ahead in a 40000-byte file. By the same
    // count the repeat from 14000 to 11000 is 37000 ahead, yet it has to count as a break.
    const skipCase skipCases[] = {
        {"moved forward 10000 bytes", joined(1000, 3000, 14000, 3000), 0, 1},
        {"moved forward across the loop point", joined(30000, 3000, 3000, 3000), 0, 1},
        {"moved forward, later ten bytes lost", skipThenLoss, 1, 1},
        {"moved back 3000 bytes (a repeat)", joined(10000, 4000, 11000, 3000), 1, 0},
        {"forward jump through foreign bytes", skipIntoForeign, 1, 0},
    };
    for (const skipCase &c : skipCases) {
        byteRunChecker checker(longReference);
        feedUnevenly(checker, c.bytes);
        t.expect(checker.breaks() == c.breaks && checker.skips() == c.skips,
                 std::string("byte run, ") + c.name + ": breaks " + std::to_string(checker.breaks()) + ", skips " +
                     std::to_string(checker.skips()));
    }

    byteRunChecker whole(reference);
    std::vector<uint8_t> all = run(ref, 10, 5000);
    whole.feed(all.data(), all.size());
    t.expect(whole.bytesMatched() == 5000, "byte run counts every matched byte");

    // A file whose first kilobyte repeats later: the run is told apart by the bytes that follow.
    std::vector<uint8_t> twice = noise(1000, 3);
    std::vector<uint8_t> middle = noise(500, 4);
    std::vector<uint8_t> doubled = twice;
    doubled.insert(doubled.end(), middle.begin(), middle.end());
    doubled.insert(doubled.end(), twice.begin(), twice.end());
    doubled.push_back(0x55);
    const referenceBytes ambiguous(doubled);
    byteRunChecker fromSecond(ambiguous);
    // From 1500 the first 1000 bytes match offset 0 as well. Only the next byte decides: 0x55
    // here, the start of middle there. A checker that settled on offset 0 too soon would break at
    // that point.
    std::vector<uint8_t> secondCopy = run(doubled, 1500, 1200);
    feedUnevenly(fromSecond, secondCopy);
    t.expect(fromSecond.breaks() == 0, "byte run through a repeated region stays unbroken");

    // Silence: no 64-byte probe is distinctive, the checker looks further before it anchors.
    std::vector<uint8_t> quiet(3000, 0);
    std::vector<uint8_t> marker = noise(300, 5);
    quiet.insert(quiet.begin() + 2000, marker.begin(), marker.end());
    const referenceBytes silence(quiet);
    byteRunChecker inSilence(silence);
    // The run opens with 1990 zeros, which fit many offsets, before the noise at 2000 settles the
    // place; the 910 zeros after it must then follow on without a break.
    std::vector<uint8_t> silentRun = run(quiet, 10, 3200);
    feedUnevenly(inSilence, silentRun);
    t.expect(inSilence.breaks() == 0, "byte run through silence stays unbroken");
}

} // namespace

int runSelfTest() {
    tally t;
    testResponseHead(t);
    testMetadataFaults(t);
    testDemuxer(t);
    testByteRunChecker(t);
    std::printf("%d passed, %d failed\n", t.passed, t.failed);
    return t.failed == 0 ? 0 : 1;
}

} // namespace bench
