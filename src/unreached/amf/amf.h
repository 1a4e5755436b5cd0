#pragma once

// Action Message Format values: AMF0 numbers, booleans, strings, null, undefined, anonymous objects and ECMA arrays,
// and AMF3 doubles. A decoded buffer becomes an AMFEncoding, a list of AMFVal in stream order; the list encodes back
// to bytes and dumps as indented text for logs. Every failure is a std::runtime_error.
// Thread-safety: plain values; no shared state.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class AMFVal;

// Named properties of an object or ECMA array, in bytewise name order; the map owns its values.
class AMFObject {
public:
    typedef std::map<std::string, std::unique_ptr<AMFVal>> propertyMap;

    AMFObject();
    AMFObject(const AMFObject &other);
    AMFObject &operator=(const AMFObject &other);
    ~AMFObject();

    // Null when there is no such property.
    AMFVal *getProperty(const std::string &name) const;
    // Takes ownership of value. Throws when the name is taken or value is null (value is then not taken).
    void addProperty(const std::string &name, AMFVal *value);
    // Stores value under name, deleting any value it replaces (a decoded object may repeat a name).
    void setProperty(const std::string &name, std::unique_ptr<AMFVal> value);
    void clear() { m_properties.clear(); }
    bool empty() const { return m_properties.empty(); }
    size_t size() const { return m_properties.size(); }
    const propertyMap &properties() const { return m_properties; }

private:
    propertyMap m_properties;
};

class AMFVal {
public:
    // Composite values nest at most this deep; deeper input is refused rather than recursed into.
    static constexpr int maxNestingDepth = 64;

    int32_t m_amf0Type = 5; // null
    int32_t m_amf3Type = 0;
    int32_t m_integer = 0;
    double m_number = 0.0;
    bool m_boolean = false;
    std::string m_string;
    AMFObject m_object;
    AMFObject m_ecmaArray;

    // Appends marker and body; the marker is written before the type is checked, so a refused value leaves it.
    void serialize(std::vector<uint8_t> &out, int encoding, const std::string &context) const;
    // Reads one value, advancing data and lowering remaining by what it consumed. depth counts the enclosing
    // composites.
    void deserialize(const uint8_t *&data, size_t &remaining, int encoding, const std::string &context, int depth = 0);
    void readObject(AMFObject &target, const uint8_t *&data, size_t &remaining, int encoding,
                    const std::string &context, int depth = 0);
    void readEcmaArray(AMFObject &target, const uint8_t *&data, size_t &remaining, int encoding,
                       const std::string &context, int depth = 0);

    int32_t getInteger() const;
    double getNumber() const;
    bool getBool() const;
    const std::string &getString() const;
    const AMFObject &getObject() const;

    std::string toString(int encoding, const std::string &indent) const;
};

class AMFEncoding {
public:
    std::vector<AMFVal> m_values;
    int32_t m_encoding = 0; // 3 is AMF3, anything else AMF0

    AMFEncoding() = default;
    explicit AMFEncoding(int32_t encoding) : m_encoding(encoding) {}

    // Replaces m_values with the values of the whole buffer; on a failure m_values stays as it was.
    void decode(const uint8_t *data, size_t length, const std::string &context);
    // Appends every value; a failure leaves what was written so far.
    void serialize(std::vector<uint8_t> &out, const std::string &context) const;
    const AMFVal &getValue(size_t index) const;
    std::string toString() const;

    // 16-bit big-endian length and the bytes. Throws for a text longer than 65535 bytes, writing nothing.
    static void writeString(std::vector<uint8_t> &out, const std::string &text);
    // Writes 8 big-endian bytes and returns the position after them; null (nothing written) when fewer remain.
    static uint8_t *writeDouble(uint8_t *buffer, uint8_t *bufferEnd, double number);
};
