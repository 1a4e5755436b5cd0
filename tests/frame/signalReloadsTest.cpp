/*
 * Holds a reserved-list reload at its name lookup, sends further requests meanwhile, then releases
 * it and counts the finished reloads by their log lines.
 */
#include "frame/signalReloads.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "access/heldLookup.h"
#include "access/ripList.h"
#include "admin/backgroundTask.h"
#include "config/config.h"
#include "config/configTestSupport.h"

namespace {

// Signals that come while their reload waits for a name server are neither lost nor piled up: they make one more
// reload after it, unless the stop dropped them.
TEST(SignalReloads, RequestsDuringAReloadMakeOneMoreUnlessDropped) {
    struct Case {
        int moreRequests;
        bool dropped;
        // Counts the first reload too: three more requests give 2, the running one plus a single
        // kept one.
        long wantReloads;
    } cases[] = {{0, false, 1}, {1, false, 2}, {3, false, 2}, {3, true, 1}};
    for (const Case &c : cases) {
        configTest::scratchDir dir;
        configTest::writeFile(dir.file("g.rip"), "held.example\n");
        gConfig.setOptionByName("ripfile", dir.file("g.rip"));
        listTest::heldLookup held;
        configTest::logCapture log;
        signalReloads::request(signalReloads::kind::reservedLists);
        // Without this wait the further requests could come before the reload is under way.
        ASSERT_TRUE(held.waitUntilHeld());
        for (int i = 0; i < c.moreRequests; ++i)
            signalReloads::request(signalReloads::kind::reservedLists);
        if (c.dropped)
            signalReloads::dropKept();
        held.release();
        // Four rounds exceed the two reloads expected at most, so a piled-up request would show as
        // an extra log line.
        for (int i = 0; i < 4; ++i) {
            backgroundTask::waitForWorkers();
            signalReloads::startKept();
        }
        const std::vector<std::string> lines = log.finish();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "INFO [RIP] Reloaded all reserved list(s)."), c.wantReloads)
            << c.moreRequests << (c.dropped ? " dropped" : "");
        // The list and the options are global and would carry over into the next case.
        ripList::destroy();
        gConfig.resetAll();
    }
}

} // namespace
