/*
 * Checks which texts pass through the directory input functions and which come out empty.
 */
#include "directory/directoryInput.h"

#include <gtest/gtest.h>

// Refusal is an empty string. Outer blanks and line ends are cut off, so "host/path\n" passes, but
// a line break inside refuses the whole text. Ports run from 1 to 65535.
TEST(DirectoryInput, ServerAddressesAreTakenOnlyInTheirPlainForms) {
    struct Case {
        const char *in;
        const char *want;
    } cases[] = {
        {"backup.example.com", "backup.example.com"},
        {" 10.0.0.1:8000 ", "10.0.0.1:8000"},
        {"host:8000/stream/1/", "host:8000/stream/1/"},
        {"http://backup.example.com:8010/live;stream.mp3", "http://backup.example.com:8010/live;stream.mp3"},
        {"HTTP://Host/", "HTTP://Host/"},
        {"", ""},
        {"http://", ""},
        {":8000", ""},
        {"host:0", ""},
        {"host:65536", ""},
        {"host:80x", ""},
        {"javascript:alert(1)", ""},
        {"ftp://host/", ""},
        {"host/a b", ""},
        {"host/\"><script>", ""},
        {"host/x&y", ""},
        {"host\r\nSet-Cookie: a=b", ""},
        {"host/path\n", "host/path"},
        {"user@host", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(directoryInput::serverAddress(c.in), c.want) << c.in;
}

// digits() takes all or nothing, whereas withoutControlBytes() drops single bytes and keeps the
// rest, including UTF-8 bytes above 0x7f.
TEST(DirectoryInput, IdsAreDigitsAndTextsLoseControlBytes) {
    EXPECT_EQ(directoryInput::digits("4711"), "4711");
    EXPECT_EQ(directoryInput::digits(""), "");
    EXPECT_EQ(directoryInput::digits("47a"), "");
    EXPECT_EQ(directoryInput::digits("-1"), "");
    EXPECT_EQ(directoryInput::withoutControlBytes("Rock\r\nX-Evil: 1\t\x7f\xc3\xa9"), "RockX-Evil: 1\xc3\xa9");
}
