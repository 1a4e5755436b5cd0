/*
 * Exercises config::load on small files in scratch folders and compares stored values, stream ids
 * and queued log messages with exact expectations. Messages are queued in reading order, and the
 * tests read them back through pendingLogMessages(). The large fixture puts many awkward lines
 * into a main file and an included file, because line numbers and the $ substitution depend on the
 * order of lines. The remaining tests use fresh config objects for the log switch, relay settings,
 * stream 1, unreadable files, include depth and long lines.
 */
#include "config/config.h"

#include "configTestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

using configTest::scratchDir;
using configTest::writeFile;

namespace {

// One main file holding the awkward cases, plus an included file that tries to include the main file again.
class ConfigReaderFixture : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directory(dir.file("conf.d"));
        main = dir.file("main.conf");
        included = dir.file("conf.d/a.conf");
        // The expected messages quote these line numbers, so adding or removing a line shifts each
        // later one. unique has to stand before the lines that use $, as the substitution takes
        // the value known at that point.
        writeFile(main, "\xEF\xBB\xBFmaxuser=64\n"          // 1: byte order mark dropped
                        "; comment\n"                       // 2
                        "   # indented comment\n"           // 3
                        "[section]\n"                       // 4
                        "\n"                                // 5
                        "  PortBase = 8010  \r\n"           // 6
                        "portbase_x=1\n"                    // 7
                        "streampath_3=live\n"               // 8
                        "streampath_4=/stats/x\n"           // 9
                        "streampath_5=/7x\n"                // 10
                        "streampath_6=/seven\n"             // 11
                        "foo_7=1\n"                         // 12
                        "autodumpsourcetime=40\n"           // 13
                        "streamautodumpsourcetime_3 = 15\n" // 14
                        "useicy=1\n"                        // 15
                        "x\n"                               // 16
                        "  password secret\n"               // 17
                        "streampath_2147483648=/big\n"      // 18
                        "streampath_-1=/neg\n"              // 19
                        "streampath_0=/zero\n"              // 20
                        "w3cenable=No\n"                    // 21
                        "redirecturl=example.com/away\n"    // 22
                        "unique=abc\n"                      // 23
                        "logfile=/var/log/$.log\n"          // 24
                        "banfile=C:\\bans\\$.ban\n"         // 25
                        "include=conf.d/*.conf\n"           // 26
                        "include=main.conf\n"               // 27
                        "ripfile=$.rip\n"                   // 28
                        "hidestats=1\n"                     // 29
                        "relayserver=10.0.0.5\n"            // 30
                        "relayport=8002\n"                  // 31
                        "\xEF\xBB\xBF#x=1\n"                // 32: not a comment
                        "streamadminpassword_9 hunter2\n"   // 33
                        "streampath_2147483647=/last\n"     // 34
                        "ypdevkey DEVKEYSECRET\n");         // 35
        // The substitution is inherited on entry and restored on return: $.w3c becomes abc.w3c,
        // $.mp3 after unique=zzz becomes zzz.mp3, and ripfile back in the main file still gives
        // abc.rip.
        writeFile(included, "streamw3clog_3=$.w3c\n"        // 1: sees the including file's substitution
                            "unique=zzz\n"                  // 2: changes only this file's substitution
                            "streamintrofile_3=$.mp3\n"     // 3
                            "include=" +
                                main + "\n"); // 4: already being read
    }

    scratchDir dir;
    std::string main;
    std::string included;
};

} // namespace

TEST_F(ConfigReaderFixture, QueuesExactMessagesAndStoresTranslatedValues) {
    config c;
    ASSERT_TRUE(c.load(main, true));
    const std::string m = " of " + main + " -> ";
    const std::vector<std::string> expected = {
        "[CONFIG] Invalid item on line 7" + m + "`portbase_x'",
        "[CONFIG] Ignoring streampath_4=/stats/x as this contains a reserved path.",
        "[CONFIG] Ignoring streampath_5=/7x as this contains a reserved path.",
        "[CONFIG] Invalid item on line 12" + m + "`foo'",
        "[CONFIG] Deprecated statement found on line 13" + m + "change autodumpsourcetime_1=40 to autodumptime_1=40",
        "[CONFIG] Deprecated statement found on line 14" + m +
            "change streamautodumpsourcetime_3=15 to streamautodumptime_3=15",
        "[CONFIG] Invalid item on line 15" + m + "`useicy'",
        "[CONFIG] Remove this item or use the newer 'disableicy' option as required.",
        "[CONFIG] Invalid statement on line 16" + m + "`x'",
        "[CONFIG] Invalid statement on line 17" + m + "`  password****'",
        "[CONFIG] Invalid item on line 18" + m + "`streampath_2147483648'",
        "[CONFIG] Invalid item on line 19" + m + "`streampath_-1'",
        "[CONFIG] Invalid item on line 20" + m + "`streampath_0'",
        "[CONFIG] Skipping include of `" + main + "' on line 4 of " + included + " as that file is already being read.",
        "[CONFIG] Skipping include of `" + dir.path() + "/main.conf' on line 27 of " + main +
            " as that file is already being read.",
        "[CONFIG] Invalid item on line 32" + m + "`#x'",
        "[CONFIG] Invalid statement on line 33" + m + "`streamadminpassword****'",
        "[CONFIG] Invalid statement on line 35" + m + "`ypdevkey****'",
    };
    EXPECT_EQ(c.pendingLogMessages(), expected);

    EXPECT_EQ(c.maxuser(), 64u);
    EXPECT_EQ(c.portbase(), 8010);
    EXPECT_EQ(c.streampath(3), "/live");
    EXPECT_EQ(c.streampath(4), "");
    // A refused path still marks the option as set, with an empty value, so streampath_isSet()
    // alone does not prove a usable path.
    EXPECT_TRUE(c.streampath_isSet(4));
    EXPECT_EQ(c.streampath(5), "");
    EXPECT_EQ(c.streampath(6), "/seven");
    EXPECT_EQ(c.streampath(config::maxStreamId), "/last");
    // The old names are reported yet still take effect, under the new names autodumptime and
    // streamautodumptime.
    EXPECT_EQ(c.autodumptime(), 40);
    EXPECT_EQ(c.streamautodumptime(3), 15);
    EXPECT_FALSE(c.w3cenable());
    EXPECT_EQ(c.redirecturl(), "http://example.com/away");
    EXPECT_EQ(c.logfile(), "/var/log/abc.log");
    // Backslashes become slashes in addition to the $ substitution.
    EXPECT_EQ(c.banfile(), "C:/bans/abc.ban");
    EXPECT_EQ(c.streamw3clog(3), "abc.w3c");
    EXPECT_EQ(c.streamintrofile(3), "zzz.mp3");
    EXPECT_EQ(c.ripfile(), "abc.rip");
    EXPECT_EQ(c.hidestats(), "stats");
    EXPECT_EQ(c.streamrelayurl(1), "http://10.0.0.5:8002");
    EXPECT_EQ(c.include(), "");
    EXPECT_EQ(c.confFileName(), main);

    // Every valid suffix defined its stream, even on a refused path or an unknown name; bad suffixes defined none.
    std::vector<std::size_t> ids;
    for (const auto &e : c.m_streamid.entries()) {
        ids.push_back(e.first);
        EXPECT_EQ(e.second, e.first);
    }
    // foo_7 accounts for 7, although foo is not an option. Stream 1 has an entry too, yet that is
    // not the same as being configured, as the next check shows.
    EXPECT_EQ(ids, (std::vector<std::size_t>{1, 3, 4, 5, 6, 7, config::maxStreamId}));
    EXPECT_FALSE(c.streamOneConfigured());
}

TEST(ConfigReader, LogSwitchFollowsTheLogFileLine) {
    struct Case {
        const char *content;
        bool log;
    };
    // NONE, /dev/NULL and an empty name each switch logging off. In these cases log=0 takes effect
    // only beside a logfile line; without one, log() is still true.
    const Case cases[] = {
        {"logfile=NONE\n", false},     {"logfile=/dev/NULL\n", false},    {"logfile=\n", false},
        {"log=0\nportbase=1\n", true}, {"log=0\nlogfile=x.log\n", false}, {"logfile=x.log\n", true},
    };
    for (const Case &k : cases) {
        scratchDir dir;
        writeFile(dir.file("c.conf"), k.content);
        config c;
        ASSERT_TRUE(c.load(dir.file("c.conf"), true));
        EXPECT_EQ(c.log(), k.log) << k.content;
    }
}

TEST(ConfigReader, OldRelayLinesBecomeStreamOnesRelayUrl) {
    struct Case {
        const char *content;
        const char *url;
    };
    // The port falls back to 80, and neither a scheme already in the server nor a colon already in
    // the port is doubled. A port without a server gives no URL.
    const Case cases[] = {
        {"relayserver=10.0.0.5\nrelayport=8002\n", "http://10.0.0.5:8002"},
        {"relayserver=10.0.0.5\n", "http://10.0.0.5:80"},
        {"relayserver=http://h.example\nrelayport=:9\n", "http://h.example:9"},
        {"relayport=8002\n", ""},
    };
    for (const Case &k : cases) {
        scratchDir dir;
        writeFile(dir.file("c.conf"), k.content);
        config c;
        c.load(dir.file("c.conf"), true);
        EXPECT_EQ(c.streamrelayurl(1), k.url) << k.content;
        EXPECT_TRUE(c.pendingLogMessages().empty());
        EXPECT_FALSE(c.streamOneConfigured());
    }
}

TEST(ConfigReader, OnlyPerStreamOptionsConfigureStreamOne) {
    // A global switch whose name begins with "stream" addresses no stream: were it to define stream 1, turning on
    // a debug log would let sources onto stream 1 while requirestreamconfigs admits only configured streams.
    scratchDir dir;
    writeFile(dir.file("c.conf"), "streamdatadebug=1\n");
    config c;
    c.load(dir.file("c.conf"), true);
    EXPECT_TRUE(c.streamdatadebug());
    EXPECT_FALSE(c.streamOneConfigured());
    EXPECT_TRUE(c.m_streamid.entries().empty());

    // The view must hold just stream 2; a stream 1 entry here would mean that streamdatadebug had
    // defined it.
    writeFile(dir.file("d.conf"), "requirestreamconfigs=1\nstreamid_2=2\nstreamdatadebug=1\n");
    config d;
    d.load(dir.file("d.conf"), true);
    const auto streams = d.getStreamConfigs(true);
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams.begin()->first, 2u);
}

TEST(ConfigReader, StreamLinesWithoutSuffixConfigureStreamOne) {
    scratchDir dir;
    // A line without a suffix stands for stream 1, and even an empty path configures it: the path
    // reads back as / and the id as 1.
    writeFile(dir.file("c.conf"), "streampath=\nportbase=9000\n");
    config c;
    c.load(dir.file("c.conf"), true);
    EXPECT_TRUE(c.streamOneConfigured());
    EXPECT_EQ(c.streampath(1), "/");
    EXPECT_EQ(c.streamid(1), 1u);
}

TEST(ConfigReader, MissingFileAndSetupNamesReadNothing) {
    config c;
    EXPECT_FALSE(c.load("/nonexistent/cv.conf", true));
    EXPECT_EQ(c.pendingLogMessages(),
              (std::vector<std::string>{"[CONFIG] Could not find `/nonexistent/cv.conf' - looking for config file to "
                                        "load..."}));
    EXPECT_TRUE(c.log());

    config s;
    // setup is a mode name and not a path: load() keeps the name, returns false and queues no
    // complaint about a file it cannot find.
    EXPECT_FALSE(s.load("setup", true));
    EXPECT_EQ(s.confFileName(), "setup");
    EXPECT_TRUE(s.pendingLogMessages().empty());
    // With false as the second argument the name is recorded without reading, and the result is
    // true.
    EXPECT_TRUE(s.load("anything.conf", false));
    EXPECT_EQ(s.confFileName(), "anything.conf");

    config a;
    EXPECT_EQ(a.loadFromArgs({}), std::vector<std::string>{});
    // The first argument is taken as the config name, and the rest are handed back in order.
    EXPECT_EQ(a.loadFromArgs({"builder", "extra", "more"}), (std::vector<std::string>{"extra", "more"}));
    EXPECT_EQ(a.confFileName(), "builder");
}

// A folder opens as a file does, and only its reading fails: it is not read, and the reason is kept.
TEST(ConfigReader, FileThatCannotBeReadTellsWhy) {
    configTest::scratchDir dir;
    struct Case {
        const char *name;
        bool folder;
        int reason;
        const char *message;
    } cases[] = {
        {"missing.conf", false, ENOENT, "[CONFIG] Could not find `%s' - looking for config file to load..."},
        {"folder.conf", true, EISDIR, "[CONFIG] Config file `%s' exists but could not be read: Is a directory"},
    };
    for (const Case &c : cases) {
        const std::string path = dir.file(c.name);
        if (c.folder) {
            ASSERT_EQ(0, ::mkdir(path.c_str(), 0700));
        }
        config cfg;
        EXPECT_FALSE(cfg.load(path, true)) << c.name;
        EXPECT_FALSE(cfg.lastLoadRead()) << c.name;
        EXPECT_EQ(cfg.lastLoadError(), c.reason) << c.name;
        std::string want = c.message;
        // The 2 is the length of the %s placeholder, which gives way to the scratch path known
        // only at run time.
        want.replace(want.find("%s"), 2, path);
        EXPECT_EQ(cfg.pendingLogMessages(), std::vector<std::string>{want}) << c.name;
    }
    config read;
    configTest::writeFile(dir.file("t.conf"), "maxuser=5\n");
    EXPECT_TRUE(read.load(dir.file("t.conf"), true));
    EXPECT_EQ(read.lastLoadError(), 0);
}

TEST(ConfigReader, DeepIncludeChainsStopAtTheDepthLimit) {
    scratchDir dir;
    // Four files more than the limit exist, so the chain ends through the depth check and not
    // because the next file is missing.
    const int files = config::maxIncludeDepth + 4;
    for (int i = 0; i < files; ++i)
        writeFile(dir.file("f" + std::to_string(i) + ".conf"),
                  "streammaxuser_" + std::to_string(i + 1) + "=1\ninclude=f" + std::to_string(i + 1) + ".conf\n");
    config c;
    ASSERT_TRUE(c.load(dir.file("f0.conf"), true));
    // The first file counts towards the limit. With maxIncludeDepth as N, f0 to f(N-1) are read,
    // and as file i sets stream i+1, stream N is set and stream N+1 is not.
    const int last = config::maxIncludeDepth - 1;
    EXPECT_TRUE(c.streammaxuser_isSet(last + 1));
    EXPECT_FALSE(c.streammaxuser_isSet(last + 2));
    EXPECT_EQ(c.pendingLogMessages(),
              (std::vector<std::string>{"[CONFIG] Skipping include of `" + dir.path() + "/f" +
                                        std::to_string(last + 1) + ".conf' on line 2 of " + dir.path() + "/f" +
                                        std::to_string(last) + ".conf as includes are nested too deeply."}));
}

TEST(ConfigReader, LongLinesAreReadInPiecesAndSecretsStayHidden) {
    scratchDir dir;
    writeFile(dir.file("c.conf"),
              "password=" + std::string(5000, 'p') + "\ntitleformat=" + std::string(5000, 't') + "\nportbase=8123\n");
    config c;
    c.load(dir.file("c.conf"), true);
    // A line is read in pieces of at most 4095 characters, and each piece counts as a line.
    // password= takes 9 of them, leaving 4086 for the value; titleformat= takes 12, leaving 4083.
    EXPECT_EQ(c.password(), std::string(4095 - 9, 'p'));
    EXPECT_EQ(c.titleformat(), std::string(4095 - 12, 't'));
    EXPECT_EQ(c.portbase(), 8123);
    const std::string f = " of " + dir.file("c.conf") + " -> `";
    EXPECT_EQ(c.pendingLogMessages(),
              (std::vector<std::string>{"[CONFIG] Invalid statement on line 2" + f + "****'",
                                        "[CONFIG] Invalid statement on line 4" + f + std::string(917, 't') + "'"}));
}
