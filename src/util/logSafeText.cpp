/*
 * Prepares text for log lines in two passes: password values are masked first, then control bytes
 * are dropped from the masked copy.
 */
#include "util/logSafeText.h"

#include "util/stringUtil.h"

namespace logSafe {

namespace {

const char kPassKey[] = "pass=";
const char kMask[] = "***";

bool endsPassValue(char c) { return c == '&' || c == ' ' || c == '#'; }

bool isControlByte(unsigned char c) { return c < 0x20 || c == 0x7F; }

} // namespace

std::string maskPasswords(const std::string &text) {
    // Lower-casing keeps the length, so offsets found in lower also fit text: "PASS=abc&x=1"
    // becomes "PASS=***&x=1".
    const std::string lower = stringUtil::toLower(text);
    std::string out;
    std::size_t from = 0;
    for (std::size_t at = lower.find(kPassKey); at != std::string::npos; at = lower.find(kPassKey, from)) {
        // sizeof counts the closing zero byte, hence the minus one.
        const std::size_t valueStart = at + sizeof(kPassKey) - 1;
        std::size_t valueEnd = valueStart;
        while (valueEnd < text.size() && !endsPassValue(text[valueEnd])) {
            ++valueEnd;
        }
        out.append(text, from, valueStart - from);
        if (valueEnd > valueStart) {
            out.append(kMask);
        }
        // The search resumes at the terminator, which the next append copies.
        from = valueEnd;
    }
    out.append(text, from, std::string::npos);
    return out;
}

std::string text(const std::string &text) {
    std::string out;
    for (const char c : maskPasswords(text)) {
        if (!isControlByte(static_cast<unsigned char>(c))) {
            out.push_back(c);
        }
    }
    return out;
}

} // namespace logSafe
