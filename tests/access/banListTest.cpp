/*
 * Exercises the ban lists through their public calls: adding, matching and removing entries,
 * loading and saving list files, and the order between an edit, its save and a removal on another
 * thread. Lists are told apart by number but shared by the whole process, so the fixture empties
 * them before and after each test. Results are often compared as whole texts, whether entries,
 * saved bytes or captured log lines, so a changed message or separator fails a test. Several tests
 * need localhost to resolve to 127.0.0.1.
 */
#include "access/banList.h"

#include "config/configTestSupport.h"

#include "access/slowListFile.h"
#include "runtime/fileSizeLimit.h"
#include "util/fileUtil.h"
#include "util/globalUtils.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

using configTest::logCapture;
using configTest::readFile;
using configTest::scratchDir;
using configTest::writeFile;

namespace {

class BanListTest : public ::testing::Test {
protected:
    void SetUp() override { banList::destroy(); }
    void TearDown() override { banList::destroy(); }

    // The list's entries as "ip;mask;comment;resolvedIp".
    static std::vector<std::string> entries(int listId) {
        std::vector<banList::banEntry> out;
        banList::getEntries(out, listId);
        std::vector<std::string> texts;
        for (const auto &e : out)
            texts.push_back(e.ip + ";" + std::to_string(e.mask) + ";" + e.comment + ";" + e.resolvedIp);
        return texts;
    }

    scratchDir dir;
};

} // namespace

TEST_F(BanListTest, Find_CoversAddressesUnderEachEntrysOwnMask) {
    banList::add("10.1.2.0", 0, "", 0);
    banList::add("10.1.4.0", 255, "", 0);
    banList::add("10.1.5.0", 240, "", 0);
    banList::add("10.9.9.9", 255, "", 3);
    // A ban by name is found both by its own text and by the address it resolved to, which the two
    // true cases of list 7 check.
    banList::add("localhost", 255, "by name", 7);
    struct Case {
        const char *client;
        int listId;
        bool want;
    } cases[] = {
        {"10.1.2.77", 0, true},  {"10.1.2.255", 0, true},
        {"10.1.3.77", 0, false}, {"10.1.4.0", 0, true},
        {"10.1.4.1", 0, false},  {"10.1.5.15", 0, true},
        {"10.1.5.16", 0, false}, {"10.9.9.9", 0, false},
        {"10.9.9.9", 3, true},   {"10.1.2.77", 3, false},
        {"127.0.0.1", 7, true},  {"localhost", 7, true},
        {"127.0.0.2", 7, false}, {"no-such-host.invalid", 0, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(banList::find(c.client, c.listId), c.want) << c.client << " in list " << c.listId;
}

TEST_F(BanListTest, IsBanned_CountsOnlyEntriesWithTheSameMask) {
    banList::add("10.1.2.0", 0, "", 2);
    EXPECT_TRUE(banList::find("10.1.2.5", 2));
    EXPECT_FALSE(banList::isBanned("10.1.2.5", 255, 2));
    EXPECT_TRUE(banList::isBanned("10.1.2.5", 0, 2));
    EXPECT_FALSE(banList::isBanned("10.1.2.5", 0, 0));
    EXPECT_FALSE(banList::find("10.1.2.5", 0));
}

// The address is checked before the mask: the last case has both wrong and the message names the
// address. Minus one arrives as 4294967295 and is refused as it stands, not cut down to a byte,
// which would make it the valid mask 255.
TEST_F(BanListTest, Add_RefusesBadAddressesAndMasksWithExactTexts) {
    struct Case {
        const char *address;
        unsigned mask;
        const char *want;
    } cases[] = {
        {"0.0.0.0", 255, "[BAN] Invalid IP specified - `0.0.0.0'"},
        {"255.255.255.255", 255, "[BAN] Invalid IP specified - `255.255.255.255'"},
        {"no-such-host.invalid", 255, "[BAN] Invalid IP specified - `no-such-host.invalid'"},
        {"", 255, "[BAN] Invalid IP specified - `'"},
        // A line break or separator in the address would write further bans into the file.
        {"1.2.3.4\n5.6.7.8", 255, "[BAN] Invalid IP specified - `1.2.3.45.6.7.8'"}, // logged on one line
        {"1.2.3.4 ;0;x", 255, "[BAN] Invalid IP specified - `1.2.3.4 ;0;x'"},
        {"1.2.3.4", 256, "[BAN] Invalid MASK specified - `256'"},
        {"1.2.3.4", static_cast<unsigned>(-1), "[BAN] Invalid MASK specified - `4294967295'"},
        {"0.0.0.0", 256, "[BAN] Invalid IP specified - `0.0.0.0'"},
    };
    for (const Case &c : cases) {
        try {
            banList::add(c.address, c.mask, "", 0);
            ADD_FAILURE() << "no exception for " << c.address;
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(std::string(e.what()), c.want);
        }
    }
    // A refused add must throw before it stores anything, so the list is still empty after all the
    // cases.
    EXPECT_TRUE(entries(0).empty());
}

TEST_F(BanListTest, Add_KeepsResolvedAddressOfHostName) {
    // The host name stays as the entry's text, with the address found for it kept beside it; a
    // dotted address leaves that field empty.
    EXPECT_EQ(banList::add("localhost", 255, "c", 0), 1);
    banList::add("127.0.0.9", 255, "", 0);
    EXPECT_EQ(entries(0), (std::vector<std::string>{"localhost;255;c;127.0.0.1", "127.0.0.9;255;;"}));
}

TEST_F(BanListTest, Remove_TakesFirstMatchByTextResolvedTextOrLookup) {
    banList::add("1.1.1.1", 255, "a", 0);
    banList::add("1.1.1.1", 0, "b", 0);
    banList::add("localhost", 255, "c", 0);
    banList::add("127.0.0.1", 0, "d", 0);
    EXPECT_EQ(banList::remove("1.1.1.1", 0, 0, false), 1);
    EXPECT_EQ(banList::remove("1.1.1.1", 0, 0, false), 0);
    EXPECT_EQ(banList::remove("127.0.0.1", 255, 0, false), 1); // the host-name ban, by its resolved address
    EXPECT_EQ(banList::remove("localhost", 0, 0, false), 1);   // the dotted ban, by a name resolving to it
    EXPECT_EQ(banList::remove("9.9.9.9", 255, 0, false), 0);
    EXPECT_EQ(entries(0), (std::vector<std::string>{"1.1.1.1;255;a;"}));
}

TEST_F(BanListTest, Remove_AnyAddressTakesOneEntryAndRemoveListTakesAll) {
    for (const char *ip : {"1.1.1.1", "2.2.2.2", "3.3.3.3"})
        banList::add(ip, 255, "", 4);
    banList::add("9.9.9.9", 255, "", 0);
    // With the last argument true neither the empty address nor mask 0 is compared: the entries
    // all have mask 255, and the first one still goes. The same call on an empty list gives 0.
    EXPECT_EQ(banList::remove("", 0, 4, true), 1);
    EXPECT_EQ(entries(4), (std::vector<std::string>{"2.2.2.2;255;;", "3.3.3.3;255;;"}));
    EXPECT_EQ(banList::removeList(4), 2);
    EXPECT_TRUE(entries(4).empty());
    EXPECT_EQ(banList::remove("", 0, 4, true), 0);
    // The ban in list 0 shows that neither kind of removal reaches beyond the list number it was
    // given.
    EXPECT_EQ(entries(0), (std::vector<std::string>{"9.9.9.9;255;;"}));
}

TEST_F(BanListTest, File_LoadSaveLoadGivesTheSameBytes) {
    const std::string in = dir.file("in.ban");
    // The input mixes what a load must tolerate: a UTF-8 byte order mark, CR LF line ends, blanks
    // around a line, an empty mask, and a separator within a comment. Only the first two
    // separators split a line, so "a;b" stays whole as the comment, and the empty mask is read as
    // 0.
    writeFile(in, "\xEF\xBB\xBF"
                  "192.168.1.0;0;office network\r\n"
                  "  10.0.0.1;255;a;b  \n"
                  "1.2.3.4;;\n"
                  "localhost;240;by name\n");
    const std::string canonical = "192.168.1.0;0;office network\n10.0.0.1;255;a;b\n1.2.3.4;0;\nlocalhost;240;by name\n";
    logCapture log;
    EXPECT_EQ(banList::load(in, 5), 1);
    EXPECT_EQ(banList::save(dir.file("out.ban"), 5), 1);
    EXPECT_EQ(readFile(dir.file("out.ban")), canonical);
    // Without emptying the lists, the second load would find its four bans already there and log 0
    // instead of 4, and the second save would prove nothing about the file just read.
    banList::destroy();
    EXPECT_EQ(banList::load(dir.file("out.ban"), 5), 1);
    EXPECT_EQ(banList::save(dir.file("again.ban"), 5), 1);
    EXPECT_EQ(readFile(dir.file("again.ban")), canonical);
    EXPECT_FALSE(fileUtil::globMatches(dir.file("again.ban.tmp*")));
    EXPECT_EQ(log.finish(), (std::vector<std::string>{"INFO [BAN] Banned 4 IP's from sid=5 ban file",
                                                      "INFO [BAN] Banned 4 IP's from sid=5 ban file"}));
}

// Blank lines, including those made of spaces and tabs, are skipped without counting as errors, so
// the load still returns 1. They are not kept: saving over the same file writes the two bans
// alone.
TEST_F(BanListTest, Load_BlankLinesNoLongerLoseTheBansAfterThem) {
    const std::string file = dir.file("b.ban");
    writeFile(file, "1.1.1.1;255;a\n\n   \t\n2.2.2.2;0;b\n");
    EXPECT_EQ(banList::load(file, 0), 1);
    EXPECT_EQ(banList::save(file, 0), 1);
    EXPECT_EQ(readFile(file), "1.1.1.1;255;a\n2.2.2.2;0;b\n");
}

TEST_F(BanListTest, Load_LogsBadLinesAndGoesOnWithTheNext) {
    const std::string file = dir.file("bad.ban");
    writeFile(file, "1.2.3.4\n1.2.3.4;255\n1.2.3.4;-1;x\n1.2.3.4;300;x\nno-such-host.invalid;255;x\n"
                    "5.5.5.5;255;ok\n5.5.5.5;255;again\n");
    logCapture log;
    EXPECT_EQ(banList::load(file, 0), 0);
    EXPECT_EQ(log.finish(), (std::vector<std::string>{
                                "ERROR [BAN] Parse error in global ban file on line 1",
                                "ERROR [BAN] Parse error in global ban file on line 2",
                                "WARN [BAN] Line 3 of global ban list has been ignored (bad MASK)",
                                "WARN [BAN] Line 4 of global ban list has been ignored (bad MASK)",
                                "WARN [BAN] Line 5 of global ban list has been ignored (bad IP)",
                                "INFO [BAN] Banned 1 IP from global ban file",
                            }));
    EXPECT_EQ(entries(0), (std::vector<std::string>{"5.5.5.5;255;ok;"}));
}

TEST_F(BanListTest, Load_SameFileTwiceAddsNothingTheSecondTime) {
    const std::string file = dir.file("twice.ban");
    writeFile(file, "1.1.1.1;255;a\n");
    banList::load(file, 0);
    logCapture log;
    EXPECT_EQ(banList::load(file, 0), 1);
    // A load adds to the list instead of replacing it, and bans already present are not counted.
    // Finding nothing new is still a success.
    EXPECT_EQ(log.finish(), (std::vector<std::string>{"INFO [BAN] Banned 0 IP's from global ban file"}));
    EXPECT_EQ(entries(0).size(), 1u);
}

TEST_F(BanListTest, Load_LongLineArrivesAsTwoPiecesAndCountsAsTwoLines) {
    const std::string file = dir.file("long.ban");
    const std::string first = "1.2.3.4;255;" + std::string(5000 - 12, 'x');
    writeFile(file, first + "\n9.9.9.9;255;z\n");
    logCapture log;
    EXPECT_EQ(banList::load(file, 0), 0);
    EXPECT_EQ(log.finish(), (std::vector<std::string>{"ERROR [BAN] Parse error in global ban file on line 2",
                                                      "INFO [BAN] Banned 2 IP's from global ban file"}));
    const std::vector<std::string> got = entries(0);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], "1.2.3.4;255;" + std::string(4095 - 12, 'x') + ";");
    EXPECT_EQ(got[1], "9.9.9.9;255;z;");
}

// An empty file name is reported, whereas a file that does not exist writes nothing to the log;
// both return 0.
TEST_F(BanListTest, Load_EmptyNameIsAnErrorAndMissingFileIsSilent) {
    logCapture log;
    EXPECT_EQ(banList::load("", 4), 0);
    EXPECT_EQ(banList::load(dir.file("missing.ban"), 0), 0);
    EXPECT_EQ(log.finish(), (std::vector<std::string>{"ERROR [BAN] No sid=4 ban file"}));
}

// Each break character becomes its own blank, so CR LF gives two. Left in, the break would end the
// line early and the rest of the comment would be read as a ban line of its own.
TEST_F(BanListTest, Save_CommentLineBreaksBecomeBlanks) {
    banList::add("1.2.3.4", 255, "a\r\nb", 0);
    EXPECT_EQ(banList::save(dir.file("c.ban"), 0), 1);
    EXPECT_EQ(readFile(dir.file("c.ban")), "1.2.3.4;255;a  b\n");
}

TEST_F(BanListTest, Save_EmptyListRemovesTheFile) {
    const std::string file = dir.file("gone.ban");
    writeFile(file, "1.1.1.1;255;old\n");
    // The ban in list 1 shows that emptiness is judged for the list being saved, not for all of
    // them. Saving again when the file is already gone also succeeds.
    banList::add("2.2.2.2", 255, "", 1);
    EXPECT_EQ(banList::save(file, 0), 1);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(banList::save(file, 0), 1);
}

// Three saves fail at different steps: creating the temporary file, replacing the target, and
// writing the content. Each must return 0, log one error and leave what was there before, with no
// temporary file beside it.
TEST_F(BanListTest, Save_FailureLeavesTheOldFileWholeAndIsReported) {
    const std::string file = dir.file("kept.ban");
    writeFile(file, "1.1.1.1;255;old\n");
    const std::string link = dir.file("link.ban");
    std::filesystem::create_symlink("nowhere/kept.ban", link); // the temporary file cannot be created there
    banList::add("2.2.2.2", 255, "new", 0);
    const std::string target = dir.file("target");
    std::filesystem::create_directories(target + "/inside"); // a directory cannot be replaced by the file
    logCapture log;
    EXPECT_EQ(banList::save(link, 0), 0);
    EXPECT_EQ(banList::save(target, 0), 0);
    {
        logTest::fileSizeLimit full(8); // a write fails part-way
        EXPECT_EQ(banList::save(file, 0), 0);
    }
    EXPECT_EQ(log.finish(), (std::vector<std::string>{
                                "ERROR [BAN] Could not open global ban file `" + link + "' for writing",
                                "ERROR [BAN] I/O error writing global ban file",
                                "ERROR [BAN] I/O error writing global ban file",
                            }));
    EXPECT_EQ(std::filesystem::read_symlink(link), "nowhere/kept.ban");
    EXPECT_EQ(readFile(file), "1.1.1.1;255;old\n");
    EXPECT_FALSE(fileUtil::globMatches(file + ".tmp*"));
    EXPECT_TRUE(std::filesystem::is_directory(target + "/inside"));
    EXPECT_FALSE(fileUtil::globMatches(target + ".tmp*"));
}

TEST_F(BanListTest, Save_AdmissionDoesNotWaitForTheWrite) {
    // Save and find both use list 0, so a lock on the list held throughout the write would keep
    // the find waiting.
    banList::add("10.0.0.1", 255, "", 0);
    const std::string file = dir.file("slow.ban");
    EXPECT_TRUE(
        listTest::probeEndsWhileSaveWrites([&] { banList::save(file, 0); }, [] { banList::find("10.0.0.2", 0); }));
}

TEST_F(BanListTest, Load_UnreadableFileIsAnError) {
    const std::string folder = dir.file("folder.ban");
    std::filesystem::create_directory(folder); // opens, but every read fails
    logCapture log;
    EXPECT_EQ(banList::load(folder, 2), 0);
    EXPECT_EQ(log.finish(), (std::vector<std::string>{"ERROR [BAN] Could not read sid=2 ban file `" + folder + "'"}));
}

// edit runs the change, saves the list to the file named by the first callback, and puts the old
// entries back if that save fails. A removal started in the middle must wait for all of this. In
// the first case it then finds both bans and the file holds both; in the second the added ban has
// been taken back, so it finds one.
TEST_F(BanListTest, RemoveList_WaitsForAnEditOfTheListAndItsSave) {
    // A plain file where the second case needs a folder makes that save fail.
    writeFile(dir.file("plain"), "a file, not a folder");
    struct Case {
        const char *file; // where the edit saves
        int saved;
        int removed;      // the entries the removal found: the edit's, or those its failed save put back
        const char *want; // the file afterwards, or null when the save failed
    } cases[] = {
        {"s2.ban", 1, 2, "1.1.1.1;255;\n2.2.2.2;255;\n"},
        {"plain/s2.ban", 0, 1, nullptr},
    };
    for (const Case &c : cases) {
        banList::add("1.1.1.1", 255, "", 2);
        // Declared outside the callback on purpose: the future of std::async waits in its
        // destructor. Local to the callback, it would wait for a removal that itself waits for the
        // edit to end, and neither would finish.
        std::future<int> removed;
        EXPECT_EQ(banList::edit(
                      2, [&] { return dir.file(c.file); },
                      [&] {
                          banList::add("2.2.2.2", 255, "", 2);
                          removed = std::async(std::launch::async, [] { return banList::removeList(2); });
                          // A removal that does not wait for the edit is done by now.
                          removed.wait_for(std::chrono::milliseconds(200));
                          return true;
                      }),
                  c.saved)
            << c.file;
        EXPECT_EQ(removed.get(), c.removed) << c.file;
        EXPECT_TRUE(entries(2).empty()) << c.file;
        if (c.want) {
            EXPECT_EQ(readFile(dir.file(c.file)), c.want);
        }
    }
}

// A ban load that the stop gave up never took the operator's file: the shutdown's save leaves it and names it.
TEST_F(BanListTest, GivenUpLoad_LeavesItsFileToTheOperator) {
    const std::string file = dir.file("g.ban"), edited = "10.0.0.1;255;old\nheld.example;255;new\n";
    writeFile(file, "10.0.0.1;255;old\n");
    banList::load(file, 0);
    // Memory holds one ban and the edited file two, so a save from memory at exit would lose the
    // operator's new line.
    writeFile(file, edited);
    logCapture log;
    // The flag is already set when the load asks for the name, so the look-up is refused at once
    // and no heldLookup is needed.
    setKillFlag(1);
    banList::load(file, 0);
    setKillFlag(0);
    // Leaving the file alone counts as success here; the warning comes from logFilesLeft.
    EXPECT_EQ(banList::saveAtExit(file, 0), 1);
    banList::logFilesLeft();
    EXPECT_EQ(readFile(file), edited);
    EXPECT_EQ(log.finish(),
              (std::vector<std::string>{"ERROR [MAIN] Name look-up of `held.example' given up as the server stops",
                                        "WARN [BAN] `" + file +
                                            "' left as it is: its load was given up as the server stopped"}));
}
