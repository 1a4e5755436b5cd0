/*
 * Compresses text in one call and as a stream of chunks, then inflates the result with zlib and
 * compares it with the input. A stream goes through gzipStart, gzipChunk for each further chunk,
 * gzipFinish and gzipEnd, sharing one z_stream, and the texts they output join into one gzip file.
 * The calls replace their string argument with output, so the tests work on copies and keep the
 * originals for comparison.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <random>
#include <thread>

#include "util/gzip.h"

namespace {

// The starting rc is neither success nor end of stream, so a failed inflateInit2 cannot pass for a
// good result.
struct Inflated {
    int rc = Z_ERRNO;
    std::string data;
    std::string name, comment;
    int text = -1;
    unsigned long time = 0;
};

// Inflates a gzip text with zlib; rc is Z_STREAM_END for a complete file, Z_OK or Z_BUF_ERROR for a flushed prefix.
Inflated inflateGzip(const std::string &gz) {
    Inflated r;
    z_stream s{};
    if (inflateInit2(&s, 31) != Z_OK)
        return r;
    // Zero-filled, with one byte held back from zlib below, so that even a name that fills the
    // limit stays terminated.
    char name[64] = {}, comment[64] = {};
    gz_header h{};
    h.name = reinterpret_cast<Bytef *>(name);
    h.name_max = sizeof(name) - 1;
    h.comment = reinterpret_cast<Bytef *>(comment);
    h.comm_max = sizeof(comment) - 1;
    // Must come after inflateInit2 and before the first inflate; zlib fills h while it parses the
    // header, so h has to outlive the loop.
    inflateGetHeader(&s, &h);
    s.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(gz.data()));
    s.avail_in = static_cast<uInt>(gz.size());
    unsigned char out[4096];
    // Z_OK means that another round may give more, for example when the output buffer was full. A
    // complete file ends with Z_STREAM_END; a flushed prefix runs out of input, and the call that
    // makes no progress returns Z_BUF_ERROR.
    do {
        s.next_out = out;
        s.avail_out = sizeof(out);
        r.rc = inflate(&s, Z_SYNC_FLUSH);
        r.data.append(reinterpret_cast<char *>(out), sizeof(out) - s.avail_out);
    } while (r.rc == Z_OK);
    // For a header without a name the buffer keeps its zeros and reads as an empty string.
    r.name = name;
    r.comment = comment;
    r.text = h.text;
    r.time = h.time;
    inflateEnd(&s);
    return r;
}

std::string randomBytes(size_t n, unsigned seed) {
    // The fixed seed gives the same bytes in each run, so a failure can be repeated.
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char &c : s)
        c = static_cast<char>(gen());
    return s;
}

std::string htmlPage() {
    std::string page = "<html><head><title>Status</title></head><body><table>";
    // Fifty nearly equal rows make the page shrink well.
    for (int i = 0; i < 50; ++i)
        page += "<tr><td>Listener " + std::to_string(i) + "</td><td>127.0.0.1</td></tr>";
    return page + "</table></body></html>";
}

// Drives one whole stream and returns the concatenated outputs.
std::string streamChunks(const std::vector<std::string> &chunks, int named) {
    z_stream s;
    std::string out;
    std::string first = chunks.empty() ? std::string() : chunks[0];
    EXPECT_TRUE(gzipStart(first, &s, named));
    // gzipStart has replaced the first chunk with the gzip header and that chunk's compressed
    // form.
    out += first;
    for (size_t i = 1; i < chunks.size(); ++i) {
        std::string p = chunks[i];
        gzipChunk(p, &s);
        // p now holds the output. A non-empty chunk that comes back unchanged is taken as not
        // compressed and left out, so that plain text is not mixed into the gzip data.
        if (p != chunks[i] || chunks[i].empty())
            out += p;
    }
    std::string last;
    // Finish writes the end of the stream and gzipEnd then frees it; without the finish, gzipEnd
    // returns false.
    gzipFinish(last, &s);
    out += last;
    EXPECT_TRUE(gzipEnd(&s));
    return out;
}

} // namespace

TEST(GzipCompress, RefusesInputsThatDoNotShrink) {
    // The page makes this shrink once despite the random tail. The result is then used as an input
    // that is already compressed and should not shrink again.
    std::string packed = htmlPage() + randomBytes(3000, 1);
    ASSERT_TRUE(gzipCompress(packed));
    const std::string cases[] = {"", "a", "ab", packed, randomBytes(2000, 2)};
    for (const auto &in : cases) {
        std::string data = in;
        EXPECT_FALSE(gzipCompress(data)) << in.size();
        // A refusal must leave the text as it was, so that a caller can still send it plain.
        EXPECT_EQ(data, in);
    }
}

TEST(GzipCompress, PageBecomesDefaultGzipThatInflatesBack) {
    const std::string page = htmlPage();
    std::string data = page;
    ASSERT_TRUE(gzipCompress(data));
    EXPECT_LT(data.size(), page.size());
    ASSERT_GE(data.size(), 10u);
    EXPECT_EQ(data.substr(0, 4), std::string("\x1f\x8b\x08\x00", 4)); // magic, deflate, no flags
    const Inflated back = inflateGzip(data);
    EXPECT_EQ(back.rc, Z_STREAM_END);
    EXPECT_EQ(back.data, page);
}

TEST(GzipStream, NamedHeaderCarriesLogNameTimeAndLevel9) {
    // The clock is read on both sides of the call because the second may change in between; the
    // header's time must lie within the two.
    const time_t before = time(nullptr);
    const std::string gz = streamChunks({"line one\n", "line two\n"}, 1);
    const time_t after = time(nullptr);
    ASSERT_GE(gz.size(), 10u);
    // The flag byte is 1 + 8 + 16 = 25, which is 0x19.
    EXPECT_EQ(gz.substr(0, 4), std::string("\x1f\x8b\x08\x19", 4)); // FTEXT | FNAME | FCOMMENT
    EXPECT_EQ(static_cast<unsigned char>(gz[8]), 2);                // extra flags: best compression
    EXPECT_EQ(static_cast<unsigned char>(gz[9]), 0);                // operating-system code
    const Inflated back = inflateGzip(gz);
    EXPECT_EQ(back.rc, Z_STREAM_END);
    EXPECT_EQ(back.data, "line one\nline two\n");
    EXPECT_EQ(back.name, "cv_serv.log");
    EXPECT_EQ(back.comment, "cv_serv.log");
    EXPECT_EQ(back.text, 1);
    EXPECT_GE(back.time, static_cast<unsigned long>(before));
    EXPECT_LE(back.time, static_cast<unsigned long>(after));
}

TEST(GzipStream, UnnamedStreamGetsZlibDefaultHeader) {
    const std::string gz = streamChunks({"abc", "def"}, 0);
    EXPECT_EQ(gz.substr(0, 4), std::string("\x1f\x8b\x08\x00", 4));
    // Neither 2, the mark for best compression that the named stream carries, nor 4, the mark for
    // fastest.
    EXPECT_EQ(static_cast<unsigned char>(gz[8]), 0);
    const Inflated back = inflateGzip(gz);
    EXPECT_EQ(back.rc, Z_STREAM_END);
    EXPECT_EQ(back.data, "abcdef");
    EXPECT_EQ(back.name, "");
}

TEST(GzipStream, EveryOutputSoFarDecompressesToEverythingGiven) {
    const std::vector<std::string> chunks = {"", htmlPage(), randomBytes(5000, 3), "x", std::string(3000, 'z')};
    z_stream s;
    std::string first = chunks[0];
    ASSERT_TRUE(gzipStart(first, &s, 0));
    EXPECT_EQ(first.substr(0, 3), std::string("\x1f\x8b\x08", 3)); // an empty first chunk still yields the header
    std::string out = first, given;
    for (size_t i = 1; i < chunks.size(); ++i) {
        std::string p = chunks[i];
        const unsigned long total = gzipChunk(p, &s);
        out += p;
        given += chunks[i];
        // The returned total counts from the start of the stream, with gzipStart's output
        // included, not just this chunk.
        EXPECT_EQ(total, out.size());
        // Inflates from the first byte again after each chunk. This works only if gzipChunk
        // flushes everything it was given; data held back inside zlib would be missing from sofar.
        const Inflated sofar = inflateGzip(out);
        EXPECT_EQ(sofar.rc, Z_BUF_ERROR) << i; // valid so far, not yet ended
        EXPECT_EQ(sofar.data, given) << i;
    }
    std::string last;
    gzipFinish(last, &s);
    EXPECT_FALSE(last.empty());
    // The chunks were flushed as they went, so little is left for the finish to write.
    EXPECT_LE(last.size(), 1024u);
    out += last;
    EXPECT_TRUE(gzipEnd(&s));
    const Inflated all = inflateGzip(out);
    EXPECT_EQ(all.rc, Z_STREAM_END);
    EXPECT_EQ(all.data, given);
}

TEST(GzipStream, LargeIncompressibleChunkMayOutputMoreThanOneWindow) {
    const std::string chunk = randomBytes(5000, 4);
    z_stream s;
    std::string head;
    ASSERT_TRUE(gzipStart(head, &s, 0));
    std::string p = chunk;
    gzipChunk(p, &s);
    // Random bytes do not shrink, so 5000 of them must give well over 1024 bytes of output, and p
    // has to hold all of it.
    EXPECT_GT(p.size(), 1024u);
    std::string last;
    gzipFinish(last, &s);
    EXPECT_TRUE(gzipEnd(&s));
    EXPECT_EQ(inflateGzip(head + p + last).data, chunk);
}

TEST(GzipStream, EmptyChunkWithNothingPendingLeavesTextUnchanged) {
    z_stream s;
    std::string head = "hello";
    ASSERT_TRUE(gzipStart(head, &s, 0));
    std::string empty;
    // gzipStart has already flushed "hello" and there is no new input, so nothing is written and
    // the total stays at the size of head.
    const unsigned long total = gzipChunk(empty, &s);
    EXPECT_EQ(empty, "");
    EXPECT_EQ(total, head.size());
    std::string last;
    gzipFinish(last, &s);
    EXPECT_TRUE(gzipEnd(&s));
    EXPECT_EQ(inflateGzip(head + last).data, "hello");
}

TEST(GzipStream, NullStreamIsRefused) {
    std::string data = "keep";
    // Without a stream both calls must leave the caller's text alone, and neither may dereference
    // the pointer.
    EXPECT_FALSE(gzipStart(data, nullptr, 1));
    EXPECT_EQ(data, "keep");
    gzipFinish(data, nullptr);
    EXPECT_EQ(data, "keep");
    EXPECT_FALSE(gzipEnd(nullptr));
}

TEST(GzipStream, AbandonedStreamIsReleasedAndSaysDataWasDiscarded) {
    z_stream s;
    std::string data = "partial";
    ASSERT_TRUE(gzipStart(data, &s, 1));
    EXPECT_FALSE(gzipEnd(&s)); // zlib answers Z_DATA_ERROR for an unfinished stream, yet frees it
    // deflateEnd clears this pointer once it has freed the state, so null shows the memory was
    // released despite the false result.
    EXPECT_EQ(s.state, nullptr);
}

TEST(GzipStream, TwoThreadsCompressAtOnceIndependently) {
    // The seed also picks the stream kind and the filler: 10 is even, so unnamed with 'k', and 21
    // is odd, so named with 'v'. Data mixed up between the threads would therefore show. Chunks
    // grow from 1200 to 2593 bytes.
    auto run = [](unsigned seed, std::string *gz, std::string *given) {
        std::vector<std::string> chunks;
        for (int i = 0; i < 200; ++i) {
            chunks.push_back(randomBytes(700 + i * 7, seed + i) + std::string(500, static_cast<char>('a' + seed)));
            *given += chunks.back();
        }
        *gz = streamChunks(chunks, static_cast<int>(seed % 2));
    };
    std::string gzA, gzB, inA, inB;
    std::thread a(run, 10u, &gzA, &inA);
    std::thread b(run, 21u, &gzB, &inB);
    // The threads write through pointers to these strings, so the strings may be read only after
    // both joins.
    a.join();
    b.join();
    const Inflated backA = inflateGzip(gzA), backB = inflateGzip(gzB);
    EXPECT_EQ(backA.rc, Z_STREAM_END);
    // Compared inside EXPECT_TRUE so that a mismatch does not print both texts, each 379,300 bytes
    // long.
    EXPECT_TRUE(backA.data == inA);
    EXPECT_EQ(backB.rc, Z_STREAM_END);
    EXPECT_TRUE(backB.data == inB);
}
