/*
 * Puts complete HTTP answers together as strings. The fixed refusals join a ready head to a fixed
 * body, while frame() adds the length, and the gzip header where it applies, to a head the caller
 * supplies.
 */
#include "admin/adminResponse.h"

#include <cstdio>

#include "config/responseTexts.h"
#include "util/gzip.h"

namespace adminResponse {

const char unauthorizedBody[] = "<html><head>Unauthorized<title>Corvalune Administrator</title></head></html>";
const char invalidResourceBody[] =
    "<html><head><title>Corvalune Server</title></head><body>Invalid resource</body></html>";
const char titleUpdatedResponse[] = "HTTP/1.0 200 OK\r\nContent-Length:0\r\nConnection:close\r\n\r\n";

std::string unauthorizedAnswer() { return std::string(responseTexts::adminUnauthorizedHead) + unauthorizedBody; }

std::string invalidResourceAnswer() { return std::string(responseTexts::htmlOkHead) + invalidResourceBody; }

// body is a copy because gzipCompress may replace it. Content-Length is therefore written after
// that step, so that it counts the bytes really sent.
std::string frame(const std::string &head, std::string body, bool acceptsGzip) {
    std::string answer = head;
    if (acceptsGzip && gzipCompress(body)) {
        answer += "Content-Encoding:gzip\r\n";
    }
    answer += "Content-Length:" + std::to_string(body.size()) + "\r\n\r\n";
    return answer + body;
}

std::string intText(int value) { return std::to_string(value); }

std::string hexText(unsigned long value) {
    // Two hex digits per byte plus the closing zero: 17 characters for an 8-byte long. 255 gives
    // "ff".
    char text[2 * sizeof(value) + 1];
    std::snprintf(text, sizeof(text), "%lx", value);
    return text;
}

std::string boolText(bool value) { return value ? "1" : "0"; }

std::string elementAt(const std::vector<std::string> &list, std::size_t i) {
    return i < list.size() ? list[i] : std::string();
}

} // namespace adminResponse
