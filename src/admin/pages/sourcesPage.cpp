/*
 * Builds the page that tells a source operator how to connect: an information box, then one box
 * per configured stream, then a box for other stream IDs when the server accepts them. The host
 * name from the request is filtered first and then kept in several forms, each for the place where
 * it is shown. The body picks a short box for streams whose relay is active and a full one for the
 * rest, and both end with the same block of addresses. Boxes are cells of a single table row, so
 * they stand side by side.
 */
#include "admin/pages/sourcesPage.h"

#include "admin/pages/pageFrame.h"
#include "admin/protocol_admincgi.h"
#include "config/config.h"
#include "stream/streamData.h"
#include "util/jsonText.h"
#include "util/urlUtils.h"
#include "util/xmlTree.h"

namespace sourcesPage {

using adminPage::html;

namespace {

// Values that are the same in all boxes, prepared once in body. host and exampleHost are already
// escaped and must not be escaped again, while rawHost must be escaped wherever it enters the
// page.
struct pageValues {
    std::string host;        // shown as text, escaped ("&lt;enter_server_address&gt;" when unknown)
    std::string exampleHost; // in the example blocks, escaped
    std::string rawHost;     // in addresses (host-name characters only, or the placeholder)
    std::string port;
};

const char sep[] = "<br><br><hr><br>";

// Takes bits per second, with 0 meaning no limit. The division drops the remainder: 128000 gives
// "128 kbps" and 127999 gives "127 kbps".
std::string bitrateText(int limit) {
    return limit == 0 ? std::string("Unlimited") : std::to_string(limit / 1000) + " kbps";
}

// Unlike bitrateText this keeps the plain number, since the example shows a value to be copied
// into a configuration: 128000 stays "128000".
std::string bitrateExample(int limit) {
    return limit == 0 ? std::string("&lt;any valid bitrate&gt;") : std::to_string(limit);
}

// The red star refers to the note in informationBox that the address is a guess taken from the
// current connection.
std::string starredHost(const pageValues &p) { return p.host + " <b>(<font color=\"red\">*</font>)</b>"; }

// Opens a cell, a table and an inner cell that boxClose ends, so each call needs exactly one
// boxClose after its content. The title is inserted as given.
std::string boxOpen(int width, const std::string &title) {
    return "<td valign=\"top\"><table class=\"infb\" style=\"max-width:" + std::to_string(width) +
           "px;\" border=\"0\" cellpadding=\"5\" cellspacing=\"0\"><tr><td class=\"infh\">" + title +
           "</td></tr><tr><td>";
}

const char boxClose[] = "</td></tr></table></td>";

// streamId must arrive escaped, because otherStreamsBox passes a text with entities; the password
// is escaped here. The newlines matter, since the block is shown inside a pre element.
std::string example(const std::string &streamId, const pageValues &p, const std::string &password, int limit) {
    return "<br><br><br>cv_trans example:<pre><b>streamid_x=" + streamId + "\nserverip_x=" + p.exampleHost +
           "\nserverport_x=" + p.port + "\npassword_x=" + html(password) +
           "\nprotocol_x=2\nbitrate_x=" + bitrateExample(limit) + "</b></pre>";
}

// A password-carrying address as text to copy: the password URL-encoded, the whole escaped for the page.
std::string copyText(const std::string &url) { return "<code>" + html(url) + "</code>"; }

// sidText is a stream number, or "xx" in the box for other streams. The playlist addresses carry
// no password and are real links; the history and statistics addresses do carry one and go through
// copyText.
std::string addressLinks(const std::string &sidText, const pageValues &p, const std::string &password) {
    const std::string base = "http://" + p.rawHost + ":" + p.port;
    std::string out = "<br>Listen: ";
    const char *lists[][2] = {{"PLS", "pls"}, {"M3U", "m3u"}, {"ASX", "asx"}, {"XSPF", "xspf"}, {"QTL", "qtl"}};
    bool first = true;
    for (const auto &l : lists) {
        out += std::string(first ? "" : "&nbsp;&nbsp;") + "<b><a href=\"" + html(base) + "/listen." + l[1] +
               "?sid=" + sidText + "\">" + l[0] + "</a></b>";
        first = false;
    }
    // The password is URL-encoded so that a character such as "&" in it cannot start a new
    // parameter. The later parts can be appended with "&" because the query is already open.
    const std::string q = "?sid=" + sidText + "&pass=" + urlUtils::urlEncode(password);
    out += "<br><br>Song History:<br>XML: " + copyText(base + "/played" + q + "&type=xml") +
           "<br>JSON: " + copyText(base + "/played" + q + "&type=json") +
           "<br>JSON-P: " + copyText(base + "/played" + q + "&type=json&callback=func");
    out += "<br><br>Stream Statistics:<br>XML: " + copyText(base + "/stats" + q) +
           "<br>JSON: " + copyText(base + "/stats" + q + "&json=1") +
           "<br>JSON-P: " + copyText(base + "/stats" + q + "&json=1&callback=func");
    return out;
}

// The stream's own limit counts from 1 upwards; 0 or less falls back to the server-wide value. A
// result of 0 is shown as unlimited by the bitrate helpers.
int limitOf(const config::streamConfig &c) {
    return c.m_maxStreamBitrate >= 1 ? c.m_maxStreamBitrate : gConfig.maxbitrate();
}

// Leaves out port, bitrate and the cv_trans example, since a source cannot connect while the relay
// runs. The relay address is passed unescaped because linkifyText does the escaping itself.
std::string relayBox(const config::streamConfig &c, const pageValues &p) {
    const std::string n = std::to_string(c.m_streamID);
    std::string out = boxOpen(215, "Stream #" + n);
    out += "This stream has been configured for use as a relay which is currently active.<br><br>Any source "
           "connections attempted will be blocked whilst the relay is active.<br><br>Password: <b>" +
           html(c.m_password) + "</b><br>Source: <b>" + linkifyText(adminPage::streamURLText(c.m_relayUrl.url()), 0) +
           "</b>";
    if (!c.m_backupUrl.url().empty()) {
        out += "<br>Backup Source: <b>" + linkifyText(adminPage::streamURLText(c.m_backupUrl.url()), 0) + "</b>";
    }
    return out + addressLinks(n, p, c.m_password) + boxClose;
}

// Also used for a stream with a relay address whose relay is not active, which is why it can carry
// the relay note.
std::string streamBox(const config::streamConfig &c, const pageValues &p) {
    const std::size_t sid = c.m_streamID;
    const std::string n = std::to_string(sid);
    // Stream 1 takes the value from the shared legacySourcePort, other streams from their own
    // configuration. The page shows one less than the stored number: 8001 is printed as 8000, and
    // 0 or less as "Disabled".
    const int legacy = sid == 1 ? legacySourcePort.load() : c.m_portLegacy;
    const int limit = limitOf(c);
    std::string out = boxOpen(300, "Stream #" + n);
    if (!c.m_relayUrl.url().empty()) {
        out += "<b>Note:</b> Configured as a relay to use:<br>" + adminPage::streamURL(c.m_relayUrl.url()) + "<br><br>";
    }
    out += "Stream ID: <b>" + n + "</b><br>Server Address: <b>" + starredHost(p) + "</b><br>Source Port: <b>" + p.port +
           "</b><br>Legacy Source Port: <b>" + (legacy <= 0 ? std::string("Disabled") : std::to_string(legacy - 1)) +
           "</b><br>Password: <b>" + html(c.m_password) + "</b><br>Max Bitrate Allowed: <b>" + bitrateText(limit) +
           "</b><br>Protocol Mode: <b>" + (sid == 1 && legacy > 0 ? "v1 or v2" : "v2") + "</b>";
    out += example(n, p, c.m_password, limit);
    return out + addressLinks(n, p, c.m_password) + boxClose;
}

// With ids "1, 2" the stream ID reads "any value other than 1, 2" and the title "All Other
// Streams". With no configured stream both additions disappear. Password and bitrate limit are the
// server-wide ones, as no stream configuration applies.
std::string otherStreamsBox(const std::string &ids, const pageValues &p) {
    const std::string other = ids.empty() ? std::string() : " other than " + ids;
    const std::string password = gConfig.password();
    const int limit = gConfig.maxbitrate();
    std::string out = boxOpen(300, std::string("All") + (ids.empty() ? "" : " Other") + " Streams");
    out += "Stream ID: <b>&lt;any value" + other + "&gt;</b><br>Server Address: <b>" + starredHost(p) +
           "</b><br>Server Port: <b>" + p.port + "</b><br>Password: <b>" + html(password) +
           "</b><br>Max Bitrate Allowed: <b>" + bitrateText(limit) + "</b><br>Protocol Mode: <b>v2</b>";
    out += example("&lt;any value" + other + "&gt;", p, password, limit);
    // "xx" stands in for the stream number in every address; the note below tells the reader to
    // replace it.
    out += addressLinks("xx", p, password);
    return out +
           "<br><br><b>Note:</b> Replace the '<b>xx</b>' in '<b>sid=xx</b>' from all of the example links "
           "with the stream number required." +
           boxClose;
}

std::string informationBox() {
    return boxOpen(215, "Information") +
           "Here are the login details to enter in your chosen source software so it can then be used to connect to "
           "the server." +
           sep + "<b>Note:</b> Names of options in the source software may vary from those shown." + sep +
           "<b><font color=\"red\">*</font></b> This may not be correct and is a best guess from the current "
           "connection." +
           sep +
           "For the cv_trans examples, replace <b>_x</b> with the encoder number appropriate for your setup e.g. "
           "for encoder 1 change <b>_x</b> to <b>_1</b> like <b>serverip_1=1</b>" +
           sep +
           "The example JSON-P response uses callback=func which can be changed to a custom value as required "
           "for usage." +
           boxClose;
}

} // namespace

// One character outside the list rejects the whole name instead of being removed. A colon is
// outside it too, so the port has to be cut off before the call: "host:8000" gives an empty
// result.
std::string safeHostName(const std::string &host) {
    for (const char c : host) {
        const bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
        if (!ok) {
            return "";
        }
    }
    return host;
}

// Expects a name that has passed safeHostName, or an empty one for the placeholder. The
// configuration is read anew on each call, so a changed port or stream list shows on the next
// request.
std::string body(const std::string &hostName) {
    pageValues p;
    // The placeholder contains markup characters, so it relies on html() just as a real name
    // would; addressLinks escapes it when it builds the links.
    p.rawHost = hostName.empty() ? std::string("<enter_server_address>") : hostName;
    p.host = html(p.rawHost);
    p.exampleHost = hostName.empty() ? std::string("&lt;enter server address&gt;") : html(hostName);
    p.port = std::to_string(gConfig.portbase());

    adminPage::frame f;
    f.kind = adminPage::frameKind::server;
    f.pageName = "Server Source Login Details";
    const bool required = gConfig.requirestreamconfigs();
    std::string out = adminPage::frameHead(f);
    out += std::string("<table width=\"100%\" border=\"0\" cellpadding=\"0\" cellspacing=\"0\"><tr><td "
                       "class=\"tsp\" align=\"center\">") +
           (required ? "Sources are only able to connect on the configured streams shown"
                     : "Sources are able to connect on any stream ID (using the appropriate details)") +
           "</td></tr></table>";
    out += "<div style=\"padding:5px;\"><table border=\"0\" cellpadding=\"0\" cellspacing=\"0\"><tr><td><table "
           "border=\"0\" cellpadding=\"5\" cellspacing=\"0\"><tr>" +
           informationBox();
    // Collects the configured IDs for the last box. A moved stream is added before it is skipped,
    // so it gets no box of its own but is still named as an ID that other sources cannot take.
    std::string ids;
    for (const auto &entry : gConfig.getStreamConfigs(true)) {
        const config::streamConfig &c = entry.second;
        const uint32_t sid = static_cast<uint32_t>(entry.first);
        ids += (ids.empty() ? "" : ", ") + std::to_string(sid);
        if (!gConfig.streammovedurl(sid).empty()) {
            continue;
        }
        bool noEntry = false;
        // A relay address alone is not enough: the stream must also have a non-zero state, else
        // the full box with the source details is shown. The noEntry output is needed for the call
        // but not used afterwards.
        const bool relayActive = !c.m_relayUrl.url().empty() && streamData::getStreamIdState(sid, noEntry) != 0;
        out += relayActive ? relayBox(c, p) : streamBox(c, p);
    }
    if (!required) {
        out += otherStreamsBox(ids, p);
    }
    // Closes the row and tables opened before the information box, then the document; the uptime
    // script follows behind it as on the other pages.
    out += "</tr></table></td></tr></table></div></body></html>";
    return out + adminPage::serverUptimeScript(false);
}

} // namespace sourcesPage

// Filters the host name before the page is built, so body never sees a name with characters
// outside the allowed set.
timeSliceResult protocol_admincgi::sendSourcesPage(const std::string &hostName) {
    return sendBuffer(adminPage::envelope(sourcesPage::body(sourcesPage::safeHostName(hostName)),
                                          m_request.gzipAccepted(), adminPage::lengthLine::withBlank));
}
