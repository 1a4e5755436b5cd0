/*
 * Checks the text helpers that prepare strings for JSON, HTML anchors and readable durations. Each
 * test compares whole output strings, so an extra or missing escape fails. The anchor cases cover
 * two layers: the URL is always escaped for HTML, and the flag adds a second escaping for use
 * inside a JavaScript string.
 */
#include <gtest/gtest.h>

#include "util/jsonText.h"

TEST(EscapeJSON, WritesEscapesAndKeepsOtherBytes) {
    struct Case {
        // std::string is needed because one input starts with a NUL byte, which would end a C
        // string at length zero.
        std::string in, want;
    } cases[] = {
        {"", ""},
        {"a\"b/c\\d\ne", "a\\\"b\\/c\\\\d\\ne"},
        {"\b\t\f\r", "\\b\\t\\f\\r"},
        {std::string("\x00\x01\x1f", 3), "\\u0000\\u0001\\u001f"},
        {"\x0b\x1b", "\\u000b\\u001b"},
        {"\x7f", "\x7f"},
        {"caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},
        {"plain text 123", "plain text 123"},
        {"caf\xE9\"", "caf\xEF\xBF\xBD\\\""}, // Latin-1 is no UTF-8
    };
    for (const auto &c : cases)
        EXPECT_EQ(escapeJSON(c.in), c.want) << c.in;
}

TEST(EscapeJSON, MapHoldsTheEightTwoCharacterEscapes) {
    // Comparing the whole map also catches an added entry, not just a changed one.
    const std::map<char, std::string> want = {
        {'\b', "\\b"}, {'\t', "\\t"}, {'\n', "\\n"}, {'\f', "\\f"},
        {'\r', "\\r"}, {'"', "\\\""}, {'/', "\\/"},  {'\\', "\\\\"},
    };
    EXPECT_EQ(jsonEscapeMap, want);
}

TEST(LinkifyText, BuildsAnchorWithPrefixOnlyWithoutWebScheme) {
    struct Case {
        const char *url, *want;
    } cases[] = {
        {"example.com/radio",
         R"(<a target="_blank" rel="noreferrer" href="http://example.com/radio">example.com/radio</a>)"},
        {"http://example.com/",
         R"(<a target="_blank" rel="noreferrer" href="http://example.com/">http://example.com/</a>)"},
        {"https://example.com/",
         R"(<a target="_blank" rel="noreferrer" href="https://example.com/">https://example.com/</a>)"},
        {"HTTP://Example.com",
         R"(<a target="_blank" rel="noreferrer" href="HTTP://Example.com">HTTP://Example.com</a>)"},
        {"javascript:alert(1)//http://x",
         R"(<a target="_blank" rel="noreferrer" href="http://javascript:alert(1)//http://x">javascript:alert(1)//http://x</a>)"},
        {"", R"(<a target="_blank" rel="noreferrer" href="http://"></a>)"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(linkifyText(c.url, 0), c.want) << c.url;
}

TEST(LinkifyText, EscapesTheUrlInHrefAndText) {
    // The URL appears twice in the anchor, and both copies must be escaped: a raw quote would
    // close href, and a raw angle bracket would open a tag.
    EXPECT_EQ(linkifyText("x.com/\"><script>a&b'", 0),
              "<a target=\"_blank\" rel=\"noreferrer\" href=\"http://x.com/&quot;&gt;&lt;script&gt;a&amp;b&apos;\">"
              "x.com/&quot;&gt;&lt;script&gt;a&amp;b&apos;</a>");
}

TEST(LinkifyText, FlagEscapesOnlyTheAnchorQuotesForJavaScript) {
    // The URL's own quotes have already become &quot; so only the anchor's attribute quotes
    // receive a backslash.
    EXPECT_EQ(linkifyText("http://a.b/\"q\"", 1), "<a target=\\\"_blank\\\" rel=\\\"noreferrer\\\" "
                                                  "href=\\\"http://a.b/&quot;q&quot;\\\">http://a.b/&quot;q&quot;</a>");
    // A trailing backslash must not swallow the closing quote of the JavaScript literal.
    EXPECT_EQ(linkifyText("a.b/\\", 1),
              "<a target=\\\"_blank\\\" rel=\\\"noreferrer\\\" href=\\\"http://a.b/\\\\\\\">a.b/\\\\</a>");
    EXPECT_EQ(linkifyText("a.b/\\", 0), "<a target=\"_blank\" rel=\"noreferrer\" href=\"http://a.b/\\\">a.b/\\</a>");
}

TEST(TimeString, WritesNonZeroUnitsInWords) {
    // A year is a flat 365 days here. 2147483647 seconds are 24855 whole days, which is 68 * 365 +
    // 35, with 3:14:07 left over. Units that are zero are left out, so 0 seconds gives an empty
    // text.
    struct Case {
        int seconds;
        const char *want;
    } cases[] = {
        {90061, "1 day 1 hour 1 minute 1 second"},
        {3600, "1 hour"},
        {7200, "2 hours"},
        {86400 * 365 + 172800, "1 year 2 days"},
        {59, "59 seconds"},
        {1, "1 second"},
        {0, ""},
        {60 * 61, "1 hour 1 minute"},
        {86400 * 730 + 2, "2 years 2 seconds"},
        {2147483647, "68 years 35 days 3 hours 14 minutes 7 seconds"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(timeString(c.seconds), c.want) << c.seconds;
}
