#include "frame/mainLoop.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <future>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "access/banList.h"
#include "access/heldLookup.h"
#include "access/ripList.h"
#include "admin/backgroundTask.h"
#include "config/config.h"
#include "config/configTestSupport.h"
#include "frame/commandVerbs.h"
#include "frame/runSequence.h"
#include "net/refusalMemory.h"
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
        backgroundTask::waitForWorkers(); // the reloads run beside the main loop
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

// A client refused a minute ago that has not asked since: its count is logged on the loop's next cycle, not only
// when someone else is refused.
TEST(MainLoop, EachCycleLogsTheCountsOfAddressesThatStoppedAsking) {
    refusalMemory &memory = refusalMemory::global();
    memory.reset();
    const refusalMemory::refusal r{"10.0.0.1", "[DST 10.0.0.1 sid=1] ", &BRQ_logger::makeErrorMessage, false, {}, 0};
    const auto now = refusalMemory::clock::now();
    memory.refuse(r, now - std::chrono::seconds(60));
    memory.refuse(r, now - std::chrono::seconds(50));
    setKillFlag(0);
    stopEvent.set(); // one cycle, then the loop ends
    configTest::logCapture log;
    runMainLoop();
    const std::vector<std::string> lines = log.finish();
    stopEvent.reset();
    setKillFlag(0);
    mainWaitList.clear();
    EXPECT_EQ(memory.size(), 0u);
    memory.reset();
    EXPECT_EQ(lines, std::vector<std::string>{
                         "ERROR [DST 10.0.0.1 sid=1] 1 more refusal of this address in the last 10 seconds"});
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

std::vector<std::string> reservedTexts() {
    std::vector<ripList::ripEntry> out;
    ripList::getList(out, 0);
    std::vector<std::string> texts;
    for (const ripList::ripEntry &e : out)
        texts.push_back(e.ip);
    return texts;
}

// The main loop on a thread of its own, as the main thread runs it, with a global reserved list of one address read
// at start-up, whose file the operator has since given a host name that a slow name server (held by the test)
// answers. Every wait is bounded: the held look-up answers by itself after five seconds.
class heldReloadRun {
public:
    static constexpr const char *editedList = "10.0.0.1\nheld.example\n10.0.0.2\n";

    explicit heldReloadRun(bool saveOnExit) {
        for (event *e : {&stopEvent, &sigwinchEvent, &sighupEvent, &sigusr1Event, &sigusr2Event})
            e->reset();
        setKillFlag(0);
        ripList::destroy();
        writeConfig(saveOnExit, 32);
        gConfig.load(confFile(), true);
        configTest::writeFile(ripFile(), "10.0.0.1\n");
        ripList::load(ripFile(), 0);
        configTest::writeFile(ripFile(), editedList);
        m_loop = std::async(std::launch::async, runMainLoop);
    }
    ~heldReloadRun() {
        held.release();
        stopEvent.set();
        m_loop.wait();
        backgroundTask::waitForWorkers();
        stopEvent.reset();
        setKillFlag(0);
        mainWaitList.clear();
        ripList::destroy();
        gConfig.load("", false);
        gConfig.resetAll();
    }

    void writeConfig(bool saveOnExit, int maxUser) const {
        configTest::writeFile(confFile(), "password=p\nadminpassword=a\nw3cenable=0\nripfile=" + ripFile() +
                                              "\nsaveriplistonexit=" + (saveOnExit ? "1" : "0") +
                                              "\nmaxuser=" + std::to_string(maxUser) + "\n");
    }
    std::string confFile() const { return m_dir.file("t.conf"); }
    std::string ripFile() const { return m_dir.file("g.rip"); }
    bool loopEnded(int ms) { return m_loop.wait_for(std::chrono::milliseconds(ms)) == std::future_status::ready; }

    configTest::logCapture log;
    listTest::heldLookup held;

private:
    configTest::scratchDir m_dir;
    std::future<void> m_loop;
};

TEST(MainLoop, StopIsActedOnWhileAReservedListReloadWaitsForTheNameServer) {
    struct Case {
        bool saveOnExit;
        const char *fileAfter; // the list as it was, never a part of the reload's reading
    } cases[] = {{false, heldReloadRun::editedList}, {true, "10.0.0.1\n"}};
    for (const Case &c : cases) {
        heldReloadRun run(c.saveOnExit);
        sigwinchEvent.set();
        ASSERT_TRUE(run.held.waitUntilHeld());
        stopEvent.set();
        const bool ended = run.loopEnded(2000);
        EXPECT_TRUE(ended) << c.saveOnExit;
        if (!ended) {
            run.held.release(); // the shutdown follows the loop, never runs beside it
            run.loopEnded(10000);
        }
        runState state;
        state.listsLoaded = true;
        auto shutdown = std::async(std::launch::async, [&] { finishShutdown(state); });
        EXPECT_EQ(shutdown.wait_for(std::chrono::seconds(2)), std::future_status::ready) << c.saveOnExit;
        run.held.release();
        shutdown.wait();
        EXPECT_EQ(reservedTexts(), std::vector<std::string>{"10.0.0.1"}) << c.saveOnExit;
        EXPECT_EQ(configTest::readFile(run.ripFile()), c.fileAfter) << c.saveOnExit;
        const std::vector<std::string> lines = run.log.finish();
        EXPECT_NE(std::find(lines.begin(), lines.end(),
                            "ERROR [MAIN] Name look-up of `held.example' given up as the server stops"),
                  lines.end());
    }
}

// The shutdown that follows the loop rewrites the configuration and ends the streams: a reload still running must
// have ended first. The held look-up gives up at the stop, so the loop ends well within its bound.
TEST(MainLoop, LoopEndsOnlyOnceTheRunningReloadHasEnded) {
    heldReloadRun run(false);
    sigwinchEvent.set();
    ASSERT_TRUE(run.held.waitUntilHeld());
    stopEvent.set();
    EXPECT_TRUE(run.loopEnded(3000));
    const std::vector<std::string> lines = run.log.finish();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "INFO [RIP] No reserved lists reloaded.");
}

TEST(MainLoop, OtherSignalsAreActedOnWhileAReservedListReloadWaitsForTheNameServer) {
    heldReloadRun run(false);
    sigwinchEvent.set();
    ASSERT_TRUE(run.held.waitUntilHeld());
    run.writeConfig(false, 7);
    sigusr1Event.set();
    sighupEvent.set();
    EXPECT_TRUE(run.log.waitForLine("INFO [MAIN] Rotated log and W3C files", 2000));
    // The configuration reload waits its turn behind the list reload, and is not lost.
    run.held.release();
    EXPECT_TRUE(run.log.waitForLine("INFO [RIP] Reloaded all reserved list(s).", 2000));
    for (int i = 0; i < 200 && gConfig.maxuser() != 7; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(gConfig.maxuser(), 7u);
    EXPECT_EQ(reservedTexts(), (std::vector<std::string>{"10.0.0.1", "held.example", "10.0.0.2"}));
    stopEvent.set();
    EXPECT_TRUE(run.loopEnded(2000));
}

} // namespace
