/*
 * Implements the shared helpers for errors, numbers, trimming, map lookups and UTF-8 repair as
 * functions that return new values and leave their inputs unchanged. Character tests compare byte
 * values directly instead of asking the C locale, so results do not shift with the process's
 * locale. The integer lookup relies on stringUtil::stoi for its clamping, and repairUTF8 lets
 * utf8SequenceLength judge each position before it copies or replaces.
 */
#include "util/stringUtil.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <sstream>

void throwRuntimeError(const std::string &msg) { throw std::runtime_error(msg); }

void throwRuntimeErrorShared(const std::string &msg) {
    const std::string copy(msg);
    throw std::runtime_error(copy);
}

void throwTaggedError(const std::string &msg) { throw tagged_error(msg); }

void throwTaggedErrorCopy(const std::string &msg) {
    const std::string copy(msg);
    throw tagged_error(copy);
}

std::string timeStamp() {
    const time_t now = ::time(nullptr);
    // localtime_r fills this local struct; localtime would share one static result between
    // threads.
    struct tm local {};
    ::localtime_r(&now, &local);
    char buf[255];
    const size_t n = ::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &local);
    return std::string(buf, n);
}

namespace {

template <typename T> std::string toDecimal(T v) {
    std::ostringstream os;
    os << v;
    return os.str();
}

} // namespace

std::string tos(int v) { return toDecimal(v); }
std::string tosLong(long v) { return toDecimal(v); }
std::string tosUnsignedLong(unsigned long v) { return toDecimal(v); }

// The range from tab to carriage return also takes in line feed, vertical tab and form feed.
bool isSpace(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool isSpaceHttpStyle(int c) { return isSpace(c); }

std::string stripWhitespace(const std::string &s, bool (*pred)(int), bool front, bool back) {
    size_t start = 0;
    size_t end = s.size();
    // Bytes go to the predicate as unsigned values so that 0x80 and up are never taken for white space.
    auto holds = [&](size_t i) { return pred(static_cast<unsigned char>(s[i])); };
    if (front) {
        while (start < end && holds(start))
            ++start;
    }
    if (back) {
        // Stopping at start keeps text made only of white space from running past the front; it
        // yields "".
        while (end > start && holds(end - 1))
            --end;
    }
    return s.substr(start, end - start);
}

std::string substrAfterLastOf(const std::string &s, const std::string &set) {
    if (s.empty() || set.empty())
        return s;
    const size_t pos = s.find_last_of(set);
    // With the set "/\" the text "a/b\c" gives "c". When the found byte is the last one, pos + 1
    // equals the size, which substr accepts and answers with "".
    return pos == std::string::npos ? s : s.substr(pos + 1);
}

// With the set "." the text "a.tar.gz" gives "a.tar"; only the last match cuts.
std::string substrBeforeLastOf(const std::string &s, const std::string &set) {
    const size_t pos = s.find_last_of(set);
    return pos == std::string::npos ? s : s.substr(0, pos);
}

std::string stripFileExtension(const std::string &name) { return substrBeforeLastOf(name, "."); }

std::string mapGet(const std::map<std::string, std::string> &m, const std::string &key, const std::string &def) {
    const auto it = m.find(key);
    return it == m.end() ? def : it->second;
}

// def stands in for a missing key only; a present value without digits gives 0.
int mapGetInt(const std::map<std::string, std::string> &m, const std::string &key, int def) {
    const auto it = m.find(key);
    return it == m.end() ? def : stringUtil::stoi(it->second);
}

bool mapGetBool(const std::map<std::string, std::string> &m, const std::string &key, bool def) {
    const auto it = m.find(key);
    if (it == m.end())
        return def;
    // Must precede the switch, which looks at the first byte: "no" and "0" are false, "yes" and
    // "1" true.
    if (it->second.empty())
        return false;
    switch (it->second[0]) {
    case 'f':
    case 'F':
    case 'n':
    case 'N':
    case '0':
        return false;
    default:
        return true;
    }
}

namespace stringUtil {

namespace {

// Length of the well-formed UTF-8 sequence starting at s[i], 0 when there is none.
std::size_t utf8SequenceLength(const std::string &s, std::size_t i) {
    // The lead byte fixes the length and, for four special leads, a narrower range for the second
    // byte. That range alone rejects overlong forms, surrogates and too large values, so no code
    // point is computed: E0 80 80 fails because 80 is below A0.
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80)
        return 1;
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF; // allowed range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
        length = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        length = 3;
        if (b == 0xE0)
            low = 0xA0; // overlong
        if (b == 0xED)
            high = 0x9F; // surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        length = 4;
        if (b == 0xF0)
            low = 0x90; // overlong
        if (b == 0xF4)
            high = 0x8F; // above U+10FFFF
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is malformed, and this also keeps the loop below
    // within bounds.
    if (i + length > s.size())
        return 0;
    for (std::size_t k = 1; k < length; ++k) {
        const unsigned char c = static_cast<unsigned char>(s[i + k]);
        if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xBF))
            return 0;
    }
    return length;
}

} // namespace

std::string repairUTF8(const std::string &s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t length = utf8SequenceLength(s, i);
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            // Only one byte is skipped, so that a valid character right behind a bad lead is kept.
            // A surrogate such as ED A0 80 therefore turns into three replacement characters.
            ++i;
        } else {
            out.append(s, i, length);
            i += length;
        }
    }
    return out;
}

// Changes bytes one for one, so offsets in the result also hold for the input;
// logSafe::maskPasswords depends on this.
std::string toLower(const std::string &s) {
    std::string out(s);
    for (char &c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::vector<std::string> tokenize(const std::string &s, char sep) {
    std::vector<std::string> tokens;
    std::string token;
    for (const char c : s) {
        if (c != sep) {
            token += c;
        } else if (!token.empty()) {
            // Pushing only non-empty tokens means ",a,,b," split at "," gives "a" and "b".
            tokens.push_back(token);
            token.clear();
        }
    }
    if (!token.empty())
        tokens.push_back(token);
    return tokens;
}

int stoi(const std::string &s) {
    // The server's numbers are 32-bit; a 64-bit long would let larger values through, so clamp explicitly.
    const long v = ::strtol(s.c_str(), nullptr, 10);
    if (v < static_cast<long>(INT32_MIN))
        return INT32_MIN;
    if (v > static_cast<long>(INT32_MAX))
        return INT32_MAX;
    return static_cast<int>(v);
}

} // namespace stringUtil
