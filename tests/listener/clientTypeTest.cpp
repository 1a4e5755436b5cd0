/*
 * Pins the bits derived from a lower-case user agent and those derived from a flag and a header
 * map, which callers combine with OR.
 */
#include <gtest/gtest.h>
#include <map>
#include <string>

#include "listener/clientType.h"

namespace {

TEST(ClientType, AgentBitsFollowTheKnownAgents) {
    // Position matters: "solwenmpeg" counts only at the start, while "libvlc/" also counts later
    // in the text. Bits add up, so the last agent gives 0x08 | 0x04 = 0x0C.
    struct Case {
        const char *lowerAgent;
        int want;
    } cases[] = {
        {"", 0},
        {"solwenmpeg/5.6", 0x08},
        {"mozilla solwenmpeg/5.6", 0},
        {"icecast 2.4.4", 0x10},
        {"icecast/2.4.4", 0},
        {"vlc/3.0.18 libvlc/3.0.18", 0x20},
        {"mplayer libvlc/2.0", 0x20},
        {"myvlc/1.0", 0},
        {"foobar2000/1.6", 0x40},
        {"corvalune/2.1 relay", 0x04},
        {"corvalune metadata puller", 0x04},
        {"corvalune directory tester", 0},
        {"solwenmpeg/5.6 (corvalune)", 0x0C},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.want, clientType::agentBits(c.lowerAgent)) << c.lowerAgent;
    }
}

TEST(ClientType, ConstructorBitsAddToTheAgentBits) {
    const std::map<std::string, std::string> httpForm = {{"icy", "http"}};
    EXPECT_EQ(0x42, clientType::initialBits(false, httpForm) | clientType::agentBits("foobar2000/1.6"));
    // The header's value is compared with its case.
    EXPECT_EQ(0x00, clientType::initialBits(false, {{"icy", "HTTP"}}));
    EXPECT_EQ(0x00, clientType::initialBits(false, {}));
    // With the flag set the header adds no 0x02: 0x01 | 0x08 = 0x09.
    EXPECT_EQ(0x09, clientType::initialBits(true, httpForm) | clientType::agentBits("solwenmpeg/5.6"));
    EXPECT_EQ(0x01, clientType::initialBits(true, {}) | clientType::agentBits(""));
}

} // namespace
