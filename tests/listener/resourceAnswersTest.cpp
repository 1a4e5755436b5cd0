// The robots text, icon and style sheet read from the files the configuration names: a missing file is not cached
// (so a file added later is served), a read file is kept with its gzip form, and an unreadable sheet falls back to
// the built-in light one.
#include <gtest/gtest.h>
#include <string>

#include "config/config.h"
#include "config/configTestSupport.h"
#include "listener/builtinResources.h"
#include "listener/pages/resourceAnswers.h"
#include "util/httpDate.h"

namespace {

// The complete answer, blank line included; the tests compare it for equality, so an extra header
// or body would fail them.
const std::string kNotFound = "HTTP/1.1 404 Not Found\r\nConnection:close\r\n\r\n";

class ResourceFiles : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    // Runs before and after each test because gConfig outlives the fixture. The caches are cleared
    // as well as the settings, or a file kept by one test could answer the next.
    static void reset() {
        gConfig.resetAll();
        gConfig.clearResourceCaches();
    }
    // reset() doesn't touch this directory, so files written in it stay there between the style
    // sheet cases.
    configTest::scratchDir dir;
};

TEST_F(ResourceFiles, RobotsFileMissingIsNotCachedAndAReadOneIsKept) {
    gConfig.m_robotstxtfile.set(dir.file("robots.txt"));
    EXPECT_EQ(kNotFound, resourceAnswers::robots(false));
    // The text is 14 + 21 + 200 + 1 = 236 bytes. The run of one repeated character makes it
    // compress well.
    const std::string text = "User-agent: *\nDisallow: /admin.cgi\n" + std::string(200, '#') + "\n";
    configTest::writeFile(dir.file("robots.txt"), text);
    EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Type:text/plain\r\nConnection:close\r\nContent-Length:" +
                  std::to_string(text.size()) + "\r\n\r\n" + text,
              resourceAnswers::robots(false));
    configTest::writeFile(dir.file("robots.txt"), "changed");
    const std::string packed = resourceAnswers::robots(true);
    // The blank line in the searched text requires Content-Encoding to be the last header.
    EXPECT_NE(std::string::npos, packed.find("\r\nContent-Encoding:gzip\r\n\r\n")) << packed;
    EXPECT_EQ(std::string::npos, resourceAnswers::robots(false).find("changed")); // kept for the run
}

TEST_F(ResourceFiles, IconFileServedWithItsTypeAndAnsweredNotModifiedAfterwards) {
    gConfig.m_faviconfile.set(dir.file("icon.png"));
    gConfig.m_faviconmimetype.set("image/png");
    // A fixed clock keeps the dates predictable. Last-Modified is expected to be now, the time
    // given to the first call, which got the 404, and not now + 10 from the call that served the
    // file.
    const time_t now = 1700000000;
    EXPECT_EQ(kNotFound, resourceAnswers::favicon(false, "", now));
    configTest::writeFile(dir.file("icon.png"), "PNGDATA");
    const std::string answer = resourceAnswers::favicon(false, "", now + 10);
    EXPECT_EQ(0u, answer.find("HTTP/1.1 200 OK\r\nContent-Type:image/png\r\nContent-Length:7\r\nExpires:"));
    EXPECT_NE(std::string::npos, answer.find("\r\nLast-Modified:" + makeHTTPDate(now) + "\r\n\r\nPNGDATA"));
    // A date 5 seconds after Last-Modified gets the short answer; one 5 seconds before it must get
    // something else.
    EXPECT_EQ(resourceAnswers::notModifiedResponse, resourceAnswers::favicon(false, makeHTTPDate(now + 5), now + 20));
    EXPECT_NE(resourceAnswers::notModifiedResponse, resourceAnswers::favicon(false, makeHTTPDate(now - 5), now + 20));
}

TEST_F(ResourceFiles, StyleSheetSettingsPickTheBuiltInOrTheFileSheet) {
    struct Case {
        std::string setting;
        std::string want;
    } cases[] = {
        {"", builtinResources::styleSheetV2()},   {"v2", builtinResources::styleSheetV2()},
        {"v1", builtinResources::styleSheetV1()}, {dir.file("missing.css"), builtinResources::styleSheetV2()},
        {dir.file("own.css"), "body{color:red}"},
    };
    configTest::writeFile(dir.file("own.css"), "body{color:red}");
    for (const Case &c : cases) {
        // Has to come before the setting is made, since it wipes settings, and has to run for each
        // case, or a sheet kept from the previous one could be served.
        reset();
        gConfig.m_admincssfile.set(c.setting);
        const std::string answer = resourceAnswers::styleSheet(false, "", 1700000000);
        EXPECT_EQ(0u, answer.find("HTTP/1.1 200 OK\r\nContent-Type:text/css\r\nVary:Accept-Encoding\r\nExpires:"))
            << c.setting;
        // The body starts 4 characters after the start of the blank-line marker. Compression is
        // off, so it compares as plain text.
        EXPECT_EQ(c.want, answer.substr(answer.find("\r\n\r\n") + 4)) << c.setting;
    }
}

} // namespace
