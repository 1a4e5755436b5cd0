/*
 * Runs constantTimeEquals over pairs that differ in content, in length or in neither, and in both
 * argument orders for the longer text.
 */
#include "util/constantTime.h"

#include <gtest/gtest.h>

#include <string>

TEST(ConstantTimeEquals, EqualOnlyForTheSameBytes) {
    // The NUL cases give an explicit length, since a std::string built from a bare literal stops
    // at the first NUL.
    struct Case {
        std::string a, b;
        bool want;
    } cases[] = {
        {"", "", true},
        {"secret", "secret", true},
        {"secret", "secreT", false},
        {"secret", "secret2", false},
        {"secret2", "secret", false},
        {"", "x", false},
        {std::string("a\0b", 3), std::string("a\0b", 3), true},
        {std::string("a\0b", 3), std::string("a\0c", 3), false},
        {std::string("ab\0", 3), "ab", false}, // a trailing NUL is not the end of the text
    };
    for (const Case &c : cases)
        EXPECT_EQ(constantTimeEquals(c.a, c.b), c.want) << c.a << " vs " << c.b;
}
