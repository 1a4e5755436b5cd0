/*
 * Holds the fixed reply texts as constant arrays and has two helpers that complete them. A text
 * containing "^" goes through replaceVersionMark, one containing printf fields through
 * formatResponse, and the rest can be sent as they stand. The arrays and their lengths are
 * constants, so they need no lock, and both helpers return new strings and leave the arrays
 * untouched.
 */
#include "config/responseTexts.h"

#include "config/versionInfo.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace responseTexts {

// These are macros because adjacent string literals are joined at compile time, which lets the
// listener texts below embed them.
#define CV_MEDIA_PLAYER_SITE "http://www.solwen.com/"
#define CV_NOTICE_VERSION "Corvalune OSVA/armv6(rpi) v^<BR>"

const char mediaPlayerSite[] = CV_MEDIA_PLAYER_SITE;

const char invalidPasswordReply[] = "Invalid Password\r\n";
const char sourceAcceptedReply[] = "OK2\r\nicy-caps:11\r\n\r\n";
const char streamMovedReply[] = "Stream Moved\r\n";
const char adminUnauthorizedHead[] = "HTTP/1.0 401 Unauthorized\r\nServer:Corvalune OSVA\r\n"
                                     "WWW-authenticate:basic realm=\"Corvalune Server\"\r\n"
                                     "Content-type:text/html;charset=utf-8\r\n\r\n";
const char htmlOkHead[] = "HTTP/1.0 200 OK\r\nContent-Type:text/html;charset=utf-8\r\n\r\n";
const char notFoundResponse[] = "HTTP/1.1 404 Not Found\r\nConnection:close\r\n\r\n";
const char serverLimitResponse[] = "HTTP/1.1 503 Server limit reached\r\nConnection:close\r\n\r\n";
// Takes the target address twice, first for the Location header and then for the link in the body.
const char redirectTemplate[] = "HTTP/1.1 302 Found\r\nContent-Type:text/html;charset=utf-8\r\nLocation:%s\r\n\r\n"
                                "<html><head><title>Redirect</title></head><body>Click <a href=\"%s\">HERE</a> for "
                                "redirect.</body></html>";
// Arguments in order: version text, icy-pub text, stream id, bitrate, title, genre, URL, maximum
// message size, class type. The last is printed in upper-case hexadecimal without a prefix, so
// 4096 appears as 1000.
const char tessListenerResponseHeader[] = "HTTP/1.1 200 OK\r\nServer:Tessaran/2.1 Corvalune v%s\r\n"
                                          "Content-Type:misc/tessaran\r\nicy-pub:%s\r\nTessaran-SID:%d\r\n"
                                          "Tessaran-Bitrate:%d\r\nTessaran-Title:%s\r\nTessaran-Genre:%s\r\n"
                                          "Tessaran-URL:%s\r\nTessaran-Max-Msg:%d\r\nTessaran-Class-Type:%X\r\n\r\n";
// Ends after one line break, without the empty line that closes a head. More header lines can
// therefore follow, and the sender has to add the closing empty line. The same holds for
// icyListenerOkHead.
const char httpListenerOkHead[] =
    "HTTP/1.0 200 OK\r\nicy-notice1:<BR>This stream requires <a href=\"" CV_MEDIA_PLAYER_SITE
    "\">Solwen</a><BR>\r\nicy-notice2:" CV_NOTICE_VERSION "\r\n";
const char icyListenerOkHead[] = "ICY 200 OK\r\nicy-notice1:<BR>This stream requires <a href=\"" CV_MEDIA_PLAYER_SITE
                                 "\">Solwen</a><BR>\r\nicy-notice2:" CV_NOTICE_VERSION "\r\n";
const char icyServerFullResponse[] = "ICY 503 Server Full\r\nicy-notice1:<BR>" CV_NOTICE_VERSION
                                     "\r\nicy-notice2:This server has reached its user limit<BR>\r\n\r\n";
const char httpUnavailableResponse[] = "HTTP/1.0 401 Unauthorized\r\nicy-notice1:<BR>" CV_NOTICE_VERSION
                                       "\r\nicy-notice2:The resource requested is currently unavailable<BR>\r\n\r\n";
const char icyUnavailableResponse[] = "ICY 401 Service Unavailable\r\nicy-notice1:<BR>" CV_NOTICE_VERSION
                                      "\r\nicy-notice2:The resource requested is currently unavailable<BR>\r\n\r\n";

// sizeof counts the terminating zero, which must not go on the wire: "Invalid Password" plus CR LF
// has size 19 and length 18. The header declares the arrays without a size, so sizeof works only
// here, where they are defined.
const std::size_t invalidPasswordReplyLength = sizeof(invalidPasswordReply) - 1;
const std::size_t sourceAcceptedReplyLength = sizeof(sourceAcceptedReply) - 1;
const std::size_t streamMovedReplyLength = sizeof(streamMovedReply) - 1;
const std::size_t adminUnauthorizedHeadLength = sizeof(adminUnauthorizedHead) - 1;
const std::size_t htmlOkHeadLength = sizeof(htmlOkHead) - 1;
const std::size_t notFoundResponseLength = sizeof(notFoundResponse) - 1;
const std::size_t serverLimitResponseLength = sizeof(serverLimitResponse) - 1;

std::string replaceVersionMark(const std::string &text) {
    std::string out = text;
    const std::size_t pos = out.find('^');
    // A text without the mark comes back unchanged.
    if (pos != std::string::npos)
        out.replace(pos, 1, getVersionString());
    return out;
}

std::string formatResponse(const char *templ, ...) {
    // Sized to fit: a cut head would lose its closing empty line and hang or confuse the client.
    va_list args;
    va_start(args, templ);
    // The measuring pass uses up its argument list, so the writing pass needs a copy taken
    // beforehand.
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, templ, args);
    va_end(args);
    std::string out;
    // n leaves out the terminating zero that vsnprintf also writes, so a 42-character result needs
    // a buffer of 43 and is then trimmed to 42. A formatting error (negative n) or an empty result
    // gives empty text.
    if (n > 0) {
        out.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(out.data(), out.size(), templ, again);
        out.resize(static_cast<size_t>(n));
    }
    va_end(again);
    return out;
}

} // namespace responseTexts
