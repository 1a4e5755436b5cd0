#pragma once
// Percent-encoding helpers, query pairs and a small URL record.
// The character sets are built before main and read-only afterwards; every function is safe on any thread.

#include <set>
#include <string>
#include <vector>

namespace urlUtils {

typedef std::set<unsigned char> byteSet;

byteSet charSet(const std::string &bytes);
byteSet charSetUnion(const byteSet &a, const byteSet &b);

extern const byteSet unsafeChars;   // space < > # % " { } | \ ^ [ ] `
extern const byteSet reservedChars; // ;/?:@&=+$,
extern const byteSet markChars;     // -_.!~*'()
extern const byteSet digitChars;
extern const byteSet lowerChars;
extern const byteSet upperChars;
extern const byteSet unsafeOrReservedChars; // unsafe + reserved
extern const byteSet unreserved2396Chars;   // letters, digits and marks
extern const byteSet unreserved3986Chars;   // letters, digits and -_.~

// "%" and two upper-case hex digits.
std::string hexEscape(unsigned char c);
std::string escapeUnlessIn(unsigned char c, const byteSet &keep);
std::string escapeIfIn(unsigned char c, const byteSet &escape);

typedef std::string (*byteEscaper)(unsigned char c, const byteSet &set);
std::string escapeString(const std::string &text, const byteSet &set, byteEscaper escaper);

// Everything but A-Z a-z 0-9 - _ . ~ escaped.
std::string urlEncode(const std::string &text);
// Only the unsafe and reserved bytes escaped.
std::string escapeUnsafe(const std::string &text);
// Lenient: broken or cut-off escapes stay as written; "+" stays "+". Never fails.
std::string urlDecode(const std::string &text);
// Strict form decoding ("+" is a space); throws std::runtime_error on a bad or incomplete escape.
std::string formDecodeTHROW(const std::string &text);

// One query parameter, key and value decoded.
struct queryPair {
    std::string key;
    std::string value;

    queryPair() = default;
    queryPair(const std::string &k, const std::string &v) : key(k), value(v) {}
    // Splits "key=value" at the first "=" and decodes both halves with urlDecode.
    explicit queryPair(const std::string &paramText);
};

std::string queryPairText(const queryPair &pair);
std::string queryText(const std::vector<queryPair> &pairs);
// Empties out, then appends one pair per "&"-separated part.
void parseQuery(const std::string &query, std::vector<queryPair> &out);
std::vector<queryPair> parseQueryVector(const std::string &query);

struct url {
    std::string scheme;
    std::string host;
    std::string port;     // empty when none
    std::string userInfo; // empty when none
    std::string path;     // not escaped
    std::vector<queryPair> query;

    std::string authorityText() const;
    // The target of an HTTP request line.
    std::string pathAndQueryText() const;
    std::string toString() const;
};

} // namespace urlUtils
