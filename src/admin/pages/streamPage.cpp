/*
 * Builds the page of one stream: the listener table with its kick, ban and reserve links, a column
 * of stream details, and a column with either the live status or the reason why the stream is
 * down. The body takes the listener list from the statistics and the rest from one gathered view,
 * then passes both to helpers that return HTML fragments. Listeners are grouped by address when
 * the unique count differs from the total. After a configuration change the same function returns
 * a short waiting page instead, which leads back to the normal one. Most fragments are inserted as
 * given, so escaping happens where each value is first turned into text.
 */
#include "admin/pages/streamPage.h"

#include <algorithm>
#include <map>

#include "admin/pages/pageFrame.h"
#include "admin/pages/streamView.h"
#include "admin/protocol_admincgi.h"
#include "config/config.h"
#include "stream/directoryLink.h"
#include "stream/sourceHostName.h"
#include "stream/streamData.h"
#include "util/jsonText.h"
#include "util/urlUtils.h"
#include "util/xmlTree.h"

namespace streamPage {

using adminPage::html;
using adminPage::outsideLink;
using adminPage::pageLink;

namespace {

const char icqService[] = "http://wwp.icq.com";

// When both fields are equal there is no separate host name and the address is shown once;
// otherwise the result reads "name (address)".
std::string addressText(const stats::clientData &c) {
    return c.hostName == c.ipAddress ? html(c.ipAddress) : html(c.hostName) + " (" + html(c.ipAddress) + ")";
}

// Italic marks a row whose listener is reserved or connects from a local address.
std::string rowOpen(bool italic) { return italic ? "<tr style=\"font-style:italic;\">" : "<tr>"; }

// For a single row no attribute is written, since a rowspan of 1 is the default.
std::string span(int rows) { return rows > 1 ? " rowspan=\"" + std::to_string(rows) + "\"" : ""; }

// User agent with its icons, connected duration and the Kick link of one listener.
std::string listenerCells(const std::string &n, const stats::clientData &c, time_t now, const std::string &kickSpan) {
    // A listener that connected within the current second can yield an empty text, which would
    // leave the cell blank.
    std::string duration = timeString(static_cast<int>(now - c.connectTime));
    if (duration.empty()) {
        duration = "Starting...";
    }
    // kickSpan is a ready attribute with a leading space, or empty. The Kick link names the
    // listener's uid, so it affects this one connection even when others share the address.
    return "<td style=\"max-width:0;\">" + html(c.userAgent) + " " +
           adminPage::clientTypeIcon(static_cast<unsigned>(c.clientType)) + "</td><td>" + duration + "</td><td" +
           kickSpan + ">" + pageLink("/admin.cgi?sid=" + n + "&mode=kickdst&kickdst=" + std::to_string(c.uid), "Kick") +
           "</td>";
}

// Ban, subnet-ban and reserve cells; kickTarget is what "&kickdst=" names (a listener id or an address).
std::string actionCells(const std::string &n, const std::string &host, const std::string &ip, bool reserved,
                        const std::string &kickTarget, int rows) {
    const std::string s = span(rows);
    // Local addresses get no ban or reserve links. The three cells are still written with the same
    // span, because the columns to the right would otherwise shift.
    if (adminPage::isLocalAddress(ip)) {
        return "<td" + s + ">N/A</td><td" + s + ">N/A</td><td" + s + ">N/A</td>";
    }
    const std::string ban = "/admin.cgi?sid=" + n + "&mode=bandst&bandst=" + urlUtils::urlEncode(ip);
    // A listener with a resolved name is reserved under that name, and the address travels along
    // as ripdstraw. Without a name the address itself is sent and ripdstraw is left out.
    const bool named = host != ip;
    const std::string reserve = "/admin.cgi?sid=" + n + "&mode=" + (reserved ? "unripdst" : "ripdst") +
                                "&ripdst=" + urlUtils::urlEncode(named ? host : ip) +
                                (named ? "&ripdstraw=" + urlUtils::urlEncode(ip) : "");
    // Both ban links carry the same address and differ in the mask: 255 for the single address, 0
    // for the whole last part of it. Each also names the kick target, so the listener is
    // disconnected along with the ban. kickTarget must already be URL-encoded.
    return "<td" + s + ">" + pageLink(ban + "&banmsk=255&kickdst=" + kickTarget, "Ban") + "</td><td" + s + ">" +
           pageLink(ban + "&banmsk=0&kickdst=" + kickTarget, "Ban ") + "</td><td" + s + ">" +
           pageLink(reserve, reserved ? "Unreserve" : "Reserve") + "</td>";
}

// The listeners of one address. members points into the caller's client vector, so that vector
// must not change or go away while groups are in use. reserved is true as soon as one member is
// reserved.
struct group {
    time_t firstConnect = 0;
    std::vector<const stats::clientData *> members;
    bool reserved = false;
};

// Works in three steps: collect the listeners by address, order the addresses by connect time,
// then write one block of rows for each. A block's first row carries the cells that span all its
// rows.
std::string groupedRows(const std::string &n, const std::vector<stats::clientData> &clients, time_t now) {
    std::map<std::string, group> byAddress;
    for (const stats::clientData &c : clients) {
        // Kicked listeners are dropped before a group is created, so no group is ever empty and
        // front() below is valid.
        if (c.kicked) {
            continue;
        }
        group &g = byAddress[c.ipAddress];
        // An empty member list means the map has just created this group. firstConnect is the time
        // of the first member in list order, not the smallest time of the group.
        if (g.members.empty()) {
            g.firstConnect = c.connectTime;
        }
        g.members.push_back(&c);
        g.reserved = g.reserved || c.reserved;
    }
    // Sorts pointers instead of the map entries. They stay valid because the map is not changed
    // after this point.
    std::vector<const group *> order;
    for (const auto &entry : byAddress) {
        order.push_back(&entry.second);
    }
    // Groups with the same connect time keep the map's order, which is by address text, so rows do
    // not swap places between two page loads.
    std::stable_sort(order.begin(), order.end(),
                     [](const group *a, const group *b) { return a->firstConnect < b->firstConnect; });
    std::string out;
    for (const group *g : order) {
        const stats::clientData &first = *g->members.front();
        const int rows = static_cast<int>(g->members.size());
        const bool local = adminPage::isLocalAddress(first.ipAddress);
        out += rowOpen(g->reserved || local) + "<td" + span(rows) + ">" + addressText(first) + "</td>";
        // A single listener needs only one Kick link, which stretches over both kick columns. With
        // three listeners each row has its own Kick cell, and one further cell spanning three rows
        // kicks the whole address.
        if (rows == 1) {
            out += listenerCells(n, first, now, " colspan=\"2\"");
        } else {
            out += listenerCells(n, first, now, "") + "<td" + span(rows) + ">" +
                   pageLink("/admin.cgi?sid=" + n + "&mode=kickdst&kickdst=" + urlUtils::urlEncode(first.ipAddress),
                            "Kick") +
                   "</td>";
        }
        // The ban links pass the address as kick target, so all connections of the group are
        // closed and not just the first.
        out +=
            actionCells(n, first.hostName, first.ipAddress, g->reserved, urlUtils::urlEncode(first.ipAddress), rows) +
            "</tr>";
        // Starts at 1 because the first member is already in the opening row. These rows hold only
        // agent, duration and Kick; the other columns are covered by the spanning cells above.
        for (std::size_t i = 1; i < g->members.size(); ++i) {
            const stats::clientData &c = *g->members[i];
            out +=
                rowOpen(c.reserved || adminPage::isLocalAddress(c.ipAddress)) + listenerCells(n, c, now, "") + "</tr>";
        }
    }
    return out;
}

// Keeps the order of the client list and gives each listener a complete row. The ban links name
// the listener's uid here, as no other connection shares the row.
std::string ungroupedRows(const std::string &n, const std::vector<stats::clientData> &clients, time_t now) {
    std::string out;
    for (const stats::clientData &c : clients) {
        if (c.kicked) {
            continue;
        }
        out += rowOpen(c.reserved || adminPage::isLocalAddress(c.ipAddress)) + "<td>" + addressText(c) + "</td>" +
               listenerCells(n, c, now, "") +
               actionCells(n, c.hostName, c.ipAddress, c.reserved, std::to_string(c.uid), 1) + "</tr>";
    }
    return out;
}

std::string listenerTable(uint32_t sid, const std::vector<stats::clientData> &clients, bool grouped, time_t now) {
    const std::string n = std::to_string(sid);
    // Must use the same filter as the row builders. If all listeners are already kicked, the table
    // is left out entirely instead of showing only its headings.
    const long shown =
        std::count_if(clients.begin(), clients.end(), [](const stats::clientData &c) { return !c.kicked; });
    if (shown == 0) {
        return "";
    }
    std::string out = "<div style=\"max-height:500px;overflow:auto;\"><table class=\"en\" width=\"100%\" "
                      "border=\"0\" cellpadding=\"2\" cellspacing=\"0\"><tr><td class=\"inp\" colspan=\"8\">Current "
                      "Listener List</td></tr><tr class=\"tll\"><td>Client<br>Address</td><td>User "
                      "Agent<br>(Type)</td><td>Connected<br>Duration</td>";
    // Matches the extra Kick cell that groupedRows writes; heading and rows must change together
    // or the columns no longer line up.
    if (grouped) {
        out += "<td>Kick<br>Client</td>";
    }
    out += "<td>Kick<br>IP</td><td>Ban<br>IP</td><td>Ban<br>Subnet</td><td>Reserve<br>Client</td></tr>";
    out += listenerRows(sid, clients, grouped, now);
    // Offered from two listeners on. The three empty cells stand below address, agent and
    // duration, which puts the link under the kick column or columns.
    if (shown > 1) {
        out += "<tr><td style=\"border:0;\"></td><td style=\"border:0;\"></td><td style=\"border:0;\"></td><td" +
               std::string(grouped ? " colspan=\"2\"" : "") + ">" +
               pageLink("/admin.cgi?sid=" + n + "&mode=kickdst&kickdst=all", "<b>Kick All</b>") + "</td></tr>";
    }
    return out + "</table></div>";
}

// The file name after its last "/", in bold, with the whole path as the hover title.
std::string fileLine(const char *label, const std::string &path) {
    // Without a "/" the whole path is the name; otherwise the text after the last one is taken, so
    // "/tmp/cv_serv.log" is shown as "cv_serv.log".
    const std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    return std::string("&nbsp;") + label + "<b title=\"" + html(path) + "\">" + html(name) + "</b><br>";
}

std::string specialFileText(bool fromSource, const std::string &configured) {
    // A configured file fills the same buffers a source does: only content the source sent is "from source".
    if (fromSource) {
        return "from source";
    }
    return configured.empty() ? "empty" : html(configured);
}

// The parts about artwork, song address and message depend on the stream's existence, while the
// file and timeout lines come from the configuration and are shown even for a stream that is down.
std::string detailsColumn(const adminPage::streamView &v, const std::string &n) {
    const uint32_t sid = v.sid;
    std::string out = "<td valign=\"top\"><table class=\"en\" border=\"0\" cellpadding=\"5\" cellspacing=\"0\"><tr>"
                      "<td class=\"inp\">Stream Details</td></tr><tr><td>";
    if (!adminPage::hasOwnAdminPassword(sid)) {
        // An empty log setting is shown as the built-in path, so the line always names a file.
        const std::string logFile = gConfig.logfile().empty() ? std::string("/tmp/cv_serv.log") : gConfig.logfile();
        out += fileLine("Log file: ", logFile) + fileLine("Configuration file: ", gConfig.confFileName());
    }
    // What counts is whether the stream has a setting at all, not whether it holds a name. A
    // stream that sets an empty intro file therefore shows "empty" and does not fall back to the
    // server-wide file.
    const std::string intro = gConfig.streamintrofile_isSet(sid) ? gConfig.streamintrofile(sid) : gConfig.introfile();
    const std::string backup =
        gConfig.streambackupfile_isSet(sid) ? gConfig.streambackupfile(sid) : gConfig.backupfile();
    out += "&nbsp;Intro file is <b>" + specialFileText(v.introFromSource, intro) + "</b><br>";
    out += "&nbsp;Backup file is <b>" + specialFileText(v.backupFromSource, backup) + "</b><br>";
    out += "&nbsp;Idle timeouts are <b>" + std::to_string(gConfig.streamAutoDumpTime(sid)) + "s</b>";
    if (v.extra.m_sourceConnected) {
        // A stored version of 1 is displayed as "v2" and any other value as "v1". The relay and
        // backup marks are independent, so both can appear.
        out += std::string("<br>&nbsp;Source connection type: <b>") + (v.info.m_sourceVersion == 1 ? "v2" : "v1") +
               (v.extra.m_isRelay ? "&nbsp;relay" : "") + (v.extra.m_isBackup ? "&nbsp;backup" : "") + "</b>";
    }
    if (v.exists) {
        // The rule is drawn only when connection details stand above it.
        out += v.extra.m_sourceConnected ? "<br><br><hr><br>" : "<br>";
        out += v.hasStreamArt ? "&nbsp;Stream artwork <b>available</b> [&nbsp;" +
                                    pageLink("/streamart?sid=" + n, "view") + "&nbsp;]"
                              : std::string("&nbsp;Stream artwork <b>not available</b>");
        out += "<br>";
        out += v.hasPlayingArt ? "&nbsp;Playing artwork <b>available</b> [&nbsp;" +
                                     pageLink("/playingart?sid=" + n, "view") + "&nbsp;]"
                               : std::string("&nbsp;Playing artwork <b>not available</b>");
        if (!v.info.m_songURL.empty()) {
            // The address was sent by the source, so it passes through webHref, which forces a web
            // scheme and escapes it.
            out += "<br>&nbsp;Song url from source [&nbsp;" +
                   outsideLink(adminPage::webHref(v.info.m_songURL), "view") + "&nbsp;]";
        }
        if (!v.info.m_message.empty()) {
            out += "<br><br><table class=\"en\" border=\"0\" cellpadding=\"5\" cellspacing=\"0\"><tr><td "
                   "class=\"inp\">Message Received</td></tr><tr><td>" +
                   html(v.info.m_message) + "</td></tr></table>";
        }
    }
    return out + "</td></tr></table></td>";
}

// Completes the sentence "Server is currently up and ..." for a public stream that is not listed
// normally. Problems with the authhash are reported first, since the response code is considered
// only with a valid key.
std::string directoryText(const adminPage::streamView &v) {
    const std::string &key = v.info.m_authHash;
    const std::string notAllowed = "<br>Listeners are not allowed until ";
    // Tests for a non-empty key first, so that an empty one gets its own message with the hint on
    // how to create it.
    if (!key.empty() && !directoryLink::isValidAuthhash(key)) {
        return "not listed due to an invalid authhash." + notAllowed + "the authhash issue is resolved.";
    }
    if (key.empty()) {
        return "not listed due to an empty authhash." + notAllowed +
               "an authhash has been created.<br><br>To create an authhash you need to go to the " +
               pageLink("admin.cgi", "Server Login") + " page.<br><br>";
    }
    const int code = v.extra.m_ypResponseCode;
    const std::string codeLink = outsideLink(adminPage::directoryErrorPage, std::to_string(code));
    switch (code) {
    case 200:
        return "waiting on a Directory response.";
    case -1:
        return "unable to connect to the Directory.<br>Listeners are allowed and the server will act like it is "
               "private.";
    case 505:
        return "received a Directory maintenance notification: " + codeLink +
               "<br>Listeners will be allowed though the stream will not be listed in the Directory.";
    default:
        // State 2 adds that the failure came during an update of an existing listing; in other
        // states only the code and the advice are shown.
        return "received Directory error code: " + codeLink + "<br>" +
               (v.extra.m_ypState == 2 ? "during a listing update. The stream may no longer appear." : "") +
               "<br>Check the server log and / or contact the server administrator.";
    }
}

// Neither argument is escaped here, because many values are finished links. Callers must escape
// plain text themselves.
std::string labelRow(const std::string &label, const std::string &value) {
    return "<tr><td valign=\"top\">" + label + "</td><td><b>" + value + "</b></td></tr>";
}

// Backup is tested before relay, so when both flags are set the backup address is shown, as that
// is where the stream comes from. Both addresses go to linkifyText unescaped.
std::string sourceText(const adminPage::streamView &v) {
    if (v.extra.m_isBackup) {
        return linkifyText(adminPage::streamURLText(v.info.m_backupURL), 0);
    }
    if (v.extra.m_isRelay) {
        return linkifyText(adminPage::streamURLText(v.info.m_relayURL), 0);
    }
    // For a direct source the address is already escaped by streamURL, while the name is escaped
    // only at the end. With name lookups off, or when the name is empty or equal to the address,
    // the address stands alone.
    const std::string address = adminPage::streamURL(v.info.m_sourceAddress);
    const std::string name = gConfig.namelookups() ? sourceHostName::cached(v.sid, v.info.m_sourceAddress) : "";
    return name.empty() || name == v.info.m_sourceAddress ? address : html(name) + " (" + address + ")";
}

// "N/A", and for ICQ also "0", are treated like an empty field, so such a placeholder sent by a
// source produces no row.
std::string contactRows(const streamData::streamInfo &info) {
    std::string out;
    if (!info.m_streamICQ.empty() && info.m_streamICQ != "0" && info.m_streamICQ != "N/A") {
        out += labelRow("Stream ICQ: ", outsideLink(std::string(icqService) + "/scripts/contact.dll?msgto=" +
                                                        urlUtils::urlEncode(info.m_streamICQ),
                                                    html(info.m_streamICQ)));
    }
    if (!info.m_streamVEK.empty() && info.m_streamVEK != "N/A") {
        out += labelRow("Stream VEK: ", pageLink("vek:goim?screenname=" + urlUtils::urlEncode(info.m_streamVEK),
                                                 html(info.m_streamVEK)));
    }
    if (!info.m_streamIRC.empty() && info.m_streamIRC != "N/A") {
        // Only a text that is an irc:// address becomes a link, so no other scheme reaches an href.
        const std::string &irc = info.m_streamIRC;
        out += labelRow("Stream IRC: ",
                        irc.compare(0, 6, "irc://") == 0 ? outsideLink(html(irc), html(irc.substr(6))) : html(irc));
    }
    return out;
}

// Used only while a source is connected. Optional rows are left out when their value is empty or
// zero, so the number of rows varies from stream to stream.
std::string statusColumn(const adminPage::streamView &v, const std::string &n) {
    const uint32_t sid = v.sid;
    const streamData::streamInfo &info = v.info;
    // Broader than the "public" text below, which needs state 1 exactly: with state 2 the name and
    // directory links remain although directoryText reports an error.
    const bool listed = info.m_streamPublic && v.extra.m_ypState != 0;
    std::string out = "<td valign=\"top\"><table border=\"0\" cellpadding=\"2\" cellspacing=\"0\">";
    std::string visibility;
    if (!info.m_streamPublic) {
        visibility = "private " + adminPage::listenIcon(sid);
    } else if (v.extra.m_ypState == 1) {
        visibility = "public " + adminPage::listenIcon(sid);
    } else {
        visibility = directoryText(v);
    }
    out += labelRow("Server Status: ", "Server is currently up and " + visibility);
    const int shownMax = static_cast<int>(adminPage::maxListenersShown(info.m_maxStreamUser));
    // The unique count is added only when it differs: 10 listeners from 8 addresses give "10 of 50
    // listeners (8 unique)" with a maximum of 50.
    out +=
        labelRow("Stream Status: ",
                 "Stream is up at " + std::to_string(info.m_streamBitrate) + " kbps with " +
                     std::to_string(v.listeners) + " of " + std::to_string(shownMax) + " listeners" +
                     (v.uniqueListeners != v.listeners ? " (" + std::to_string(v.uniqueListeners) + " unique)" : ""));
    if (v.peakListeners != 0) {
        out += labelRow("Listener Peak: ", std::to_string(v.peakListeners));
    }
    const std::string average = timeString(v.avgListenTime);
    if (!average.empty()) {
        out += labelRow("Average Listen Time: ", average);
    }
    // A listed stream's name links to a directory search for it, so the name is URL-encoded for
    // the address and HTML-escaped for the text.
    out +=
        labelRow("Stream Name: ", listed ? outsideLink(std::string(adminPage::directorySearchSite) +
                                                           "/Internet-Radio/" + urlUtils::urlEncode(info.m_streamName),
                                                       html(info.m_streamName))
                                         : html(info.m_streamName));
    if (listed) {
        const std::string id = std::to_string(streamData::getYPStnId(sid));
        out += "<tr><td valign=\"top\"><img border=\"0\" src=\"favicon.ico\" alt=\"Directory Station ID\" "
               "title=\"Directory Station ID\"> Directory ID: </td><td><b>" +
               outsideLink("http://" + html(adminPage::directoryHost()) + "/sbin/tunein-station.pls?id=" + id, id,
                           "Directory ID") +
               "</b></td></tr>";
    }
    out += labelRow("Content Type: ", info.m_contentType.empty() ? "unknown" : html(info.m_contentType));
    out += labelRow("Stream Genre: ", html(info.m_streamGenre));
    if (!info.m_streamDJ.empty()) {
        out += labelRow("Stream DJ: ", html(info.m_streamDJ));
    }
    out += labelRow("Stream URL: ", linkifyText(info.m_streamURL, 0));
    out += contactRows(info);
    if (!info.m_currentSong.empty()) {
        out += labelRow("Current Song: ", pageLink("currentsong?sid=" + n, html(info.m_currentSong)));
    }
    if (!info.m_nextSong.empty()) {
        out += labelRow("Next Song: ", pageLink("nextsong?sid=" + n, html(info.m_nextSong)));
    }
    // Changes only the wording of the link, "stop" for a connection the server opened itself and
    // "kick" for a source that came in. Both use the same kicksrc action.
    const bool pulled = v.extra.m_isRelay || v.extra.m_isBackup;
    std::string kind;
    // The trailing blank belongs to the text, so that a direct source with an empty kind leaves no
    // double gap before the bracket.
    if (v.extra.m_isRelay) {
        kind = std::string("(relaying") + (v.extra.m_isBackup ? " backup" : "") + ") ";
    } else if (v.extra.m_isBackup) {
        kind = "(backup) ";
    }
    out += labelRow("Stream Source: ", sourceText(v) + " " + kind + "[&nbsp;" +
                                           pageLink("/admin.cgi?sid=" + n + "&mode=kicksrc", pulled ? "stop" : "kick") +
                                           "&nbsp;]");
    const time_t started = streamData::getStreamStartTime(sid);
    // The id "up2" is where streamUptimeScript writes. The text put in here is what a browser
    // without scripts shows.
    out += "<tr><td valign=\"top\">Stream Uptime: </td><td id=\"up2\"><b>" +
           timeString(static_cast<int>(::time(nullptr) - started)) + "</b></td></tr>";
    return out + "</table></td>";
}

// A moved address takes precedence: the relay rows are skipped, because a moved stream accepts no
// source.
std::string downColumn(uint32_t sid, const std::string &n) {
    const std::string moved = gConfig.streammovedurl(sid);
    std::string out = "<td valign=\"top\"><table border=\"0\" cellpadding=\"2\" cellspacing=\"0\">";
    if (!moved.empty()) {
        out += "<tr><td valign=\"top\">Stream Status: </td><td align=\"center\"><b>Stream has been moved to " +
               linkifyText(moved, 0) + "<br>No source connections will be allowed for this stream.</b></td></tr>";
        return out + "</table></td>";
    }
    out += labelRow("Stream Status: ",
                    "Stream is currently down.<br>There is no source connected or no stream is configured for "
                    "stream #" +
                        n);
    const std::string relay = gConfig.streamrelayurl(sid);
    if (!relay.empty()) {
        bool noEntry = false;
        const std::string url = linkifyText(adminPage::streamURLText(relay), 0);
        // State 1 with no source connected is shown as a pending connection, and its link aborts
        // through the kicksrc action. In other states the link starts the relay.
        if (streamData::getStreamIdState(sid, noEntry) == 1) {
            out += labelRow("Starting Relay:", "Connection pending to " + url + " [ " +
                                                   pageLink("/admin.cgi?sid=" + n + "&mode=kicksrc", "abort") + " ]");
        } else {
            out += labelRow("Start Relay:",
                            url + " [ " + pageLink("/admin.cgi?sid=" + n + "&mode=startrelay", "start relay") + " ]");
        }
    }
    return out + "</table></td>";
}

} // namespace

// Expects the full client list, including kicked entries, which both variants skip themselves. now
// is passed in so that all durations of one table refer to the same moment.
std::string listenerRows(uint32_t sid, const std::vector<stats::clientData> &clients, bool grouped, time_t now) {
    const std::string n = std::to_string(sid);
    return grouped ? groupedRows(n, clients, now) : ungroupedRows(n, clients, now);
}

// With refresh set it returns early, before listeners or stream data are read, so the waiting page
// does not depend on the stream's state.
std::string body(uint32_t sid, bool refresh) {
    const std::string n = std::to_string(sid);
    adminPage::frame f;
    f.kind = adminPage::frameKind::stream;
    f.pageName = "Listeners and Status";
    f.sid = sid;
    if (refresh) {
        // This element does the actual reload after five seconds. The script further down only
        // changes the visible number, so the redirect works without scripts too.
        f.headExtra = "<meta http-equiv=\"refresh\"content=\"5; url=admin.cgi?sid=" + n + "\">";
    }
    std::string out = adminPage::frameHead(f);
    const std::string waiting = "Waiting 5 seconds for any configuration changes to take effect.<br>If not "
                                "automatically redirected or do not want to wait, <a href=\"admin.cgi?sid=" +
                                n + "\">click here.</a>";
    if (refresh) {
        out += "<table width=\"100%\" border=\"0\"><tr><td id=\"counter\" align=\"center\">" + waiting +
               "</td></tr></table>";
        out += adminPage::pageEnd();
        // Counts from 5 and first updates after one second with "Waiting 4 seconds". At 0 the text
        // stays as it is while the browser loads the next page.
        out += std::string(adminPage::scriptOpen()) +
               "var i = 5;function countDown(){i--;if(i>0){$('counter').innerHTML='<br>Waiting '+i+' seconds for "
               "any configuration changes to take effect.<br>If not automatically redirected or do not want to "
               "wait, <a href=\"admin.cgi?sid=" +
               n + "\">click here.</a><br><br>';}}setInterval(countDown,1000);</script>";
        return out + adminPage::serverUptimeScript(false);
    }
    std::vector<stats::clientData> clients;
    stats::getClientData(sid, clients);
    const adminPage::streamView v = adminPage::gatherStream(sid);
    // The two counts differ only when some address holds several listeners, and that is when
    // grouping is worthwhile. The table counts its own rows and does not rely on these numbers.
    out += listenerTable(sid, clients, v.uniqueListeners != v.listeners, ::time(nullptr));
    out += "<table width=\"100%\" border=\"0\" cellpadding=\"0\" cellspacing=\"0\"><tr><td class=\"tsp\" "
           "align=\"center\">Current Stream Information</td></tr></table>";
    out += "<div style=\"padding:5px;\"><table border=\"0\" cellpadding=\"5\" cellspacing=\"0\"><tr>";
    // A moved stream shows only the column on the right, since files and timeouts have no use
    // there.
    if (gConfig.streammovedurl(sid).empty()) {
        out += detailsColumn(v, n);
    }
    out += v.extra.m_sourceConnected ? statusColumn(v, n) : downColumn(sid, n);
    out += "</tr></table></div>";
    out += adminPage::pageEnd();
    // Must follow the same condition as statusColumn above: only that column contains the element
    // "up2", and without it the script would stop with an error.
    if (v.extra.m_sourceConnected) {
        out += adminPage::streamUptimeScript(static_cast<long>(::time(nullptr) - streamData::getStreamStartTime(sid)));
    }
    return out + adminPage::serverUptimeScript(false);
}

} // namespace streamPage

// Any non-zero refresh selects the waiting page; the number itself does not change the delay.
timeSliceResult protocol_admincgi::sendStreamPage(streamID_t sid, int refresh) {
    return sendBuffer(adminPage::envelope(streamPage::body(sid, refresh != 0), m_request.gzipAccepted(),
                                          adminPage::lengthLine::withBlank));
}
