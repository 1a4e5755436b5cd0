/*
 * Checks how an HTTP request is turned into an httpRequestInfo, and which input is refused with an
 * exception instead. The HttpRequestLine tests call the parsing functions directly, without a
 * connection. The HttpRequestReader tests give a harness the request line at construction, send
 * the header lines and body as peer bytes, and step the engine with run(). After that they look at
 * done(), the parsed request and the answer, or at the text of the exception that run() let out.
 * Options set in gConfig must be in place before the bytes they govern are read.
 */
#include <chrono>
#include <gtest/gtest.h>
#include <map>
#include <poll.h>
#include <stdexcept>
#include <string>

#include "config/responseTexts.h"
#include "frontDoorHarness.h"
#include "listener/httpRequestInfo.h"
#include "runtime/logCapture.h"

namespace {

using frontDoorTest::harness;
using headerMap = std::map<std::string, std::string>;

// The length of 24 is 12 bytes for the first line, 2 for its line end and 10 for the last line,
// which has no line end. Changing the body means changing that number too.
const std::string kRobotsAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type:text/plain\r\nConnection:close\r\nContent-Length:24\r\n\r\n"
    "User-agent:*\r\nDisallow:/";

class HttpRequestReader : public frontDoorTest::configured {};

// Sends the head, runs the engine to its answer and returns the parsed request.
httpRequestInfo readRequest(harness &h, const std::string &head) {
    h.send(head);
    h.run();
    // Not a fatal assertion: gtest allows those only in functions returning void. A test whose
    // head did not complete therefore goes on and compares whatever has been parsed so far.
    EXPECT_TRUE(h.done());
    return h.engine().request();
}

// Gives the text of the exception that ends the run, so a test can compare the whole message. When
// nothing is thrown the fixed text makes that comparison fail readably. Only run() is inside the
// try, so an exception from send() is not taken for the engine's refusal.
std::string failureOf(harness &h, const std::string &bytes) {
    h.send(bytes);
    try {
        h.run();
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "no failure";
}

// A line without a protocol word counts as HTTP/1.0, and runs of blanks separate words like one
// blank. The query is split before it is decoded: "Mode=a%3Db+c" splits at its first "=" and then
// gives "a=b+c", with the plus kept. Empty items are skipped, a key without "=" gets an empty
// value, a repeated key keeps its last value, and an invalid escape such as "%zz" stays as
// written. The returned query is the raw text.
TEST(HttpRequestLine, WordsPathAndQueryAreParsed) {
    struct Case {
        const char *line;
        const char *method, *path, *protocol, *name, *version;
        headerMap query;
        const char *rawQuery;
    } cases[] = {
        {"GET /", "GET", "/", "HTTP/1.0", "HTTP", "1.0", {}, ""},
        {"GET   /stream/1/   HTTP/1.1", "GET", "/stream/1/", "HTTP/1.1", "HTTP", "1.1", {}, ""},
        {"GET /a%20b?x=1&&y&x=2 HTTP/1.0",
         "GET",
         "/a b",
         "HTTP/1.0",
         "HTTP",
         "1.0",
         {{"x", "2"}, {"y", ""}},
         "x=1&&y&x=2"},
        {"POST /admin.cgi?Mode=a%3Db+c&k=%zz HTTP/1.1",
         "POST",
         "/admin.cgi",
         "HTTP/1.1",
         "HTTP",
         "1.1",
         {{"Mode", "a=b+c"}, {"k", "%zz"}},
         "Mode=a%3Db+c&k=%zz"},
        {"GET /x?a==b ICE/", "GET", "/x", "ICE/", "ICE", "", {{"a", "=b"}}, "a==b"},
    };
    for (const Case &c : cases) {
        httpRequestInfo r;
        // Starts from a value other than 0 to show that parsing a request line clears what an
        // earlier request left here.
        r.acceptedEncodings = 3;
        EXPECT_EQ(c.rawQuery, httpRequest::parseRequestLine(c.line, r, "[DST h] ")) << c.line;
        EXPECT_EQ(c.method, r.method) << c.line;
        EXPECT_EQ(c.path, r.path) << c.line;
        EXPECT_EQ(c.protocol, r.protocol) << c.line;
        EXPECT_EQ(c.name, r.protocolName) << c.line;
        EXPECT_EQ(c.version, r.version) << c.line;
        EXPECT_EQ(c.query, r.queryParams) << c.line;
        EXPECT_EQ(0u, r.acceptedEncodings) << c.line;
    }
}

// The refused line is quoted in the exception, so it has to be cleaned first. The value of "pass",
// in either case of letters, becomes "***" up to the next "&" or "#", and the escape byte is
// dropped while the printable "[2J" after it stays. Lines fail here for having one word, more than
// three words, or a protocol without a slash.
TEST(HttpRequestLine, BadlyFormedLinesFailAndNeverShowAPassword) {
    struct Case {
        const char *line;
        const char *shown;
    } cases[] = {
        {"GET", "GET"},
        {"GET / HTTP/1.0 extra", "GET / HTTP/1.0 extra"},
        {"GET / HTTP1.0", "GET / HTTP1.0"},
        {"GET /admin.cgi?pass=secret&mode=viewxml HTTP/1.0 x", "GET /admin.cgi?pass=***&mode=viewxml HTTP/1.0 x"},
        {"GET /?PASS=a:b#c HTTP", "GET /?PASS=***#c HTTP"},
        {"GET /\x1b[2J HTTP", "GET /[2J HTTP"},
    };
    for (const Case &c : cases) {
        httpRequestInfo r;
        try {
            httpRequest::parseRequestLine(c.line, r, "[DST h] ");
            ADD_FAILURE() << c.line;
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(std::string("[DST h] Badly formed HTTP request [") + c.shown + "]", e.what());
        }
    }
}

// The result is a bit set: gzip is 1, deflate is 2, both together 3. An item counts only if it
// equals the name exactly once the blanks around it are gone, so another case, a quality suffix or
// extra bytes leave its bit unset without spoiling the items after it.
TEST(HttpRequestLine, AcceptEncodingCountsExactItemsOnly) {
    struct Case {
        const char *value;
        unsigned want;
    } cases[] = {
        {"gzip", 1},       {"gzip, deflate", 3}, {" , deflate ,, ", 2},          {"GZIP", 0},
        {"gzip;q=1.0", 0}, {"x-gzip", 0},        {"br,gzip\xc3\xa9,deflate", 2}, {"", 0},
    };
    for (const Case &c : cases) {
        httpRequestInfo r;
        r.headers["accept-encoding"] = c.value;
        httpRequest::parseAcceptEncoding(r);
        EXPECT_EQ(c.want, r.acceptedEncodings) << c.value;
    }
}

TEST_F(HttpRequestReader, HeaderKeysLowerCasedValuesTrimmedAndContinued) {
    harness h("GET /robots.txt HTTP/1.0");
    const httpRequestInfo r = readRequest(h, "No colon here\r\n"
                                             "X-A:  one \r\n"
                                             "  two\r\n"
                                             "ACCEPT-ENCODING: gzip\r\n"
                                             "Host: radio.example:8000\r\n"
                                             "x-a2: first\r\n"
                                             "X-A2: second\r\n"
                                             "\r\n");
    // A line without a colon is stored whole, under its own lower-cased text. The continuation is
    // trimmed and joined with nothing between, hence "onetwo", and the second X-A2 replaces the
    // first.
    const headerMap want = {{"no colon here", "No colon here"},
                            {"x-a", "onetwo"},
                            {"accept-encoding", "gzip"},
                            {"host", "radio.example:8000"},
                            {"x-a2", "second"}};
    EXPECT_EQ(want, r.headers);
    EXPECT_EQ(1u, r.acceptedEncodings);
    // The port is cut from the host the engine keeps, while the stored header still has it.
    EXPECT_EQ("radio.example", h.engine().host());
    EXPECT_EQ(kRobotsAnswer, h.answer());
}

// The unfinished line has to survive between two runs. If each run parsed what it had, "User-Ag"
// would become a header of its own.
TEST_F(HttpRequestReader, HeaderLineSplitOverTwoPacketsStaysOneLine) {
    harness h("GET /robots.txt HTTP/1.0");
    h.send("User-Ag");
    h.run();
    EXPECT_FALSE(h.done());
    const httpRequestInfo r = readRequest(h, "ent: VLC/3.0\r\n\r\n");
    EXPECT_EQ((headerMap{{"user-agent", "VLC/3.0"}}), r.headers);
}

TEST_F(HttpRequestReader, EmptyHeaderKeyRejectsTheConnection) {
    harness h("GET / HTTP/1.0");
    EXPECT_EQ("[DST 10.0.0.5] Connection rejected. Bad HTTP header string [: value]", failureOf(h, ": value\r\n"));
}

// The limit is the count at which the head fails, not the last one allowed: 99 different keys pass
// and the 100th fails, and with the option at 3 the third line already fails.
TEST_F(HttpRequestReader, HeaderLinesAreCountedUpToTheLimit) {
    auto head = [](int lines, bool sameKey) {
        std::string text;
        for (int i = 0; i < lines; ++i) {
            text += (sameKey ? std::string("X-Same") : "X-" + std::to_string(i)) + ": v\r\n";
        }
        return text + "\r\n";
    };
    {
        harness h("GET /robots.txt HTTP/1.0");
        EXPECT_EQ(99u, readRequest(h, head(99, false)).headers.size());
    }
    {
        harness h("GET /robots.txt HTTP/1.0");
        EXPECT_EQ("[DST 10.0.0.5] Max HTTP header lines exceeded", failureOf(h, head(100, false)));
    }
    {
        // A repeated key counts once: it replaces its value, and the head's deadline ends an endless head.
        harness h("GET /robots.txt HTTP/1.0");
        EXPECT_EQ(1u, readRequest(h, head(150, true)).headers.size());
    }
    {
        // Continuation lines count, each one making the stored head larger.
        harness h("GET /robots.txt HTTP/1.0");
        // One header line and 99 continuations make 100 counted lines, though only one key is
        // stored.
        std::string continued = "X-Long: v\r\n";
        for (int i = 0; i < 99; ++i)
            continued += "  more\r\n";
        EXPECT_EQ("[DST 10.0.0.5] Max HTTP header lines exceeded", failureOf(h, continued + "\r\n"));
    }
    gConfig.setOptionByName("maxheaderlinecount", "3");
    harness h("GET /robots.txt HTTP/1.0");
    EXPECT_EQ("[DST 10.0.0.5] Max HTTP header lines exceeded", failureOf(h, head(3, false)));
}

// The head must be complete within the inactivity limit from when it is awaited, however steadily its bytes come.
TEST_F(HttpRequestReader, TrickledHeadEndsAtItsDeadline) {
    gConfig.setOptionByName("autodumptime", "2");
    harness h("GET /robots.txt HTTP/1.0");
    const std::string line = "X-Slow: 1\r\n";
    const auto start = std::chrono::steady_clock::now();
    std::string failure;
    // Sends one byte about every 200 ms, so the peer is never silent for long and only a limit on
    // the whole head can end it. Six seconds bounds the loop if no exception comes.
    for (std::size_t i = 0; failure.empty() && std::chrono::steady_clock::now() < start + std::chrono::seconds(6);
         ++i) {
        try {
            h.send(line.substr(i % line.size(), 1));
            const timeSliceResult r = h.run();
            // The engine must ask for a timed wait no longer than the limit, or it would not be
            // called again in time if the peer fell silent.
            EXPECT_TRUE(r.hasTimeout());
            EXPECT_LE(r.timeoutSec, 2);
        } catch (const std::runtime_error &e) {
            failure = std::string("throw:") + e.what();
        }
        ::poll(nullptr, 0, 200);
    }
    // An empty failure does not start with "throw:", so this also fails when the loop ran out
    // without an exception.
    EXPECT_EQ(0u, failure.rfind("throw:", 0)) << failure;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    EXPECT_FALSE(h.done());
}

TEST_F(HttpRequestReader, OverlongHeaderLineFails) {
    gConfig.setOptionByName("maxheaderlinesize", "16");
    harness h("GET / HTTP/1.0");
    EXPECT_EQ("[DST 10.0.0.5] Protocol header line is too large - exceeds 16 bytes",
              failureOf(h, "X-Long: 0123456789abcdef\r\n"));
}

// Without a Content-Length the body is one line, kept with its line end, and later lines are left
// out of it. If no line end has come, the bytes present are taken and the request still completes
// in this run. A length of 0 completes with an empty body.
TEST_F(HttpRequestReader, PostBodyLineIsReadAfterTheBlankLine) {
    struct Case {
        std::string head;
        std::string body;
        std::string want;
    } cases[] = {
        {"Host: x\r\n\r\n", "a=1&b=2\r\nnext line\r\n", "a=1&b=2\r\n"},
        {"Host: x\r\n\r\n", "a=1&b=2", "a=1&b=2"}, // no line end: what has arrived
        {"Host: x\r\n  \r\n", "a=1\r\n", ""},      // a blank line with blanks ends the head
        {"Content-Length: 0\r\n\r\n", "", ""},
    };
    for (const Case &c : cases) {
        harness h("POST /config HTTP/1.1");
        h.send(c.head + c.body);
        h.run();
        ASSERT_TRUE(h.done()) << c.head;
        EXPECT_EQ(c.want, h.engine().request().postBody) << c.head;
        EXPECT_EQ("POST", h.engine().request().method);
    }
}

// With a length given, the body is complete by count and not by line end: 3 bytes leave the
// request waiting, and 6 more make the 9 announced.
TEST_F(HttpRequestReader, PostBodyWithContentLengthWaitsForAllOfIt) {
    harness h("POST /config HTTP/1.1");
    h.send("Content-Length: 9\r\n\r\nabc");
    h.run();
    EXPECT_FALSE(h.done());
    h.send("def=gh");
    h.run();
    ASSERT_TRUE(h.done());
    EXPECT_EQ("abcdef=gh", h.engine().request().postBody);
}

// The header line is whole but the blank line is missing, so the close has to end the engine with
// an exception and not pass for the end of the head.
TEST_F(HttpRequestReader, PeerClosingBeforeTheEndGetsNoAnswer) {
    harness h("GET / HTTP/1.0");
    h.send("Host: x\r\n");
    h.closeClient();
    EXPECT_THROW(h.run(), std::runtime_error);
}

TEST_F(HttpRequestReader, DebugLinesMaskSecretsAndDropControlBytes) {
    gConfig.setOptionByName("httpstyledebug", "1");
    std::vector<std::string> lines;
    {
        // The capture lives only in this block, so its lines are copied out before it ends.
        logCapture capture;
        // A port without listeners: the stream request this path makes ends without another line.
        harness h("GET /adm%0Ain.cgi?pass=secret&mode=viewxml HTTP/1.1", microServer::AF_PUBLIC);
        readRequest(h, "Authorization: Basic YWRtaW46c2VjcmV0\r\n"
                       "Referer: http://h/admin.cgi?sid=1&pass=top\r\n"
                       "User-Agent: corvalune-to-osva message sender [message:a\x1b[31mb]\r\n"
                       "\r\n");
        lines = capture.lines();
    }
    // An authorization value is masked entirely, but in a referer or a query only the value of
    // "pass" is. The url is logged after decoding, and the line feed from "%0A" is dropped, so a
    // request cannot start a log line of its own. The headers come before the parts of the request
    // line.
    const std::vector<std::string> want = {
        "DEBUG [DST 10.0.0.5] HTTP Header [authorization:***]",
        "DEBUG [DST 10.0.0.5] HTTP Header [referer:http://h/admin.cgi?sid=1&pass=***]",
        "DEBUG [DST 10.0.0.5] HTTP Header [user-agent:corvalune-to-osva message sender [message:a[31mb]]",
        "DEBUG [DST 10.0.0.5] HTTP Request [GET]",
        "DEBUG [DST 10.0.0.5] HTTP Url [/admin.cgi]",
        "DEBUG [DST 10.0.0.5] HTTP Query [pass=***&mode=viewxml]",
        "DEBUG [DST 10.0.0.5] HTTP Protocol [HTTP]",
        "DEBUG [DST 10.0.0.5] HTTP Version [1.1]",
    };
    EXPECT_EQ(want, lines);
}

TEST_F(HttpRequestReader, AnswerIsSentWholeThenTheConnectionCloses) {
    harness h("GET /robots.txt HTTP/1.0");
    h.send("\r\n");
    h.run();
    ASSERT_TRUE(h.done());
    EXPECT_EQ(kRobotsAnswer, h.answer());
}

} // namespace
