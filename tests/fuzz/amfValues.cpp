// The AMF decoder: a buffer of AMF0 or AMF3 values decoded, dumped and read through the typed getters; what decodes
// and encodes again must decode to the same values (the same bytes once more), and a refused buffer leaves the
// earlier values in place.
// Input: one byte whose lowest bit chooses AMF3, then the buffer.

#include <stdexcept>
#include <string>
#include <vector>

#include "fuzzSupport.h"
#include "unreached/amf/amf.h"

namespace {

void readGetters(const AMFVal &value) {
    try {
        value.getNumber();
    } catch (const std::runtime_error &) {
    }
    try {
        value.getBool();
    } catch (const std::runtime_error &) {
    }
    try {
        value.getString();
    } catch (const std::runtime_error &) {
    }
    try {
        for (const auto &property : value.getObject().properties())
            readGetters(*property.second);
    } catch (const std::runtime_error &) {
    }
}

bool encodes(const AMFEncoding &values, std::vector<uint8_t> &out) {
    try {
        values.serialize(out, "[fuzz]");
        return true;
    } catch (const std::runtime_error &) {
        return false; // a type the encoder does not write (undefined)
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 65536)
        return 0;
    const int32_t encoding = (data[0] & 1) ? 3 : 0;
    AMFEncoding decoded(encoding);
    decoded.m_values.emplace_back(); // stands for the values an earlier buffer left
    try {
        decoded.decode(data + 1, size - 1, "[fuzz]");
    } catch (const std::runtime_error &) {
        if (decoded.m_values.size() != 1)
            fuzzSupport::fail("a refused buffer changed the decoded values");
        return 0;
    }
    decoded.toString();
    for (size_t i = 0; i < decoded.m_values.size(); ++i)
        readGetters(decoded.getValue(i));
    const AMFEncoding copy = decoded;

    std::vector<uint8_t> once;
    if (!encodes(copy, once))
        return 0;
    AMFEncoding again(encoding);
    try {
        again.decode(once.data(), once.size(), "[fuzz]");
    } catch (const std::runtime_error &e) {
        fuzzSupport::fail(std::string("encoded values do not decode: ") + e.what());
    }
    std::vector<uint8_t> twice;
    if (!encodes(again, twice) || twice != once)
        fuzzSupport::fail("encoded values do not decode to the same values");
    return 0;
}
