/*
 * Checks that a name look-up ends promptly once the kill flag is set, and that a banList or
 * ripList load depending on it leaves the list in memory alone. heldLookup blocks any look-up of
 * held.example, so a test that needs a waiting asker starts it on a second thread, waits until the
 * look-up is held and only then sets the flag through stopping. Flag and lists are shared by the
 * process, so a destructor clears the flag and the load test empties the lists before each case
 * and at its end.
 */
#include "access/addressLookup.h"

#include "access/banList.h"
#include "access/heldLookup.h"
#include "access/ripList.h"
#include "config/configTestSupport.h"
#include "util/globalUtils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <vector>

namespace {

const char kGivenUp[] = "[MAIN] Name look-up of `held.example' given up as the server stops";

// Sets the kill flag for the test's life.
struct stopping {
    stopping() { setKillFlag(1); }
    ~stopping() { setKillFlag(0); }
};

TEST(AddressLookup, WaitingAskerGivesUpOnceTheServerStops) {
    listTest::heldLookup held;
    auto asked = std::async(std::launch::async, [] { return addressLookup::lookUp(listTest::heldLookup::heldName); });
    ASSERT_TRUE(held.waitUntilHeld());
    stopping stop;
    // The held look-up would answer by itself after five seconds, so being ready within one shows
    // that the stop ended the wait.
    ASSERT_EQ(asked.wait_for(std::chrono::seconds(1)), std::future_status::ready);
    try {
        asked.get();
        ADD_FAILURE() << "answered although the server stops";
    } catch (const addressLookup::givenUp &e) {
        EXPECT_EQ(std::string(e.what()), kGivenUp);
    }
}

TEST(AddressLookup, NoNameIsLookedUpOnceTheServerStops) {
    listTest::heldLookup held;
    stopping stop;
    EXPECT_THROW(addressLookup::lookUp(listTest::heldLookup::heldName), addressLookup::givenUp);
    // Gives false only after its full two seconds, in which no look-up of the held name began, as
    // the flag was set before the question.
    EXPECT_FALSE(held.waitUntilHeld());
    // A dotted text needs no name server.
    const addressLookup::lookedUp dotted = addressLookup::lookUp("10.0.0.3");
    EXPECT_EQ(dotted.text, "10.0.0.3");
    EXPECT_EQ(dotted.resolved, "");
}

// A load whose look-up the stop cuts short leaves its list as it was and says why.
TEST(AddressLookup, LoadGivenUpAtTheStopLeavesEachListAsItWas) {
    struct Case {
        const char *before, *after; // the file as the list was read, then as the operator edited it
        int (*load)(const std::string &, int);
        std::vector<std::string> (*texts)();
    } cases[] = {
        {"10.0.0.1;255;a\n", "10.0.0.1;255;a\nheld.example;255;b\n10.0.0.2;255;c\n", &banList::load,
         [] {
             std::vector<banList::banEntry> out;
             banList::getEntries(out, 0);
             std::vector<std::string> texts;
             for (const auto &e : out)
                 texts.push_back(e.ip);
             return texts;
         }},
        {"10.0.0.1\n", "10.0.0.1\nheld.example\n10.0.0.2\n", &ripList::load,
         [] {
             std::vector<ripList::ripEntry> out;
             ripList::getList(out, 0);
             std::vector<std::string> texts;
             for (const auto &e : out)
                 texts.push_back(e.ip);
             return texts;
         }},
    };
    for (const Case &c : cases) {
        banList::destroy();
        ripList::destroy();
        configTest::scratchDir dir;
        const std::string file = dir.file("list");
        configTest::writeFile(file, c.before);
        ASSERT_EQ(c.load(file, 0), 1);
        configTest::writeFile(file, c.after);
        listTest::heldLookup held;
        // Capturing starts after the first load, so that the log compared below holds only what
        // the interrupted load writes.
        configTest::logCapture log;
        auto loaded = std::async(std::launch::async, [&] { return c.load(file, 0); });
        ASSERT_TRUE(held.waitUntilHeld()) << c.after;
        {
            stopping stop;
            ASSERT_EQ(loaded.wait_for(std::chrono::seconds(1)), std::future_status::ready) << c.after;
            EXPECT_EQ(loaded.get(), 0) << c.after;
        }
        EXPECT_EQ(c.texts(), std::vector<std::string>{"10.0.0.1"}) << c.after;
        EXPECT_EQ(log.finish(), std::vector<std::string>{std::string("ERROR ") + kGivenUp}) << c.after;
        EXPECT_EQ(configTest::readFile(file), c.after);
    }
    banList::destroy();
    ripList::destroy();
}

} // namespace
