/*
 * Checks how listFile::replaceFile puts new content in place of a list file when the name is a
 * plain file, a hard link or a symbolic link, and what it leaves in the folder. The main test is a
 * table: each case plants names in a fresh scratch folder, saves once, then compares each expected
 * name and the complete set of names. A second test uses the written hook to run a clear-up of
 * stale temporary files in the middle of a save. That hook is shared by the process and must be
 * reset after use.
 */
#include "access/listFile.h"

#include "config/configTestSupport.h"
#include "util/fileUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

using configTest::readFile;
using configTest::scratchDir;
using configTest::writeFile;

namespace {

// One name in a scratch folder: a symbolic link to link (a leading "/" stands for the folder itself, so that the
// link is absolute), else a hard link to the name hardOf, else a file holding content; a name with none of the three
// is absent.
struct node {
    const char *path;
    const char *link;
    const char *hardOf;
    const char *content;
};

std::string linkText(const scratchDir &dir, const std::string &link) {
    return link[0] == '/' ? dir.path() + link : link;
}

// Nodes are planted in the order listed. A hard link needs its file to exist already, so that file
// must come earlier in the list; a symbolic link may come before its target or have none.
void plant(const scratchDir &dir, const node &n) {
    const std::string path = dir.file(n.path);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    if (n.link)
        std::filesystem::create_symlink(linkText(dir, n.link), path);
    else if (n.hardOf)
        std::filesystem::create_hard_link(dir.file(n.hardOf), path);
    else if (n.content)
        writeFile(path, n.content);
}

// What a name is now, in the form of a node's fields: "-> " + link text, "= " + content, or "absent".
std::string describe(const std::string &path) {
    // symlink_status looks at the name itself, so a dangling link or a loop is still described as
    // a link.
    const auto status = std::filesystem::symlink_status(path);
    if (std::filesystem::is_symlink(status))
        return "-> " + std::filesystem::read_symlink(path).string();
    if (std::filesystem::is_regular_file(status))
        return "= " + readFile(path);
    // The text "other" equals nothing that wanted returns, so a folder standing where a file or
    // link is expected fails the comparison.
    return std::filesystem::exists(status) ? "other" : "absent";
}

// The field hardOf is not considered: a name made as a hard link is expected by its content, which
// is why the after lists give content for it.
std::string wanted(const scratchDir &dir, const node &n) {
    if (n.link)
        return "-> " + linkText(dir, n.link);
    if (n.content)
        return "= " + std::string(n.content);
    return "absent";
}

// Every name below the folder that is not a folder, links not followed.
std::vector<std::string> namesIn(const scratchDir &dir) {
    std::vector<std::string> names;
    // The link test comes first because is_directory follows links. A link to a folder would
    // otherwise be taken for a folder and left out of the names.
    for (const auto &e : std::filesystem::recursive_directory_iterator(dir.path()))
        if (e.is_symlink() || !e.is_directory())
            names.push_back(e.path().lexically_relative(dir.path()).string());
    std::sort(names.begin(), names.end());
    return names;
}

// Gives the text of the exception, or an empty string when the save succeeds. The two messages
// passed in tell at which stage it failed.
std::string replaced(const std::string &file, const std::vector<std::string> &lines) {
    try {
        listFile::replaceFile(file, lines, "open failed", "write failed");
    } catch (const std::exception &e) {
        return e.what();
    }
    return "";
}

} // namespace

TEST(ListFile, ReplaceFileWritesThroughLinksAndLeavesOnlyWhatItWrote) {
    const std::vector<std::string> edit{"1.1.1.1", "2.2.2.2"};
    const char *const editText = "1.1.1.1\n2.2.2.2\n";
    // The new content goes into the file at the end of the link chain, and the links stay as they
    // are. A plain file is replaced by a new one, not overwritten, so a second hard link keeps the
    // old content. An empty list removes a plain file, but behind a link it only empties the
    // target.
    struct Case {
        const char *name;
        const char *file; // the list file saved
        bool empty;       // the list saved has no lines (else edit)
        // Empty when the save must succeed. A loop of links or a missing folder gives "open
        // failed", as no temporary file can be made; a link to a folder gives "write failed", as a
        // folder cannot be replaced by a file.
        const char *thrown;
        // For the clear-up, the names that count are those of the file the link leads to, not of
        // the link. Beside t.ban, the regular files ending in ".tmp" and ".tmp-Ab12Cd" go, while
        // the shorter ".tmp-Ab12" and the leftover named after l.ban stay. A symbolic link at the
        // ".tmp" name stays too, and its target is untouched.
        std::vector<node> before;
        // A name that must be gone is left out, not listed without content, since each name listed
        // here is also expected in the folder.
        std::vector<node> after; // every name afterwards, and nothing else
    } cases[] = {
        {"plain file",
         "l.ban",
         false,
         "",
         {{"l.ban", nullptr, nullptr, "old\n"}},
         {{"l.ban", nullptr, nullptr, editText}}},
        {"absolute link",
         "l.ban",
         false,
         "",
         {{"shared/t.ban", nullptr, nullptr, "old\n"}, {"l.ban", "/shared/t.ban", nullptr, nullptr}},
         {{"shared/t.ban", nullptr, nullptr, editText}, {"l.ban", "/shared/t.ban", nullptr, nullptr}}},
        {"relative link from a folder",
         "lists/l.ban",
         false,
         "",
         {{"shared/t.ban", nullptr, nullptr, "old\n"}, {"lists/l.ban", "../shared/t.ban", nullptr, nullptr}},
         {{"shared/t.ban", nullptr, nullptr, editText}, {"lists/l.ban", "../shared/t.ban", nullptr, nullptr}}},
        {"chain of links, each relative to its own folder",
         "l.ban",
         false,
         "",
         {{"shared/t.ban", nullptr, nullptr, "old\n"},
          {"links/mid.ban", "../shared/t.ban", nullptr, nullptr},
          {"l.ban", "links/mid.ban", nullptr, nullptr}},
         {{"shared/t.ban", nullptr, nullptr, editText},
          {"links/mid.ban", "../shared/t.ban", nullptr, nullptr},
          {"l.ban", "links/mid.ban", nullptr, nullptr}}},
        {"dangling link: the file it names is made",
         "l.ban",
         false,
         "",
         {{"l.ban", "shared/new.ban", nullptr, nullptr}, {"shared/keep", nullptr, nullptr, "k"}},
         {{"l.ban", "shared/new.ban", nullptr, nullptr},
          {"shared/keep", nullptr, nullptr, "k"},
          {"shared/new.ban", nullptr, nullptr, editText}}},
        {"hard link: the other name keeps the old content",
         "l.ban",
         false,
         "",
         {{"l.ban", nullptr, nullptr, "old\n"}, {"other.ban", nullptr, "l.ban", nullptr}},
         {{"l.ban", nullptr, nullptr, editText}, {"other.ban", nullptr, nullptr, "old\n"}}},
        {"empty list, plain file: removed", "l.ban", true, "", {{"l.ban", nullptr, nullptr, "old\n"}}, {}},
        {"empty list, link: the file it names emptied",
         "l.ban",
         true,
         "",
         {{"shared/t.ban", nullptr, nullptr, "old\n"}, {"l.ban", "/shared/t.ban", nullptr, nullptr}},
         {{"shared/t.ban", nullptr, nullptr, ""}, {"l.ban", "/shared/t.ban", nullptr, nullptr}}},
        {"leftovers of killed saves of that file cleared, look-alikes kept",
         "l.ban",
         false,
         "",
         {{"shared/t.ban", nullptr, nullptr, "old\n"},
          {"l.ban", "shared/t.ban", nullptr, nullptr},
          {"shared/t.ban.tmp-Ab12Cd", nullptr, nullptr, "x"},
          {"shared/t.ban.tmp", nullptr, nullptr, "x"},
          {"shared/t.ban.tmp-Ab12", nullptr, nullptr, "x"},
          {"shared/t.ban.backup", nullptr, nullptr, "x"},
          {"shared/u.ban.tmp-Ab12Cd", nullptr, nullptr, "x"},
          {"l.ban.tmp-Ab12Cd", nullptr, nullptr, "x"}},
         {{"shared/t.ban", nullptr, nullptr, editText},
          {"l.ban", "shared/t.ban", nullptr, nullptr},
          {"shared/t.ban.tmp-Ab12", nullptr, nullptr, "x"},
          {"shared/t.ban.backup", nullptr, nullptr, "x"},
          {"shared/u.ban.tmp-Ab12Cd", nullptr, nullptr, "x"},
          {"l.ban.tmp-Ab12Cd", nullptr, nullptr, "x"}}},
        {"a link planted at the old temporary name is not written through",
         "l.ban",
         false,
         "",
         {{"l.ban", nullptr, nullptr, "old\n"},
          {"victim", nullptr, nullptr, "victim\n"},
          {"l.ban.tmp", "/victim", nullptr, nullptr}},
         {{"l.ban", nullptr, nullptr, editText},
          {"victim", nullptr, nullptr, "victim\n"},
          {"l.ban.tmp", "/victim", nullptr, nullptr}}},
        {"a loop of links names no file",
         "l.ban",
         false,
         "open failed",
         {{"l.ban", "m.ban", nullptr, nullptr}, {"m.ban", "l.ban", nullptr, nullptr}},
         {{"l.ban", "m.ban", nullptr, nullptr}, {"m.ban", "l.ban", nullptr, nullptr}}},
        {"link into a missing folder",
         "l.ban",
         false,
         "open failed",
         {{"l.ban", "nowhere/t.ban", nullptr, nullptr}},
         {{"l.ban", "nowhere/t.ban", nullptr, nullptr}}},
        {"link to a folder: nothing replaced",
         "l.ban",
         false,
         "write failed",
         {{"shared/inside", nullptr, nullptr, "in"}, {"l.ban", "shared", nullptr, nullptr}},
         {{"shared/inside", nullptr, nullptr, "in"}, {"l.ban", "shared", nullptr, nullptr}}},
    };
    for (const Case &c : cases) {
        scratchDir dir;
        for (const node &n : c.before)
            plant(dir, n);
        EXPECT_EQ(replaced(dir.file(c.file), c.empty ? std::vector<std::string>{} : edit), c.thrown) << c.name;
        std::vector<std::string> names;
        for (const node &n : c.after) {
            EXPECT_EQ(describe(dir.file(n.path)), wanted(dir, n)) << c.name << ": " << n.path;
            names.push_back(n.path);
        }
        std::sort(names.begin(), names.end());
        // Comparing the whole set of names catches what the single checks cannot: a temporary file
        // left behind, or a removed file that is still there.
        EXPECT_EQ(namesIn(dir), names) << c.name;
    }
}

namespace {

// The hook is a plain function without access to the test's variables, so it leaves its findings
// here.
std::vector<std::string> g_clearedWhileHeld;
bool g_heldExisted = false;

// Another save's clear-up (here or in another process) at the moment this save holds its temporary file.
void clearUpMeanwhile(const std::string &temporary) {
    // Cutting at the last ".tmp-" gives back the name of the file being saved: "l.ban.tmp-Ab12Cd"
    // becomes "l.ban". The clear-up is thus aimed at the very temporary file that the save is
    // using.
    g_clearedWhileHeld = fileUtil::removeStaleTemporaries(temporary.substr(0, temporary.rfind(".tmp-")));
    g_heldExisted = std::filesystem::exists(temporary);
}

} // namespace

TEST(ListFile, ReplaceFileKeepsItsTemporaryFromAnotherClearUp) {
    scratchDir dir;
    // The expected result is an empty list, so a placeholder is set first; if the hook never ran,
    // it would remain and fail the test.
    g_clearedWhileHeld = {"not run"};
    g_heldExisted = false;
    listFile::setWrittenHook(&clearUpMeanwhile);
    const std::string thrown = replaced(dir.file("l.ban"), {"1.1.1.1"});
    // Reset before any check, so that the hook does not run in the saves of later tests.
    listFile::setWrittenHook(nullptr);
    EXPECT_EQ(thrown, "");
    // The temporary file in use must survive although its name fits those cleared as leftovers in
    // the table above; otherwise the save would have nothing to put in place of the list file.
    EXPECT_TRUE(g_clearedWhileHeld.empty());
    EXPECT_TRUE(g_heldExisted);
    EXPECT_EQ(namesIn(dir), std::vector<std::string>{"l.ban"});
    EXPECT_EQ(readFile(dir.file("l.ban")), "1.1.1.1\n");
}
