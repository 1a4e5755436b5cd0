/*
 * Builds the HTML fragments that the server's pages have in common, as strings, with no state kept
 * between calls. For a stream page the order matters: pageBanner opens the outer table and leaves
 * it open, and streamNavBar adds the last row and closes it, so the second has to follow the
 * first. The fixed addresses and the version text can also be used on their own. formatName stands
 * apart and turns a content type into text for display.
 */
#include "listener/pages/pageParts.h"

#include "config/versionInfo.h"
#include "listener/builtinResources.h"
#include "util/stringUtil.h"
#include "util/xmlTree.h"

namespace pageParts {

const char productSite[] = "http://www.corvalune.com/";
const char helpForum[] = "http://forums.corvalune.com/";
const char documentationWiki[] = "http://wiki.corvalune.com/";
const char directoryStationPages[] = "http://directory.corvalune.com/";
const char icqContactService[] = "http://wwp.icq.com/";

namespace {

const char doctype[] = "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\" "
                       "\"http://www.w3.org/TR/html4/loose.dtd\">";

std::string separatorCell() { return "<td>&nbsp;|&nbsp;</td>"; }

// Neither href nor text is escaped here: the text may carry markup, such as the non-breaking space
// in the listen cell, so a caller has to escape any outside value first.
std::string navCell(const std::string &href, const std::string &text, bool newWindow = false) {
    return "<td><a href=\"" + href + "\"" + (newWindow ? " target=\"_blank\"" : "") + ">" + text + "</a></td>";
}

} // namespace

std::string serverVersionText() { return "Corvalune Server v" + getVersionString() + "/" + versionInfo::platform; }

std::string pageBanner(const std::string &title) {
    return std::string(doctype) +
           "<html><head><title>Corvalune Server</title><link href=\"index.css\" rel=\"stylesheet\" "
           "type=\"text/css\"></head><body style=\"margin: 0px;\">"
           "<table cellpadding=\"0\" cellspacing=\"0\" border=\"0\" width=\"100%\"><tr><td><font class=\"logo\">"
           "&nbsp;Corvalune " +
           title +
           "</font></td></tr><tr><td align=\"right\"><a target=\"_blank\" title=\"Built: " + versionInfo::buildDate() +
           "\" href=\"" + productSite + "\">" + serverVersionText() + "</a>&nbsp;</td></tr>";
}

std::string streamNavBar(std::size_t sid, bool historyShown, bool listenAllowed) {
    const std::string n = tosUnsignedLong(sid);
    std::string cells = navCell("index.html?sid=" + n, "Status");
    // Each cell after the first brings its own separator in front, so leaving out an optional one
    // gives no doubled or trailing bar.
    if (historyShown)
        cells += separatorCell() + navCell("played.html?sid=" + n, "Song History");
    if (listenAllowed)
        cells += separatorCell() + navCell("listen.pls?sid=" + n, "Listen&nbsp;" + builtinResources::listenIconImage());
    cells += separatorCell() + navCell("home.html?sid=" + n, "Stream URL", true);
    cells += separatorCell() + navCell("admin.cgi?sid=" + n, "Admin Login");
    cells += separatorCell() + navCell("admin.cgi", "Server Login");
    return "<tr class=\"thr\"><td><table cellpadding=\"0\" cellspacing=\"0\" border=\"0\" align=\"center\"><tr "
           "class=\"tnl\">" +
           cells + "</tr></table></td></tr></table>";
}

// The match is exact and case-sensitive, so "audio/aac" is not taken for HE-AAC and is shown as it
// came.
std::string formatName(const std::string &contentType) {
    if (contentType == "audio/mpeg")
        return "MP3";
    if (contentType == "audio/aacp")
        return "HE-AAC";
    if (contentType == "audio/ogg" || contentType == "application/ogg")
        return "OGG Vorbis";
    if (contentType == "video/qxv")
        return "QXV";
    return contentType.empty() ? "unknown" : escapeXML(contentType);
}

} // namespace pageParts
