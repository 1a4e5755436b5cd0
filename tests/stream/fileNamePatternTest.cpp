/*
 * Checks how a pattern such as "%R - %N" splits a file name into tagged tokens, and which messages
 * come out when the pattern or the text does not fit. Most tests are tables run through parseWith,
 * which sets a pattern on a fresh object, parses, and turns tokens or error into one string to
 * compare. The remaining tests keep one object across calls, to show what survives a failed parse
 * and how its tokens behave as a map.
 */
#include "stream/fileNamePattern.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "util/uniString.h"

namespace {

// Tokens as "KEY=value" joined by "|", in key order.
std::string tokensOf(const filenameMetadata &m) {
    std::string out;
    for (const auto &t : m.getTokens())
        out += (out.empty() ? "" : "|") + t.first + "=" + t.second;
    return out;
}

// The tokens of a successful parse, or "error: " and the message.
std::string parseWith(const std::string &pattern, const std::string &text) {
    // A fresh object per row keeps tokens of one row out of the next. Setting the pattern lies
    // inside the try, so its errors are reported in the same form as parse errors.
    filenameMetadata m;
    try {
        m.setPattern(pattern);
        m.parse(text);
    } catch (const std::runtime_error &e) {
        return std::string("error: ") + e.what();
    }
    return tokensOf(m);
}

} // namespace

TEST(FilenamePattern_Parse, EveryRowOfThePatternTable) {
    // The results fit a match that runs from the end of the text backwards. "One - Two - Three"
    // splits at its last " - ", and in "20130" the year takes the last four characters, 0130,
    // leaving 2 for "%#". "Song 12 34" fails for the same reason: the year takes "2 34", and no
    // space stands before it. "%#" and "*" match text but store no token.
    struct Case {
        const char *pattern;
        const char *text;
        const char *want;
    } cases[] = {
        {"%N", "Some Song.mp3", "TIT2=Some Song.mp3"},
        {"%R - %N", "Artist - Title", "TIT2=Title|TPE1=Artist"},
        {"%R - %N", "One - Two - Three", "TIT2=Three|TPE1=One - Two"},
        {"%R-%N", "Artist - Title", "TIT2=Title|TPE1=Artist"},
        {"%N (%Y)", "Title (1999)", "TIT2=Title|TYER=1999"},
        {"%N (%Y)", "Title (99)", "error: Parse error, symbol not found (%TIT2 (%YEAR) (Title (99)"},
        {"[%R - ]%N", "Title", "TIT2=Title"},
        {"%#. %N", "12. Title", "TIT2=Title"},
        {"%R%N", "AB", "TIT2=B|TPE1=A"},
        {"* - %N", "anything - Title", "TIT2=Title"},
        {"%N", "", "error: Premature end of data (%TIT2)"},
        {"%N %Y", "Song 12 34", "error: Parse error, symbol not found (%TIT2 %YEAR) (Song 12 34)"},
        {"%#%Y", "20130", "TYER=0130"},
        {"", "abc", "error: Data extends beyond pattern (abc)"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(parseWith(c.pattern, c.text), c.want) << c.pattern << " / " << c.text;
}

TEST(FilenamePattern_Parse, FieldsAndLiteralsAcrossTheWholeLanguage) {
    // "%%" stands for a literal percent sign. Captured text is trimmed of white space at both
    // ends, tabs and line ends included.
    struct Case {
        const char *pattern;
        const char *text;
        const char *want;
    } cases[] = {
        {"%A/%R - %N", "Album/Band - Song", "TALB=Album|TIT2=Song|TPE1=Band"},
        {"%G: %N", "Rock: Song", "TCON=Rock|TIT2=Song"},
        {"%N 100%%", "Song 100%", "TIT2=Song"},
        // The optional sequence is taken when it is there and skipped when it is not.
        {"[%R - ]%N", "Artist - Title", "TIT2=Title|TPE1=Artist"},
        {"%N[ (%Y)]", "Song (2001)", "TIT2=Song|TYER=2001"},
        {"%N[ (%Y)]", "Song", "TIT2=Song"},
        // Inside an optional, as outside it, a literal keeps its whole extent (the "[%R - ]%N" row above) and a
        // field followed by a field leaves it one character.
        {"[%R%A]", "AB", "TALB=B|TPE1=A"},
        // Fields that capture only white space store nothing.
        {"%R - %N", "   - Title", "TIT2=Title"},
        // Non-ASCII text is counted in characters, not bytes.
        {"%R%N", "\xC3\xA9\xC3\xA8", "TIT2=\xC3\xA8|TPE1=\xC3\xA9"},
        {"%N", "\t Padded \r\n", "TIT2=Padded"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(parseWith(c.pattern, c.text), c.want) << c.pattern << " / " << c.text;
}

TEST(FilenamePattern_Parse, MatchingFailuresNameTheElementsAndTheRemainingText) {
    // The message shows the part of the pattern not yet matched and, where text is left, that
    // text. With "%R - %N" on "Title", the last field has already taken everything, so only "%TPE1
    // - " remains. In the last row " end" has matched and is gone from both parts.
    struct Case {
        const char *pattern;
        const char *text;
        const char *want;
    } cases[] = {
        {"%R - %N", "Title", "error: Premature end of data (%TPE1 - )"},
        {"%N - x", "a - b", "error: Parse error, symbol not found (%TIT2 - x) (a - b)"},
        {"%N)", "a) b", "error: Parse error, data skipped to find symbol (%TIT2)) (a) b)"},
        {"x%N", "", "error: Premature end of data (x%TIT2)"},
        {"%N (%Y)", "x (1999)", "TIT2=x|TYER=1999"},
        {"%N[ (%Y)] end", "Song (2001) x end",
         "error: Parse error, data skipped to find symbol (%TIT2[ (%YEAR)]) (Song (2001) x)"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(parseWith(c.pattern, c.text), c.want) << c.pattern << " / " << c.text;
}

TEST(FilenamePattern_SetPattern, BadPatternsFailWithTheirMessages) {
    // Letters are case-sensitive, so "%a" is unknown though "%A" is valid. An unknown letter is
    // shown as itself, other characters by their code: "!" is 33 and "{" is 123.
    struct Case {
        const char *pattern;
        const char *want;
    } cases[] = {
        {"%a", "Unknown symbol %a"},        {"%!", "Unknown symbol %33"},
        {"%{", "Unknown symbol %123"},      {"[[%N]]", "Optional sequences cannot be nested in pattern"},
        {"]", "Unmatched ']' in pattern"},  {"[%N", "Unterminated optional sequence in pattern"},
        {"%N%", "Bad pattern. Trailing %"},
    };
    for (const Case &c : cases) {
        filenameMetadata m;
        try {
            m.setPattern(c.pattern);
            // Unlike FAIL, this does not leave the test, so the remaining rows still run.
            ADD_FAILURE() << "no error for " << c.pattern;
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), c.want) << c.pattern;
        }
    }
}

TEST(FilenamePattern_Parse, FailedParseKeepsTheTokensOfTheLastSuccess) {
    filenameMetadata m;
    m.setPattern("%R - %N");
    m.parse("Artist - Title");
    // The separator is missing, so the parse throws. The tokens must still be those of the
    // previous title, not a half-filled set.
    EXPECT_THROW(m.parse("no separator"), std::runtime_error);
    EXPECT_EQ(tokensOf(m), "TIT2=Title|TPE1=Artist");

    // The next success replaces the old tokens rather than adding to them.
    m.parse("Other - Song");
    EXPECT_EQ(tokensOf(m), "TIT2=Song|TPE1=Other");
}

TEST(FilenamePattern_Parse, TextThatIsNotUtf8RaisesBadUnicodeData) {
    filenameMetadata m;
    m.setPattern("%N");
    // 0xE9 opens a three-byte UTF-8 sequence that never follows. Pattern and text are both
    // checked, and the error type differs from a plain mismatch so that a caller can tell them
    // apart.
    EXPECT_THROW(m.parse("caf\xE9"), uniString::badUnicodeData);
    EXPECT_THROW(m.setPattern("\xFF"), uniString::badUnicodeData);
}

TEST(FilenamePattern_Tokens, MapOperations) {
    filenameMetadata m;
    m.setPattern("%R - %N");
    m.parse("Artist - Title");
    EXPECT_EQ(m.countTokens(), 2u);
    m.deleteToken("TPE1");
    // Deleting a token that is not there does nothing, so the count drops by one only.
    m.deleteToken("TALB");
    EXPECT_EQ(m.countTokens(), 1u);
    EXPECT_EQ(m["TIT2"], "Title");
    // Reading an absent key through the brackets inserts it with an empty value, as std::map does.
    // That is why "TYER=" shows up in the last check, and why the count is taken before this line.
    EXPECT_EQ(m["TYER"], "");
    EXPECT_EQ(tokensOf(m), "TIT2=Title|TYER=");
}
