// The directory-key page in a real browser: headless Chromium logs in, the page's script loads its choice lists
// from a fake directory (which slips markup into them), validates the form and submits it.
#include "childProgram.h"
#include "e2eServer.h"

#include <chrono>
#include <gtest/gtest.h>
#include <string>

namespace {

using namespace std::chrono_literals;

const std::string kHeaders =
    "icy-name:Harbour Lights\r\nicy-genre:classic rock\r\nicy-br:128\r\ncontent-type:audio/mpeg\r\n\r\n";

} // namespace

TEST(KeyPage, BrowserBuildsTheFormFromTheDirectoryListsAndSubmitsIt) {
    if (!e2e::installed("chromium") || !e2e::installed("chromedriver"))
        GTEST_SKIP() << "chromium and chromedriver are needed";
    const int directoryPort = e2e::freePort();
    e2e::e2eServer s({"streamid_1=1", "ypaddr=127.0.0.1", "ypport=" + std::to_string(directoryPort)});
    auto encoder = e2e::loginEncoder(s, kHeaders);
    ASSERT_TRUE(encoder && encoder->sendAudio(std::string(8192, 'A'))) << s.console();

    const std::string script = std::string(CV_SOURCE_DIR) + "/tests/e2e/keyPageCheck.py";
    // Debian's own interpreter: the browser driver is its package.
    e2e::childProgram check(
        {"/usr/bin/python3", script, std::to_string(s.basePort), std::to_string(directoryPort), "admin", "admin"},
        "/dev/null", s.dir.file("check.out"));
    const int status = check.waitExit(90000ms);
    EXPECT_EQ(status, 0) << check.output(s.dir) << s.console();
}
