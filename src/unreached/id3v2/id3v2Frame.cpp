/*
 * Decodes the bodies of ID3v2 tag frames into records and renders those as plain text or XML.
 * frame::parse walks a body under a format string and yields a list of strings; a fromStringList
 * overload spreads that list over a record's fields by position, so the order of letters in the
 * format has to match the order of the fields. Genres and timestamps get small parsers of their
 * own, because one string holds several parts. toString and toXML only read the records. Malformed
 * input is reported by throwing, which can leave a record partly filled.
 */
#include "unreached/id3v2/id3v2Frame.h"

#include <stdexcept>

#include "util/stringUtil.h"
#include "util/uniString.h"
#include "util/xmlTree.h"

namespace ID3V2 {

namespace {

// Reads a frame body letter by letter; each read consumes at least one byte while bytes remain.
class bodyReader {
public:
    explicit bodyReader(const std::string &body) : m_body(body) {}

    bool atEnd() const { return m_pos >= m_body.size(); }

    // Applies one format letter; true when decoding ends with it.
    bool apply(char letter, stringList &out) {
        // The caller checks atEnd first, so at least one byte is left here and byteAt(m_pos++)
        // stays in range. Unknown letters, blanks included, fall to the default and consume
        // nothing.
        switch (letter) {
        case 'e':
            // Kept for each later 's' until another 'e' changes it; without an 'e', text is read
            // as encoding 0.
            m_encoding = byteAt(m_pos++);
            return false;
        case 's':
            out.push_back(readText(m_encoding));
            return false;
        case 'u':
            out.push_back(readText(0));
            return false;
        case 'l':
            out.push_back(readLanguage());
            return false;
        case 'c':
            out.push_back(tos(byteAt(m_pos++)));
            return false;
        case 'y':
            out.push_back(readCounter());
            return true;
        case 'b':
            out.emplace_back();
            base64Encode(reinterpret_cast<const uint8_t *>(m_body.data()) + m_pos, m_body.size() - m_pos, out.back());
            m_pos = m_body.size();
            return true;
        default:
            return false;
        }
    }

private:
    unsigned byteAt(size_t i) const { return static_cast<unsigned char>(m_body[i]); }

    std::string readText(unsigned encoding) {
        switch (encoding) {
        case 0:
        case 3: {
            // Text runs to the next zero byte, which is skipped, or to the end of the body when
            // none follows. With "A", 0, "B" left, the first call returns "A" and leaves m_pos on
            // "B".
            size_t end = m_body.find('\0', m_pos);
            if (end == std::string::npos)
                end = m_body.size();
            const char *start = m_body.data() + m_pos;
            const size_t length = end - m_pos;
            m_pos = end < m_body.size() ? end + 1 : end;
            uniString::utf32 points;
            if (encoding == 0)
                points.assignFromLatin1(reinterpret_cast<const uint8_t *>(start), length);
            else
                points.assignUTF8Data(start, length);
            return utf8Of(points);
        }
        case 1:
        case 2:
            // Encoding 1 starts out little-endian, so bytes FE FF 00 41 become units FFFE and
            // 4100, and the reversed mark tells the conversion to swap them. With encoding 2,
            // bytes 00 41 give 0041 directly.
            return readUTF16(encoding == 2);
        default:
            throwRuntimeError("unknown encoding " + tos(int(encoding)));
        }
    }

    // Units are assembled in the frame's byte order; a byte-order mark in the text switches it.
    std::string readUTF16(bool bigEndian) {
        std::vector<uint16_t> units;
        while (m_pos < m_body.size()) {
            if (m_pos + 1 >= m_body.size()) {
                ++m_pos; // a lone last byte cannot hold a unit
                break;
            }
            const unsigned a = byteAt(m_pos), b = byteAt(m_pos + 1);
            m_pos += 2;
            const uint16_t unit = uint16_t(bigEndian ? (a << 8) | b : (b << 8) | a);
            // Zero is the same in either byte order, so the terminator is found before the order
            // is settled. It is already consumed here.
            if (unit == 0)
                break;
            units.push_back(unit);
        }
        uniString::utf32 points;
        points.assignUTF16Data(units.data(), units.size(), 1);
        return utf8Of(points);
    }

    std::string readLanguage() {
        if (m_body.size() - m_pos < 3)
            throwRuntimeError("not enough data");
        std::string code = m_body.substr(m_pos, 3);
        m_pos += 3;
        // The three bytes are consumed even when the code is refused; the empty string holds its
        // place, so the entries after it keep their positions.
        for (char c : code)
            if (c < '0' || c > 'z')
                return "";
        return code;
    }

    // A counter grows by a byte when it would overflow; one beyond 64 bits cannot be held, so it is refused.
    std::string readCounter() {
        uint64_t value = 0;
        for (; m_pos < m_body.size(); ++m_pos) {
            // A non-zero top byte would be shifted out by the next step. Leading zero bytes do not
            // count towards the limit: 00 00 01 02 gives 258.
            if (value >> 56)
                throwRuntimeError("play counter too large");
            value = (value << 8) | byteAt(m_pos);
        }
        return std::to_string(value);
    }

    static std::string utf8Of(const uniString::utf32 &points) {
        std::string text;
        points.toStdStringUTF8(text, 0);
        return text;
    }

    // Held by reference, so the body must outlive the reader.
    const std::string &m_body;
    size_t m_pos = 0;
    unsigned m_encoding = 0;
};

// The '+' loop in parse repeats a letter until the body ends, so a letter that reads nothing would
// loop forever. The 0 from repeatedLetter is not found here either.
bool consumes(char letter) { return std::string("esulcyb").find(letter) != std::string::npos; }

// The letter a "+" at index repeats: the one before it, blanks and further "+" skipped; 0 when there is none.
char repeatedLetter(const std::string &format, size_t index) {
    while (index-- > 0)
        if (format[index] != ' ' && format[index] != '+')
            return format[index];
    return 0;
}

// Only content is escaped; name and attributes go in as given, so attributes must come from
// attribute().
std::string element(const std::string &name, const std::string &attributes, const std::string &content) {
    return "<" + name + attributes + ">" + escapeXML(content) + "</" + name + ">";
}

std::string attribute(const std::string &name, const std::string &value) {
    return value.empty() ? "" : " " + name + "=\"" + escapeXML(value) + "\"";
}

// Fills fields from the front until either list runs out: one string for two fields sets the first
// and leaves the second as it was, and surplus strings are dropped.
template <class R> void takeInOrder(const stringList &in, std::initializer_list<std::string R::*> fields, R &out) {
    size_t i = 0;
    for (auto field : fields) {
        if (i >= in.size())
            break;
        out.*field = in[i++];
    }
}

std::string pairXML(const std::string &name, const std::string &description, const std::string &value,
                    bool skipWhenEmpty) {
    if (skipWhenEmpty && description.empty() && value.empty())
        return "";
    return element(name, attribute("id", description), value);
}

std::string commentXML(const std::string &name, const std::string &language, const std::string &description,
                       const std::string &text) {
    return element(name, attribute("language", language) + attribute("id", description), text);
}

[[noreturn]] void badTimestamp(const char *text) { throw std::runtime_error(text); }

} // namespace

namespace frame {

// Runs the format against the body until either is used up or a letter ends decoding. For format
// "es+" and the bytes 0, "A", 0, "B", 'e' sets encoding 0, 's' yields "A", and '+' repeats 's' for
// "B".
stringList parse(const std::string &body, const std::string &format) {
    stringList out;
    bodyReader reader(body);
    bool ended = false;
    for (size_t i = 0; i < format.size() && !ended && !reader.atEnd(); ++i) {
        if (format[i] != '+') {
            ended = reader.apply(format[i], out);
            continue;
        }
        const char letter = repeatedLetter(format, i);
        if (!consumes(letter))
            continue;
        // Runs the body dry, so format letters after this '+' get no data.
        while (!ended && !reader.atEnd())
            ended = reader.apply(letter, out);
    }
    // Trailing empty strings go, while inner ones stay to hold their positions; the list can
    // therefore be shorter than the format.
    while (!out.empty() && out.back().empty())
        out.pop_back();
    return out;
}

} // namespace frame

// Appends to out without clearing it. Three bytes become four letters of six bits each: "Man" is
// 4D616E, whose top six bits are 19, the letter T, and the whole gives "TWFu".
void base64Encode(const uint8_t *data, size_t length, std::string &out) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    size_t i = 0;
    // Written as i + 2 < length because length - 2 would wrap for 0 or 1.
    for (; i + 2 < length; i += 3) {
        const uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    // One byte left fills two letters and two bytes fill three; '=' pads to four, so "M" gives
    // "TQ==" and "Ma" gives "TWE=".
    if (i + 1 == length) {
        const uint32_t v = uint32_t(data[i]) << 16;
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == length) {
        const uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8);
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += '=';
    }
}

namespace TCON {

// Splits genre text into pairs of reference and free text, dropping old entries first.
// "(4)Eurodisco" gives one pair ("4", "Eurodisco"); "(51)(39)" gives ("51", "") and ("39", ""),
// because the second reference flushes the first.
void fromStringList(const stringList &in, genre_t &out) {
    enum scanState { start, afterParenthesis, reference, text };
    out.entries.clear();
    scanState state = start;
    std::string pendingReference, pendingText;
    auto flush = [&] {
        if (!pendingReference.empty() || !pendingText.empty())
            out.entries.emplace_back(pendingReference, pendingText);
        pendingReference.clear();
        pendingText.clear();
    };
    for (const std::string &entry : in) {
        for (char c : entry) {
            switch (state) {
            case start:
                if (isSpace(static_cast<unsigned char>(c)))
                    break;
                if (c == '(') {
                    state = afterParenthesis;
                    break;
                }
                pendingText += c;
                state = text;
                break;
            case afterParenthesis:
                // A doubled parenthesis stands for a literal one, so the text goes on without a
                // flush: "(4)((x)" gives ("4", "(x)").
                if (c == '(') {
                    pendingText += '(';
                    state = text;
                    break;
                }
                // The parenthesis opened a reference, so what came before is complete: "Rock(17)"
                // first stores ("", "Rock").
                flush();
                if (c == ')') {
                    state = start;
                } else {
                    pendingReference += c;
                    state = reference;
                }
                break;
            case reference:
                if (c == ')')
                    state = text;
                else
                    pendingReference += c;
                break;
            case text:
                if (c == '(')
                    state = afterParenthesis;
                else
                    pendingText += c;
                break;
            }
        }
        // A string may not end inside parentheses: "(12" and a trailing "(" both throw. Entries
        // stored before that stay in out.
        if (state == reference || state == afterParenthesis)
            throwRuntimeError(std::string("fromStringList") + " badly formed TCON data " + entry);
        if (state == text)
            flush();
    }
}

} // namespace TCON

namespace timestamp {

// Reads the first string only, field by field from the year, and may stop after any field:
// "2004-05" sets year and month and leaves the others as they were. Fields keep their digits as
// written, so a month of "5" stays one digit.
void fromStringList(const stringList &in, timestamp_t &out) {
    if (in.empty())
        return;
    struct fieldRule {
        std::string timestamp_t::*field;
        char separator; // 0 for the last field
        size_t maxDigits;
        const char *tooMany;
        const char *noDigits;
        const char *unexpected;
    };
    // Indexed by field. The last rule has separator 0, so any non-digit after the seconds throws;
    // this keeps field within the table and means that rule's noDigits text is never used.
    static const fieldRule rules[] = {
        {&timestamp_t::year, '-', 4, "Year has too many digits", "Year has the wrong digit count",
         "Unexpected character while processing year"},
        {&timestamp_t::month, '-', 2, "Month has too many digits", "No digits for month",
         "Unexpected character while processing month"},
        {&timestamp_t::day, 'T', 2, "Day has too many digits", "No digits for day",
         "Unexpected character while processing day"},
        {&timestamp_t::hour, ':', 2, "Hour has too many digits", "No digits for hour",
         "Unexpected character while processing hour"},
        {&timestamp_t::minute, ':', 2, "Minute has too many digits", "No digits for minute",
         "Unexpected character while processing minute"},
        {&timestamp_t::second, 0, 2, "Second has too many digits", "", "Unexpected character while processing second"},
    };
    size_t field = 0;
    std::string digits;
    for (char c : in.front()) {
        const fieldRule &rule = rules[field];
        if (c >= '0' && c <= '9') {
            if (digits.size() == rule.maxDigits)
                badTimestamp(rule.tooMany);
            digits += c;
            continue;
        }
        if (rule.separator == 0 || c != rule.separator)
            badTimestamp(rule.unexpected);
        // The year needs all four digits before its separator; the others need at least one.
        if (field == 0 ? digits.size() != 4 : digits.empty())
            badTimestamp(rule.noDigits);
        out.*rule.field = digits;
        digits.clear();
        ++field;
    }
    // Without a separator the loop never checked the year, so a lone "200" is refused here.
    if (field == 0 && digits.size() != 4)
        badTimestamp("Wrong digit count for year");
    // Stores the field the string ended in; after a trailing separator, as in "2004-", there is
    // nothing to store.
    if (!digits.empty())
        out.*rules[field].field = digits;
}

// Stops at the first empty part, so an hour without a day is not shown: year 2004, month 05 and
// hour 10 give "2004-05".
std::string toString(const timestamp_t &value) {
    const std::pair<const char *, const std::string *> parts[] = {{"", &value.year},    {"-", &value.month},
                                                                  {"-", &value.day},    {"T", &value.hour},
                                                                  {":", &value.minute}, {":", &value.second}};
    std::string out;
    for (const auto &part : parts) {
        if (part.second->empty())
            break;
        out += part.first + *part.second;
    }
    return out;
}

} // namespace timestamp

void fromStringList(const stringList &in, text_t &out) { takeInOrder(in, {&text_t::text}, out); }
void fromStringList(const stringList &in, textList_t &out) { out.texts = in; }
void fromStringList(const stringList &in, userText_t &out) {
    takeInOrder(in, {&userText_t::description, &userText_t::value}, out);
}
void fromStringList(const stringList &in, userURL_t &out) {
    takeInOrder(in, {&userURL_t::description, &userURL_t::value}, out);
}
void fromStringList(const stringList &in, uniqueFileId_t &out) {
    takeInOrder(in, {&uniqueFileId_t::description, &uniqueFileId_t::value}, out);
}
void fromStringList(const stringList &in, privateData_t &out) {
    takeInOrder(in, {&privateData_t::description, &privateData_t::value}, out);
}
// One string holds both parts: "3/12" is split into number 3 and total 12, and without a slash
// total keeps its value.
void fromStringList(const stringList &in, numberWithTotal_t &out) {
    if (in.empty())
        return;
    const std::vector<std::string> pieces = stringUtil::tokenize(in.front(), '/');
    takeInOrder(pieces, {&numberWithTotal_t::number, &numberWithTotal_t::total}, out);
}
// Takes all three parts or none: with fewer strings the record stays as it was.
void fromStringList(const stringList &in, comment_t &out) {
    if (in.size() >= 3)
        takeInOrder(in, {&comment_t::language, &comment_t::description, &comment_t::text}, out);
}
void fromStringList(const stringList &in, lyrics_t &out) {
    if (in.size() >= 3)
        takeInOrder(in, {&lyrics_t::language, &lyrics_t::description, &lyrics_t::text}, out);
}
void fromStringList(const stringList &in, popularimeter_t &out) {
    takeInOrder(in, {&popularimeter_t::email, &popularimeter_t::rating, &popularimeter_t::counter}, out);
}
void fromStringList(const stringList &in, picture_t &out) {
    takeInOrder(in, {&picture_t::mime, &picture_t::pictureType, &picture_t::description, &picture_t::data}, out);
}
void fromStringList(const stringList &in, generalObject_t &out) {
    takeInOrder(
        in, {&generalObject_t::mime, &generalObject_t::fileName, &generalObject_t::description, &generalObject_t::data},
        out);
}
void fromStringList(const stringList &in, genre_t &out) { TCON::fromStringList(in, out); }
void fromStringList(const stringList &in, timestamp_t &out) { timestamp::fromStringList(in, out); }

std::string toString(const text_t &value) { return value.text; }
std::string toString(const textList_t &value) { return value.texts.empty() ? "" : value.texts.front(); }
// Skips leading empty strings, where toString returns the first string even when it is empty.
std::string toStringFirstNonEmpty(const textList_t &value) {
    for (const std::string &text : value.texts)
        if (!text.empty())
            return text;
    return "";
}
std::string toString(const userText_t &value) { return value.value; }
std::string toString(const userURL_t &value) { return value.value; }
std::string toString(const uniqueFileId_t &value) { return value.value; }
std::string toString(const privateData_t &value) { return value.value; }
std::string toString(const comment_t &value) { return value.text; }
std::string toString(const lyrics_t &value) { return value.text; }
std::string toString(const picture_t &value) { return value.data; }
std::string toString(const generalObject_t &value) { return value.data; }
std::string toString(const timestamp_t &value) { return timestamp::toString(value); }

std::string toXML(const std::string &name, const text_t &value) { return element(name, "", value.text); }
std::string toXML(const std::string &name, const textList_t &value) {
    std::string out;
    for (const std::string &text : value.texts)
        out += element(name, "", text);
    return out;
}
std::string toXML(const std::string &name, const userText_t &value) {
    return pairXML(name, value.description, value.value, false);
}
std::string toXML(const std::string &name, const userURL_t &value) {
    return pairXML(name, value.description, value.value, false);
}
std::string toXML(const std::string &name, const uniqueFileId_t &value) {
    return pairXML(name, value.description, value.value, true);
}
std::string toXML(const std::string &name, const privateData_t &value) {
    return pairXML(name, value.description, value.value, true);
}
std::string toXML(const std::string &name, const numberWithTotal_t &value) {
    return element(name, attribute("total", value.total), value.number);
}
std::string toXML(const std::string &name, const comment_t &value) {
    return commentXML(name, value.language, value.description, value.text);
}
// Empty lyrics give no element, while a comment is written even with empty text.
std::string toXML(const std::string &name, const lyrics_t &value) {
    return value.text.empty() ? "" : commentXML(name, value.language, value.description, value.text);
}
// If any one part is present, all three child elements are written, empty ones included. The outer
// tags are joined by hand because element would escape the children.
std::string toXML(const std::string &name, const popularimeter_t &value) {
    if (value.email.empty() && value.rating.empty() && value.counter.empty())
        return "";
    return "<" + name + ">" + element("email", "", value.email) + element("rating", "", value.rating) +
           element("counter", "", value.counter) + "</" + name + ">";
}
std::string toXML(const std::string &name, const picture_t &value) {
    return element(
        name, attribute("mime", value.mime) + attribute("id", value.description) + attribute("type", value.pictureType),
        value.data);
}
std::string toXML(const std::string &name, const generalObject_t &value) {
    return element(name,
                   attribute("mime", value.mime) + attribute("id", value.description) +
                       attribute("filename", value.fileName),
                   value.data);
}
std::string toXML(const std::string &name, const genre_t &value) {
    std::string out;
    for (const auto &entry : value.entries)
        out += element(name, attribute("v1", entry.first), entry.second);
    return out;
}
// Without a year nothing is written. With one, empty parts are skipped and later ones still
// appear, whereas toString stops at the first gap.
std::string toXML(const std::string &name, const timestamp_t &value) {
    if (value.year.empty())
        return "";
    const std::pair<const char *, const std::string *> parts[] = {{"year", &value.year},     {"month", &value.month},
                                                                  {"day", &value.day},       {"hour", &value.hour},
                                                                  {"minute", &value.minute}, {"second", &value.second}};
    std::string out = "<" + name + ">";
    for (const auto &part : parts)
        if (!part.second->empty())
            out += element(part.first, "", *part.second);
    return out + "</" + name + ">";
}

} // namespace ID3V2
