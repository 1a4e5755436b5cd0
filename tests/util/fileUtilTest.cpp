/*
 * Exercises the file helpers on real files inside a temporary directory that the fixture makes for
 * each test. Several tests change the working directory to see how relative paths and patterns
 * resolve, so the fixture saves it first and puts it back last. Loader failures are compared by
 * their exact exception text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <unistd.h>

#include "util/fileUtil.h"

namespace {

// A fresh directory per test, removed afterwards; the working directory is restored as well.
class FileUtilTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/cv_fileutil_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        m_oldCwd = std::filesystem::current_path();
    }
    void TearDown() override {
        // Step out of m_dir before deleting it, or the process would be left in a directory that
        // no longer exists.
        std::filesystem::current_path(m_oldCwd);
        std::filesystem::remove_all(m_dir);
    }
    std::string path(const std::string &name) const { return m_dir + "/" + name; }
    std::string write(const std::string &name, const std::string &contents) const {
        // The temporary stream closes at the end of this statement, so the contents are on file
        // before the path is handed back.
        std::ofstream(path(name), std::ios::binary) << contents;
        return path(name);
    }
    std::string m_dir;
    std::filesystem::path m_oldCwd;
};

// Takes a plain function pointer so that both loaders fit. Only std::runtime_error is caught;
// another exception type escapes and fails the test.
std::string loadError(std::string (*load)(const std::string &), const std::string &arg) {
    try {
        load(arg);
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "<nothing thrown>";
}

// The expected lists are in name order, so sorting both keeps the tests independent of the order
// in which matches are returned.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

} // namespace

TEST_F(FileUtilTest, WorkingDirectoryEndsInExactlyOneSlash) {
    // The root path is already a slash, so it must not gain a second one, while m_dir has none and
    // must gain one.
    ASSERT_EQ(chdir("/"), 0);
    EXPECT_EQ(fileUtil::getCurrentWorkingDirectory(), "/");
    ASSERT_EQ(chdir(m_dir.c_str()), 0);
    EXPECT_EQ(fileUtil::getCurrentWorkingDirectory(), m_dir + "/");
}

TEST_F(FileUtilTest, StatQueriesTellFilesDirectoriesAndMissingPaths) {
    const std::string file = write("a.txt", "hello");
    EXPECT_TRUE(fileUtil::fileExists(file));
    EXPECT_TRUE(fileUtil::isRegularFile(file));
    EXPECT_EQ(fileUtil::fileSize(file), 5);

    EXPECT_TRUE(fileUtil::fileExists(m_dir));
    EXPECT_FALSE(fileUtil::isRegularFile(m_dir));

    EXPECT_FALSE(fileUtil::fileExists(path("missing")));
    EXPECT_FALSE(fileUtil::isRegularFile(path("missing")));
    // A size of 0 does not show that a file exists, because a missing path gives 0 too.
    EXPECT_EQ(fileUtil::fileSize(path("missing")), 0);
}

TEST_F(FileUtilTest, DirectoryFileListPlacesRelativePatterns) {
    write("a.conf", "");
    write("b.conf", "");
    write("c.txt", "");
    ASSERT_EQ(chdir(m_dir.c_str()), 0);
    // The last component of m_dir, so that "../" + leaf leads from the working directory back into
    // it.
    const std::string leaf = std::filesystem::path(m_dir).filename();

    // With an empty directory argument the pattern is looked up under "./", and that prefix stays
    // in the results.
    EXPECT_EQ(sorted(fileUtil::directoryFileList("*.conf", "")), (std::vector<std::string>{"./a.conf", "./b.conf"}));
    EXPECT_EQ(sorted(fileUtil::directoryFileList("*.conf", m_dir + "/")),
              (std::vector<std::string>{m_dir + "/a.conf", m_dir + "/b.conf"}));
    // A pattern that starts with "../" ignores the directory argument, as does the absolute one
    // below; otherwise "/nowhere/" would make both lists empty.
    EXPECT_EQ(fileUtil::directoryFileList("../" + leaf + "/c.txt", "/nowhere/"),
              (std::vector<std::string>{"../" + leaf + "/c.txt"}));
    EXPECT_EQ(fileUtil::directoryFileList(m_dir + "/c.txt", "/nowhere/"), (std::vector<std::string>{m_dir + "/c.txt"}));
    EXPECT_TRUE(fileUtil::directoryFileList("", m_dir + "/").empty());
    EXPECT_TRUE(fileUtil::directoryFileList("*.none", m_dir + "/").empty());

    EXPECT_TRUE(fileUtil::globMatches(m_dir + "/*.conf"));
    EXPECT_FALSE(fileUtil::globMatches(m_dir + "/*.none"));
}

TEST(FileUtil, ConvertOSFilePathDelimiterTurnsBackslashesIntoSlashes) {
    struct Case {
        const char *in;
        const char *want;
        bool changed;
    } cases[] = {
        {"a\\b\\c.txt", "a/b/c.txt", true},
        {"\\\\server\\share", "//server/share", true},
        {"a/b/c.txt", "a/b/c.txt", false},
        {"", "", false},
    };
    for (const Case &c : cases) {
        std::string p = c.in;
        EXPECT_EQ(fileUtil::convertOSFilePathDelimiter(p), c.changed) << c.in;
        EXPECT_EQ(p, c.want) << c.in;
    }
}

TEST_F(FileUtilTest, LoadersReturnTheWholeFileBytes) {
    // The length of 15 keeps the NUL in the middle and also takes in the literal's own terminator,
    // so the file ends in a zero byte as well.
    const std::string contents("line1\nbin\0ary\xff", 15);
    const std::string file = write("data.bin", contents);
    EXPECT_EQ(fileUtil::loadFile(file), contents);
    EXPECT_EQ(loadLocalFile(file), contents);
}

TEST_F(FileUtilTest, LoadFileNamesTheFaultAndLoadLocalFileGivesEmpty) {
    EXPECT_EQ(loadError(fileUtil::loadFile, ""), "File name is empty");
    EXPECT_EQ(loadError(fileUtil::loadFile, path("missing")), "Failed to open " + path("missing"));
    // An empty result from loadLocalFile can mean a missing file or an empty one; loadFile throws
    // for the missing one.
    EXPECT_EQ(loadLocalFile(path("missing")), "");
    EXPECT_EQ(loadLocalFile(write("empty", "")), "");
    // Reads the file that the previous line created, so the two must stay in this order.
    EXPECT_EQ(fileUtil::loadFile(path("empty")), "");
}

TEST_F(FileUtilTest, FileBeyondTwoGigabytesHasItsTrueSizeAndIsRefused) {
    // Sparse, so it costs no disk space.
    const std::string big = path("big.bin");
    { std::ofstream create(big); }
    // 2147483648, one more than a signed 32-bit integer holds. The cast comes before the shift so
    // that the shift is done in 64 bits.
    const int64_t size = int64_t(1) << 31;
    ASSERT_EQ(truncate(big.c_str(), size), 0);

    EXPECT_EQ(fileUtil::fileSize(big), size);
    // Here loadLocalFile throws as well, although it answers a missing file with an empty string.
    EXPECT_EQ(loadError(loadLocalFile, big), "File too large to load: " + big);
    EXPECT_EQ(loadError(fileUtil::loadFile, big), "File too large to load: " + big);
}

TEST_F(FileUtilTest, FopenAndUnlinkPassThePlatformResults) {
    const std::string file = write("x", "1");
    FILE *f = fileUtil::fopen(file, "rb");
    ASSERT_NE(f, nullptr);
    fclose(f);
    EXPECT_EQ(fileUtil::fopen(path("missing"), "rb"), nullptr);
    // Read errno straight after the failing call, since a library call placed in between could
    // overwrite it.
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(fileUtil::unlink(file), 0);
    EXPECT_EQ(fileUtil::unlink(file), -1);
    EXPECT_FALSE(fileUtil::fileExists(file));
}
