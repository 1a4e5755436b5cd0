/*
 * Covers process-wide flags, a sleep call, the builder of HTTP redirect responses and the tests
 * for known user agents. The redirect cases split the response at the blank line and check header
 * and body separately, or compare the entire text, so a changed byte in the wording or in
 * Content-Length shows up. Compressed bodies are unpacked with zlib directly.
 */
#include <gtest/gtest.h>

#include <zlib.h>

#include "util/globalUtils.h"

namespace {

std::string gunzip(const std::string &data) {
    z_stream z = {};
    // 31 is zlib's largest window, 15, plus 16 to accept the gzip format only.
    EXPECT_EQ(inflateInit2(&z, 31), Z_OK);
    // Z_FINISH inflates in a single call, so the whole text must fit in these 4096 bytes; a longer
    // one would not reach Z_STREAM_END.
    std::string out(4096, '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef *>(&out[0]);
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    inflateEnd(&z);
    return out;
}

// The fixed text takes 101 bytes and the link adds its own length: "/stream/1/" gives 101 + 10 =
// 111, and "/x" gives 103.
const char *const streamOneBody =
    "<html><head><title>Redirect</title></head><body>Click <a href=\"/stream/1/\">here</a> "
    "for redirect.</body></html>";

} // namespace

TEST(ProcessFlags, HoldTheLastValueSet) {
    // Holds only while nothing earlier in the process has left a flag set, which is why the test
    // ends by setting both back to 0.
    EXPECT_EQ(getKillFlag(), 0);
    EXPECT_EQ(getPostSetupFlag(), 0);
    setKillFlag(2);
    setPostSetupFlag(1);
    EXPECT_EQ(getKillFlag(), 2);
    EXPECT_EQ(getPostSetupFlag(), 1);
    setKillFlag(0);
    setPostSetupFlag(0);
}

TEST(SafeSleep, ReturnsZeroAfterAFullWait) { EXPECT_EQ(safeSleep(0, 1000), 0); }

TEST(HttpRedirect, PlainResponseIsExactBytes) {
    EXPECT_EQ(httpRedirect("/stream/1/", 0),
              std::string("HTTP/1.1 302 Found\r\nContent-Type:text/html;charset=utf-8\r\n"
                          "Location:/stream/1/\r\nContent-Length:111\r\n\r\n") +
                  streamOneBody);
}

TEST(HttpRedirect, GzipOnlyWhenTheBodyShrinks) {
    const std::string zipped = httpRedirect("/stream/1/", 1);
    const std::string head = "HTTP/1.1 302 Found\r\nContent-Type:text/html;charset=utf-8\r\nLocation:/stream/1/\r\n"
                             "Content-Encoding:gzip\r\nContent-Length:107\r\n\r\n";
    // An ASSERT, because the next line cuts the response at head.size(), and substr throws if the
    // text is shorter.
    ASSERT_EQ(zipped.substr(0, head.size()), head);
    EXPECT_EQ(gunzip(zipped.substr(head.size())), streamOneBody);

    // This body's gzip form is as long as the body itself, so it goes out plain.
    EXPECT_EQ(httpRedirect("/x", 1), "HTTP/1.1 302 Found\r\nContent-Type:text/html;charset=utf-8\r\nLocation:/x\r\n"
                                     "Content-Length:103\r\n\r\n<html><head><title>Redirect</title></head><body>"
                                     "Click <a href=\"/x\">here</a> for redirect.</body></html>");
}

TEST(HttpRedirect, LocationCannotSplitTheHeaderOrBreakOutOfTheLink) {
    // Control characters are dropped from both places, so the text after a CR LF stays on the
    // Location line. HTML escaping applies to the link alone: the header keeps & and quotes as
    // they are.
    struct Case {
        const char *location;
        const char *headerLine;
        const char *link;
    } cases[] = {
        {"/a\r\nSet-Cookie: x=1", "Location:/aSet-Cookie: x=1\r\n", "<a href=\"/aSet-Cookie: x=1\">"},
        {"/a\n\tb\x7f\x01", "Location:/ab\r\n", "<a href=\"/ab\">"},
        {"/q?a=1&b=\"><script>", "Location:/q?a=1&b=\"><script>\r\n",
         "<a href=\"/q?a=1&amp;b=&quot;&gt;&lt;script&gt;\">"},
    };
    for (const Case &c : cases) {
        const std::string response = httpRedirect(c.location, 0);
        const size_t bodyStart = response.find("\r\n\r\n") + 4;
        const std::string header = response.substr(0, bodyStart);
        EXPECT_NE(header.find(c.headerLine), std::string::npos) << header;
        // Status, Content-Type, Location, Content-Length and the blank line make five; a line
        // break let through from the location would make more.
        EXPECT_EQ(std::count(header.begin(), header.end(), '\n'), 5) << header;
        const std::string body = response.substr(bodyStart);
        EXPECT_NE(body.find(c.link), std::string::npos) << body;
        // The length counts the body after escaping, where one & has become the five bytes of
        // &amp;.
        EXPECT_NE(header.find("Content-Length:" + std::to_string(body.size()) + "\r\n"), std::string::npos);
    }
}

TEST(UserAgents, ProductClientsAreRecognisedByExactBytes) {
    // The two answers are independent. The metadata puller passes the first check only as the
    // whole string, so "/2.0" fails it, yet the message sender passes with " 1.3" appended. The
    // directory tester passes only the first, and the relay, with the name in the middle, only the
    // second. Case matters in both.
    struct Case {
        const char *agent;
        bool metadataOrTest;
        bool corvalune;
    } cases[] = {
        {"corvalune metadata puller", true, true},
        {"corvalune metadata puller/2.0", false, true},
        {"corvalune directory tester", true, false},
        {"corvalune-to-osva message sender", true, true},
        {"corvalune-to-osva message sender 1.3", true, true},
        {"winamp/5 (corvalune relay)", false, true},
        {"Corvalune Metadata Puller", false, false},
        {"vlc/3.0", false, false},
        {"", false, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(isMetadataOrTestClient(c.agent), c.metadataOrTest) << c.agent;
        EXPECT_EQ(isCorvaluneAgent(c.agent), c.corvalune) << c.agent;
    }
}
