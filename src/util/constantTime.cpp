#include "util/constantTime.h"

#include <algorithm>
#include <cstddef>

bool constantTimeEquals(const std::string &a, const std::string &b) {
    // Walk the longer length in full; bytes past the end of a shorter text compare as 0 against the other.
    const std::size_t n = std::max(a.size(), b.size());
    unsigned diff = a.size() == b.size() ? 0u : 1u;
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff |= static_cast<unsigned>(x ^ y);
    }
    return diff == 0;
}
