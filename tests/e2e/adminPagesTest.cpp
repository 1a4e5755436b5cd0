// The administration pages against the real binary: an encoder with hostile station texts feeds stream 1, players
// from 127.0.0.2 and 127.0.0.3 listen, and the pages are fetched over HTTP with the admin's Basic credentials,
// checked as bytes, parsed with an HTML parser for anything that escaped into markup, and rendered by headless
// Chromium (tests/e2e/adminPageCheck.py).
#include "e2eServer.h"
#include "pageChecker.h"

#include "config/basicTokens.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Each text tries a different way out of its place in the page: a tag in plain text, a quote that
// ends an attribute, a script element, a link with a script scheme, and a quote and bracket that
// close a tag. The numbers in the alert calls differ, so a failure shows which text got through.
const char kHostileName[] = "Evil <i id=\"pwned\">Radio</i>\" onmouseover=\"alert(1)";
const char kHostileGenre[] = "<script>alert(2)</script>";
const char kHostileUrl[] = "javascript:alert(3)//http://x";
const char kHostileAgent[] = "Agent\"><svg onload=alert(4)>";

bool has(const std::string &page, const std::string &text) { return page.find(text) != std::string::npos; }

// The three streams give the summary its different blocks: stream 1 gets the encoder, stream 2
// stays without a source and stream 3 is moved. Stream 2 names its own ban and reserve files, so
// its lists are empty while stream 1 shows the entries written here. The odd authhash is the text
// the browser test expects back in an alert.
struct pagesServer : e2e::e2eServer {
    pagesServer()
        : e2eServer({"streamid_1=1", "streamid_2=2", "streamid_3=3", "streammovedurl_3=http://moved.example/",
                     "streambanfile_2=ban2", "streamripfile_2=rip2", "streamauthhash_1=bad'key\"</script>",
                     "corvalunesourcedebug=1"},
                    {{"banfile", "10.9.8.7;255;<b>evil</b> & co\n"}, {"ripfile", "10.1.2.3\n"}}) {}

    // One admin.cgi answer with the admin's Basic credentials; everything until the close.
    std::string ask(const std::string &query, const std::string &extraHeaders = "") const {
        e2e::clientConnection c(basePort);
        // The query follows the path directly, so it must bring its own question mark; an empty
        // one asks for the summary. Extra headers must end in CRLF, since the blank line comes
        // right after them.
        c.send("GET /admin.cgi" + query + " HTTP/1.0\r\nAuthorization: Basic " + basicToken("admin") + "\r\n" +
               extraHeaders + "\r\n");
        return c.readToClose();
    }
};

// Returns null when the login fails, which SetUp turns into a failure with the server's console
// output.
std::unique_ptr<e2e::clientConnection> hostileEncoder(pagesServer &s) {
    auto encoder = e2e::loginEncoder(s, std::string("icy-name:") + kHostileName + "\r\nicy-genre:" + kHostileGenre +
                                            "\r\nicy-url:" + kHostileUrl +
                                            "\r\nicy-irc:javascript:alert(5)\r\n"
                                            "icy-br:128\r\ncontent-type:audio/mpeg\r\n\r\n");
    if (encoder)
        encoder->sendAudio(std::string(16384, '\x55'));
    return encoder;
}

// Returns once the answer's headers have been read, and the listener stays connected for as long
// as the caller keeps the pointer. Resetting the pointer is how a test makes a listener leave.
std::unique_ptr<e2e::clientConnection> player(const pagesServer &s, const std::string &from) {
    std::unique_ptr<e2e::clientConnection> p(new e2e::clientConnection(s.basePort, from));
    p->send("GET /stream/1/ HTTP/1.0\r\nUser-Agent: " + std::string(kHostileAgent) + "\r\n\r\n");
    p->readUntil("\r\n\r\n");
    return p;
}

// Asks until the page holds the text (the server takes a moment to see a listener come or go); with an encoder,
// audio keeps flowing meanwhile, so a listener that has gone is noticed at its next write.
std::string askUntil(const pagesServer &s, const std::string &query, const std::string &text, bool present = true,
                     e2e::clientConnection *encoder = nullptr) {
    std::string page;
    // Running out of time is no failure here: the last page is returned, and the caller's own
    // checks fail and print it.
    const auto end = std::chrono::steady_clock::now() + e2e::waitLimit;
    while (std::chrono::steady_clock::now() < end) {
        if (encoder)
            encoder->sendAudio(std::string(4096, '\x55'));
        page = s.ask(query);
        // With present set to false the loop waits for the text to disappear instead.
        if (has(page, text) == present)
            break;
        ::usleep(50000);
    }
    return page;
}

using e2e::runChecker;

class AdminPages : public ::testing::Test {
protected:
    // The order matters: the encoder must be streaming before the title update, which needs a
    // running stream, and the players join last. Two players share one address and the third has
    // another, which gives the tests three listeners but two unique ones.
    void SetUp() override {
        encoder = hostileEncoder(s);
        ASSERT_TRUE(encoder) << s.console();
        ASSERT_TRUE(s.waitForLine("state_GetStreamData")) << s.console();
        // The values are percent-encoded so that their spaces and brackets survive the request
        // line; the song arrives at the server as an img tag with an onerror handler.
        const std::string title = "sid=1&mode=updinfo&pass=secret&song=%3Cimg%20src%3Dx%20onerror%3Dalert(6)%3E"
                                  "&url=javascript:alert(7)//http://&dj=%3Cu%20onclick%3Dalert(8)%3EDJ%3C/u%3E";
        e2e::clientConnection update(s.basePort);
        update.send("GET /admin.cgi?" + title + " HTTP/1.0\r\nUser-Agent: TestEncoder\r\n\r\n");
        update.readToClose();
        players.push_back(player(s, "127.0.0.2"));
        players.push_back(player(s, "127.0.0.2"));
        players.push_back(player(s, "127.0.0.3"));
    }

    // Declared first and so destroyed last: the encoder and the players close their connections
    // before the server goes away.
    pagesServer s;
    std::unique_ptr<e2e::clientConnection> encoder;
    std::vector<std::unique_ptr<e2e::clientConnection>> players;
};

TEST_F(AdminPages, SummaryShowsEveryKindOfStreamBlock) {
    const std::string page = askUntil(s, "", "Server Listeners: 3");
    // Position 0 means that the answer starts with exactly these headers, in this order.
    EXPECT_EQ(0u, page.find("HTTP/1.1 200 OK\r\nContent-Type:text/html;charset=utf-8\r\nContent-Length: ")) << page;
    EXPECT_TRUE(has(page, "<a href=\"index.html?sid=1\">Stream #1</a>"));
    // Three connections from two addresses: the total counts connections, the unique figure counts
    // addresses.
    EXPECT_TRUE(has(page, "Listeners:&nbsp;<b>3 (2&nbsp;unique)&nbsp;of&nbsp;32</b>"));
    EXPECT_TRUE(has(page, "[&nbsp;<a href=\"/admin.cgi?sid=1&mode=kicksrc\">kick</a>&nbsp;]"));
    EXPECT_TRUE(has(page, "Stream #2</a> <a href=\"admin.cgi?sid=2\">(Admin Login)</a></td></tr><tr><td "
                          "align=\"center\"><b>This stream is configured but has no source connected."));
    EXPECT_TRUE(has(page, "This stream is configured as having been moved or retired."));
    // Three streams are configured, but the moved one is not counted as available.
    EXPECT_TRUE(has(page, "Available Streams: 2&nbsp;"));
    EXPECT_TRUE(has(page, "Evil &lt;i id=&quot;pwned&quot;&gt;Radio&lt;/i&gt;"));

    // A browser that takes gzip gets the page compressed, its length counting the compressed bytes.
    const std::string zipped = s.ask("", "Accept-Encoding: gzip, deflate\r\n");
    const std::string head = "Content-Encoding:gzip\r\nContent-Length: ";
    const std::size_t at = zipped.find(head);
    ASSERT_NE(std::string::npos, at) << zipped.substr(0, 200);
    // The 4 skips the blank line's two CRLF pairs, so bodyAt is the first compressed byte.
    const std::size_t bodyAt = zipped.find("\r\n\r\n") + 4;
    // Compares the digits between the header name and the next carriage return with the number of
    // bytes really received after the headers.
    EXPECT_EQ(std::to_string(zipped.size() - bodyAt),
              zipped.substr(at + head.size(), zipped.find('\r', at + head.size()) - at - head.size()));
    // These two bytes open every gzip stream, so the body is compressed and not merely labelled
    // so.
    EXPECT_EQ(0, zipped.compare(bodyAt, 2, "\x1f\x8b"));
}

TEST_F(AdminPages, StreamPageListsListenersGroupedThenOneRowEach) {
    // The player from this address joined last, so its appearance means that the listener list is
    // complete.
    std::string page = askUntil(s, "?sid=1", "127.0.0.3");
    EXPECT_TRUE(has(page, "<td>Kick<br>Client</td>")) << page;
    // Two listeners at one address share a single address cell that spans both rows, and the kick
    // link below names the address instead of one listener.
    EXPECT_TRUE(has(page, "<tr><td rowspan=\"2\">127.0.0.2</td>"));
    EXPECT_TRUE(has(page, "<a href=\"/admin.cgi?sid=1&mode=kickdst&kickdst=127.0.0.2\">Kick</a>"));
    EXPECT_TRUE(has(page, "href=\"/admin.cgi?sid=1&mode=bandst&bandst=127.0.0.2&banmsk=0&kickdst=127.0.0.2\""));
    EXPECT_TRUE(has(page, "href=\"/admin.cgi?sid=1&mode=ripdst&ripdst=127.0.0.3\">Reserve</a>"));
    EXPECT_TRUE(has(page, "<b>Kick All</b>"));
    EXPECT_TRUE(has(page, "Agent&quot;&gt;&lt;svg onload=alert(4)&gt;"));
    EXPECT_TRUE(has(page, "Stream Source: </td><td><b>127.0.0.1 [&nbsp;"));

    // Destroying the connection leaves one listener at each address, so the grouping and its extra
    // column must vanish.
    players[1].reset(); // one listener per address left: a row each, kicked by listener id
    // Here the wait is for the column heading to go away. The encoder is passed along because the
    // server notices the lost listener only when it has audio to write to it.
    page = askUntil(s, "?sid=1", "Kick<br>Client", false, encoder.get());
    EXPECT_FALSE(has(page, "rowspan"));
    EXPECT_TRUE(has(page, "<td>127.0.0.2</td>"));
    EXPECT_TRUE(has(page, "&mode=bandst&bandst=127.0.0.3&banmsk=255&kickdst="));
    const std::size_t kick = page.find("&mode=kickdst&kickdst=");
    ASSERT_NE(std::string::npos, kick);
    // The searched text is 22 characters long, so this looks at the first character of the link's
    // value.
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(page[kick + 22]))) << page.substr(kick, 40);
}

// Stream 1 shows the entries written to the shared files at start, with the ban's comment escaped,
// while stream 2 reads its own files and must report empty lists.
TEST_F(AdminPages, ListAndHistoryPages) {
    const std::string bans = s.ask("?sid=1&mode=viewban");
    EXPECT_EQ(0u, bans.find("HTTP/1.1 200 OK\r\nContent-Type:text/html;charset=utf-8\r\nContent-Length:"));
    EXPECT_TRUE(has(bans, "<li><b>10.9.8.7</b> : <b>&lt;b&gt;evil&lt;/b&gt; &amp; co</b>"));
    EXPECT_TRUE(has(s.ask("?sid=2&mode=viewban"), "No Banned Entries"));
    EXPECT_TRUE(has(s.ask("?sid=1&mode=viewrip"), "<li><b>10.1.2.3</b> - <a "
                                                  "href=\"/admin.cgi?sid=1&mode=unripdst&ripdst=10.1.2.3\">"));
    EXPECT_TRUE(has(s.ask("?sid=2&mode=viewrip"), "No Reserved Entries"));
    const std::string history = s.ask("?sid=1&mode=history");
    EXPECT_TRUE(has(history, "<td>&lt;img src=x onerror=alert(6)&gt;</td><td style=\"padding: 0 10px;\"><b>Current "
                             "Song</b></td>"))
        << history;
    // Stream 2 never had a source, so it has no titles to list.
    EXPECT_TRUE(has(s.ask("?sid=2&mode=history"), "No Songs Played"));
}

TEST_F(AdminPages, SourceDetailsCarryNoPasswordInAnyLink) {
    // The Host header names a port that differs from the server's. The page must take only the
    // host name from it and print the real port in the example addresses.
    const std::string page = s.ask("?mode=sources", "Host: radio.example:8000\r\n");
    EXPECT_TRUE(has(page, "Server Address: <b>radio.example <b>(")) << page;
    EXPECT_TRUE(has(page, "<code>http://radio.example:" + std::to_string(s.basePort) +
                              "/played?sid=1&amp;pass=secret&amp;type=xml</code>"));
    // Walks through each href up to the end of its tag. The password may be printed as text in the
    // examples above, but a link would carry it into the browser's history and the Referer header.
    for (std::size_t at = page.find("href="); at != std::string::npos; at = page.find("href=", at + 1))
        EXPECT_FALSE(has(page.substr(at, page.find('>', at) - at), "pass")) << page.substr(at, 80);
    // A Host header with anything but host-name characters is not echoed.
    EXPECT_TRUE(has(s.ask("?mode=sources", "Host: x\"><b>:1\r\n"), "&lt;enter_server_address&gt;"));
}

// The expected texts are written unescaped, as a reader sees them: the parser must find the
// hostile strings as text, which fails if one of them has become an element.
TEST_F(AdminPages, NoOutsideTextEscapesIntoMarkup) {
    // Only the wait matters here, so the page is dropped; without it the checker could fetch the
    // list before the player's agent text is on it.
    askUntil(s, "?sid=1", "127.0.0.3");
    // In a raw string the backslashes reach the checker unchanged, where they are JSON escapes.
    const std::string pages = R"([
        {"path": "/admin.cgi", "expect": ["Server Summary", "Stream #2", "<u onclick=alert(8)>DJ</u> - MP3"]},
        {"path": "/admin.cgi?sid=1", "expect": ["Current Listener List", "<svg onload=alert(4)>",
                                                "Evil <i id=\"pwned\">Radio</i>", "<script>alert(2)</script>",
                                                "<u onclick=alert(8)>DJ</u>"]},
        {"path": "/admin.cgi?sid=1&mode=history", "expect": ["<img src=x onerror=alert(6)>"]},
        {"path": "/admin.cgi?sid=1&mode=viewban", "expect": ["10.9.8.7"]},
        {"path": "/admin.cgi?sid=1&mode=viewrip", "expect": ["10.1.2.3"]},
        {"path": "/admin.cgi?mode=sources", "expect": ["Stream #1", "All Other Streams"]},
        {"path": "/admin.cgi?sid=2", "expect": ["Stream is currently down."]},
        {"path": "/admin.cgi?sid=3", "expect": ["Stream has been moved to http://moved.example/"]}
    ])";
    int status = 0;
    const std::string out = runChecker("parse", s.basePort, pages, status);
    EXPECT_EQ(0, status) << out;
}

// Clicking the question mark must raise an alert with the configured authhash intact, quotes and
// closing script tag included. That proves the value was escaped for script as well as for markup.
TEST_F(AdminPages, ChromiumRendersThePagesWithoutScriptErrors) {
    askUntil(s, "?sid=1", "127.0.0.3");
    const std::string pages = R"([
        {"path": "/admin.cgi", "expect": ["Corvalune Server Summary", "Management Options", "Stream #1",
                                          "Invalid Authhash Detected"],
         "click": "input[value='?']", "alert": "The read authhash is: bad'key\"</script>\n\nIf <enter_your"},
        {"path": "/admin.cgi?refresh=1", "expect": ["Waiting 5 seconds"]},
        {"path": "/admin.cgi?sid=1&refresh=1", "expect": ["Waiting 5 seconds"]},
        {"path": "/admin.cgi?sid=1", "expect": ["Corvalune Listeners and Status", "Current Listener List",
                                                "127.0.0.3", "Kick All"]},
        {"path": "/admin.cgi?mode=sources", "expect": ["Corvalune Server Source Login Details", "Stream #1"]}
    ])";
    int status = 0;
    const std::string out = runChecker("browser", s.basePort, pages, status);
    EXPECT_EQ(0, status) << out;
}

// Name lookups must be switched on when the server starts, so this test runs its own server
// instead of the fixture's.
TEST(AdminPagesNames, StreamPageShowsTheSourcesNameLookedUpWhenItConnected) {
    // Only loopback peers: the name of 127.0.0.1 comes from the hosts file.
    e2e::e2eServer s({"namelookups=1", "corvalunesourcedebug=1"});
    auto encoder = e2e::loginEncoder(s, "icy-name:Named\r\nicy-br:128\r\ncontent-type:audio/mpeg\r\n\r\n");
    ASSERT_TRUE(encoder) << s.console();
    encoder->sendAudio(std::string(8192, '\x55'));
    std::string page;
    const auto end = std::chrono::steady_clock::now() + e2e::waitLimit;
    while (std::chrono::steady_clock::now() < end && !has(page, " (127.0.0.1) [&nbsp;")) {
        e2e::clientConnection c(s.basePort);
        c.send("GET /admin.cgi?sid=1 HTTP/1.0\r\nAuthorization: Basic " + basicToken("admin") + "\r\n\r\n");
        page = c.readToClose();
        ::usleep(50000);
    }
    const std::string label = "Stream Source: </td><td><b>";
    const std::size_t at = page.find(label), named = page.find(" (127.0.0.1) [&nbsp;");
    // Both positions are checked before they are used, because the arithmetic below makes no sense
    // when either text is missing.
    ASSERT_NE(std::string::npos, at) << page;
    ASSERT_NE(std::string::npos, named) << page;
    // Cuts out what stands between the label and the bracketed address: from "localhost (" it
    // takes "localhost".
    const std::string name = page.substr(at + label.size(), named - at - label.size());
    EXPECT_FALSE(name.empty());
    // A space, bracket or tag in the name would mean that the cut caught more than a bare host
    // name.
    EXPECT_EQ(std::string::npos, name.find_first_of("<>( ")) << name; // the hosts file's name, e.g. localhost
}

} // namespace
