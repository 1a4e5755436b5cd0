#pragma once
// The pieces every administration page is made of: the answer envelope, the two page frames (server and stream)
// with their menus, the closing uptime counters, and the small formatting and escaping helpers the pages share.
// A page is built whole in memory: frameHead(...) + content + pageEnd() + scripts, then envelope(...).
// Thread-safety: plain functions of their arguments, the configuration (read through its locked getters) and the
// server start time, which is written once before any request is served.

#include <cstdint>
#include <string>

namespace adminPage {

typedef uint32_t streamID_t;

// The product's outside addresses the frames and pages link to.
extern const char productSite[];
extern const char helpForum[];
extern const char documentation[];
extern const char directoryErrorPage[];  // the documentation's page on directory error codes
extern const char directorySearchSite[]; // the directory web site (its search page is under /Internet-Radio/)

enum class frameKind {
    server, // "Corvalune Server Administrator", server menu
    stream, // "Corvalune Administrator", stream menu of one stream
};

struct frame {
    frameKind kind = frameKind::server;
    std::string pageName;  // shown in the logo line
    streamID_t sid = 0;    // the stream of a stream frame
    std::string headExtra; // placed into the head after the style sheet (a refresh element)
};

// Doctype, head and the header table with logo line, uptime cell, version link and menu.
std::string frameHead(const frame &f);
std::string serverMenu();
std::string streamMenu(streamID_t sid);
// "</body></html>"; the page's scripts follow it, the server uptime counter last.
const char *pageEnd();

// The length line's form: the summary, stream, source details and bandwidth pages write a blank after the colon,
// the list and history pages none.
enum class lengthLine { withBlank, noBlank };
// The complete answer: the 200 head, "Content-Encoding:gzip" when acceptsGzip and compression makes the body
// smaller, the length line, the empty line and the body.
std::string envelope(std::string body, bool acceptsGzip, lengthLine form);

// The stream has an administrator password of its own that is set and not empty: its log links and file lines
// stay hidden.
bool hasOwnAdminPassword(streamID_t sid);

// ---- Formatting.

// "1023 B", "1.00 KiB", ... "16777216.00 TiB" (single-precision division, as the counters have always shown).
std::string sizeToText(uint64_t bytes);
// The relay icon (bit 0x04) in front of the listener-type icon.
std::string clientTypeIcon(unsigned bits);
// A relay or stream URL as shown: without "http://", escaped, without the last "/" after "/stream/".
std::string streamURL(const std::string &url);
// The same unescaped, for linkifyText (which escapes itself).
std::string streamURLText(const std::string &url);
// Complete script element counting the stream uptime into the element "up2".
std::string streamUptimeScript(long seconds);
// The server uptime counter into the element "up"; bare: only the statements (the caller supplies the script
// element and the $ function).
std::string serverUptimeScript(bool bare);
// The opening of a page script with the $ function.
const char *scriptOpen();

// The listen icon linked to the stream's playlist.
std::string listenIcon(streamID_t sid);
// An image of the pages (data URI) with its title as alt text, float right unless inline.
std::string iconImage(const char *dataUri, const std::string &title, bool floatRight);

// ---- Escaping for where a text lands.

// HTML text and attribute values (the five markup characters).
std::string html(const std::string &text);
// A JavaScript string literal's content (backslash, both quotes, "<", line breaks), before it is put into an
// attribute with html().
std::string scriptString(const std::string &text);
// A link target that came from outside: kept when it starts with http:// or https://, else "http://" is put in
// front, so no other scheme (javascript:, data:) survives; escaped for the attribute.
std::string webHref(const std::string &url);
// A link to one of the server's own pages; href and text are used as given.
std::string pageLink(const std::string &href, const std::string &text);
// A link to an outside site, in a new window, without sending the admin URL as Referer. href is used as given
// (escaped already), text too.
std::string outsideLink(const std::string &href, const std::string &text, const std::string &title = "");
// The directory host: the first ypaddr value, else the built-in one.
std::string directoryHost();
// Whether the address is this machine's own (loopback forms the pages treat as local).
bool isLocalAddress(const std::string &address);

} // namespace adminPage
