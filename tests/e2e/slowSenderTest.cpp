// Peers that trickle a head against the real binary: each head must be complete within the inactivity limit from
// when it is awaited, however steadily its bytes come, so slow senders cannot hold the server's descriptors.
#include "e2eServer.h"

#include <chrono>
#include <gtest/gtest.h>
#include <string>

namespace {

using namespace std::chrono_literals;

TEST(SlowSenders, TrickledHeadsAreCutOffAtTheirDeadline) {
    struct Case {
        const char *what;
        bool legacyPort;
        const char *opening;  // sent at once
        const char *awaited;  // read before the trickle starts
        const char *trickled; // then one byte every 250 ms, again and again
    } cases[] = {
        {"request line", false, "", "", "GET /aaaaaaaaaaaaaaaaaaaa"},
        {"request headers", false, "GET / HTTP/1.0\r\n", "", "X-Slow: 1\r\n"},
        {"source header block", true, "secret\r\n", e2e::kEncoderAccepted, "icy-x:1\r\n"},
    };
    e2e::e2eServer s({"autodumptime=2"});
    for (const Case &c : cases) {
        e2e::clientConnection peer(c.legacyPort ? s.legacyPort : s.basePort);
        ASSERT_TRUE(peer.send(c.opening)) << c.what;
        if (*c.awaited) {
            ASSERT_EQ(peer.readUntil(c.awaited), c.awaited) << c.what << s.console();
        }
        const std::string pattern = c.trickled;
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t i = 0; !peer.closed && std::chrono::steady_clock::now() < start + 8s; ++i) {
            if (!peer.send(pattern.substr(i % pattern.size(), 1)))
                break;
            peer.readBytes(1, 250ms);
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << c.what;
    }
    e2e::clientConnection page(s.basePort);
    ASSERT_TRUE(page.send("GET /robots.txt HTTP/1.0\r\n\r\n"));
    EXPECT_EQ(page.readToClose().find("HTTP/1.1 200 OK"), 0u);
}

} // namespace
