#include "frame/mainLoop.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "access/banList.h"
#include "access/heldLookup.h"
#include "access/ripList.h"
#include "admin/backgroundTask.h"
#include "admin/reload.h"
#include "config/config.h"
#include "config/configTestSupport.h"
#include "config/versionInfo.h"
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
        openReloads();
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
// answers. The configuration may give streams of their own (streams: their lines), whose reserved lists are read at
// the start too. Every wait is bounded: the held look-up answers by itself after five seconds.
class heldReloadRun {
public:
    static constexpr const char *editedList = "10.0.0.1\nheld.example\n10.0.0.2\n";

    explicit heldReloadRun(bool saveOnExit, const std::string &streams = std::string(),
                           const std::string &heldName = listTest::heldLookup::heldName)
        : held(heldName) {
        for (event *e : {&stopEvent, &sigwinchEvent, &sighupEvent, &sigusr1Event, &sigusr2Event})
            e->reset();
        setKillFlag(0);
        ripList::destroy();
        writeConfig(saveOnExit, 32, streams);
        gConfig.load(confFile(), true);
        configTest::writeFile(ripFile(), "10.0.0.1\n");
        ripList::load(ripFile(), 0);
        for (const auto &kv : gConfig.getStreamConfigs(true))
            if (gConfig.streamripfile_isSet(kv.first))
                ripList::load(gConfig.streamripfile(kv.first), static_cast<int>(kv.first));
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
        openReloads();
        ripList::destroy();
        gConfig.load("", false);
        gConfig.resetAll();
    }

    void writeConfig(bool saveOnExit, int maxUser, const std::string &streams = std::string()) const {
        configTest::writeFile(confFile(), "password=p\nadminpassword=a\nw3cenable=0\nripfile=" + ripFile() +
                                              "\nsaveriplistonexit=" + (saveOnExit ? "1" : "0") +
                                              "\nmaxuser=" + std::to_string(maxUser) + "\n" + streams);
    }
    std::string confFile() const { return m_dir.file("t.conf"); }
    std::string ripFile() const { return m_dir.file("g.rip"); }
    std::string file(const std::string &name) const { return m_dir.file(name); }
    bool loopEnded(int ms) { return m_loop.wait_for(std::chrono::milliseconds(ms)) == std::future_status::ready; }

    configTest::logCapture log;
    listTest::heldLookup held;

private:
    configTest::scratchDir m_dir;
    std::future<void> m_loop;
};

std::string leftAsItIs(const std::string &file) {
    return "WARN [RIP] `" + file + "' left as it is: its load was given up as the server stopped";
}

bool holds(const std::vector<std::string> &lines, const std::string &line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

bool anyStartsWith(const std::vector<std::string> &lines, const std::string &start) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string &l) { return l.compare(0, start.size(), start) == 0; });
}

// Stops the loop and runs the shutdown after it, as the run does; false when either outlasts its bound.
bool stopAndShutDown(heldReloadRun &run) {
    stopEvent.set();
    const bool ended = run.loopEnded(2000);
    if (!ended) {
        run.held.release(); // the shutdown follows the loop, never runs beside it
        run.loopEnded(10000);
    }
    runState state;
    state.listsLoaded = true;
    auto shutdown = std::async(std::launch::async, [&] { finishShutdown(state); });
    const bool shutDown = shutdown.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    run.held.release();
    shutdown.wait();
    return ended && shutDown;
}

// The load the stop gave up never read the operator's new file: the shutdown leaves that file as it is rather than
// writing the older list over it.
TEST(MainLoop, StopIsActedOnWhileAReservedListReloadWaitsForTheNameServer) {
    for (bool saveOnExit : {false, true}) {
        heldReloadRun run(saveOnExit);
        sigwinchEvent.set();
        ASSERT_TRUE(run.held.waitUntilHeld());
        EXPECT_TRUE(stopAndShutDown(run)) << saveOnExit;
        EXPECT_EQ(reservedTexts(), std::vector<std::string>{"10.0.0.1"}) << saveOnExit;
        EXPECT_EQ(configTest::readFile(run.ripFile()), heldReloadRun::editedList) << saveOnExit;
        const std::vector<std::string> lines = run.log.finish();
        EXPECT_TRUE(holds(lines, "ERROR [MAIN] Name look-up of `held.example' given up as the server stops"));
        EXPECT_EQ(holds(lines, leftAsItIs(run.ripFile())), saveOnExit);
    }
}

// A configuration reload that the stop cuts short in its look-ups applies nothing of its own (no new file name, no
// added stream), and the shutdown leaves the list file the operator wrote as it is.
TEST(MainLoop, ConfigurationReloadThatTheStopCutsShortAppliesNothing) {
    const std::string twoList = "held.example\n10.0.0.7\n";
    struct Case {
        const char *name;
        const char *streamsBefore; // "%1" and "%2" stand for the files one.rip and two.rip
        const char *streamsAfter;
    } cases[] = {
        {"added stream", "", "streamid_2=2\nstreamripfile_2=%2\n"},
        {"stream that had a list file", "streamid_1=1\nstreamripfile_1=%1\n", "streamid_1=1\nstreamripfile_1=%2\n"},
    };
    for (const Case &c : cases) {
        configTest::scratchDir names;
        const auto fill = [](std::string text, const std::string &one, const std::string &two) {
            for (std::size_t at; (at = text.find("%1")) != std::string::npos;)
                text.replace(at, 2, one);
            for (std::size_t at; (at = text.find("%2")) != std::string::npos;)
                text.replace(at, 2, two);
            return text;
        };
        const std::string one = names.file("one.rip"), two = names.file("two.rip");
        configTest::writeFile(one, "10.0.0.1\n");
        configTest::writeFile(two, twoList);
        heldReloadRun run(true, fill(c.streamsBefore, one, two));
        run.writeConfig(true, 7, fill(c.streamsAfter, one, two));
        sigusr1Event.set();
        ASSERT_TRUE(run.held.waitUntilHeld()) << c.name;
        stopEvent.set();
        EXPECT_TRUE(run.loopEnded(2000)) << c.name;
        EXPECT_EQ(gConfig.maxuser(), 32u) << c.name;
        EXPECT_EQ(gConfig.getStreamConfigs(false).count(2), 0u) << c.name;
        EXPECT_TRUE(stopAndShutDown(run)) << c.name;
        EXPECT_EQ(configTest::readFile(two), twoList) << c.name;
        EXPECT_EQ(configTest::readFile(one), "10.0.0.1\n") << c.name;
        const std::vector<std::string> lines = run.log.finish();
        EXPECT_TRUE(holds(lines, "ERROR [CONFIG] Reload of `" + run.confFile() + "' given up as the server stops"))
            << c.name;
        EXPECT_FALSE(anyStartsWith(lines, "INFO [CONFIG] Completed stream config reload")) << c.name;
        EXPECT_FALSE(anyStartsWith(lines, "INFO [CONFIG] Added stream config#")) << c.name;
        EXPECT_TRUE(holds(lines, leftAsItIs(two))) << c.name;
        EXPECT_FALSE(holds(lines, leftAsItIs(one))) << c.name;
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

std::string ownHostName() {
    char name[64] = {};
    return ::gethostname(name, sizeof(name) - 1) == 0 ? std::string(name) : std::string();
}

// Lets a read of the pipe go on with the text; false when nobody opens it for reading within two seconds.
bool feedPipe(const std::string &pipe, const std::string &text) {
    int fd = -1;
    for (int i = 0; i < 200 && (fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK)) < 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (fd < 0)
        return false;
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return written;
}

// A reload of the administration that is still in its slow part (a list file on a slow disk, the look-up of the
// host's own name for `destip') when the loop ends: once it resumes, the shutdown has begun, and it changes nothing.
TEST(MainLoop, ReloadStillRunningWhenTheShutdownBeginsChangesNothing) {
    struct Case {
        const char *name;
        const char *lines; // "%p" stands for the slow file
        bool heldByName;   // else by the slow file
    } cases[] = {
        {"slow list file", "streamid_2=2\nstreamripfile_2=%p\n", false},
        {"own address", "destip=any\n", true},
    };
    for (const Case &c : cases) {
        heldReloadRun run(false, std::string(), ownHostName());
        const std::string pipe = run.file("slow.rip");
        ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
        std::string lines = c.lines;
        const std::size_t at = lines.find("%p");
        if (at != std::string::npos)
            lines.replace(at, 2, pipe);
        run.writeConfig(false, 7, lines);
        const std::string hostBefore = publicHost();
        backgroundTask::start(
            [] {
                int result = 0;
                tryReloadConfig(false, result);
                return std::string();
            },
            std::string());
        if (c.heldByName) {
            ASSERT_TRUE(run.held.waitUntilHeld()) << c.name;
        } else {
            ASSERT_TRUE(
                run.log.waitForLine("INFO [CONFIG] Starting stream config reload from `" + run.confFile() + "'", 2000));
            std::this_thread::sleep_for(std::chrono::milliseconds(300)); // time to reach the slow file
        }
        stopEvent.set();
        EXPECT_TRUE(run.loopEnded(2000)) << c.name;
        run.held.release();
        feedPipe(pipe, "10.0.0.7\n");
        backgroundTask::waitForWorkers();
        const std::vector<std::string> logged = run.log.finish();
        EXPECT_TRUE(holds(logged, "ERROR [CONFIG] Reload of `" + run.confFile() + "' given up as the server stops"))
            << c.name;
        EXPECT_FALSE(anyStartsWith(logged, "INFO [CONFIG] Completed stream config reload")) << c.name;
        EXPECT_EQ(gConfig.maxuser(), 32u) << c.name;
        EXPECT_EQ(gConfig.getStreamConfigs(false).count(2), 0u) << c.name;
        EXPECT_EQ(gConfig.destip(), "") << c.name;
        EXPECT_EQ(publicHost(), hostBefore) << c.name;
    }
}

} // namespace
