// The shared pieces of the administration pages: sizes, listener-type icons, URL display forms, the envelope, the
// stream menu's log links, and the escapes for where outside text lands.
#include "admin/pages/pageFrame.h"

#include "admin/pages/streamView.h"

#include "config/config.h"

#include <gtest/gtest.h>
#include <string>

namespace {

// The unit goes up only when the byte count itself reaches the next power of 1024, not when the
// rounded figure does. So (1 << 20) - 1 bytes stay in KiB: 1048575 / 1024 is 1023.999, printed as
// 1024.00. TiB is the last unit, which is why the largest 64-bit value comes out as 2^64 / 2^40 =
// 16777216.00 TiB.
TEST(PageFrame, SizeToTextUsesBinaryUnits) {
    struct Case {
        uint64_t bytes;
        const char *want;
    } cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.00 KiB"},
        {(1ull << 20) - 1, "1024.00 KiB"},
        {1ull << 20, "1.00 MiB"},
        {1ull << 30, "1.00 GiB"},
        {1ull << 40, "1.00 TiB"},
        {~0ull, "16777216.00 TiB"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.want, adminPage::sizeToText(c.bytes)) << c.bytes;
}

// The titles of the icons, in order.
std::string iconTitles(const std::string &html) {
    std::string out;
    for (std::size_t at = html.find(" title=\""); at != std::string::npos; at = html.find(" title=\"", at + 1)) {
        // The search text, with its leading blank and opening quote, is 8 characters long, so the
        // title starts at + 8 and ends before the next quote.
        const std::size_t start = at + 8;
        out += (out.empty() ? "" : "|") + html.substr(start, html.find('"', start) - start);
    }
    return out;
}

// Bit 0x04 puts the relay icon in front and does not end the choice: 0x05 gives the relay title
// and then the one for 0x01. Of the rest one icon is chosen, so where bits meet the order of the
// rules shows: 0x09 and 0x0A both contain 0x08, yet 0x02 wins over it and 0x01 does not.
TEST(PageFrame, ClientTypeIconPicksTheFirstMatchingRule) {
    struct Case {
        unsigned bits;
        const char *want;
    } cases[] = {
        {0x00, "v1 Client"},
        {0x01, "v2 Client"},
        {0x05, "Relay Connection|v2 Client"},
        {0x09, "Solwen Client"},
        {0x08, "Solwen Client"},
        {0x0A, "HTML5 Client"},
        {0x10, "Icecast Client / Relay"},
        {0x28, "VLC Client"},
        {0x40, "foobar2000 Client"},
        {0x04, "Relay Connection|v1 Client"},
    };
    for (const Case &c : cases) {
        const std::string html = adminPage::clientTypeIcon(c.bits);
        EXPECT_EQ(c.want, iconTitles(html)) << c.bits;
        EXPECT_NE(std::string::npos, html.find("<img border=\"0\" src=\"data:image/png;base64,")) << c.bits;
    }
}

TEST(PageFrame, StreamUrlDisplayForm) {
    struct Case {
        const char *url, *want;
    } cases[] = {
        {"http://host:8000/stream/1/", "host:8000/stream/1"}, {"http://host:8000/", "host:8000/"},
        {"https://host/stream/2/", "https://host/stream/2"},  {"host/stream/", "host/stream"},
        {"http://a/b?x=1&y=<2>", "a/b?x=1&amp;y=&lt;2&gt;"},  {"HTTP://host/", "HTTP://host/"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.want, adminPage::streamURL(c.url)) << c.url;
}

// Two bytes stay plain although gzip is allowed, since gzip's own header and trailer are already
// longer than that. The last argument only decides whether a blank follows "Content-Length:".
TEST(PageFrame, EnvelopeCompressesOnlyWhenSmallerAndWritesEitherLengthLine) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type:text/html;charset=utf-8\r\n";
    EXPECT_EQ(head + "Content-Length: 2\r\n\r\nab", adminPage::envelope("ab", true, adminPage::lengthLine::withBlank));
    EXPECT_EQ(head + "Content-Length:2\r\n\r\nab", adminPage::envelope("ab", true, adminPage::lengthLine::noBlank));
    const std::string big(5000, 'x');
    const std::string zipped = adminPage::envelope(big, true, adminPage::lengthLine::withBlank);
    // The compressed length depends on the compression library, so the head is checked up to the
    // number and the size only against the plain text.
    EXPECT_EQ(0u, zipped.find(head + "Content-Encoding:gzip\r\nContent-Length: "));
    EXPECT_LT(zipped.size(), big.size());
    EXPECT_EQ(head + "Content-Length: 5000\r\n\r\n" + big,
              adminPage::envelope(big, false, adminPage::lengthLine::withBlank));
}

TEST(PageFrame, StreamMenuHidesTheLogLinksOnlyForAnOwnNonEmptyAdminPassword) {
    gConfig.setOptionByName("streamadminpassword_2", "");
    gConfig.setOptionByName("streamadminpassword_3", "own");
    const std::string log = "<a href=\"admin.cgi?sid=N&mode=viewlog\">Log</a>";
    // Replaces the first capital N, which is the placeholder after "sid="; a link text with an
    // earlier N would break this.
    auto withSid = [](std::string text, const char *n) { return text.replace(text.find('N'), 1, n); };
    // Stream 1 has no password line of its own and stream 2 an empty one: both keep the link.
    // Stream 3 loses it but keeps the rest of its menu, here the ban list.
    EXPECT_NE(std::string::npos, adminPage::streamMenu(1).find(withSid(log, "1")));
    EXPECT_NE(std::string::npos, adminPage::streamMenu(2).find(withSid(log, "2")));
    EXPECT_EQ(std::string::npos, adminPage::streamMenu(3).find("mode=viewlog"));
    EXPECT_NE(std::string::npos,
              adminPage::streamMenu(3).find("<a href=\"admin.cgi?sid=3&mode=viewban\">Ban List</a>"));
    gConfig.resetAll();
}

TEST(PageFrame, OutsideTextIsEscapedForWhereItLands) {
    struct Case {
        const char *in, *script, *href;
    } cases[] = {
        {"plain", "plain", "http://plain"},
        {"a'b\"c\\d", "a\\'b\\\"c\\\\d", "http://a&apos;b&quot;c\\d"},
        {"</script>\r\n", "\\x3c/script>\\r\\n", "http://&lt;/script&gt;\r\n"},
        {"javascript:alert(1)//http://x", "javascript:alert(1)//http://x", "http://javascript:alert(1)//http://x"},
        {"HTTPS://ok/?a&b", "HTTPS://ok/?a&b", "HTTPS://ok/?a&amp;b"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.script, adminPage::scriptString(c.in)) << c.in;
        EXPECT_EQ(c.href, adminPage::webHref(c.in)) << c.in;
    }
    EXPECT_EQ("<a target=\"_blank\" rel=\"noreferrer\" href=\"http://x/\">X</a>",
              adminPage::outsideLink("http://x/", "X"));
}

TEST(PageFrame, FrameHeadCarriesTitleMenuAndHeadExtra) {
    adminPage::frame f;
    f.pageName = "Server Summary";
    f.headExtra = "<meta http-equiv=\"refresh\"content=\"5; url=admin.cgi?sid=0\">";
    // The kind is left at its default here, which gives the server title and menu; the extra head
    // text must land directly before the closing head tag.
    const std::string server = adminPage::frameHead(f);
    EXPECT_EQ(0u, server.find("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\""));
    EXPECT_NE(std::string::npos,
              server.find("<title>Corvalune Server Administrator</title><link href=\"index.css\" rel=\"stylesheet\" "
                          "type=\"text/css\"><meta http-equiv=\"refresh\"content=\"5; url=admin.cgi?sid=0\"></head>"));
    EXPECT_NE(std::string::npos, server.find("<font class=\"logo\">&nbsp;Corvalune Server Summary</font>"));
    EXPECT_NE(std::string::npos, server.find("<a href=\"admin.cgi?mode=viewlog&server=1&viewlog=tail\">Tailing</a>"));
    // The same frame is turned into a stream's, so the title changes and the logout link carries
    // the sid.
    f.kind = adminPage::frameKind::stream;
    f.sid = 4;
    f.headExtra.clear();
    const std::string stream = adminPage::frameHead(f);
    EXPECT_NE(std::string::npos, stream.find("<title>Corvalune Administrator</title>"));
    EXPECT_NE(std::string::npos, stream.find("<a href=\"index.html?sid=4\">Admin Logout</a>"));
}

} // namespace

namespace {

TEST(StreamView, FormatTextAndListenerLimitShown) {
    struct Case {
        const char *type, *want;
    } cases[] = {
        {"audio/mpeg", "MP3"},
        {"audio/aacp", "HE-AAC"},
        {"audio/ogg", "OGG Vorbis"},
        {"application/ogg", "OGG Vorbis"},
        {"video/qxv", "QXV"},
        {"", "unknown"},
        {"audio/x<y>", "audio/x&lt;y&gt;"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.want, adminPage::formatText(c.type)) << c.type;
    // A stream limit of 0 means none of its own and shows the server's; otherwise the smaller of
    // the two is shown, so 500 under a server limit of 100 gives 100.
    gConfig.setOptionByName("maxuser", "100");
    EXPECT_EQ(100u, adminPage::maxListenersShown(0));
    EXPECT_EQ(50u, adminPage::maxListenersShown(50));
    EXPECT_EQ(100u, adminPage::maxListenersShown(100));
    EXPECT_EQ(100u, adminPage::maxListenersShown(500));
    gConfig.resetAll();
    EXPECT_EQ(32u, adminPage::maxListenersShown(0));
}

} // namespace
