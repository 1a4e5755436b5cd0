/*
 * Runs live reloads of the configuration and of the reserved lists on real files in a scratch
 * directory, and judges them by the lines they log and by what they leave in the process-wide
 * gConfig, ripList and password tokens. Most tests go through one fixture: a first text is written
 * and loaded, a second is written over the same path, and the reload's result and log lines come
 * back for checking. As the state outlives a test, tables reset it after each case. Several tests
 * reload the same file again, because a difference must be told once and then count as known.
 */
#include "admin/reload.h"

#include <algorithm>
#include <atomic>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "access/ripList.h"
#include "admin/adminAuth.h"
#include "config/basicTokens.h"
#include "config/config.h"
#include "config/configTestSupport.h"
#include "config/versionInfo.h"
#include "util/globalUtils.h"

namespace {

TEST(Reload, ReservedListReloadTellsHowManyFilesWereRead) {
    // A global list that cannot be read is not counted; a stream's set but empty file name is a failed attempt.
    enum streamList { noLine, readable, missing, emptyName };
    // The last line tells the outcome. It is "all" when a list was read and no stream's list
    // failed, "partially" as soon as a stream's list failed, even with nothing read as in {false,
    // missing}, and "no lists" when only the unreadable global one was there to try.
    struct Case {
        bool globalFile;
        streamList stream;
        const char *want;
    } cases[] = {
        {true, readable, "INFO [RIP] Reloaded all reserved list(s)."},
        {true, noLine, "INFO [RIP] Reloaded all reserved list(s)."},
        {true, missing, "INFO [RIP] Partially reloaded reserved list(s) - check error messages above."},
        {true, emptyName, "INFO [RIP] Partially reloaded reserved list(s) - check error messages above."},
        {false, readable, "INFO [RIP] Reloaded all reserved list(s)."},
        {false, missing, "INFO [RIP] Partially reloaded reserved list(s) - check error messages above."},
        {false, emptyName, "INFO [RIP] Partially reloaded reserved list(s) - check error messages above."},
        {false, noLine, "INFO [RIP] No reserved lists reloaded."},
    };
    for (const Case &c : cases) {
        configTest::scratchDir dir;
        if (c.globalFile)
            configTest::writeFile(dir.file("g.rip"), "10.0.0.1\n");
        if (c.stream == readable)
            configTest::writeFile(dir.file("s.rip"), "10.0.0.2\n");
        // The global list is named in every case, so without globalFile it is a named file that
        // does not exist. The stream's "missing" works the same way: the name is set but s.rip is
        // not written.
        std::string text = "ripfile=" + dir.file("g.rip") + "\nstreamid_1=1\n";
        // For emptyName the line ends right after the equals sign, which is a different case from
        // having no line at all.
        if (c.stream != noLine)
            text += "streamripfile_1=" + (c.stream == emptyName ? std::string() : dir.file("s.rip")) + "\n";
        configTest::writeFile(dir.file("t.conf"), text);
        gConfig.load(dir.file("t.conf"), true);
        {
            // The capture begins after the load, so the lines checked are those of the list
            // reload.
            configTest::logCapture log;
            reloadReservedLists();
            const std::vector<std::string> lines = log.finish();
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.back(), c.want) << text; // after the list's own lines
            const bool namedNoFile =
                std::find(lines.begin(), lines.end(), "ERROR [RIP] No sid=1 rip file") != lines.end();
            EXPECT_EQ(namedNoFile, c.stream == emptyName) << text;
        }
        // List 0 is the global one and list 1 the stream's. Each file holds a different address,
        // so a hit tells which file was read.
        EXPECT_EQ(ripList::find("10.0.0.1", 0), c.globalFile);
        EXPECT_EQ(ripList::find("10.0.0.2", 1), c.stream == readable);
        // Without this an address read in one case could still be found in the next, where its
        // file is absent.
        ripList::removeList(0);
        ripList::removeList(1);
        gConfig.resetAll();
    }
}

// A live configuration loaded from one text, then reloaded from another written over it.
class ConfigReload : public ::testing::Test {
protected:
    // The passwords are set up from the loaded streams, so the load has to come first. A failed
    // ASSERT leaves only this helper; the calling test goes on.
    void start(const std::string &text) {
        configTest::writeFile(file(), text);
        ASSERT_TRUE(gConfig.load(file(), true));
        gConfig.setupPasswords(gConfig.getStreamConfigs(false));
    }
    // The reload's result and the lines it logged.
    int reload(const std::string &text, std::vector<std::string> &lines, bool force = false) {
        // reloadConfig takes no path, so the new text has to replace the file that start() loaded.
        configTest::writeFile(file(), text);
        configTest::logCapture log;
        const int result = reloadConfig(force);
        // The lines are replaced and not appended, so a test can pass the same vector to several
        // reloads and see just the latest one's.
        lines = log.finish();
        return result;
    }
    void TearDown() override { gConfig.resetAll(); }
    std::string file() const { return dir.file("cv_serv.conf"); }

    configTest::scratchDir dir;
};

const char kBase[] = "password=secret\nadminpassword=admin\nstreamid_1=1\nstreampassword_1=one\n";

// The whole log is compared, so an extra, missing or reordered line fails, the empty lines at both
// ends included.
TEST_F(ConfigReload, UnchangedFileLogsEveryStepAndChangesNothing) {
    start(kBase);
    std::vector<std::string> lines;
    EXPECT_EQ(reload(kBase, lines), 0);
    const std::vector<std::string> want = {
        "INFO ",
        "INFO [CONFIG] Starting stream config reload from `" + file() + "'",
        "INFO [CONFIG] Processing global configuration settings...",
        "INFO [CONFIG] Processed global configuration settings.",
        "INFO [CONFIG] No updates required for stream config# 1",
        "INFO [CONFIG] Completed stream config reload from `" + file() + "'.",
        "INFO ",
    };
    EXPECT_EQ(lines, want);
}

// The base text sets none of these options, so the "from" values are the defaults: unlimited, 32
// and port 80. The value "ANY " also shows that destip loses its trailing blank and is stored in
// lower case.
TEST_F(ConfigReload, GlobalChangesAreLoggedAndTakenOver) {
    start(kBase);
    std::vector<std::string> lines;
    const std::string changed = std::string(kBase) + "maxbitrate=128000\nmaxuser=5\nypport=8080\ndestip=ANY \n";
    reload(changed, lines);
    for (const char *line : {"INFO [CONFIG] Changing server maxbitrate from unlimited to 128000bps",
                             "INFO [CONFIG] Changing server maxuser from 32 to 5"})
        EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
    // Reading the address after the reload is good for both halves, because only the port changes.
    const std::string yp = "INFO [CONFIG] Changing YP details from http://" + gConfig.ypaddr() + ":80/yp2 to http://" +
                           gConfig.ypaddr() + ":8080/yp2";
    EXPECT_NE(std::find(lines.begin(), lines.end(), yp), lines.end());
    EXPECT_EQ(gConfig.maxbitrate(), 128000);
    EXPECT_EQ(gConfig.maxuser(), 5u);
    EXPECT_EQ(gConfig.destip(), "any");
}

TEST_F(ConfigReload, StreamsAreDecidedByIdRemovedAddedOrUpdated) {
    start("password=secret\nadminpassword=admin\nstreamid_1=1\nstreamid_2=2\nstreampassword_2=two\n");
    std::vector<std::string> lines;
    // Same number of streams: 2 is replaced by 3, so 2 goes and 3 comes.
    EXPECT_EQ(
        reload("password=secret\nadminpassword=admin\nstreamid_1=1\nstreamid_3=3\nstreampassword_3=three\n", lines), 1);
    const streamConfigMap now = gConfig.getStreamConfigs(false);
    EXPECT_EQ(now.count(2), 0u);
    // An ASSERT, because at(3) below would throw if the stream were not there.
    ASSERT_EQ(now.count(3), 1u);
    EXPECT_EQ(now.at(3).m_password, "three");
    // The token is kept apart from the stream's record, so it has to be published for the added
    // stream as well.
    EXPECT_EQ(passwordToken(3), basicToken("three"));
    for (const char *line : {"INFO [CONFIG] Removed stream config# 2", "INFO [CONFIG] Added stream config# 3"})
        EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
}

// What a stream's clients meet: the credentials the administration and the front door check, and the limits.
std::string credentialsAndLimits(std::size_t sid) {
    // Puts the values from three sources, the admin secrets, the published token and the stream's
    // record, into one string, so that a single comparison covers them and a failure shows which
    // one differs.
    const adminAuth::secrets s = adminAuth::secretsFor(static_cast<adminAuth::streamID_t>(sid));
    // at() throws for a stream that is not in the set, so a stream lost by the reload fails the
    // test.
    const config::streamConfig r = gConfig.getStreamConfigs(true).at(sid);
    return "source=" + s.sourcePassword + " admin=" + s.adminPassword + " token=" + s.streamAdminToken + "/" +
           passwordToken(sid) + " maxuser=" + std::to_string(r.m_maxStreamUser) +
           " maxbitrate=" + std::to_string(r.m_maxStreamBitrate) + " record=" + r.m_password + "/" + r.m_adminPassword;
}

// No expected values are written down: the state after the reload is compared with that of a real
// start with the second text. The global maxbitrate of 128000 matters here, as it is what a stream
// without its own limit can meet, against 64000 before or an explicit 0 after.
TEST_F(ConfigReload, StreamsEndAsAFreshStartWithTheNewFileWouldHaveThem) {
    const std::string globals = "password=secret\nadminpassword=admin\nmaxbitrate=128000\n";
    struct Case {
        const char *before, *after;
        std::size_t sid;
    } cases[] = {
        {"", "streammaxuser_1=40\n", 1},
        {"streamid_1=1\n", "streamid_1=1\nstreamid_2=2\nstreampassword_2=two\nstreammaxbitrate_2=64000\n", 2},
        {"streamid_1=1\nstreampassword_1=one\nstreamadminpassword_1=boss\n", "streamid_1=1\n", 1},
        {"streamid_1=1\nstreammaxbitrate_1=64000\nstreammaxuser_1=5\n", "streamid_1=1\n", 1},
        {"streamid_1=1\nstreamid_2=2\n", "streamid_1=1\nstreamid_2=2\nstreammaxbitrate_2=0\n", 2},
    };
    for (const Case &c : cases) {
        start(globals + c.before);
        std::vector<std::string> lines;
        reload(globals + c.after, lines);
        const std::string reloaded = credentialsAndLimits(c.sid);
        // The reloaded state is already kept as a string. It is wiped so that the second start
        // takes nothing over from it.
        gConfig.resetAll();
        start(globals + c.after);
        EXPECT_EQ(reloaded, credentialsAndLimits(c.sid)) << c.before << "->" << c.after;
        gConfig.resetAll();
    }
}

// A stream whose section drops a line falls back to the global option; a later reload of the same file finds
// nothing changed (it would drop the stream's encoder and listeners each time otherwise).
TEST_F(ConfigReload, DroppedStreamLineFallsBackToTheGlobalOnceAndThenStaysUnchanged) {
    // Both lines are in the file at the start; the reload then reads it with only the global one
    // left.
    struct Case {
        const char *global, *own;
    } cases[] = {
        {"introfile=global.mp3\n", "streamintrofile_1=own.mp3\n"},
        {"backupfile=global.mp3\n", "streambackupfile_1=own.mp3\n"},
        {"tesscipherkey=globalkey\n", "streamtesscipherkey_1=ownkey\n"},
        {"songhistory=20\n", "streamsonghistory_1=5\n"},
        {"autodumptime=10\n", "streamautodumptime_1=20\n"},
        {"hidestats=stats\n", "streamhidestats_1=all\n"},
    };
    const std::string updated = "INFO [CONFIG] Updates applied to stream config# 1";
    const std::string unchanged = "INFO [CONFIG] No updates required for stream config# 1";
    // Compares the beginning only, so a line may go on after the stream's number. That "# 1" would
    // also match "# 10" does not matter, as stream 1 is the only one here.
    auto has = [](const std::vector<std::string> &lines, const std::string &prefix) {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string &l) { return l.compare(0, prefix.size(), prefix) == 0; });
    };
    for (const Case &c : cases) {
        const std::string dropped = std::string(kBase) + c.global;
        start(dropped + c.own);
        std::vector<std::string> lines;
        reload(dropped, lines);
        EXPECT_TRUE(has(lines, updated)) << c.own;
        // Two repeats, so that a value which flips back and forth between reloads is caught as
        // well as one that is reported again each time.
        for (int again = 0; again < 2; ++again) {
            EXPECT_EQ(0, reload(dropped, lines)) << c.own;
            EXPECT_TRUE(has(lines, unchanged)) << c.own << " reload " << again;
            EXPECT_FALSE(has(lines, updated)) << c.own << " reload " << again;
        }
        gConfig.resetAll();
    }
}

// The WARN lines of a reload.
std::vector<std::string> warnings(const std::vector<std::string> &lines) {
    std::vector<std::string> out;
    // With position 0, rfind can match only at the very start of the line, so a "WARN " further in
    // does not count.
    for (const std::string &line : lines)
        if (line.rfind("WARN ", 0) == 0)
            out.push_back(line);
    return out;
}

std::string nextStart(const char *option) {
    return std::string("WARN [CONFIG] The new value of `") + option + "' takes effect at the next start.";
}

// The warnings are compared in order, and it is the reload's order, not the file's: in the first
// case adminpassword is changed ahead of portbase but is named third. An option the reload applies
// at once must give no warning, so the second case, with its long list, expects none.
TEST_F(ConfigReload, OptionsLeftForTheNextStartAreEachNamedOnce) {
    const std::string globals = "password=secret\nadminpassword=admin\n";
    // Without an adminpassword line a start takes the source password for it. If both were
    // "secret" and the line goes, the next start gets the same value and nothing is told. If the
    // source password also becomes "new", the next start would have "new" as admin password while
    // "secret" still runs, so a warning is due.
    struct Case {
        const char *name;
        std::string before, after;
        std::vector<std::string> want;
    } cases[] = {
        {"globals kept running",
         globals + "streamid_1=1\n",
         "password=secret\nadminpassword=other\nportbase=9000\nportlegacy=9001\ntitleformat=%s\nlogclients=0\n"
         "webclientdebug=1\nstreamid_1=1\n",
         {nextStart("portbase"), nextStart("portlegacy"), nextStart("adminpassword"), nextStart("titleformat"),
          nextStart("webclientdebug"), nextStart("logclients")}},
        {"globals taken and the reader's own directives",
         globals + "streamid_1=1\n",
         "password=changed\nadminpassword=admin\nmaxuser=5\nmaxbitrate=64000\npublicserver=never\nhidestats=stats\n"
         "redirecturl=http://a/\nriponly=1\nautoauthhash=0\nrelayreconnecttime=5\nrelayconnectretries=2\n"
         "destip=127.0.0.1\nautodumptime=10\nnamelookups=1\nypaddr=yp.invalid\nypport=81\nyppath=/x\n"
         "relaydebug=1\nrequirestreamconfigs=1\nunique=#\nstreamid_1=1\n",
         {}},
        {"admin password the start took from the source password",
         "password=secret\nadminpassword=secret\nstreamid_1=1\n",
         "password=secret\nstreamid_1=1\n",
         {}},
        {"source password that a start would take as admin password",
         "password=secret\nadminpassword=secret\nstreamid_1=1\n",
         "password=new\nstreamid_1=1\n",
         {nextStart("adminpassword")}},
        {"added stream",
         globals + "streamid_1=1\n",
         globals + "streamid_1=1\nstreamid_2=2\nstreamportlegacy_2=9002\nstreamredirecturl_2=http://a/\n",
         {nextStart("streamportlegacy_2")}},
        {"updated stream",
         globals + "streamid_1=1\nstreamhidestats_1=own\nhidestats=stats\n",
         globals + "streamid_1=1\nstreamportlegacy_1=9003\nstreamredirecturl_1=http://a/\nstreammovedurl_1=http://b/\n"
                   "hidestats=stats\n",
         {nextStart("streamredirecturl_1"), nextStart("streamportlegacy_1")}},
        {"removed stream",
         globals + "streamid_1=1\nstreamid_2=2\nstreamportlegacy_2=9002\nstreammovedurl_2=http://b/\n",
         globals + "streamid_1=1\n",
         {nextStart("streammovedurl_2"), nextStart("streamportlegacy_2")}},
    };
    const std::string host = publicHost(); // destip moves it
    for (const Case &c : cases) {
        start(c.before);
        std::vector<std::string> lines;
        reload(c.after, lines);
        // The destip of the second case moves the public host, which is kept outside gConfig. It
        // is put back after both reloads so that the next case starts from the same host.
        setPublicHost(host);
        EXPECT_EQ(warnings(lines), c.want) << c.name;
        // Told once: the same file again has nothing new to tell.
        reload(c.after, lines);
        setPublicHost(host);
        EXPECT_EQ(warnings(lines), std::vector<std::string>{}) << c.name << ", again";
        // Told, not applied.
        EXPECT_EQ(gConfig.portbase(), 8000) << c.name;
        // The port is fixed at the start: the removed stream still shows the 9002 it started with,
        // while the added stream, whose new line also says 9002, shows -1 until the next start.
        // The std::string makes this a comparison of text and not of pointers.
        EXPECT_EQ(gConfig.streamportlegacy(2), c.name == std::string("removed stream") ? 9002 : -1) << c.name;
        gConfig.resetAll();
    }
}

TEST_F(ConfigReload, UnreadableOrPasswordlessFileChangesNothing) {
    start(kBase);
    // An absent path and a directory at the path fail with different system texts, and both must
    // reach the log. The third state is a readable file without the two passwords.
    enum fileState { removed, folder, written };
    struct Case {
        fileState state;
        const char *text;
        const char *want;
    } cases[] = {
        {removed, "", "ERROR [CONFIG] Unable to read `%s': No such file or directory - reload aborted"},
        {folder, "", "ERROR [CONFIG] Unable to read `%s': Is a directory - reload aborted"},
        {written, "streamid_1=1\nmaxuser=3\n",
         "ERROR [CONFIG] You must specify a password for `adminpassword' and `password'. Reload of `%s' aborted"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> lines;
        // The reload() helper would write the file first, so reloadConfig is called directly here.
        // The directory is removed again afterwards, because the next case writes a file under
        // that name.
        if (c.state != written) {
            ::unlink(file().c_str());
            if (c.state == folder) {
                ASSERT_EQ(::mkdir(file().c_str(), 0700), 0);
            }
            configTest::logCapture log;
            EXPECT_EQ(reloadConfig(false), 0);
            lines = log.finish();
            ::rmdir(file().c_str());
        } else {
            EXPECT_EQ(reload(c.text, lines), 0);
        }
        std::string want = c.want;
        // The path is known only at run time, as it lies in the scratch directory.
        want.replace(want.find("%s"), 2, file());
        EXPECT_EQ(lines.back(), want);
        // The file without passwords asks for 3 users; 32 shows that none of it was taken, not
        // even its valid lines.
        EXPECT_EQ(gConfig.maxuser(), 32u);
        EXPECT_EQ(gConfig.password(), "secret");
        EXPECT_EQ(gConfig.getStreamConfigs(false).count(1), 1u);
    }
}

// A reload whose reading ends once the server stops applies nothing: the shutdown that follows ends the streams and
// may rewrite the file, and must not meet streams being added or relays being started.
TEST_F(ConfigReload, ReloadThatFindsTheServerStoppingChangesNothing) {
    start(kBase);
    // Set before the reload, so the file is still opened and the starting line logged, and the
    // reload gives up before applying.
    setKillFlag(1);
    std::vector<std::string> lines;
    const std::string text = std::string(kBase) + "maxuser=3\nstreamid_2=2\n";
    const int result = reload(text, lines);
    // Cleared before the checks, because the flag belongs to the whole process and later reloads
    // would give up too.
    setKillFlag(0);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(lines,
              (std::vector<std::string>{"INFO ", "INFO [CONFIG] Starting stream config reload from `" + file() + "'",
                                        "ERROR [CONFIG] Reload of `" + file() + "' given up as the server stops"}));
    EXPECT_EQ(gConfig.maxuser(), 32u);
    EXPECT_EQ(gConfig.getStreamConfigs(false).count(2), 0u);
}

// What a start with the new file would refuse or warn of, the reload tells, once: the same file again tells nothing.
TEST_F(ConfigReload, WarnsAsAStartWithTheFileWouldAndOnlyOnce) {
    // Where a start would refuse the file, the reload warns with the start's own error text and
    // this ending.
    const std::string refuse = " - the next start will refuse it.";
    const std::string invalid = "[CONFIG] Invalid port value ";
    // In the second case 65535 is a valid port itself, but the legacy port derived from it would
    // be 65535 + 1 = 65536, out of range. The others are not whole decimal numbers: "80o0" has a
    // letter o in it and "0x10" is hexadecimal. An unknown name and a valid new port are warned
    // of, but a start accepts them.
    struct Case {
        const char *name;
        std::string lines;
        std::vector<std::string> want;
        std::string startError; // what a start with the file throws, "" when it starts
    } cases[] = {
        {"port a start refuses",
         "portbase=80o0\n",
         {"WARN " + invalid + "`80o0' for portbase: use a whole number from 1 to 65535" + refuse},
         invalid + "`80o0' for portbase: use a whole number from 1 to 65535"},
        {"derived port beyond the ports",
         "portbase=65535\n",
         {"WARN " + invalid +
          "`65535' for portbase: the legacy source port would be 65536 (the base port + 1); use a whole number from "
          "1 to 65534, or set portlegacy" +
          refuse},
         invalid + "`65535' for portbase: the legacy source port would be 65536 (the base port + 1); use a whole "
                   "number from 1 to 65534, or set portlegacy"},
        {"stream's own port a start refuses",
         "streamportlegacy_1=0x10\n",
         {"WARN " + invalid + "`0x10' for streamportlegacy_1: use a whole number from 1 to 65535, or -1 for none" +
          refuse},
         invalid + "`0x10' for streamportlegacy_1: use a whole number from 1 to 65535, or -1 for none"},
        {"unknown name", "maxusr=50\n", {"WARN [CONFIG] Invalid item on line 5 of " + file() + " -> `maxusr'"}, ""},
        {"port for the next start", "portbase=9000\n", {nextStart("portbase")}, ""},
    };
    for (const Case &c : cases) {
        start(kBase);
        const std::string text = kBase + c.lines;
        std::vector<std::string> lines;
        reload(text, lines);
        EXPECT_EQ(warnings(lines), c.want) << c.name;
        reload(text, lines);
        EXPECT_EQ(warnings(lines), std::vector<std::string>{}) << c.name << ", again";
        EXPECT_EQ(gConfig.portbase(), 8000) << c.name;
        // A separate object plays the next start with the same file, leaving gConfig alone. The
        // load succeeds even with a bad port; the refusal comes from checkPortOptions, and thrown
        // stays empty if there is none.
        config next;
        ASSERT_TRUE(next.load(file(), true));
        std::string thrown;
        try {
            next.checkPortOptions();
        } catch (const std::runtime_error &e) {
            thrown = e.what();
        }
        EXPECT_EQ(thrown, c.startError) << c.name;
        gConfig.resetAll();
    }
}

// The running value may differ from the file's for reasons of the run (a log file that could not be opened falls
// back to another): a reload of the same file then has nothing to tell.
TEST_F(ConfigReload, ValueTheRunChangedIsNoChangeOfTheFile) {
    const std::string text = std::string(kBase) + "logfile=" + dir.file("nofolder/cv_serv.log") + "\n";
    start(text);
    // Stands in for the fallback at start: the running value now differs from the file's although
    // nobody edited the file. The reload therefore has to compare the new text with what the file
    // said before, not with what is running.
    gConfig.setOptionByName("logfile", "/tmp/cv_serv.log");
    std::vector<std::string> lines;
    for (int i = 0; i < 2; ++i) {
        reload(text, lines);
        EXPECT_EQ(warnings(lines), std::vector<std::string>{}) << "reload " << i;
    }
    // Now the file itself changes, which is told, while the running log file stays as it is.
    reload(std::string(kBase) + "logfile=" + dir.file("other.log") + "\n", lines);
    EXPECT_EQ(warnings(lines), std::vector<std::string>{nextStart("logfile")});
    EXPECT_EQ(gConfig.logfile(), "/tmp/cv_serv.log");
}

TEST_F(ConfigReload, TryReloadGivesUpAtOnceWhileAnotherReloadRuns) {
    // The global reserved list is a FIFO: its reload waits in the open until the test writes to it.
    const std::string fifo = dir.file("slow.rip");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string text = std::string(kBase) + "ripfile=" + fifo + "\n";
    // Loading must not open the list: nobody writes to the FIFO yet, so start() would hang here.
    start(text);
    configTest::logCapture log;
    std::atomic<bool> listsReloaded{false};
    std::thread slow([&] {
        reloadReservedLists();
        listsReloaded = true;
    });

    int result = -1;
    bool refused = false;
    // The thread may not have reached its reload yet. Until it has, the try gets through and does
    // a full reload of the unchanged file, so it is repeated every 5 ms, for about 2 seconds at
    // most, until it is refused.
    for (int i = 0; i < 400 && !refused; ++i) {
        refused = !tryReloadConfig(false, result);
        if (!refused)
            ::usleep(5000);
    }
    EXPECT_TRUE(refused);

    // Opened without waiting, so a reader that is not there fails the test instead of hanging it.
    int writer = -1;
    // With O_NONBLOCK, opening a FIFO for writing fails as long as no reader has it open, hence
    // the retries. Once it succeeds, the reader's waiting open returns too.
    for (int i = 0; i < 400 && writer < 0; ++i) {
        writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer < 0)
            ::usleep(5000);
    }
    ASSERT_GE(writer, 0);
    const char line[] = "10.0.0.9\n";
    // The terminating zero is left out: sizeof is 10, and 9 bytes are written.
    EXPECT_EQ(::write(writer, line, sizeof(line) - 1), static_cast<ssize_t>(sizeof(line) - 1));
    ::close(writer);
    // The join comes after the close, since the reader gets its end of file, and so finishes, only
    // when the writer is closed.
    slow.join();
    EXPECT_TRUE(listsReloaded);
    EXPECT_TRUE(ripList::find("10.0.0.9", 0));
    // With the other reload finished, the same call must get through again, so the refusal was
    // only for the time it ran.
    EXPECT_TRUE(tryReloadConfig(false, result));
    ripList::removeList(0);
}

} // namespace
