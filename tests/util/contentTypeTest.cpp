/*
 * Runs normaliseContentType over a table in which three source spellings are rewritten, while
 * other types, upper-case MP3 and the empty string come back unchanged.
 */
#include "util/contentType.h"

#include <gtest/gtest.h>

#include <string>

TEST(NormaliseContentType, SourceSpellingsReadAsTheListenersForm) {
    struct Case {
        const char *in;
        const char *want;
    } cases[] = {
        {"mp3", "audio/mpeg"},
        {"audio/mp3", "audio/mpeg"},
        {"audio/aac", "audio/aacp"},
        {"audio/mpeg", "audio/mpeg"},
        {"audio/aacp", "audio/aacp"},
        {"audio/ogg", "audio/ogg"},
        {"MP3", "MP3"},
        {"", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.want, normaliseContentType(c.in)) << c.in;
}
