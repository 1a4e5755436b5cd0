/*
 * Exercises the reserved-IP lists of ripList through its public calls: entries are added, found,
 * loaded, saved and removed, and the resulting list, file bytes and log lines are compared with
 * exact expected values. The lists are process-wide and keyed by a list id; id 0 is logged as the
 * global list and another id as `sid=N'. Tests work in a scratch directory and open a logCapture
 * just before the calls whose messages matter, reading it with finish() afterwards. The later
 * tests cover saves and loads that overlap other work, fail part-way or are given up at a stop.
 */
#include "access/ripList.h"

#include "config/configTestSupport.h"

#include "access/heldLookup.h"
#include "access/slowListFile.h"
#include "runtime/fileSizeLimit.h"
#include "util/fileUtil.h"
#include "util/globalUtils.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using configTest::logCapture;
using configTest::readFile;
using configTest::scratchDir;
using configTest::writeFile;

namespace {

class RipListTest : public ::testing::Test {
protected:
    // The lists outlive the fixture object, so entries left by one test would be seen by the next
    // if they were not cleared.
    void SetUp() override { ripList::destroy(); }
    void TearDown() override { ripList::destroy(); }

    // The list's entries as "ip;resolvedIp".
    static std::vector<std::string> entries(int listId) {
        std::vector<ripList::ripEntry> out;
        ripList::getList(out, listId);
        std::vector<std::string> texts;
        for (const auto &e : out)
            texts.push_back(e.ip + ";" + e.resolvedIp);
        return texts;
    }

    scratchDir dir;
};

} // namespace

TEST_F(RipListTest, Find_ComparesTextsOfTheAskedList) {
    ripList::add("10.0.0.7", 0, false);
    ripList::add("localhost", 5, false);
    struct Case {
        const char *client;
        int listId;
        bool want;
    } cases[] = {
        {"10.0.0.7", 0, true},  {"10.0.0.7", 2, false}, {"10.0.0.07", 0, false}, {"10.0.0.8", 0, false},
        {"127.0.0.1", 5, true}, {"localhost", 5, true}, {"127.0.0.1", 0, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ripList::find(c.client, c.listId), c.want) << c.client << " in list " << c.listId;
}

TEST_F(RipListTest, Add_BadAddressIsSilentOrThrowsTheExactText) {
    struct Case {
        // The address as the exception text shows it: the fourth case loses its line break there,
        // which joins the two addresses into `1.2.3.45.6.7.8'.
        const char *address, *shown;
    } cases[] = {{"no-such-host.invalid", "no-such-host.invalid"},
                 {"0.0.0.0", "0.0.0.0"},
                 {"255.255.255.255", "255.255.255.255"},
                 {"1.2.3.4\n5.6.7.8", "1.2.3.45.6.7.8"}, // logged on one line
                 {"", ""}};
    // Each address goes in twice. With the third argument true the failure shows only in the
    // return value 0; with false add throws, so reaching ADD_FAILURE means it returned normally.
    for (const Case &c : cases) {
        EXPECT_EQ(ripList::add(c.address, 0, true), 0) << c.address;
        try {
            ripList::add(c.address, 0, false);
            ADD_FAILURE() << "no exception for " << c.address;
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(std::string(e.what()), std::string("[RIP] Invalid IP specified - `") + c.shown + "'");
        }
    }
    // The ten refused adds must leave nothing behind, so the entry seen below comes from the good
    // address alone.
    EXPECT_TRUE(entries(0).empty());
    EXPECT_EQ(ripList::add("localhost", 0, true), 1);
    EXPECT_EQ(entries(0), std::vector<std::string>{"localhost;127.0.0.1"});
}

TEST_F(RipListTest, Load_ReservedThenReloadedTextsAndOtherListsKept) {
    const std::string global = dir.file("g.rip"), own = dir.file("s3.rip");
    writeFile(global, "1.1.1.1\n2.2.2.2\n");
    writeFile(own, "3.3.3.3\n");
    logCapture log;
    // The return value 1 means success and is not a count: this file holds two entries.
    EXPECT_EQ(ripList::load(global, 0), 1);
    EXPECT_EQ(ripList::load(own, 3), 1);
    writeFile(global, "4.4.4.4\n");
    EXPECT_EQ(ripList::load(global, 0), 1);
    writeFile(global, "5.5.5.5\n6.6.6.6\n");
    EXPECT_EQ(ripList::load(global, 0), 1);
    EXPECT_EQ(log.finish(), (std::vector<std::string>{
                                "INFO [RIP] Reserved 2 IP's from global rip file",
                                "INFO [RIP] Reserved 1 IP from sid=3 rip file",
                                "INFO [RIP] Reloaded 1 Reserved IP from global rip file",
                                "INFO [RIP] Reloaded 2 Reserved IP's from global rip file",
                            }));
    EXPECT_EQ(entries(0), (std::vector<std::string>{"5.5.5.5;", "6.6.6.6;"}));
    EXPECT_EQ(entries(3), std::vector<std::string>{"3.3.3.3;"});
}

TEST_F(RipListTest, Load_BlankAndBadLinesWarnDuplicatesCountOnce) {
    const std::string file = dir.file("d.rip");
    writeFile(file, "1.1.1.1\n\n1.1.1.1\nno-such-host.invalid\nlocalhost\n127.0.0.1\n");
    logCapture log;
    EXPECT_EQ(ripList::load(file, 0), 1);
    EXPECT_EQ(log.finish(), (std::vector<std::string>{
                                "WARN [RIP] Line 2 of global rip list has been ignored (bad IP)",
                                "WARN [RIP] Line 4 of global rip list has been ignored (bad IP)",
                                "INFO [RIP] Reserved 2 IP's from global rip file",
                            }));
    EXPECT_EQ(entries(0), (std::vector<std::string>{"1.1.1.1;", "localhost;127.0.0.1"}));
}

TEST_F(RipListTest, Load_UnopenableFileKeepsTheListAndSaysNothing) {
    ripList::add("1.1.1.1", 0, false);
    logCapture log;
    // A missing file gives 0 and no log line, whereas the empty path below is logged, so finish()
    // sees one line, for list 2.
    EXPECT_EQ(ripList::load(dir.file("missing.rip"), 0), 0);
    EXPECT_EQ(ripList::load("", 2), 0);
    EXPECT_EQ(log.finish(), std::vector<std::string>{"ERROR [RIP] No sid=2 rip file"});
    EXPECT_EQ(entries(0), std::vector<std::string>{"1.1.1.1;"});
}

TEST_F(RipListTest, File_LoadSaveLoadGivesTheSameBytes) {
    const std::string in = dir.file("in.rip");
    // The input has a byte order mark, a CRLF ending, blanks around a name and no final newline,
    // none of which may come back out of a save. The literal is split after \xBF because a hex
    // escape would otherwise swallow the digits `10' that follow.
    writeFile(in, "\xEF\xBB\xBF"
                  "10.0.0.1\r\n  localhost  \n10.0.0.2");
    const std::string canonical = "10.0.0.1\nlocalhost\n10.0.0.2\n";
    EXPECT_EQ(ripList::load(in, 0), 1);
    EXPECT_EQ(ripList::save(dir.file("out.rip"), 0), 1);
    EXPECT_EQ(readFile(dir.file("out.rip")), canonical);
    // Loading the saved file and saving it again shows that the written form reproduces itself.
    EXPECT_EQ(ripList::load(dir.file("out.rip"), 0), 1);
    EXPECT_EQ(ripList::save(dir.file("again.rip"), 0), 1);
    EXPECT_EQ(readFile(dir.file("again.rip")), canonical);
}

TEST_F(RipListTest, Remove_FirstMatchAnyAddressAndWholeList) {
    for (const char *ip : {"1.1.1.1", "localhost", "3.3.3.3", "4.4.4.4"})
        ripList::add(ip, 6, false);
    // This matches `localhost' through its resolved address, so the second of the four entries
    // goes.
    EXPECT_EQ(ripList::remove("127.0.0.1", 6, false), 1);
    EXPECT_EQ(ripList::remove("9.9.9.9", 6, false), 0);
    EXPECT_EQ(ripList::remove("", 6, true), 1);
    EXPECT_EQ(entries(6), (std::vector<std::string>{"3.3.3.3;", "4.4.4.4;"}));
    EXPECT_EQ(ripList::removeList(6), 2);
    EXPECT_EQ(ripList::remove("", 6, true), 0);
}

TEST_F(RipListTest, Save_EmptyListRemovesFileAndFailureKeepsOldFile) {
    const std::string file = dir.file("r.rip");
    writeFile(file, "1.1.1.1\n");
    EXPECT_EQ(ripList::save(file, 0), 1);
    EXPECT_FALSE(std::filesystem::exists(file));

    writeFile(file, "1.1.1.1\n");
    ripList::add("2.2.2.2", 0, false);
    const std::string link = dir.file("link.rip");
    std::filesystem::create_symlink("nowhere/r.rip", link); // the temporary file cannot be created there
    logCapture log;
    EXPECT_EQ(ripList::save(link, 0), 0);
    const std::string target = dir.file("target");
    // A plain file cannot be renamed onto a directory, so this save fails at its last step.
    std::filesystem::create_directories(target + "/inside");
    EXPECT_EQ(ripList::save(target, 0), 0);
    {
        logTest::fileSizeLimit full(4); // a write fails part-way
        EXPECT_EQ(ripList::save(file, 0), 0);
    }
    EXPECT_EQ(log.finish(), (std::vector<std::string>{
                                "ERROR [RIP] Could not open global rip file `" + link + "' for writing",
                                "ERROR [RIP] I/O error writing global rip file",
                                "ERROR [RIP] I/O error writing global rip file",
                            }));
    EXPECT_EQ(std::filesystem::read_symlink(link), "nowhere/r.rip");
    EXPECT_EQ(readFile(file), "1.1.1.1\n");
    // A failed save has to clean up after itself: no temporary file may remain beside either path.
    EXPECT_FALSE(fileUtil::globMatches(file + ".tmp*"));
    EXPECT_FALSE(fileUtil::globMatches(target + ".tmp*"));
}

TEST_F(RipListTest, Save_AdmissionDoesNotWaitForTheWrite) {
    ripList::add("10.0.0.1", 0, false);
    const std::string file = dir.file("slow.rip");
    // The save is held between writing its temporary file and the rename. A find on the same list
    // must finish meanwhile, which it could not do if the save kept the list locked during its
    // disk work.
    EXPECT_TRUE(
        listTest::probeEndsWhileSaveWrites([&] { ripList::save(file, 0); }, [] { ripList::find("10.0.0.2", 0); }));
}

TEST_F(RipListTest, Load_UnreadableFileKeepsTheListAndIsAnError) {
    ripList::add("1.1.1.1", 0, false);
    const std::string folder = dir.file("folder.rip");
    std::filesystem::create_directory(folder); // opens, but every read fails
    logCapture log;
    EXPECT_EQ(ripList::load(folder, 0), 0);
    EXPECT_EQ(log.finish(), (std::vector<std::string>{"ERROR [RIP] Could not read global rip file `" + folder + "'"}));
    EXPECT_EQ(entries(0), std::vector<std::string>{"1.1.1.1;"});
}

TEST_F(RipListTest, Save_KeepsTheFilesModeAndOwner) {
    const std::string file = dir.file("kept.rip");
    writeFile(file, "1.1.1.1\n");
    // The mode has no write bit, so an ordinary user could not rewrite this file in place; the
    // save replaces it and has to carry the mode over.
    ASSERT_EQ(::chmod(file.c_str(), 0440), 0);
    if (::chown(file.c_str(), 4321, 4322) != 0) {
        // Only a privileged run can give a file away; otherwise the file stays the test's own.
    }
    // Owner and group are read after the chown attempt, so the comparison holds whether or not the
    // run was allowed to change them.
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    ripList::add("2.2.2.2", 0, false);
    EXPECT_EQ(ripList::save(file, 0), 1);
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(readFile(file), "2.2.2.2\n");
    EXPECT_EQ(after.st_mode & 07777, 0440u);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
}

TEST_F(RipListTest, RemoveList_WaitsForAnEditOfTheListAndItsSave) {
    // A path below a regular file cannot be created, which makes the save of the second case fail.
    writeFile(dir.file("plain"), "a file, not a folder");
    struct Case {
        const char *file; // where the edit saves
        int saved;
        int removed;      // the entries the removal found: the edit's, or those its failed save put back
        const char *want; // the file afterwards, or null when the save failed
    } cases[] = {
        {"s2.rip", 1, 2, "1.1.1.1\n2.2.2.2\n"},
        {"plain/s2.rip", 0, 1, nullptr},
    };
    for (const Case &c : cases) {
        ripList::add("1.1.1.1", 2, false);
        // Declared outside the edit because the destructor of a future from std::async waits for
        // its task. Inside the callback it would wait for a removal that is itself waiting for the
        // edit to end.
        std::future<int> removed;
        EXPECT_EQ(ripList::edit(
                      2, [&] { return dir.file(c.file); },
                      [&] {
                          ripList::add("2.2.2.2", 2, false);
                          removed = std::async(std::launch::async, [] { return ripList::removeList(2); });
                          // A removal that does not wait for the edit is done by now.
                          removed.wait_for(std::chrono::milliseconds(200));
                          return true;
                      }),
                  c.saved)
            << c.file;
        // In the second case a removal that ran too early would count 2 instead of 1. In the first
        // it would count 2 either way, and the file's contents checked below would give it away.
        EXPECT_EQ(removed.get(), c.removed) << c.file;
        EXPECT_TRUE(entries(2).empty()) << c.file;
        if (c.want) {
            EXPECT_EQ(readFile(dir.file(c.file)), c.want);
        }
    }
}

// A load that the stop gave up never took the file the operator wrote: neither the shutdown's save nor an edit writes
// the older list over it, and each such file is named once; the list's other files are written as before.
TEST_F(RipListTest, GivenUpLoad_LeavesItsFileToTheOperator) {
    // The middle line is a name, so loading this file needs a look-up that can be given up.
    const std::string edited = "1.1.1.1\nheld.example\n3.3.3.3\n";
    listTest::heldLookup names;
    names.release(); // the name answers at once
    struct Case {
        const char *name;
        bool dropped; // given up by the reload that prepared it, else by its look-up at the stop
    } cases[] = {{"look-up given up", false}, {"prepared load dropped", true}};
    for (const Case &c : cases) {
        const std::string file = dir.file("g.rip"), other = dir.file("other.rip");
        writeFile(file, "1.1.1.1\n");
        ripList::load(file, 0);
        writeFile(file, edited);
        logCapture log;
        if (c.dropped) {
            ripList::giveUpLoad(ripList::prepareLoad(file, 0));
        } else {
            // The flag is raised around the load alone; the saves and the edit below run with it
            // lowered.
            setKillFlag(1);
            ripList::load(file, 0);
            setKillFlag(0);
        }
        EXPECT_EQ(entries(0), std::vector<std::string>{"1.1.1.1;"}) << c.name;
        // This reports 1 although the file is left alone, while the edit below returns 0 and has
        // its added entry taken back.
        EXPECT_EQ(ripList::saveAtExit(file, 0), 1) << c.name;
        EXPECT_EQ(ripList::edit(
                      0, [&] { return file; }, [] { return ripList::add("2.2.2.2", 0, false) != 0; }),
                  0)
            << c.name;
        EXPECT_EQ(ripList::saveAtExit(other, 0), 1) << c.name;
        ripList::logFilesLeft();
        EXPECT_EQ(readFile(file), edited) << c.name;
        EXPECT_EQ(readFile(other), "1.1.1.1\n") << c.name;
        EXPECT_EQ(entries(0), std::vector<std::string>{"1.1.1.1;"}) << c.name;
        const std::string left = "WARN [RIP] `" + file + "' left as it is: its load was given up as the server stopped";
        std::vector<std::string> want{left, left};
        // Only the load under the kill flag abandons a look-up, and it does so before any save, so
        // its line comes first.
        if (!c.dropped)
            want.insert(want.begin(), "ERROR [MAIN] Name look-up of `held.example' given up as the server stops");
        EXPECT_EQ(log.finish(), want) << c.name;
        // Both cases use list 0 and the same file names, so the second has to start from a cleared
        // list.
        ripList::destroy();
    }
}
