#include "frame/startup.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "config/configTestSupport.h"
#include "config/versionInfo.h"
#include "frame/mainLoop.h"
#include "heldPort.h"

namespace {

// Loopback ports, all different, each held so that only the server under test gets it.
std::vector<int> freePorts(std::size_t n) {
    std::vector<int> ports;
    while (ports.size() < n)
        ports.push_back(heldPorts::heldPort());
    return ports;
}

int freePort() { return freePorts(1).front(); }

std::string p(int port) { return std::to_string(port); }

// The configuration loaded from a file and one network thread, both gone again at the end.
class startupFixture {
public:
    explicit startupFixture(const std::string &configText) {
        configTest::writeFile(m_dir.file("t.conf"), configText);
        gConfig.load(m_dir.file("t.conf"), true);
        startNetworkThreads(m_state, 1);
    }
    ~startupFixture() {
        stopNetworkThreads(m_state);
        gConfig.resetAll();
        legacySourcePort.store(-1);
        publicPort.store(0);
    }
    // The start-up's log lines, or the text it failed with as "THROW text".
    std::vector<std::string> start() {
        configTest::logCapture log;
        try {
            startup::startServerWork(gConfig.getStreamConfigs(true));
        } catch (const std::exception &e) {
            std::vector<std::string> lines = log.finish();
            lines.push_back(std::string("THROW ") + e.what());
            return lines;
        }
        return log.finish();
    }

private:
    configTest::scratchDir m_dir;
    runState m_state;
};

TEST(Startup, AddressesArePlainLowerCaseWithAnyMeaningAll) {
    struct Case {
        const char *in, *want;
    } cases[] = {{"", ""}, {"any", ""}, {" ANY\t", ""}, {" 127.0.0.1 ", "127.0.0.1"}, {"Host.Example", "host.example"}};
    for (const Case &c : cases)
        EXPECT_EQ(startup::normalisedAddress(c.in), c.want) << c.in;
}

TEST(Startup, PortsFallBackToTheBasePort) {
    struct Case {
        int option, base, legacy, pub;
    } cases[] = {{-1, 8000, 8001, 8000}, {9000, 8000, 9000, 9000}, {0, 8000, 0, 0}, {-5, 7000, -5, -5}};
    for (const Case &c : cases) {
        EXPECT_EQ(startup::effectiveLegacyPort(c.option, c.base), c.legacy) << c.option;
        EXPECT_EQ(startup::effectivePublicPort(c.option, c.base), c.pub) << c.option;
    }
}

TEST(Startup, SplitSetupOnlyForAddressesThatReadDifferently) {
    struct Case {
        const char *source, *destination;
        bool split;
    } cases[] = {{"", "", false},
                 {"127.0.0.1", "127.0.0.1", false},
                 {"127.0.0.1", "127.1", false},
                 {"", "127.0.0.1", true},
                 {"10.0.0.1", "127.0.0.1", true}};
    for (const Case &c : cases)
        EXPECT_EQ(startup::isSplitSetup(c.source, c.destination), c.split) << c.source << "|" << c.destination;
}

TEST(Startup, ListeningSocketsFollowTheConfiguration) {
    const std::vector<int> ports = freePorts(4);
    const int base = ports[0], legacy = ports[1], flash = ports[2], pub = ports[3];
    const std::string listening = "INFO [MICROSERVER] Listening for ";
    const std::string noLegacy = "INFO [MICROSERVER] Legacy v1 source support not enabled";
    const std::string noFlash = "INFO [MICROSERVER] Flash policy file server not enabled";
    const std::string inUse = " because could not bind to ";
    struct Case {
        std::string config;
        std::vector<std::string> want;
        int publicPort, legacyPort;
    } cases[] = {
        {"portbase=" + p(base) + "\nportlegacy=0\n",
         {listening + "source and client connections on port " + p(base), noLegacy, noFlash},
         base,
         0},
        {"portbase=" + p(base) + "\nportlegacy=-5\nsrcip= ANY \ndestip=any\npublicport=" + p(pub) + "\n",
         {listening + "source and client connections on port " + p(base), noLegacy, noFlash},
         pub,
         -5},
        // The source socket on all addresses cannot share the port with the client socket, nor can the fallback:
        // the client socket then takes everything and says so.
        {"portbase=" + p(base) + "\nportlegacy=0\ndestip=127.0.0.1\n",
         {listening + "client connections on port " + p(base), listening + "source connections on port " + p(base),
          noLegacy, noFlash},
         base,
         0},
        // A stream's own legacy port that the server's legacy socket already holds only warns.
        {"portbase=" + p(base) + "\nportlegacy=" + p(legacy) + "\nstreamid_1=1\nstreamportlegacy_1=" + p(legacy) +
             "\nflashpolicyserverport=" + p(flash) + "\n",
         {listening + "source and client connections on port " + p(base),
          listening + "legacy source connections on port " + p(legacy),
          "WARN [MICROSERVER] Error opening port " + p(legacy) + inUse + p(legacy) + " because address already in use",
          "WARN [MICROSERVER] Legacy source connections on port " + p(legacy) + " for stream #1 will not work.",
          listening + "flash policy server connection on port " + p(flash)},
         base,
         legacy},
        // Signed whole numbers and the options' special values are ports as documented.
        {"portbase=+" + p(base) +
             "\nportlegacy=-7\npublicport=-1\nflashpolicyserverport=-1\nstreamid_2=2\n"
             "streamportlegacy_2=-1\n",
         {listening + "source and client connections on port " + p(base), noLegacy, noFlash},
         base,
         -7},
    };
    for (const Case &c : cases) {
        startupFixture run(c.config);
        EXPECT_EQ(run.start(), c.want) << c.config;
        EXPECT_EQ(publicPort.load(), c.publicPort) << c.config;
        EXPECT_EQ(legacySourcePort.load(), c.legacyPort) << c.config;
    }
    startupFixture run("portbase=" + p(base) + "\nportlegacy=0\ndestip=127.0.0.1\n");
    run.start();
    EXPECT_EQ(publicHost(), "127.0.0.1");
}

// A port option whose value is not a whole number, or not a port nor one of the option's special values, stops the
// start-up before any socket opens, naming the option and the text the file gave.
TEST(Startup, PortOptionsThatAreNotPortsStopTheStartUpBeforeAnySocket) {
    const std::vector<int> ports = freePorts(2);
    const std::string usual = "portbase=" + p(ports[0]) + "\nportlegacy=" + p(ports[1]) + "\n";
    const std::string use = ": use a whole number from 1 to 65535";
    const std::string orNone = use + ", or -1 for none";
    struct Case {
        std::string lines, want;
    } cases[] = {
        {"portbase=abc", "`abc' for portbase" + use},
        {"portbase=0", "`0' for portbase" + use},
        {"portbase=70000", "`70000' for portbase" + use},
        {"portbase=-5", "`-5' for portbase" + use},
        {"portbase= " + p(ports[0]) + "abc ", "`" + p(ports[0]) + "abc' for portbase" + use},
        {"portbase=", "`' for portbase" + use},
        {"portbase=+", "`+' for portbase" + use},
        {"publicport=0", "`0' for publicport" + use + ", or -1 for the base port"},
        {"portlegacy=65536",
         "`65536' for portlegacy" + use + ", -1 for the base port + 1, or one below 1 to disable it"},
        {"portlegacy=1.5", "`1.5' for portlegacy" + use + ", -1 for the base port + 1, or one below 1 to disable it"},
        {"flashpolicyserverport=0", "`0' for flashpolicyserverport" + orNone},
        {"flashpolicyserverport=99999999999", "`99999999999' for flashpolicyserverport" + orNone},
        {"streamid_2=2\nstreamportlegacy_2=-2", "`-2' for streamportlegacy_2" + orNone},
        {"streamid_3=3\nstreamportlegacy_3=0x1F90", "`0x1F90' for streamportlegacy_3" + orNone},
    };
    for (const Case &c : cases) {
        startupFixture run(usual + c.lines + "\n");
        EXPECT_EQ(run.start(), std::vector<std::string>{"THROW [CONFIG] Invalid port value " + c.want}) << c.lines;
        EXPECT_EQ(legacySourcePort.load(), -1) << c.lines;
    }
}

// The legacy source port the base port gives (the base port + 1) is checked as a given one is.
TEST(Startup, ADerivedLegacyPortOutsidePortsStopsTheStartUp) {
    const std::string beyond = "THROW [CONFIG] Invalid port value `%s' for portbase: the legacy source port would be "
                               "65536 (the base port + 1); use a whole number from 1 to 65534, or set portlegacy";
    struct Case {
        const char *lines;
        const char *given; // the text the error names, or nullptr when the start-up may go on
        int legacy;        // the legacy source port then
    } cases[] = {
        {"portbase=65535", "65535", 0},
        {"portbase=+65535\nportlegacy=-1", "+65535", 0},
        {"portbase=65534", nullptr, 65535},
        {"portbase=65535\nportlegacy=65534", nullptr, 65534},
        {"portbase=65535\nportlegacy=0", nullptr, 0},
    };
    for (const Case &c : cases) {
        startupFixture run(std::string(c.lines) + "\n");
        if (c.given) {
            std::string want = beyond;
            want.replace(want.find("%s"), 2, c.given);
            EXPECT_EQ(run.start(), std::vector<std::string>{want}) << c.lines;
            EXPECT_EQ(legacySourcePort.load(), -1) << c.lines;
            continue;
        }
        // No socket opens here: the ports named are not the test's to bind.
        EXPECT_NO_THROW(gConfig.checkPortOptions()) << c.lines;
        EXPECT_EQ(startup::effectiveLegacyPort(gConfig.portlegacy(), gConfig.portbase()), c.legacy) << c.lines;
    }
}

TEST(Startup, ABasePortInUseFailsTheStartUp) {
    const int base = freePort();
    startupFixture holder("portbase=" + p(base) + "\nportlegacy=0\n");
    holder.start();
    startupFixture second("portbase=" + p(base) + "\nportlegacy=0\n");
    EXPECT_EQ(second.start(),
              std::vector<std::string>{"THROW [MICROSERVER] Error opening port " + p(base) +
                                       " because could not bind to " + p(base) + " because address already in use"});
}

} // namespace
