/*
 * Checks how records travel from a posting thread through the logger's queue to its sinks, first
 * on loggers that the tests own, then through the global logger that startLogger, restartLogger
 * and stopLogger manage. Most tests attach a sink that stores its lines in memory; others read log
 * files or standard output. Writing happens on the logger's thread, so a test posts, lets the
 * logger finish, and then compares. The global logger is shared by the whole process, and the
 * fixture stops it before and after each test that uses it.
 */
#include "runtime/logger.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace {

using BRQ_logger::message;

// Shared record of what a capturing sink saw; the sink itself belongs to the logger.
struct seen {
    // Guards lines only. The rotation count and the stop flag have no lock, so tests read them
    // after the logger's thread has ended.
    std::mutex m;
    std::vector<std::string> lines; // level + "|" + text
    int rotations = 0;
    bool stopped = false;

    // Returns a copy made under the lock, so the caller can compare it without holding up the
    // sink.
    std::vector<std::string> snapshot() {
        std::lock_guard<std::mutex> g(m);
        return lines;
    }
};

// Shares ownership of its record, so the test can still read it after the logger has destroyed the
// sink. A non-empty failWith makes each log call throw that text.
class captureSink : public BRQ_logger::sink {
public:
    explicit captureSink(std::shared_ptr<seen> s, std::string failWith = "")
        : m_seen(std::move(s)), m_failWith(std::move(failWith)) {}
    void start() override {}
    void log(const message &r) override {
        {
            std::lock_guard<std::mutex> g(m_seen->m);
            m_seen->lines.push_back(r.level() + "|" + r.text());
        }
        // Thrown after the line is stored, so a failing sink's record also shows the lines it
        // failed on.
        if (!m_failWith.empty())
            throw std::runtime_error(m_failWith);
    }
    void stop() override { m_seen->stopped = true; }
    void rotate() override { ++m_seen->rotations; }

private:
    std::shared_ptr<seen> m_seen;
    std::string m_failWith;
};

// The sink moves into the logger; the caller keeps only the shared record.
std::shared_ptr<seen> attachCapture(BRQ_logger::logger &l, const std::string &failWith = "") {
    auto s = std::make_shared<seen>();
    l.addSink(std::make_unique<captureSink>(s, failWith));
    return s;
}

std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Lines of a log file with their time stamps checked and cut off.
std::vector<std::string> logLines(const std::string &path) {
    std::vector<std::string> out;
    std::istringstream in(readFile(path));
    std::string line;
    const std::regex stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\t)");
    while (std::getline(in, line)) {
        EXPECT_TRUE(std::regex_search(line, stamp)) << line;
        // The stamp takes 19 characters and the tab one more, so cutting 20 leaves level, tab and
        // text, such as "INFO\ta".
        out.push_back(line.substr(20));
    }
    return out;
}

class LoggerTest : public testing::Test {
protected:
    void SetUp() override {
        // Ends a logger that an earlier test may have left running, so that each test starts with
        // none.
        BRQ_logger::stopLogger();
        char tmpl[] = "/tmp/loggerTestXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
    }
    void TearDown() override {
        // Stopped before the directory is removed, so that the log files in it are no longer in
        // use.
        BRQ_logger::stopLogger();
        std::system(("rm -rf '" + m_dir + "'").c_str());
    }
    // An empty name leaves logFile empty, which gives a logger without a file sink. The fallback
    // always lies in the test's directory, so a failed open writes nowhere else.
    BRQ_logger::logSettings settingsFor(const std::string &file) {
        BRQ_logger::logSettings s;
        s.logFile = file.empty() ? "" : m_dir + "/" + file;
        s.fallbackFile = m_dir + "/fallback.log";
        return s;
    }
    std::string m_dir;
};

class throwingThread : public Tthread<vthread_stub> {
public:
    // The join has to happen here: once this destructor is done, a virtual call from the thread
    // would no longer reach the threadBody below.
    ~throwingThread() override { join(); }
    int threadBody() override { throw std::runtime_error("boom"); }
};

} // namespace

TEST(LogMessage, FactoriesSetTypeLevelStampAndOnlyMsg) {
    struct Case {
        message (*make)(const std::string &);
        int type;
        const char *level;
    } cases[] = {
        {BRQ_logger::makeDebugMessage, 'D', "DEBUG"},
        {BRQ_logger::makeErrorMessage, 'E', "ERROR"},
        {BRQ_logger::makeInfoMessage, 'I', "INFO"},
        {BRQ_logger::makeWarnMessage, 'W', "WARN"},
    };
    for (const auto &c : cases) {
        const message m = c.make("[MAIN] text");
        EXPECT_EQ(m.type(), c.type);
        EXPECT_EQ(m.level(), c.level);
        // Compares the whole map, so an extra property would fail as well as a wrong text.
        EXPECT_EQ(m.properties(), (message::propertyMap{{"msg", "[MAIN] text"}}));
        EXPECT_TRUE(std::regex_match(m.timeStamp(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << m.timeStamp();
    }
    // A type without a level of its own gives an empty string and not an error.
    for (int type : {0, 1, int('X')})
        EXPECT_EQ(message(type, {}).level(), "") << type;
}

// Everything is queued before the thread starts, so the stop order is sure to be ahead of the last
// record and the outcome does not depend on timing.
TEST(Logger, WritesInQueueOrderAndDropsRecordsBehindStopOrder) {
    auto l = std::make_unique<BRQ_logger::logger>();
    auto s = attachCapture(*l);
    l->post(BRQ_logger::makeInfoMessage("first"));
    l->post(BRQ_logger::makeWarnMessage("second"));
    l->post(message(message::stopOrder, {}));
    l->post(BRQ_logger::makeInfoMessage("behind the stop"));
    l->startThread();
    // Returns without a call to stopThread, because the queued stop order ends the thread.
    l->join();
    EXPECT_EQ(s->snapshot(), (std::vector<std::string>{"INFO|first", "WARN|second"}));
    EXPECT_FALSE(s->stopped);
    // The end of the thread leaves the sinks open; destroying the logger is what stops them.
    l.reset();
    EXPECT_TRUE(s->stopped);
}

TEST(Logger, RotateOrderRotatesEverySinkAndWritesNothing) {
    BRQ_logger::logger l;
    auto a = attachCapture(l);
    auto b = attachCapture(l);
    l.startThread();
    l.post(message(message::rotateOrder, {}));
    // Returns after the queued rotate order has been carried out, so the counts below are final.
    l.stopThread();
    EXPECT_EQ(a->rotations, 1);
    EXPECT_EQ(b->rotations, 1);
    EXPECT_TRUE(a->snapshot().empty());
}

// Sinks get a record in the order they were added. When the second throws on A, the error record
// goes to all three at once, before A reaches the third, which therefore sees the error first. The
// failing sink throws again on the error record, and that makes no further record; otherwise this
// would never end.
TEST(Logger, SinkFailureBecomesErrorRecordOfferedToEverySink) {
    BRQ_logger::logger l;
    auto before = attachCapture(l);
    auto failing = attachCapture(l, "bad sink");
    auto after = attachCapture(l);
    l.startThread();
    l.post(BRQ_logger::makeInfoMessage("A"));
    l.stopThread();
    EXPECT_EQ(before->snapshot(), (std::vector<std::string>{"INFO|A", "ERROR|bad sink"}));
    EXPECT_EQ(failing->snapshot(), (std::vector<std::string>{"INFO|A", "ERROR|bad sink"}));
    EXPECT_EQ(after->snapshot(), (std::vector<std::string>{"ERROR|bad sink", "INFO|A"}));
}

// tryLog tells the caller by returning false that nobody took the record; log drops it silently.
TEST_F(LoggerTest, PostingWithoutLoggerIsHarmlessNoOp) {
    ASSERT_EQ(globalLogger.load(), nullptr);
    EXPECT_FALSE(BRQ_logger::logger::tryLog(BRQ_logger::makeInfoMessage("nobody")));
    BRQ_logger::logger::log(BRQ_logger::makeInfoMessage("nobody"));
}

TEST_F(LoggerTest, LoggingOffGivesRunningLoggerWithoutSinksThatAnUpdateKeeps) {
    EXPECT_FALSE(BRQ_logger::startLogger(false, settingsFor("")));
    BRQ_logger::logger *l = globalLogger.load();
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->sinkCount(), 0u);
    auto s = attachCapture(*l);
    BRQ_logger::logger::log(BRQ_logger::makeInfoMessage("x"));
    // An update keeps the same logger with its sinks and its thread, so the sink attached earlier
    // gets y as well as x. With no file to add, no notice about a new log file is written either.
    EXPECT_FALSE(BRQ_logger::startLogger(true, settingsFor("")));
    EXPECT_EQ(globalLogger.load(), l);
    EXPECT_TRUE(l->started());
    BRQ_logger::logger::log(BRQ_logger::makeInfoMessage("y"));
    BRQ_logger::stopLogger();
    EXPECT_EQ(globalLogger.load(), nullptr);
    EXPECT_EQ(s->snapshot(), (std::vector<std::string>{"INFO|x", "INFO|y"}));
}

TEST_F(LoggerTest, FileSinkLineIsStampTabLevelTabText) {
    ASSERT_FALSE(BRQ_logger::startLogger(false, settingsFor("server.log")));
    BRQ_logger::logger::log(BRQ_logger::makeInfoMessage("[MAIN] hello"));
    BRQ_logger::logger::log(BRQ_logger::makeErrorMessage("[MAIN] bad"));
    // Lines may still be queued until the logger stops, so the file is read only afterwards.
    BRQ_logger::stopLogger();
    const std::string text = readFile(m_dir + "/server.log");
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\tINFO\t\[MAIN\] hello\n)"
                                                  R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\tERROR\t\[MAIN\] bad\n)")))
        << text;
}

// The directory "missing" does not exist, so neither file can be opened. The exception must leave
// the global pointer null, not pointing at a half-built logger.
TEST_F(LoggerTest, UnopenableFileAndFallbackThrowAndLeaveNoLogger) {
    BRQ_logger::logSettings s = settingsFor("missing/server.log");
    s.fallbackFile = m_dir + "/missing/fallback.log";
    try {
        BRQ_logger::startLogger(false, s);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()), "Logger could not open the log file \"" + m_dir +
                                             "/missing/server.log\" for writing. Check the directory exists and "
                                             "another instance is not already running.");
    }
    EXPECT_EQ(globalLogger.load(), nullptr);
}

TEST_F(LoggerTest, UnopenableFileFallsBackAndSaysSo) {
    // The return value is how the caller learns that the fallback is in use; the fallback file
    // itself holds only the posted line and no notice.
    EXPECT_TRUE(BRQ_logger::startLogger(false, settingsFor("missing/server.log")));
    BRQ_logger::logger::log(BRQ_logger::makeInfoMessage("to fallback"));
    BRQ_logger::stopLogger();
    EXPECT_EQ(logLines(m_dir + "/fallback.log"), (std::vector<std::string>{"INFO\tto fallback"}));
}

TEST_F(LoggerTest, UpdatingWritesLaterLinesToEarlierAndNewFile) {
    ASSERT_FALSE(BRQ_logger::startLogger(false, settingsFor("one.log")));
    BRQ_logger::logger::log(BRQ_logger::makeInfoMessage("a"));
    // The second file is added to the first and does not replace it. The notice and b appear in
    // both, while a was posted before the update and is in one.log only.
    ASSERT_FALSE(BRQ_logger::startLogger(true, settingsFor("two.log")));
    BRQ_logger::logger::log(BRQ_logger::makeInfoMessage("b"));
    BRQ_logger::stopLogger();
    EXPECT_EQ(logLines(m_dir + "/one.log"),
              (std::vector<std::string>{"INFO\ta", "INFO\t[MAIN] Logger updating log file to use", "INFO\tb"}));
    EXPECT_EQ(logLines(m_dir + "/two.log"),
              (std::vector<std::string>{"INFO\t[MAIN] Logger updating log file to use", "INFO\tb"}));
}

TEST_F(LoggerTest, RestartGivesConsoleLoggerReachingStandardOutput) {
    BRQ_logger::restartLogger("cv_dazo2");
    ASSERT_NE(globalLogger.load(), nullptr);
    EXPECT_EQ(globalLogger.load()->sinkCount(), 1u);
    // Capturing redirects the standard output descriptor itself, so it also catches what the
    // logger's thread writes, though that thread is already running.
    testing::internal::CaptureStdout();
    BRQ_logger::logger::log(BRQ_logger::makeInfoMessage("<***> shown"));
    // Has to come before the captured text is fetched, since the line may not have been written
    // yet.
    BRQ_logger::stopLogger();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(std::regex_match(out, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\tINFO\t<\*\*\*> shown\n)"))) << out;
}

// Four threads post without pause while the main thread starts loggers, adds sinks and stops
// loggers. Odd rounds leave the logger running, so the next start meets a live one; round 19 is
// odd, so the last logger is still there for the final stop.
TEST_F(LoggerTest, PostersSurviveLoggerStartsStopsAndSinkAdditions) {
    std::atomic<bool> go{true};
    std::vector<std::thread> posters;
    for (int i = 0; i < 4; ++i)
        posters.emplace_back([&go] {
            while (go)
                BRQ_logger::logger::log(BRQ_logger::makeDebugMessage("busy"));
        });
    std::shared_ptr<seen> last;
    for (int round = 0; round < 20; ++round) {
        BRQ_logger::startLogger(false, settingsFor(""));
        for (int k = 0; k < 3; ++k)
            last = attachCapture(*globalLogger.load());
        // Gives the posters time to get lines through to the newest sink; the check on the last
        // record relies on it.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (round % 2 == 0)
            BRQ_logger::stopLogger();
    }
    // The posters end first, so the last stop has no new records to compete with and the record of
    // the last sink no longer changes.
    go = false;
    for (auto &t : posters)
        t.join();
    BRQ_logger::stopLogger();
    EXPECT_FALSE(last->snapshot().empty());
    EXPECT_TRUE(last->stopped);
}

TEST_F(LoggerTest, ExceptionEndingAThreadIsLoggedAsError) {
    BRQ_logger::startLogger(false, settingsFor(""));
    auto s = attachCapture(*globalLogger.load());
    {
        // The destructor at the end of this block joins the thread, so the error record is already
        // posted when the logger is stopped.
        throwingThread t;
        t.start();
    }
    BRQ_logger::stopLogger();
    EXPECT_EQ(s->snapshot(), (std::vector<std::string>{"ERROR|[THREAD] Thread ended by an uncaught exception: boom"}));
}
