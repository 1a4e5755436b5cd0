/*
 * Tables of upstream replies pin down how a relay reads a response: status line, header lines, the
 * choice of protocol form, and the stream metadata that follows. Header lines pass through
 * takeHeadLine into a head whose map has lower-case names, and the checks on type, encoding,
 * redirect and bitrate are given plain strings or small maps built the same way. Each table is
 * walked with EXPECT macros that print the input, so one failing row is named and the remaining
 * rows still run. No sockets or shared state are involved, so the tests can run in any order.
 */
#include "source/relayResponse.h"

#include <gtest/gtest.h>
#include <string>

#include "source/protocol_relay_corvalune.h"

namespace {

using namespace relayResponse;

// A line is well formed only if something separated by a space follows the code, which is why
// "HTTP/1.0 200" is refused. Runs of spaces count as one separator. The code itself need not be a
// number: "abc" is accepted and reads as 0, and a value too large for an int is held at
// 2147483647.
TEST(RelayResponse, StatusCodesOfStatusLines) {
    struct Case {
        const char *line;
        bool wellFormed;
        int code;
    } cases[] = {
        {"HTTP/1.1 200 OK", true, 200},
        {"ICY 200 OK", true, 200},
        {"HTTP/1.0 302 Found", true, 302},
        {"HTTP/1.1 404 Not Found", true, 404},
        {"HTTP/1.1    503   Busy", true, 503},
        {"HTTP/1.1 abc x", true, 0},
        {"HTTP/1.1 99999999999999999999 x", true, 2147483647},
        {"HTTP/1.0 200", false, 0},
        {"HTTP/1.0", false, 0},
        {"", false, 0},
    };
    for (const Case &c : cases) {
        // No row expects -1, so a well-formed line that left the code unset would fail instead of
        // passing as 0.
        int code = -1;
        EXPECT_EQ(c.wellFormed, statusCode(c.line, code)) << c.line;
        if (c.wellFormed) {
            EXPECT_EQ(c.code, code) << c.line;
        }
    }
}

// Blanks around the colon are dropped, and later colons stay in the value, so a URL keeps its
// scheme and port. An empty value is allowed, but a name that is empty or only blanks makes the
// line invalid.
TEST(RelayResponse, HeaderLinesSplitAtTheFirstColon) {
    struct Case {
        const char *line;
        bool ok;
        const char *name;
        const char *value;
    } cases[] = {
        {"icy-name:My Radio", true, "icy-name", "My Radio"},
        {"Location : http://x.example:8000/a", true, "Location", "http://x.example:8000/a"},
        {"icy-genre:", true, "icy-genre", ""},
        {"nocolon", false, "", ""},
        {":value", false, "", ""},
        {" \t: value", false, "", ""},
    };
    for (const Case &c : cases) {
        std::string name, value;
        EXPECT_EQ(c.ok, splitHeaderLine(c.line, name, value)) << c.line;
        // What the outputs hold after a refused line is left open, so callers must not rely on it.
        if (c.ok) {
            EXPECT_EQ(c.name, name) << c.line;
            EXPECT_EQ(c.value, value) << c.line;
        }
    }
}

TEST(RelayResponse, HeadLinesFillTheHeadUntilTheEmptyLineOrTheLimit) {
    head h;
    const struct {
        const char *line;
        headLine verdict;
    } steps[] = {
        {"ICY 200 OK\r\n", headLine::taken}, {"Icy-Name: One\r\n", headLine::taken},
        {"icy-name:Two\n", headLine::taken}, {"no colon\r\n", headLine::badHeader},
        {" \t\r\n", headLine::ended},
    };
    // The steps share one head and depend on their order: the first line becomes the status line,
    // and the later ones are read as headers.
    for (const auto &step : steps) {
        EXPECT_EQ(step.verdict, takeHeadLine(step.line, h, 10)) << step.line;
    }
    EXPECT_EQ("ICY 200 OK", h.statusLine);
    // A repeated name replaces the earlier value, whatever its case. The extra parentheses keep
    // the preprocessor from splitting the braced list at its comma.
    EXPECT_EQ((headerMap{{"icy-name", "Two"}}), h.headers);
    EXPECT_EQ(3u, h.headerLines); // the repeat and the refused line count too

    // At the limit every further line is refused, the empty line included, and nothing more is stored.
    head full;
    // The limit of 2 counts header lines, not distinct names, and leaves out the status line. Both
    // "a" lines therefore fit, the second one setting the value to "2", and "b:3" is the first to
    // be refused although the map holds a single entry.
    takeHeadLine("HTTP/1.1 200 OK\r\n", full, 2);
    takeHeadLine("a:1\r\n", full, 2);
    takeHeadLine("a:2\r\n", full, 2);
    EXPECT_EQ(headLine::tooMany, takeHeadLine("b:3\r\n", full, 2));
    EXPECT_EQ(headLine::tooMany, takeHeadLine("\r\n", full, 2));
    EXPECT_EQ((headerMap{{"a", "2"}}), full.headers);
}

// Both headers must agree. The type is compared exactly, so another case or an added parameter
// fails, while the server value only has to contain "Tessaran/2.1" somewhere.
TEST(RelayResponse, V2FormOnlyForExactTypeAndTessaranServer) {
    struct Case {
        const char *type; // nullptr: absent
        const char *server;
        bool v2;
    } cases[] = {
        {"misc/tessaran", "Tessaran/2.1 Corvalune Server 2.6.1.28", true},
        {"misc/tessaran", "Other (Tessaran/2.1)", true},
        {"misc/tessaran; x=1", "Tessaran/2.1", false},
        {"Misc/Tessaran", "Tessaran/2.1", false},
        {"misc/tessaran", nullptr, false},
        {"misc/tessaran", "Tessaran/2.0", false},
        {"audio/mpeg", "Tessaran/2.1", false},
        {nullptr, "Tessaran/2.1", false},
    };
    for (const Case &c : cases) {
        // A fresh map for each row keeps a header of the previous row from standing in for one
        // that should be absent.
        headerMap h;
        if (c.type) {
            h["content-type"] = c.type;
        }
        if (c.server) {
            h["server"] = c.server;
        }
        EXPECT_EQ(c.v2, isTessaranUpstream(h)) << (c.type ? c.type : "-") << " / " << (c.server ? c.server : "-");
    }
}

// The match ignores case and also finds the coding inside a list such as "gzip, chunked".
TEST(RelayResponse, ChunkedBodiesAreRecognised) {
    struct Case {
        const char *value; // nullptr: absent
        bool chunked;
    } cases[] = {{"chunked", true}, {"Chunked", true}, {"gzip, chunked", true}, {"identity", false}, {nullptr, false}};
    for (const Case &c : cases) {
        headerMap h;
        if (c.value) {
            h["transfer-encoding"] = c.value;
        }
        EXPECT_EQ(c.chunked, isChunked(h)) << (c.value ? c.value : "absent");
    }
}

// The number after "sid=" in the location is compared with the one after "/stream/" in the path.
// Either marker missing means no match; a host in the location or a slash after the number makes
// no difference.
TEST(RelayResponse, OwnStatusPageNeedsTheSameStreamNumber) {
    struct Case {
        const char *location;
        const char *path;
        bool own;
    } cases[] = {
        {"/index.html?sid=1", "/stream/1", true},
        {"http://up.example:8000/index.html?sid=3", "/stream/3/", true},
        {"/index.html?sid=2", "/stream/1", false},
        {"/index.html?sid=", "/stream/x", true}, // no digits on both sides reads as 0 = 0
        {"/index.html", "/stream/1", false},
        {"/index.html?sid=1", "/live", false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.own, isOwnStatusPage(c.location, c.path)) << c.location << " " << c.path;
    }
}

// The header is in thousands of bits, so "128" gives 128000. 2147484 times 1000 is 2147484000,
// just above the largest int, and is held at 2147483647. Negative values are passed on, not raised
// to 0, so a caller has to expect them.
TEST(RelayResponse, BitratesInBitsPerSecondStayWithinAnInt) {
    struct Case {
        const char *br; // nullptr: absent
        int bps;
    } cases[] = {{"128", 128000}, {nullptr, 0}, {"abc", 0}, {"2147484", 2147483647}, {"99999999999", 2147483647},
                 {"-5", -5000}};
    for (const Case &c : cases) {
        headerMap h;
        if (c.br) {
            h["icy-br"] = c.br;
        }
        EXPECT_EQ(c.bps, bitrateBps(h)) << (c.br ? c.br : "absent");
    }
}

// The opening text brings its own bracket and space, and any path other than "/" follows the port
// unchanged, its trailing slash included.
TEST(RelayResponse, LogPrefixLeavesOutARootPath) {
    EXPECT_EQ("[RELAY up.example:8000 sid=1] ", logPrefix("[RELAY ", "up.example", 8000, "/", 1));
    EXPECT_EQ("[BACKUP 10.0.0.1:80/stream/2/ sid=7] ", logPrefix("[BACKUP ", "10.0.0.1", 80, "/stream/2/", 7));
}

// A value runs to the first "';" after its start, so a title containing that pair is cut there:
// "It';s cut" yields "It". A title with no such end is reported as malformed and not as found,
// whereas a block with neither field is simply empty.
TEST(CorvaluneRelayRules, MetadataBlocksGiveTitleAndUrl) {
    using corvaluneRelayRules::parseMetadataBlock;
    struct Case {
        // A std::string is needed because the first row ends in five zero bytes, which a C string
        // could not carry.
        std::string block;
        bool title, url, malformed;
        const char *titleText;
        const char *urlText;
    } cases[] = {
        {std::string("StreamTitle='Artist - Song';StreamUrl='http://x.example/';") + std::string(5, '\0'), true, true,
         false, "Artist - Song", "http://x.example/"},
        {"StreamUrl='http://x.example/';", false, true, false, "", "http://x.example/"},
        {"StreamTitle='It';s cut';", true, false, false, "It", ""},
        {"Nothing here", false, false, false, "", ""},
        {"StreamTitle='no end", false, false, true, "", ""},
        {"';StreamTitle='late'", true, false, false, "late'", ""}, // the first "';" lies before the title
    };
    for (const Case &c : cases) {
        const corvaluneRelayRules::metadataBlock b = parseMetadataBlock(c.block);
        EXPECT_EQ(c.title, b.titleFound) << c.block;
        EXPECT_EQ(c.url, b.urlFound) << c.block;
        EXPECT_EQ(c.malformed, b.malformed) << c.block;
        EXPECT_EQ(c.titleText, b.title) << c.block;
        EXPECT_EQ(c.urlText, b.url) << c.block;
    }
}

// Unlike the bitrate, a negative interval becomes 0, so callers need to test for only one "no
// metadata" value. The row with -2147483648 covers the lowest int, which has no positive
// counterpart.
TEST(CorvaluneRelayRules, MetaIntervalZeroOrLessMeansNoMetadata) {
    struct Case {
        const char *value; // nullptr: absent
        int interval;
    } cases[] = {{"8192", 8192}, {nullptr, 0}, {"0", 0}, {"-5", 0}, {"-2147483648", 0}, {"junk", 0}};
    for (const Case &c : cases) {
        std::map<std::string, std::string> h;
        if (c.value) {
            h["icy-metaint"] = c.value;
        }
        EXPECT_EQ(c.interval, corvaluneRelayRules::metaInterval(h)) << (c.value ? c.value : "absent");
    }
}

} // namespace
