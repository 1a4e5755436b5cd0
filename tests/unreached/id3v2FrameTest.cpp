/*
 * Checks the ID3v2 frame code against hand-written byte strings and against MP3 files tagged by
 * eyeD3 and ffmpeg. The path is the same for both: frame::parse cuts a frame body into a list of
 * strings as a format string directs, fromStringList stores such a list in a typed value, and
 * toString and toXML write that value out. For the real files, walkTag first splits the tag into
 * frame bodies by frame id. Those files are made once for the whole suite, and their tests are
 * skipped when they could not be made.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "unreached/id3v2/id3v2Frame.h"
#include "util/uniString.h"

using ID3V2::stringList;

namespace {

// Takes ints so that zero bytes and values above 0x7F can be listed without casts. Zero bytes are
// kept, where a plain C string would end at the first one.
std::string bytesOf(std::initializer_list<int> list) {
    std::string out;
    for (int b : list)
        out += char(b);
    return out;
}

// Returns "" when nothing was thrown, so a missing error fails the comparison. Exceptions not
// derived from std::runtime_error pass through to gtest.
std::string parseError(const std::string &body, const std::string &format) {
    try {
        ID3V2::frame::parse(body, format);
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "";
}

} // namespace

TEST(ID3V2Parse, FormatLetters) {
    struct parseCase {
        std::string body;
        const char *format;
        stringList want;
    };
    const std::string u8 = "\xC3\xAF"; // U+00EF in UTF-8
    // In the formats, e reads the encoding byte, s a text in that encoding, u a text that ignores
    // it, l a three-byte language, c one byte as a number, y a big-endian counter and b the rest
    // as base64; + repeats the letter before it. So {1, 0} under y is 1*256 + 0 = 256. Under b the
    // bytes 0x89 'P' 'N' split into the six-bit groups 34, 21, 1 and 14, which are the letters
    // iVBO. Texts in UTF-16 end at two zero bytes, the others at one.
    const parseCase cases[] = {
        {bytesOf({0, 'a', 'b', 0, 'c', 'd'}), "es+", {"ab", "cd"}},
        {bytesOf({0, 0xEF, 'x'}), "es", {u8 + "x"}},          // Latin-1, body ends inside the text
        {bytesOf({3, 0xC3, 0xAF, 0, 'z'}), "ess", {u8, "z"}}, // UTF-8
        {bytesOf({1, 0xFF, 0xFE, 'h', 0, 0xEF, 0, 0, 0, 'x', 0}), "es+", {"h" + u8, "x"}}, // UTF-16 with mark
        {bytesOf({1, 'h', 0, 'i', 0}), "es", {"hi"}},                                      // little-endian default
        {bytesOf({1, 0xFE, 0xFF, 0, 'h', 0, 'i'}), "es", {"hi"}},                          // big-endian mark
        {bytesOf({2, 0, 'h', 0, 'i', 0, 0, 0, 'j'}), "es+", {"hi", "j"}},                  // big-endian
        {bytesOf({2, 0xFF, 0xFE, 'h', 0}), "es", {"h"}},                                   // mark switches it
        {bytesOf({1, 'a', 0, 0, 0, 'b'}), "eu", {"a"}},                                    // u ignores encoding
        {bytesOf({0, 'e', 'n', 'g', 'd', 0, 't'}), "elss", {"eng", "d", "t"}},
        {bytesOf({0, 0, 0, 0, 0, 't'}), "elss", {"", "", "t"}}, // no language
        {bytesOf({0xFF}), "c", {"255"}},
        {bytesOf({1, 0}), "y", {"256"}},
        {bytesOf({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2}), "y", {"258"}}, // leading zero bytes
        {bytesOf({'m', 0, 3, 0x89, 'P', 'N'}), "ucb", {"m", "3", "iVBO"}},
        {bytesOf({'a', 0, 0, 0}), "u+", {"a"}}, // trailing empties go
        {bytesOf({0, 'a', 0}), "e  s", {"a"}},  // blanks are skipped
        {bytesOf({0, 'a', 0, 'b'}), "es + ", {"a", "b"}},
        {"", "es", {}},
    };
    for (const parseCase &c : cases)
        EXPECT_EQ(ID3V2::frame::parse(c.body, c.format), c.want) << c.format;
}

TEST(ID3V2Parse, Refusals) {
    // Encoding bytes run from 0 to 3, so 4 is the first one refused.
    EXPECT_EQ(parseError(bytesOf({4, 'a'}), "es"), "unknown encoding 4");
    // The language takes three bytes and only two are left.
    EXPECT_EQ(parseError(bytesOf({0, 'e', 'n'}), "el"), "not enough data");
    // A counter beyond 64 bits cannot be held: refused rather than wrapped.
    EXPECT_EQ(parseError(bytesOf({1, 0, 0, 0, 0, 0, 0, 0, 0}), "y"), "play counter too large");
    // Eight bytes of 0xFF are 2^64 - 1, the largest counter accepted; the nine bytes above stand
    // for 2^64, one more.
    EXPECT_EQ(ID3V2::frame::parse(bytesOf({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), "y"),
              stringList{"18446744073709551615"});
    // 0xC3 opens a two-byte UTF-8 sequence, but 'x' cannot continue it.
    EXPECT_THROW(ID3V2::frame::parse(bytesOf({3, 0xC3, 'x'}), "es"), uniString::badUnicodeData);
    // Without a mark the bytes are read as little-endian, giving 0xDC00, a low surrogate with no
    // high one before it.
    EXPECT_THROW(ID3V2::frame::parse(bytesOf({1, 0x00, 0xDC}), "es"), uniString::badUnicodeData);
}

TEST(ID3V2Base64, PaddingFollowsTheLength) {
    const std::pair<const char *, const char *> cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}};
    for (const auto &c : cases) {
        // Starts non-empty to show that base64Encode appends to out and does not clear it.
        std::string out = "x";
        ID3V2::base64Encode(reinterpret_cast<const uint8_t *>(c.first), std::string(c.first).size(), out);
        EXPECT_EQ(out, std::string("x") + c.second);
    }
}

TEST(ID3V2Genre, ReferencesAndTexts) {
    typedef std::vector<std::pair<std::string, std::string>> pairs;
    struct genreCase {
        const char *in;
        pairs want;
    };
    // Each pair is a reference and the text after it. "((" stands for a literal parenthesis, so
    // "((Foo)" is plain text "(Foo)"; leading blanks are dropped, and an empty reference "()"
    // leaves just the text. In "(RX)(CR)Cover" the text belongs to the last reference.
    const genreCase cases[] = {
        {"(17)Rock", {{"17", "Rock"}}},
        {"(17)(18)", {{"17", ""}, {"18", ""}}},
        {"((Foo)", {{"", "(Foo)"}}},
        {"Rock", {{"", "Rock"}}},
        {"  (RX)(CR)Cover", {{"RX", ""}, {"CR", "Cover"}}},
        {"()Pop", {{"", "Pop"}}},
    };
    for (const genreCase &c : cases) {
        ID3V2::genre_t g;
        ID3V2::TCON::fromStringList({c.in}, g);
        EXPECT_EQ(g.entries, c.want) << c.in;
    }
    // An opening parenthesis that is never closed is refused, also after some text. The message
    // ends with the input, so each failure can be told apart.
    for (const char *bad : {"(", "(17", "Rock(1"}) {
        ID3V2::genre_t g;
        try {
            ID3V2::TCON::fromStringList({bad}, g);
            ADD_FAILURE() << bad;
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(std::string(e.what()), std::string("fromStringList badly formed TCON data ") + bad);
        }
    }
}

TEST(ID3V2Timestamp, PrecisionAndErrors) {
    struct tsCase {
        const char *in;
        const char *error; // empty: valid, and in is its own text form
        const char *text;
    };
    // The text form keeps the precision of the input and does not pad, so "2013-1" comes back
    // unchanged. A short year has two messages: "13-11" meets the separator too early, while "201"
    // simply ends.
    const tsCase cases[] = {
        {"2013", "", "2013"},
        {"2013-11-29T10", "", "2013-11-29T10"},
        {"2013-11-29T10:05:59", "", "2013-11-29T10:05:59"},
        {"2013-1", "", "2013-1"},
        {"13-11", "Year has the wrong digit count", ""},
        {"20131", "Year has too many digits", ""},
        {"201", "Wrong digit count for year", ""},
        {"2013/1", "Unexpected character while processing year", ""},
        {"2013-111", "Month has too many digits", ""},
        {"2013--1", "No digits for month", ""},
        {"2013-11:", "Unexpected character while processing month", ""},
        {"2013-11-290", "Day has too many digits", ""},
        {"2013-11-T", "No digits for day", ""},
        {"2013-11-29:", "Unexpected character while processing day", ""},
        {"2013-11-29T:", "No digits for hour", ""},
        {"2013-11-29T101", "Hour has too many digits", ""},
        {"2013-11-29T10-", "Unexpected character while processing hour", ""},
        {"2013-11-29T10:5-", "Unexpected character while processing minute", ""},
        {"2013-11-29T10::", "No digits for minute", ""},
        {"2013-11-29T10:05:1:", "Unexpected character while processing second", ""},
        {"2013-11-29T10:05:100", "Second has too many digits", ""},
    };
    for (const tsCase &c : cases) {
        ID3V2::timestamp_t t;
        try {
            ID3V2::timestamp::fromStringList({c.in}, t);
            // Reached only when nothing was thrown, so it fails each case that expected an error.
            // The comparison in the catch block does the reverse and fails a valid case that
            // threw.
            EXPECT_STREQ(c.error, "") << c.in;
            EXPECT_EQ(ID3V2::timestamp::toString(t), c.text);
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), c.error) << c.in;
        }
    }
    ID3V2::timestamp_t t;
    ID3V2::fromStringList({"2013-11"}, t);
    // Only the parts that were given become elements, and a timestamp without a year gives no XML
    // at all.
    EXPECT_EQ(ID3V2::toXML("date", t), "<date><year>2013</year><month>11</month></date>");
    EXPECT_EQ(ID3V2::toXML("date", ID3V2::timestamp_t()), "");
    EXPECT_EQ(ID3V2::toString(ID3V2::timestamp_t()), "");
}

TEST(ID3V2Values, FromListsAndTextForms) {
    ID3V2::numberWithTotal_t n;
    // Preset to show that "/12" does not touch it: what follows the leading slash goes into
    // number, and total is left as it was.
    n.total = "keep";
    ID3V2::fromStringList({"/12"}, n);
    EXPECT_EQ(n.number, "12");
    EXPECT_EQ(n.total, "keep");
    ID3V2::fromStringList({"3/12"}, n);
    EXPECT_EQ(ID3V2::toXML("track", n), "<track total=\"12\">3</track>");

    ID3V2::comment_t c;
    // Two strings are too few for language, description and text, so the language stays empty as
    // well.
    ID3V2::fromStringList({"eng", "d"}, c);
    EXPECT_EQ(c.language, "");
    ID3V2::fromStringList({"eng", "", "a<b"}, c);
    EXPECT_EQ(ID3V2::toString(c), "a<b");
    // An empty description leaves out the id attribute, and "<" in the text is escaped.
    EXPECT_EQ(ID3V2::toXML("comment", c), "<comment language=\"eng\">a&lt;b</comment>");
    // Empty values differ by type: lyrics and file ids write nothing, while a comment or user text
    // still writes an empty element.
    EXPECT_EQ(ID3V2::toXML("lyrics", ID3V2::lyrics_t()), "");
    EXPECT_EQ(ID3V2::toXML("comment", ID3V2::comment_t()), "<comment></comment>");

    ID3V2::userText_t u;
    // A single string is taken as the description, not as the value.
    ID3V2::fromStringList({"only"}, u);
    EXPECT_EQ(u.description, "only");
    EXPECT_EQ(u.value, "");
    EXPECT_EQ(ID3V2::toXML("user", ID3V2::userText_t()), "<user></user>");
    EXPECT_EQ(ID3V2::toXML("ufid", ID3V2::uniqueFileId_t()), "");

    ID3V2::textList_t l;
    ID3V2::fromStringList({"", "b&"}, l);
    // toString takes the first entry even if it is empty, while toStringFirstNonEmpty moves on to
    // "b&". The XML has one element per entry, empty ones included.
    EXPECT_EQ(ID3V2::toString(l), "");
    EXPECT_EQ(ID3V2::toStringFirstNonEmpty(l), "b&");
    EXPECT_EQ(ID3V2::toXML("t", l), "<t></t><t>b&amp;</t>");

    EXPECT_EQ(ID3V2::toXML("p", ID3V2::popularimeter_t()), "");
    ID3V2::popularimeter_t p;
    // One field is enough to have the element written, and then all three children appear, the
    // unset ones empty.
    p.email = "e\"";
    EXPECT_EQ(ID3V2::toXML("p", p), "<p><email>e&quot;</email><rating></rating><counter></counter></p>");

    ID3V2::generalObject_t g;
    // The order is MIME type, file name, description and base64 data. The empty description leaves
    // no attribute in the XML.
    ID3V2::fromStringList({"text/plain", "f.txt", "", "QQ=="}, g);
    EXPECT_EQ(ID3V2::toXML("obj", g), "<obj mime=\"text/plain\" filename=\"f.txt\">QQ==</obj>");
    EXPECT_EQ(ID3V2::toString(g), "QQ==");
}

// Tags written by real taggers, taken apart by a small walker over the ID3v2.4 frame layout.
namespace {

// A multimap because the same frame id may occur several times in one tag.
typedef std::multimap<std::string, std::string> frameBodies;

// Reads four bytes from at onwards, which must lie inside s. Each byte gives its low seven bits,
// highest first: 0, 0, 2, 1 yields 2*128 + 1 = 257.
uint32_t syncsafe(const std::string &s, size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i)
        v = (v << 7) | (static_cast<unsigned char>(s[at + i]) & 0x7F);
    return v;
}

// Returns an empty map for a file that is missing, too short or without an ID3v2.4 tag, which is
// why the tests first assert that it is not empty.
frameBodies walkTag(const std::string &file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    const std::string data = all.str();
    frameBodies frames;
    if (data.size() < 10 || data.compare(0, 3, "ID3") != 0 || data[3] != 4)
        return frames;
    // The size in the tag header does not count the header's own ten bytes.
    const size_t end = 10 + syncsafe(data, 6);
    // A zero byte where a frame id should begin marks padding, so the walk ends there.
    for (size_t pos = 10; pos + 10 <= end && data[pos] != 0;) {
        const std::string id = data.substr(pos, 4);
        const uint32_t size = syncsafe(data, pos + 4);
        // A frame header has four bytes of id, four of size and two of flags, so the body starts
        // ten bytes in. The flags are not looked at.
        frames.emplace(id, data.substr(pos + 10, size));
        pos += 10 + size;
    }
    return frames;
}

// The shell's "command -v" exits with 0 when it finds the program, and its output is thrown away.
bool haveTool(const char *name) {
    return std::system((std::string("command -v ") + name + " >/dev/null").c_str()) == 0;
}

class taggedFiles : public ::testing::Test {
protected:
    // Each early return leaves s_ready false, so the tests are skipped. If no directory was made,
    // s_dir stays empty and the teardown has nothing to delete.
    static void SetUpTestSuite() {
        if (!haveTool("eyeD3") || !haveTool("ffmpeg"))
            return;
        char pattern[] = "/tmp/cvid3XXXXXX";
        if (!mkdtemp(pattern))
            return;
        s_dir = pattern;
        // The eight bytes of the PNG signature plus "abc" make eleven bytes, and their base64 form
        // is what the picture check expects later.
        std::ofstream(s_dir + "/pic.png", std::ios::binary) << "\x89PNG\r\n\x1a\nabc";
        std::ofstream(s_dir + "/lyrics.txt", std::ios::binary) << "words";
        const std::string silence = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i anullsrc=r=44100:cl=mono "
                                    "-t 0.1 -c:a libmp3lame ";
        // plain.mp3 is written without an ID3v2 tag, so that each copy gets its frames from eyeD3
        // alone. The second ffmpeg command runs only if the first succeeded.
        s_ready = std::system((silence + "-write_id3v2 0 " + s_dir + "/plain.mp3").c_str()) == 0 &&
                  std::system((silence +
                               "-id3v2_version 4 -metadata title=T\xC3\xAFtle -metadata artist=Art "
                               "-metadata track=3/12 -metadata genre=Rock -metadata date=2013 " +
                               s_dir + "/ffmpeg.mp3")
                                  .c_str()) == 0;
        for (const char *encoding : {"latin1", "utf8", "utf16", "utf16-be"}) {
            const std::string file = s_dir + "/" + encoding + ".mp3";
            // The command changes into the directory so that pic.png and lyrics.txt can be named
            // without a path. Colons separate the fields of these options, so the one inside the
            // URL is escaped with a backslash.
            const std::string cmd = "cp " + s_dir + "/plain.mp3 " + file + " && cd " + s_dir +
                                    " && eyeD3 --quiet --no-config --to-v2.4 --encoding " + encoding +
                                    " -t 'T\xC3\xAFtle' -a Art -n 3 -N 12 -G Rock --add-comment 'Hello:desc:eng'"
                                    " --user-text-frame 'mood:calm' --user-url-frame 'home:http\\://example.org/'"
                                    " --add-image 'pic.png:FRONT_COVER:cover' --play-count 258"
                                    " --add-popularity 'a@b.c:196:7' --release-date 2013-11-29T10:05"
                                    " --add-lyrics 'lyrics.txt:la:eng' --unique-file-id 'own:ID9' " +
                                    file + " >/dev/null 2>&1";
            // s_ready is tested first, so after one failure no further command is run and the flag
            // stays false.
            s_ready = s_ready && std::system(cmd.c_str()) == 0;
        }
    }
    static void TearDownTestSuite() {
        if (!s_dir.empty())
            std::system(("rm -rf " + s_dir).c_str());
    }
    void SetUp() override {
        if (!s_ready)
            GTEST_SKIP() << "eyeD3 or ffmpeg is not installed";
    }

    // A missing id gives "", just like a frame with an empty body.
    static std::string body(const frameBodies &frames, const std::string &id) {
        auto it = frames.find(id);
        return it == frames.end() ? std::string() : it->second;
    }

    // Static because gtest builds a new fixture object for each test, while the files are shared
    // by the whole suite.
    static std::string s_dir;
    static bool s_ready;
};

std::string taggedFiles::s_dir;
bool taggedFiles::s_ready = false;

} // namespace

TEST_F(taggedFiles, EyeD3FramesInEveryEncoding) {
    using namespace ID3V2;
    // The expected values are the same in all four rounds, since parse returns UTF-8 whatever
    // encoding the frame used.
    for (const char *encoding : {"latin1", "utf8", "utf16", "utf16-be"}) {
        SCOPED_TRACE(encoding);
        const frameBodies f = walkTag(s_dir + "/" + encoding + ".mp3");
        ASSERT_FALSE(f.empty());

        text_t title;
        fromStringList(frame::parse(body(f, "TIT2"), "es+"), title);
        EXPECT_EQ(toXML("title", title), "<title>T\xC3\xAFtle</title>");

        numberWithTotal_t track;
        fromStringList(frame::parse(body(f, "TRCK"), "es+"), track);
        // Compared as a number so that a padded form such as 03 passes too.
        EXPECT_EQ(std::stoi(track.number), 3);
        EXPECT_EQ(track.total, "12");

        genre_t genre;
        fromStringList(frame::parse(body(f, "TCON"), "es+"), genre);
        EXPECT_EQ(toXML("genre", genre), "<genre>Rock</genre>");

        timestamp_t released;
        fromStringList(frame::parse(body(f, "TDRL"), "es+"), released);
        EXPECT_EQ(toString(released), "2013-11-29T10:05");

        comment_t comment;
        fromStringList(frame::parse(body(f, "COMM"), "elss"), comment);
        EXPECT_EQ(toXML("comment", comment), "<comment language=\"eng\" id=\"desc\">Hello</comment>");

        lyrics_t lyrics;
        fromStringList(frame::parse(body(f, "USLT"), "elss"), lyrics);
        EXPECT_EQ(toXML("lyrics", lyrics), "<lyrics language=\"eng\" id=\"la\">words</lyrics>");

        userText_t mood;
        fromStringList(frame::parse(body(f, "TXXX"), "ess"), mood);
        EXPECT_EQ(toXML("user", mood), "<user id=\"mood\">calm</user>");

        userURL_t home;
        // The description follows the frame's encoding byte, but the URL does not, hence s for one
        // and u for the other.
        fromStringList(frame::parse(body(f, "WXXX"), "esu"), home);
        EXPECT_EQ(toXML("link", home), "<link id=\"home\">http://example.org/</link>");

        picture_t picture;
        // The picture type is a single byte, read by c and written as the decimal "3" for the
        // front cover.
        fromStringList(frame::parse(body(f, "APIC"), "eucsb"), picture);
        EXPECT_EQ(toXML("art", picture), "<art mime=\"image/png\" id=\"cover\" type=\"3\">iVBORw0KGgphYmM=</art>");

        // 258 is 1*256 + 2, so the counter needs more than one byte.
        EXPECT_EQ(frame::parse(body(f, "PCNT"), "y"), stringList{"258"});

        popularimeter_t popularity;
        fromStringList(frame::parse(body(f, "POPM"), "ucy"), popularity);
        EXPECT_EQ(toXML("pop", popularity), "<pop><email>a@b.c</email><rating>196</rating><counter>7</counter></pop>");

        uniqueFileId_t ufid;
        fromStringList(frame::parse(body(f, "UFID"), "ub"), ufid);
        // The three bytes "ID9" split into the six-bit groups 18, 20, 16 and 57, which give SUQ5
        // with no padding.
        EXPECT_EQ(toXML("ufid", ufid), "<ufid id=\"own\">SUQ5</ufid>");
    }
}

TEST_F(taggedFiles, FfmpegMetadataFrames) {
    using namespace ID3V2;
    const frameBodies f = walkTag(s_dir + "/ffmpeg.mp3");
    ASSERT_FALSE(f.empty());
    // These frames are compared as parsed lists, before any typed value is involved, so "3/12" is
    // still one string here.
    const std::pair<const char *, const char *> texts[] = {
        {"TIT2", "T\xC3\xAFtle"}, {"TPE1", "Art"}, {"TRCK", "3/12"}, {"TCON", "Rock"}, {"TDRC", "2013"}};
    for (const auto &t : texts)
        EXPECT_EQ(frame::parse(body(f, t.first), "es+"), stringList{t.second}) << t.first;
    timestamp_t recorded;
    fromStringList(frame::parse(body(f, "TDRC"), "es+"), recorded);
    // Only the year was given to ffmpeg, so no month or day element appears.
    EXPECT_EQ(toXML("recorded", recorded), "<recorded><year>2013</year></recorded>");
}
