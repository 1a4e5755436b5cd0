// Sources and relays that go quiet: each is dropped once nothing has come for the inactivity limit, and the log
// says why before its usual end line.
#include "e2eServer.h"
#include "fakeUpstream.h"
#include "tessEncoder.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace {

using testPeers::fakeUpstream;

const char kSilence[] = "Nothing received for 2 seconds (the `autodumptime' limit) - dropping the source.";

enum class feeder { v1Source, v2Source, v1Relay, v2Relay };

// What a relay's upstream answers: a head and some audio, then nothing while the connection stays open.
fakeUpstream::answer silentUpstream(feeder what) {
    fakeUpstream::answer a;
    a.holdOpen = true;
    if (what == feeder::v2Relay) {
        a.head = "HTTP/1.1 200 OK\r\nServer:Tessaran/2.1 "
                 "Quiet\r\nContent-Type:misc/tessaran\r\nTessaran-SID:1\r\nTessaran-Bitrate:128000\r\n"
                 "Tessaran-Title:Quiet V2\r\nTessaran-Max-Msg:16377\r\nTessaran-Class-Type:7000\r\n\r\n";
        a.body = tess::frame(0x7000, std::string(4000, 'a'));
    } else {
        a.head = "ICY 200 OK\r\nicy-name:Quiet V1\r\nicy-br:128\r\ncontent-type:audio/mpeg\r\n\r\n";
        a.body = std::string(4000, 'a');
    }
    return a;
}

TEST(SilentSource, DropIsExplainedBeforeTheUsualEndLine) {
    struct Case {
        const char *name;
        feeder what;
        const char *endLine; // the line that ends the feeder as before
    } cases[] = {
        {"v1 source", feeder::v1Source, "Corvalune 1 source disconnected."},
        {"v2 source", feeder::v2Source, "Corvalune 2 source disconnected."},
        {"v1 relay", feeder::v1Relay, "Disconnected from Corvalune 1 source relay."},
        {"v2 relay", feeder::v2Relay, "Disconnected from Corvalune 2 source relay."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const bool relay = c.what == feeder::v1Relay || c.what == feeder::v2Relay;
        fakeUpstream upstream({silentUpstream(c.what)});
        // Not 1: the limit counts whole seconds, so pieces that straddle a second would already be a second apart.
        std::vector<std::string> options{"autodumptime=2", "tesscipherkey=quietkey"};
        if (relay) {
            options.push_back("streamid_1=1");
            options.push_back("streamrelayurl_1=" + upstream.url());
        }
        e2e::e2eServer server(options);
        std::unique_ptr<e2e::clientConnection> v1;
        std::unique_ptr<tess::encoder> v2;
        if (c.what == feeder::v1Source) {
            v1 = e2e::loginEncoder(server, "icy-name:Quiet\r\nicy-br:128\r\ncontent-type:audio/mpeg\r\n\r\n");
            ASSERT_TRUE(v1 && v1->sendAudio(std::string(4000, 'a'))) << server.console();
        } else if (c.what == feeder::v2Source) {
            v2.reset(new tess::encoder(server.basePort));
            ASSERT_TRUE(v2->start(1, "secret") && v2->audio(std::string(4000, 'a'))) << server.console();
        }
        const std::string prefix =
            relay ? "[RELAY 127.0.0.1:" + std::to_string(upstream.port()) + " sid=1] " : "[SRC 127.0.0.1 sid=1] ";
        const std::string silence = "INFO\t" + prefix + kSilence;
        ASSERT_TRUE(server.waitForLine(silence)) << server.console();
        ASSERT_TRUE(server.waitForLine(prefix + c.endLine)) << server.console();
        const std::string console = server.console();
        EXPECT_LT(console.find(silence), console.find(prefix + c.endLine)) << console;
    }
}

} // namespace
