/*
 * Calls the console and file sinks straight from the test's own thread and compares the exact
 * bytes that come out of a pipe or a log file. The file tests work in a temporary directory made
 * for each test. They cause rotation by building a sink over an existing file, by calling rotate()
 * or by letting a very short interval run out, then read back the live file, its numbered copies
 * and the gzip archives. The W3C rotation hook is shared by the whole process, so it is cleared
 * once a test that sets it is done.
 */
#include "runtime/logSinks.h"

#include "runtime/fileSizeLimit.h"

#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <glob.h>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <zlib.h>

namespace {

using BRQ_logger::fileLogger_element;
using BRQ_logger::message;

// One fixed stamp for every record, so that whole lines can be compared as text instead of by
// pattern.
const char *const stamp = "2024-03-05 14:03:07";

message record(int type, const std::string &text) { return message(type, stamp, {{"msg", text}}); }
std::string line(const char *level, const std::string &text) {
    return std::string(stamp) + "\t" + level + "\t" + text + "\n";
}

// A file that is missing gives the same empty string as an empty one; where the difference
// matters, a test also needs exists() or a later write.
std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool exists(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// When nothing matches, glob returns non-zero and the result is an empty vector. The zeroed glob_t
// lets globfree run in both cases.
std::vector<std::string> globPaths(const std::string &pattern) {
    std::vector<std::string> out;
    glob_t g{};
    if (::glob(pattern.c_str(), 0, nullptr, &g) == 0)
        out.assign(g.gl_pathv, g.gl_pathv + g.gl_pathc);
    globfree(&g);
    return out;
}

// Decompresses one gzip file (possibly several members) and returns the name in its first header.
std::string gunzip(const std::string &data, std::string &headerName) {
    z_stream z{};
    // 31 is 15 window bits plus 16, which makes zlib accept the gzip format only.
    EXPECT_EQ(inflateInit2(&z, 31), Z_OK);
    char name[64] = {};
    gz_header head{};
    head.name = reinterpret_cast<Bytef *>(name);
    // One byte less than the array, so a long name still ends in the zero the array was filled
    // with.
    head.name_max = sizeof(name) - 1;
    // Has to come after the init and before the first inflate. The request covers one member only:
    // inflateReset drops it, so the name of the first member is the one returned.
    inflateGetHeader(&z, &head);
    std::string out;
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    char buf[4096];
    int r = Z_OK;
    // Ends only when a member is complete and no input is left. Empty or cut-off input does not
    // loop for ever: inflate then returns Z_BUF_ERROR, which is reported as a failure below.
    while (r != Z_STREAM_END || z.avail_in > 0) {
        // Input is left after a finished member, so another one follows; the reset keeps the read
        // position and the output gathered so far.
        if (r == Z_STREAM_END)
            inflateReset(&z);
        z.next_out = reinterpret_cast<Bytef *>(buf);
        z.avail_out = sizeof(buf);
        r = inflate(&z, Z_NO_FLUSH);
        if (r != Z_OK && r != Z_STREAM_END) {
            ADD_FAILURE() << "inflate " << r;
            break;
        }
        // avail_out is the room left over, so the difference is what this round produced.
        out.append(buf, sizeof(buf) - z.avail_out);
    }
    inflateEnd(&z);
    headerName = name;
    return out;
}

// Gives each test its own directory and a sink whose live file is cv_serv.log in it.
class FileSinkTest : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/logSinksTestXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        m_path = m_dir + "/cv_serv.log";
    }
    void TearDown() override {
        // A hook may refer to local variables of the test that has just ended, so it must not stay
        // for a later rotation to call.
        BRQ_logger::setW3cRotationHook(nullptr);
        std::system(("rm -rf '" + m_dir + "'").c_str());
    }
    // The default interval of 86400000 ms is 24 hours, so no rotation by time can disturb a test
    // that calls rotate() itself.
    std::unique_ptr<fileLogger_element> makeSink(int rotations, bool archive = false, int intervalMs = 86400000) {
        // Starts as true so that the check below proves the constructor cleared it.
        bool fallback = true;
        auto s = std::make_unique<fileLogger_element>("cv_dazo2", m_path, m_dir + "/fallback.log", fallback, rotations,
                                                      archive, intervalMs);
        EXPECT_FALSE(fallback);
        return s;
    }
    // Path of the n-th kept copy, 1 being the newest: copy(1) is cv_serv_1.log next to the live
    // file.
    std::string copy(int n) { return fileLogger_element::rotatedFileName(m_path, n); }

    std::string m_dir;
    std::string m_path;
};

} // namespace

// A property with an empty name is left out, and the others are ordered by name, so a's value 1
// comes before b's value 2. An unknown type such as 'Q' has an empty level, but the tab in front
// of it stays.
TEST(LogLine, StampLevelThenValuesOfNamedPropertiesInNameOrder) {
    struct Case {
        message rec;
        const char *want;
    } cases[] = {
        {record('I', "hello"), "2024-03-05 14:03:07\tINFO\thello\n"},
        {message('W', stamp, {{"b", "2"}, {"", "hidden"}, {"a", "1"}}), "2024-03-05 14:03:07\tWARN\t1\t2\n"},
        {message('Q', stamp, {}), "2024-03-05 14:03:07\t\n"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(BRQ_logger::formatLogLine(c.rec), c.want);
}

// The number goes in front of the last dot of the whole path, even when that dot is in a directory
// name: a.d/server becomes a_2.d/server. A path without a dot gets the number and a dot at its
// end.
TEST(FileNames, RotatedCopiesAndArchiveNames) {
    struct Case {
        const char *path;
        int n;
        const char *want;
    } cases[] = {
        {"/tmp/cv_serv.log", 3, "/tmp/cv_serv_3.log"},
        {"logs/server", 1, "logs/server_1."},
        {"a.d/server", 2, "a_2.d/server"},
        {"x.tar.gz", 10, "x.tar_10.gz"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(fileLogger_element::rotatedFileName(c.path, c.n), c.want);
    EXPECT_EQ(fileLogger_element::archiveFileName("/tmp/cv_serv_5.log", 5, "2024_01_02_03_04_05"),
              "/tmp/cv_serv_log_2024_01_02_03_04_05.gz");
    // Only the last _5 is the copy number and is removed; the one in the directory and the first
    // one in the file name stay. The dot before the extension turns into an underscore.
    EXPECT_EQ(fileLogger_element::archiveFileName("/t_5/a_5_5.log", 5, "S"), "/t_5/a_5_log_S.gz");
    EXPECT_TRUE(
        std::regex_match(fileLogger_element::timeStampForFileName(), std::regex(R"(\d{4}_\d\d_\d\d_\d\d_\d\d_\d\d)")));
}

// The suffix is expected after the newline, because the colour reset follows the complete line.
TEST(ConsoleSink, ColoursByLevelAndSendsErrorsToStandardError) {
    struct Case {
        int type;
        const char *level;
        bool toError;
        const char *prefix;
        const char *suffix;
    } cases[] = {
        {'E', "ERROR", true, "\033[01;31m", "\033[0m"},
        {'W', "WARN", false, "\033[01;33m", "\033[0m"},
        {'D', "DEBUG", false, "\033[0;32m", "\033[0m"},
        {'I', "INFO", false, "", ""},
    };
    for (const auto &c : cases) {
        int out[2], err[2];
        ASSERT_EQ(pipe(out), 0);
        ASSERT_EQ(pipe(err), 0);
        {
            // The inner scope ends the sink before the pipes are read, so nothing of the line is
            // still waiting in it.
            BRQ_logger::consoleLogger_element sink("cv_dazo2", out[1], err[1]);
            sink.log(record(c.type, "text"));
        }
        // With the write ends closed, reading the pipe that got nothing returns 0 at once instead
        // of blocking.
        close(out[1]);
        close(err[1]);
        char buf[256];
        const ssize_t nOut = read(out[0], buf, sizeof(buf));
        const std::string gotOut(buf, nOut > 0 ? nOut : 0);
        const ssize_t nErr = read(err[0], buf, sizeof(buf));
        const std::string gotErr(buf, nErr > 0 ? nErr : 0);
        close(out[0]);
        close(err[0]);
        const std::string want = c.prefix + line(c.level, "text") + c.suffix;
        EXPECT_EQ(c.toError ? gotErr : gotOut, want) << c.level;
        EXPECT_EQ(c.toError ? gotOut : gotErr, "") << c.level;
    }
}

TEST(ConsoleSink, BadDescriptorsGiveTheTwoFailureTexts) {
    const std::string sig = "virtual void BRQ_logger::consoleLogger_element::log(const BRQ_logger::message&)";
    // A valid descriptor that cannot be written to, so the write itself fails; this sets the
    // second text apart from the one for -1.
    const int readOnly = open("/dev/null", O_RDONLY);
    ASSERT_GE(readOnly, 0);
    struct Case {
        int fd;
        std::string want;
    } cases[] = {
        {-1, sig + " Error writing to console - invalid handle"},
        {readOnly, sig + " Error writing to console - write issue"},
    };
    for (const auto &c : cases) {
        BRQ_logger::consoleLogger_element sink("cv_dazo2", c.fd, c.fd);
        try {
            sink.log(record('I', "x"));
            ADD_FAILURE() << "no exception for fd " << c.fd;
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(e.what(), c.want);
        }
    }
    close(readOnly);
}

// The text is larger than a pipe normally holds, so a second thread has to read while the sink
// writes.
TEST(ConsoleSink, LongLineArrivesWhole) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    const std::string text(300000, 'x'); // several pipe buffers
    std::string got;
    std::thread reader([&] {
        char buf[65536];
        ssize_t n;
        while ((n = read(p[0], buf, sizeof(buf))) > 0)
            got.append(buf, n);
    });
    {
        BRQ_logger::consoleLogger_element sink("cv_dazo2", p[1], p[1]);
        sink.log(record('I', text));
    }
    // Closing the last write end makes read return 0, which ends the reader; got is looked at only
    // after the join, so it needs no lock.
    close(p[1]);
    reader.join();
    close(p[0]);
    EXPECT_EQ(got, line("INFO", text));
}

// A mask of 022 would cut a requested 0660 down to 0640, so finding 0660 shows that the mask did
// not affect the file's mode.
TEST_F(FileSinkTest, NewFileIsCreatedWithMode0660AndUmaskLeftAlone) {
    const mode_t old = umask(022);
    {
        auto sink = makeSink(5);
        sink->log(record('I', "one"));
    }
    // The mask can only be read by setting it: this call puts the old one back and returns the one
    // the sink left.
    const mode_t now = umask(old);
    EXPECT_EQ(now, 022u);
    struct stat st;
    ASSERT_EQ(stat(m_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    EXPECT_EQ(readFile(m_path), line("INFO", "one"));
    EXPECT_FALSE(exists(copy(1)));
}

// Building the sink over an existing log already rotates: the earlier run is kept as copy 1 and
// new lines start in an empty file.
TEST_F(FileSinkTest, ExistingFileMovesToFirstCopyAtConstruction) {
    std::ofstream(m_path) << "old run\n";
    auto sink = makeSink(5);
    EXPECT_EQ(readFile(copy(1)), "old run\n");
    EXPECT_EQ(readFile(m_path), "");
    sink->log(record('I', "new run"));
    EXPECT_EQ(readFile(m_path), line("INFO", "new run"));
}

// With two copies kept, the second rotation leaves B in copy 1 and A in copy 2; the third moves C
// and B into those places and A is gone.
TEST_F(FileSinkTest, RotationKeepsCountCopiesNewestFirst) {
    auto sink = makeSink(2);
    for (const char *text : {"A", "B", "C"}) {
        sink->log(record('I', text));
        sink->rotate();
    }
    EXPECT_EQ(readFile(m_path), "");
    EXPECT_EQ(readFile(copy(1)), line("INFO", "C"));
    EXPECT_EQ(readFile(copy(2)), line("INFO", "B"));
    EXPECT_FALSE(exists(copy(3)));
    sink->log(record('I', "D"));
    EXPECT_EQ(readFile(m_path), line("INFO", "D"));
}

TEST_F(FileSinkTest, ZeroOrNegativeCountReopensTheSameFile) {
    for (int count : {0, -1}) {
        // Without copies an existing file is appended to, so the lines of the previous round would
        // otherwise still be in it.
        std::remove(m_path.c_str());
        auto sink = makeSink(count);
        sink->log(record('I', "A"));
        sink->rotate();
        sink->log(record('I', "B"));
        EXPECT_EQ(readFile(m_path), line("INFO", "A") + line("INFO", "B")) << count;
        EXPECT_FALSE(exists(copy(1))) << count;
        EXPECT_TRUE(globPaths(m_dir + "/cv_serv_*").empty());
    }
}

// With a count of 1, copy 1 is also the oldest. The first rotation finds no copy and only moves A
// there; the second archives A before B takes its place.
TEST_F(FileSinkTest, ArchiveHoldsOldestCopyGzippedAndMissingOldestGivesNone) {
    auto sink = makeSink(1, true);
    sink->log(record('I', "A"));
    sink->rotate(); // the oldest copy does not exist yet: nothing to archive
    EXPECT_TRUE(globPaths(m_dir + "/cv_serv_log_*.gz").empty());
    EXPECT_EQ(readFile(copy(1)), line("INFO", "A"));

    sink->log(record('I', "B"));
    sink->rotate();
    const std::vector<std::string> archives = globPaths(m_dir + "/cv_serv_log_*.gz");
    ASSERT_EQ(archives.size(), 1u);
    EXPECT_TRUE(std::regex_match(archives[0], std::regex(".*/cv_serv_log_\\d{4}(_\\d\\d){5}\\.gz")));
    std::string name;
    EXPECT_EQ(gunzip(readFile(archives[0]), name), line("INFO", "A"));
    // The gzip header holds the live file's name, without directory or copy number.
    EXPECT_EQ(name, "cv_serv.log");
    EXPECT_EQ(readFile(copy(1)), line("INFO", "B"));
}

// An oldest copy may only be replaced once its archive is complete. When the archive fails, the
// whole rotation is put off and the live file goes on growing.
TEST_F(FileSinkTest, OldestCopyStaysWhenItsArchiveCannotBeWritten) {
    // Barely compressible, so the archive of these 20000 bytes stays far above the limit of 1000
    // and must fail.
    const std::string oldest = logTest::incompressibleText(20000);
    std::ofstream(copy(1)) << oldest;
    std::ofstream(m_path) << "live\n";
    std::unique_ptr<fileLogger_element> sink;
    {
        // Both files are written before the limit starts, and it ends with this block, so only the
        // work done in the constructor meets the full disk.
        logTest::fileSizeLimit full(1000);
        sink = makeSink(1, true); // rotates at once: the archive's writes fail part-way
    }
    EXPECT_TRUE(readFile(copy(1)) == oldest);
    EXPECT_TRUE(globPaths(m_dir + "/cv_serv_log_*.gz").empty()); // no part-written archive either
    sink->log(record('I', "more"));
    EXPECT_EQ(readFile(m_path), "live\n" + line("INFO", "more"));

    sink->rotate(); // room again: the rotation that was put off happens
    std::string unpacked, name;
    for (const auto &a : globPaths(m_dir + "/cv_serv_log_*.gz"))
        unpacked += gunzip(readFile(a), name);
    EXPECT_TRUE(unpacked == oldest);
    EXPECT_EQ(readFile(copy(1)), "live\n" + line("INFO", "more"));
}

// Numbered lines make every part of the text different, so a block that is lost, repeated or out
// of order shows in the comparison.
TEST_F(FileSinkTest, LargeOldestCopyArchivesBlockByBlock) {
    std::string big;
    for (int i = 0; big.size() < 100000; ++i)
        big += line("INFO", "line " + std::to_string(i));
    std::ofstream(copy(1)) << big;
    auto sink = makeSink(1, true);
    sink->log(record('I', "fresh"));
    sink->rotate();
    std::string unpacked;
    for (const auto &a : globPaths(m_dir + "/cv_serv_log_*.gz")) {
        std::string name;
        const std::string data = readFile(a);
        // gunzip reports empty input as a failure, so an empty archive is passed over.
        if (!data.empty())
            unpacked += gunzip(data, name);
    }
    EXPECT_EQ(unpacked, big);
}

// With an interval of 0 and a pause before each write, the interval has run out both times. The
// second write moves A to copy 1 before B is written, and the two writes together account for the
// two hook calls.
TEST_F(FileSinkTest, ElapsedIntervalRotatesBeforeWritingAndRotatesW3cLogs) {
    std::atomic<int> w3cRotations{0};
    BRQ_logger::setW3cRotationHook([&] { ++w3cRotations; });
    auto sink = makeSink(3, false, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    sink->log(record('I', "A")); // nothing logged yet, so only the clock restarts
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    sink->log(record('I', "B"));
    EXPECT_EQ(readFile(copy(1)), line("INFO", "A"));
    EXPECT_EQ(readFile(m_path), line("INFO", "B"));
    EXPECT_EQ(w3cRotations, 2);
}

TEST_F(FileSinkTest, FileThatCannotBeReopenedFailsEveryLaterWrite) {
    auto sink = makeSink(2);
    sink->log(record('I', "A"));
    // The open file could still be written after its name is gone; it is the rotation that needs
    // the directory, to open the file again.
    std::system(("rm -rf '" + m_dir + "'").c_str());
    sink->rotate();
    sink->rotate(); // closed for good; no effect
    try {
        sink->log(record('I', "B"));
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()), "virtual void BRQ_logger::fileLogger_element::log(const BRQ_logger::message&)"
                                         " Error writing to log file " +
                                             m_path);
    }
}

// The flag tells whether the path in use is the fallback path, so it is also set when the
// requested path is the same file and opens normally.
TEST_F(FileSinkTest, FallbackInUseWhenPathCannotOpenAndOnlyRequestedPathNamedWhenBothFail) {
    bool fallback = false;
    fileLogger_element viaFallback("cv_dazo2", m_dir + "/no/such.log", m_dir + "/fb.log", fallback, 5, false, 86400000);
    EXPECT_TRUE(fallback);
    EXPECT_EQ(viaFallback.path(), m_dir + "/fb.log");

    // Cleared so that the next check depends on the second constructor alone.
    fallback = false;
    fileLogger_element sameAsFallback("cv_dazo2", m_dir + "/fb2.log", m_dir + "/fb2.log", fallback, 5, false, 1);
    EXPECT_TRUE(fallback);

    try {
        // Neither directory exists, so both opens fail; the error names a.log, the requested path,
        // and not b.log.
        fileLogger_element none("cv_dazo2", m_dir + "/no/a.log", m_dir + "/no/b.log", fallback, 5, false, 1);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()), "Logger could not open the log file \"" + m_dir +
                                             "/no/a.log\" for writing. Check the directory exists and another "
                                             "instance is not already running.");
    }
}

// The name is compared exactly, including case: w3c runs the hook and W3C does not.
TEST(RotateLogs, OnlyEmptyOrW3cRunsTheW3cRotation) {
    int calls = 0;
    BRQ_logger::setW3cRotationHook([&] { ++calls; });
    struct Case {
        const char *which;
        int want;
    } cases[] = {{"", 1}, {"w3c", 1}, {"log", 0}, {"W3C", 0}};
    for (const auto &c : cases) {
        calls = 0;
        BRQ_logger::rotateLogs(c.which);
        EXPECT_EQ(calls, c.want) << c.which;
    }
    // The hook refers to the local counter, and no fixture clears it here, so it has to go before
    // the test returns.
    BRQ_logger::setW3cRotationHook(nullptr);
    // Without a hook the call must simply return; an exception or a crash would fail the test.
    BRQ_logger::rotateLogs("");
}
