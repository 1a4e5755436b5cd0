// Peers that trickle a head against the real binary: each head must be complete within the inactivity limit (from
// the accept for a request or a v2 source's login, from "OK2" for a v1 source's header block), however steadily its
// bytes come, so slow senders cannot hold the server's descriptors.
#include "e2eServer.h"

#include <chrono>
#include <gtest/gtest.h>
#include <string>

#include "tessEncoder.h"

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

// The head's deadline runs from the accept, not again from the hand-over: time spent on the first request counts
// against the page request's header lines and the v2 source's login alike.
TEST(SlowSenders, HeadDeadlineRunsFromTheAcceptThroughTheHandOver) {
    struct Case {
        const char *what;
        std::string first;    // trickled evenly over kFirstSpan, so it is complete before the first request times out
        std::string trickled; // then one byte every 250 ms, again and again
    } cases[] = {
        {"request line, then header lines", "GET / HTTP/1.0\r\n", "X-Slow: 1\r\n"},
        // A login frame too long to be complete before the bound.
        {"cipher request, then login", tess::frame(0x1009, "2.1"),
         tess::frame(0x1001, "2.1:1:" + std::string(64, 'a'))},
    };
    // Deadlines count whole seconds: a head has between 3 and 4 s from its accept; one that restarts at the
    // hand-over would have at least 3 s more.
    constexpr auto kFirstSpan = 2500ms;
    e2e::e2eServer s({"autodumptime=4"});
    for (const Case &c : cases) {
        e2e::clientConnection peer(s.basePort);
        const auto connected = std::chrono::steady_clock::now();
        // Sends one byte at its time, reading (and dropping) whatever comes until then.
        auto sendAt = [&](char byte, std::chrono::steady_clock::time_point when) {
            peer.readToClose(
                std::chrono::duration_cast<std::chrono::milliseconds>(when - std::chrono::steady_clock::now()));
            return !peer.closed && peer.send(std::string(1, byte));
        };
        const auto step = kFirstSpan / static_cast<int>(c.first.size() - 1);
        bool open = true;
        for (std::size_t i = 0; open && i < c.first.size(); ++i)
            open = sendAt(c.first[i], connected + step * static_cast<int>(i));
        for (std::size_t i = 0; open && std::chrono::steady_clock::now() < connected + 10s; ++i)
            open = sendAt(c.trickled[i % c.trickled.size()], connected + kFirstSpan + 250ms * static_cast<int>(i + 1));
        const auto heldMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - connected).count();
        EXPECT_GT(heldMs, kFirstSpan.count()) << c.what;
        EXPECT_LT(heldMs, 5000) << c.what;
    }
}

} // namespace
