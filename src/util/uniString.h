#pragma once
// Unicode text forms and the conversions between them.
// Every conversion passes through utf32. Decoders are strict and throw badUnicodeData; encoders filter what the
// server's outputs cannot carry and never throw. No shared state apart from the read-only entity maps.

#include <cstddef>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>

namespace uniString {

// Malformed UTF-8 or UTF-16 input.
class badUnicodeData : public std::runtime_error {
public:
    explicit badUnicodeData(const std::string &msg) : std::runtime_error(msg) {}
};

class utf32;

// UTF-8 text in an ordinary byte string; converts to and from std::string freely.
class utf8 : public std::string {
public:
    using std::string::string;
    utf8() = default;
    utf8(const std::string &s) : std::string(s) {}
    utf8(std::string &&s) : std::string(std::move(s)) {}

    // Appends the code point's UTF-8 form; drops C0 controls other than TAB, LF and CR, and U+FFFE/U+FFFF;
    // U+0080..U+009F become "?".
    static void appendCodePoint(uint32_t cp, utf8 &target);

    // Replaces this text by the encoding of src, with a leading byte-order mark when bom is non-zero.
    void assignFromUTF32(const utf32 &src, int bom);
    static utf8 utf8FromUTF32(const utf32 &src, int bom);

    // One byte per character: the low byte (keepLowByte) or the character when ASCII, else "?".
    // Input that is not valid UTF-8 is treated byte by byte the same way. Never throws.
    static std::string toANSI(const std::string &text, int keepLowByte);

    // The five XML special characters replaced by their entities.
    utf8 escapeXML() const;

    // Throws badUnicodeData exactly as the UTF-8 decoder would.
    void validate(int tolerateIncompleteEnd = 0) const;
};

// UTF-16 code units, in host order or byte-swapped as the encoder was told.
class utf16 : public std::basic_string<uint16_t> {
public:
    using std::basic_string<uint16_t>::basic_string;
    utf16() = default;

    // Appends the unit, byte-swapped when hostOrder is 0.
    void appendUnit(uint16_t unit, int hostOrder);

    void assignFromUTF32(const utf32 &src, int bom, int hostOrder);
    static utf16 utf16FromUTF32(const utf32 &src, int bom, int hostOrder);

    utf16 escapeXML() const;
};

// Code points. The assigning decoders leave the target untouched when they throw.
// hostOrder (UTF-16 input): non-zero reads units as stored, 0 byte-swaps each unit first; a byte-order mark in the
// input switches the order from there on.
class utf32 : public std::basic_string<uint32_t> {
public:
    using std::basic_string<uint32_t>::basic_string;
    utf32() = default;

    void assignUTF8Data(const char *data, size_t len, int tolerateIncompleteEnd = 0);
    void assignUTF8CStr(const char *s, int tolerateIncompleteEnd = 0);
    void assignUTF8Bytes(const uint8_t *data, size_t len, int tolerateIncompleteEnd = 0);
    void assignUTF8BytesCStr(const uint8_t *s, int tolerateIncompleteEnd = 0);
    void assignUTF8String(const std::string &s, int tolerateIncompleteEnd = 0);
    void assignUTF8Utf8(const utf8 &s, int tolerateIncompleteEnd = 0);
    static utf32 utf32FromUTF8Data(const char *data, size_t len, int tolerateIncompleteEnd = 0);
    static utf32 utf32FromUTF8CStr(const char *s, int tolerateIncompleteEnd = 0);
    static utf32 utf32FromUTF8Bytes(const uint8_t *data, size_t len, int tolerateIncompleteEnd = 0);
    static utf32 utf32FromUTF8BytesCStr(const uint8_t *s, int tolerateIncompleteEnd = 0);
    static utf32 utf32FromUTF8String(const std::string &s, int tolerateIncompleteEnd = 0);
    static utf32 utf32FromUTF8Utf8(const utf8 &s, int tolerateIncompleteEnd = 0);

    void assignUTF16Data(const uint16_t *units, size_t count, int hostOrder, int tolerateIncompleteEnd = 0);
    void assignUTF16CStr(const uint16_t *units, int hostOrder, int tolerateIncompleteEnd = 0);
    void assignUTF16String(const utf16 &s, int hostOrder, int tolerateIncompleteEnd = 0);
    static utf32 utf32FromUTF16Data(const uint16_t *units, size_t count, int hostOrder, int tolerateIncompleteEnd = 0);
    static utf32 utf32FromUTF16CStr(const uint16_t *units, int hostOrder, int tolerateIncompleteEnd = 0);
    static utf32 utf32FromUTF16String(const utf16 &s, int hostOrder, int tolerateIncompleteEnd = 0);

    // Latin-1: each byte becomes the code point of the same value; never fails.
    void assignFromLatin1(const uint8_t *data, size_t len);
    void assignFromLatin1CStr(const char *s);
    void assignFromLatin1String(const std::string &s);
    void appendCStr(const char *s);

    void toUTF8(utf8 &target, int bom) const;
    void toUTF8Into(utf8 &target, int bom) const;
    void toStdStringUTF8(std::string &target, int bom) const;
    void toUTF16(utf16 &target, int bom, int hostOrder) const;
    void toUTF16Into(utf16 &target, int bom, int hostOrder) const;

    utf32 escapeXML() const;
};

// Same rules as utf8::appendCodePoint, into a plain string.
void appendCodePointStd(uint32_t cp, std::string &target);

// The five XML entities in each form; built before main and read-only afterwards.
extern const std::map<uint32_t, utf32> xmlEntitiesUTF32;
extern const std::map<uint16_t, utf16> xmlEntitiesUTF16;
extern const std::map<char, utf8> xmlEntitiesUTF8;

} // namespace uniString
