#include "admin/reload.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/configTestSupport.h"
#include "stream/access/ripList.h"

namespace {

TEST(Reload, ReservedListReloadTellsHowManyFilesWereRead) {
    struct Case {
        bool globalFile, streamFile;
        const char *want;
    } cases[] = {
        {true, true, "INFO [RIP] Reloaded all reserved list(s)."},
        {true, false, "INFO [RIP] Partially reloaded reserved list(s) - check error messages above."},
        {false, true, "INFO [RIP] Partially reloaded reserved list(s) - check error messages above."},
        {false, false, "INFO [RIP] No reserved lists reloaded."},
    };
    for (const Case &c : cases) {
        configTest::scratchDir dir;
        if (c.globalFile)
            configTest::writeFile(dir.file("g.rip"), "10.0.0.1\n");
        if (c.streamFile)
            configTest::writeFile(dir.file("s.rip"), "10.0.0.2\n");
        configTest::writeFile(dir.file("t.conf"), "ripfile=" + dir.file("g.rip") +
                                                      "\nstreamid_1=1\nstreamripfile_1=" + dir.file("s.rip") + "\n");
        gConfig.load(dir.file("t.conf"), true);
        {
            configTest::logCapture log;
            reloadReservedLists();
            const std::vector<std::string> lines = log.finish();
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.back(), c.want); // after the list's own lines
        }
        EXPECT_EQ(ripList::find("10.0.0.1", 0), c.globalFile);
        EXPECT_EQ(ripList::find("10.0.0.2", 1), c.streamFile);
        ripList::removeList(0);
        ripList::removeList(1);
        gConfig.resetAll();
    }
}

TEST(Reload, ConfigurationReloadIsNotAvailableYet) {
    configTest::logCapture log;
    EXPECT_FALSE(reloadConfig(false));
    EXPECT_FALSE(reloadConfig(true));
    EXPECT_TRUE(log.finish().empty());
}

} // namespace
