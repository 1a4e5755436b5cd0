// The framing and fixed texts of administration answers, and the text rules of title updates.
#include "admin/adminResponse.h"
#include "admin/titleUpdate.h"

#include <gtest/gtest.h>
#include <string>

// Compression is used only when it is allowed and makes the body smaller. "abc" would grow, so it
// goes out plain even with gzip allowed, while 4000 equal characters shrink and gain the encoding
// line.
TEST(AdminResponse, FramingWithAndWithoutGzip) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type:text/xml\r\n";
    EXPECT_EQ(head + "Content-Length:3\r\n\r\nabc", adminResponse::frame(head, "abc", true)); // not smaller
    EXPECT_EQ(head + "Content-Length:3\r\n\r\nabc", adminResponse::frame(head, "abc", false));
    const std::string body(4000, 'x');
    const std::string zipped = adminResponse::frame(head, body, true);
    const std::string zipHead = head + "Content-Encoding:gzip\r\nContent-Length:";
    // Must hold before the length is parsed, since the digits are expected right after this
    // prefix.
    ASSERT_EQ(zipHead, zipped.substr(0, zipHead.size()));
    const std::size_t end = zipped.find("\r\n\r\n");
    const std::size_t length = std::stoul(zipped.substr(zipHead.size(), end - zipHead.size()));
    // The blank line takes four bytes, so the body starts at end + 4. The stated length must be
    // that of the compressed body, not 4000.
    EXPECT_EQ(zipped.size() - end - 4, length);
    EXPECT_EQ("\x1f\x8b", zipped.substr(end + 4, 2));
}

TEST(AdminResponse, TextConversions) {
    EXPECT_EQ("-12", adminResponse::intText(-12));
    EXPECT_EQ("0", adminResponse::hexText(0));
    EXPECT_EQ("3ff", adminResponse::hexText(1023));
    EXPECT_EQ("1", adminResponse::boolText(true));
    EXPECT_EQ("0", adminResponse::boolText(false));
    // An index equal to the size is already past the end and gives an empty string instead of a
    // failure.
    EXPECT_EQ("b", adminResponse::elementAt({"a", "b"}, 1));
    EXPECT_EQ("", adminResponse::elementAt({"a", "b"}, 2));
}

TEST(AdminResponse, TitleUpdateAnswer) {
    EXPECT_EQ("HTTP/1.0 200 OK\r\nContent-Length:0\r\nConnection:close\r\n\r\n",
              std::string(adminResponse::titleUpdatedResponse));
}

TEST(TitleUpdate, Utf8AndLatin1ArriveAsUtf8) {
    struct Case {
        const char *in, *want;
    };
    // Valid UTF-8 is kept as it is. A lone E9 byte is not valid UTF-8, so it is read as Latin-1
    // and becomes C3 A9. Some literals are split before the letter d because a hex escape would
    // otherwise take it as another digit.
    const Case cases[] = {
        {"Artist - Song", "Artist - Song"},
        {"caf\xE9", "caf\xC3\xA9"},     // Latin-1
        {"caf\xC3\xA9", "caf\xC3\xA9"}, // UTF-8
        {"\xC5\x81\xC3\xB3"
         "d\xC5\xBA \xE6\x9D\xB1\xE4\xBA\xAC",
         "\xC5\x81\xC3\xB3"
         "d\xC5\xBA \xE6\x9D\xB1\xE4\xBA\xAC"}, // above U+00FF: kept
        {"\xC5\x81\x01", "\xC5\x81"},           // control characters dropped from UTF-8 too
        {"a\x01\tb\r\n", "a\tb\r\n"},           // control characters dropped, tab and line ends kept
        {"", ""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.want, titleUpdate::normalise(c.in)) << c.in;
    }
}

// The marker may come after other text, but it must be the complete opening: "<?xml-ish" does not
// count. An empty agent is replaced by a fixed text and others pass unchanged.
TEST(TitleUpdate, XmlPathAndAgent) {
    EXPECT_TRUE(titleUpdate::isXmlTitle("<?xml version=\"1.0\"?><metadata/>"));
    EXPECT_TRUE(titleUpdate::isXmlTitle("junk <?xml version"));
    EXPECT_FALSE(titleUpdate::isXmlTitle("<?xml-ish"));
    EXPECT_EQ("Legacy / Unknown", titleUpdate::sourceAgent(""));
    EXPECT_EQ("ezstream/1", titleUpdate::sourceAgent("ezstream/1"));
}
