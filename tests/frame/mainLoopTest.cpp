#include "frame/mainLoop.h"

#include <ctime>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "access/banList.h"
#include "config/config.h"
#include "config/configTestSupport.h"
#include "frame/runSequence.h"
#include "util/globalUtils.h"

namespace {

TEST(MainLoop, ShutdownLineNamesTheRunningTime) {
    struct Case {
        int seconds;
        const char *want;
    } cases[] = {{0, "[MAIN] Shutdown\n"},
                 {90, "[MAIN] Shutdown after 1 minute 30 seconds running\n"},
                 {3601, "[MAIN] Shutdown after 1 hour 1 second running\n"}};
    for (const Case &c : cases)
        EXPECT_EQ(shutdownText(c.seconds), c.want) << c.seconds;
}

TEST(MainLoop, EachEventAnswerDoesItsOwnAction) {
    configTest::scratchDir dir;
    const std::string missing = dir.file("missing.conf");
    gConfig.load(missing, false); // the reloads read the file named last, whichever test named it
    const std::vector<std::string> kReloadAborted = {
        "INFO ", "INFO [CONFIG] Starting stream config reload from `" + missing + "'",
        "ERROR [CONFIG] Unable to read `" + missing + "': No such file or directory - reload aborted"};
    gConfig.setOptionByName("ripfile", dir.file("missing.rip"));
    struct Case {
        int answer;
        std::vector<std::string> lines;
        int killFlag;
    } cases[] = {
        {1, {}, 1},
        {2, {"INFO [RIP] No reserved lists reloaded."}, 0},
        {3, {"INFO [MAIN] Rotating log and W3C files", "INFO [MAIN] Rotated log and W3C files"}, 0},
        // Both configuration reloads; the file is missing, so each gives up without changing anything.
        {4, kReloadAborted, 0},
        {5, kReloadAborted, 0},
        {0, {}, 0},
        {-1, {}, 0},
    };
    for (const Case &c : cases) {
        configTest::logCapture log;
        handleMainEvent(c.answer);
        EXPECT_EQ(log.finish(), c.lines) << c.answer;
        EXPECT_EQ(getKillFlag(), c.killFlag) << c.answer;
        setKillFlag(0);
    }
    gConfig.load("", false);
    gConfig.resetAll();
}

TEST(MainLoop, NetworkThreadsStartInOrderAndAllStop) {
    runState state;
    startNetworkThreads(state, 3);
    ASSERT_EQ(state.threads.size(), 3u);
    for (const auto &t : state.threads)
        EXPECT_TRUE(t->started());
    stopNetworkThreads(state);
    EXPECT_TRUE(state.threads.empty());
}

// A start-up that failed before the lists were read must not replace their files by empty lists; once read, the
// lists are written back with what was added while the server ran.
TEST(MainLoop, ShutdownSavesTheBanListOnlyWhenItWasRead) {
    for (bool loaded : {false, true}) {
        configTest::scratchDir dir;
        const std::string banFile = dir.file("t.ban");
        configTest::writeFile(banFile, "10.0.0.1;255;old\n");
        gConfig.setOptionByName("banfile", banFile);
        gConfig.setOptionByName("w3cenable", "0");
        runState state;
        state.listsLoaded = loaded;
        if (loaded) {
            banList::load(banFile, 0);
            banList::add("10.0.0.2", 255, "new", 0);
        }
        serverStartTime = ::time(nullptr) - 90;
        configTest::logCapture log;
        finishShutdown(state);
        const std::vector<std::string> lines = log.finish();
        ASSERT_FALSE(lines.empty());
        EXPECT_TRUE(lines.back() == "INFO " + shutdownText(90) || lines.back() == "INFO " + shutdownText(91))
            << lines.back();

        banList::removeList(0);
        if (!loaded) {
            EXPECT_EQ(configTest::readFile(banFile), "10.0.0.1;255;old\n");
            continue;
        }
        banList::load(banFile, 0);
        std::vector<banList::banEntry> entries;
        banList::getEntries(entries, 0);
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(entries[0].ip, "10.0.0.1");
        EXPECT_EQ(entries[1].ip, "10.0.0.2");
        banList::removeList(0);
    }
}

} // namespace
