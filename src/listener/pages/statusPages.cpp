/*
 * Builds the public HTML pages about streams: the status of one stream, the summary of all
 * connected ones, the recently played list, and a one-line summary for scripts. Each function
 * reads the registry, and where needed the listener statistics, when it is called, then joins HTML
 * strings and passes them to pageAnswer. Values from the source are escaped or URL-encoded where
 * they are put into the markup, because row inserts what it gets unchanged. The admitted callback
 * tells the pages whether the requester may have listening links for a stream.
 */
#include "listener/pages/statusPages.h"

#include <ctime>
#include <vector>

#include "config/config.h"
#include "listener/builtinResources.h"
#include "listener/pages/pageAnswer.h"
#include "listener/pages/pageParts.h"
#include "stream/stats.h"
#include "stream/streamData.h"
#include "stream/streamInfo.h"
#include "util/globalUtils.h"
#include "util/jsonText.h"
#include "util/stringUtil.h"
#include "util/urlUtils.h"
#include "util/xmlTree.h"

namespace statusPages {

namespace {

const char htmlHead[] = "HTTP/1.1 200 OK\r\nContent-Type:text/html;charset=utf-8\r\n";

// Collects the output arguments of getStats under names, with zeros as the starting values.
struct figures {
    int listeners = 0, averageTime = 0, newSessions = 0, newConnects = 0, peak = 0, unique = 0, hits = 0;
};

figures figuresOf(std::size_t sid) {
    figures f;
    stats::getStats(static_cast<stats::streamID_t>(sid), f.listeners, f.averageTime, f.newSessions, f.newConnects,
                    f.peak, f.unique, f.hits, false);
    return f;
}

// The stream's own limit when it is set and below maxuser, else maxuser.
unsigned listenerLimit(unsigned streamLimit) {
    const unsigned server = gConfig.maxuser();
    return streamLimit != 0 && streamLimit < server ? streamLimit : server;
}

// "N/A" counts as unset, so the contact rows for such values do not appear.
bool isSet(const std::string &value) { return !value.empty() && value != "N/A"; }

// Label and value go into the markup as they are, so callers must escape any text that comes from
// a source. first fixes the width of the label column and is needed on one row only.
std::string row(const std::string &label, const std::string &value, bool first = false) {
    return std::string("<tr><td valign=\"top\"") + (first ? " width=\"120\"" : "") + ">" + label + "</td><td><b>" +
           value + "</b></td></tr>";
}

// Explains why a stream meant to be public is not listed yet. -1 and 505 have their own texts; any
// other code, including a success code, reads as still waiting.
std::string directoryText(int statusCode) {
    if (statusCode == -1)
        return "unable to connect to the Directory.<br>Listeners are allowed and the server will act like it is "
               "private.";
    if (statusCode == 505)
        return "received a Directory maintenance notification.<br>Listeners are allowed to connect and the server "
               "will act like it is private.";
    return "waiting on a Directory response.";
}

std::string serverStatus(const streamData::streamInfo &info, const streamData::streamExtraInfo &extra) {
    std::string text = "Server is currently up and ";
    // A private stream is settled before the directory state is looked at. For a public one a
    // nonzero m_ypState means "public", and only a zero state leads to the explanation by response
    // code.
    if (!info.m_streamPublic)
        return text + "private";
    if (extra.m_ypState != 0)
        return text + "public";
    return text + directoryText(extra.m_ypResponseCode);
}

// The link text drops the six characters of the prefix, while the link target keeps them. A value
// shorter than six characters simply fails the comparison and is shown as text.
std::string ircValue(const std::string &irc) {
    // Only a real irc:// address becomes a link; anything else is shown as text.
    if (irc.compare(0, 6, "irc://") == 0)
        return "<a href=\"" + escapeXML(irc) + "\">" + escapeXML(irc.substr(6)) + "</a>";
    return escapeXML(irc);
}

// Builds the table rows for a stream with a connected source; streamStatusPage handles the other
// case itself. Rows without a useful value are left out.
std::string sourceRows(std::size_t sid, const streamData::streamInfo &info, const streamData::streamExtraInfo &extra,
                       const figures &f) {
    const std::string n = tosUnsignedLong(sid);
    std::string rows = row("Server Status: ", serverStatus(info, extra), true);
    std::string streamStatus = "Stream is up at " + tos(info.m_streamBitrate) + " kbps with " + tos(f.listeners) +
                               " of " + tosUnsignedLong(listenerLimit(info.m_maxStreamUser)) + " listeners";
    // The unique count is added only when it differs: 10 listeners from 8 unique ones read "10 of
    // 100 listeners (8 unique)", given a limit of 100, while 10 and 10 show no addition.
    if (f.unique != f.listeners)
        streamStatus += " (" + tos(f.unique) + " unique)";
    rows += row("Stream Status: ", streamStatus);
    if (f.peak != 0)
        rows += row("Listener Peak: ", tos(f.peak));
    const std::string average = timeString(f.averageTime);
    if (!average.empty())
        rows += row("Average Listen Time: ", average);
    // The escaped name is for display only. The link below URL-encodes the raw name, since
    // encoding the escaped one would put entities such as &amp; into the address.
    std::string name = escapeXML(info.m_streamName);
    // The name links to the directory only under the condition that makes serverStatus say
    // "public", so the two rows agree.
    if (info.m_streamPublic && extra.m_ypState != 0)
        name = "<a target=\"_blank\" href=\"" + std::string(pageParts::directoryStationPages) + "Internet-Radio/" +
               urlUtils::urlEncode(info.m_streamName) + "\">" + name + "</a>";
    rows += row("Stream Name: ", name);
    rows += row("Content Type: ", info.m_contentType.empty() ? "unknown" : escapeXML(info.m_contentType));
    rows += row("Stream Genre: ", escapeXML(info.m_streamGenre));
    rows += row("Stream URL: ", linkifyText(info.m_streamURL, 0));
    // A "0" is treated as no number here, in addition to the values isSet rejects.
    if (isSet(info.m_streamICQ) && info.m_streamICQ != "0")
        rows += row("Stream ICQ: ", "<a target=\"_blank\" href=\"" + std::string(pageParts::icqContactService) +
                                        "scripts/contact.dll?msgto=" + urlUtils::urlEncode(info.m_streamICQ) + "\">" +
                                        escapeXML(info.m_streamICQ) + "</a>");
    if (isSet(info.m_streamVEK))
        rows += row("Stream VEK: ", "<a href=\"vek:goim?screenname=" + urlUtils::urlEncode(info.m_streamVEK) + "\">" +
                                        escapeXML(info.m_streamVEK) + "</a>");
    if (isSet(info.m_streamIRC))
        rows += row("Stream IRC: ", ircValue(info.m_streamIRC));
    if (!info.m_currentSong.empty())
        rows +=
            row("Current Song: ", "<a href=\"currentsong?sid=" + n + "\">" + escapeXML(info.m_currentSong) + "</a>");
    if (!info.m_nextSong.empty())
        rows += row("Next Song: ", "<a href=\"nextsong?sid=" + n + "\">" + escapeXML(info.m_nextSong) + "</a>");
    return rows;
}

// Pads to two places: 7 gives "07" and 12 gives "12".
std::string twoDigits(int v) { return (v < 10 ? "0" : "") + tos(v); }

// Shows the time in the server's time zone, not the visitor's. localtime_r writes into the local
// struct, so concurrent requests share no buffer.
std::string localClock(time_t t) {
    // The braces zero the struct, so its fields are defined even if the conversion fails.
    struct tm parts {};
    ::localtime_r(&t, &parts);
    return twoDigits(parts.tm_hour) + ":" + twoDigits(parts.tm_min) + ":" + twoDigits(parts.tm_sec);
}

} // namespace

std::string streamStatusPage(std::size_t sid, bool gzipAccepted, const admissionCheck &admitted) {
    std::string body = pageParts::pageBanner("Stream Status") +
                       pageParts::streamNavBar(sid, gConfig.streamSongHistory(sid) != 0, admitted(sid)) +
                       "<br><table cellpadding=\"5\" cellspacing=\"0\" border=\"0\" width=\"100%\"><tr><td "
                       "class=\"tsp\" colspan=\"2\" align=\"center\">Current Stream Information</td></tr></table>";
    const figures f = figuresOf(sid);
    streamData::streamInfo info;
    streamData::streamExtraInfo extra;
    streamData::getStreamInfo(static_cast<streamData::streamID_t>(sid), info, extra);
    // Without a source the figures are not shown. A configured moved address takes precedence over
    // the "down" text, so visitors are sent on instead of being told that nothing is there.
    if (!extra.m_sourceConnected) {
        const std::string moved = gConfig.streammovedurl(sid);
        body += "<br><table cellpadding=\"2\" cellspacing=\"0\" border=\"0\" align=\"center\"><tr><td valign=\"top\" "
                "width=\"120\" valign=\"top\">Stream Status: </td><td><b>";
        body += moved.empty() ? "Stream is currently down.<br>There is no source connected or no stream is "
                                "configured for stream #" +
                                    tosUnsignedLong(sid)
                              : "Stream has been moved to " + linkifyText(moved, 0);
        body += "</b></td></tr></table>";
    } else {
        body += "<br><table cellpadding=\"2\" cellspacing=\"0\" border=\"0\" align=\"center\">" +
                sourceRows(sid, info, extra, f) + "</table>";
    }
    return pageAnswer::withBody(htmlHead, body + "</body></html>", gzipAccepted);
}

std::string serverSummaryPage(bool forced, bool gzipAccepted, const admissionCheck &admitted) {
    std::string rows;
    int count = 0;
    for (std::size_t index = 0;; ++index) {
        // Walks the registry by position until id 0 marks the end. The index is therefore not the
        // stream id, and everything below must use id.
        const streamData::streamID_t id = streamData::getStreamIdFromIndex(index);
        if (id == 0)
            break;
        streamData::streamInfo info;
        streamData::streamExtraInfo extra;
        streamData::getStreamInfo(id, info, extra);
        // Streams without a source get no row and are not counted, which also matters for the
        // redirect after the loop.
        if (!extra.m_sourceConnected)
            continue;
        ++count;
        const std::string n = tosUnsignedLong(id);
        rows += "<tr><td colspan=\"2\" align=\"center\" class=\"tnl\"><a href=\"index.html?sid=" + n + "\" title=\"" +
                pageParts::formatName(info.m_contentType) + " @ " + tos(info.m_streamBitrate) + " kbps\">Stream #" + n +
                "</a> <a href=\"admin.cgi?sid=" + n + "\">(Admin Login)</a>";
        // The listen link appears only for a requester admitted to this particular stream; the row
        // and its admin link are shown either way.
        if (admitted(id))
            rows += " <a href=\"listen.pls?sid=" + n + "\">" + builtinResources::listenIconImage() + "</a>";
        rows += "</td></tr>";
    }
    // This can be decided only after the loop, once the number of connected streams is known.
    // Exactly one makes a list pointless, so the visitor goes to the stream page unless forced
    // asks for the list; zero still shows the page, with a count of 0.
    if (count == 1 && !forced)
        return httpRedirect("/index.html", gzipAccepted ? 1 : 0);
    const std::string body =
        pageParts::pageBanner("Stream Summary") +
        "<tr class=\"thr\"><td><table cellpadding=\"0\" cellspacing=\"0\" border=\"0\" width=\"100%\"><tr "
        "class=\"tnl\"><td align=\"left\">&nbsp;<a target=\"_blank\" href=\"" +
        pageParts::helpForum + "\">Help</a>&nbsp;&nbsp;|&nbsp;&nbsp; <a target=\"_blank\" href=\"" +
        pageParts::documentationWiki +
        "\">Documentation</a></td><td align=\"right\"><a href=\"admin.cgi\">Server Login&nbsp;</a></td></tr></table>"
        "</td></tr></table>"
        "<br><table cellpadding=\"5\" cellspacing=\"0\" border=\"0\" width=\"100%\"><tr><td class=\"tsp\" "
        "colspan=\"2\" align=\"center\">Available Streams: " +
        tos(count) + "</td></tr></table><br><table cellpadding=\"5\" cellspacing=\"0\" border=\"0\" width=\"100%\">" +
        rows + "</tr></table></body></html>";
    return pageAnswer::withBody(htmlHead, body, gzipAccepted);
}

std::string summaryLine(std::size_t sid, bool gzipAccepted) {
    const figures f = figuresOf(sid);
    streamData::streamInfo info;
    streamData::streamExtraInfo extra;
    streamData::getStreamInfo(static_cast<streamData::streamID_t>(sid), info, extra);
    const unsigned server = gConfig.maxuser();
    const unsigned own = info.m_maxStreamUser;
    // Gives the same result as listenerLimit: 0 or a value at or above maxuser yields maxuser, so
    // the field never reads 0 merely because the stream sets no limit.
    const unsigned limit = own == 0 || own >= server ? server : own;
    // The order of the fields is the interface for scripts: listeners, connected flag, peak,
    // limit, unique listeners, bitrate, title, for example 10,1,25,100,8,128,Title. The title
    // comes last because it may contain commas itself; a reader should split at the first six
    // only.
    const std::string body = "<html><body>" + tos(f.listeners) + "," + (extra.m_sourceConnected ? "1" : "0") + "," +
                             tos(f.peak) + "," + tosUnsignedLong(limit) + "," + tos(f.unique) + "," +
                             tos(info.m_streamBitrate) + "," + escapeXML(info.m_currentSong) + "</body></html>";
    // The no-cache header keeps repeated polls from being answered with an old line.
    return pageAnswer::withBody(
        "HTTP/1.1 200 OK\r\nContent-Type:text/html;charset=utf-8\r\nCache-Control:no-cache\r\nConnection:close\r\n",
        body, gzipAccepted);
}

std::string playedPage(std::size_t sid, bool gzipAccepted, const admissionCheck &admitted) {
    streamData::streamInfo info;
    streamData::streamExtraInfo extra;
    streamData::getStreamInfo(static_cast<streamData::streamID_t>(sid), info, extra);
    // The navigation bar is told whether this stream keeps a song history at all and whether the
    // requester is admitted, as on the status page.
    std::string body = pageParts::pageBanner("Recently Played") +
                       pageParts::streamNavBar(sid, gConfig.streamSongHistory(sid) != 0, admitted(sid)) +
                       "<table border=\"0\" cellpadding=\"2\" cellspacing=\"2\"><tr><td><b>Played @</b></td><td><b>"
                       "Song Title</b></td></tr>";
    if (info.m_songHistory.empty())
        body += "<tr><td>No Songs Played</td></tr>";
    // Marks the first entry as the current song, so the page relies on the history being ordered
    // newest first. The flag is cleared at the end of each pass, and later entries show only time
    // and title.
    bool newest = true;
    for (const streamData::songHistoryEntry &entry : info.m_songHistory) {
        body += "<tr><td>" + localClock(entry.m_startTime) + "</td><td>" + escapeXML(entry.m_title);
        if (newest)
            body += "<td style=\"padding: 0 10px;\"><b>Current Song</b></td>";
        body += "</tr>";
        newest = false;
    }
    return pageAnswer::withBody(htmlHead, body + "</table><br></body></html>", gzipAccepted);
}

} // namespace statusPages
