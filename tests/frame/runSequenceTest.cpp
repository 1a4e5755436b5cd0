/*
 * Pins the text and the small calculations of the start-up sequence: banner, thread count, CPU and
 * thread lines, descriptor limit and the folder part of a path. The tests are tables of inputs and
 * wanted results, apart from the descriptor limit, which is compared with what the system reports.
 * Values that differ per build or process, such as the version and the PID, are computed here
 * rather than written out.
 */
#include "frame/runSequence.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "frame/commandVerbs.h"

namespace {

TEST(RunSequence, BannerLinesDependOnDaemonModeAndMissingConfiguration) {
    const std::string stars63(63, '*');
    const std::string version = "[MAIN] " + versionLine();
    const std::string pid = "[MAIN] PID: " + std::to_string(::getpid());
    const std::string title = "** Corvalune Open Streaming Voice Array (OSVA)";
    const std::string hint = "** Use \"cv_serv filename.conf\" to specify a config file.";
    // 18 stars, 27 characters of text and 18 stars make 63, the width of the plain star line it
    // replaces.
    const std::string daemonStars = std::string(18, '*') + "<<RUNNING_IN__DAEMON_MODE>>" + std::string(18, '*');
    struct Case {
        bool daemon;
        bool hint;
        std::vector<std::string> want;
    } cases[] = {
        {false, false, {stars63, title, stars63, version, pid}},
        {false, true, {stars63, title, hint, stars63, version, pid}},
        {true, false, {daemonStars, title, stars63, version, pid}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(bannerLines(c.daemon, c.hint), c.want) << c.daemon << c.hint;
}

// A configured count above zero wins even over a smaller detected one (6 and 2 give 6). Zero takes
// the detected count, and the result is raised to 1 when that is zero or negative.
TEST(RunSequence, NetworkThreadCountNeverFallsBelowOne) {
    struct Case {
        int configured, detected, want;
    } cases[] = {{0, 4, 4}, {2, 4, 2}, {-3, 1, 1}, {0, 0, 1}, {0, -1, 1}, {6, 2, 6}};
    for (const Case &c : cases)
        EXPECT_EQ(networkThreadCount(c.configured, c.detected), c.want) << c.configured << " " << c.detected;
}

// The "all available" wording needs detected and used to be equal; otherwise the used count is
// named, as with 0 detected and 1 used. Singular or plural follows the used count.
TEST(RunSequence, CpuAndThreadLinesNameTheCountsWithPlurals) {
    struct Case {
        int detected, used;
        const char *cpuLine;
        const char *threadLine;
    } cases[] = {
        {4, 4, "[MAIN] Calculated CPU count is 4 -> using all available CPUs", "[MAIN] Starting 4 network threads"},
        {1, 1, "[MAIN] Calculated CPU count is 1 -> using the available CPU", "[MAIN] Starting 1 network thread"},
        {4, 2, "[MAIN] Calculated CPU count is 4 -> 2 CPUs specified to be used", "[MAIN] Starting 2 network threads"},
        {0, 1, "[MAIN] Calculated CPU count is 0 -> 1 CPU specified to be used", "[MAIN] Starting 1 network thread"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(cpuCountText(c.detected, c.used), c.cpuLine);
        EXPECT_EQ(networkThreadsText(c.used), c.threadLine);
    }
}

TEST(RunSequence, DescriptorLimitLineShowsTheSoftLimit) {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    EXPECT_EQ(descriptorLimitText(),
              "[MAIN] Limited to " + std::to_string(limit.rlim_cur) + " file descriptors [relates to ulimit -n]");
}

// The cut comes after the last slash, so a path without one gives an empty string and "dir/" comes
// back whole.
TEST(RunSequence, PathDirectoryPartKeepsTheLastSlash) {
    struct Case {
        const char *path, *want;
    } cases[] = {{"/var/log/cv.log", "/var/log/"},
                 {"logs/a/b.log", "logs/a/"},
                 {"cv.log", ""},
                 {"/cv.log", "/"},
                 {"dir/", "dir/"},
                 {"", ""}};
    for (const Case &c : cases)
        EXPECT_EQ(pathDirectoryPart(c.path), c.want) << c.path;
}

} // namespace
