/*
 * Puts the answers together from fixed texts in responseTexts and the caller's values, with
 * httpForm choosing between HTTP and ICY wording. Text bound for a header line passes
 * withoutBytes() first, because a line break in it would begin a header line of its own.
 */
#include "listener/corvalune1Response.h"

#include "config/responseTexts.h"
#include "stream/metadata.h"
#include "util/stringUtil.h"
#include "util/xmlTree.h"

namespace corvalune1Response {

namespace {

std::string withoutBytes(const std::string &text, bool (*drop)(unsigned char)) {
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (!drop(static_cast<unsigned char>(c)))
            out += c;
    return out;
}

bool isLineBreakOrNul(unsigned char c) { return c == '\r' || c == '\n' || c == 0; }
// The unsigned parameter keeps UTF-8 text whole: as a signed char, 0xC3 would be negative and so
// count as below 0x20.
bool isControlByte(unsigned char c) { return c < 0x20 || c == 0x7F; }

} // namespace

std::string headerSafe(const std::string &text) { return withoutBytes(text, isLineBreakOrNul); }

std::string okHead(const headValues &v) {
    std::string head = responseTexts::replaceVersionMark(v.httpForm ? responseTexts::httpListenerOkHead
                                                                    : responseTexts::icyListenerOkHead);
    head += "icy-name:" + headerSafe(v.streamName) + "\r\n";
    head += "icy-genre:" + headerSafe(v.genre) + "\r\n";
    head += "icy-url:" + headerSafe(v.url) + "\r\n";
    head += "content-type:" + headerSafe(v.contentType) + "\r\n";
    head += std::string("icy-pub:") + (v.publicFlag ? "1" : "0") + "\r\n";
    // A player that reads this line expects a metadata block after every interval, so it is left
    // out when none are sent.
    if (v.metadata)
        head += "icy-metaint:" + tos(v.metaInterval) + "\r\n";
    head += "icy-br:" + tos(v.bitrate) + "\r\n";
    head += "\r\n";
    return head;
}

std::string unavailable(bool httpForm) {
    return responseTexts::replaceVersionMark(httpForm ? responseTexts::httpUnavailableResponse
                                                      : responseTexts::icyUnavailableResponse);
}

std::string serverFull(bool httpForm) {
    return httpForm ? std::string(responseTexts::serverLimitResponse)
                    : responseTexts::replaceVersionMark(responseTexts::icyServerFullResponse);
}

std::string redirect(const std::string &url) {
    // Control bytes go first, so that the scheme is tested on the text as it will be sent.
    const std::string target = metadata::withHttpScheme(withoutBytes(url, isControlByte));
    const std::string templ = responseTexts::redirectTemplate;
    // The template must hold two %s: the first takes the plain link, the second the escaped one.
    // Only the template is searched, so a %s within the link stays as it is.
    const std::size_t first = templ.find("%s");
    const std::size_t second = templ.find("%s", first + 2);
    return templ.substr(0, first) + target + templ.substr(first + 2, second - first - 2) + escapeXML(target) +
           templ.substr(second + 2);
}

} // namespace corvalune1Response
