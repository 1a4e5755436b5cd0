/*
 * Builds the server-wide admin page: one HTML block per stream, beside a box of management links
 * and under a bar of totals. Three passes fill a shared page state in a fixed order: streams with
 * a source, then relays without one, then the configured ids still left. Each block is joined from
 * row helpers that return finished markup. A non-zero refresh value skips the passes and yields a
 * waiting page instead. The finished page goes through a response envelope to sendBuffer.
 */
#include "admin/pages/summaryPage.h"

#include <map>
#include <vector>

#include "admin/pages/pageFrame.h"
#include "admin/pages/pageIcons.h"
#include "admin/pages/streamView.h"
#include "admin/protocol_admincgi.h"
#include "config/config.h"
#include "stream/directoryLink.h"
#include "stream/stats.h"
#include "stream/streamData.h"
#include "util/globalUtils.h"
#include "util/jsonText.h"
#include "util/urlUtils.h"
#include "util/xmlTree.h"

namespace summaryPage {

using adminPage::html;
using adminPage::outsideLink;
using adminPage::pageLink;

namespace {

const char authhashForumThread[] = "http://forums.corvalune.com/showthread.php?t=authhash";

// Filled by the three passes and read by body afterwards. Blocks are keyed by stream id, so a
// later pass can see what is already there, and the page comes out in ascending id order whichever
// pass wrote a block.
struct pageState {
    std::map<uint32_t, std::string> blocks;
    // Summed over connected streams only; relay and configured blocks add nothing.
    int serverListeners = 0;
    int peakServerListeners = 0;
    // A connected stream gets no entry, so a missing id means not moved; a stored value can also
    // be false.
    std::map<uint32_t, bool> moved; // ids whose block is a moved notice
};

// n is the stream id in decimal, ready for the links. icons goes in as markup straight after the
// login link, so each icon brings its own leading space; streams without a source pass an empty
// string.
std::string headingRow(const std::string &n, const std::string &icons) {
    return "<tr><td class=\"tnl\" align=\"center\">" + pageLink("index.html?sid=" + n, "Stream #" + n) + " " +
           pageLink("admin.cgi?sid=" + n, "(Admin Login)") + icons + "</td></tr>";
}

// The result is markup with line breaks, made for noticeRow. Callers first check that
// streammovedurl is not empty, since the sentence ends with that address.
std::string movedText(uint32_t sid) {
    return "This stream is configured as having been moved or retired.<br>No source connections will be allowed for "
           "this stream.<br><br>All client connections received will be redirected to:<br>" +
           linkifyText(gConfig.streammovedurl(sid), 0);
}

// Inserts text unescaped, because callers pass line breaks and links; anything taken from outside
// has to be escaped before it gets here.
std::string noticeRow(const std::string &text) { return "<tr><td align=\"center\"><b>" + text + "</b></td></tr>"; }

std::string errorCodeLink(int code) { return outsideLink(adminPage::directoryErrorPage, std::to_string(code)); }

// The directory part of the status text of a public stream that is not listed (state not 1).
std::string unlistedStatus(const adminPage::streamView &v) {
    const std::string &key = v.info.m_authHash;
    // The key is checked before the response code, so a missing or malformed authhash is reported
    // as such whatever the directory last answered.
    if (!directoryLink::isValidAuthhash(key)) {
        return std::string(" Not listed - ") + (key.empty() ? "Empty" : "Invalid") + " authhash";
    }
    switch (v.extra.m_ypResponseCode) {
    case 200:
        return " Waiting on a Directory response";
    case -1:
        return "Unable to connect to the Directory.<br>The server will behave like it is private.";
    case 505:
        return "Directory is down for maintenance: " + errorCodeLink(505) +
               "<br>Listeners are allowed, stream will not be listed";
    // Any other code is shown as a link to the error page. The sentence about re-listing follows
    // only in state 2; in other states the text ends after the line break.
    default:
        return " Directory returned error code: " + errorCodeLink(v.extra.m_ypResponseCode) + "<br>" +
               (v.extra.m_ypState == 2 ? "during a listing update. The stream may not<br>appear in the Directory due "
                                         "to the error. The<br> server will attempt to re-list the stream."
                                       : "");
    }
}

// statusText asks for this only when the stream is public and in state 1. The number serves as
// both the query value and the link text.
std::string stationIdPart(uint32_t sid) {
    const std::string id = std::to_string(streamData::getYPStnId(sid));
    return "<br><img border=\"0\" src=\"favicon.ico\" alt=\"Directory ID\" title=\"Directory ID\"> Directory ID: <b>" +
           outsideLink("http://" + html(adminPage::directoryHost()) + "/sbin/tunein-station.pls?id=" + id, id,
                       "Directory ID") +
           "</b>";
}

// Private is decided first, so directory state and authhash are ignored for a private stream. The
// result is markup and goes straight into a cell. withStationId is true for connected blocks and
// false for relays without a source.
std::string statusText(const adminPage::streamView &v, bool withStationId) {
    if (!v.info.m_streamPublic) {
        return "Private";
    }
    if (v.extra.m_ypState == 1) {
        return withStationId ? "Public" + stationIdPart(v.sid) : "Public";
    }
    return unlistedStatus(v);
}

// The directory-key row; listenable tells whether the listen icon belongs in the heading.
std::string authhashRow(const adminPage::streamView &v, const std::string &n, bool &listenable) {
    const std::string sep = "&nbsp;&nbsp;|&nbsp;&nbsp;";
    const std::string base = "admin.cgi?sid=" + n + "&mode=register";
    std::string out = "<tr><td align=\"center\">";
    // The note is added above the links, not instead of them: a private stream can still create or
    // edit a key.
    if (!v.info.m_streamPublic) {
        out += "<b>An authhash is not required for private streams.</b><br>";
    }
    const std::string &key = v.info.m_authHash;
    if (key.empty()) {
        out += pageLink(base, "Create Authhash") + sep + pageLink(base + "&register=manual", "Manually Edit Authhash");
        // Without a key only a private stream counts as listenable; a public one gets no listen
        // icon until its key is valid.
        listenable = !v.info.m_streamPublic;
    } else if (directoryLink::isValidAuthhash(key)) {
        out += pageLink(base + "&register=update", "Update Authhash") + sep +
               pageLink(base + "&register=remove", "Remove Authhash") + sep +
               pageLink(base + "&register=manual", "Manually Edit Authhash");
        listenable = true;
    } else {
        // Kept as raw text, key included; the escaping happens when it is placed in the button
        // below.
        const std::string alertText = "The read authhash is: " + key +
                                      "\n\nIf <enter_your_auth_key_here> is above, use the\n[ Clear ] option to "
                                      "allow you to create an authhash.\n\nIf you think this is a valid authhash "
                                      "then please go to:\n" +
                                      authhashForumThread;
        // The text is escaped for the script string first and for the attribute second, the
        // reverse of how a browser undoes it: it decodes the attribute, then runs the script. With
        // the two swapped, a quote in the key could end the string early.
        out += "Invalid Authhash Detected&nbsp;&nbsp;&nbsp;[&nbsp;" + pageLink(base + "&register=clear", "Clear") +
               sep + pageLink(base + "&register=manual", "Manually Edit") +
               "&nbsp;]&nbsp;&nbsp;&nbsp;<input class=\"submit\" type=\"button\" value=\"?\" onclick=\"" +
               html("alert('" + adminPage::scriptString(alertText) + "');") + "\">";
        listenable = false;
    }
    return out + "</td></tr>";
}

std::string titleRow(const adminPage::streamView &v) {
    std::string title = html(v.info.m_streamName);
    // The link needs a public stream whose directory state is not 0. The raw name is URL-encoded
    // for the search path while the visible title uses the escaped one; encoding the escaped form
    // would put entity text into the search.
    if (v.info.m_streamPublic && v.extra.m_ypState != 0) {
        title = outsideLink(std::string(adminPage::directorySearchSite) + "/Internet-Radio/" +
                                urlUtils::urlEncode(v.info.m_streamName),
                            title);
    }
    // formatText already escapes unknown types, so only the DJ name is escaped here. DJ name Night
    // with audio/mpeg at 128 gives (Night - MP3 @ 128 kbps).
    std::string format = adminPage::formatText(v.info.m_contentType);
    if (!v.info.m_streamDJ.empty()) {
        format = html(v.info.m_streamDJ) + " - " + format;
    }
    return "<tr><td align=\"center\"><br>" + title + " (" + format + "&nbsp;@&nbsp;" +
           std::to_string(v.info.m_streamBitrate) + "&nbsp;kbps)</td></tr>";
}

std::string songRows(const adminPage::streamView &v, const std::string &n) {
    // An empty current song drops both rows, even when a next song is known.
    if (v.info.m_currentSong.empty()) {
        return "";
    }
    std::string out = "<tr><td align=\"center\">Playing:&nbsp;<b>" +
                      pageLink("currentsong?sid=" + n, html(v.info.m_currentSong)) + "</b></td></tr>";
    if (!v.info.m_nextSong.empty()) {
        out += "<tr><td align=\"center\">Coming:&nbsp;<b>" + pageLink("nextsong?sid=" + n, html(v.info.m_nextSong)) +
               "</b></td></tr>";
    }
    return out;
}

// Builds three cells: listeners, status and source. With 12 listeners, 9 unique, a limit of 50 and
// a peak of 20, the first reads 12 (9 unique) of 50, then Peak: 20, then the kick all link.
std::string statusRow(const adminPage::streamView &v, const std::string &n) {
    std::string listeners = "Listeners:&nbsp;<b>";
    if (v.listeners == 0) {
        listeners += "0";
    } else {
        listeners += std::to_string(v.listeners);
        // The unique figure appears only when it differs, so 5 listeners who are all unique read
        // just 5.
        if (v.uniqueListeners != v.listeners) {
            listeners += " (" + std::to_string(v.uniqueListeners) + "&nbsp;unique)";
        }
    }
    listeners += "&nbsp;of&nbsp;" + std::to_string(adminPage::maxListenersShown(v.info.m_maxStreamUser)) + "</b>";
    if (v.peakListeners != 0) {
        listeners += "<br>Peak:&nbsp;<b>" + std::to_string(v.peakListeners) + "</b>";
    }
    if (v.listeners != 0) {
        listeners += " [&nbsp;" + pageLink("/admin.cgi?sid=" + n + "&mode=kickdst&kickdst=all", "kick all") + "&nbsp;]";
    }
    // Changes only the wording: stop for a relay or backup, kick for other sources. Both link to
    // the same kicksrc request.
    const bool pulled = v.extra.m_isRelay || v.extra.m_isBackup;
    const std::string source = std::string("Source: <b>") + (v.info.m_sourceVersion == 1 ? "v2" : "v1") +
                               (v.extra.m_isRelay ? "&nbsp;relay" : "") + (v.extra.m_isBackup ? "&nbsp;backup" : "") +
                               "</b> [&nbsp;" +
                               pageLink("/admin.cgi?sid=" + n + "&mode=kicksrc", pulled ? "stop" : "kick") + "&nbsp;]";
    const char gap[] = "<td>&nbsp;&nbsp;&nbsp;</td>";
    return "<tr><td align=\"center\"><table align=\"center\" border=\"0\" cellpadding=\"0\" cellspacing=\"0\"><tr>"
           "<td>" +
           listeners + "</td>" + gap + "<td>Status: <b>" + statusText(v, true) + "</b></td>" + gap + "<td>" + source +
           "</td></tr></table></td></tr>";
}

std::string feedRow(const std::string &n) {
    const std::string sep = "&nbsp;&nbsp;|&nbsp;&nbsp;";
    return "<tr><td align=\"center\">" + pageLink("admin.cgi?sid=" + n + "&mode=viewxml", "Summary") + sep +
           pageLink("admin.cgi?sid=" + n + "&mode=viewxml&page=3", "Listeners") + sep +
           pageLink("admin.cgi?sid=" + n + "&mode=viewxml&page=4", "Song&nbsp;History") + sep +
           pageLink("admin.cgi?sid=" + n + "&mode=viewxml&page=5", "Metadata") + sep +
           pageLink("stats?sid=" + n, "Statistics") + "</td></tr>";
}

// Returns nothing for an empty message, so connectedBlock can append the result without a test.
std::string messageRow(const std::string &message) {
    if (message.empty()) {
        return "";
    }
    return "<tr><td align=\"center\"><table class=\"en\" border=\"0\" cellpadding=\"5\" cellspacing=\"0\"><tr><td "
           "class=\"inp\">Message Received</td></tr><tr><td>" +
           html(message) + "</td></tr></table></td></tr>";
}

// rows must be complete table rows, as they are not wrapped here. body later nests this table in
// one cell of the outer list.
std::string blockTable(const std::string &rows) {
    return "<table width=\"100%\" border=\"0\" cellpadding=\"2\" cellspacing=\"0\">" + rows + "</table>";
}

std::string connectedBlock(const adminPage::streamView &v) {
    const std::string n = std::to_string(v.sid);
    bool listenable = false;
    // Runs before the heading is built because it sets listenable, which decides whether the
    // listen icon is there. Called inside the joined expression below, it would come too late for
    // the icons.
    const std::string keyRow = authhashRow(v, n, listenable);
    std::string icons;
    if (listenable) {
        icons += " " + adminPage::listenIcon(v.sid);
    }
    if (v.hasStreamArt) {
        icons += " " + pageLink("/streamart?sid=" + n,
                                adminPage::iconImage(pageIcons::streamArtwork, "View Stream Artwork", false));
    }
    if (v.hasPlayingArt) {
        icons += " " + pageLink("/playingart?sid=" + n,
                                adminPage::iconImage(pageIcons::playingArtwork, "View Playing Artwork", false));
    }
    return blockTable(headingRow(n, icons) + keyRow + titleRow(v) + songRows(v, n) + statusRow(v, n) + feedRow(n) +
                      messageRow(v.info.m_message));
}

// Must run first: it alone adds to the listener totals, and passConfigured checks for the blocks
// it stores.
void passConnected(pageState &page) {
    for (std::size_t index = 0;; ++index) {
        const uint32_t sid = streamData::getStreamIdFromIndex(index);
        // Id 0 marks the end of the index range, so the loop needs no stream count.
        if (sid == 0) {
            break;
        }
        const adminPage::streamView v = adminPage::gatherStream(sid);
        // A stream without a source is left to the later passes, which show it only if it is
        // configured. Its listeners do not enter the totals.
        if (!v.extra.m_sourceConnected) {
            continue;
        }
        page.blocks[sid] = connectedBlock(v);
        page.serverListeners += v.listeners;
        page.peakServerListeners += v.peakListeners;
    }
}

// Covers configured relays whose source is not connected at this moment. It writes its block
// without looking for an existing one, so the source test is what keeps connected blocks from
// being replaced.
void passRelays(pageState &page) {
    for (const config::streamConfig &c : gConfig.getStreamConfigList()) {
        const uint32_t sid = static_cast<uint32_t>(c.m_streamID);
        if (c.m_relayUrl.url().empty() || streamData::isSourceConnectedById(sid)) {
            continue;
        }
        const std::string n = std::to_string(sid);
        std::string rows = headingRow(n, "");
        // A moved address takes precedence: neither the relay state nor the start and abort links
        // are shown, and the id is recorded so that body leaves it out of the available count.
        const bool moved = !gConfig.streammovedurl(sid).empty();
        page.moved[sid] = moved;
        if (moved) {
            rows += noticeRow(movedText(sid));
        } else {
            const adminPage::streamView v = adminPage::gatherStream(sid);
            rows += noticeRow("Authhash management not available<br>whilst the relay source is not active.");
            bool noEntry = false;
            std::string source;
            // State 1 is shown as a pending connection, which the link aborts through kicksrc; any
            // other state offers startrelay.
            if (streamData::getStreamIdState(sid, noEntry) == 1) {
                source = "Connection pending to " + linkifyText(adminPage::streamURLText(c.m_relayUrl.url()), 0) +
                         " [&nbsp;" + pageLink("/admin.cgi?sid=" + n + "&mode=kicksrc", "abort") + "&nbsp;]";
            } else {
                source = "Inactive relay [&nbsp;" +
                         pageLink("/admin.cgi?sid=" + n + "&mode=startrelay", "start&nbsp;relay") +
                         "&nbsp;]<br>Using: <b>" + adminPage::streamURL(c.m_relayUrl.url()) + "</b>";
            }
            rows += "<tr><td align=\"center\">Status: <b>" + statusText(v, false) +
                    "</b>&nbsp;&nbsp;&nbsp;Source: " + source + "</td></tr>";
        }
        page.blocks[sid] = blockTable(rows);
    }
}

// Catches the configured ids the first two passes left over. The block test comes first, so the
// no-source notice does not overwrite a connected or relay block.
void passConfigured(pageState &page) {
    for (const auto &entry : gConfig.getStreamConfigs(true)) {
        const uint32_t sid = static_cast<uint32_t>(entry.first);
        if (page.blocks.count(sid) != 0) {
            continue;
        }
        const std::string n = std::to_string(sid);
        const bool moved = !gConfig.streammovedurl(sid).empty();
        page.moved[sid] = moved;
        page.blocks[sid] = blockTable(
            headingRow(n, "") + noticeRow(moved ? movedText(sid)
                                                : "This stream is configured but has no source connected.<br>Authhash "
                                                  "management is not available without a source."));
    }
}

// The links do not depend on a stream being connected, and the box is built for the waiting page
// as well. Only the information part varies: it is added when requirestreamconfigs is set.
std::string managementBox() {
    // Non-breaking spaces keep the brackets and the link text together on one line in the narrow
    // box.
    auto item = [](const std::string &href, const std::string &text) {
        return "[&nbsp;" + pageLink(href, text) + "&nbsp;]";
    };
    const std::string sep = "<br><br><hr><br>";
    std::string out = "<table class=\"en\" style=\"max-width:260px;\" border=\"0\" cellpadding=\"5\" cellspacing=\"0\">"
                      "<tr><td class=\"inp\">Management Options</td></tr><tr><td>";
    out += "Rotate Log File(s): " + item("admin.cgi?mode=rotate", "All") + " " +
           item("admin.cgi?mode=rotate&files=log", "Log") + " " + item("admin.cgi?mode=rotate&files=w3c", "W3C");
    out += sep + "Stream Configuration(s): " + item("admin.cgi?sid=1&mode=viewjson&page=6", "JSON") + " " +
           item("admin.cgi?sid=1&mode=viewxml&page=6", "XML");
    out += "<br><br>View Source Login Details: " + item("admin.cgi?mode=sources", "View");
    out += "<br><br>View Stream Statistics: " + item("statistics?json=1", "JSON") + " " + item("statistics", "XML");
    out += sep + "Reload Stream Configuration(s):<br>" + item("/admin.cgi?mode=reload", "Update") + " " +
           item("/admin.cgi?mode=reload&force=1", "Forced");
    out += "<br><br>Reload Reserved List(s): " + item("/admin.cgi?mode=reservelist", "Update");
    out += sep + "Clear Resource Cache(s): " + item("/admin.cgi?mode=clearcache", "Clear");
    out += "</td></tr></table>";
    if (gConfig.requirestreamconfigs()) {
        out += "<br><table class=\"en\" style=\"max-width:260px;\" border=\"0\" cellpadding=\"5\" cellspacing=\"0\">"
               "<tr><td class=\"inp\">Information</td></tr><tr><td>Only configured streams are allowed on this "
               "server. See " +
               pageLink("admin.cgi?mode=sources", "here") + " for relevant details.</td></tr></table>";
    }
    return out;
}

// Holds ready-made markup with its own link, so it must be inserted unescaped.
const char noSourcesText[] = "No stream sources are currently connected.<br>To find newly connected sources, "
                             "<a href=\"admin.cgi?sid=0\">click here.</a>";

std::string setupRows() {
    const int flag = getPostSetupFlag();
    // Building the page advances the flag, which limits the setup notice: from 1 it appears on two
    // builds, moving the flag to 2 and then 3, and the third build falls through to the plain
    // text.
    if (flag == 1 || flag == 2) {
        setPostSetupFlag(flag + 1);
        return "<tr><td align=\"center\"><table class=\"en\" border=\"0\" cellpadding=\"5\" cellspacing=\"0\"><tr><td "
               "class=\"infh\">Setup Successfully Completed</td></tr><tr><td>" +
               std::string(noSourcesText) + "</td></tr></table></td></tr>";
    }
    return std::string("<tr><td align=\"center\">") + noSourcesText + "<br><br></td></tr>";
}

} // namespace

// Zero gives the summary, and a value from 1 up gives the waiting page with a timed redirect. A
// negative value also gives the waiting page, but without the redirect tag.
std::string body(int refreshSeconds) {
    adminPage::frame f;
    f.kind = adminPage::frameKind::server;
    f.pageName = "Server Summary";
    // Has to be set before frameHead is called, since the tag reaches the page through f.
    if (refreshSeconds >= 1) {
        f.headExtra =
            "<meta http-equiv=\"refresh\"content=\"" + std::to_string(refreshSeconds) + "; url=admin.cgi?sid=0\">";
    }
    pageState page;
    std::string area;
    int shown = 0;
    int movedShown = 0;
    // Example: id 1 is connected, 2 is an idle relay, 3 is configured and 4 is configured but
    // moved. The passes store one block for 1, one for 2 and two for 3 and 4, so shown is 4,
    // movedShown is 1 and the bar says 3 available streams.
    if (refreshSeconds == 0) {
        passConnected(page);
        passRelays(page);
        passConfigured(page);
        for (const auto &b : page.blocks) {
            if (b.second.empty()) {
                continue;
            }
            // The rule goes before a block, not after it, so neither the first nor the last block
            // has a stray line at the outer edge.
            if (shown != 0) {
                area += "<tr><td align=\"center\"><br><hr style=\"width:350px;\"><br></td></tr>";
            }
            area += "<tr><td>" + b.second + "</td></tr>";
            ++shown;
            // count is tested first because indexing the map would insert an entry for a connected
            // stream.
            if (page.moved.count(b.first) != 0 && page.moved[b.first]) {
                ++movedShown;
            }
        }
        if (shown == 0) {
            area = setupRows();
        } else {
            // Once a stream is listed the setup notice is over: with the flag at 0, setupRows
            // gives the plain text even if the list becomes empty later.
            setPostSetupFlag(0);
        }
    } else {
        // The countdown script finds this cell by its id, so the two must keep the same name.
        area = "<tr><td id=\"counter\" align=\"center\">Waiting 5 seconds for any configuration changes to take "
               "effect.<br>If not automatically redirected or do not want to wait, <a href=\"admin.cgi?sid=0\">click "
               "here.</a></td></tr>";
    }
    // On the waiting page the passes have not run, so streams, listeners and peak show 0, while
    // the unique figure is still read from stats.
    const std::string bar = "&nbsp;&nbsp;&nbsp;|&nbsp;&nbsp;&nbsp;";
    std::string out = adminPage::frameHead(f);
    out += "<table width=\"100%\" border=\"0\" cellpadding=\"0\" cellspacing=\"0\"><tr><td class=\"tsp\" "
           "align=\"center\">Available Streams: " +
           std::to_string(shown - movedShown) + bar + "Server Listeners: " + std::to_string(page.serverListeners) +
           bar + "Peak Server Listeners: " + std::to_string(page.peakServerListeners) + bar +
           "Unique Listeners: " + std::to_string(stats::getTotalUniqueListeners()) + "</td></tr></table>";
    out += "<div style=\"padding:5px;\"><table width=\"100%\" border=\"0\" cellpadding=\"0\" cellspacing=\"0\"><tr "
           "valign=\"top\"><td style=\"width:260px;\">" +
           managementBox() + "</td><td align=\"center\"><table border=\"0\" cellpadding=\"5\" cellspacing=\"0\">" +
           area + "</table></td></tr></table></div>";
    out += adminPage::pageEnd();
    out += adminPage::scriptOpen();
    // The condition must match the branch that writes the counter cell, or the script would find
    // nothing to update. The text counts 4, 3, 2, 1; at 0 it stays as it is, though the timer
    // keeps firing.
    if (refreshSeconds != 0) {
        out += "var c=5;function counter(){c--;if(c>0){$('counter').innerHTML='Waiting '+c+' seconds for any "
               "configuration changes to take effect.<br>If not automatically redirected or do not want to wait, <a "
               "href=\"admin.cgi\">click here.</a>';}}setInterval(counter,1000);";
    }
    out += adminPage::serverUptimeScript(true) + "</script>";
    return out;
}

} // namespace summaryPage

// The whole page exists as one string before sendBuffer is called; whether the client accepts gzip
// is passed to envelope along with it.
timeSliceResult protocol_admincgi::sendSummaryPage(int refreshSeconds) {
    return sendBuffer(adminPage::envelope(summaryPage::body(refreshSeconds), m_request.gzipAccepted(),
                                          adminPage::lengthLine::withBlank));
}
