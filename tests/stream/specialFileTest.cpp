/*
 * Checks how a file is cut down to its audio, packed into frames and replaced while in use. The
 * helpers build tags byte by byte, so each case knows exactly how many bytes must go. The load
 * tests write files into a temporary directory, call load on them and compare the stored bytes,
 * the frames and the captured log line. The size limit sits in the global gConfig, so the fixture
 * resets it after each test.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "config/config.h"
#include "runtime/logCapture.h"
#include "stream/specialFile.h"

namespace {

std::vector<uint8_t> bytesOf(const std::string &s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Repeats a to z, so a payload that starts one byte off shows up as a wrong letter. It has no
// capitals, so the audio cannot be mistaken for a marker such as TAG or ID3.
std::string audio(std::size_t n) {
    std::string a;
    for (std::size_t i = 0; i < n; ++i)
        a += static_cast<char>('a' + i % 26);
    return a;
}

// "ID3", version, flags, then the synchsafe size bytes.
std::string id3v2Header(uint8_t flags, uint8_t s0, uint8_t s1, uint8_t s2, uint8_t s3) {
    // The explicit length 5 keeps the zero byte at the end; without it the string would stop at
    // the NUL and the header would be 9 bytes instead of 10.
    return std::string("ID3\x04\x00", 5) + static_cast<char>(flags) + static_cast<char>(s0) + static_cast<char>(s1) +
           static_cast<char>(s2) + static_cast<char>(s3);
}

// Lowest byte first: 2000 is 0x7D0 and becomes D0 07 00 00.
std::string le32(uint32_t v) {
    std::string s;
    for (int i = 0; i < 4; ++i)
        s += static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
}

// A 32-byte APE header or footer: "APETAGEX", version, tag size, item count, flags, reserved.
std::string apeBlock(uint32_t size, uint32_t flags) {
    // The item count is 0 even where item bytes follow, so stripping must not depend on it.
    return "APETAGEX" + le32(2000) + le32(size) + le32(0) + le32(flags) + std::string(8, '\0');
}

class tempDir {
public:
    tempDir() {
        // mkdtemp replaces the six X in place, so it needs a writable array and not a string
        // literal.
        char pattern[] = "/tmp/specialFileTestXXXXXX";
        m_path = mkdtemp(pattern);
    }
    ~tempDir() {
        // rmdir works on an empty directory only, so the files go first. A file put there without
        // write would keep the directory alive.
        for (const std::string &f : m_files)
            std::remove(f.c_str());
        rmdir(m_path.c_str());
    }
    std::string write(const std::string &name, const std::string &content) {
        const std::string path = m_path + "/" + name;
        FILE *f = std::fopen(path.c_str(), "wb");
        std::fwrite(content.data(), 1, content.size(), f);
        std::fclose(f);
        m_files.push_back(path);
        return path;
    }
    const std::string &path() const { return m_path; }

private:
    std::string m_path;
    std::vector<std::string> m_files;
};

} // namespace

TEST(SpecialFile_AudioRange, StripsEachTagKindExactly) {
    const std::string body = audio(300);
    // A synchsafe byte carries 7 bits: 2 * 128 + 1 = 257. Read as ordinary bytes it would be 513
    // and cut into the audio.
    const std::string id3 = id3v2Header(0, 0x00, 0x00, 0x02, 0x01) + std::string(257, 'T');
    // The size 20 leaves out both the header and the footer: 10 + 20 + 10 = 40 bytes to skip.
    const std::string id3Footer = id3v2Header(0x10, 0, 0, 0, 20) + std::string(30, 'T');
    const std::string id3v1 = "TAG" + std::string(125, 'x');
    // 000031 counts the 11 bytes of LYRICSBEGIN and the 20 after it, but not the six digits or the
    // closing marker.
    const std::string lyrics = "LYRICSBEGIN" + std::string(20, 'l') + "000031LYRICS200";
    // Header flag (bit 29) on a tag with footer: size counts items and footer, plus the 32-byte header.
    const std::string apeFull = apeBlock(40, 1u << 29) + std::string(8, 'i') + apeBlock(40, 0);
    // Footer only (size covers items and footer).
    const std::string apeFooter = std::string(8, 'i') + apeBlock(40, 0);
    // An ID3v2 size past the end takes everything: 10 + 300 bytes give offset 310 and length 0. An
    // APE size past the end leaves its block in place: 300 + 32 = 332. With all tags present, the
    // ones at the end have to come off from the back, because each is found at the end of what
    // remains.
    struct Case {
        const char *what;
        std::string file;
        std::size_t offset;
        std::size_t length;
    } cases[] = {
        {"no tags", body, 0, 300},
        // 10 header bytes plus 257: the audio right after the tag stays.
        {"ID3v2", id3 + body, 267, 300},
        {"ID3v2 with footer flag", id3Footer + body, 40, 300},
        {"ID3v2 larger than the data", id3v2Header(0, 0x7F, 0x7F, 0x7F, 0x7F) + body, 310, 0},
        {"seven bytes kept whole", "ID3abcd", 0, 7},
        {"ID3v1", audio(72) + id3v1, 0, 72},
        {"Lyrics3 v2 then ID3v1", body + lyrics + id3v1, 0, 300},
        {"APE with header and footer", body + apeFull, 0, 300},
        {"APE footer only", body + apeFooter, 0, 300},
        {"APE size beyond the data", body + apeBlock(100000, 0), 0, 332},
        {"all of them", id3 + body + apeFull + lyrics + id3v1, 267, 300},
    };
    for (const Case &c : cases) {
        const std::vector<uint8_t> b = bytesOf(c.file);
        const specialFile::range r = specialFile::audioRange(b.data(), b.size());
        EXPECT_EQ(r.offset, c.offset) << c.what;
        EXPECT_EQ(r.length, c.length) << c.what;
    }
}

TEST(SpecialFile_FileName, ReplacesOnlyTheFirstBitratePlaceholder) {
    EXPECT_EQ(specialFile::fileName("intro%d.mp3", 128), "intro128.mp3");
    EXPECT_EQ(specialFile::fileName("a%db%d.mp3", 64), "a64b%d.mp3");
    EXPECT_EQ(specialFile::fileName("fixed.mp3", 64), "fixed.mp3");
}

// A frame is 6 header bytes, the payload and one zero byte. 40000 bytes make payloads of 16377,
// 16377 and 7246, so frames start every 16384 bytes and the total is 40000 + 3 * 7 = 40021.
TEST(SpecialFile_Frame, CutsPayloadsAtTheLimitWithFrameHeaders) {
    const std::vector<uint8_t> bytes = bytesOf(audio(40000));
    const std::vector<uint8_t> frames = specialFile::frame(bytes, 16377, 0x7000);
    ASSERT_EQ(frames.size(), 40021u);
    const std::size_t starts[] = {0, 16384, 32768};
    const std::size_t lengths[] = {16377, 16377, 7246};
    for (int i = 0; i < 3; ++i) {
        const uint8_t *f = frames.data() + starts[i];
        EXPECT_EQ(f[0], 0x5A);
        EXPECT_EQ(f[1], 0x00);
        EXPECT_EQ((f[2] << 8) | f[3], 0x7000);
        EXPECT_EQ(static_cast<std::size_t>((f[4] << 8) | f[5]), lengths[i]);
        EXPECT_EQ(f[6 + lengths[i]], 0x00);
    }
    EXPECT_EQ(frames[6], 'a');
    // The second payload goes on with the byte right after the first, so nothing is lost or
    // doubled at the cut.
    EXPECT_EQ(frames[16384 + 6], bytes[16377]);
}

class SpecialFileLoad : public ::testing::Test {
protected:
    void TearDown() override { gConfig.resetAll(); }
    tempDir m_dir;
};

// The 10 + 5 tag bytes are dropped before the size is logged; 100 audio bytes in one frame give
// 107.
TEST_F(SpecialFileLoad, LoadsPatternFileStrippedAndFramed) {
    m_dir.write("intro128.mp3", id3v2Header(0, 0, 0, 0, 5) + "TTTTT" + audio(100));
    specialFile f("intro");
    logCapture log;
    f.load(m_dir.path() + "/intro%d.mp3", 128, 16377, 0x7000, "[SRC 1.2.3.4 sid=1] ");
    EXPECT_EQ(*f.data(), bytesOf(audio(100)));
    EXPECT_EQ(f.frames()->size(), 107u);
    const std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "INFO [SRC 1.2.3.4 sid=1] intro file " + m_dir.path() + "/intro128.mp3 loaded. 100 bytes.");
}

// The limit is inclusive: 50 bytes load, 51 are refused, and so is an empty file.
TEST_F(SpecialFileLoad, RefusesMissingEmptyAndOversizedFiles) {
    gConfig.m_maxspecialfilesize.set(50);
    m_dir.write("empty.mp3", "");
    m_dir.write("over.mp3", audio(51));
    m_dir.write("exact.mp3", audio(50));
    const std::string d = m_dir.path() + "/";
    struct Case {
        std::string file;
        std::string log; // empty: loaded
    } cases[] = {
        {"missing.mp3", "ERROR P Could not open backup file " + d + "missing.mp3"},
        {"empty.mp3", "ERROR P backup " + d + "empty.mp3 has bad size (0)."},
        {"over.mp3", "ERROR P backup " + d + "over.mp3 has bad size (51)."},
        {"exact.mp3", "INFO P backup file " + d + "exact.mp3 loaded. 50 bytes."},
    };
    for (const Case &c : cases) {
        specialFile f("backup");
        // Old content is put in first, so the checks show that a failed load empties the object
        // instead of keeping what it had.
        f.replaceData(bytesOf("old"), 16377, 0x7000);
        logCapture log;
        f.load(d + c.file, 128, 16377, 0x7000, "P ");
        EXPECT_EQ(f.data()->size(), c.file == "exact.mp3" ? 50u : 0u) << c.file;
        EXPECT_EQ(f.frames()->empty(), c.file != "exact.mp3") << c.file;
        EXPECT_EQ(log.lines(), std::vector<std::string>{c.log}) << c.file;
    }
}

TEST_F(SpecialFileLoad, EmptyPatternLoadsNothingSilently) {
    specialFile f("intro");
    logCapture log;
    f.load("", 128, 16377, 0x7000, "P ");
    EXPECT_TRUE(f.empty());
    EXPECT_TRUE(log.lines().empty());
}

TEST(SpecialFile_Replace, PlayingCopyStaysIntactWhenReplaced) {
    specialFile f("intro");
    f.replaceData(bytesOf("first"), 16377, 0x7000);
    // Holds on to the first content as a player would; the replacement must store new bytes and
    // not write into these.
    const specialFile::bytes_t playing = f.data();
    f.replaceData(bytesOf("second!"), 2, 0x8003);
    EXPECT_EQ(*playing, bytesOf("first"));
    EXPECT_EQ(*f.data(), bytesOf("second!"));
    // Seven bytes in payloads of two: four frames.
    EXPECT_EQ(f.frames()->size(), 7u + 4 * 7);
    // Byte 3 is the low byte of the type 0x8003.
    EXPECT_EQ((*f.frames())[3], 0x03);
}

// fromSource turns true on a replaceData with content, and false again on an empty one, a load or
// a clear.
TEST_F(SpecialFileLoad, OriginFollowsTheContent) {
    m_dir.write("intro.mp3", audio(10));
    specialFile f("intro");
    logCapture log;
    f.load(m_dir.path() + "/intro.mp3", 128, 16377, 0x7000, "P ");
    EXPECT_FALSE(f.fromSource()) << "a configured file";
    f.replaceData(bytesOf("sent"), 16377, 0x7000);
    EXPECT_TRUE(f.fromSource());
    f.replaceData({}, 16377, 0x7000);
    EXPECT_FALSE(f.fromSource()) << "nothing sent";
    f.replaceData(bytesOf("sent"), 16377, 0x7000);
    f.load(m_dir.path() + "/intro.mp3", 128, 16377, 0x7000, "P ");
    EXPECT_FALSE(f.fromSource()) << "reloaded from the configured file";
    f.replaceData(bytesOf("sent"), 16377, 0x7000);
    f.clear();
    EXPECT_FALSE(f.fromSource());
}
