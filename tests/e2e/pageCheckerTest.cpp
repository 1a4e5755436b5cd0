// The page checker started before its server listens: like a reader who presses reload, it asks again while the
// server refuses, within a bound, instead of failing on the first refusal.
#include "pageChecker.h"
#include "childProgram.h"
#include "e2eServer.h"

#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

struct checkerResult {
    std::string out;
    int status = -1;
};

TEST(PageChecker, AsksAgainWhileTheServerItWasGivenIsNotYetListening) {
    struct Case {
        const char *mode;
        bool needsBrowser;
    };
    const Case cases[] = {{"parse", false}, {"browser", true}};
    const bool haveBrowser = e2e::installed("chromium") && e2e::installed("chromedriver") &&
                             std::system("/usr/bin/python3 -c 'import selenium' >/dev/null 2>&1") == 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        if (c.needsBrowser && !haveBrowser)
            continue;
        const int port = e2e::freePortPair();
        const std::string pages = R"([{"path": "/admin.cgi", "expect": ["Corvalune Server Summary"]}])";
        std::future<checkerResult> checker = std::async(std::launch::async, [&] {
            checkerResult r;
            r.out = e2e::runChecker(c.mode, port, pages, r.status);
            return r;
        });
        // Time for the checker (and its browser) to reach its first request while nothing listens there; the
        // checker's note below shows that it did.
        std::this_thread::sleep_for(5s);
        e2e::e2eServer s({"portbase=" + std::to_string(port)});
        const checkerResult r = checker.get();
        EXPECT_EQ(0, r.status) << r.out << s.console();
        EXPECT_NE(std::string::npos, r.out.find("refused; asking again")) << r.out;
    }
}

} // namespace
