/*
 * Builds the HTML that administration pages share: the header frame with its menu, the link and
 * icon fragments, the uptime scripts and the HTTP answer around a finished page. Everything is
 * string concatenation, so a text from outside must already be escaped when it reaches a helper
 * that inserts it as given. A page starts with frameHead, adds its content, closes with pageEnd,
 * appends its scripts and passes the whole to envelope. The header leaves an empty cell "up",
 * which the server uptime script fills in the browser.
 */
#include "admin/pages/pageFrame.h"

#include <cstdio>
#include <ctime>

#include "admin/pages/pageIcons.h"
#include "config/config.h"
#include "config/versionInfo.h"
#include "util/gzip.h"
#include "util/stringUtil.h"
#include "util/xmlTree.h"

namespace adminPage {

const char productSite[] = "http://www.corvalune.com/";
const char helpForum[] = "http://forums.corvalune.com/";
const char documentation[] = "http://wiki.corvalune.com/";
const char directoryErrorPage[] = "http://wiki.corvalune.com/Directory_Errors";
const char directorySearchSite[] = "http://directory.corvalune.com";

namespace {

// Goes between two menu cells and is a table cell itself, so a menu must be placed inside an open
// table row, as frameHead does.
const char separatorCell[] = "<td>&nbsp;|&nbsp;</td>";

std::string menuCell(const std::string &content) { return "<td>" + content + "</td>"; }

// The counter function shared by both uptime scripts: seconds in words, zero units left out.
const char timeFunction[] = "function time(t){"
                            "var min=Math.floor(t/60),sec=t-60*min;"
                            "var hours=Math.floor(min/60);min-=60*hours;"
                            "var days=Math.floor(hours/24);hours-=24*days;"
                            "var weeks=Math.floor(days/7);days-=7*weeks;"
                            "var years=Math.floor(weeks/52);weeks-=52*years;"
                            "var s='';"
                            "function unit(n,w,last){if(n!=0){s+=n+' '+w+(n!=1?'s':'')+(last?'':' ');}}"
                            "unit(years,'year');unit(weeks,'week');unit(days,'day');"
                            "unit(hours,'hour');unit(min,'minute');unit(sec,'second',1);"
                            "return s;}";

} // namespace

// Only the first cell brings its own td element, because it is left-aligned; menuCell wraps the
// others.
std::string serverMenu() {
    const std::string cells[] = {
        "<td align=\"left\">" + outsideLink(helpForum, "Help") + "&nbsp;&nbsp;|&nbsp;&nbsp;&nbsp;" +
            outsideLink(documentation, "Documentation") + "</td>",
        menuCell(pageLink("admin.cgi?mode=bandwidth", "Bandwidth Use")),
        menuCell(pageLink("admin.cgi", "Server Summary")),
        menuCell(pageLink("admin.cgi?mode=viewlog&server=1", "Log") + " (" +
                 pageLink("admin.cgi?mode=viewlog&server=1&viewlog=tail", "Tailing") + "&nbsp;|&nbsp;" +
                 pageLink("admin.cgi?mode=viewlog&server=1&viewlog=save", "Save") + ")"),
        menuCell(pageLink("index.html", "Server Logout&nbsp;")),
    };
    std::string out;
    // The separator is written only once out holds something, so the menu neither starts nor ends
    // with one.
    for (const std::string &c : cells) {
        out += (out.empty() ? "" : separatorCell) + c;
    }
    return out;
}

// The Listeners cell always comes first, so each later cell can put a separator in front of itself
// without a test. For a stream with its own administrator password the log cell is left out
// together with its separator.
std::string streamMenu(streamID_t sid) {
    const std::string n = std::to_string(sid);
    std::string out = menuCell(pageLink("admin.cgi?sid=" + n, "Listeners"));
    if (!hasOwnAdminPassword(sid)) {
        out += separatorCell +
               menuCell(pageLink("admin.cgi?sid=" + n + "&mode=viewlog", "Log") + " (" +
                        pageLink("admin.cgi?sid=" + n + "&mode=viewlog&viewlog=tail", "Tailing") + "&nbsp;|&nbsp;" +
                        pageLink("admin.cgi?sid=" + n + "&mode=viewlog&viewlog=save", "Save") + ")");
    }
    const std::pair<std::string, const char *> rest[] = {
        {"admin.cgi?sid=" + n + "&mode=history", "Song History"},
        {"admin.cgi?sid=" + n + "&mode=viewban", "Ban List"},
        {"admin.cgi?sid=" + n + "&mode=viewrip", "Reserved List"},
        {"index.html?sid=" + n, "Admin Logout"},
        {"admin.cgi", "Server Login"},
    };
    for (const auto &r : rest) {
        out += separatorCell + menuCell(pageLink(r.first, r.second));
    }
    return out;
}

// Inserts pageName and headExtra as given: a caller that builds them from outside text must escape
// them first. The sid is read only for a stream frame. The table is closed here, so page content
// starts directly below the header.
std::string frameHead(const frame &f) {
    const bool server = f.kind == frameKind::server;
    return std::string("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\" "
                       "\"http://www.w3.org/TR/html4/loose.dtd\">"
                       "<html><head><title>") +
           (server ? "Corvalune Server Administrator" : "Corvalune Administrator") +
           "</title><link href=\"index.css\" rel=\"stylesheet\" type=\"text/css\">" + f.headExtra +
           "</head><body style=\"margin: 0px;\">"
           "<table width=\"100%\" border=\"0\" cellpadding=\"0\" cellspacing=\"0\">"
           "<tr><td colspan=\"2\"><font class=\"logo\">&nbsp;Corvalune " +
           f.pageName +
           "</font></td></tr>"
           "<tr><td id=\"up\"></td><td align=\"right\">" +
           outsideLink(productSite, "Corvalune Server v" + getVersionString() + "/" + versionInfo::platform,
                       "Built: " + versionInfo::buildDate()) +
           "&nbsp;</td></tr>"
           "<tr><td class=\"thr\" colspan=\"2\">"
           "<table width=\"100%\" border=\"0\" cellpadding=\"0\" cellspacing=\"0\"><tr class=\"tnl\">" +
           (server ? serverMenu() : streamMenu(f.sid)) + "</tr></table></td></tr></table>";
}

const char *pageEnd() { return "</body></html>"; }

// Takes the body by value because gzipCompress works on this copy. The length is written after
// that step, so it counts the bytes that are really sent; taking the size earlier would announce
// the uncompressed length. The encoding line is added only when the call reports success.
std::string envelope(std::string body, bool acceptsGzip, lengthLine form) {
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type:text/html;charset=utf-8\r\n";
    if (acceptsGzip && gzipCompress(body)) {
        head += "Content-Encoding:gzip\r\n";
    }
    head += form == lengthLine::withBlank ? "Content-Length: " : "Content-Length:";
    return head + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A password that is set but empty counts as none, so both tests are needed.
bool hasOwnAdminPassword(streamID_t sid) {
    return gConfig.streamadminpassword_isSet(sid) && !gConfig.streamadminpassword(sid).empty();
}

// Picks the largest unit that the value reaches. 1536 passes the KiB test and gives "1.50 KiB",
// while 1023 reaches no unit and is printed whole as "1023 B". Rounding happens after the unit is
// chosen, so 1048575 is shown as "1024.00 KiB" and not as "1.00 MiB".
std::string sizeToText(uint64_t bytes) {
    struct unit {
        uint64_t from;
        float scale;
        const char *name;
    };
    // Must stay ordered from largest to smallest, since the loop returns at the first match. Each
    // scale is the reciprocal of its from value.
    static const unit units[] = {
        {1ull << 40, 1.0f / 1099511627776.0f, "TiB"},
        {1ull << 30, 1.0f / 1073741824.0f, "GiB"},
        {1ull << 20, 1.0f / 1048576.0f, "MiB"},
        {1ull << 10, 1.0f / 1024.0f, "KiB"},
    };
    char text[64];
    for (const unit &u : units) {
        if (bytes >= u.from) {
            const float value = static_cast<float>(bytes) * u.scale;
            std::snprintf(text, sizeof(text), "%.02f %s", static_cast<double>(value), u.name);
            return text;
        }
    }
    std::snprintf(text, sizeof(text), "%llu B", static_cast<unsigned long long>(bytes));
    return text;
}

// The title lands unescaped in two attributes, so it must hold no quotes or markup; the callers
// here pass fixed texts.
std::string iconImage(const char *dataUri, const std::string &title, bool floatRight) {
    return std::string("<img border=\"0\" src=\"") + dataUri + "\"" + (floatRight ? " style=\"float:right\"" : "") +
           " alt=\"" + title + "\" title=\"" + title + "\">";
}

// The tests run in a fixed order and the first matching type wins, with the v1 client as the
// result when none matches. Bit 0x08 has two roles: with 0x01 it turns the v2 icon into the Solwen
// one, and alone it selects Solwen too. So 0x09 gives Solwen, but 0x0A gives HTML5, because 0x02
// is tested earlier. Bit 0x04 is independent and only adds the relay icon, so 0x05 shows relay and
// v2.
std::string clientTypeIcon(unsigned bits) {
    const std::string prefix = (bits & 0x04) ? iconImage(pageIcons::relayConnection, "Relay Connection", true) : "";
    const char *image = pageIcons::v1Client;
    const char *title = "v1 Client";
    if (bits & 0x01) {
        image = (bits & 0x08) ? pageIcons::solwenClient : pageIcons::v2Client;
        title = (bits & 0x08) ? "Solwen Client" : "v2 Client";
    } else if (bits & 0x02) {
        image = pageIcons::html5Client;
        title = "HTML5 Client";
    } else if (bits & 0x10) {
        image = pageIcons::icecastClient;
        title = "Icecast Client / Relay";
    } else if (bits & 0x20) {
        image = pageIcons::vlcClient;
        title = "VLC Client";
    } else if (bits & 0x08) {
        image = pageIcons::solwenClient;
        title = "Solwen Client";
    } else if (bits & 0x40) {
        image = pageIcons::foobarClient;
        title = "foobar2000 Client";
    }
    return prefix + iconImage(image, title, true);
}

std::string streamURL(const std::string &url) { return escapeXML(streamURLText(url)); }

std::string streamURLText(const std::string &url) {
    std::string out = url.compare(0, 7, "http://") == 0 ? url.substr(7) : url;
    const std::size_t streamAt = out.find("/stream/");
    const std::size_t lastSlash = out.rfind('/');
    // The last slash goes only when it ends the text and lies behind the start of "/stream/", so
    // "host/" keeps its slash.
    if (streamAt != std::string::npos && lastSlash != std::string::npos && streamAt < lastSlash &&
        lastSlash == out.size() - 1) {
        out.erase(lastSlash);
    }
    return out;
}

const char *scriptOpen() {
    return "<script type=\"text/javascript\" language=\"javascript\">function $(id){return "
           "document.getElementById(id);}";
}

// The script counts once at load and raises the value before showing it, so a page built at 59
// seconds starts with "1 minute". It needs an element "up2" in the page. Its variable and function
// names differ from those of the server counter, so both scripts can run on one page.
std::string streamUptimeScript(long seconds) {
    return std::string(scriptOpen()) + "var is=" + tosLong(seconds) + ";" + timeFunction +
           "function counts(){is++;$('up2').innerHTML='<b>'+(is==0?'Starting...':time(is))+'</b>';}"
           "counts();setInterval(counts,1000);</script>";
}

// With bare set, the caller must already have opened a script element that defines $, and must
// close it afterwards. The start value is computed when the page is built; from then on the
// browser counts alone.
std::string serverUptimeScript(bool bare) {
    std::string out = bare ? "" : scriptOpen();
    out += "var i=" + tosLong(static_cast<long>(::time(nullptr) - serverStartTime)) + ";" + timeFunction +
           "function count(){i++;$('up').innerHTML='&nbsp;Uptime: '+(i==0?'Starting...':time(i));}"
           "count();setInterval(count,1000);";
    return bare ? out : out + "</script>";
}

std::string listenIcon(streamID_t sid) {
    return "<a href=\"listen.pls?sid=" + std::to_string(sid) + "\">" +
           iconImage(pageIcons::listen, "Listen to Stream", false) + "</a>";
}

std::string html(const std::string &text) { return escapeXML(text); }

// Each character is handled once, so an added backslash is never escaped again. "<" becomes \x3c
// because a literal "</script>" inside the string would end the script element.
std::string scriptString(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\'':
            out += "\\'";
            break;
        case '"':
            out += "\\\"";
            break;
        case '<':
            out += "\\x3c";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string webHref(const std::string &url) {
    const std::string head = stringUtil::toLower(url.substr(0, 8));
    const bool web = head.compare(0, 7, "http://") == 0 || head.compare(0, 8, "https://") == 0;
    return escapeXML(web ? url : "http://" + url);
}

std::string pageLink(const std::string &href, const std::string &text) {
    return "<a href=\"" + href + "\">" + text + "</a>";
}

// The title attribute is written only for a non-empty title, and like the other arguments it is
// inserted without escaping.
std::string outsideLink(const std::string &href, const std::string &text, const std::string &title) {
    return "<a target=\"_blank\" rel=\"noreferrer\" href=\"" + href + "\"" +
           (title.empty() ? "" : " title=\"" + title + "\"") + ">" + text + "</a>";
}

std::string directoryHost() {
    const std::string host = gConfig.ypaddr();
    return host.empty() ? std::string(CV_DEFAULT_DIRECTORY_HOST) : host;
}

bool isLocalAddress(const std::string &address) { return address == "127.0.0.1" || address == "127.0.1.1"; }

} // namespace adminPage
