#include "admin/listActions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include <string>
#include <vector>

#include "config/config.h"
#include "config/configTestSupport.h"
#include "access/banList.h"
#include "access/ripList.h"

namespace {

class ListActions : public ::testing::Test {
protected:
    void SetUp() override {
        gConfig.setOptionByName("banfile", dir.file("global.ban"));
        gConfig.setOptionByName("ripfile", dir.file("global.rip"));
    }
    void TearDown() override {
        for (int id : {0, 3}) {
            banList::removeList(id);
            ripList::removeList(id);
        }
        gConfig.resetAll();
    }
    bool exists(const std::string &name) const { return !configTest::readFile(dir.file(name)).empty(); }

    configTest::scratchDir dir;
};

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
    std::remove(dir.file("global.ban").c_str());
    EXPECT_EQ(listActions::addBan(1, "10.0.0.7", 255, "admin.cgi?sid=1", ""), "/admin.cgi?sid=1");
    EXPECT_FALSE(exists("global.ban")); // already present: nothing written
    // A mask the list refuses: logged as an error, back to the stream page unless the list page asked.
    EXPECT_EQ(listActions::addBan(1, "10.0.0.8", 300, "admin.cgi?sid=1&mode=viewban", "9"),
              "/admin.cgi?sid=1&mode=viewban");
    EXPECT_EQ(listActions::addBan(1, "10.0.0.8", 300, "elsewhere", ""), "/admin.cgi?sid=1");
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
    std::vector<std::string> lines = log.finish();
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                               [](const std::string &l) { return l.find("[BAN]") == std::string::npos; }),
                lines.end());
    EXPECT_EQ(lines, want);
}

TEST_F(ListActions, ReserveUsesTheStreamsOwnListAndTheRawAddressWhenTheNameFails) {
    configTest::writeFile(dir.file("t.conf"), "ripfile=" + dir.file("global.rip") +
                                                  "\nstreamid_3=3\nstreamripfile_3=" + dir.file("three.rip") + "\n");
    ASSERT_TRUE(gConfig.load(dir.file("t.conf"), true));
    configTest::logCapture log;
    EXPECT_EQ(listActions::addReserved(3, "name.invalid", "10.0.0.8", "admin.cgi?sid=3"), "/admin.cgi?sid=3");
    EXPECT_TRUE(ripList::find("10.0.0.8", 3));
    EXPECT_FALSE(ripList::find("10.0.0.8", 0));
    EXPECT_NE(configTest::readFile(dir.file("three.rip")).find("10.0.0.8"), std::string::npos);
    EXPECT_EQ(listActions::addReserved(3, "10.0.0.8", "", ""), "/admin.cgi?sid=3&mode=viewrip");
    // Neither form valid: the raw one's refusal is the failure.
    EXPECT_EQ(listActions::addReserved(3, "name.invalid", "not an address", "admin.cgi?sid=3&mode=viewrip"),
              "/admin.cgi?sid=3&mode=viewrip");
    EXPECT_EQ(listActions::removeReserved(3, "name.invalid", "10.0.0.8", ""), "/admin.cgi?sid=3&mode=viewrip");
    EXPECT_FALSE(ripList::find("10.0.0.8", 3));
    gConfig.setOptionByName("saveriplistonexit", "0");
    std::remove(dir.file("three.rip").c_str());
    listActions::addReserved(3, "10.0.0.9", "", "");
    EXPECT_TRUE(ripList::find("10.0.0.9", 3));
    EXPECT_FALSE(exists("three.rip"));
    const std::vector<std::string> lines = log.finish();
    for (const char *line :
         {"INFO [RIP] Added `10.0.0.8' to sid=3 rip list", "INFO [RIP] `10.0.0.8' already in the sid=3 rip list",
          "ERROR [RIP] Invalid IP specified - `not an address'", "INFO [RIP] Removed `10.0.0.8' from sid=3 rip list"})
        EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
}

} // namespace
