/*
 * Converts option values to and from text; integers, unsigned numbers and flags all go through
 * toInt, so text without a leading number reads as 0.
 */
#include "config/optionStore.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <sstream>

namespace optionText {

int toInt(const std::string &text) {
    // strtol on a 64-bit long would not saturate at the 32-bit bounds the option values have.
    long long v = std::strtoll(text.c_str(), nullptr, 10);
    if (v > INT32_MAX)
        return INT32_MAX;
    if (v < INT32_MIN)
        return INT32_MIN;
    return static_cast<int>(v);
}

// "-1" becomes 4294967295, whereas "3000000000" is first clamped to 2147483647.
unsigned toUnsigned(const std::string &text) { return static_cast<unsigned>(toInt(text)); }

bool toFlag(const std::string &text) { return toInt(text) != 0; }

double toReal(const std::string &text) { return std::strtod(text.c_str(), nullptr); }

std::string fromValue(int v) { return std::to_string(v); }

std::string fromValue(unsigned v) { return std::to_string(v); }

std::string fromValue(bool v) { return v ? "1" : "0"; }

std::string fromValue(double v) {
    // Default precision keeps six significant digits, so 1234567.0 is written as 1.23457e+06.
    std::ostringstream o;
    o << v;
    return o.str();
}

} // namespace optionText
