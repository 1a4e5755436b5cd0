// Album art and song metadata through the administration as a v2 source sent them: the station image and the
// playing song's image, each with its type, and the source's metadata document, against the real binary.
#include "e2eServer.h"
#include "httpBodies.h"
#include "tessEncoder.h"

#include <chrono>
#include <gtest/gtest.h>
#include <string>

namespace {

std::string ask(const e2e::e2eServer &s, const std::string &query) {
    e2e::clientConnection c(s.basePort);
    EXPECT_TRUE(c.send("GET /admin.cgi?" + query + " HTTP/1.0\r\n\r\n"));
    return c.readToClose();
}

// Asks until the answer's body is the wanted one (the source's packets are taken in on the server's own time).
std::string askForBody(const e2e::e2eServer &s, const std::string &query, const std::string &want) {
    std::string answer;
    const auto end = std::chrono::steady_clock::now() + e2e::waitLimit;
    while (std::chrono::steady_clock::now() < end) {
        answer = ask(s, query);
        if (httpBodies::split(answer).body == want)
            break;
        ::usleep(50000);
    }
    return answer;
}

TEST(AdminArtwork, BytesAndTypeAsAV2SourceSentThem) {
    e2e::e2eServer s({});
    tess::encoder enc(s.basePort);
    ASSERT_TRUE(enc.start(1, "secret")) << s.console();
    std::string station = std::string("\x89PNG\r\n\x1a\n", 8);
    for (int i = 0; station.size() < 20000; ++i)
        station += static_cast<char>(i * 7);
    const std::string playing = "GIF89a" + std::string(300, '\0') + "end";
    ASSERT_TRUE(enc.metadata(0x4001, station, 3)); // in two fragments
    ASSERT_TRUE(enc.metadata(0x4103, playing, 4));
    ASSERT_TRUE(enc.audio(std::string(4096, '\x55')));

    EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Type:image/png\r\nContent-Length:" + std::to_string(station.size()) +
                  "\r\n\r\n" + station,
              askForBody(s, "sid=1&mode=art&pass=secret", station));
    EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Type:image/gif\r\nContent-Length:" + std::to_string(playing.size()) +
                  "\r\n\r\n" + playing,
              askForBody(s, "sid=1&mode=art&art=playing&pass=secret", playing));
    EXPECT_EQ(station, httpBodies::split(ask(s, "sid=1&mode=art&art=Playing&pass=secret")).body);
    EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Length:0\r\n\r\n", ask(s, "sid=2&mode=art&pass=secret"));

    // The source's own metadata document reaches the song metadata feed.
    ASSERT_TRUE(enc.metadata(0x3902, tess::titleDocument("Art &amp; Ist", "V2 Song"), 5));
    ASSERT_TRUE(enc.audio(std::string(4096, '\x55')));
    const std::string want =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?><CORVALUNESERVER><SONGMETADATA>"
        "<TIT2>V2 Song</TIT2><TPE1>Art &amp; Ist</TPE1></SONGMETADATA></CORVALUNESERVER>";
    EXPECT_EQ(want, httpBodies::split(askForBody(s, "sid=1&mode=viewxml&page=5&pass=secret", want)).body);

    // A document that is not well-formed is not copied into the feed.
    ASSERT_TRUE(enc.metadata(0x3902, tess::titleDocument("Art & Ist", "</SONGMETADATA><x>"), 6));
    ASSERT_TRUE(enc.audio(std::string(4096, '\x55')));
    const std::string empty = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?><CORVALUNESERVER>"
                              "<SONGMETADATA></SONGMETADATA></CORVALUNESERVER>";
    EXPECT_EQ(empty, httpBodies::split(askForBody(s, "sid=1&mode=viewxml&page=5&pass=secret", empty)).body);
}

} // namespace
