#include "util/jsonText.h"

#include "util/stringUtil.h"
#include "util/xmlTree.h"

const std::map<char, std::string> jsonEscapeMap = {
    {'\b', "\\b"}, {'\t', "\\t"}, {'\n', "\\n"}, {'\f', "\\f"},
    {'\r', "\\r"}, {'"', "\\\""}, {'/', "\\/"},  {'\\', "\\\\"},
};

std::string escapeJSON(const std::string &s) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(s.size());
    // JSON text must be UTF-8: a parser rejects the whole document for one stray byte.
    for (const char c : stringUtil::repairUTF8(s)) {
        const auto it = jsonEscapeMap.find(c);
        const unsigned char b = static_cast<unsigned char>(c);
        if (it != jsonEscapeMap.end()) {
            out += it->second;
        } else if (b < 0x20) {
            // JSON strings may not hold raw control bytes.
            out += "\\u00";
            out += hex[b >> 4];
            out += hex[b & 0x0f];
        } else {
            out += c;
        }
    }
    return out;
}

namespace {

bool hasWebScheme(const std::string &url) {
    const std::string head = stringUtil::toLower(url.substr(0, 8));
    return head.compare(0, 7, "http://") == 0 || head.compare(0, 8, "https://") == 0;
}

// Inside a JavaScript string literal a backslash would swallow the next character, so it is doubled.
std::string doubleBackslashes(const std::string &s) {
    std::string out;
    out.reserve(s.size());
    for (const char c : s) {
        if (c == '\\')
            out += '\\';
        out += c;
    }
    return out;
}

} // namespace

std::string linkifyText(const std::string &url, int escapeQuotes) {
    const std::string q = escapeQuotes ? "\\\"" : "\"";
    // The URL comes from sources and settings: escaped in the href too, and only a real web scheme keeps its own.
    const std::string prefix = hasWebScheme(url) ? "" : "http://";
    std::string shown = escapeXML(url);
    if (escapeQuotes)
        shown = doubleBackslashes(shown);
    // No Referer: the page that shows the link may carry secrets in its own URL.
    return "<a target=" + q + "_blank" + q + " rel=" + q + "noreferrer" + q + " href=" + q + prefix + shown + q + ">" +
           shown + "</a>";
}

std::string timeString(int seconds) {
    const int minutes = seconds / 60;
    const int hours = minutes / 60;
    const int days = hours / 24;
    const int years = days / 365;
    const struct {
        int count;
        const char *unit;
    } units[] = {
        {years, "year"}, {days % 365, "day"}, {hours % 24, "hour"}, {minutes % 60, "minute"}, {seconds % 60, "second"},
    };
    std::string out;
    for (const auto &p : units) {
        if (p.count == 0)
            continue;
        out += tosLong(p.count) + " " + p.unit + (p.count == 1 ? "" : "s") + " ";
    }
    return stripWhitespace(out, isSpace, true, true);
}
