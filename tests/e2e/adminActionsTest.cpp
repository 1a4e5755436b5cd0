// The administration's kicks and bans against the real binary, and its refusal of requests from other sites.
#include "e2eServer.h"

#include "config/basicTokens.h"

#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace {

using namespace std::chrono_literals;

// Drives a running server over plain sockets through the kick, ban and reserve modes of admin.cgi,
// and checks the redirect, the console line, the saved list file and what becomes of the open
// connections. Players join from different loopback addresses, so one can be hit by address while
// its neighbour stays. Where players are involved, the encoder has to be logged in and sending
// audio before they join, and playerEnds goes on feeding it while it waits. Refusals are compared
// with kForbidden as a whole answer.
const std::string kHeaders = "icy-name:Actions E2E\r\nicy-br:128\r\ncontent-type:audio/mpeg\r\n\r\n";
const std::string kForbidden = "HTTP/1.1 403 Service Forbidden\r\nConnection:close\r\n\r\n";

// Uses a new connection for each request and reads until the server closes it. Each extra header
// line must bring its own line end, because the blank line that ends the request is appended
// directly behind them.
std::string ask(const e2e::e2eServer &s, const std::string &query, const std::string &headers = "") {
    e2e::clientConnection c(s.basePort);
    EXPECT_TRUE(c.send("GET /admin.cgi?" + query + " HTTP/1.1\r\nUser-Agent: Test/1.0\r\n" + headers + "\r\n"));
    return c.readToClose();
}

// For "Location:/a" at position 0 the line end is found at 11, so the result is the 11 - 0 - 9 = 2
// characters from position 9, "/a". An answer without the header gives an empty string.
std::string location(const std::string &answer) {
    const std::size_t at = answer.find("Location:");
    return at == std::string::npos ? std::string() : answer.substr(at + 9, answer.find("\r\n", at) - at - 9);
}

// Feeds audio while waiting for the player's connection to end; true when it ended within the wait.
bool playerEnds(e2e::clientConnection &player, e2e::clientConnection &encoder, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end && !player.closed) {
        encoder.sendAudio(std::string(2048, 'A'));
        player.readBytes(1 << 20, 20ms);
    }
    // Returns the flag and not the clock's verdict, so a close noticed in the last round still
    // counts.
    return player.closed;
}

// Comes back only after the answer's header block has been read, so the server has already
// answered this listener when the next step runs. The status itself is not looked at here.
std::unique_ptr<e2e::clientConnection> player(const e2e::e2eServer &s, const std::string &from) {
    std::unique_ptr<e2e::clientConnection> p(new e2e::clientConnection(s.basePort, from));
    p->send(e2e::listenerRequest());
    p->readUntil("\r\n\r\n");
    return p;
}

} // namespace

TEST(AdminActions, BanSavesTheListKicksTheListenerAndRefusesItsReturn) {
    e2e::e2eServer s({"streamid_1=1", "corvalunesourcedebug=1"});
    auto encoder = e2e::loginEncoder(s, kHeaders);
    ASSERT_TRUE(encoder && encoder->sendAudio(std::string(20000, 'A'))) << s.console();
    ASSERT_TRUE(s.waitForLine("[SRC 127.0.0.1 sid=1] state_GetStreamData")) << s.console();
    auto banned = player(s, "127.0.0.2");
    auto kept = player(s, "127.0.0.3");

    // One request does both jobs: bandst and banmsk put the address on the list, and kickdst drops
    // the listener already connected from it.
    const std::string answer = ask(s, "sid=1&mode=bandst&bandst=127.0.0.2&banmsk=255&kickdst=127.0.0.2&pass=admin",
                                   "Referer: http://127.0.0.1/admin.cgi?sid=1&mode=viewban\r\n");
    EXPECT_EQ(location(answer), "/admin.cgi?sid=1&mode=viewban") << answer;
    EXPECT_TRUE(s.waitForLine("[BAN] Added `127.0.0.2/255' to global ban list")) << s.console();
    EXPECT_NE(s.dir.read("banfile").find("127.0.0.2"), std::string::npos);
    EXPECT_TRUE(playerEnds(*banned, *encoder, 3000ms));
    // The counterpart to the line above: the neighbouring address must outlive the ban, so a
    // passing check uses up the full 300 ms.
    EXPECT_FALSE(playerEnds(*kept, *encoder, 300ms));

    e2e::clientConnection again(s.basePort, "127.0.0.2");
    ASSERT_TRUE(again.send(e2e::listenerRequest()));
    EXPECT_EQ(again.readToClose(), kForbidden);

    // Kicking the rest by "all", then the source.
    EXPECT_EQ(location(ask(s, "sid=1&mode=kickdst&kickdst=all&pass=admin", "Referer: http://h/admin.cgi\r\n")),
              "/admin.cgi?sid=0");
    EXPECT_TRUE(playerEnds(*kept, *encoder, 3000ms));
    EXPECT_EQ(location(ask(s, "sid=1&mode=kicksrc&pass=admin")), "/admin.cgi?sid=1");
    bool sourceGone = false;
    // At most 150 rounds with reads of up to 20 ms, about 3 seconds. The close may show first as a
    // failed send or as the closed flag after a read, so either one ends the loop.
    for (int i = 0; i < 150 && !sourceGone; ++i) {
        sourceGone = !encoder->sendAudio(std::string(1024, 'A'));
        encoder->readBytes(1, 20ms);
        sourceGone = sourceGone || encoder->closed;
    }
    EXPECT_TRUE(sourceGone) << s.console();
}

TEST(AdminActions, HeaderCredentialsFromAnotherSiteChangeNothing) {
    e2e::e2eServer s({"streamid_1=1"});
    // The password goes in a header and not in the query, the way a browser attaches remembered
    // credentials by itself even when another site started the request.
    const std::string credentials =
        "Authorization: Basic " + basicToken("admin") + "\r\nHost: 127.0.0.1:" + std::to_string(s.basePort) + "\r\n";
    const std::string ban = "sid=1&mode=bandst&bandst=10.9.9.9&banmsk=255";
    EXPECT_EQ(ask(s, ban, credentials + "Origin: http://evil.example\r\n"), kForbidden);
    EXPECT_EQ(ask(s, ban, credentials + "Sec-Fetch-Site: cross-site\r\n"), kForbidden);
    EXPECT_TRUE(s.waitForLine("[ADMINCGI] Cross-site request for mode `bandst' from 127.0.0.1 refused"));
    // Must come before the same-origin request below, which does add this address.
    EXPECT_EQ(s.dir.read("banfile").find("10.9.9.9"), std::string::npos);

    // Same credentials and same query, now with the server's own origin. Its success shows that
    // the two refusals above were due to the origin headers alone.
    const std::string same = "Origin: http://127.0.0.1:" + std::to_string(s.basePort) + "\r\n";
    EXPECT_EQ(location(ask(s, ban, credentials + same)), "/admin.cgi?sid=1&mode=viewban");
    EXPECT_TRUE(s.waitForLine("[BAN] Added `10.9.9.9/255' to global ban list")) << s.console();
}

TEST(AdminActions, ReservedByTheModeGetsInOnAFullStream) {
    // With maxuser=1 the one ordinary listener already fills the stream.
    e2e::e2eServer s({"streamid_1=1", "maxuser=1", "corvalunesourcedebug=1"});
    auto encoder = e2e::loginEncoder(s, kHeaders);
    ASSERT_TRUE(encoder && encoder->sendAudio(std::string(20000, 'A'))) << s.console();
    ASSERT_TRUE(s.waitForLine("[SRC 127.0.0.1 sid=1] state_GetStreamData")) << s.console();
    auto ordinary = player(s, "127.0.0.2");

    const std::string answer = ask(s, "sid=1&mode=ripdst&ripdst=127.0.0.3&pass=admin");
    EXPECT_EQ(location(answer), "/admin.cgi?sid=1&mode=viewrip") << answer;
    EXPECT_TRUE(s.waitForLine("[RIP] Added `127.0.0.3' to global rip list")) << s.console();
    EXPECT_NE(s.dir.read("ripfile").find("127.0.0.3"), std::string::npos);

    e2e::clientConnection reserved(s.basePort, "127.0.0.3");
    ASSERT_TRUE(reserved.send(e2e::listenerRequest()));
    EXPECT_EQ(reserved.readUntil("\r\n\r\n").find("ICY 200 OK\r\n"), 0u) << s.console();
    EXPECT_TRUE(playerEnds(*ordinary, *encoder, 3000ms)) << "the listener at the limit was not pushed out";
}

// An encoder that sent its headers and then nothing is closed by the kick itself, and the stream is free at once.
TEST(AdminActions, KickClosesAnEncoderThatSendsNothingAtOnce) {
    e2e::e2eServer s({});
    auto encoder = e2e::loginEncoder(s, kHeaders);
    ASSERT_TRUE(encoder) << s.console();
    ASSERT_TRUE(s.waitForLine("Corvalune 1 source connection starting.")) << s.console();
    std::string status;
    for (int i = 0; i < 100 && status.find("Stream is up") == std::string::npos; ++i)
        status = ask(s, "sid=1&pass=admin");
    ASSERT_NE(status.find("Stream is up"), std::string::npos) << status;
    ask(s, "sid=1&mode=kicksrc&pass=admin");
    // The test sends nothing on this connection after the login, so the close cannot be the result
    // of a failing send.
    encoder->readToClose(3000ms);
    EXPECT_TRUE(encoder->closed) << s.console();
    EXPECT_TRUE(e2e::loginEncoder(s, kHeaders)) << s.console();
}
