/*
 * Checks how a running configuration takes over the changes of one stream from a freshly loaded
 * one, and how passwords become the tokens that credentials are compared with. A reload test loads
 * its configurations from text in a scratch folder, picks a stream's record and hands it to the
 * running configuration's update, add or remove. The outcome is read from the returned bit mask,
 * the logged lines and the settings left behind. Token maps, ban lists and reserved lists are
 * shared by the whole process, so tests that look into the lists empty them first.
 */
#include "config/basicTokens.h"

#include "access/banList.h"
#include "access/heldLookup.h"
#include "access/ripList.h"
#include "config/config.h"
#include "config/configTestSupport.h"
#include "stream/w3cLog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

using configTest::logCapture;
using configTest::readFile;
using configTest::scratchDir;
using configTest::writeFile;

namespace {

// A configuration read from the given file text; "@DIR@" stands for the scratch folder.
std::unique_ptr<config> loaded(const scratchDir &dir, std::string text) {
    // Searches from the start again after each replacement, so it ends only if the folder's path
    // does not contain the mark itself.
    for (std::size_t at; (at = text.find("@DIR@")) != std::string::npos;)
        text.replace(at, 5, dir.path());
    // Gives every configuration its own file, so a running and a fresh one can share a folder.
    static int files = 0;
    const std::string name = dir.file("reload" + std::to_string(++files) + ".conf");
    writeFile(name, text);
    auto c = std::make_unique<config>();
    c->load(name, true);
    return c;
}

// Runs the update of stream sid from running to fresh; returns the mask and the lines logged.
unsigned update(config &running, config &fresh, std::size_t sid, std::vector<std::string> &logged) {
    // at() throws if fresh lacks the stream, so the fresh text has to contain a setting for sid.
    const config::streamConfig record = fresh.getStreamConfigs(false).at(sid);
    // Capturing begins after both configurations were loaded, so logged holds just what the update
    // reports.
    logCapture log;
    const unsigned mask = running.updateStreamConfigs(fresh, record);
    logged = log.finish();
    return mask;
}

std::vector<std::string> banEntries(int listId) {
    std::vector<banList::banEntry> out;
    banList::getEntries(out, listId);
    std::vector<std::string> ips;
    for (const auto &e : out)
        ips.push_back(e.ip);
    return ips;
}

// Both lists' entries of the list id as "ban ip resolvedIp" and "rip ip resolvedIp".
std::vector<std::string> listTexts(int listId) {
    // Fetches both lists, so comparing with one expected text also shows that the other list is
    // empty.
    std::vector<banList::banEntry> bans;
    banList::getEntries(bans, listId);
    std::vector<ripList::ripEntry> reserved;
    ripList::getList(reserved, listId);
    std::vector<std::string> texts;
    for (const auto &e : bans)
        texts.push_back("ban " + e.ip + " " + e.resolvedIp);
    for (const auto &e : reserved)
        texts.push_back("rip " + e.ip + " " + e.resolvedIp);
    return texts;
}

} // namespace

// Base64 turns three bytes into four characters: "admin:" is six bytes and needs no padding,
// "admin:a" is seven and ends in "==".
TEST(BasicTokens, TokenIsBase64OfAdminColonPassword) {
    EXPECT_EQ(basicToken("a"), "YWRtaW46YQ==");
    EXPECT_EQ(basicToken(""), "YWRtaW46");
    EXPECT_EQ(basicToken("secret"), "YWUkaM59x0YpbvG0");
}

// Key 0 holds the global passwords. Stream 2 has its own source password and takes the global
// admin one, stream 3 takes both. The result false means that no problem was found.
TEST(BasicTokens, SetupPasswordsFillsBothMapsWithFallbacks) {
    scratchDir dir;
    auto c = loaded(dir, "password=a\nadminpassword=b\nstreampassword_2=p2\nstreampath_3=/three\n");
    logCapture log;
    EXPECT_FALSE(c->setupPasswords(c->getStreamConfigs(true)));
    EXPECT_TRUE(log.finish().empty());
    const basicTokenMap wantSource{{0, "YWRtaW46YQ=="}, {2, basicToken("p2")}, {3, "YWRtaW46YQ=="}};
    const basicTokenMap wantAdmin{{0, "YWRtaW46Yg=="}, {2, "YWRtaW46Yg=="}, {3, "YWRtaW46Yg=="}};
    EXPECT_EQ(*passwordTokens(), wantSource);
    EXPECT_EQ(*adminPasswordTokens(), wantAdmin);
    EXPECT_EQ(passwordToken(2), basicToken("p2"));
    // An id without an entry gives an empty token, not the global one.
    EXPECT_EQ(adminPasswordToken(9), "");
}

// The result is true when a problem was logged, and the tokens are stored either way. With just
// password=g the admin token falls back to it too, and that equality is not reported, while an
// equal pair set by the stream itself is.
TEST(BasicTokens, SetupPasswordsReportsPasswordProblemsAndStillStoresTokens) {
    scratchDir dir;
    struct Case {
        const char *file;
        bool want;
        std::vector<std::string> logged;
        std::string source2, admin2;
    } cases[] = {
        {"streampassword_2=same\nstreamadminpassword_2=same\n",
         true,
         {"ERROR [CONFIG] Stream 2 cannot have matching passwords for `adminpassword' and `password'."},
         basicToken("same"),
         basicToken("same")},
        {"password=g\nstreampath_2=/x\n", false, {}, basicToken("g"), basicToken("g")},
        {"streampath_2=/x\n",
         true,
         {"ERROR [CONFIG] Stream 2 does not have any passwords specified."},
         "YWRtaW46",
         "YWRtaW46"},
        // The start-up's stand-in for a missing adminpassword: a stream left with that one password runs with it,
        // a stream's own equal pair is still refused.
        {"password=g\nadminpassword=g\nstreampath_2=/x\n", false, {}, basicToken("g"), basicToken("g")},
        {"password=g\nadminpassword=g\nstreampassword_2=s\nstreamadminpassword_2=s\n",
         true,
         {"ERROR [CONFIG] Stream 2 cannot have matching passwords for `adminpassword' and `password'."},
         basicToken("s"),
         basicToken("s")},
    };
    for (const Case &c : cases) {
        auto cfg = loaded(dir, c.file);
        logCapture log;
        EXPECT_EQ(cfg->setupPasswords(cfg->getStreamConfigs(true)), c.want) << c.file;
        EXPECT_EQ(log.finish(), c.logged) << c.file;
        EXPECT_EQ(passwordToken(2), c.source2) << c.file;
        EXPECT_EQ(adminPasswordToken(2), c.admin2) << c.file;
    }
}

// A rebuild puts a new map in place of the old one. Changing the shared map instead would alter
// the snapshot a holder is still reading.
TEST(BasicTokens, SnapshotSurvivesARebuild) {
    scratchDir dir;
    auto first = loaded(dir, "password=one\nadminpassword=adm\n");
    first->setupPasswords({});
    const std::shared_ptr<const basicTokenMap> held = passwordTokens();
    auto second = loaded(dir, "password=two\nadminpassword=adm\n");
    second->setupPasswords({});
    EXPECT_EQ(held->at(0), basicToken("one"));
    EXPECT_EQ(passwordToken(0), basicToken("two"));
}

// An unknown stream has an empty token, so an empty credential must fail against it although the
// two are equal. The second case lacks one padding character: a prefix is no match.
TEST(BasicTokens, CredentialMatchesOnlyANonEmptyEqualToken) {
    EXPECT_TRUE(credentialMatchesToken("YWRtaW46YQ==", "YWRtaW46YQ=="));
    EXPECT_FALSE(credentialMatchesToken("YWRtaW46YQ=", "YWRtaW46YQ=="));
    EXPECT_FALSE(credentialMatchesToken("", ""));
    EXPECT_FALSE(credentialMatchesToken("x", ""));
}

// Bits of several changes add up: a new path (0x2) and a new password (0x10) give 0x12. The
// streampublicserver case carries 0x2 as well because its fresh text drops the path.
TEST(StreamReload, UpdateMaskHasOneBitPerChangedSetting) {
    scratchDir dir;
    struct Case {
        const char *running;
        const char *fresh;
        unsigned want;
    } cases[] = {
        {"streampath_2=/a\n", "streampath_2=/a\n", 0},
        {"streamauthhash_2=k1\n", "streamauthhash_2=k2\n", 0x1},
        {"streampath_2=/a\n", "streampath_2=/b\n", 0x2},
        {"streamrelayurl_2=http://a:8000/\n", "streamrelayurl_2=http://b:8000/\n", 0x4},
        {"streammaxuser_2=5\n", "streammaxuser_2=6\n", 0x8},
        {"streampassword_2=p1\n", "streampassword_2=p2\n", 0x10},
        {"streamadminpassword_2=a1\n", "streamadminpassword_2=a2\n", 0x20},
        {"streampath_2=/a\n", "streampublicserver_2=never\n", 0x40 | 0x2},
        {"", "streamallowrelay_2=0\n", 0x80},
        {"", "streamallowpublicrelay_2=0\n", 0x100},
        {"", "streamriponly_2=1\n", 0x200},
        {"", "streamautodumptime_2=5\n", 0x400},
        {"", "streamautodumpusers_2=1\n", 0x800},
        {"", "streamlistenertime_2=10\n", 0x1000},
        {"", "streamsonghistory_2=3\n", 0x2000},
        {"", "streamtesscipherkey_2=k\n", 0x4000},
        {"", "streamintrofile_2=intro.mp3\n", 0x8000},
        {"", "streambackupfile_2=backup.mp3\n", 0x10000},
        {"", "streambanfile_2=@DIR@/missing.ban\n", 0x20000},
        {"", "streamripfile_2=@DIR@/missing.rip\n", 0x40000},
        {"", "streamw3clog_2=@DIR@/w2.log\n", 0x80000},
        {"", "streammaxbitrate_2=128000\n", 0x100000},
        {"", "streambackupurl_2=http://b:8000/\n", 0x200000},
        {"", "streamhidestats_2=all\n", 0x400000},
        {"", "streammovedurl_2=http://moved/\n", 0x800000},
        {"streampath_2=/a\nstreampassword_2=p1\n", "streampath_2=/b\nstreampassword_2=p2\n", 0x12},
    };
    for (const Case &c : cases) {
        // The streamid line makes stream 2 exist on both sides even when a case gives no other
        // setting.
        auto running = loaded(dir, std::string("streamid_2=2\n") + c.running);
        auto fresh = loaded(dir, std::string("streamid_2=2\n") + c.fresh);
        std::vector<std::string> logged;
        EXPECT_EQ(update(*running, *fresh, 2, logged), c.want) << c.fresh;
        char hex[16];
        std::snprintf(hex, sizeof(hex), "%x", c.want);
        const std::string want =
            c.want == 0 ? "INFO [CONFIG] No updates required for stream config# 2"
                        : "INFO [CONFIG] Updates applied to stream config# 2 [code: 0x" + std::string(hex) + "]";
        ASSERT_FALSE(logged.empty()) << c.fresh;
        EXPECT_EQ(logged.back(), want);
    }
    // The log file case may have opened a log for stream 2, which must not carry over into later
    // tests.
    w3cLog::close(2);
}

// A setting missing from the fresh file differs from one set to empty. The missing password counts
// as dropped and is applied (0x10), leaving none since there is no global one. The empty admin
// password is refused: bit 0x20 stays out of the mask, the old value remains, and the error comes
// before the summary.
TEST(StreamReload, DroppedPasswordFallsBackAndEmptyAdminPasswordIsRefused) {
    scratchDir dir;
    auto running = loaded(dir, "streampassword_2=old\nstreamadminpassword_2=adm\n");
    auto fresh = loaded(dir, "streamid_2=2\nstreamadminpassword_2=\n");
    std::vector<std::string> logged;
    EXPECT_EQ(update(*running, *fresh, 2, logged), 0x10u);
    EXPECT_EQ(logged, (std::vector<std::string>{
                          "ERROR [CONFIG] 'adminpassword' cannot be set to empty. Not applying this change to stream "
                          "config# 2",
                          "INFO [CONFIG] Updates applied to stream config# 2 [code: 0x10]",
                      }));
    EXPECT_EQ(running->streampassword(2), "");
    EXPECT_EQ(running->streamadminpassword(2), "adm");
}

// A password set to empty is replaced by the fresh file's global one, or refused if there is none.
// Both updates act on the same running configuration, so the refused second one must leave "glob"
// from the first in place.
TEST(StreamReload, EmptyPasswordTakesTheNewGlobalOneOrIsRefused) {
    scratchDir dir;
    auto running = loaded(dir, "streampassword_2=old\n");
    auto withGlobal = loaded(dir, "password=glob\nstreampassword_2=\n");
    std::vector<std::string> logged;
    EXPECT_EQ(update(*running, *withGlobal, 2, logged), 0x10u);
    EXPECT_EQ(running->streampassword(2), "glob");

    auto noGlobal = loaded(dir, "streampassword_2=\n");
    EXPECT_EQ(update(*running, *noGlobal, 2, logged), 0u);
    EXPECT_EQ(logged, (std::vector<std::string>{
                          "ERROR [CONFIG] 'password' cannot be set to empty. Not applying this change to stream "
                          "config# 2",
                          "INFO [CONFIG] No updates required for stream config# 2",
                      }));
    EXPECT_EQ(running->streampassword(2), "glob");
}

// Several entries per list show that the whole list is dropped, not just one entry. List 0 must
// stay as it was.
TEST(StreamReload, RemovedBanAndReservedFilesDropTheStreamsWholeLists) {
    scratchDir dir;
    banList::destroy();
    ripList::destroy();
    for (const char *ip : {"1.1.1.1", "2.2.2.2", "3.3.3.3"}) {
        banList::add(ip, 255, "", 2);
        ripList::add(ip, 2, false);
    }
    banList::add("9.9.9.9", 255, "", 0);
    auto running = loaded(dir, "streambanfile_2=@DIR@/s2.ban\nstreamripfile_2=@DIR@/s2.rip\n");
    auto fresh = loaded(dir, "streampath_2=/x\n");
    std::vector<std::string> logged;
    // The fresh text also brings a new path, so the mask is cut down to the ban (0x20000) and
    // reserved (0x40000) bits.
    EXPECT_EQ(update(*running, *fresh, 2, logged) & 0x60000u, 0x60000u);
    EXPECT_TRUE(banEntries(2).empty());
    std::vector<ripList::ripEntry> reserved;
    ripList::getList(reserved, 2);
    EXPECT_TRUE(reserved.empty());
    EXPECT_EQ(banEntries(0), std::vector<std::string>{"9.9.9.9"});
    EXPECT_EQ(running->streambanfile(2), "");
    banList::destroy();
}

// old.ban is not created by the test: a different file name is enough to set 0x20000 and load the
// new file. The list's own line comes before the summary.
TEST(StreamReload, ChangedBanFileIsLoadedIntoTheStreamsList) {
    scratchDir dir;
    banList::destroy();
    writeFile(dir.file("new.ban"), "4.4.4.4;255;x\n");
    auto running = loaded(dir, "streambanfile_2=@DIR@/old.ban\n");
    auto fresh = loaded(dir, "streambanfile_2=@DIR@/new.ban\n");
    std::vector<std::string> logged;
    EXPECT_EQ(update(*running, *fresh, 2, logged), 0x20000u);
    EXPECT_EQ(logged, (std::vector<std::string>{
                          "INFO [BAN] Banned 1 IP from sid=2 ban file",
                          "INFO [CONFIG] Updates applied to stream config# 2 [code: 0x20000]",
                      }));
    EXPECT_EQ(banEntries(2), std::vector<std::string>{"4.4.4.4"});
    EXPECT_EQ(running->streambanfile(2), dir.file("new.ban"));
    banList::destroy();
}

// The ban entry is added in memory and not read from a file, so finding it in s4.ban shows that
// the removal saved the list. The file's name has to be taken before the settings are reset.
TEST(StreamReload, RemoveResetsTheStreamSavesItsListsAndKeepsMovedUrl) {
    scratchDir dir;
    banList::destroy();
    banList::add("5.5.5.5", 0, "kept", 4);
    auto running = loaded(dir, "streampath_4=/four\nstreampassword_4=p\nstreammovedurl_4=http://moved/\n"
                               "streambanfile_4=@DIR@/s4.ban\nstreampath_5=/five\n");
    const config::streamConfig record = running->getStreamConfigs(true).at(4);
    logCapture log;
    running->removeStreamConfigs(record);
    EXPECT_EQ(log.finish(), std::vector<std::string>{"INFO [CONFIG] Removed stream config# 4"});
    EXPECT_EQ(readFile(dir.file("s4.ban")), "5.5.5.5;0;kept\n");
    EXPECT_EQ(running->streampath(4), "");
    EXPECT_EQ(running->streampassword(4), "");
    EXPECT_FALSE(running->streampath_isSet(4));
    // The moved URL outlives the removal, yet it does not bring stream 4 back into the map below.
    EXPECT_EQ(running->streammovedurl(4), "http://moved/");
    const streamConfigMap views = running->getStreamConfigs(true);
    EXPECT_EQ(views.count(4), 0u);
    EXPECT_EQ(views.count(5), 1u);
    banList::destroy();
}

TEST(StreamReload, AddTakesOverTheNewStreamsRecord) {
    scratchDir dir;
    auto running = loaded(dir, "streampath_1=/one\n");
    auto fresh = loaded(dir, "streampath_6=/six\nstreampassword_6=p6\nstreammaxuser_6=7\n"
                             "streamrelayurl_6=http://up:8000/s\nstreamportlegacy_6=9000\n");
    const config::streamConfig record = fresh->getStreamConfigs(false).at(6);
    logCapture log;
    running->addStreamConfigs(*fresh, record);
    EXPECT_EQ(log.finish(), std::vector<std::string>{"INFO [CONFIG] Added stream config# 6"});
    const config::streamConfig added = running->getStreamConfigs(false).at(6);
    EXPECT_EQ(added.m_urlPath, "/six");
    EXPECT_EQ(added.m_password, "p6");
    EXPECT_EQ(added.m_maxStreamUser, 7u);
    EXPECT_EQ(added.m_relayUrl.url(), "http://up:8000/s");
    // The legacy port is the one setting of the fresh text that is not taken over: it says 9000,
    // the added stream has -1.
    EXPECT_EQ(added.m_portLegacy, -1);
}

// For id 0 all three calls log nothing, so even the update's line for no changes is absent.
TEST(StreamReload, StreamZeroIsIgnored) {
    scratchDir dir;
    auto running = loaded(dir, "streampath_2=/a\n");
    config::streamConfig zero;
    zero.m_streamID = 0;
    logCapture log;
    EXPECT_EQ(running->updateStreamConfigs(*running, zero), 0u);
    running->addStreamConfigs(*running, zero);
    running->removeStreamConfigs(zero);
    EXPECT_TRUE(log.finish().empty());
    EXPECT_EQ(running->streampath(2), "/a");
}

// A host name in a list file has to be looked up, which can take long. The look-up is stopped
// midway while a second thread reads the configuration: if the reload held the configuration's
// lock meanwhile, that reader would hang.
TEST(StreamReload, ListFileLookUpsDoNotHoldTheConfigurationThatRequestsRead) {
    scratchDir dir;
    writeFile(dir.file("held.ban"), "held.example;255;x\n");
    writeFile(dir.file("held.rip"), "held.example\n");
    struct Case {
        bool added; // a stream the running configuration did not have, else an updated one
        const char *line;
        const char *want;
    } cases[] = {
        {false, "streambanfile_2=@DIR@/held.ban\n", "ban held.example 10.9.9.9"},
        {false, "streamripfile_2=@DIR@/held.rip\n", "rip held.example 10.9.9.9"},
        {true, "streambanfile_2=@DIR@/held.ban\n", "ban held.example 10.9.9.9"},
        {true, "streamripfile_2=@DIR@/held.rip\n", "rip held.example 10.9.9.9"},
    };
    for (const Case &c : cases) {
        banList::destroy();
        ripList::destroy();
        auto running = loaded(dir, c.added ? "streampath_1=/one\n" : "streampath_2=/two\n");
        auto fresh = loaded(dir, std::string("streampath_2=/two\n") + c.line);
        const config::streamConfig record = fresh->getStreamConfigs(false).at(2);
        // Locals are destroyed in reverse order. If the assertion below returns early, held goes
        // first, then this future's destructor waits for the task. Declared the other way round,
        // it would wait for a look-up that nobody releases.
        std::future<void> step; // waited for after the held look-up is let go
        listTest::heldLookup held;
        // launch::async forces a thread: a deferred task would not start before get(), and the
        // look-up would not be reached. held stands before it so that the look-up cannot slip
        // through.
        step = std::async(std::launch::async, [&] {
            if (c.added)
                running->addStreamConfigs(*fresh, record);
            else
                running->updateStreamConfigs(*fresh, record);
        });
        ASSERT_TRUE(held.waitUntilHeld()) << c.line;
        // What a new listener's request reads while the reload's look-up waits.
        auto request = std::async(std::launch::async, [&] {
            config::streamConfig own;
            running->findStreamConfig(2, true, own);
            return running->getStreamPaths().size();
        });
        // An EXPECT, so that after a failure the look-up is still released and both tasks can
        // finish.
        EXPECT_EQ(request.wait_for(std::chrono::seconds(2)), std::future_status::ready) << c.line;
        held.release();
        // Waits for the reload and passes on its exception, if any. The lists can be compared only
        // after this.
        step.get();
        EXPECT_EQ(listTexts(2), std::vector<std::string>{c.want}) << c.line;
    }
    banList::destroy();
    ripList::destroy();
}
