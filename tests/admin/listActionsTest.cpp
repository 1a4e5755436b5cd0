/*
 * Checks the admin edits of the ban and reserved lists and the kicks: the page each returns to,
 * the lines it logs, and what is left in memory and on disk. The later tests run an edit against a
 * reload on another thread. They show that an edit of a list being loaded waits and is applied to
 * the loaded list, while an edit that is still looking up a name holds up neither a reload nor
 * readers of the configuration. Lists and configuration are process-wide, so each test has to
 * remove the list ids it filled.
 */
#include "admin/listActions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <future>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <string>
#include <vector>

#include "access/banList.h"
#include "access/heldLookup.h"
#include "access/ripList.h"
#include "config/config.h"
#include "config/configTestSupport.h"

namespace {

// Points the global lists, id 0, at files in a scratch directory. A stream without a list file of
// its own uses these, which is why edits made for stream 1 show up under id 0.
class ListActions : public ::testing::Test {
protected:
    void SetUp() override {
        gConfig.setOptionByName("banfile", dir.file("global.ban"));
        gConfig.setOptionByName("ripfile", dir.file("global.rip"));
    }
    // Clears the global lists and those of stream 3. Tests that fill the lists of stream 2 remove
    // them themselves.
    void TearDown() override {
        for (int id : {0, 3}) {
            banList::removeList(id);
            ripList::removeList(id);
        }
        gConfig.resetAll();
    }
    // An empty file counts as absent here; the check on a deleted ban file further down therefore
    // asks the file system instead.
    bool exists(const std::string &name) const { return !configTest::readFile(dir.file(name)).empty(); }

    // Runs load on the list file while it is still being read (a pipe at its path, fed only later), runs edit
    // meanwhile, then lets the load read oldContent.
    void editDuringLoad(const std::string &file, const std::string &oldContent, const std::function<void()> &load,
                        const std::function<void()> &edit) {
        const std::string feed = file + ".feed"; // a second name of the pipe: the edit may replace the file's name
        // Opening a pipe for reading blocks until a writer opens it, and reading it waits until
        // the writer sends data or closes. That keeps the load in the middle of its work for as
        // long as the test needs.
        ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
        ASSERT_EQ(::link(file.c_str(), feed.c_str()), 0);
        std::thread loader(load);
        int writer = -1;
        for (int i = 0; i < 500 && writer < 0; ++i) { // opens once the load has opened the pipe
            // A non-blocking open for writing fails as long as nobody has the pipe open for
            // reading, so success proves that the load has reached the file. The loop gives up
            // after 500 tries of 10 ms, about five seconds.
            writer = ::open(feed.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer < 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::atomic<bool> edited{false};
        // The edit gets a thread of its own because it is expected to wait for the load; run here,
        // it would keep the pipe from ever being fed.
        std::thread editor([&] {
            edit();
            edited = true;
        });
        // Allows up to 20 waits of 10 ms. An edit that wrongly ran ahead has then finished and is
        // overwritten by the load, which the caller's checks notice.
        for (int i = 0; i < 20 && !edited; ++i) // an edit that does not wait for the load is done by now
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Closing the writer gives the load its end of file, after which both threads can finish.
        if (writer >= 0) {
            EXPECT_EQ(::write(writer, oldContent.data(), oldContent.size()), static_cast<ssize_t>(oldContent.size()));
            ::close(writer);
        }
        loader.join();
        editor.join();
        ::unlink(feed.c_str());
    }

    configTest::scratchDir dir;
};

// The referring page decides the target: the summary has no sid or sid=0 and leads back to sid=0,
// while an empty referer leads to the stream's page. The kick list mixes numbers, an address and
// an empty item, none of which changes the target.
TEST_F(ListActions, KicksReturnToTheSummaryOrTheStreamPage) {
    struct Case {
        const char *referer;
        const char *want;
    } cases[] = {{"admin.cgi", "/admin.cgi?sid=0"},
                 {"admin.cgi?sid=0", "/admin.cgi?sid=0"},
                 {"admin.cgi?sid=2", "/admin.cgi?sid=2"},
                 {"", "/admin.cgi?sid=2"}};
    for (const Case &c : cases) {
        EXPECT_EQ(listActions::kickSource(2, c.referer), c.want) << c.referer;
        EXPECT_EQ(listActions::kickListeners(2, c.referer, "5,10.0.0.7,,12"), c.want) << c.referer;
    }
}

TEST_F(ListActions, BanIsAddedOnceSavedAndRemoved) {
    configTest::logCapture log;
    EXPECT_EQ(listActions::addBan(1, "10.0.0.7", 255, "admin.cgi?sid=1&mode=viewban", ""),
              "/admin.cgi?sid=1&mode=viewban");
    EXPECT_TRUE(banList::find("10.0.0.7", 0));
    EXPECT_NE(configTest::readFile(dir.file("global.ban")).find("10.0.0.7"), std::string::npos);
    // With the file deleted, the second add would bring it back if it saved again. Its absence
    // afterwards shows that a duplicate is noticed before any writing.
    std::remove(dir.file("global.ban").c_str());
    EXPECT_EQ(listActions::addBan(1, "10.0.0.7", 255, "admin.cgi?sid=1", ""), "/admin.cgi?sid=1");
    EXPECT_FALSE(exists("global.ban")); // already present: nothing written
    // A mask the list refuses: logged as an error, back to the stream page unless the list page asked.
    EXPECT_EQ(listActions::addBan(1, "10.0.0.8", 300, "admin.cgi?sid=1&mode=viewban", "9"),
              "/admin.cgi?sid=1&mode=viewban");
    EXPECT_EQ(listActions::addBan(1, "10.0.0.8", 300, "elsewhere", ""), "/admin.cgi?sid=1");
    // An address that is not in the list is logged as not removable but returns to the list page
    // just like a successful removal.
    EXPECT_EQ(listActions::removeBan(1, "10.0.0.9", 255, ""), "/admin.cgi?sid=1&mode=viewban");
    EXPECT_EQ(listActions::removeBan(1, "10.0.0.7", 255, ""), "/admin.cgi?sid=1&mode=viewban");
    EXPECT_FALSE(banList::find("10.0.0.7", 0));
    const std::vector<std::string> want = {
        "INFO [BAN] Added `10.0.0.7/255' to global ban list",
        "INFO [BAN] `10.0.0.7' already in the global ban list",
        "ERROR [BAN] Invalid MASK specified - `300'",
        "ERROR [BAN] Invalid MASK specified - `300'",
        "INFO [BAN] Unable to remove `10.0.0.9' from global ban list",
        "INFO [BAN] Removed `10.0.0.7/255' from global ban list",
    };
    // Only the lines of the ban list are compared, in order, so whatever else is logged meanwhile
    // does not matter.
    std::vector<std::string> lines = log.finish();
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                               [](const std::string &l) { return l.find("[BAN]") == std::string::npos; }),
                lines.end());
    EXPECT_EQ(lines, want);
}

TEST_F(ListActions, ReserveUsesTheStreamsOwnListAndTheRawAddressWhenTheNameFails) {
    // Stream 3 gets a reserved list file of its own, so its edits must show under id 3 and in
    // three.rip, but not under id 0.
    configTest::writeFile(dir.file("t.conf"), "ripfile=" + dir.file("global.rip") +
                                                  "\nstreamid_3=3\nstreamripfile_3=" + dir.file("three.rip") + "\n");
    ASSERT_TRUE(gConfig.load(dir.file("t.conf"), true));
    configTest::logCapture log;
    // The first form does not resolve, since names under .invalid never do, so the raw address in
    // the next argument is added in its place.
    EXPECT_EQ(listActions::addReserved(3, "name.invalid", "10.0.0.8", "admin.cgi?sid=3"), "/admin.cgi?sid=3");
    EXPECT_TRUE(ripList::find("10.0.0.8", 3));
    EXPECT_FALSE(ripList::find("10.0.0.8", 0));
    EXPECT_NE(configTest::readFile(dir.file("three.rip")).find("10.0.0.8"), std::string::npos);
    EXPECT_EQ(listActions::addReserved(3, "10.0.0.8", "", ""), "/admin.cgi?sid=3&mode=viewrip");
    // Neither form valid: the raw one's refusal is the failure.
    EXPECT_EQ(listActions::addReserved(3, "name.invalid", "not an address", "admin.cgi?sid=3&mode=viewrip"),
              "/admin.cgi?sid=3&mode=viewrip");
    // A name that does not resolve and no raw form: a failed edit, logged.
    EXPECT_EQ(listActions::addReserved(3, "name.invalid", "", ""), "/admin.cgi?sid=3");
    // Removal falls back in the same way: the name fails, and the raw address finds the entry.
    EXPECT_EQ(listActions::removeReserved(3, "name.invalid", "10.0.0.8", ""), "/admin.cgi?sid=3&mode=viewrip");
    EXPECT_FALSE(ripList::find("10.0.0.8", 3));
    // With this option off, an edit changes the list in memory and writes no file. The old file is
    // deleted first so that a write would show.
    gConfig.setOptionByName("saveriplistonexit", "0");
    std::remove(dir.file("three.rip").c_str());
    listActions::addReserved(3, "10.0.0.9", "", "");
    EXPECT_TRUE(ripList::find("10.0.0.9", 3));
    EXPECT_FALSE(exists("three.rip"));
    const std::vector<std::string> lines = log.finish();
    for (const char *line :
         {"INFO [RIP] Added `10.0.0.8' to sid=3 rip list", "INFO [RIP] `10.0.0.8' already in the sid=3 rip list",
          "ERROR [RIP] Invalid IP specified - `not an address'", "ERROR [RIP] Invalid IP specified - `name.invalid'",
          "INFO [RIP] Removed `10.0.0.8' from sid=3 rip list"})
        EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
}

TEST_F(ListActions, AnEditDuringAReloadOfTheSameListIsKept) {
    const std::string rip = dir.file("global.rip");
    // The file starts with one address and the edit adds another during the load. Both must be in
    // memory and on disk, which needs the edit to come after the load; the other order would lose
    // 10.0.0.9.
    editDuringLoad(
        rip, "10.0.0.1\n", [&] { ripList::load(rip, 0); }, [] { listActions::addReserved(1, "10.0.0.9", "", ""); });
    EXPECT_TRUE(ripList::find("10.0.0.1", 0));
    EXPECT_TRUE(ripList::find("10.0.0.9", 0));
    EXPECT_EQ(configTest::readFile(rip), "10.0.0.1\n10.0.0.9\n");

    const std::string ban = dir.file("global.ban");
    // The ban is already in memory, so an edit that did not wait would find it and remove it, and
    // the load would then bring it back from the file.
    banList::add("10.0.0.7", 255, "", 0);
    editDuringLoad(
        ban, "10.0.0.7;255;\n", [&] { banList::load(ban, 0); }, [] { listActions::removeBan(1, "10.0.0.7", 255, ""); });
    EXPECT_FALSE(banList::find("10.0.0.7", 0));
    // Taking out the last entry leaves no file at all, rather than an empty one.
    EXPECT_FALSE(std::filesystem::exists(ban));
}

TEST_F(ListActions, AnEditsLookUpHoldsNeitherAReloadsListLoadsNorTheRequestsConfigurationReads) {
    using listTest::heldLookup;
    configTest::writeFile(dir.file("two.ban"), "10.0.0.2;255;\n");
    configTest::writeFile(dir.file("two.rip"), "10.0.0.3\n");
    // The running configuration has stream 2 without lists of its own and the fresh one gives it
    // both, so the reload has to load two list files while the edit is still looking up its name.
    configTest::writeFile(dir.file("running.conf"), "banfile=" + dir.file("global.ban") + "\nripfile=" +
                                                        dir.file("global.rip") + "\nstreampath_2=/two\n");
    configTest::writeFile(dir.file("fresh.conf"), "streampath_2=/two\nstreambanfile_2=" + dir.file("two.ban") +
                                                      "\nstreamripfile_2=" + dir.file("two.rip") + "\n");
    struct Case {
        const char *what;
        std::function<void()> edit;
        bool banned;   // the name's address is in the global ban list after the edit
        bool reserved; // and in the global reserved list
    } cases[] = {
        {"ban", [] { listActions::addBan(1, heldLookup::heldName, 255, "", ""); }, true, false},
        {"reserve", [] { listActions::addReserved(1, heldLookup::heldName, "", ""); }, false, true},
        {"lift a ban", [] { listActions::removeBan(1, heldLookup::heldName, 255, ""); }, false, false},
        {"lift a reservation", [] { listActions::removeReserved(1, heldLookup::heldName, "", ""); }, false, false},
    };
    for (const Case &c : cases) {
        for (int id : {0, 2}) {
            banList::removeList(id);
            ripList::removeList(id);
        }
        // This also drops the list files set in SetUp; running.conf names them again.
        gConfig.resetAll();
        ASSERT_TRUE(gConfig.load(dir.file("running.conf"), true));
        config fresh;
        ASSERT_TRUE(fresh.load(dir.file("fresh.conf"), true));
        const config::streamConfig record = fresh.getStreamConfigs(false).at(2);
        // Declared before held, and therefore destroyed after it. The destructor of a future from
        // std::async waits for its thread, so if an assertion leaves the test early, the look-up
        // has to be let go first or the test would hang.
        std::future<void> edit, reload; // waited for after the held look-up is let go
        heldLookup held;
        edit = std::async(std::launch::async, c.edit);
        // Makes sure that the edit is inside its look-up before the reload starts; otherwise the
        // reload could finish first and prove nothing.
        ASSERT_TRUE(held.waitUntilHeld()) << c.what;
        reload = std::async(std::launch::async, [&] { gConfig.updateStreamConfigs(fresh, record); });
        // The look-up is still held here, so finishing within two seconds shows that the edit
        // keeps no lock that the reload needs.
        EXPECT_EQ(reload.wait_for(std::chrono::seconds(2)), std::future_status::ready) << c.what;
        auto request = std::async(std::launch::async, [] {
            config::streamConfig own;
            return gConfig.findStreamConfig(2, true, own) && gConfig.getStreamPaths().count(2) == 1;
        });
        EXPECT_EQ(request.wait_for(std::chrono::seconds(2)), std::future_status::ready) << c.what;
        held.release();
        edit.get();
        reload.get();
        EXPECT_TRUE(request.get()) << c.what;
        EXPECT_TRUE(banList::find("10.0.0.2", 2)) << c.what;
        EXPECT_TRUE(ripList::find("10.0.0.3", 2)) << c.what;
        EXPECT_EQ(banList::find("10.9.9.9", 0), c.banned) << c.what;
        EXPECT_EQ(ripList::find("10.9.9.9", 0), c.reserved) << c.what;
    }
    banList::removeList(2);
    ripList::removeList(2);
}

// A reload moves a stream's reserved list to another file while an edit of that list waits for the new file's
// load: the edit applies to the list loaded from the new file and saves it there, not to the file it replaced.
TEST_F(ListActions, AnEditWaitingForAReloadThatMovesTheListSavesToTheNewFile) {
    using listTest::heldLookup;
    const std::string before = dir.file("before.rip"), after = dir.file("after.rip");
    configTest::writeFile(before, "10.0.0.1\n");
    configTest::writeFile(after, std::string(heldLookup::heldName) + "\n10.0.0.5\n");
    configTest::writeFile(dir.file("running.conf"), "streampath_2=/two\nstreamripfile_2=" + before + "\n");
    configTest::writeFile(dir.file("fresh.conf"), "streampath_2=/two\nstreamripfile_2=" + after + "\n");
    gConfig.resetAll();
    ASSERT_TRUE(gConfig.load(dir.file("running.conf"), true));
    ASSERT_EQ(ripList::load(before, 2), 1);
    config fresh;
    ASSERT_TRUE(fresh.load(dir.file("fresh.conf"), true));
    const config::streamConfig record = fresh.getStreamConfigs(false).at(2);
    std::future<void> reload, edit; // waited for after the held look-up is let go
    heldLookup held;
    reload = std::async(std::launch::async, [&] { gConfig.updateStreamConfigs(fresh, record); });
    ASSERT_TRUE(held.waitUntilHeld());
    edit = std::async(std::launch::async, [] { listActions::addReserved(2, "10.0.0.9", "", ""); });
    // A timeout is the wanted result: the edit must still be waiting for the load. The order of
    // the starts matters, because an edit begun before the reload would go to the old file.
    EXPECT_EQ(edit.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout) << "did not wait";
    held.release();
    reload.get();
    edit.get();
    EXPECT_TRUE(ripList::find("10.0.0.5", 2));
    EXPECT_TRUE(ripList::find("10.0.0.9", 2));
    // The old file keeps its exact content, so the waiting edit took the list's file name after
    // the reload and not when it was called.
    EXPECT_EQ(configTest::readFile(before), "10.0.0.1\n");
    EXPECT_NE(configTest::readFile(after).find("10.0.0.9\n"), std::string::npos) << configTest::readFile(after);
    ripList::removeList(2);
}

TEST_F(ListActions, AnEditWhoseSaveFailsIsAnsweredAsFailedAndUndone) {
    // The directory does not exist, so opening either file for writing fails whatever rights the
    // test runs with.
    gConfig.setOptionByName("banfile", dir.file("missing/global.ban"));
    gConfig.setOptionByName("ripfile", dir.file("missing/global.rip"));
    for (const char *kept : {"10.0.0.7", "10.0.0.9"}) {
        banList::add(kept, 255, "", 0);
        ripList::add(kept, 0, false);
    }
    configTest::logCapture log;
    // From elsewhere: the list page after a normal run, the stream page after a failure.
    EXPECT_EQ(listActions::addBan(1, "10.0.0.5", 255, "", ""), "/admin.cgi?sid=1");
    EXPECT_EQ(listActions::removeBan(1, "10.0.0.7", 255, ""), "/admin.cgi?sid=1");
    EXPECT_EQ(listActions::addReserved(1, "10.0.0.6", "", ""), "/admin.cgi?sid=1");
    EXPECT_EQ(listActions::removeReserved(1, "10.0.0.7", "", ""), "/admin.cgi?sid=1");
    // Each failed edit is taken back in memory: the two added addresses are gone and the two
    // removed ones are there again, so memory does not drift from what could be saved.
    EXPECT_FALSE(banList::isBanned("10.0.0.5", 255, 0));
    EXPECT_TRUE(banList::isBanned("10.0.0.7", 255, 0));
    EXPECT_FALSE(ripList::find("10.0.0.6", 0));
    EXPECT_TRUE(ripList::find("10.0.0.7", 0));
    const std::string ban =
        "ERROR [BAN] Could not open global ban file `" + dir.file("missing/global.ban") + "' for writing";
    const std::string rip =
        "ERROR [RIP] Could not open global rip file `" + dir.file("missing/global.rip") + "' for writing";
    // Exactly one error for each of the four edits, and no line that reports an addition or
    // removal which was then undone.
    EXPECT_EQ(log.finish(), (std::vector<std::string>{ban, ban, rip, rip}));
}

} // namespace
