#include "listener/httpRequestInfo.h"

#include <stdexcept>
#include <vector>

#include "util/stringUtil.h"
#include "util/uniString.h"
#include "util/urlUtils.h"

namespace httpRequest {

namespace {

const char kDefaultProtocol[] = "HTTP/1.0";
const char kPassKey[] = "pass=";
const char kMask[] = "***";

bool endsPassValue(char c) { return c == '&' || c == ' ' || c == '#'; }

bool isControlByte(unsigned char c) { return c < 0x20 || c == 0x7F; }

} // namespace

std::string parseRequestLine(const std::string &requestLine, httpRequestInfo &request, const std::string &logPrefix) {
    const std::vector<std::string> words = stringUtil::tokenize(requestLine, ' ');
    request.acceptedEncodings = 0;
    request.method = words.size() > 0 ? words[0] : std::string();
    const std::string url = words.size() > 1 ? words[1] : std::string();
    request.protocol = words.size() > 2 ? words[2] : std::string(kDefaultProtocol);
    const std::size_t wordCount = words.size() < 3 ? 3 : words.size();

    const std::size_t slash = request.protocol.find('/');
    if (wordCount != 3 || request.method.empty() || url.empty() || slash == std::string::npos) {
        throw std::runtime_error(logPrefix + "Badly formed HTTP request [" + logSafeText(requestLine) + "]");
    }
    request.protocolName = request.protocol.substr(0, slash);
    request.version = request.protocol.substr(slash + 1);

    const std::size_t question = url.find('?');
    request.path = urlUtils::urlDecode(url.substr(0, question));
    const std::string query = question == std::string::npos ? std::string() : url.substr(question + 1);
    request.queryParams = parseQuery(query);
    return query;
}

std::map<std::string, std::string> parseQuery(const std::string &query) {
    std::map<std::string, std::string> params;
    for (const std::string &item : stringUtil::tokenize(query, '&')) {
        const std::size_t eq = item.find('=');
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

std::string maskPasswords(const std::string &text) {
    const std::string lower = stringUtil::toLower(text);
    std::string out;
    std::size_t from = 0;
    for (std::size_t at = lower.find(kPassKey); at != std::string::npos; at = lower.find(kPassKey, from)) {
        const std::size_t valueStart = at + sizeof(kPassKey) - 1;
        std::size_t valueEnd = valueStart;
        while (valueEnd < text.size() && !endsPassValue(text[valueEnd])) {
            ++valueEnd;
        }
        out.append(text, from, valueStart - from);
        if (valueEnd > valueStart) {
            out.append(kMask);
        }
        from = valueEnd;
    }
    out.append(text, from, std::string::npos);
    return out;
}

std::string logSafeText(const std::string &text) {
    std::string out;
    for (const char c : maskPasswords(text)) {
        if (!isControlByte(static_cast<unsigned char>(c))) {
            out.push_back(c);
        }
    }
    return out;
}

} // namespace httpRequest
