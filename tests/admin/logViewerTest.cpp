// The log's colouring into page HTML, chunk by chunk, and the log transfer's file handling: the download's bound,
// rotation and truncation while tailing.
#include "admin/logViewer.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const std::string ts = "2020-01-01 00:00:00";

std::string line(const std::string &level, const std::string &message) {
    return ts + "\t" + level + "\t" + message + "\n";
}

std::string colourAll(const std::vector<std::string> &chunks) {
    logColourer c;
    std::string out;
    for (const std::string &chunk : chunks)
        out += c.colour(chunk.data(), chunk.size());
    return out + c.flush();
}

const std::string bannerWithoutHint =
    line("INFO", std::string(63, '*')) + line("INFO", "** Corvalune Open Streaming Voice Array (OSVA)") +
    line("INFO", std::string(63, '*')) + line("INFO", "[MAIN] Corvalune 2.6.1.28") + line("INFO", "[MAIN] PID: 42");

TEST(LogColourer, OneChunk) {
    struct Case {
        std::string in, want;
    };
    const Case cases[] = {
        {line("INFO", "[MAIN] a<b&c>'\"/"), ts + "\t<b class=\"i\">INFO\t[MAIN] a&lt;b&amp;c&gt;&apos;&quot;/</b>\n"},
        // A continuation line stays inside the element; the next time-stamped line closes it.
        {line("WARN", "one\ntwo") + line("ERROR", "three"),
         ts + "\t<b class=\"w\">WARN\tone\n\t\t\ttwo</b>\n" + ts + "\t<b class=\"e\">ERROR\tthree</b>\n"},
        {line("DEBUG", "x"), ts + "\t<b class=\"d\">DEBUG\tx</b>\n"},
        // The banner goes with the level of the first line after it; the lines after that keep their colours.
        {bannerWithoutHint + line("WARN", "[MAIN] after"),
         ts + "\t<b class=\"i\">INFO\t[MAIN] PID: 42</b>\n" + ts + "\t<b class=\"w\">WARN\t[MAIN] after</b>\n"},
        // "**" inside a message (a title) hides nothing.
        {line("INFO", "[ADMINCGI] Title update for stream #1 [** x **]") + line("INFO", "[MAIN] next") +
             line("INFO", "[MAIN] more"),
         ts + "\t<b class=\"i\">INFO\t[ADMINCGI] Title update for stream #1 [** x **]</b>\n" + ts +
             "\t<b class=\"i\">INFO\t[MAIN] next</b>\n" + ts + "\t<b class=\"i\">INFO\t[MAIN] more</b>\n"},
        // A lone "*" at the start of a message is text.
        {line("INFO", "* one"), ts + "\t<b class=\"i\">INFO\t* one</b>\n"},
        {ts + "\tINFO\tab" + std::string(1, '\0') + "cd\n", ts + "\t<b class=\"i\">INFO\tab"},
        {"", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.want, colourAll({c.in})) << c.in;
}

TEST(LogColourer, StateCarriesAcrossChunks) {
    struct Case {
        std::vector<std::string> chunks;
        std::string want;
    };
    const Case cases[] = {
        // The element opened in one chunk closes at the next chunk's newline before a time-stamped line.
        {{ts + "\tINFO\tfirst ha", "lf\n" + line("WARN", "w")},
         ts + "\t<b class=\"i\">INFO\tfirst half</b>\n" + ts + "\t<b class=\"w\">WARN\tw</b>\n"},
        // A level letter at a chunk's start after a chunk that ended with a tab.
        {{ts + "\t", "DEBUG\tx\n"}, ts + "\t<b class=\"d\">DEBUG\tx</b>\n"},
        // The banner split anywhere is still hidden, its "**" included.
        {{ts + "\tINFO\t*", bannerWithoutHint.substr(ts.size() + 7) + line("INFO", "[MAIN] after")},
         ts + "\t<b class=\"i\">INFO\t[MAIN] PID: 42</b>\n" + ts + "\t<b class=\"i\">INFO\t[MAIN] after</b>\n"},
        {{bannerWithoutHint.substr(0, 100), bannerWithoutHint.substr(100), line("INFO", "[MAIN] after")},
         ts + "\t<b class=\"i\">INFO\t[MAIN] PID: 42</b>\n" + ts + "\t<b class=\"i\">INFO\t[MAIN] after</b>\n"},
        // A held "*" that is not followed by another one comes out as text.
        {{ts + "\tINFO\t*", " x\n"}, ts + "\t<b class=\"i\">INFO\t* x</b>\n"},
        {{ts + "\tINFO\t*"}, ts + "\t<b class=\"i\">INFO\t*"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.want, colourAll(c.chunks)) << c.chunks.front();
}

TEST(LogColourer, ChunkOfHiddenLinesGivesNothing) {
    logColourer c;
    const std::string banner = bannerWithoutHint.substr(0, bannerWithoutHint.size() - 40);
    const std::string head = ts + "\tINFO\t";
    EXPECT_EQ(ts + "\t<b class=\"i\">INFO\t", c.colour(head.data(), head.size()));
    const std::string rest = banner.substr(head.size());
    EXPECT_EQ("", c.colour(rest.data(), rest.size()));
}

TEST(LogViewerText, ChunkFramingAndErrnoText) {
    EXPECT_EQ("1a\r\nabcdefghijklmnopqrstuvwxyz\r\n", httpChunk("abcdefghijklmnopqrstuvwxyz"));
    EXPECT_EQ("4000\r\n" + std::string(16384, 'x') + "\r\n", httpChunk(std::string(16384, 'x')));
    errno = ENOENT;
    EXPECT_EQ("No such file or directory", errnoString());
}

class LogTransferFile : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/logTransferXXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(dir));
        m_dir = dir;
        path = m_dir + "/cv_serv.log";
    }
    void TearDown() override {
        std::remove(path.c_str());
        std::remove((path + ".1").c_str());
        ::rmdir(m_dir.c_str());
    }
    void write(const std::string &text, std::ios::openmode mode = std::ios::app) {
        std::ofstream(path, std::ios::binary | mode) << text;
    }
    static std::string readAll(logTransfer &t) {
        std::string got;
        for (std::size_t n = t.read(); n > 0; n = t.read())
            got.append(t.buffer.data(), n);
        return got;
    }
    std::string path;

private:
    std::string m_dir;
};

TEST_F(LogTransferFile, DownloadStopsAtTheSizeTheFileHadWhenOpened) {
    write(std::string(40000, 'a'));
    logTransfer t;
    t.mode = logTransfer::downloadNotStarted;
    ASSERT_TRUE(t.open(path));
    write(std::string(100, 'b'));
    EXPECT_EQ(16384u, t.read());
    EXPECT_FALSE(t.downloadComplete());
    EXPECT_EQ(std::string(40000 - 16384, 'a'), readAll(t));
    EXPECT_TRUE(t.downloadComplete());
}

TEST_F(LogTransferFile, TailFollowsARotatedOrTruncatedLog) {
    write("old\n");
    logTransfer t;
    t.tail = true;
    ASSERT_TRUE(t.open(path));
    EXPECT_EQ("old\n", readAll(t));
    write("more\n");
    t.followFile();
    EXPECT_EQ("more\n", readAll(t));

    // Rotation: the old file is renamed and a new one takes its name.
    ASSERT_EQ(0, std::rename(path.c_str(), (path + ".1").c_str()));
    t.followFile(); // no file under the name yet: keep the old one
    EXPECT_EQ("", readAll(t));
    write("new\n");
    t.followFile();
    EXPECT_EQ("new\n", readAll(t));

    // Truncation in place: read again from the start.
    write("x\n", std::ios::trunc);
    t.followFile();
    EXPECT_EQ("x\n", readAll(t));
}

TEST_F(LogTransferFile, MissingFileFailsWithErrno) {
    logTransfer t;
    errno = 0;
    EXPECT_FALSE(t.open(path + ".none"));
    EXPECT_EQ(ENOENT, errno);
}

} // namespace
