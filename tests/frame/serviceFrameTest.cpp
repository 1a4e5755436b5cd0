/*
 * Runs the service frame around a scripted run loop and checks what the frame adds: the result it
 * returns, the report of exceptions, the logger's life and the stop event. Each test that calls
 * _main first stores a function in scriptedRun::body, which the frame then calls through runLoop;
 * the logger tests drive the service directly instead. The logger, the stop event and the daemon
 * flag are global to the process, so the fixture or the test puts them back. Log output goes to a
 * temporary folder made for each test.
 */
#include "frame/serviceFrame.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <stdexcept>
#include <string>

#include "config/config.h"
#include "frame/commandVerbs.h"
#include "util/fileUtil.h"

namespace {

// The run loop under test: whatever the test puts in body.
struct scriptedRun {
    // Static because the frame receives scriptedRun as a template argument, not as an object; a
    // test must assign it before _main, since calling an empty std::function throws.
    static std::function<int(stdServiceBase &)> body;
    static int runLoop(stdServiceBase &service, const std::vector<std::string> &) { return body(service); }
};
std::function<int(stdServiceBase &)> scriptedRun::body;

using testService = stdServiceUnix<scriptedRun, config>;

size_t countOf(const std::string &text, const std::string &part) {
    size_t n = 0;
    // The search resumes one character after each hit, so overlapping matches count too: "aa" is
    // found twice in "aaa".
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// A file that cannot be opened reads as an empty string.
std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class ServiceFrameTest : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char name[] = "/tmp/cv_frameXXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        m_dir = name;
        m_config.setOptionByName("logfile", m_dir + "/frame.log");
        stopEvent.reset();
    }
    void TearDown() override {
        // The logger is stopped before its folder is removed, and also covers a test that left
        // early through a failed ASSERT.
        BRQ_logger::stopLogger();
        stopEvent.reset();
        std::error_code ec;
        // The error_code overload reports a failed removal without throwing out of the teardown.
        std::filesystem::remove_all(m_dir, ec);
    }

    std::string m_dir;
    config m_config;
};

TEST_F(ServiceFrameTest, RunFailureIsReportedOnceAtErrorAndGivesMinusOne) {
    struct Case {
        std::function<void()> fail;
        const char *want;
    } cases[] = {
        {[] { throw std::runtime_error("Bad cmd line parameters: `x '"); },
         "\tERROR\t<***> Bad cmd line parameters: `x '\n"},
        {[] { throw 42; }, "\tERROR\t<***> Unknown exception\n"},
    };
    for (const Case &c : cases) {
        // Cleared for each case, so that the set event found after _main comes from this run and
        // not from the one before.
        stopEvent.reset();
        scriptedRun::body = [&c](stdServiceBase &) -> int {
            c.fail();
            return 0;
        };
        testService service(m_config);
        testing::internal::CaptureStderr();
        const int result = service._main({});
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(result, -1);
        EXPECT_NE(err.find(c.want), std::string::npos) << err;
        // Exactly one marker in the captured text shows that the failure was not reported a second
        // time on its way out.
        EXPECT_EQ(countOf(err, "<***>"), 1u) << err;
        // The reporter stops the logger it restarted, and stop still runs.
        EXPECT_EQ(globalLogger.load(), nullptr);
        // A timeout of 0 only polls; 1 means the event is set.
        EXPECT_EQ(waitForSingleObject(&stopEvent, 0), 1);
    }
}

TEST_F(ServiceFrameTest, ErrorBeforeAnyLoggerStillReachesTheConsoleAfterAStoppedOne) {
    // The logger is started and stopped before the throw, so the report is made when a log file is
    // configured but no logger is running.
    scriptedRun::body = [](stdServiceBase &s) -> int {
        s.startLogger(false);
        s.stopLogger();
        throw std::runtime_error("late failure");
    };
    testService service(m_config);
    testing::internal::CaptureStderr();
    EXPECT_EQ(service._main({}), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("\tERROR\t<***> late failure\n"), std::string::npos) << err;
    // The report goes to the console only, not to the log file of the stopped logger.
    EXPECT_EQ(readFile(m_dir + "/frame.log").find("late failure"), std::string::npos);
}

TEST_F(ServiceFrameTest, NormalRunReturnsItsResultAndSetsStopEventAgain) {
    stopEvent.set();
    scriptedRun::body = [](stdServiceBase &) { return 7; };
    testService service(m_config);
    EXPECT_EQ(service._main({}), 7);
    EXPECT_EQ(waitForSingleObject(&stopEvent, 0), 1);
    EXPECT_EQ(serviceWorkingDirectory(), fileUtil::getCurrentWorkingDirectory());
}

TEST_F(ServiceFrameTest, StartLoggerWritesToTheConfiguredFile) {
    scriptedRun::body = [](stdServiceBase &s) {
        s.startLogger(false);
        BRQ_logger::logger::log(BRQ_logger::makeInfoMessage("[MAIN] into the file"));
        s.stopLogger();
        return 0;
    };
    testService service(m_config);
    EXPECT_EQ(service._main({}), 0);
    EXPECT_NE(readFile(m_dir + "/frame.log").find("\tINFO\t[MAIN] into the file\n"), std::string::npos);
}

// The folder in the path does not exist, so the log file cannot be opened there. The service works
// on m_config itself, which is why the path it fell back to can be read from the fixture's object.
TEST_F(ServiceFrameTest, LogFileFallbackIsRecordedInTheOption) {
    m_config.setOptionByName("logfile", m_dir + "/no/such/folder/frame.log");
    testService service(m_config);
    service.startLogger(false);
    service.stopLogger();
    EXPECT_EQ(m_config.logFileOptionValue(), "/tmp/cv_serv.log");
}

// The file logger is one sink; the screen adds a second only when screenlog is 1 and the server is
// not a daemon.
TEST_F(ServiceFrameTest, ScreenLoggerFollowsScreenlogAndDaemonMode) {
    struct Case {
        const char *screenlog;
        bool daemon;
        size_t sinks;
    } cases[] = {{"1", false, 2}, {"0", false, 1}, {"1", true, 1}};
    for (const Case &c : cases) {
        // screenlog changes only through a file: a change by name waits for the rewrite.
        const std::string file = m_dir + "/screen.conf";
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before load reads it.
        std::ofstream(file) << "logfile=" << m_dir << "/frame.log\nscreenlog=" << c.screenlog << "\n";
        ASSERT_TRUE(m_config.load(file, true));
        daemonMode = c.daemon;
        testService service(m_config);
        service.startLogger(false);
        service.addScreenLoggerNoThrow();
        ASSERT_NE(globalLogger.load(), nullptr);
        EXPECT_EQ(globalLogger.load()->sinkCount(), c.sinks) << c.screenlog << " " << c.daemon;
        service.stopLogger();
    }
    // The flag is global and the last case leaves it true, which would change later tests in the
    // same process.
    daemonMode = false;
}

} // namespace
