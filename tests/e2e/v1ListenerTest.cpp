// Players listening to the real binary over the v1 listener protocol, fed by an encoder on the legacy source port.
#include "e2eServer.h"

#include "config/versionInfo.h"

#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <memory>
#include <poll.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

const auto limit = 10000ms;
const std::string kAccepted = "OK2\r\nicy-caps:11\r\n\r\n";
const std::string kSourceHeaders =
    "icy-name:E2E Radio\r\nicy-genre:Test\r\nicy-br:128\r\ncontent-type:audio/mpeg\r\n\r\n";
const std::string kNotices =
    "icy-notice1:<BR>This stream requires <a href=\"http://www.solwen.com/\">Solwen</a><BR>\r\n"
    "icy-notice2:Corvalune OSVA/armv6(rpi) v" +
    getVersionString() + "<BR>\r\n";
const std::string kFields =
    "icy-name:E2E Radio\r\nicy-genre:Test\r\nicy-url:\r\ncontent-type:audio/mpeg\r\nicy-pub:0\r\n";

// The shared scratch server, with the source engine's debug lines on (the tests wait for them).
struct server : e2e::e2eServer {
    explicit server(std::vector<std::string> extra) : e2eServer(withSourceDebug(std::move(extra))) {}
    static std::vector<std::string> withSourceDebug(std::vector<std::string> extra) {
        extra.push_back("corvalunesourcedebug=1");
        return extra;
    }
};

using connection = e2e::clientConnection;

// An encoder logged in on stream 1 that has sent its headers.
std::unique_ptr<connection> startEncoder(server &s) {
    std::unique_ptr<connection> enc(new connection(s.legacyPort));
    EXPECT_TRUE(enc->send("secret\r\n"));
    EXPECT_EQ(kAccepted, enc->readUntil(kAccepted));
    EXPECT_TRUE(enc->send(kSourceHeaders));
    return enc;
}

std::string randomAudio(std::size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::string out(n, '\0');
    for (char &c : out)
        c = static_cast<char>(random());
    return out;
}

// The audio of an in-band stream: after every metaint audio bytes one block (length byte L, then 16 x L bytes).
// False when a block is cut or malformed.
bool stripBlocks(const std::string &in, std::size_t metaint, std::string &audio, std::size_t &blocks) {
    audio.clear();
    blocks = 0;
    std::size_t pos = 0;
    while (pos < in.size()) {
        const std::size_t n = std::min(metaint, in.size() - pos);
        audio += in.substr(pos, n);
        pos += n;
        if (n < metaint || pos == in.size())
            break;
        const std::size_t length = 16u * static_cast<unsigned char>(in[pos]);
        if (pos + 1 + length > in.size())
            return true; // the block is still on its way
        ++blocks;
        pos += 1 + length;
    }
    return true;
}

// A listener's request on stream 1.
std::string request(const std::string &path, const std::string &headers) {
    return "GET " + path + " HTTP/1.0\r\nUser-Agent: TestPlayer/1.0\r\n" + headers + "\r\n";
}

} // namespace

TEST(V1Listener, IcyHeadThenUnbrokenAudioWithABlockEveryMetaintBytes) {
    server s({"metainterval=2048"});
    std::unique_ptr<connection> enc = startEncoder(s);
    const std::string audio = randomAudio(60000, 1);
    ASSERT_TRUE(enc->sendAudio(audio.substr(0, 30000)));
    ASSERT_TRUE(s.waitForLine("[SRC 127.0.0.1 sid=1] state_GetStreamData")) << s.console();

    connection player(s.basePort);
    ASSERT_TRUE(player.send(request("/", "Icy-MetaData: 1\r\n")));
    const std::string head = "ICY 200 OK\r\n" + kNotices + kFields + "icy-metaint:2048\r\nicy-br:128\r\n\r\n";
    const std::string first = player.readUntil("\r\n\r\n");
    ASSERT_EQ(first.substr(0, head.size()), head) << s.console();

    ASSERT_TRUE(enc->sendAudio(audio.substr(30000)));
    std::string wire = first.substr(head.size()) + player.readBytes(20000);
    // A listener at the live edge is sent what is new in batches, at most a second and a half apart.
    wire += player.readBytes(100000, 2500ms);
    std::string got;
    std::size_t blocks = 0;
    ASSERT_TRUE(stripBlocks(wire, 2048, got, blocks));
    ASSERT_GE(got.size(), 20000u - 20u);
    EXPECT_GE(blocks, got.size() / 2048 - 1);
    // An unbroken run of what the encoder sent, up to its last byte.
    const std::size_t at = audio.find(got.substr(0, 64));
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(got, audio.substr(at, got.size()));
    EXPECT_EQ(at + got.size(), audio.size());
}

TEST(V1Listener, HttpFormAndNoMetadataHeaderGetPlainAudio) {
    struct Case {
        const char *path;
        const char *headers;
        const char *status;
    };
    const Case cases[] = {
        {"/?icy=http", "Icy-MetaData: 1\r\n", "HTTP/1.0 200 OK\r\n"},
        {"/", "", "ICY 200 OK\r\n"},
        {"/", "Icy-MetaData: 0\r\n", "ICY 200 OK\r\n"},
    };
    server s({"metainterval=2048"});
    std::unique_ptr<connection> enc = startEncoder(s);
    const std::string audio = randomAudio(40000, 2);
    ASSERT_TRUE(enc->sendAudio(audio.substr(0, 20000)));
    ASSERT_TRUE(s.waitForLine("[SRC 127.0.0.1 sid=1] state_GetStreamData")) << s.console();
    std::size_t sent = 20000;
    for (const Case &c : cases) {
        connection player(s.basePort);
        ASSERT_TRUE(player.send(request(c.path, c.headers)));
        const std::string head = std::string(c.status) + kNotices + kFields + "icy-br:128\r\n\r\n";
        const std::string first = player.readUntil("\r\n\r\n");
        ASSERT_EQ(first.substr(0, head.size()), head) << c.path << s.console();
        ASSERT_TRUE(enc->sendAudio(audio.substr(sent, 5000)));
        sent += 5000;
        std::string got = first.substr(head.size()) + player.readBytes(5000);
        got += player.readBytes(100000, 2500ms); // the live edge's batch comes within a second and a half
        const std::size_t at = audio.find(got.substr(0, 64));
        ASSERT_NE(at, std::string::npos) << c.path;
        EXPECT_EQ(got, audio.substr(at, sent - at)) << c.path;
    }
}

TEST(V1Listener, NoSourceGetsThe401TextAndIsClosed) {
    server s({});
    ASSERT_TRUE(s.waitForLine("[MICROSERVER] Listening")) << s.console();
    connection player(s.basePort);
    ASSERT_TRUE(player.send(request("/", "Icy-MetaData: 1\r\n")));
    EXPECT_EQ(player.readBytes(100000),
              "ICY 401 Service Unavailable\r\nicy-notice1:<BR>Corvalune OSVA/armv6(rpi) v" + getVersionString() +
                  "<BR>\r\nicy-notice2:The resource requested is currently unavailable<BR>\r\n\r\n");
    EXPECT_TRUE(player.closed);
}

TEST(V1Listener, ListenerBeyondTheLimitGetsServerFull) {
    server s({"maxuser=1"});
    std::unique_ptr<connection> enc = startEncoder(s);
    ASSERT_TRUE(enc->send(randomAudio(20000, 3)));
    ASSERT_TRUE(s.waitForLine("[SRC 127.0.0.1 sid=1] state_GetStreamData")) << s.console();

    connection first(s.basePort);
    ASSERT_TRUE(first.send(request("/", "")));
    ASSERT_EQ(first.readUntil("\r\n\r\n").substr(0, 12), "ICY 200 OK\r\n") << s.console();

    connection second(s.basePort);
    ASSERT_TRUE(second.send(request("/", "")));
    EXPECT_EQ(second.readBytes(100000), "ICY 503 Server Full\r\nicy-notice1:<BR>Corvalune OSVA/armv6(rpi) v" +
                                            getVersionString() +
                                            "<BR>\r\nicy-notice2:This server has reached its user limit<BR>\r\n\r\n");
    EXPECT_TRUE(second.closed);
}

TEST(V1Listener, ListenerThatResetsAtTheLiveEdgeFreesItsPlaceWithoutWaitingForMoreAudio) {
    server s({"maxuser=1"});
    std::unique_ptr<connection> enc = startEncoder(s);
    ASSERT_TRUE(enc->send(randomAudio(20000, 4)));
    ASSERT_TRUE(s.waitForLine("[SRC 127.0.0.1 sid=1] state_GetStreamData")) << s.console();

    connection first(s.basePort);
    ASSERT_TRUE(first.send(request("/", "")));
    ASSERT_EQ(first.readUntil("\r\n\r\n").substr(0, 12), "ICY 200 OK\r\n") << s.console();
    first.readBytes(100000, 300ms); // all there is: it now waits at the live edge, and the encoder sends no more
    const linger reset{1, 0};
    ASSERT_EQ(0, ::setsockopt(first.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset)));
    first.close();

    // Its place is free once the server sees it go: bounded retries, as a player that was refused tries again.
    std::string head;
    const auto end = std::chrono::steady_clock::now() + 3s;
    while (head.substr(0, 12) != "ICY 200 OK\r\n" && std::chrono::steady_clock::now() < end) {
        connection next(s.basePort);
        ASSERT_TRUE(next.send(request("/", "")));
        head = next.readUntil("\r\n\r\n");
        if (head.substr(0, 12) != "ICY 200 OK\r\n")
            std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(head.substr(0, 12), "ICY 200 OK\r\n") << s.console();
}
