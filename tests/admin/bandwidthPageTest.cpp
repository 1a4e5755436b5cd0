// The bandwidth page: the totals with their per-day estimates, the category table and the refresh element.
#include "admin/feeds/bandwidthPage.h"

#include "admin/pages/pageFrame.h"

#include <gtest/gtest.h>
#include <string>

namespace {

// Code n holds n KiB, so a figure on the page points to the counter behind it. Counter 0 is set to
// 3 MiB and counter 16 to nothing, which leaves no two counters with the same value.
serverFeeds::bandwidthFacts counters(long runningTime) {
    serverFeeds::bandwidthFacts f;
    for (int code = 0; code < 24; ++code)
        f.counter[code] = 1024u * static_cast<uint64_t>(code);
    f.counter[0] = 3u << 20;
    f.counter[16] = 0;
    f.runningTime = runningTime;
    return f;
}

TEST(BandwidthPage, EstimatesOnlyWithTrafficAndTime) {
    struct Case {
        uint64_t bytes;
        long seconds;
        std::string want;
    };
    // The rate is cut to whole bytes per second before it is scaled to a day. For 1000 bytes in 7
    // seconds that is 142, and 142 * 86400 = 12268800 bytes, or 11.70 MiB. With no time passed or
    // no bytes counted the estimate is left out, which also avoids a division by zero.
    const Case cases[] = {
        {3u << 20, 86400, "3.00 MiB (~2.97 MiB / day)"}, // 36 B a second, in whole bytes, times a day
        {3u << 20, 3600, "3.00 MiB (~71.93 MiB / day)"},
        {1000, 7, "1000 B (~11.70 MiB / day)"},
        {3u << 20, 0, "3.00 MiB"},
        {0, 86400, "0 B"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.want, bandwidthPage::amountWithEstimate(c.bytes, c.seconds)) << c.bytes << " " << c.seconds;
}

TEST(BandwidthPage, FrameTotalsAndCategories) {
    const std::string page = bandwidthPage::body(counters(3600), 0);
    EXPECT_EQ(0u, page.find("<!DOCTYPE HTML PUBLIC"));
    EXPECT_NE(std::string::npos, page.find("<title>Corvalune Server Administrator</title>"));
    EXPECT_NE(std::string::npos, page.find("&nbsp;Corvalune Server Bandwidth Usage</font>"));
    EXPECT_EQ(std::string::npos, page.find("http-equiv"));
    const std::size_t style = page.find("<style type=\"text/css\">.s,.t,.st{border-style:solid;");
    ASSERT_NE(std::string::npos, style);
    EXPECT_LT(page.find("Server Logout"), style) << "the style follows the server menu";
    // Received is 17 KiB over 3600 seconds: 17408 / 3600 is cut to 4 bytes a second, and 4 * 86400
    // = 345600 bytes, or 337.50 KiB. Sent is zero and so has no estimate.
    EXPECT_NE(
        std::string::npos,
        page.find("<td align=\"center\" class=\"tsp\">Total: <b>3.00 MiB (~71.93 MiB / day)</b>&nbsp;&nbsp;&nbsp;|"
                  "&nbsp;&nbsp;&nbsp;Sent: <b>0 B</b>&nbsp;&nbsp;&nbsp;|&nbsp;&nbsp;&nbsp;Received: <b>17.00 KiB "
                  "(~337.50 KiB / day)</b></td>"));
    // Groups in order, each total in bold, members without estimates.
    const char *order[] = {"Total Client Data Sent",
                           "v2 Client(s)",
                           "v1 Client(s)",
                           "Total Source Data Received",
                           "Total Source Data Sent",
                           "Total Relay Data Received",
                           "Handshaking",
                           "Total Web Page, XML and Resoures&nbsp;&nbsp;",
                           "Public (e.g. /stats or index.html)",
                           "Private (e.g. /admin.cgi pages)",
                           "Total Other",
                           "Flash Policy Server",
                           "v2 Relay(s) Sent",
                           "YP Sent",
                           "YP Received"};
    // The search starts at the style element, so the menu before it cannot supply a match. Each
    // label is then looked for from the position of the previous one, which makes a wrong order
    // fail.
    std::size_t at = style;
    for (const char *label : order) {
        const std::size_t next = page.find(label, at);
        ASSERT_NE(std::string::npos, next) << label;
        at = next;
    }
    EXPECT_NE(std::string::npos, page.find("<tr class=\"infh\"><td class=\"t\">&nbsp;Total Client Data Sent</td><td "
                                           "class=\"st\"><b>21.00 KiB</b></td></tr>"));
    EXPECT_NE(std::string::npos, page.find("v2 Client(s)</td><td class=\"s\">8.00 KiB</td></tr>"));
    EXPECT_NE(std::string::npos, page.find("YP Received</td><td class=\"s\">15.00 KiB</td></tr>"));
    const std::string end = "</td></tr></table></div></body></html>";
    const std::size_t close = page.find(end);
    ASSERT_NE(std::string::npos, close);
    // Compares everything after the closing html tag, so the uptime script must follow it exactly
    // and nothing may come after the script.
    EXPECT_EQ(adminPage::serverUptimeScript(false), page.substr(close + end.size()));
}

TEST(BandwidthPage, RefreshElement) {
    struct Case {
        int refresh;
        std::string want;
    };
    const Case cases[] = {
        {0, ""},
        {-3, ""},
        {30, "<link href=\"index.css\" rel=\"stylesheet\" type=\"text/css\"><meta http-equiv=\"refresh\"content=\"30; "
             "url=admin.cgi?sid=0&mode=bandwidth&refresh=30\"></head>"},
    };
    // With a delay of zero or less, the word "refresh" may not occur anywhere in the page. With
    // 30, the target address repeats refresh=30, so the reloaded page keeps on refreshing.
    for (const Case &c : cases) {
        const std::string page = bandwidthPage::body(counters(10), c.refresh);
        if (c.want.empty())
            EXPECT_EQ(std::string::npos, page.find("refresh")) << c.refresh;
        else
            EXPECT_NE(std::string::npos, page.find(c.want)) << c.refresh;
    }
}

} // namespace
