// Who gets a stream from the real binary: banned and reserved addresses, and a player too slow for the ring.
#include "e2eServer.h"

#include "config/versionInfo.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

const std::string kHeaders = "icy-name:E2E Radio\r\nicy-genre:Test\r\nicy-br:128\r\ncontent-type:audio/mpeg\r\n\r\n";
const std::string kForbidden = "HTTP/1.1 403 Service Forbidden\r\nConnection:close\r\n\r\n";
const std::string kIcyOk = "ICY 200 OK\r\n";

std::string serverFull() {
    return "ICY 503 Server Full\r\nicy-notice1:<BR>Corvalune OSVA/armv6(rpi) v" + getVersionString() +
           "<BR>\r\nicy-notice2:This server has reached its user limit<BR>\r\n\r\n";
}

// The status line of a player's answer, once its header has come.
std::string statusOf(e2e::clientConnection &player) {
    const std::string head = player.readUntil("\r\n\r\n");
    return head.substr(0, head.find("\r\n") + 2);
}

// An encoder on stream 1 that has sent some audio, once the server streams it.
std::unique_ptr<e2e::clientConnection> liveEncoder(e2e::e2eServer &server) {
    std::unique_ptr<e2e::clientConnection> encoder = e2e::loginEncoder(server, kHeaders);
    EXPECT_TRUE(encoder && encoder->sendAudio(std::string(20000, 'A'))) << server.console();
    EXPECT_TRUE(server.waitForLine("[SRC 127.0.0.1 sid=1] state_GetStreamData")) << server.console();
    return encoder;
}

TEST(V1ListenerAdmission, BannedAddressIsRefusedAfterASecondWhileOthersAreServed) {
    // One network thread, so that a pause holding the thread would hold up the second player too.
    // The ban covers 127.0.0.0-255; 127.0.0.1 stays allowed whatever the list says.
    e2e::e2eServer server({"cpucount=1", "corvalunesourcedebug=1"}, {{"banfile", "127.0.0.0;0;loopback range\n"}});
    auto encoder = liveEncoder(server);

    e2e::clientConnection banned(server.basePort, "127.0.0.2");
    const auto asked = clock::now();
    ASSERT_TRUE(banned.send(e2e::listenerRequest()));
    ASSERT_TRUE(server.waitForLine("[127.0.0.2 sid=1] IP in banned list - disconnecting.")) << server.console();

    e2e::clientConnection local(server.basePort, "127.0.0.1");
    ASSERT_TRUE(local.send(e2e::listenerRequest()));
    EXPECT_EQ(kIcyOk, statusOf(local)) << server.console();
    EXPECT_FALSE(banned.readable()) << "the banned player was answered before the other one";

    EXPECT_EQ(kForbidden, banned.readToClose());
    EXPECT_TRUE(banned.closed);
    EXPECT_GE(clock::now() - asked, 1000ms);
}

TEST(V1ListenerAdmission, ReservedAddressPushesOutAnotherListenerAtTheLimit) {
    e2e::e2eServer server({"maxuser=1", "corvalunesourcedebug=1"}, {{"ripfile", "127.0.0.3\n"}});
    auto encoder = liveEncoder(server);

    e2e::clientConnection ordinary(server.basePort, "127.0.0.1");
    ASSERT_TRUE(ordinary.send(e2e::listenerRequest()));
    ASSERT_EQ(kIcyOk, statusOf(ordinary)) << server.console();

    e2e::clientConnection reserved(server.basePort, "127.0.0.3");
    ASSERT_TRUE(reserved.send(e2e::listenerRequest()));
    EXPECT_EQ(kIcyOk, statusOf(reserved)) << server.console();

    ordinary.readToClose(); // the stream is quiet: only the kick ends this listener
    EXPECT_TRUE(ordinary.closed) << "the pushed-out listener is still connected";
    EXPECT_TRUE(server.waitForLine("[DST 127.0.0.1 sid=1] Kicked")) << server.console();

    // Every listener left is reserved: a second reserved player has nobody to push out.
    e2e::clientConnection another(server.basePort, "127.0.0.3");
    ASSERT_TRUE(another.send(e2e::listenerRequest()));
    EXPECT_EQ(serverFull(), another.readToClose());

    // The reserved listener keeps playing.
    ASSERT_TRUE(encoder->sendAudio(std::string(5000, 'B')));
    EXPECT_NE(std::string::npos, reserved.readUntil("BBBB").find("BBBB"));
}

// Audio made of numbered chunks whose every byte can be checked: "#" + 10 digits + "|", then letters that depend on
// the chunk number and the offset. No letter is "#", so a chunk start is never mistaken for old audio.
constexpr std::size_t kChunk = 16384;
constexpr std::size_t kHead = 12;

char audioByte(std::size_t at) {
    const std::size_t k = at / kChunk;
    const std::size_t j = at % kChunk;
    if (j >= kHead)
        return static_cast<char>('a' + (k * 7 + j) % 26);
    char head[24];
    std::snprintf(head, sizeof(head), "#%010zu|", k);
    return head[j];
}

std::string audioChunk(std::size_t k) {
    std::string out(kChunk, '\0');
    for (std::size_t j = 0; j < kChunk; ++j)
        out[j] = audioByte(k * kChunk + j);
    return out;
}

// The number of a chunk start at got[i]; false when none is there.
bool chunkStartAt(const std::string &got, std::size_t i, std::size_t &k) {
    if (i + kHead > got.size() || got[i] != '#' || got[i + kHead - 1] != '|')
        return false;
    k = 0;
    for (std::size_t j = 1; j + 1 < kHead; ++j) {
        if (got[i + j] < '0' || got[i + j] > '9')
            return false;
        k = k * 10 + static_cast<std::size_t>(got[i + j] - '0');
    }
    return true;
}

// What a player received must be runs of the encoder's audio, each beginning at a chunk start later than where the
// run before it stopped: a jump forward restarts at a frame start, and no byte comes from a later write over the
// same ring place. Returns an empty text when so, else what is wrong; counts the jumps.
std::string checkRuns(const std::string &got, std::size_t &jumps) {
    jumps = 0;
    std::size_t at = 0; // the audio position that the next byte should have
    bool started = false;
    for (std::size_t i = 0; i < got.size();) {
        const bool atChunkStart = at % kChunk == 0;
        if (started && !atChunkStart && got[i] == audioByte(at)) {
            ++i;
            ++at;
            continue;
        }
        std::size_t k = 0;
        if (!chunkStartAt(got, i, k)) {
            const bool cutHead = got.size() - i < kHead && got[i] == '#';
            if (cutHead)
                return "";
            return "byte " + std::to_string(i) + " is neither audio position " + std::to_string(at) +
                   " nor a chunk start";
        }
        if (started && k * kChunk < at)
            return "chunk " + std::to_string(k) + " at byte " + std::to_string(i) + " goes back";
        if (started && k * kChunk > at)
            ++jumps;
        started = true;
        at = k * kChunk + kHead;
        i += kHead;
    }
    return "";
}

TEST(V1ListenerAdmission, SlowListenerJumpsToAFrameStartAndNeverGetsOverwrittenAudio) {
    e2e::e2eServer server({"buffertype=0", "fixedbuffersize=65536", "corvalunesourcedebug=1"});
    std::unique_ptr<e2e::clientConnection> encoder = e2e::loginEncoder(server, kHeaders);
    ASSERT_TRUE(encoder) << server.console();
    encoder->noDelay();
    // One write per chunk, paced so that each arrives on its own: the stream's frame starts are chunk starts.
    std::size_t next = 0;
    auto sendChunks = [&](std::size_t n) {
        for (std::size_t end = next + n; next < end; ++next) {
            if (!encoder->send(audioChunk(next)))
                return;
            ::usleep(1000);
        }
    };
    sendChunks(4);
    ASSERT_TRUE(server.waitForLine("[SRC 127.0.0.1 sid=1] state_GetStreamData")) << server.console();

    e2e::clientConnection player(server.basePort, "127.0.0.1", 4096);
    ASSERT_TRUE(player.send(e2e::listenerRequest()));
    const std::string head = player.readUntil("\r\n\r\n");
    ASSERT_EQ(kIcyOk, head.substr(0, kIcyOk.size())) << server.console();
    std::string got = head.substr(head.find("\r\n\r\n") + 4);

    // Eight megabytes while the player reads nothing: more than the socket buffers hold, and the ring goes round
    // many times.
    sendChunks(512);
    std::atomic<bool> feeding{true};
    std::thread feeder([&] {
        sendChunks(128); // and more while it reads far slower than the encoder writes
        feeding = false;
    });
    while (feeding) {
        got += player.readBytes(2048, 100ms);
        ::usleep(1000);
    }
    feeder.join();
    for (std::string more; !(more = player.readBytes(1 << 20, 500ms)).empty();)
        got += more;

    std::size_t jumps = 0;
    EXPECT_EQ("", checkRuns(got, jumps));
    EXPECT_GE(jumps, 1u) << got.size() << " bytes of " << next << " chunks";
    EXPECT_GT(got.size(), 3 * kChunk);
    EXPECT_FALSE(player.closed) << server.console();
}

} // namespace
