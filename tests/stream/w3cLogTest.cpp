/*
 * Checks the W3C access log from its text to its files. Pure functions that build a line, a header
 * or a file name are compared with literal results. The file tests then run in a temporary folder
 * of their own, prepare or open logs there, write lines, rotate, and read the results back from
 * disk. Open logs, configuration and the rotation hook outlive a single test, so the fixture's
 * teardown closes and resets them before it empties the folder.
 */
#include "stream/w3cLog.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "config/config.h"
#include "config/versionInfo.h"
#include "runtime/fileSizeLimit.h"
#include "runtime/logCapture.h"
#include "runtime/logSinks.h"

namespace {

// Spelled out here instead of calling headerText(), so a renamed or reordered field fails a test.
// It ends with a newline, which lets expected lines be appended to it directly.
const std::string kHeader = "#Software: Corvalune\n#Version: " + getVersionString() +
                            "\n#Fields: c-ip c-dns date time cs-uri-stem c-status cs(User-Agent) sc-bytes x-duration "
                            "avgbandwidth\n";

// std::tm counts years from 1900 and months from 0, so 2024 and 3 are stored as 124 and 2. The
// weekday, day of the year and DST flag stay zero.
std::tm localTime(int year, int month, int day, int h, int m, int s) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = h;
    t.tm_min = m;
    t.tm_sec = s;
    return t;
}

// The time is passed in, so whole lines can be compared. The byte count of the first case is the
// largest 64-bit value and must print unsigned. An empty title becomes Unknown, while an empty
// agent leaves an empty field and so two spaces after 200.
TEST(W3cLog, HeaderAndLineFormat) {
    EXPECT_EQ(kHeader, w3cLog::headerText());
    struct Case {
        std::tm when;
        const char *title;
        const char *agent;
        uint64_t bytes;
        long long duration;
        int bandwidth;
        const char *want;
    } cases[] = {
        {localTime(2024, 3, 5, 7, 8, 9), "Artist - Song", "WinAmp/5.0 (x)", 18446744073709551615ull, 60, 16460,
         "10.0.0.1 host.example 2024-03-05 07:08:09 /stream?title=Artist%20-%20Song 200 WinAmp%2F5.0%20%28x%29 "
         "18446744073709551615 60 16460\n"},
        {localTime(2099, 12, 31, 23, 59, 59), "", "", 0, 0, 0,
         "10.0.0.1 host.example 2099-12-31 23:59:59 /stream?title=Unknown 200  0 0 0\n"},
        // A board without a clock starts in 1970: the year is written as it is.
        {localTime(1970, 1, 1, 0, 0, 0), "a_b.c~d", "-", 5, -1, -40,
         "10.0.0.1 host.example 1970-01-01 00:00:00 /stream?title=a_b.c~d 200 - 5 -1 -40\n"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.want, w3cLog::formatLine(c.when, "10.0.0.1", "host.example", c.title, c.agent, c.bytes, c.duration,
                                             c.bandwidth));
    }
}

// The copy number goes before the last dot of the file name. An archive name swaps the number of
// the oldest copy for a time stamp: with 5 copies, x_5_5.log loses just its final _5, and a name
// ending in _4 gives an empty string.
TEST(W3cLog, CopyAndArchiveNames) {
    struct Case {
        std::string got;
        const char *want;
    } cases[] = {
        {w3cLog::rotatedFileName("cv_w3c.log", 2), "cv_w3c_2.log"},
        {w3cLog::rotatedFileName("/var/log/a.b.log", 1), "/var/log/a.b_1.log"},
        {w3cLog::rotatedFileName("cv_w3c", 3), "cv_w3c_3."},
        {w3cLog::rotatedFileName("./logs/cv_w3c", 1), "./logs/cv_w3c_1."}, // a folder's "." is no extension
        {w3cLog::archiveFileName("cv_w3c_5.log", 5, "2024_01_02_03_04_05"), "cv_w3c_2024_01_02_03_04_05.gz"},
        {w3cLog::archiveFileName("x_5_5.log", 5, "S"), "x_5_S.gz"},
        {w3cLog::archiveFileName("cv_w3c_4.log", 5, "S"), ""},
        {substrAfterLastOfOrEmpty("a.b.log", "."), "log"},
        {substrAfterLastOfOrEmpty("a--b--c", "--"), "c"},
        {substrAfterLastOfOrEmpty("abc", "."), ""},
        {substrAfterLastOfOrEmpty("abc.", "."), ""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.want, c.got);
    }
    EXPECT_TRUE(std::regex_match(w3cLog::timeStampForFileName(), std::regex(R"(\d{4}(_\d{2}){5})")));
    // w3cErrnoText() takes no argument and reads errno, so nothing that could change errno may
    // come between these two lines.
    errno = ENOENT;
    EXPECT_EQ("No such file or directory", w3cErrnoText());
}

// Binary mode keeps gzip bytes unchanged. A file that cannot be opened reads as an empty string,
// the same as an empty file.
std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The stream is flushed and closed by its destructor on return, so the text is on disk before the
// code under test looks at the file.
void writeFile(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Every gzip member of data, decompressed and joined.
std::string gunzipAll(const std::string &data) {
    std::string out;
    z_stream s{};
    // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of its own
    // format.
    if (inflateInit2(&s, 16 + MAX_WBITS) != Z_OK) {
        return "<init failed>";
    }
    s.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    s.avail_in = static_cast<uInt>(data.size());
    char buf[4096];
    while (s.avail_in > 0) {
        s.next_out = reinterpret_cast<Bytef *>(buf);
        s.avail_out = sizeof(buf);
        const int rc = inflate(&s, Z_NO_FLUSH);
        // Only the filled part of the buffer is taken: a text of 20000 bytes arrives as four full
        // buffers and then 3616 bytes.
        out.append(buf, sizeof(buf) - s.avail_out);
        if (rc == Z_STREAM_END) {
            // The reset leaves the input pointer and remaining length alone, so the next pass
            // starts at the header of the following member.
            inflateReset(&s);
        } else if (rc != Z_OK) {
            // The marker ends up in the returned text, so the caller's comparison fails visibly.
            out += "<corrupt>";
            break;
        }
    }
    inflateEnd(&s);
    return out;
}

// Gives each test an empty folder and undoes the process-wide changes afterwards, so tests do not
// depend on their order.
class W3cFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp() writes the chosen name over the X characters, so this has to be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/w3cLogTest.XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(pattern));
        dir = pattern;
    }
    void TearDown() override {
        // Closing comes first, so no log is still open when its file is deleted below.
        w3cLog::closeAll();
        gConfig.setOptionByName("logrotates", "5");
        gConfig.setOptionByName("w3cenable", "1");
        gConfig.setOptionByName("w3clog", "cv_w3c.log");
        gConfig.m_streamw3clog.clear();
        BRQ_logger::setW3cRotationHook({});
        // names() has finished reading the folder before the first unlink, so deleting cannot
        // disturb the scan. The folder must be empty for rmdir to succeed.
        for (const std::string &name : names()) {
            ::unlink((dir + "/" + name).c_str());
        }
        ::rmdir(dir.c_str());
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        if (DIR *d = ::opendir(dir.c_str())) {
            while (dirent *e = ::readdir(d)) {
                const std::string n = e->d_name;
                if (n != "." && n != "..") {
                    out.push_back(n);
                }
            }
            ::closedir(d);
        }
        // readdir() promises no order; sorting lets tests compare whole lists and puts archives in
        // order of their time stamps.
        std::sort(out.begin(), out.end());
        return out;
    }
    std::vector<std::string> archives() const {
        std::vector<std::string> out;
        for (const std::string &n : names()) {
            // The length check comes first because size() - 3 would wrap around for a shorter name
            // and make compare() throw.
            if (n.size() > 3 && n.compare(n.size() - 3, 3, ".gz") == 0) {
                out.push_back(n);
            }
        }
        return out;
    }
    std::string path(const std::string &name) const { return dir + "/" + name; }

    std::string dir;
};

// A written line, with the date and time of now blanked out.
std::string withoutTime(const std::string &text) {
    // The pattern includes the spaces on both sides and the replacement puts them back, so the
    // neighbouring fields stay separated. Text without a stamp, such as the header, passes
    // unchanged.
    return std::regex_replace(text, std::regex(R"( \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} )"), " D T ");
}

TEST_F(W3cFiles, LinesGoToTheStreamsOwnFileElseTheGlobalOneElseNowhere) {
    w3cLog::open(path("global.log"), 0);
    w3cLog::open(path("s2.log"), 2);
    w3cLog::log(2, "10.0.0.2", "two.example", "A - B", "VLC/3.0", 1000, 10, 800);
    w3cLog::log(3, "10.0.0.3", "three.example", "", "", 0, 0, 0);
    w3cLog::log(3, "10.0.0.4", "x", "t", "Corvalune Metadata Puller", 1, 1, 8); // the server's own agent
    w3cLog::close(0);
    w3cLog::log(3, "10.0.0.5", "y", "t", "a", 1, 1, 8);
    w3cLog::log(0, "10.0.0.6", "z", "t", "a", 1, 1, 8);
    // Stream 2's file is still open here, so the line must have reached the file without waiting
    // for a close.
    EXPECT_EQ(kHeader + "10.0.0.2 two.example D T /stream?title=A%20-%20B 200 VLC%2F3.0 1000 10 800\n",
              withoutTime(readFile(path("s2.log"))));
    EXPECT_EQ(kHeader + "10.0.0.3 three.example D T /stream?title=Unknown 200  0 0 0\n",
              withoutTime(readFile(path("global.log"))));
}

TEST_F(W3cFiles, RotationShiftsCopiesAndArchivesTheOldest) {
    gConfig.setOptionByName("logrotates", "2");
    writeFile(path("cv_w3c.log"), "live\n");
    writeFile(path("cv_w3c_1.log"), "one\n");
    writeFile(path("cv_w3c_2.log"), "two\n");
    // With a limit of 2, copy 2 is archived, copy 1 becomes copy 2, the live file becomes copy 1,
    // and a new live file starts with the header. No file was opened for id 7 beforehand.
    w3cLog::rotate(path("cv_w3c.log"), 7);
    EXPECT_EQ(kHeader, readFile(path("cv_w3c.log")));
    EXPECT_EQ("live\n", readFile(path("cv_w3c_1.log")));
    EXPECT_EQ("one\n", readFile(path("cv_w3c_2.log")));
    ASSERT_EQ(1u, archives().size());
    EXPECT_TRUE(std::regex_match(archives()[0], std::regex(R"(cv_w3c_\d{4}(_\d{2}){5}\.gz)"))) << archives()[0];
    EXPECT_EQ("two\n", gunzipAll(readFile(path(archives()[0]))));

    // Within the same second the next archive is a second member of the same file; later, a file of its own.
    w3cLog::log(7, "10.0.0.7", "h", "t", "a", 1, 1, 8);
    w3cLog::rotate(path("cv_w3c.log"), 7);
    std::string archived;
    // The clock may tick between the rotations, giving one archive or two. Joining them in name
    // order yields the same text either way.
    for (const std::string &a : archives()) {
        archived += gunzipAll(readFile(path(a)));
    }
    EXPECT_EQ("two\none\n", archived);
    EXPECT_EQ("live\n", readFile(path("cv_w3c_2.log")));
    EXPECT_EQ(kHeader, withoutTime(readFile(path("cv_w3c_1.log"))).substr(0, kHeader.size()));
}

TEST_F(W3cFiles, OldestCopyStaysWhenItsArchiveCannotBeWritten) {
    gConfig.setOptionByName("logrotates", "1");
    // The text must not shrink under gzip, or its archive might fit within the limit of 1000 set
    // below.
    const std::string oldest = logTest::incompressibleText(20000);
    writeFile(path("cv_w3c.log"), "live\n");
    writeFile(path("cv_w3c_1.log"), oldest);
    {
        // The limit lasts for this block only, so the later log line and the second rotation run
        // without it.
        logTest::fileSizeLimit full(1000);
        w3cLog::rotate(path("cv_w3c.log"), 7);
    }
    // Had the shift gone ahead without an archive, the live file would have replaced this copy.
    // Comparing inside EXPECT_TRUE also keeps 20000 bytes out of a failure message.
    EXPECT_TRUE(oldest == readFile(path("cv_w3c_1.log")));
    EXPECT_TRUE(archives().empty());
    w3cLog::log(7, "10.0.0.7", "h", "t", "a", 1, 1, 8);
    w3cLog::close(7);
    const std::string live = readFile(path("cv_w3c.log"));
    EXPECT_EQ("live\n10.0.0.7 h ", live.substr(0, 16)); // kept, and written on

    w3cLog::rotate(path("cv_w3c.log"), 7);
    ASSERT_EQ(1u, archives().size());
    EXPECT_TRUE(oldest == gunzipAll(readFile(path(archives()[0]))));
    EXPECT_EQ(live, readFile(path("cv_w3c_1.log")));
}

TEST_F(W3cFiles, OpeningTurnsThePreviousRunsFileIntoCopyOneAndNoCopiesBelowOne) {
    writeFile(path("w.log"), "previous run\n");
    w3cLog::open(path("w.log"), 0);
    EXPECT_EQ("previous run\n", readFile(path("w_1.log")));
    EXPECT_EQ(kHeader, readFile(path("w.log")));
    EXPECT_TRUE(archives().empty()); // no oldest copy yet: nothing archived, no empty archive left behind

    gConfig.setOptionByName("logrotates", "0");
    w3cLog::log(0, "10.0.0.1", "h", "t", "a", 1, 1, 8);
    // With no copies allowed, the logged line is dropped and the file starts again at the header.
    // The existing w_1.log is neither shifted nor removed.
    w3cLog::rotate(path("w.log"), 0);
    EXPECT_EQ(kHeader, readFile(path("w.log")));
    EXPECT_EQ((std::vector<std::string>{"w.log", "w_1.log"}), names());
}

TEST_F(W3cFiles, FileThatCannotBeOpenedIsReportedAndLeavesNoEntry) {
    // Created before open() so that it catches the error; the comparison below also demands that
    // this is the sole line captured.
    logCapture log;
    const std::string missing = path("no-such-folder/w.log");
    w3cLog::open(missing, 4);
    EXPECT_FALSE(w3cLog::isOpen(4));
    EXPECT_EQ((std::vector<std::string>{"ERROR [W3C] Could not open file " + missing + " (No such file or directory)"}),
              log.lines());
}

TEST_F(W3cFiles, LogRotationHookRotatesTheGlobalAndEachStreamsFile) {
    gConfig.setOptionByName("w3cenable", "1");
    gConfig.setOptionByName("w3clog", path("g.log"));
    gConfig.m_streamw3clog.set(3, path("s3.log"));
    gConfig.m_streamw3clog.set(0, path("stray.log")); // no stream has id 0: it must not take the global file's place
    w3cLog::open(path("g.log"), 0);
    w3cLog::open(path("s3.log"), 3);
    w3cLog::log(3, "10.0.0.3", "h", "t", "a", 1, 1, 8);
    // Stream 9 has no file of its own, so its line goes to the global one.
    w3cLog::log(9, "10.0.0.9", "h", "t", "a", 1, 1, 8);
    w3cLog::installRotationHook();
    BRQ_logger::rotateLogs("w3c");
    EXPECT_EQ(kHeader, readFile(path("g.log")));
    EXPECT_EQ(kHeader, readFile(path("s3.log")));
    EXPECT_EQ(kHeader + "10.0.0.9 h D T /stream?title=t 200 a 1 1 8\n", withoutTime(readFile(path("g_1.log"))));
    EXPECT_EQ(kHeader + "10.0.0.3 h D T /stream?title=t 200 a 1 1 8\n", withoutTime(readFile(path("s3_1.log"))));

    gConfig.setOptionByName("w3cenable", "0"); // the global file is then left alone
    // The setting stops the rotation of the global file, not writing to it: it is still open and
    // takes this line.
    w3cLog::log(9, "10.0.0.99", "h", "t", "a", 1, 1, 8);
    w3cLog::log(3, "10.0.0.33", "h", "t", "a", 1, 1, 8);
    BRQ_logger::rotateLogs("");
    EXPECT_EQ(kHeader + "10.0.0.99 h D T /stream?title=t 200 a 1 1 8\n", withoutTime(readFile(path("g.log"))));
    EXPECT_EQ(kHeader + "10.0.0.33 h D T /stream?title=t 200 a 1 1 8\n", withoutTime(readFile(path("s3_1.log"))));
    EXPECT_EQ(kHeader + "10.0.0.3 h D T /stream?title=t 200 a 1 1 8\n", withoutTime(readFile(path("s3_2.log"))));
    // The full list also proves that no stray.log was created and that the global file gained no
    // second copy.
    EXPECT_EQ((std::vector<std::string>{"g.log", "g_1.log", "s3.log", "s3_1.log", "s3_2.log"}), names());
}

} // namespace
