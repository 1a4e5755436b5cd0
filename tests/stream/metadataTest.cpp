/*
 * Checks the conversions between plain v1 titles and XML metadata documents in both directions,
 * the readers that pull single values and coming titles out of a document, and the map that
 * collects tags before writing one. Expected documents are compared byte for byte through doc(),
 * so escaping, element order and the repair of bad bytes all count. Malformed input is expected to
 * surface as the XML parser's message, not as a default value.
 */
#include "stream/metadata.h"
#include "stream/metadataMap.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><metadata>";
const std::string tail = "</metadata>";

std::string doc(const std::string &items) { return head + items + tail; }

// Takes a plain function pointer, so one loop can run different readers. A call that does not
// throw yields "no error", which then fails the comparison with readable text.
std::string errorOf(void (*call)(const std::string &), const std::string &document) {
    try {
        call(document);
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "no error";
}

} // namespace

TEST(Metadata_FromV1Title, ExactDocumentsForAwkwardTitles) {
    // Some literals are split in two because a hex escape swallows following hex digits: "\x01"
    // directly before "c" would be read as a single escape.
    struct Case {
        // An empty title still writes an empty TIT2 element, while one of spaces only writes none.
        std::string title;
        std::string url;
        // When the pattern does not match, the extension is cut first and the directories
        // afterwards: "D:\\music\\track.mp3" gives "track", and "a.b/c" gives "a", because the cut
        // at the dot already removes the slash.
        std::string pattern;
        std::string want;
    } cases[] = {
        {"Artist - Song", "", "%N", doc("<TIT2>Artist - Song</TIT2>")},
        {"Tom & Jerry <\"Live\"> 'x'", "", "%N",
         doc("<TIT2>Tom &amp; Jerry &lt;&quot;Live&quot;&gt; &apos;x&apos;</TIT2>")},
        {"Caf\xC3\xA9 \xE2\x82\xAC", "", "%N", doc("<TIT2>Caf\xC3\xA9 \xE2\x82\xAC</TIT2>")},
        // Not UTF-8: repaired as Latin-1, its control bytes dropped.
        {"\xE9", "", "%N", doc("<TIT2>\xC3\xA9</TIT2>")},
        {"\xE9\x01x\x1F", "", "%N", doc("<TIT2>\xC3\xA9x</TIT2>")},
        // Valid UTF-8 keeps tab, line feed and carriage return inside, but no other control character, so the
        // document stays well-formed XML.
        {"a\tb\x01"
         "c",
         "", "%N", doc("<TIT2>a\tbc</TIT2>")},
        {"  Song  ", "", "%N", doc("<TIT2>Song</TIT2>")},
        {"", "", "%N", doc("<TIT2></TIT2>")},
        {"", "example/x", "%N", doc("<TIT2></TIT2><URL>http://example/x</URL>")},
        {"   ", "", "%N", doc("")},
        {"   ", "http://a.b/?x=1&y=2", "%N", doc("<URL>http://a.b/?x=1&amp;y=2</URL>")},
        {"T", "HTTP://X", "%N", doc("<TIT2>T</TIT2><URL>http://HTTP://X</URL>")},
        {"T", "https://x", "%N", doc("<TIT2>T</TIT2><URL>http://https://x</URL>")},
        {"A - B", "", "%R - %N", doc("<TIT2>B</TIT2><TPE1>A</TPE1>")},
        // A title the pattern does not match falls back to its base name.
        {"D:\\music\\track.mp3", "", "%N (%Y)", doc("<TIT2>track</TIT2>")},
        {"a.b/c", "", "%N (%Y)", doc("<TIT2>a</TIT2>")},
        {"x & y", "", "%N (%Y)", doc("<TIT2>x &amp; y</TIT2>")},
        // A base name or URL that is not UTF-8, or holds control bytes, is repaired the same way: one such byte
        // would make the whole document unreadable.
        {"\xE9t\xE9", "", "%N (%Y)", doc("<TIT2>\xC3\xA9t\xC3\xA9</TIT2>")},
        {"a\x01"
         "b",
         "", "%N (%Y)", doc("<TIT2>ab</TIT2>")},
        {"T", "caf\xE9/\xBA", "%N", doc("<TIT2>T</TIT2><URL>http://caf\xC3\xA9/\xC2\xBA</URL>")},
        // An overlong "/" is no UTF-8: read as Latin-1 it cuts no base name. An encoded surrogate is read as Latin-1
        // too, its C1 control byte shown as "?".
        {"a\xC0\xAF"
         "b",
         "", "%N (%Y)",
         doc("<TIT2>a\xC3\x80\xC2\xAF"
             "b</TIT2>")},
        {"x\xED\xA0\x80", "", "%N", doc("<TIT2>x\xC3\xAD\xC2\xA0?</TIT2>")},
        {"T",
         "a\x01"
         "b\tc",
         "%N", doc("<TIT2>T</TIT2><URL>http://ab\tc</URL>")},
    };
    for (const Case &c : cases)
        EXPECT_EQ(metadata::fromV1Title(c.title, c.url, c.pattern), c.want) << c.title;
}

TEST(Metadata_ToV1Title, JoinsArtistAndTitleAndAddsTheUrl) {
    // The " - " appears only when artist and title both have text, so an empty TPE1 leaves just
    // "B". Quotes and semicolons inside a title are written as they are, without escaping.
    struct Case {
        std::string items;
        std::string wantV1;
        // The song title is the same joined text without the StreamTitle wrapper and without the
        // URL.
        std::string wantSong;
    } cases[] = {
        {"<TPE1>A</TPE1><TIT2>B</TIT2>", "StreamTitle='A - B';", "A - B"},
        {"<TPE1>A</TPE1>", "StreamTitle='A';", "A"},
        {"<TIT2>B</TIT2>", "StreamTitle='B';", "B"},
        {"", "StreamTitle='';", ""},
        {"<TPE1></TPE1><TIT2>B</TIT2><URL>x</URL>", "StreamTitle='B';StreamUrl='http://x';", "B"},
        {"<TIT2>It&apos;s; &amp; more</TIT2><URL>http://y/</URL>", "StreamTitle='It's; & more';StreamUrl='http://y/';",
         "It's; & more"},
        {"<TIT2>\xC3\xA9t\xC3\xA9</TIT2>", "StreamTitle='\xC3\xA9t\xC3\xA9';", "\xC3\xA9t\xC3\xA9"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(metadata::toV1Title(doc(c.items)), c.wantV1) << c.items;
        EXPECT_EQ(metadata::toSongTitle(doc(c.items)), c.wantSong) << c.items;
    }
    // A document with another root has no items.
    EXPECT_EQ(metadata::toV1Title("<other><TIT2>B</TIT2></other>"), "StreamTitle='';");
}

TEST(Metadata_ToV1Title, RoundTripOfAV1TitleKeepsItsText) {
    for (const std::string title : {"Tom & Jerry", "It's \"x\" <y>", "\xC3\xA9l\xC3\xA8ve - Chanson"}) {
        const metadataDocument d = metadata::fromV1Title(title, "host/p?a=1&b=2", "%N");
        EXPECT_EQ(metadata::toV1Title(d), "StreamTitle='" + title + "';StreamUrl='http://host/p?a=1&b=2';");
    }
}

TEST(Metadata_Readers, MalformedDocumentsThrowTheParserText) {
    // The unary plus turns each lambda into a function pointer. Lambdas have distinct types, and
    // the list needs a single one. The defaults passed here must not hide a broken document.
    for (auto call : {+[](const std::string &d) { metadata::toV1Title(d); },
                      +[](const std::string &d) { metadata::toSongTitle(d); },
                      +[](const std::string &d) { metadata::getXMLValue("TENC", d, "x"); },
                      +[](const std::string &d) { metadata::get_nextSongs(d, {"keep"}, false); }}) {
        EXPECT_EQ(errorOf(call, ""), "[XML] no element found at line 1");
        EXPECT_EQ(errorOf(call, "not xml"), "[XML] syntax error at line 1");
        EXPECT_EQ(errorOf(call, "<metadata>\n<TIT2>x</metadata>"), "[XML] mismatched tag at line 2");
    }
}

TEST(Metadata_GetXMLValue, DefaultOnlyWhenTheElementIsMissing) {
    const std::string d = doc("<TENC></TENC><DJ> Bob </DJ><extension><soon>Next &amp; up</soon></extension>");
    // An element that is present but empty gives the empty string, not the default.
    EXPECT_EQ(metadata::getXMLValue("TENC", d, "old"), "");
    EXPECT_EQ(metadata::getXMLValue("DJ", d, "old"), "Bob");
    EXPECT_EQ(metadata::getXMLValue("IRC", d, "old"), "old");
    // A slash steps into a child element, and entities are decoded in the result.
    EXPECT_EQ(metadata::getXMLValue("extension/soon", d, "old"), "Next & up");
    EXPECT_EQ(metadata::getXMLValue("extension/none", d, "old"), "old");
}

TEST(Metadata_NextSongs, TitlesBySeqAndTheFallback) {
    const std::vector<std::string> fallback = {"kept"};
    const std::string seq123 = doc("<extension><title seq=\"1\">one</title><title seq=\"2\">two</title>"
                                   "<title seq=\"3\">three</title></extension>");
    // Without the flag, titles from seq 2 onwards are returned, seq 1 being left out. With it,
    // this document gives an empty list, and the fallback is not used because titles are present.
    EXPECT_EQ(metadata::get_nextSongs(seq123, fallback, false), (std::vector<std::string>{"two", "three"}));
    EXPECT_EQ(metadata::get_nextSongs(seq123, fallback, true), std::vector<std::string>{});

    // " +2" still reads as 2, whereas "junk" and a missing seq are passed over. With the flag set
    // only "two" is returned, not the title with seq 3.
    const std::string seq2first = doc("<extension><title seq=\" +2\">two</title><title seq=\"3\">x</title>"
                                      "<title seq=\"junk\">y</title><title>z</title></extension>");
    EXPECT_EQ(metadata::get_nextSongs(seq2first, fallback, true), std::vector<std::string>{"two"});
    EXPECT_EQ(metadata::get_nextSongs(seq2first, fallback, false), (std::vector<std::string>{"two", "x"}));

    // The fallback is returned when the document has no title elements, even if an extension
    // element exists.
    EXPECT_EQ(metadata::get_nextSongs(doc("<extension><soon>s</soon></extension>"), fallback, false), fallback);
    EXPECT_EQ(metadata::get_nextSongs(doc(""), fallback, true), fallback);
}

TEST(Metadata_FromFilename, TitleOfTheNameOrTheNameItself) {
    // The result is plain text and not XML, so "&" stays unescaped. The extension is kept, outer
    // spaces are trimmed, and bytes that are not UTF-8 are read as Latin-1.
    struct Case {
        std::string name;
        std::string want;
    } cases[] = {
        {"  Some Song.mp3 ", "Some Song.mp3"}, {"   ", ""},        {"", ""},
        {"\xE9t\xE9", "\xC3\xA9t\xC3\xA9"},    {"a & b", "a & b"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(metadata::fromFilename(c.name), c.want) << c.name;
}

TEST(Metadata_Latin1ToUTF8, EveryByteClass) {
    std::string all;
    // The counter is an int because an eight-bit one would wrap before reaching 256 and the loop
    // would not end.
    for (int b = 0; b < 256; ++b)
        all += static_cast<char>(b);
    // Below 0x20 only tab, line feed and carriage return survive. 0x7F is kept, as the next loop
    // runs up to 0x80.
    std::string want = "\t\n\r";
    for (int b = 0x20; b < 0x80; ++b)
        want += static_cast<char>(b);
    // Upper bytes become two: 0xE9 gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9. The range 0x80 to
    // 0x9F is encoded as well here, unlike in a v1 title, where such a byte turns into "?".
    for (int b = 0x80; b < 0x100; ++b) {
        want += static_cast<char>(0xC0 | (b >> 6));
        want += static_cast<char>(0x80 | (b & 0x3F));
    }
    EXPECT_EQ(latin1ToUTF8(all), want);
    EXPECT_EQ(latin1ToUTF8(""), "");
}

TEST(MetadataMap, LookupsReplayGainAndDocument) {
    metadata::metadataMap m;
    EXPECT_TRUE(m.lacksTitle());
    m.add("TIT2", std::string("Tom & Jerry"));
    // Two entries share the key TXXX. A lookup by key returns the first one added, while the
    // replay gain is found by its id and read as a number despite the " dB" behind it.
    m.add("TXXX", metadata::userText{"other", "1"});
    m.add("TXXX", metadata::userText{"REPLAYGAIN_TRACK_GAIN", "-6.5 dB"});
    m.add("TPE1", std::string("A"));
    EXPECT_FALSE(m.lacksTitle());
    EXPECT_EQ(m.text("TIT2"), "Tom & Jerry");
    EXPECT_EQ(m.text("TXXX"), "1");
    EXPECT_EQ(m.text("TALB"), "");
    EXPECT_DOUBLE_EQ(m.trackReplayGain(), -6.5);
    // Elements come out in key order, so TPE1 precedes TXXX although it was added last. Entries
    // with the same key keep the order in which they were added.
    EXPECT_EQ(m.toDocument(), doc("<TIT2>Tom &amp; Jerry</TIT2><TPE1>A</TPE1><TXXX id=\"other\">1</TXXX>"
                                  "<TXXX id=\"REPLAYGAIN_TRACK_GAIN\">-6.5 dB</TXXX>"));

    // The copy owns its entries: clearing the original must not empty it. A cleared map reports a
    // replay gain of 0.
    const metadata::metadataMap copy = m;
    m.clear();
    EXPECT_TRUE(m.empty());
    EXPECT_DOUBLE_EQ(m.trackReplayGain(), 0);
    EXPECT_EQ(copy.text("TPE1"), "A");
}
