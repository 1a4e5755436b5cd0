/*
 * Holds two process-wide flags and builds redirect responses, with a timed sleep and user-agent
 * tests beside them. The flags are independent atomics that callers poll and set. A redirect is
 * built in order: the location is cleaned, the body made and perhaps compressed, and the length
 * header written last.
 */
#include "util/globalUtils.h"

#include <atomic>
#include <sys/select.h>

#include "util/gzip.h"
#include "util/xmlTree.h"

namespace {

// Relaxed access suffices for the value alone; it does not order other memory, so data handed over
// with a flag needs its own synchronisation.
std::atomic<int> killFlag{0};
std::atomic<int> postSetupFlag{0};

// A location goes into a header line: any control byte there would let the text start a header of its own.
std::string withoutControlBytes(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    // Unsigned, so UTF-8 bytes from 0x80 up pass the test below instead of comparing as negative.
    for (unsigned char c : text) {
        if (c >= 0x20 && c != 0x7f) {
            out += static_cast<char>(c);
        }
    }
    return out;
}

bool startsWith(const std::string &text, const std::string &prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

} // namespace

int getKillFlag() { return killFlag.load(std::memory_order_relaxed); }
void setKillFlag(int value) { killFlag.store(value, std::memory_order_relaxed); }
int getPostSetupFlag() { return postSetupFlag.load(std::memory_order_relaxed); }
void setPostSetupFlag(int value) { postSetupFlag.store(value, std::memory_order_relaxed); }

int safeSleep(int seconds, int microseconds) {
    struct timeval tv;
    tv.tv_sec = seconds;
    tv.tv_usec = microseconds;
    // No descriptor sets: this is only a timed wait.
    return ::select(0, nullptr, nullptr, nullptr, &tv);
}

std::string httpRedirect(const std::string &location, int acceptsGzip) {
    const std::string target = withoutControlBytes(location);
    std::string header = "HTTP/1.1 302 Found\r\nContent-Type:text/html;charset=utf-8\r\nLocation:" + target + "\r\n";
    std::string body = "<html><head><title>Redirect</title></head><body>Click <a href=\"" + escapeXML(target) +
                       "\">here</a> for redirect.</body></html>";
    if (acceptsGzip && gzipCompress(body)) {
        header += "Content-Encoding:gzip\r\n";
    }
    // Has to follow compression, which replaces body: the length must count the bytes actually
    // sent.
    header += "Content-Length:" + std::to_string(body.size()) + "\r\n\r\n";
    return header + body;
}

bool isMetadataOrTestClient(const std::string &agent) {
    return agent == "corvalune metadata puller" || agent == "corvalune directory tester" ||
           startsWith(agent, "corvalune-to-osva message sender");
}

bool isCorvaluneAgent(const std::string &agent) {
    return agent.find("corvalune") != std::string::npos && agent != "corvalune directory tester";
}
