/*
 * Encodes and decodes URL text one byte at a time, and builds or splits query strings and whole
 * URLs on top of that. Encoding runs through one loop, escapeString, which is given a byte set and
 * a function saying whether the set lists the bytes to keep or the bytes to escape. Parsing splits
 * on the raw separators first and decodes the pieces afterwards, while writing escapes each piece
 * before joining, so an "&" or "=" inside a value survives the round trip.
 */
#include "util/urlUtils.h"

#include <cctype>
#include <cstdio>
#include <stdexcept>

namespace urlUtils {

byteSet charSet(const std::string &bytes) {
    byteSet s;
    // char may be signed, so the cast keeps a byte such as 0xE9 at 233 and matches the unsigned
    // lookups made by the escapers.
    for (char c : bytes)
        s.insert(static_cast<unsigned char>(c));
    return s;
}

byteSet charSetUnion(const byteSet &a, const byteSet &b) {
    byteSet s(a);
    s.insert(b.begin(), b.end());
    return s;
}

namespace {

// Control bytes in a query would end an HTTP request line early, so they are escaped along with the unsafe and
// reserved bytes.
byteSet withControls(const byteSet &base) {
    byteSet s(base);
    for (int c = 0; c < 0x20; ++c)
        s.insert(static_cast<unsigned char>(c));
    s.insert(0x7F);
    return s;
}

struct urlCharSets {
    byteSet unsafe, reserved, mark, digits, lower, upper, unsafeOrReserved, unreserved2396, unreserved3986;
    byteSet queryEscaped, userInfoKept, pathKept;
};

urlCharSets initUrlCharSets() {
    urlCharSets s;
    s.unsafe = charSet(" <>#%\"{}|\\^[]`");
    s.reserved = charSet(";/?:@&=+$,");
    s.mark = charSet("-_.!~*'()");
    s.digits = charSet("0123456789");
    s.lower = charSet("abcdefghijklmnopqrstuvwxyz");
    s.upper = charSet("ABCDEFGHIJKLMNOPQRSTUVWXYZ");
    s.unsafeOrReserved = charSetUnion(s.unsafe, s.reserved);
    s.unreserved2396 = charSetUnion(charSetUnion(charSetUnion(s.upper, s.lower), s.digits), s.mark);
    s.unreserved3986 = charSet("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.~");
    s.queryEscaped = withControls(s.unsafeOrReserved);
    // "@" and "/" are left out because either would end the user info early; "@" is written as
    // "%40".
    s.userInfoKept = charSetUnion(s.unreserved2396, charSet(";:&=+$,"));
    // "?" is left out so that one inside a path becomes "%3F" and cannot start the query. "%" is
    // not kept either, so a path that is already escaped would be escaped twice: "%20" turns into
    // "%2520".
    s.pathKept = charSetUnion(s.unreserved2396, charSet("/;:@&=+$,"));
    return s;
}

// Must stay above the exported constants below, which copy from it: statics in one source file are
// initialised from top to bottom.
const urlCharSets g_sets = initUrlCharSets();

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Expects a digit that isHex has accepted. "B" is lowered to "b" and gives 1 + 10 = 11.
int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    return (std::tolower(static_cast<unsigned char>(c)) - 'a') + 10;
}

char byteOf(char hi, char lo) { return static_cast<char>(hexValue(hi) * 16 + hexValue(lo)); }

} // namespace

const byteSet unsafeChars = g_sets.unsafe;
const byteSet reservedChars = g_sets.reserved;
const byteSet markChars = g_sets.mark;
const byteSet digitChars = g_sets.digits;
const byteSet lowerChars = g_sets.lower;
const byteSet upperChars = g_sets.upper;
const byteSet unsafeOrReservedChars = g_sets.unsafeOrReserved;
const byteSet unreserved2396Chars = g_sets.unreserved2396;
const byteSet unreserved3986Chars = g_sets.unreserved3986;

std::string hexEscape(unsigned char c) {
    char buf[4];
    snprintf(buf, sizeof(buf), "%%%02X", c);
    return buf;
}

// The set means the opposite here from what it means in escapeIfIn. A byte listed in neither kind
// of set, such as 0xE9, is escaped here but passes through escapeIfIn unchanged.
std::string escapeUnlessIn(unsigned char c, const byteSet &keep) {
    return keep.count(c) ? std::string(1, static_cast<char>(c)) : hexEscape(c);
}

std::string escapeIfIn(unsigned char c, const byteSet &escape) {
    return escape.count(c) ? hexEscape(c) : std::string(1, static_cast<char>(c));
}

std::string escapeString(const std::string &text, const byteSet &set, byteEscaper escaper) {
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        out += escaper(static_cast<unsigned char>(c), set);
    return out;
}

std::string urlEncode(const std::string &text) { return escapeString(text, g_sets.unreserved3986, escapeUnlessIn); }

std::string escapeUnsafe(const std::string &text) { return escapeString(text, g_sets.unsafeOrReserved, escapeIfIn); }

std::string urlDecode(const std::string &text) {
    std::string out;
    std::string pending; // "%" and at most one hex digit of an escape being read
    for (char c : text) {
        if (pending.empty()) {
            if (c == '%')
                pending = c;
            else
                out += c;
        } else if (isHex(c)) {
            if (pending.size() == 1) {
                pending += c;
            } else {
                out += byteOf(pending[1], c);
                pending.clear();
            }
        } else {
            // A broken escape stays as written, and the breaking byte never starts a new one.
            out += pending;
            // In "%%41" the second "%" breaks the first escape, both are copied out, and "41"
            // follows as plain text, so the input comes back unchanged.
            out += c;
            pending.clear();
        }
    }
    return out + pending;
}

std::string formDecodeTHROW(const std::string &text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c != '%') {
            out += c;
        } else {
            // Both digits are checked before byteOf uses them. Positions count from 0: "a%4" fails
            // at 3, the end of the text, and "%4G" fails at 2.
            for (size_t k = i + 1; k <= i + 2; ++k) {
                if (k >= text.size())
                    throw std::runtime_error("Bad data encoding. Incomplete escape sequence at position " +
                                             std::to_string(text.size()));
                if (!isHex(text[k]))
                    throw std::runtime_error("Bad data encoding. Expected hex digit at position " + std::to_string(k));
            }
            out += byteOf(text[i + 1], text[i + 2]);
            i += 2;
        }
    }
    return out;
}

queryPair::queryPair(const std::string &paramText) {
    // Splitting before decoding keeps an escaped "%3D" in the key from being taken for the
    // separator. Without any "=" the whole text is the key and the value stays empty.
    const size_t eq = paramText.find('=');
    key = urlDecode(paramText.substr(0, eq));
    if (eq != std::string::npos)
        value = urlDecode(paramText.substr(eq + 1));
}

std::string queryPairText(const queryPair &pair) {
    // A space is written as "%20" and a plus as "%2B", so urlDecode and formDecodeTHROW both read
    // the text back alike. An empty value drops the "=", so "a=" is written back as "a".
    std::string out = escapeString(pair.key, g_sets.queryEscaped, escapeIfIn);
    if (!pair.value.empty())
        out += "=" + escapeString(pair.value, g_sets.queryEscaped, escapeIfIn);
    return out;
}

std::string queryText(const std::vector<queryPair> &pairs) {
    std::string out;
    for (size_t i = 0; i < pairs.size(); ++i) {
        if (i)
            out += '&';
        out += queryPairText(pairs[i]);
    }
    return out;
}

void parseQuery(const std::string &query, std::vector<queryPair> &out) {
    out.clear();
    size_t start = 0;
    // Empty parts between separators are kept but a trailing "&" adds none: "a=1&&b=2&" gives
    // three pairs, the middle one empty.
    while (start < query.size()) {
        const size_t amp = query.find('&', start);
        out.emplace_back(query.substr(start, amp == std::string::npos ? std::string::npos : amp - start));
        if (amp == std::string::npos)
            break;
        start = amp + 1;
    }
}

std::vector<queryPair> parseQueryVector(const std::string &query) {
    std::vector<queryPair> out;
    parseQuery(query, out);
    return out;
}

std::string url::authorityText() const {
    std::string out;
    if (!userInfo.empty())
        out = escapeString(userInfo, g_sets.userInfoKept, escapeUnlessIn) + "@";
    out += host;
    if (!port.empty())
        out += ":" + port;
    return out;
}

std::string url::pathAndQueryText() const {
    std::string out = escapeString(path, g_sets.pathKept, escapeUnlessIn);
    if (!query.empty())
        out += "?" + queryText(query);
    return out;
}

// No slash is put between authority and path, so a path that is not empty has to bring its own
// leading "/".
std::string url::toString() const { return scheme + "://" + authorityText() + pathAndQueryText(); }

} // namespace urlUtils
