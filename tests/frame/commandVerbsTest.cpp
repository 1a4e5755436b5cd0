/*
 * Checks how a command line becomes a verb plus leftover arguments, what the version line looks
 * like, how the program's folder is found, and how a service body is run under a signal thread.
 * The first tests are mostly tables of inputs and wanted results, compared in a loop that names
 * the failing input. The last two share the global stopEvent, which stopping a signal thread sets,
 * so each resets it before it ends.
 */
#include "frame/commandVerbs.h"

#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "config/versionInfo.h"
#include "frame/serviceFrame.h"
#include "frame/signalThread.h"

namespace {

using strings = std::vector<std::string>;

std::string currentFolder() {
    char buf[4096];
    return ::getcwd(buf, sizeof(buf)) ? buf : "";
}

// Only the first argument can be a verb, and it is removed from rest when it matches as a whole
// word. Otherwise the verb is run and rest keeps every argument: {"run", "a.conf"} leaves
// {"a.conf"}, while {"runner", "x"} stays as it is.
TEST(CommandVerbs, VerbsMatchWithoutCaseAndLeaveTheRestForTheService) {
    struct Case {
        strings args;
        commandVerb verb;
        strings rest;
    } cases[] = {
        {{}, commandVerb::run, {}},
        {{"--version", "more", "words"}, commandVerb::version, {"more", "words"}},
        {{"--VERSION"}, commandVerb::version, {}},
        {{"install"}, commandVerb::install, {}},
        {{"UnInstall", "x"}, commandVerb::uninstall, {"x"}},
        {{"daemon"}, commandVerb::daemon, {}},
        {{"DAEMON", "a.conf"}, commandVerb::daemon, {"a.conf"}},
        {{"run", "a.conf"}, commandVerb::run, {"a.conf"}},
        {{"RUN", "a.conf"}, commandVerb::run, {"a.conf"}},
        {{"Run", "a.conf", "b"}, commandVerb::run, {"a.conf", "b"}},
        {{"a.conf"}, commandVerb::run, {"a.conf"}},
        {{"setup"}, commandVerb::run, {"setup"}},
        {{"runner", "x"}, commandVerb::run, {"runner", "x"}},
        {{"-version"}, commandVerb::run, {"-version"}},
    };
    for (const Case &c : cases) {
        const verbChoice got = chooseVerb(c.args);
        const std::string first = c.args.empty() ? "(none)" : c.args.front();
        EXPECT_EQ(static_cast<int>(got.verb), static_cast<int>(c.verb)) << first;
        EXPECT_EQ(got.rest, c.rest) << first;
    }
}

TEST(CommandVerbs, VersionLineNamesProductPlatformVersionAndBuildDate) {
    EXPECT_EQ(versionLine(),
              "Corvalune OSVA/armv6(rpi) v" + getVersionString() + " (" + versionInfo::buildDate() + ")");
    // The comparison above builds its wanted text from the same helpers, so a malformed version or
    // date would pass it; the pattern fixes their shape: four dotted numbers, and a day without
    // leading zero or padding.
    EXPECT_TRUE(std::regex_match(versionLine(), std::regex(R"(Corvalune OSVA/armv6\(rpi\) v\d+\.\d+\.\d+\.\d+ )"
                                                           R"(\((Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) )"
                                                           R"([1-9]\d? \d{4}\))")))
        << versionLine();
}

TEST(CommandVerbs, InstallAndUninstallRefuseOnStandardError) {
    struct Case {
        int (*verb)();
        const char *want;
    } cases[] = {{&stdServiceUnixgeneric::install, "install is not supported on this platform\n"},
                 {&stdServiceUnixgeneric::uninstall, "uninstall is not supported on this platform\n"}};
    for (const Case &c : cases) {
        testing::internal::CaptureStderr();
        const int result = c.verb();
        // Fetching the text also ends the capture, which must happen before the next round starts
        // a new one.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.want);
        EXPECT_EQ(result, -1);
    }
}

TEST(CommandVerbs, ExecutableDirectoryIsTheFolderOfTheRunningProgram) {
    const std::string dir = executableDirectory("whatever");
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(dir.front(), '/');
    struct stat info;
    // Holds only while the test binary is named test_frame and lies in the folder found.
    EXPECT_EQ(::stat((dir + "/test_frame").c_str(), &info), 0) << dir;
}

// A bare name gives no folder, a file in the root keeps its "/", and a relative path is put behind
// the working directory without tidying, so "./cv_dazo2" ends in "/.".
TEST(CommandVerbs, ExecutableDirectoryWithoutProcLinkComesFromTheProgramPath) {
    const std::string cwd = currentFolder();
    struct Case {
        std::string path;
        std::string want;
    } cases[] = {
        {"cv_dazo2", ""},           {"/usr/local/bin/cv_dazo2", "/usr/local/bin"},
        {"/cv_dazo2", "/"},         {"bin/cv_dazo2", cwd + "/bin"},
        {"./cv_dazo2", cwd + "/."},
    };
    for (const Case &c : cases)
        EXPECT_EQ(executableDirectoryFallback(c.path), c.want) << c.path;
}

TEST(CommandVerbs, ExecutableDirectoryIsCutToTheBuffer) {
    const std::string longFolder = "/" + std::string(3000, 'a');
    const std::string got = executableDirectoryFallback(longFolder + "/cv_dazo2");
    // The folder has 3001 characters; 2047 remain, the slash and 2046 letters.
    EXPECT_EQ(got, longFolder.substr(0, 2047));
}

TEST(CommandVerbs, SignalThreadThatCannotStartGivesMinusOneWithoutRunningTheService) {
    signalThread thread;
    // Started beforehand, so that the start inside runUnderSignalThread fails.
    thread.start();
    bool ran = false;
    testing::internal::CaptureStderr();
    const int result = runUnderSignalThread(thread, [&ran] {
        ran = true;
        return 0;
    });
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "thread::start() - Already exists\n");
    EXPECT_EQ(result, -1);
    EXPECT_FALSE(ran);
    // The thread started by this test is still its own to stop.
    thread.stop();
    stopEvent.reset();
}

TEST(CommandVerbs, ServiceRunsBetweenStartAndStopOfTheSignalThread) {
    signalThread thread;
    bool startedDuringRun = false;
    const int result = runUnderSignalThread(thread, [&] {
        startedDuringRun = thread.started();
        // Differs from both 0 and the -1 of a failed start, so the result must come from the
        // service.
        return 7;
    });
    EXPECT_EQ(result, 7);
    EXPECT_TRUE(startedDuringRun);
    EXPECT_FALSE(thread.started());
    // Stopping the thread is a SIGTERM to it, which leaves stopEvent set.
    EXPECT_EQ(waitForSingleObject(&stopEvent, 0), 1);
    stopEvent.reset();
}

} // namespace
