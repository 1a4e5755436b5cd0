/*
 * Renders the server's traffic counters as one HTML page. body() puts the frame head first, then
 * the style, the totals line and the category table, and ends with the closing tags and the uptime
 * script. Labels and numbers are joined only by the counter codes, which index the counter array
 * of the facts passed in.
 */
#include "admin/feeds/bandwidthPage.h"

#include <vector>

#include "admin/pages/pageFrame.h"

namespace bandwidthPage {

namespace {

const char kStyle[] = "<style type=\"text/css\">.s,.t,.st{border-style:solid;border-color:#CCCCCC;padding-right:10px;"
                      "padding-left:10px;text-align:center;}.s{border-width:1px;}.st{border-width:1px 1px 1px 0px;}"
                      ".t{border-width:1px 0px 1px 1px;}.infh{position:static;}</style>";
const char kBar[] = "&nbsp;&nbsp;&nbsp;|&nbsp;&nbsp;&nbsp;";

struct member {
    const char *label;
    int code;
};
struct group {
    member total;
    std::vector<member> members;
};

// A group's total has a counter of its own and is not added up from its members. The codes must
// stay within 0 to 23, the range that gatherBandwidth() fills. Labels go into the page unescaped,
// which is why one can hold "&nbsp;".
const std::vector<group> &groups() {
    static const std::vector<group> g = {
        {{"Total Client Data Sent", 21}, {{"v2 Client(s)", 8}, {"v1 Client(s)", 7}}},
        {{"Total Source Data Received", 20}, {{"v2 Source(s)", 6}, {"v1 Source(s)", 4}}},
        {{"Total Source Data Sent", 19}, {{"v2 Source(s)", 5}, {"v1 Source(s)", 3}}},
        {{"Total Relay Data Received", 22}, {{"Handshaking", 10}, {"v2 Relay(s)", 13}, {"v1 Relay(s)", 11}}},
        {{"Total Web Page, XML and Resoures&nbsp;&nbsp;", 18},
         {{"Public (e.g. /stats or index.html)", 1}, {"Private (e.g. /admin.cgi pages)", 2}}},
        {{"Total Other", 23},
         {{"Flash Policy Server", 9}, {"v2 Relay(s) Sent", 12}, {"YP Sent", 14}, {"YP Received", 15}}},
    };
    return g;
}

std::string refreshElement(int refresh) {
    // Zero or less means no reload. With 30 the page reloads after 30 seconds from an address
    // ending in "refresh=30", so the interval carries over to the next load.
    if (refresh <= 0)
        return std::string();
    const std::string n = std::to_string(refresh);
    return "<meta http-equiv=\"refresh\"content=\"" + n + "; url=admin.cgi?sid=0&mode=bandwidth&refresh=" + n + "\">";
}

std::string totalsLine(const serverFeeds::bandwidthFacts &f) {
    return "<br><table cellpadding=\"5\" cellspacing=\"0\" border=\"0\" width=\"100%\"><tr><td align=\"center\" "
           "class=\"tsp\">Total: <b>" +
           amountWithEstimate(f.counter[0], f.runningTime) + "</b>" + kBar + "Sent: <b>" +
           amountWithEstimate(f.counter[16], f.runningTime) + "</b>" + kBar + "Received: <b>" +
           amountWithEstimate(f.counter[17], f.runningTime) + "</b></td></tr></table>";
}

// Returns with its div and table still open; body() writes the closing tags after it.
std::string categoryTable(const serverFeeds::bandwidthFacts &f) {
    std::string t = "<div><br><table align=\"center\" class=\"ent\" cellspacing=\"0\" cellpadding=\"1\" border=\"0\">";
    bool first = true;
    for (const group &g : groups()) {
        if (!first)
            t += "<tr><td colspan=\"2\" style=\"border:0;\">&nbsp;</td></tr>";
        first = false;
        t += std::string("<tr class=\"infh\"><td class=\"t\">&nbsp;") + g.total.label + "</td><td class=\"st\"><b>" +
             adminPage::sizeToText(f.counter[g.total.code]) + "</b></td></tr>";
        for (const member &m : g.members)
            t += std::string("<tr class=\"t\"><td class=\"t\">") + m.label + "</td><td class=\"s\">" +
                 adminPage::sizeToText(f.counter[m.code]) + "</td></tr>";
    }
    return t;
}

} // namespace

std::string amountWithEstimate(uint64_t bytes, long runningTime) {
    std::string text = adminPage::sizeToText(bytes);
    // The test keeps the division from a zero or negative time. Whole bytes per second are taken
    // first: 10,000,000 bytes in 3,600 seconds give 2,777 per second and 239,932,800 per day, and
    // fewer bytes than seconds give 0.
    if (bytes != 0 && runningTime >= 1)
        text += " (~" + adminPage::sizeToText(bytes / static_cast<uint64_t>(runningTime) * 86400u) + " / day)";
    return text;
}

std::string body(const serverFeeds::bandwidthFacts &f, int refresh) {
    adminPage::frame frame;
    frame.kind = adminPage::frameKind::server;
    frame.pageName = "Server Bandwidth Usage";
    frame.headExtra = refreshElement(refresh);
    return adminPage::frameHead(frame) + kStyle + totalsLine(f) + categoryTable(f) +
           "</td></tr></table></div></body></html>" + adminPage::serverUptimeScript(false);
}

} // namespace bandwidthPage
