#pragma once

// Small text and number helpers shared by the whole server.
// Texts are byte strings; only bytes below 0x80 are ever letters or white space, so UTF-8 passes through unchanged.
// Thread-safety: no shared state; any thread may call any of these.

#include <map>
#include <string>
#include <vector>

#include "util/taggedError.h"

// Raising errors: each throws exactly one exception carrying the complete message (tag included).
[[noreturn]] void throwRuntimeError(const std::string &msg);
[[noreturn]] void throwRuntimeErrorShared(const std::string &msg);
[[noreturn]] void throwTaggedError(const std::string &msg);
[[noreturn]] void throwTaggedErrorCopy(const std::string &msg);

// Current local time as "%Y-%m-%d %H:%M:%S".
std::string timeStamp();

// Decimal text of a number, no grouping, leading "-" when negative.
std::string tos(int v);
std::string tosLong(long v);
std::string tosUnsignedLong(unsigned long v);

// POSIX-locale white space; false for every byte from 0x80 up.
bool isSpace(int c);
bool isSpaceHttpStyle(int c);

// Copy of the text without the leading (front) and trailing (back) bytes for which pred holds.
std::string stripWhitespace(const std::string &s, bool (*pred)(int) = isSpace, bool front = true, bool back = true);

// Part after the last byte of the set; "" when that byte ends the text; the whole text when none occurs
// or when the text or the set is empty.
std::string substrAfterLastOf(const std::string &s, const std::string &set);
// Part before the last byte of the set; the whole text when none occurs.
std::string substrBeforeLastOf(const std::string &s, const std::string &set);
// The name without its last "." and what follows.
std::string stripFileExtension(const std::string &name);

// Lookups in a query or header map (exact, case-sensitive keys). A present key's value always decides.
std::string mapGet(const std::map<std::string, std::string> &m, const std::string &key, const std::string &def);
// strtol in base 10 on the value, clamped to the 32-bit range.
int mapGetInt(const std::map<std::string, std::string> &m, const std::string &key, int def);
// False for an empty value or one whose first byte is f, F, n, N or 0; true otherwise.
bool mapGetBool(const std::map<std::string, std::string> &m, const std::string &key, bool def);

namespace stringUtil {

// ASCII A-Z lower-cased; every other byte unchanged.
std::string toLower(const std::string &s);
// Tokens between separators; empty tokens are dropped.
std::vector<std::string> tokenize(const std::string &s, char sep);

// The text with every byte sequence that is not well-formed UTF-8 (stray or missing continuation bytes, overlong
// forms, surrogates, code points above U+10FFFF) replaced by U+FFFD, so documents built from it stay well-formed.
std::string repairUTF8(const std::string &s);

// strtol in base 10 (leading white space and a sign accepted, stops at the first non-digit, 0 without digits),
// clamped to -2147483648..2147483647 whatever the width of long. Never reports an error.
int stoi(const std::string &s);

// Names under which several callers know the same operations.
inline std::string stripWhitespaceAdmincgi(const std::string &s, bool (*pred)(int) = isSpace, bool front = true,
                                           bool back = true) {
    return stripWhitespace(s, pred, front, back);
}
inline std::string stripWhitespaceHttpStyle(const std::string &s, bool (*pred)(int) = isSpace, bool front = true,
                                            bool back = true) {
    return stripWhitespace(s, pred, front, back);
}
inline std::string toLowerAdmincgi(const std::string &s) { return toLower(s); }
inline std::vector<std::string> tokenizeAdmincgi(const std::string &s, char sep) { return tokenize(s, sep); }

} // namespace stringUtil
