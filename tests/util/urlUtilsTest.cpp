/*
 * Checks percent-encoding, decoding, query strings and URL records against exact expected text.
 * Many of the tests loop over a table and print the input beside a failed check, so the broken row
 * can be found. Two decoders are held to opposite rules: the lenient one keeps what it cannot
 * decode, while the form decoder throws and names a position. The record test builds on the rest,
 * since a URL's text is joined from parts that are escaped separately.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "util/urlUtils.h"

using urlUtils::queryPair;

namespace {

struct TextCase {
    std::string in;
    std::string want;
};

// The fallback text matches none of the expected messages, so a call that fails to throw shows up
// as a plain mismatch.
std::string formDecodeError(const std::string &in) {
    try {
        urlUtils::formDecodeTHROW(in);
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "(no error)";
}

} // namespace

TEST(UrlEncode, EscapesAllButUnreservedWithUpperCaseHex) {
    // The NUL row builds its string by count, because the literal "\0" would convert to an empty
    // string.
    const TextCase cases[] = {
        {"a b/c~", "a%20b%2Fc~"}, {"\xE9", "%E9"},    {"-_.~", "-_.~"}, {"*", "%2A"},
        {"AZaz09", "AZaz09"},     {"\r\n", "%0D%0A"}, {"", ""},         {std::string(1, '\0'), "%00"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(urlUtils::urlEncode(c.in), c.want) << c.in;
}

TEST(UrlEscapeUnsafe, EscapesOnlyUnsafeAndReservedBytes) {
    const TextCase cases[] = {
        {"a b&c", "a%20b%26c"},
        {"~*", "~*"},
        {"\xE9\t", "\xE9\t"},
        {"<%>", "%3C%25%3E"},
        {";/?:@=+$,", "%3B%2F%3F%3A%40%3D%2B%24%2C"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(urlUtils::escapeUnsafe(c.in), c.want) << c.in;
}

// "%4%41" must stay whole: starting again at the second percent sign would decode "%41" and give
// "%4A". A plus sign stays a plus here, while the form decoder turns it into a space.
TEST(UrlDecode, DecodesLenientlyKeepingBrokenEscapes) {
    const TextCase cases[] = {
        {"%41%62", "Ab"}, {"%zz", "%zz"},   {"%4", "%4"},   {"100%", "100%"},       {"%4%41", "%4%41"},
        {"%4g", "%4g"},   {"%%41", "%%41"}, {"a+b", "a+b"}, {"%e9%C3", "\xE9\xC3"}, {"%00", std::string(1, '\0')},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(urlUtils::urlDecode(c.in), c.want) << c.in;
}

TEST(UrlFormDecode, DecodesStrictlyOrThrowsWithPosition) {
    EXPECT_EQ(urlUtils::formDecodeTHROW("a+b%21"), "a b!");
    EXPECT_EQ(urlUtils::formDecodeTHROW("%7e%7E"), "~~");
    // Positions count from zero. In "%4x" the x at index 2 is reported; in "ab%4" the input ends
    // too soon, so the position is its length, 4.
    const TextCase errors[] = {
        {"%4x", "Bad data encoding. Expected hex digit at position 2"},
        {"%x4", "Bad data encoding. Expected hex digit at position 1"},
        {"ab%4", "Bad data encoding. Incomplete escape sequence at position 4"},
        {"ab%", "Bad data encoding. Incomplete escape sequence at position 3"},
    };
    for (const auto &c : errors)
        EXPECT_EQ(formDecodeError(c.in), c.want) << c.in;
}

TEST(UrlQuery, ParseSplitsAtAmpersandAndFirstEquals) {
    // An empty piece between ampersands yields an empty pair, but a trailing ampersand adds none:
    // "a&&b=" gives three pairs, "a=1&" only one.
    struct Case {
        std::string in;
        std::vector<std::pair<std::string, std::string>> want;
    } cases[] = {
        {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
        {"a&&b=", {{"a", ""}, {"", ""}, {"b", ""}}},
        {"a=1&", {{"a", "1"}}},
        {"x=1=2", {{"x", "1=2"}}},
        {"k%20y=v+%26", {{"k y", "v+&"}}},
        {"", {}},
    };
    for (const auto &c : cases) {
        // The leftover pair shows that parseQuery replaces what the vector held instead of
        // appending to it.
        std::vector<queryPair> out = {queryPair("stale", "pair")};
        urlUtils::parseQuery(c.in, out);
        std::vector<std::pair<std::string, std::string>> got;
        for (const auto &p : out)
            got.emplace_back(p.key, p.value);
        EXPECT_EQ(got, c.want) << c.in;
        EXPECT_EQ(urlUtils::parseQueryVector(c.in).size(), c.want.size());
    }
}

TEST(UrlQuery, PairTextEscapesKeyAndValue) {
    // An empty value loses its equals sign as well, so "k" and "k=" parse to pairs that are
    // written alike.
    EXPECT_EQ(urlUtils::queryPairText(queryPair("k", "")), "k");
    EXPECT_EQ(urlUtils::queryPairText(queryPair("a b", "x&y")), "a%20b=x%26y");
    EXPECT_EQ(urlUtils::queryPairText(queryPair("n", "1=2+3%")), "n=1%3D2%2B3%25");
    EXPECT_EQ(urlUtils::queryText({}), "");
    EXPECT_EQ(urlUtils::queryText({queryPair("x", "1"), queryPair("y", "2")}), "x=1&y=2");
}

TEST(UrlQuery, PairTextEscapesControlBytesSoRequestLinesCannotBeSplit) {
    EXPECT_EQ(urlUtils::queryPairText(queryPair("a\r\nb", "c\x7F\t")), "a%0D%0Ab=c%7F%09");
    EXPECT_EQ(urlUtils::queryPairText(queryPair("\xE9", "~")), "\xE9=~");
}

TEST(UrlRecord, TextFormsEscapeEachPartByItsOwnRules) {
    urlUtils::url u;
    u.scheme = "http";
    u.host = "h";
    EXPECT_EQ(u.authorityText(), "h");
    u.userInfo = "u:p";
    u.port = "8000";
    EXPECT_EQ(u.authorityText(), "u:p@h:8000");
    // An at sign inside the user info has to be escaped, or it would read as the end of that part;
    // the colon in "u:p" above stays.
    u.userInfo = "u s@r";
    EXPECT_EQ(u.authorityText(), "u%20s%40r@h:8000");

    u.path = "/a b/c;d";
    EXPECT_EQ(u.pathAndQueryText(), "/a%20b/c;d");
    u.path = "/x\r\n";
    EXPECT_EQ(u.pathAndQueryText(), "/x%0D%0A");
    // The path is set back because the checks below join it with the query and the authority built
    // earlier.
    u.path = "/a b/c;d";
    u.query = {queryPair("x", "1"), queryPair("y", "2")};
    EXPECT_EQ(u.pathAndQueryText(), "/a%20b/c;d?x=1&y=2");
    EXPECT_EQ(u.toString(), "http://u%20s%40r@h:8000/a%20b/c;d?x=1&y=2");
}

TEST(UrlCharSets, HoldTheirDocumentedBytes) {
    EXPECT_EQ(urlUtils::unsafeChars.size(), 14u);
    EXPECT_EQ(urlUtils::reservedChars.size(), 10u);
    EXPECT_EQ(urlUtils::markChars.size(), 9u);
    // 14 unsafe and 10 reserved characters make 24, so the two sets share none.
    EXPECT_EQ(urlUtils::unsafeOrReservedChars.size(), 24u);
    EXPECT_EQ(urlUtils::unreserved2396Chars.size(), 71u);
    EXPECT_EQ(urlUtils::unreserved3986Chars.size(), 66u);
    EXPECT_EQ(urlUtils::hexEscape(0x0A), "%0A");
    EXPECT_EQ(urlUtils::escapeIfIn('a', urlUtils::charSet("a")), "%61");
    EXPECT_EQ(urlUtils::escapeUnlessIn('a', urlUtils::charSet("a")), "a");
}
