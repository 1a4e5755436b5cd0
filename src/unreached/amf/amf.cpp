/*
 * Turns byte buffers into trees of values and back. Decoding passes one cursor, data with
 * remaining, by reference through the nested calls: deserialize reads a marker, and for an object
 * or ECMA array readProperties calls it again for the property values one level deeper. The marker
 * kept in the value then decides which field serialize, toString and the getters use. Encoding
 * follows the same path in reverse, with writeProperties recursing into serialize.
 */
#include "unreached/amf/amf.h"

#include <cstring>
#include <sstream>
#include <stdexcept>

#include "config/config.h"
#include "runtime/logger.h"
#include "util/stringUtil.h"

namespace {

// A zero name length followed by 0x09. readProperties looks for the same three bytes to find the
// end of a list.
const uint8_t endMarker[3] = {0x00, 0x00, 0x09};

// The caller has checked that 8 bytes remain. Shifting them in most significant first gives the
// same result on any host byte order: 3F F0 and six zero bytes become 0x3FF0000000000000, which is
// 1.0.
double readDouble(const uint8_t *p) {
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i)
        bits = (bits << 8) | p[i];
    double d;
    // Copies the bit pattern; reading the integer through a double pointer would break the
    // aliasing rules.
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

// The scratch array is exactly the 8 bytes writeDouble asks for, so its null result cannot occur
// here.
void appendDouble(std::vector<uint8_t> &out, double number) {
    uint8_t bytes[8];
    AMFEncoding::writeDouble(bytes, bytes + 8, number);
    out.insert(out.end(), bytes, bytes + 8);
}

// The stream's default precision is six significant digits, so 1234567 prints as 1.23457e+06. Good
// for a dump, not for carrying the value on.
std::string numberText(double number) {
    std::ostringstream o;
    o << number;
    return o.str();
}

// The property list shared by objects and ECMA arrays; the texts name the composite in each message.
struct propertyListTexts {
    // Thrown when fewer than three bytes are left where a property or the end marker should start.
    const char *insufficient;
    // Thrown for a zero name length that is not followed by 0x09.
    const char *nullKey;
    // Thrown when exactly three bytes are left and they are not the end marker.
    const char *insufficientBeforeKey;
    // Thrown when the name length exceeds the bytes left.
    const char *insufficientKey;
};

// The texts are matched to the struct's fields by position, so both tables must keep the field
// order.
const propertyListTexts objectTexts = {
    " Insufficient data for AMF0 object marker.", " AMF0 object has null string keyed property",
    " Insufficient data for AMF0 object marker.", " Insufficient data for AMF0 object property key."};
const propertyListTexts ecmaTexts = {
    " Insufficient data for ECMA array type.", " AMF0 ECMA array type has null string keyed property",
    " Insufficient data for AMF0 ECMA array type.", " Insufficient data for AMF0 ECMA array type property key."};

// Reads name and value pairs up to the end marker. The list is built aside and assigned at the
// end, so a throw leaves target as it was, though data and remaining have already moved.
void readProperties(AMFObject &target, const uint8_t *&data, size_t &remaining, const std::string &context, int depth,
                    const propertyListTexts &texts) {
    // A top-level composite has depth 0, so depths 0 to 63 pass and the 65th level is refused
    // before the recursion goes further.
    if (depth >= AMFVal::maxNestingDepth)
        throwRuntimeError(context + " AMF0 values nested too deeply");
    AMFObject result;
    for (;;) {
        if (remaining < 3)
            throwRuntimeError(context + texts.insufficient);
        if (data[0] == 0 && data[1] == 0) {
            if (data[2] != 0x09)
                throwRuntimeError(context + texts.nullKey);
            data += 3;
            remaining -= 3;
            break;
        }
        // Two length bytes and a name of at least one byte would use up these three, leaving
        // nothing for the value.
        if (remaining == 3)
            throwRuntimeError(context + texts.insufficientBeforeKey);
        // Big-endian length: bytes 01 02 mean 258.
        const size_t nameLength = (size_t(data[0]) << 8) | data[1];
        data += 2;
        remaining -= 2;
        if (nameLength > remaining)
            throwRuntimeError(context + texts.insufficientKey);
        std::string name(reinterpret_cast<const char *>(data), nameLength);
        data += nameLength;
        remaining -= nameLength;
        std::unique_ptr<AMFVal> value(new AMFVal);
        // The value moves the same cursor, so the next turn of the loop starts right behind it.
        value->deserialize(data, remaining, 0, context, depth + 1);
        // When a name is repeated, the last value wins.
        result.setProperty(name, std::move(value));
    }
    target = result;
}

// Properties go out in the map's name order, so decoding and encoding again can reorder them.
void writeProperties(std::vector<uint8_t> &out, const AMFObject &object, int encoding, const std::string &context) {
    for (const auto &property : object.properties()) {
        AMFEncoding::writeString(out, property.first);
        property.second->serialize(out, encoding, context);
    }
    out.insert(out.end(), endMarker, endMarker + 3);
}

// The value's text brings its own indent after the colon: with one tab as indent, property a
// holding 1 prints as two tabs, "a: ", two tabs, "1".
std::string objectDump(const AMFObject &object, const std::string &indent) {
    std::string out = indent + "{\n";
    for (const auto &property : object.properties())
        out += indent + "\t" + property.first + ": " + property.second->toString(0, indent + "\t") + "\n";
    return out + indent + "}";
}

} // namespace

// Defined here because the header only declares AMFVal ahead of this class, and the map's
// unique_ptr needs the full type to delete its values.
AMFObject::AMFObject() = default;
AMFObject::~AMFObject() = default;

// A deep copy: copying an AMFVal copies its two AMFObject members, which leads back here for
// nested levels.
AMFObject::AMFObject(const AMFObject &other) {
    for (const auto &property : other.m_properties)
        m_properties[property.first].reset(new AMFVal(*property.second));
}

// The copy is finished before the swap, so a copy that throws leaves this object unchanged. The
// old values are deleted together with the temporary.
AMFObject &AMFObject::operator=(const AMFObject &other) {
    if (this != &other) {
        AMFObject copy(other);
        m_properties.swap(copy.m_properties);
    }
    return *this;
}

AMFVal *AMFObject::getProperty(const std::string &name) const {
    auto it = m_properties.find(name);
    return it == m_properties.end() ? nullptr : it->second.get();
}

// Both checks come before the map is touched, so a refused value still belongs to the caller.
void AMFObject::addProperty(const std::string &name, AMFVal *value) {
    if (m_properties.count(name))
        throwRuntimeError(std::string("addProperty") + " property " + name + " already exists");
    if (!value)
        throwRuntimeError(std::string("addProperty") + " value is null.");
    m_properties[name].reset(value);
}

// The value must not be null: copying, writing and dumping dereference the stored pointers without
// a check.
void AMFObject::setProperty(const std::string &name, std::unique_ptr<AMFVal> value) {
    m_properties[name] = std::move(value);
}

// Fills just the field that belongs to the marker, and checks remaining before it reads a body.
// After a throw the cursor is already past the marker and the type already set, so the value
// should be discarded.
void AMFVal::deserialize(const uint8_t *&data, size_t &remaining, int encoding, const std::string &context, int depth) {
    if (remaining == 0)
        throwRuntimeError(context + " AMF bitstream is empty");
    const int marker = *data++;
    --remaining;
    if (encoding == 3) {
        m_amf3Type = marker;
        if (marker == 5) {
            if (remaining < 8)
                throwRuntimeError(context + " Insufficient data for AMF3 double marker.");
            m_number = readDouble(data);
            data += 8;
            remaining -= 8;
            return;
        }
        if (marker < 13)
            throwRuntimeError(context + " Unsupported AMF3 marker " + tos(marker));
        throwRuntimeError(context + " Unknown AMF3 marker " + tos(marker));
    }
    m_amf0Type = marker;
    switch (marker) {
    case 0:
        if (remaining < 8)
            throwRuntimeError(context + " Insufficient data for AMF0 number marker.");
        m_number = readDouble(data);
        data += 8;
        remaining -= 8;
        return;
    case 1:
        if (remaining < 1)
            throwRuntimeError(context + " Insufficient data for AMF0 boolean marker.");
        m_boolean = *data != 0;
        ++data;
        --remaining;
        return;
    case 2: {
        if (remaining < 2)
            throwRuntimeError(context + " Insufficient data for AMF0 string marker.");
        const size_t length = (size_t(data[0]) << 8) | data[1];
        // The subtraction cannot wrap, because two bytes were checked above. With 5 bytes left and
        // a length of 4, 3 is less than 4 and the string is refused.
        if (remaining - 2 < length)
            throwRuntimeError(context + " Insufficient data for AMF0 string marker.");
        m_string.assign(reinterpret_cast<const char *>(data + 2), length);
        data += 2 + length;
        remaining -= 2 + length;
        return;
    }
    case 3:
        readObject(m_object, data, remaining, 0, context, depth);
        return;
    case 5:
        return;
    // Has no body, like null. It is accepted here, whereas serialize refuses this marker.
    case 6:
        if (gConfig.rtmpclientdebug())
            BRQ_logger::logger::log(
                BRQ_logger::makeDebugMessage(context + "Warning -  Undefined AMF0 marker " + tos(marker)));
        return;
    case 8:
        readEcmaArray(m_ecmaArray, data, remaining, 0, context, depth);
        return;
    default:
        // Markers 4, 7 and 9 to 17 are reported as unsupported, 18 and above as unknown.
        if (marker <= 17)
            throwRuntimeError(context + " Unsupported AMF0 marker " + tos(marker));
        throwRuntimeError(context + " Unknown AMF0 marker " + tos(marker));
    }
}

void AMFVal::readObject(AMFObject &target, const uint8_t *&data, size_t &remaining, int, const std::string &context,
                        int depth) {
    readProperties(target, data, remaining, context, depth, objectTexts);
}

void AMFVal::readEcmaArray(AMFObject &target, const uint8_t *&data, size_t &remaining, int, const std::string &context,
                           int depth) {
    // The shortest array is a 4-byte count and the 3-byte end marker.
    if (remaining < 7)
        throwRuntimeError(context + " Insufficient data for AMF0 ECMA array type.");
    data += 4; // the count is not trusted: the end marker ends the list
    remaining -= 4;
    readProperties(target, data, remaining, context, depth, ecmaTexts);
}

void AMFVal::serialize(std::vector<uint8_t> &out, int encoding, const std::string &context) const {
    const int marker = encoding == 3 ? m_amf3Type : m_amf0Type;
    out.push_back(uint8_t(marker));
    const std::string refused = context + "serialize" + " unsupported type " + tos(marker);
    if (encoding == 3) {
        if (marker != 5)
            throwRuntimeError(refused);
        appendDouble(out, m_number);
        return;
    }
    switch (marker) {
    case 0:
        appendDouble(out, m_number);
        return;
    case 1:
        // Writes 0 or 1, so another nonzero byte that was read as true comes back as 1.
        out.push_back(uint8_t(m_boolean));
        return;
    case 2:
        AMFEncoding::writeString(out, m_string);
        return;
    case 3:
        writeProperties(out, m_object, encoding, context);
        return;
    case 5:
        return;
    case 8:
        // The count is written as zero whatever the array holds; readEcmaArray skips it and goes
        // by the end marker.
        out.insert(out.end(), 4, 0);
        writeProperties(out, m_ecmaArray, encoding, context);
        return;
    default:
        throwRuntimeError(refused);
    }
}

// deserialize accepts no AMF3 marker but 5, so this succeeds just for a value whose fields were
// set directly.
int32_t AMFVal::getInteger() const {
    if (m_amf3Type == 4)
        return m_integer;
    throwRuntimeError("AMFVal type error. Wanted integer but type is " + tos(m_amf3Type));
}

// Either encoding's type will do. A fresh value has AMF0 type 5 and AMF3 type 0, so it passes
// neither test.
double AMFVal::getNumber() const {
    if (m_amf3Type == 5 || m_amf0Type == 0)
        return m_number;
    throwRuntimeError("AMFVal type error. Wanted number but type is " + tos(m_amf0Type));
}

// AMF3 carries the boolean in the marker itself, so m_boolean counts for AMF0 alone.
bool AMFVal::getBool() const {
    if (m_amf3Type == 3)
        return true;
    if (m_amf3Type == 2)
        return false;
    if (m_amf0Type == 1)
        return m_boolean;
    throwRuntimeError("AMFVal type error. Wanted boolean but type is " + tos(m_amf0Type));
}

const std::string &AMFVal::getString() const {
    if (m_amf3Type == 6 || m_amf0Type == 2)
        return m_string;
    throwRuntimeError("AMFVal type error. Wanted string but type is " + tos(m_amf0Type));
}

// An ECMA array (AMF0 type 8) is refused here; its properties are in m_ecmaArray.
const AMFObject &AMFVal::getObject() const {
    if (m_amf3Type == 10 || m_amf0Type == 3)
        return m_object;
    throwRuntimeError("AMFVal type error. Wanted object but type is " + tos(m_amf0Type));
}

// A type without a text form, null included, gives an empty string without even the indent.
std::string AMFVal::toString(int encoding, const std::string &indent) const {
    if (encoding == 3) {
        if (m_amf3Type == 4)
            return indent + tos(m_integer);
        if (m_amf3Type == 5)
            return indent + numberText(m_number);
        return "";
    }
    switch (m_amf0Type) {
    case 0:
        return indent + numberText(m_number);
    case 1:
        return indent + (m_boolean ? "true" : "false");
    case 2:
        return indent + m_string;
    case 3:
        return objectDump(m_object, indent);
    case 8:
        return objectDump(m_ecmaArray, indent);
    default:
        return "";
    }
}

void AMFEncoding::decode(const uint8_t *data, size_t length, const std::string &context) {
    std::vector<AMFVal> values;
    // Ends because deserialize consumes at least the marker byte or throws. An empty buffer gives
    // an empty list.
    while (length > 0) {
        values.emplace_back();
        values.back().deserialize(data, length, m_encoding, context);
    }
    m_values.swap(values);
}

void AMFEncoding::serialize(std::vector<uint8_t> &out, const std::string &context) const {
    for (const AMFVal &value : m_values)
        value.serialize(out, m_encoding, context);
}

const AMFVal &AMFEncoding::getValue(size_t index) const {
    if (index >= m_values.size())
        throwRuntimeError("AMFEncoding::getValue(" + tosUnsignedLong(index) + ") out of range");
    return m_values[index];
}

std::string AMFEncoding::toString() const {
    std::string out = "INVOKE(\n";
    for (const AMFVal &value : m_values)
        out += value.toString(m_encoding, "\t") + "\n";
    return out + ")";
}

void AMFEncoding::writeString(std::vector<uint8_t> &out, const std::string &text) {
    if (text.size() > 0xFFFF)
        throwRuntimeError("AMFEncoding::writeString text of " + tosUnsignedLong(text.size()) +
                          " bytes does not fit a 16-bit length");
    // High byte first: a text of 258 bytes gets the length bytes 01 02.
    out.push_back(uint8_t(text.size() >> 8));
    out.push_back(uint8_t(text.size()));
    out.insert(out.end(), text.begin(), text.end());
}

uint8_t *AMFEncoding::writeDouble(uint8_t *buffer, uint8_t *bufferEnd, double number) {
    if (bufferEnd - buffer < 8)
        return nullptr;
    uint64_t bits;
    std::memcpy(&bits, &number, sizeof bits);
    // Fills from the last byte back, taking the lowest 8 bits each time, which gives big-endian
    // order on any host.
    for (int i = 7; i >= 0; --i) {
        buffer[i] = uint8_t(bits);
        bits >>= 8;
    }
    return buffer + 8;
}
