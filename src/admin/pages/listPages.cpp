/*
 * Builds the ban list, reserved list and recently played pages of a stream and sends them as admin
 * answers. Each send method collects its data into a plain vector, a body function turns that into
 * the whole HTML, and adminPage::envelope wraps the result for sendBuffer. The ban and reserved
 * pages share a three-cell layout: the entries, then two forms that lead back to admin.cgi with
 * the mode and stream id in hidden fields.
 */
#include "admin/pages/listPages.h"

#include <cstdio>

#include "admin/pages/pageFrame.h"
#include "admin/protocol_admincgi.h"
#include "config/config.h"
#include "stream/streamInfo.h"
#include "util/urlUtils.h"
#include "util/xmlTree.h"

namespace listPages {

namespace {

// Opens the layout table and its first cell, which the caller has to close. secondCell and
// thirdCell each end the cell before them, and contentEnd ends the last one.
const char contentStart[] =
    "<table width=\"100%\" border=\"0\" cellpadding=\"0\" cellspacing=\"0\"><tr valign=\"top\"><td>";

std::string pageStart(streamID_t sid, const char *pageName) {
    adminPage::frame f;
    f.kind = adminPage::frameKind::stream;
    f.pageName = pageName;
    f.sid = sid;
    return adminPage::frameHead(f) + contentStart;
}

std::string pageClose() { return std::string(adminPage::pageEnd()) + adminPage::serverUptimeScript(false); }

// One form box of the list pages: heading, then the form's inner rows.
std::string formBox(const char *align, const char *heading, const std::string &rows) {
    // Browsers treat a method value they do not know as GET, so the form's fields arrive in the
    // query string. Heading and rows are inserted as raw HTML.
    return std::string("<table class=\"ent\" align=\"") + align +
           "\" border=\"0\" cellpadding=\"5\" cellspacing=\"0\"><tr><td class=\"inp\">" + heading +
           "</td></tr><tr><td><form method=\"url\" action=\"/admin.cgi\">" + rows + "</form></td></tr></table>";
}

// The value is not escaped here; callers pass literals or a number turned to text.
std::string hidden(const char *name, const std::string &value) {
    return std::string("<input type=\"hidden\" name=\"") + name + "\" value=\"" + value + "\">";
}

// Makes the boxes ip1, ip2 and so on, with a dot between neighbours: a count of 3 gives
// ip1.ip2.ip3. The size sets only the visible width, as each box takes up to three characters.
std::string textInputs(int count, int size) {
    std::string out;
    for (int i = 1; i <= count; ++i) {
        out += (i > 1 ? "." : "") + std::string("<input type=\"text\" name=\"ip") + std::to_string(i) + "\" size=\"" +
               std::to_string(size) + "\" maxlength=\"3\">";
    }
    return out;
}

std::string buttons(const char *submit) {
    return std::string("<br><br><input class=\"submit\" type=\"submit\" value=\"") + submit +
           "\">&nbsp;<input class=\"submit\" type=\"reset\" value=\"Clear\">";
}

const char secondCell[] = "</td><td style=\"padding:0 10px 0 10px;\"><br>";
const char thirdCell[] = "</td><td style=\"padding: 0 10px 0 0;\"><br>";
const char contentEnd[] = "</td></tr></table>";

} // namespace

// Gives the stream's own list only when its ban file is both set and non-empty, otherwise list 0.
// Stream 2 with a file gives 2; with the setting present but empty it gives 0.
int banListId(streamID_t sid) {
    return gConfig.streambanfile_isSet(sid) && !gConfig.streambanfile(sid).empty() ? static_cast<int>(sid) : 0;
}

// Same rule, decided separately from the ban file, so a stream can have its own ban list and still
// use list 0 here.
int ripListId(streamID_t sid) {
    return gConfig.streamripfile_isSet(sid) && !gConfig.streamripfile(sid).empty() ? static_cast<int>(sid) : 0;
}

// Expects the entries already read; sid is used only for the frame, the links and the forms.
std::string banListBody(streamID_t sid, const std::vector<banList::banEntry> &entries) {
    const std::string n = std::to_string(sid);
    std::string out = pageStart(sid, "Ban List");
    if (entries.empty()) {
        out += "<b>&nbsp;No Banned Entries</b><br>";
    } else {
        out += "<b>&nbsp;Ban Entry List:</b><ol>";
        for (const banList::banEntry &e : entries) {
            out += "<li><b>" + escapeXML(e.ip) + "</b>";
            if (!e.comment.empty()) {
                out += " : <b>" + escapeXML(e.comment) + "</b>";
            }
            out += std::string(" - ") + (e.mask == 255 ? "Single&nbsp;IP" : "Subnet") +
                   "&nbsp;ban&nbsp;-&nbsp;<a href=\"/admin.cgi?sid=" + n +
                   "&mode=unbandst&bandst=" + urlUtils::urlEncode(e.ip) + "&banmsk=" + std::to_string(e.mask) +
                   "\">remove</a>";
        }
        out += "</ol>";
    }
    out += secondCell + formBox("right", "Ban a Single IP",
                                "Enter&nbsp;the&nbsp;IP&nbsp;address:<br><i>(example 127.0.0.1)</i><br><br>" +
                                    hidden("mode", "banip") + hidden("sid", n) + textInputs(4, 3) +
                                    hidden("banmsk", "255") + buttons("Ban Single IP"));
    // The user types three parts and the hidden fields supply the rest: 192, 168 and 1 are sent
    // with ip4=0 and banmsk=0, where the single-address form sends four typed parts and 255.
    out += thirdCell + formBox("left", "Ban an Entire Subnet",
                               "Enter the Subnet address:<br><i>(example 255.255.255)</i><br><br>" +
                                   hidden("mode", "banip") + hidden("sid", n) + textInputs(3, 1) + ".0-255" +
                                   hidden("ip4", "0") + hidden("banmsk", "0") + buttons("Ban Whole Subnet"));
    return out + contentEnd + pageClose();
}

std::string reservedListBody(streamID_t sid, const std::vector<ripList::ripEntry> &entries) {
    const std::string n = std::to_string(sid);
    std::string out = pageStart(sid, "Reserved List");
    if (entries.empty()) {
        out += "<b>&nbsp;No Reserved Entries</b><br>";
    } else {
        out += "<b>&nbsp;Reserved Entry List:</b><ol>";
        for (const ripList::ripEntry &e : entries) {
            out += "<li><b>" + escapeXML(e.ip) + "</b>";
            if (!e.resolvedIp.empty()) {
                out += " (" + escapeXML(e.resolvedIp) + ")";
            }
            // The link carries the entry as it was listed, not the resolved address shown in
            // brackets.
            out += " - <a href=\"/admin.cgi?sid=" + n + "&mode=unripdst&ripdst=" + urlUtils::urlEncode(e.ip) +
                   "\">remove</a>";
        }
        out += "</ol>";
    }
    out +=
        secondCell + formBox("right", "Reserve&nbsp;Connection Slot by IP",
                             "Enter the IP address:<br><i>(example 127.0.0.1)</i><br><br>" + hidden("mode", "ripip") +
                                 hidden("sid", n) + textInputs(4, 3) + buttons("Reserve IP"));
    // Uses the same mode as the address form; the two requests differ in carrying host instead of
    // ip1 to ip4.
    out += thirdCell +
           formBox("left", "Reserve Connection Slot by Host",
                   "Enter the hostname:<br><i>(example radio.example.com)</i><br><br>" + hidden("mode", "ripip") +
                       hidden("sid", n) + "<input type=\"text\" name=\"host\" size=\"30\" maxlength=\"256\">" +
                       buttons("Reserve Host"));
    return out + contentEnd + pageClose();
}

// The history must arrive with the current song first, since the first row gets the "Current Song"
// label whatever its time.
std::string songHistoryBody(streamID_t sid, const std::vector<std::pair<std::string, time_t>> &history) {
    std::string out = pageStart(sid, "Recently Played");
    out += "<table border=\"0\" cellpadding=\"2\" cellspacing=\"2\"><tr><td><b>Played @</b></td><td><b>Song "
           "Title</b></td></tr>";
    if (history.empty()) {
        out += "<tr><td>No Songs Played</td></tr>";
    }
    bool first = true;
    for (const auto &entry : history) {
        // localtime_r writes into this local struct rather than a shared static buffer, so
        // parallel requests cannot overwrite each other's time. The result is in the server's time
        // zone.
        struct tm local {};
        const time_t at = entry.second;
        localtime_r(&at, &local);
        char clock[16];
        std::snprintf(clock, sizeof(clock), "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
        out += std::string("<tr><td>") + clock + "</td><td>" + escapeXML(entry.first) + "</td>" +
               (first ? "<td style=\"padding: 0 10px;\"><b>Current Song</b></td>" : "") + "</tr>";
        first = false;
    }
    return out + "</table></table>" + pageClose();
}

} // namespace listPages

// ---- The pages as answers of protocol_admincgi.

timeSliceResult protocol_admincgi::sendBanListPage(streamID_t sid) {
    // The list id decides which entries are read, while the page keeps the real sid, so links and
    // forms still name this stream when list 0 is shown.
    std::vector<banList::banEntry> entries;
    banList::getEntries(entries, listPages::banListId(sid));
    return sendBuffer(adminPage::envelope(listPages::banListBody(sid, entries), m_request.gzipAccepted(),
                                          adminPage::lengthLine::noBlank));
}

timeSliceResult protocol_admincgi::sendReservedListPage(streamID_t sid) {
    std::vector<ripList::ripEntry> entries;
    ripList::getList(entries, listPages::ripListId(sid));
    return sendBuffer(adminPage::envelope(listPages::reservedListBody(sid, entries), m_request.gzipAccepted(),
                                          adminPage::lengthLine::noBlank));
}

timeSliceResult protocol_admincgi::sendSongHistoryPage(streamID_t sid) {
    streamData::streamInfo info;
    streamData::streamExtraInfo extra;
    std::vector<std::pair<std::string, time_t>> history;
    // If the stream's data cannot be read, the history stays empty and the page says that no songs
    // were played instead of reporting an error.
    if (streamData::getStreamInfo(sid, info, extra)) {
        // Copies only title and start time and keeps the stored order, on which the "Current Song"
        // label depends.
        for (const streamData::songHistoryEntry &e : info.m_songHistory) {
            history.emplace_back(e.m_title, e.m_startTime);
        }
    }
    return sendBuffer(adminPage::envelope(listPages::songHistoryBody(sid, history), m_request.gzipAccepted(),
                                          adminPage::lengthLine::noBlank));
}
