/*
 * Checks the general helpers for errors, time, numbers, strings and string maps. Several helpers
 * exist in more than one variant, and those are run over the same tables so that they cannot drift
 * apart. The tables favour the borders: empty input, absent keys, values just past the int range
 * and bytes outside ASCII.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <regex>

#include "util/stringUtil.h"

namespace {

// E has to be named by the caller because no argument reveals it. An exception that is not an E
// passes through and fails the test.
template <typename E> std::string thrownText(void (*raise)(const std::string &), const std::string &msg) {
    try {
        raise(msg);
    } catch (const E &e) {
        return e.what();
    }
    return "<nothing thrown>";
}

} // namespace

TEST(ThrowHelpers, RaiseTheirKindWithTheTextUnchanged) {
    EXPECT_EQ(thrownText<std::runtime_error>(throwRuntimeError, "[MAIN] boom"), "[MAIN] boom");
    EXPECT_EQ(thrownText<std::runtime_error>(throwRuntimeErrorShared, "[CONFIG] bad"), "[CONFIG] bad");
    EXPECT_EQ(thrownText<tagged_error>(throwTaggedError, "[BAN] Could not open"), "[BAN] Could not open");
    EXPECT_EQ(thrownText<tagged_error>(throwTaggedErrorCopy, "[RIP] x"), "[RIP] x");
}

TEST(ThrowHelpers, PlainRuntimeErrorIsNotTagged) {
    try {
        throwRuntimeError("x");
    } catch (const tagged_error &) {
        FAIL() << "plain error caught as tagged";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "x");
    }
}

TEST(TimeStamp, IsCurrentLocalTimeInLogForm) {
    // The stamp is taken between two clock readings and must fall between them once it is turned
    // back into seconds.
    const time_t before = time(nullptr);
    const std::string ts = timeStamp();
    const time_t after = time(nullptr);
    ASSERT_TRUE(std::regex_match(ts, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})"))) << ts;
    struct tm parsed {};
    ASSERT_EQ(sscanf(ts.c_str(), "%d-%d-%d %d:%d:%d", &parsed.tm_year, &parsed.tm_mon, &parsed.tm_mday, &parsed.tm_hour,
                     &parsed.tm_min, &parsed.tm_sec),
              6);
    // struct tm counts years from 1900 and months from 0, while the text holds the calendar
    // numbers.
    parsed.tm_year -= 1900;
    parsed.tm_mon -= 1;
    // A negative value makes mktime work out for itself whether daylight saving time applies.
    parsed.tm_isdst = -1;
    const time_t back = mktime(&parsed);
    EXPECT_GE(back, before - 1);
    EXPECT_LE(back, after + 1);
}

TEST(NumberText, WritesPlainDecimal) {
    // The smallest int is written as a subtraction because 2147483648 alone does not fit an int.
    EXPECT_EQ(tos(-2147483647 - 1), "-2147483648");
    EXPECT_EQ(tos(0), "0");
    EXPECT_EQ(tos(1234567), "1234567");
    EXPECT_EQ(tosLong(-42), "-42");
    EXPECT_EQ(tosUnsignedLong(4294967295UL), "4294967295");
}

TEST(IsSpace, PosixWhiteSpaceOnly) {
    // Covers each byte value, so the upper half is shown not to count as white space either.
    for (int c = 0; c < 256; ++c) {
        const bool want = c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
        EXPECT_EQ(isSpace(c), want) << c;
        EXPECT_EQ(isSpaceHttpStyle(c), want) << c;
    }
}

TEST(StripWhitespace, RemovesOnlyTheOuterWhiteSpace) {
    // The three variants share this table. Text of nothing but white space must become empty, and
    // white space between letters must stay.
    struct Case {
        std::string in, want;
    } cases[] = {
        {"", ""},
        {"   ", ""},
        {"\ta b\n", "a b"},
        {"\r\n\v\fx\f", "x"},
        {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"}, // UTF-8 no-break space is not white space here
        {" \xE9 ", "\xE9"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(stripWhitespace(c.in, isSpace, true, true), c.want) << c.in;
        EXPECT_EQ(stringUtil::stripWhitespaceAdmincgi(c.in, isSpace, true, true), c.want);
        EXPECT_EQ(stringUtil::stripWhitespaceHttpStyle(c.in, isSpace, true, true), c.want);
    }
    // The first flag strips the front, the second one the end.
    EXPECT_EQ(stripWhitespace("  a  ", isSpace, true, false), "a  ");
    EXPECT_EQ(stripWhitespace("  a  ", isSpace, false, true), "  a");
    const std::string arg = " keep ";
    // The stripped text is only returned; the argument keeps its spaces.
    stripWhitespace(arg);
    EXPECT_EQ(arg, " keep ");
}

TEST(ToLower, LowersAsciiLettersOnly) {
    // The literal is split because B and C are hex digits and would otherwise be read as part of
    // the escape \x84.
    EXPECT_EQ(stringUtil::toLower("\xC3\x84"
                                  "BC"),
              "\xC3\x84"
              "bc");
    // The characters @ and [ sit right before A and right after Z in ASCII, so they catch a range
    // that is one too wide.
    EXPECT_EQ(stringUtil::toLower("MiXeD-09_Z@["), "mixed-09_z@[");
    EXPECT_EQ(stringUtil::toLowerAdmincgi("ABC"), "abc");
}

TEST(Tokenize, DropsEmptyTokens) {
    using V = std::vector<std::string>;
    struct Case {
        std::string in;
        V want;
    } cases[] = {
        {"/a//b/", V{"a", "b"}}, {"", V{}}, {"///", V{}}, {"abc", V{"abc"}}, {"x/y", V{"x", "y"}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(stringUtil::tokenize(c.in, '/'), c.want) << c.in;
        EXPECT_EQ(stringUtil::tokenizeAdmincgi(c.in, '/'), c.want) << c.in;
    }
}

TEST(SubstrLastOf, CutsAtTheLastByteOfTheSet) {
    // The set is a list of single bytes, and the last one found is the cut, which belongs to
    // neither part. Without a match both functions return the whole input, so "abc" is both its
    // own start and its own end.
    struct Case {
        std::string in, set, after, before;
    } cases[] = {
        {"a/b/", "/", "", "a/b"},
        {"abc", "/", "abc", "abc"},
        {"dir/file.txt", "/", "file.txt", "dir"},
        {"a\\b/c\\d", "/\\", "d", "a\\b/c"},
        {"", "/", "", ""},
        {"a/b", "", "a/b", "a/b"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(substrAfterLastOf(c.in, c.set), c.after) << c.in;
        EXPECT_EQ(substrBeforeLastOf(c.in, c.set), c.before) << c.in;
    }
}

TEST(StripFileExtension, RemovesTheLastExtension) {
    EXPECT_EQ(stripFileExtension("x.tar.gz"), "x.tar");
    // A leading dot counts as the start of an extension, so nothing remains.
    EXPECT_EQ(stripFileExtension(".profile"), "");
    EXPECT_EQ(stripFileExtension("noext"), "noext");
}

TEST(MapLookups, PresentKeyDecidesAbsentKeyGivesDefault) {
    const std::map<std::string, std::string> m = {{"name", "v"}, {"empty", ""}, {"n", "12abc"}};
    EXPECT_EQ(mapGet(m, "name", "d"), "v");
    EXPECT_EQ(mapGet(m, "empty", "d"), "");
    EXPECT_EQ(mapGet(m, "Name", "d"), "d");
    EXPECT_EQ(mapGetInt(m, "n", 5), 12);
    // A key that is present with an empty value gives 0; the default is for absent keys only.
    EXPECT_EQ(mapGetInt(m, "empty", 5), 0);
    EXPECT_EQ(mapGetInt(m, "missing", 5), 5);
    EXPECT_TRUE(mapGetBool(m, "missing", true));
    EXPECT_FALSE(mapGetBool(m, "missing", false));
}

TEST(MapLookups, BoolLooksAtTheFirstByteOnly) {
    // An empty value or a first byte of 0, n, N, f or F means false, so "nope" is false just like
    // "No".
    struct Case {
        const char *value;
        bool want;
    } cases[] = {
        {"yes", true},   {"No", false}, {"0", false}, {"1", true},  {"", false},
        {"nope", false}, {"f", false},  {"F", false}, {"N", false}, {"true", true},
    };
    for (const auto &c : cases) {
        const std::map<std::string, std::string> m = {{"k", c.value}};
        // The default is the opposite of the wanted answer, so a lookup that fell back to it would
        // fail.
        EXPECT_EQ(mapGetBool(m, "k", !c.want), c.want) << c.value;
    }
}

TEST(Stoi, FollowsStrtolClampedTo32Bits) {
    // Values out of range stop at the nearest int limit. 4294967296 is 2 to the power of 32 and
    // would become 0 if it were merely cut to 32 bits.
    struct Case {
        const char *in;
        int want;
    } cases[] = {
        {" 42abc", 42},
        {"-7", -7},
        {"abc", 0},
        {"", 0},
        {"+15", 15},
        {"\t\n 3", 3},
        {"2147483647", 2147483647},
        {"2147483648", 2147483647},
        {"-2147483648", -2147483647 - 1},
        {"-2147483649", -2147483647 - 1},
        {"99999999999999999999999", 2147483647},
        {"-99999999999999999999999", -2147483647 - 1},
        {"4294967296", 2147483647},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(stringUtil::stoi(c.in), c.want) << c.in;
        const std::map<std::string, std::string> m = {{"k", c.in}};
        // No case expects 1, so using that as the default exposes a missed key.
        EXPECT_EQ(mapGetInt(m, "k", 1), c.want) << c.in;
    }
}

TEST(RepairUTF8, ReplacesEveryMalformedSequenceAndKeepsWellFormedText) {
    // The replacement character U+FFFD is EF BF BD in UTF-8. In these cases each byte of a broken
    // sequence gets its own: the three bytes of the surrogate give three marks, and the two bytes
    // of the cut-off sequence give two.
    struct Case {
        std::string in, want;
    } cases[] = {
        {"", ""},
        {"plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5", "plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5"},
        {"caf\xE9!", "caf\xEF\xBF\xBD!"},                                         // Latin-1
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                                 // overlong "/"
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                 // a surrogate
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // above U+10FFFF
        {"end\xE2\x82", "end\xEF\xBF\xBD\xEF\xBF\xBD"},                           // cut off
        {"\x80x", "\xEF\xBF\xBDx"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(stringUtil::repairUTF8(c.in), c.want) << c.in;
}
