/*
 * Splits a client's request line into the fields of a request and reads query parameters and
 * accepted encodings out of it. parseRequestLine has to run before parseAcceptEncoding, because it
 * zeroes the bits that the latter only adds, and the headers must be filled by then. No state is
 * kept between calls.
 */
#include "listener/httpRequestInfo.h"

#include <stdexcept>
#include <vector>

#include "util/logSafeText.h"
#include "util/stringUtil.h"
#include "util/uniString.h"
#include "util/urlUtils.h"

namespace httpRequest {

namespace {

const char kDefaultProtocol[] = "HTTP/1.0";

} // namespace

std::string parseRequestLine(const std::string &requestLine, httpRequestInfo &request, const std::string &logPrefix) {
    const std::vector<std::string> words = stringUtil::tokenize(requestLine, ' ');
    request.acceptedEncodings = 0;
    request.method = words.size() > 0 ? words[0] : std::string();
    const std::string url = words.size() > 1 ? words[1] : std::string();
    request.protocol = words.size() > 2 ? words[2] : std::string(kDefaultProtocol);
    // One or two words count as three, so missing ones are judged by the empty checks below: "GET
    // /a" passes as HTTP/1.0, "GET" fails on its empty URL. Four or more keep their count and
    // fail.
    const std::size_t wordCount = words.size() < 3 ? 3 : words.size();

    const std::size_t slash = request.protocol.find('/');
    if (wordCount != 3 || request.method.empty() || url.empty() || slash == std::string::npos) {
        // By now method, protocol and acceptedEncodings are already overwritten, so a caller that
        // catches this holds a half-filled request.
        throw std::runtime_error(logPrefix + "Badly formed HTTP request [" + logSafeText(requestLine) + "]");
    }
    request.protocolName = request.protocol.substr(0, slash);
    request.version = request.protocol.substr(slash + 1);

    const std::size_t question = url.find('?');
    // The split comes before the decoding, so an encoded "%3F" stays in the path. Without a "?"
    // the whole URL is taken.
    request.path = urlUtils::urlDecode(url.substr(0, question));
    const std::string query = question == std::string::npos ? std::string() : url.substr(question + 1);
    request.queryParams = parseQuery(query);
    return query;
}

std::map<std::string, std::string> parseQuery(const std::string &query) {
    std::map<std::string, std::string> params;
    for (const std::string &item : stringUtil::tokenize(query, '&')) {
        const std::size_t eq = item.find('=');
        // Decoded only after both splits, so "%26" and "%3D" can stand inside a key or value;
        // "a=b=c" gives key "a" and value "b=c".
        const std::string key = urlUtils::urlDecode(item.substr(0, eq));
        params[key] = eq == std::string::npos ? std::string() : urlUtils::urlDecode(item.substr(eq + 1));
    }
    return params;
}

void parseAcceptEncoding(httpRequestInfo &request) {
    const std::string value = mapGet(request.headers, "accept-encoding", "");
    if (value.empty()) {
        return;
    }
    const std::string text = stripWhitespace(uniString::utf8::toANSI(value, 0));
    for (const std::string &rawItem : stringUtil::tokenize(text, ',')) {
        const std::string item = stripWhitespace(rawItem);
        if (item == "gzip") {
            request.acceptedEncodings |= httpRequestInfo::acceptsGzip;
        } else if (item == "deflate") {
            request.acceptedEncodings |= httpRequestInfo::acceptsDeflate;
        }
    }
}

std::string maskPasswords(const std::string &text) { return logSafe::maskPasswords(text); }

std::string logSafeText(const std::string &text) { return logSafe::text(text); }

} // namespace httpRequest
