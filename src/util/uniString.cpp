/*
 * Converts text between UTF-8, UTF-16, Latin-1 and a sequence of code points, and escapes XML
 * characters in the three Unicode forms. The utf32 type is the hub: decoders fill it and its
 * encoders write the other forms, so a conversion from UTF-8 to UTF-16 goes through it. Decoding
 * is strict and throws badUnicodeData, whereas encoding to UTF-8 silently drops or replaces some
 * characters. The assign and static factory forms lead to the same few decoding functions, so a
 * change of rules belongs there.
 */
#include "util/uniString.h"

#include <cstdio>
#include <cstring>
#include <utility>

namespace uniString {

namespace {

// The single source of the three entity maps below; the texts are plain ASCII, so widening them
// byte by byte is exact.
const std::pair<char, const char *> kEntities[] = {
    {'<', "&lt;"}, {'>', "&gt;"}, {'&', "&amp;"}, {'\'', "&apos;"}, {'"', "&quot;"}};

template <typename Key, typename Text> std::map<Key, Text> buildEntityMap() {
    std::map<Key, Text> m;
    for (const auto &e : kEntities) {
        Text t;
        for (const char *p = e.second; *p; ++p)
            t.push_back(static_cast<typename Text::value_type>(*p));
        m[static_cast<Key>(e.first)] = t;
    }
    return m;
}

// One pass over the input, so the "&" of an inserted entity is not escaped again: "a<b" becomes
// "a&lt;b". Text that is already escaped does get escaped once more, "&lt;" becoming "&amp;lt;".
template <typename Text, typename Map> Text escapeWith(const Text &in, const Map &entities) {
    Text out;
    for (auto c : in) {
        auto it = entities.find(c);
        if (it == entities.end())
            out.push_back(c);
        else
            out += it->second;
    }
    return out;
}

std::string hex(unsigned long v) {
    char buf[24];
    snprintf(buf, sizeof(buf), "%lx", v);
    return buf;
}

// Both the value and the position appear in hexadecimal without a prefix, so position 16 reads
// "10".
[[noreturn]] void badCode(const char *form, unsigned long value, size_t pos) {
    throw badUnicodeData(std::string("Bad ") + form + " code (" + hex(value) + ") at position " + hex(pos));
}

[[noreturn]] void incomplete(const char *form) {
    throw badUnicodeData(std::string("Bad ") + form + " data. Ending sequence is incomplete");
}

const uint32_t kBom = 0xFEFF;

// Smallest code point that needs n continuation bytes; anything below it is an overlong form.
const uint32_t kMinForLength[] = {0, 0x80, 0x800, 0x10000};

// Strict: overlong forms, surrogates and values above U+10FFFF are refused, since a lenient decoder lets a
// filtered character (say "<" or "/") slip through in a longer disguise.
void decodeUTF8(const uint8_t *p, size_t len, int tolerateIncompleteEnd, utf32 &out) {
    // Appends to out as it goes, so a throw leaves the characters decoded so far; callers
    // therefore pass a scratch object.
    size_t i = 0;
    while (i < len) {
        const size_t start = i;
        const uint8_t lead = p[i++];
        if (lead < 0x80) {
            out.push_back(lead);
            continue;
        }
        // 80 to BF are continuation bytes without a lead, C0 and C1 could only begin overlong
        // forms, and leads above F4 would exceed U+10FFFF.
        if (lead < 0xC2 || lead > 0xF4)
            badCode("UTF-8", lead, start);
        const int n = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : 1;
        // The mask keeps the lead's payload bits: 1F, 0F or 07 for one, two or three continuation
        // bytes. E2 82 AC has n = 2 and starts with 2; adding six bits at a time gives 0x82, then
        // 0x20AC.
        uint32_t cp = lead & (0x3Fu >> n);
        bool cut = false;
        for (int k = 0; k < n; ++k, ++i) {
            if (i >= len) {
                if (!tolerateIncompleteEnd)
                    incomplete("UTF-8");
                // In tolerant mode a character cut off by the end is dropped without notice; a
                // wrong byte in the middle still throws.
                cut = true;
                break;
            }
            if ((p[i] & 0xC0) != 0x80)
                badCode("UTF-8", p[i], i);
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        // Leaves before the range check, since cp holds only part of the bits and could be refused
        // wrongly.
        if (cut)
            break;
        if (cp < kMinForLength[n] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
            badCode("UTF-8", lead, start);
        // The byte order mark is left out wherever it stands, not only at the start.
        if (cp != kBom)
            out.push_back(cp);
    }
}

uint16_t swapUnit(uint16_t u) { return static_cast<uint16_t>((u >> 8) | (u << 8)); }

void decodeUTF16(const uint16_t *p, size_t count, int hostOrder, int tolerateIncompleteEnd, utf32 &out) {
    bool asRead = hostOrder != 0;
    for (size_t i = 0; i < count; ++i) {
        // Compared before any swapping: FFFE is the mark seen in the opposite byte order. A mark
        // anywhere switches the order for the units after it, overriding hostOrder, and is not
        // stored.
        if (p[i] == 0xFEFF || p[i] == 0xFFFE) {
            asRead = p[i] == 0xFEFF;
            continue;
        }
        const uint16_t u = asRead ? p[i] : swapUnit(p[i]);
        if (u < 0xD800 || u > 0xDFFF) {
            out.push_back(u);
            continue;
        }
        // A low surrogate is valid only behind a high one, and those are consumed together below.
        if (u >= 0xDC00)
            badCode("UTF-16", u, i);
        if (i + 1 >= count) {
            if (!tolerateIncompleteEnd)
                incomplete("UTF-16");
            // In tolerant mode a high surrogate at the very end is dropped.
            break;
        }
        const uint16_t low = asRead ? p[i + 1] : swapUnit(p[i + 1]);
        if (low < 0xDC00 || low > 0xDFFF)
            badCode("UTF-16", low, i + 1);
        // Each half gives ten bits: D83D and DE00 contribute 0x3D << 10 = 0xF400 and 0x200, which
        // with 0x10000 makes 0x1F600.
        out.push_back(0x10000 + ((uint32_t(u) & 0x3FF) << 10) + (low & 0x3FF));
        // Steps over the low half, which the loop would otherwise refuse as a stray one.
        ++i;
    }
}

// Needs a zero unit at the end, as there is no other bound.
size_t unitLength(const uint16_t *p) {
    size_t n = 0;
    while (p[n])
        ++n;
    return n;
}

const uint8_t *bytes(const char *s) { return reinterpret_cast<const uint8_t *>(s); }

template <typename Target> void appendUTF8(uint32_t cp, Target &target) {
    // XML 1.0 allows no control characters below 0x20 except tab, line feed and carriage return,
    // so the others vanish from the output, as do U+FFFE and U+FFFF below.
    if (cp < 0x20 && cp != 0x09 && cp != 0x0A && cp != 0x0D)
        return;
    if (cp == 0xFFFE || cp == 0xFFFF)
        return;
    // These control characters leave a visible "?" instead of vanishing.
    if (cp >= 0x80 && cp <= 0x9F) {
        target.push_back('?');
        return;
    }
    if (cp < 0x80) {
        target.push_back(static_cast<char>(cp));
        return;
    }
    // n continuation bytes carry 5n+6 bits; the long forms above U+1FFFFF are written as the value asks.
    int n = 1;
    while (n < 6 && (uint64_t(cp) >> (5 * n + 6)) != 0)
        ++n;
    const uint64_t v = cp;
    // The shifted constant gives the lead's length bits, E0 for n = 2. U+20AC needs 16 bits, so n
    // = 2: lead E0 | 2 = E2, then 82 and AC from the loop.
    target.push_back(static_cast<char>(((0xFF00u >> (n + 1)) & 0xFF) | (v >> (6 * n))));
    for (int k = n - 1; k >= 0; --k)
        target.push_back(static_cast<char>(0x80 | ((v >> (6 * k)) & 0x3F)));
}

} // namespace

// Built in this order before main; nothing changes them afterwards.
const std::map<uint32_t, utf32> xmlEntitiesUTF32 = buildEntityMap<uint32_t, utf32>();
const std::map<uint16_t, utf16> xmlEntitiesUTF16 = buildEntityMap<uint16_t, utf16>();
const std::map<char, utf8> xmlEntitiesUTF8 = buildEntityMap<char, utf8>();

// ---- utf8

void utf8::appendCodePoint(uint32_t cp, utf8 &target) { appendUTF8(cp, target); }

void appendCodePointStd(uint32_t cp, std::string &target) { appendUTF8(cp, target); }

void utf8::assignFromUTF32(const utf32 &src, int bom) { src.toUTF8(*this, bom); }

utf8 utf8::utf8FromUTF32(const utf32 &src, int bom) {
    utf8 out;
    src.toUTF8(out, bom);
    return out;
}

// Produces one byte per code point. U+00E9 becomes byte E9 with keepLowByte and "?" without it;
// with keepLowByte, code points above 0xFF lose their upper bits.
std::string utf8::toANSI(const std::string &text, int keepLowByte) {
    std::string out;
    try {
        for (uint32_t cp : utf32::utf32FromUTF8String(text))
            out.push_back(keepLowByte ? static_cast<char>(cp & 0xFF) : cp <= 0x7F ? static_cast<char>(cp) : '?');
    } catch (const badUnicodeData &) {
        // Text that is not valid UTF-8 is handled byte by byte from the beginning, so this
        // function gives a result where the decoder would throw.
        out.clear();
        for (char c : text)
            out.push_back(keepLowByte || static_cast<unsigned char>(c) < 0x80 ? c : '?');
    }
    return out;
}

utf8 utf8::escapeXML() const { return escapeWith(*this, xmlEntitiesUTF8); }

// Decodes into a scratch object that is thrown away; the only outcome is a badUnicodeData
// exception or a quiet return.
void utf8::validate(int tolerateIncompleteEnd) const {
    utf32 scratch;
    decodeUTF8(bytes(data()), size(), tolerateIncompleteEnd, scratch);
}

// ---- utf16

void utf16::appendUnit(uint16_t unit, int hostOrder) { push_back(hostOrder ? unit : swapUnit(unit)); }

void utf16::assignFromUTF32(const utf32 &src, int bom, int hostOrder) { src.toUTF16(*this, bom, hostOrder); }

utf16 utf16::utf16FromUTF32(const utf32 &src, int bom, int hostOrder) {
    utf16 out;
    src.toUTF16(out, bom, hostOrder);
    return out;
}

utf16 utf16::escapeXML() const { return escapeWith(*this, xmlEntitiesUTF16); }

// ---- utf32 decoders

void utf32::assignUTF8Bytes(const uint8_t *data, size_t len, int tolerateIncompleteEnd) {
    // Decoding into a separate object and swapping at the end leaves the current content untouched
    // when the input is refused.
    utf32 result;
    decodeUTF8(data, len, tolerateIncompleteEnd, result);
    swap(result);
}

void utf32::assignUTF8Data(const char *data, size_t len, int tolerateIncompleteEnd) {
    assignUTF8Bytes(bytes(data), len, tolerateIncompleteEnd);
}

void utf32::assignUTF8CStr(const char *s, int tolerateIncompleteEnd) {
    // strlen ends the text at the first zero byte; the forms taking a length or a string also
    // decode what follows one.
    assignUTF8Bytes(bytes(s), strlen(s), tolerateIncompleteEnd);
}

void utf32::assignUTF8BytesCStr(const uint8_t *s, int tolerateIncompleteEnd) {
    assignUTF8Bytes(s, strlen(reinterpret_cast<const char *>(s)), tolerateIncompleteEnd);
}

void utf32::assignUTF8String(const std::string &s, int tolerateIncompleteEnd) {
    assignUTF8Bytes(bytes(s.data()), s.size(), tolerateIncompleteEnd);
}

void utf32::assignUTF8Utf8(const utf8 &s, int tolerateIncompleteEnd) { assignUTF8String(s, tolerateIncompleteEnd); }

utf32 utf32::utf32FromUTF8Data(const char *data, size_t len, int tolerateIncompleteEnd) {
    utf32 out;
    out.assignUTF8Data(data, len, tolerateIncompleteEnd);
    return out;
}

utf32 utf32::utf32FromUTF8CStr(const char *s, int tolerateIncompleteEnd) {
    utf32 out;
    out.assignUTF8CStr(s, tolerateIncompleteEnd);
    return out;
}

utf32 utf32::utf32FromUTF8Bytes(const uint8_t *data, size_t len, int tolerateIncompleteEnd) {
    utf32 out;
    out.assignUTF8Bytes(data, len, tolerateIncompleteEnd);
    return out;
}

utf32 utf32::utf32FromUTF8BytesCStr(const uint8_t *s, int tolerateIncompleteEnd) {
    utf32 out;
    out.assignUTF8BytesCStr(s, tolerateIncompleteEnd);
    return out;
}

utf32 utf32::utf32FromUTF8String(const std::string &s, int tolerateIncompleteEnd) {
    utf32 out;
    out.assignUTF8String(s, tolerateIncompleteEnd);
    return out;
}

utf32 utf32::utf32FromUTF8Utf8(const utf8 &s, int tolerateIncompleteEnd) {
    return utf32FromUTF8String(s, tolerateIncompleteEnd);
}

void utf32::assignUTF16Data(const uint16_t *units, size_t count, int hostOrder, int tolerateIncompleteEnd) {
    // Swapped in only after success, as for UTF-8. The count is in 16-bit units, not bytes.
    utf32 result;
    decodeUTF16(units, count, hostOrder, tolerateIncompleteEnd, result);
    swap(result);
}

void utf32::assignUTF16CStr(const uint16_t *units, int hostOrder, int tolerateIncompleteEnd) {
    assignUTF16Data(units, unitLength(units), hostOrder, tolerateIncompleteEnd);
}

void utf32::assignUTF16String(const utf16 &s, int hostOrder, int tolerateIncompleteEnd) {
    assignUTF16Data(s.data(), s.size(), hostOrder, tolerateIncompleteEnd);
}

utf32 utf32::utf32FromUTF16Data(const uint16_t *units, size_t count, int hostOrder, int tolerateIncompleteEnd) {
    utf32 out;
    out.assignUTF16Data(units, count, hostOrder, tolerateIncompleteEnd);
    return out;
}

utf32 utf32::utf32FromUTF16CStr(const uint16_t *units, int hostOrder, int tolerateIncompleteEnd) {
    utf32 out;
    out.assignUTF16CStr(units, hostOrder, tolerateIncompleteEnd);
    return out;
}

utf32 utf32::utf32FromUTF16String(const utf16 &s, int hostOrder, int tolerateIncompleteEnd) {
    utf32 out;
    out.assignUTF16String(s, hostOrder, tolerateIncompleteEnd);
    return out;
}

// ---- Latin-1

void utf32::assignFromLatin1(const uint8_t *data, size_t len) { assign(data, data + len); }

// Latin-1 bytes equal their code points, so this cannot fail: byte E9 becomes U+00E9.
void utf32::assignFromLatin1CStr(const char *s) { assignFromLatin1(bytes(s), strlen(s)); }

void utf32::assignFromLatin1String(const std::string &s) { assignFromLatin1(bytes(s.data()), s.size()); }

// Adds to the present content and takes each byte as one code point without UTF-8 decoding.
// Reading through unsigned bytes keeps 0x80 and up from being sign-extended into huge values.
void utf32::appendCStr(const char *s) {
    for (const uint8_t *p = bytes(s); *p; ++p)
        push_back(*p);
}

// ---- utf32 encoders

void utf32::toUTF8(utf8 &target, int bom) const {
    // The target's old content is discarded, unlike with appendCodePoint, which adds to it.
    target.clear();
    if (bom)
        utf8::appendCodePoint(kBom, target);
    for (uint32_t cp : *this)
        utf8::appendCodePoint(cp, target);
}

void utf32::toUTF8Into(utf8 &target, int bom) const { toUTF8(target, bom); }

void utf32::toStdStringUTF8(std::string &target, int bom) const {
    target.clear();
    // The mark goes through the same encoder as the text and comes out as EF BB BF.
    if (bom)
        appendCodePointStd(kBom, target);
    for (uint32_t cp : *this)
        appendCodePointStd(cp, target);
}

void utf32::toUTF16(utf16 &target, int bom, int hostOrder) const {
    target.clear();
    // Written in the chosen order, so with hostOrder 0 it is stored as FFFE, which decodeUTF16
    // recognizes and uses to swap the rest.
    if (bom)
        target.appendUnit(static_cast<uint16_t>(kBom), hostOrder);
    for (uint32_t cp : *this) {
        if (cp > 0xFFFF) {
            // Reverses the pairing in decodeUTF16: 0x1F600 gives v = 0xF600, whose upper part 0x3D
            // makes D83D. The low half may come from cp, because subtracting 0x10000 does not
            // alter the lowest ten bits; 0x200 makes DE00.
            const uint32_t v = cp - 0x10000;
            target.appendUnit(static_cast<uint16_t>(0xD800 | (v >> 10)), hostOrder);
            target.appendUnit(static_cast<uint16_t>(0xDC00 | (cp & 0x3FF)), hostOrder);
        } else {
            target.appendUnit(static_cast<uint16_t>(cp), hostOrder);
        }
    }
}

void utf32::toUTF16Into(utf16 &target, int bom, int hostOrder) const { toUTF16(target, bom, hostOrder); }

utf32 utf32::escapeXML() const { return escapeWith(*this, xmlEntitiesUTF32); }

} // namespace uniString
