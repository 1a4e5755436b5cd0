// The page checker started before its server listens: like a reader who presses reload, it asks again while the
// server refuses, within a bound, instead of failing on the first refusal.
#include "pageChecker.h"
#include "childProgram.h"
#include "e2eServer.h"

#include <atomic>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <string>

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
        std::atomic<bool> refused{false};
        std::future<checkerResult> checker = std::async(std::launch::async, [&] {
            checkerResult r;
            r.out = e2e::runChecker(c.mode, port, pages, r.status, [&](const std::string &out) {
                if (out.find("refused; asking again") != std::string::npos)
                    refused = true;
            });
            return r;
        });
        // The server starts once the checker (and its browser, slow to start on a loaded machine) has been refused;
        // a checker that ends or takes too long first fails below.
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (!refused && std::chrono::steady_clock::now() < end &&
               checker.wait_for(50ms) != std::future_status::ready) {
        }
        e2e::e2eServer s({"portbase=" + std::to_string(port)});
        const checkerResult r = checker.get();
        EXPECT_EQ(0, r.status) << r.out << s.console();
        EXPECT_NE(std::string::npos, r.out.find("refused; asking again")) << r.out;
    }
}

} // namespace
