/*
 * Pins HTTP date text against time_t seconds in both directions, then the strptime-like parser on
 * its own. Texts made by makeHTTPDate go back through parseHTTPDate, whose refusals show up as 0.
 * The parser's cases watch how far the returned pointer moves and which tm fields change, since a
 * caller depends on both.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>

#include "util/httpDate.h"

TEST(HttpDate, KnownDateHasItsTextAndValue) {
    EXPECT_EQ(makeHTTPDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(parseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
}

TEST(HttpDate, MadeTextsParseBackToTheSameSecond) {
    // Two of these seconds fall on 29 February (2000 and 2024), one is the largest signed 32-bit
    // value and the last is one second before the year 2100.
    for (time_t t : {time_t(1), time_t(951782400), time_t(1709210096), time_t(2147483647), time_t(4102444799)}) {
        EXPECT_EQ(parseHTTPDate(makeHTTPDate(t)), t) << makeHTTPDate(t);
    }
    // Zero makes makeHTTPDate use the current time, so the result is bracketed by two clock
    // readings.
    const time_t before = time(nullptr);
    const time_t now = parseHTTPDate(makeHTTPDate(0));
    EXPECT_GE(now, before);
    EXPECT_LE(now, time(nullptr));
}

TEST(HttpDate, ParseAcceptsLooseNumbersAndRefusesOtherForms) {
    struct Case {
        const char *text;
        time_t want;
    } cases[] = {
        {"Sun, 6 Nov 1994 8:49:37 GMT", 784111777},
        {"Sun, 06 Nov 1994 08:49:37", 784111777},
        {"Mon, 06 Nov 1994 08:49:37 GMT", 784111777}, // the day name is not checked against the date
        {"Sun,   06 Nov 1994 08:49:37 GMT", 784111777},
        {"Sunday, 06 Nov 1994 08:49:37 GMT", 0},
        {"Sun, 06 nov 1994 08:49:37 GMT", 0},
        {"Sun, 06-Nov-1994 08:49:37 GMT", 0},
        {"Sun, 06 Nov 1994 08:49", 0},
        {"S\xc3\xbcn, 06 Nov 1994 08:49:37 GMT", 0},
        {"", 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(parseHTTPDate(c.text), c.want) << c.text;
    }
}

TEST(StrptimeEnglish, FillsOnlyTheNamedFields) {
    struct tm fields;
    memset(&fields, 0, sizeof(fields));
    // A day set beforehand shows that a format without a day leaves tm_mday alone.
    fields.tm_mday = 17;
    const char *input = "2024";
    EXPECT_EQ(strptimeEnglish(input, "%Y", &fields), input + 4);
    EXPECT_EQ(fields.tm_year, 124);
    EXPECT_EQ(fields.tm_mday, 17);

    const char *day = "Sunday";
    EXPECT_EQ(strptimeEnglish(day, "%a", &fields), day + 3);
    EXPECT_EQ(fields.tm_wday, 0);

    // The E and O modifiers are passed over. %Y stops at the percent sign after 100, and %M takes
    // a negative number.
    const char *text = "100% at 07h -3";
    EXPECT_EQ(strptimeEnglish(text, "%EY%% at %OHh %M", &fields), text + strlen(text));
    EXPECT_EQ(fields.tm_year, 100 - 1900);
    EXPECT_EQ(fields.tm_hour, 7);
    EXPECT_EQ(fields.tm_min, -3);

    EXPECT_NE(strptimeEnglish("Dec%", "%b%", &fields), nullptr);
    EXPECT_EQ(fields.tm_mon, 11);
    EXPECT_EQ(strptimeEnglish("x", "%d", &fields), nullptr);
    EXPECT_EQ(strptimeEnglish("Dex", "%b", &fields), nullptr);
}

TEST(StrptimeEnglish, LeavesTheCLibraryParserInPlace) {
    // Full day names are the C library's; ours knows only the three-letter form.
    struct tm fields;
    memset(&fields, 0, sizeof(fields));
    const char *text = "Wednesday";
    EXPECT_EQ(strptime(text, "%A", &fields), text + 9);
    EXPECT_EQ(fields.tm_wday, 3);
}
