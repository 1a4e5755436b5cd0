/*
 * Checks how config::chooseConfigFile lists the config files of the working folder, reads an
 * answer from a stream and returns a code. The fixture moves into a scratch folder before a test
 * and back afterwards; writeFile fills that folder, and choose() feeds the input and captures the
 * log. A result of 1 means a listed file was loaded, 2 a setup mode, -2 leaving, -1 nothing to
 * list, and 0 no answer or daemon mode.
 */
#include "config/configChooser.h"
#include "config/config.h"

#include "configTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <unistd.h>

using configTest::logCapture;
using configTest::scratchDir;
using configTest::writeFile;

namespace {

// Runs each test inside its own scratch folder, as the chooser lists the working folder.
class ConfigChooser : public ::testing::Test {
protected:
    void SetUp() override {
        char cwd[4096];
        ASSERT_NE(::getcwd(cwd, sizeof(cwd)), nullptr);
        previous = cwd;
        ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    }
    // daemonMode is global, so it is reset here or later tests would take the silent path. The
    // folder is left before the dir member is destroyed, which happens after this runs.
    void TearDown() override {
        daemonMode = false;
        ASSERT_EQ(::chdir(previous.c_str()), 0);
    }

    // The chooser's answer to the given standard input, with the lines it logged.
    int choose(config &c, const std::string &input, std::vector<std::string> &lines) {
        std::istringstream in(input);
        logCapture log;
        const int result = c.chooseConfigFile(in);
        lines = log.finish();
        return result;
    }

    scratchDir dir;
    std::string previous;
};

const std::vector<std::string> header = {
    "INFO ",
    "INFO [CONFIG] Choose one of the listed config file(s) to load or",
    "INFO [CONFIG] enter `s' to enable the setup mode for the OSVA or",
    "INFO [CONFIG] enter `b' to enable the builder mode for the OSVA or",
    "INFO [CONFIG] enter `x' to close this instance of the OSVA:",
    "INFO [CONFIG] Note: Press `Enter' after choosing the config file.",
};

const char invalidAnswer[] =
    "ERROR [CONFIG] You have entered an invalid option. Please enter a number matching the config file required.";

} // namespace

TEST_F(ConfigChooser, EmptyFolderGivesMinusOneWithoutReading) {
    writeFile("notes.txt", "portbase=1\n");
    config c;
    std::istringstream in("0\n");
    EXPECT_EQ(c.chooseConfigFile(in), -1);
    // Position 0 shows that the waiting answer was left in the stream.
    EXPECT_EQ(in.tellg(), 0);
}

TEST_F(ConfigChooser, ListsFilesRefusesBadAnswersAndLoadsTheChosenOne) {
    writeFile("old.ini", "portbase=7000\n");
    config c;
    std::vector<std::string> lines;
    // q is no listed choice and 9 lies beyond the single file, so each logs one error before 0
    // picks old.ini.
    EXPECT_EQ(choose(c, "q 9 0\n", lines), 1);
    std::vector<std::string> expected = header;
    expected.insert(expected.end(), {"INFO ", "INFO [CONFIG]  [0]  :  old.ini [v1 config file]", "INFO ", invalidAnswer,
                                     invalidAnswer});
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(c.portbase(), 7000);
    EXPECT_EQ(c.confFileName(), "./old.ini");
}

TEST_F(ConfigChooser, ShowsAtMostTenFilesAndReadsOnlyTheFirstCharacter) {
    for (int i = 0; i < 12; ++i)
        writeFile("f" + std::to_string(i) + ".conf", "portbase=" + std::to_string(7000 + i) + "\n");
    const std::vector<std::string> files = configChooser::candidateFiles();
    ASSERT_EQ(files.size(), 12u);
    config c;
    std::vector<std::string> lines;
    // Only the 1 of 10 counts, so this picks files[1] and not the eleventh file.
    EXPECT_EQ(choose(c, "10\n", lines), 1);
    EXPECT_EQ(c.confFileName(), files[1]);
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "INFO [CONFIG]       Only the first 10 config files detected will be shown."),
              1);
    // After the header come two lines, ten rows and one closing line, 13 in all, so the rows run
    // from offset 2 to offset 11.
    EXPECT_EQ(lines[header.size() + 2], "INFO [CONFIG]  [0]  :  " + files[0].substr(2));
    EXPECT_EQ(lines[header.size() + 11], "INFO [CONFIG]  [9]  :  " + files[9].substr(2));
    EXPECT_EQ(lines.size(), header.size() + 13);
}

TEST_F(ConfigChooser, LettersChooseModesOrLeaving) {
    writeFile("new.conf", "portbase=7000\n");
    struct Case {
        const char *input;
        int result;
        std::vector<std::string> tail;
    };
    // End of input gives 0. For nope, a single error covers the whole word, after which the input
    // ends.
    const Case cases[] = {
        {"x\n", -2, {}},
        {"setup\n",
         2,
         {"INFO [CONFIG] Entering setup mode. Open 127.0.0.1:8000/setup in a",
          "INFO [CONFIG] browser on the same machine the OSVA is started on."}},
        {"b\n",
         2,
         {"INFO [CONFIG] Entering setup mode. Open 127.0.0.1:8000/builder in",
          "INFO [CONFIG] a browser on the same machine the OSVA is started on."}},
        {"", 0, {}},
        {"nope", 0, {invalidAnswer}},
    };
    for (const Case &k : cases) {
        config c;
        std::vector<std::string> lines;
        EXPECT_EQ(choose(c, k.input, lines), k.result) << k.input;
        ASSERT_GE(lines.size(), header.size() + 3);
        EXPECT_EQ(lines[header.size() + 1], "INFO [CONFIG]  [0]  :  new.conf");
        EXPECT_EQ(std::vector<std::string>(lines.begin() + header.size() + 3, lines.end()), k.tail) << k.input;
        // 8000 is the default portbase, so no case loaded new.conf.
        EXPECT_EQ(c.portbase(), 8000);
    }
}

TEST_F(ConfigChooser, DaemonLoadsTheDefaultFileSilently) {
    writeFile("other.conf", "portbase=7100\n");
    writeFile("cv_serv.conf", "portbase=7200\n");
    // In daemon mode the answer 0 does not select from the list: cv_serv.conf is loaded, and the
    // result is 0 instead of 1.
    daemonMode = true;
    config c;
    std::vector<std::string> lines;
    EXPECT_EQ(choose(c, "0\n", lines), 0);
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(c.portbase(), 7200);
}
