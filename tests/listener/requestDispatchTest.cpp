/*
 * Checks how a request is classified, refused or passed on, first by small decisions and then by
 * whole requests. Plain tests feed tables to the pure functions for path, stream, agent,
 * admission, credentials and listener kind. Tests on the Dispatcher fixture send a request line
 * and headers through a harness, run the engine and compare the answer bytes and often the log.
 * Options, lists, tokens and the memory of refusals are shared by the process, so the fixture and
 * some loops reset them before a case sets its own.
 */
#include <chrono>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

#include "access/banList.h"
#include "access/ripList.h"
#include "config/basicTokens.h"
#include "config/responseTexts.h"
#include "frontDoorHarness.h"
#include "listener/pages/setupPages.h"
#include "listener/pages/statusPages.h"
#include "listener/requestDispatch.h"
#include "net/threadedRunner.h"
#include "runtime/logCapture.h"
#include "util/globalUtils.h"

namespace {

using namespace requestDispatch;
using frontDoorTest::harness;
using frontDoorTest::kMainPort;
using params = std::map<std::string, std::string>;

constexpr unsigned kPub = microServer::AF_PUBLIC;
constexpr unsigned kSetup = microServer::AF_SETUP;
constexpr unsigned kSourcePort = 0x11; // public pages and v2 sources, no listeners
const std::string kForbidden = "HTTP/1.1 403 Service Forbidden\r\nConnection:close\r\n\r\n";
// An empty answer covers two outcomes: the connection closed without a reply, or the request went
// to another engine that nothing runs in the test.
const std::string kClosed = "";

// Empties the shared lists and tokens on both sides of a test. The base class is set up first and
// torn down last, so its configuration is in place during the cleaning.
class Dispatcher : public frontDoorTest::configured {
protected:
    void SetUp() override {
        configured::SetUp();
        banList::destroy();
        ripList::destroy();
        publishBasicTokens({}, {});
    }
    void TearDown() override {
        banList::destroy();
        ripList::destroy();
        publishBasicTokens({}, {});
        configured::TearDown();
    }
    void setOptions(const params &options) {
        // A map is walked in key order, so options are applied alphabetically and not in the order
        // a test writes them.
        for (const auto &o : options) {
            gConfig.setOptionByName(o.first, o.second);
        }
    }
};

// What a whole request gets: the answer bytes, "" when the connection closed without one.
std::string answerTo(const std::string &requestLine, const std::string &headers, unsigned flags = kMainPort,
                     const std::string &address = "10.0.0.5", const std::string &hostName = "") {
    harness h(requestLine, flags, address, hostName);
    // Headers must end in CR LF themselves; the bare CR LF added here is the blank line that
    // completes the request.
    h.send(headers + "\r\n");
    h.run();
    EXPECT_TRUE(h.done()) << requestLine;
    return h.answer();
}

// For clients that did not offer gzip; the row with Accept-Encoding calls httpRedirect with 1
// instead.
std::string redirectTo(const std::string &target) { return httpRedirect(target, 0); }

// The same path can lead to different routes depending on method and port. /runserver starts the
// server by POST on the setup port, but by GET it is looked up as a setup file. A path that no
// public row takes becomes a stream request, which is also where /INDEX.HTML ends up, since
// matching respects case.
TEST(DispatchPathTable, FirstMatchingRowWins) {
    struct Case {
        const char *path;
        const char *method;
        unsigned flags;
        route want;
    } cases[] = {
        {"/robots.txt", "GET", kPub, route::robots},
        {"/robots.txt", "GET", kSetup, route::setupFiles},
        {"/favicon.ico", "GET", kSetup, route::favicon},
        {"/index.css", "GET", kPub, route::indexCss},
        {"/index.html", "GET", kPub, route::statusPage},
        {"/INDEX.HTML", "GET", kPub, route::streamRequest},
        {"/crossdomain.xml", "GET", kPub, route::crossDomain},
        {"/corvalune.swf", "GET", kPub, route::flashPlayer},
        {"/played", "GET", kPub, route::songHistory},
        {"/played.html", "GET", kPub, route::songHistory},
        {"/home", "GET", kPub, route::home},
        {"/currentsong", "GET", kPub, route::currentSong},
        {"/nextsong", "GET", kPub, route::nextSong},
        {"/nextsongs", "GET", kPub, route::nextSongs},
        {"/playingart", "GET", kPub, route::streamArt},
        {"/stats", "GET", kPub, route::stats},
        {"/statistics", "GET", kPub, route::statistics},
        {"/admin.cgi", "POST", kPub, route::adminCgi},
        {"/admin.cgi", "GET", microServer::AF_V1_LISTENERS, route::streamRequest},
        {"/listen", "GET", kPub, route::listenPls},
        {"/listen.m3u", "GET", kPub, route::listenM3u},
        {"/listen.asx", "GET", kPub, route::listenAsx},
        {"/listen.qtl", "GET", kPub, route::listenQtl},
        {"/listen.xspf", "GET", kPub, route::listenXspf},
        {"/7", "GET", kPub, route::summaryLine},
        {"/runserver", "POST", kSetup, route::setupRunServer},
        {"/runserver", "GET", kSetup, route::setupFiles},
        {"/exit", "POST", kSetup, route::setupExit},
        {"/config", "POST", kSetup, route::setupConfig},
        {"/configs", "GET", kSetup, route::setupConfigs},
        {"/collapse.png", "GET", kSetup, route::setupCollapseIcon},
        {"/expand.png", "GET", kSetup, route::setupExpandIcon},
        {"/configs", "GET", kPub, route::streamRequest},
        {"/builder", "GET", kSetup, route::setupBuilder},
        {"/setup", "GET", kSetup, route::setupPage},
        {"/builder", "GET", kPub, route::redirectToIndex},
        {"/setup", "GET", 0x08, route::redirectToIndex},
        {"/stream/1/", "GET", kMainPort, route::streamRequest},
        {"/setup.html", "GET", kSetup, route::setupFiles},
    };
    for (const Case &c : cases) {
        // The casts make a failure print the enum values as plain numbers.
        EXPECT_EQ(static_cast<int>(c.want), static_cast<int>(lookupPath(c.path, c.method, c.flags)))
            << c.path << " " << c.method << " " << c.flags;
    }
}

// A number that is missing, zero, negative or unreadable falls back to stream 1 and sets noSid, so
// later code can tell the default from a real sid=1. Digits are read up to the first other
// character: "12x" gives 12 and /stream/12/. A stream found through sp wins over sid, so sid=2
// with 5 gives 5.
TEST(DispatchStreamSelection, SidAndSpChooseTheStream) {
    struct Case {
        params query;
        // Zero stands for no stream found through sp.
        std::size_t spId;
        long wantQuerySid;
        std::size_t wantSid;
        bool wantNoSid;
        const char *wantPath;
    } cases[] = {
        {{}, 0, -1, 1, true, "/"},
        {{{"sid", "0"}}, 0, 0, 1, true, "/"},
        {{{"sid", "-3"}}, 0, -3, 1, true, "/"},
        {{{"sid", "abc"}}, 0, 0, 1, true, "/"},
        {{{"sid", "1"}}, 0, 1, 1, false, "/"},
        {{{"sid", "12x"}}, 0, 12, 12, false, "/stream/12/"},
        {{{"sid", "2"}}, 5, 2, 5, false, "/stream/5/"},
        {{{"sid", "2"}}, 1, 2, 1, false, "/"},
    };
    for (const Case &c : cases) {
        // A missing sid gives -1 and sid=0 gives 0, so the two stay distinct even though both
        // select stream 1.
        const long qs = querySid(c.query);
        EXPECT_EQ(c.wantQuerySid, qs);
        const streamSelection s = selectStream(qs, c.spId);
        EXPECT_EQ(c.wantSid, s.sid) << qs << " " << c.spId;
        EXPECT_EQ(c.wantNoSid, s.noSid) << qs << " " << c.spId;
        EXPECT_EQ(c.wantPath, s.streamPath) << qs << " " << c.spId;
        // The number from the query is kept as it was read, even where another stream was
        // selected.
        EXPECT_EQ(c.wantQuerySid, s.querySid);
    }
    // A missing leading slash is added, but an empty value stays empty and does not turn into the
    // root path.
    EXPECT_EQ("/stream/5/", spPath({{"sp", "stream/5/"}}));
    EXPECT_EQ("/x", spPath({{"sp", "/x"}}));
    EXPECT_EQ("", spPath({{"sp", ""}}));
    streamSelection s = selectStream(3, 0);
    applyConfiguredPath(s, "three");
    EXPECT_EQ("/three", s.streamPath);
    // An empty configured path means none is set, so the path already chosen has to survive.
    applyConfiguredPath(s, "");
    EXPECT_EQ("/three", s.streamPath);
}

// Runs the sp value through a whole request: spPath adds the slash, the path is mapped to stream
// 5, and the selection follows. The robots page serves as target because its answer does not
// depend on a stream.
TEST_F(Dispatcher, SpParameterIsMappedThroughTheStreamPaths) {
    harness h("GET /robots.txt?sp=stream/5/ HTTP/1.0");
    h.send("\r\n");
    h.run();
    EXPECT_EQ(5u, h.engine().selection().sid);
    EXPECT_FALSE(h.engine().selection().noSid);
    EXPECT_EQ("/stream/5/", h.engine().selection().streamPath);
}

// The relay permission affects relaying servers alone: stream savers are refused although their
// rows allow relays. The saver words match inside a longer agent, as "my copycat" shows. The
// directory tester passes even with relays forbidden, so the server's name by itself is not enough
// for a refusal.
TEST(DispatchAgents, RelayingServersAndStreamSaversAreRefused) {
    struct Case {
        const char *agent;
        bool relayAllowed;
        agentRefusal want;
    } cases[] = {
        {"corvalune/2.0 relay", false, agentRefusal::relayNotAllowed},
        {"corvalune/2.0 relay", true, agentRefusal::none},
        {"corvalune directory tester", false, agentRefusal::none},
        {"streamripper/1.64", true, agentRefusal::streamSaver},
        {"tripplayer", true, agentRefusal::streamSaver},
        {"my copycat", true, agentRefusal::streamSaver},
        {"vlc/3.0", false, agentRefusal::none},
        {"", false, agentRefusal::none},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(static_cast<int>(c.want), static_cast<int>(refuseAgent(c.agent, c.relayAllowed))) << c.agent;
    }
}

// The rows fix the order of the checks. Loopback and reserved addresses pass first, then
// reserved-only mode refuses everyone else, and the ban counts last. An address that is banned and
// not reserved therefore gets notReserved while that mode is on, and banned when it is off.
TEST(DispatchAdmission, ReservedFirstThenReservedOnlyThenBans) {
    struct Case {
        bool banned, reserved, ripOnly, loopback;
        admission want;
    } cases[] = {
        {false, false, false, false, admission::allowed},   {true, false, false, false, admission::banned},
        {true, true, false, false, admission::allowed},     {false, false, true, false, admission::notReserved},
        {true, false, true, false, admission::notReserved}, {false, true, true, false, admission::allowed},
        {true, false, true, true, admission::allowed},      {true, false, false, true, admission::allowed},
    };
    for (const Case &c : cases) {
        // Filled in by name, because four bools in a row are easily swapped.
        admissionFacts f;
        f.banned = c.banned;
        f.reserved = c.reserved;
        f.ripOnly = c.ripOnly;
        f.loopback = c.loopback;
        EXPECT_EQ(static_cast<int>(c.want), static_cast<int>(judgeAdmission(f)))
            << c.banned << c.reserved << c.ripOnly << c.loopback;
    }
    EXPECT_TRUE(isLoopbackAddress("127.0.1.1"));
    EXPECT_FALSE(isLoopbackAddress("127.0.0.2"));
}

// The pass value may be a plain password, a password behind one user name, or an encoded token.
// "admin:adm" matches because the part up to the first colon is dropped; "x:y:adm" leaves "y:adm"
// and fails. A mere beginning such as "ad" does not match.
TEST(DispatchCredentials, PassAndAuthorizationMatchOnlyRealSecrets) {
    statsSecrets s;
    s.sourcePassword = "src";
    s.adminPassword = "adm";
    s.globalSourceToken = basicToken("gsrc");
    s.globalAdminToken = basicToken("gadm");
    s.streamAdminToken = basicToken("adm");
    struct Case {
        const char *pass;
        // 0 asks for the source password and 1 for the administrator's, which is why "src" passes
        // with 0 and fails with 1.
        int kind;
        bool want;
    } passCases[] = {
        {"src", 0, true},
        {"src", 1, false},
        {"adm", 1, true},
        {"admin:adm", 1, true},
        {"x:y:adm", 1, false},
        {"ad", 1, false},
        {"", 0, false},
        {"YWRtaW46Z3NyYw==", 1, true},
        {"YWRtaW46Z2FkbQ==", 1, true},
    };
    for (const Case &c : passCases) {
        EXPECT_EQ(c.want, passMatches(c.pass, c.kind, s)) << c.pass << " " << c.kind;
    }
    // The scheme word is required and may be followed by several spaces. A token without it, or
    // the word alone, is refused.
    struct AuthCase {
        const char *header;
        bool want;
    } authCases[] = {
        {"Basic YWRtaW46YWRt", true},       // admin:adm, the stream's admin
        {"Basic   YWRtaW46Z2FkbQ==", true}, // admin:gadm, the server's admin
        {"Basic YWRtaW46Z3NyYw==", false},  // a source password opens nothing here
        {"Basic", false},
        {"YWRtaW46YWRt", false},
        {"", false},
    };
    for (const AuthCase &c : authCases) {
        EXPECT_EQ(c.want, adminCredentialMatches(c.header, s)) << c.header;
    }
    // Tokens of empty passwords stand for no password at all.
    statsSecrets empty;
    empty.globalSourceToken = basicToken("");
    empty.globalAdminToken = basicToken("");
    empty.streamAdminToken = basicToken("");
    // The very token that is stored gets presented, so a bare comparison would succeed; the empty
    // password has to be ruled out before it.
    EXPECT_FALSE(passMatches(basicToken(""), 0, empty));
    EXPECT_FALSE(adminCredentialMatches("Basic " + basicToken(""), empty));
}

TEST(DispatchListenerClass, BrowsersAndV2AgentsAreRecognised) {
    EXPECT_TRUE(looksLikeBrowser({}, "mozilla/5.0"));
    // The icy parameter takes a browser out of this class just when its value is http in any case;
    // another value such as 1 changes nothing.
    EXPECT_TRUE(looksLikeBrowser({{"icy", "1"}}, "opera/9"));
    EXPECT_FALSE(looksLikeBrowser({{"icy", "HTTP"}}, "mozilla/5.0"));
    EXPECT_FALSE(looksLikeBrowser({}, "vlc/3.0"));
    // On the main port the agent's version decides: solwenmpeg/5.6 gets the v2 listener, 5.5 the
    // v1 one. An ordinary player gets v1 on the same port.
    struct Case {
        unsigned flags;
        const char *agent;
        listenerKind want;
    } cases[] = {
        {kMainPort, "tessaran/2.1 solwenmpeg/5.6", listenerKind::v2},
        {kMainPort, "tessaran/2.1 solwenmpeg/5.5", listenerKind::v1},
        {0x03, "tessaran/2.1", listenerKind::v1},
        {kMainPort, "vlc/3.0", listenerKind::v1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(static_cast<int>(c.want), static_cast<int>(chooseListener(c.flags, c.agent))) << c.agent;
    }
}

// One table takes whole requests down the different routes. Where a page is expected, it is built
// by the same function the server uses, so these rows check the route and the arguments, not the
// markup. The root path shows how much the port matters: a browser is sent to /index.html on the
// main port and to /setup on the setup port.
TEST_F(Dispatcher, RequestsGetTheirAnswers) {
    // A history length of 0 turns the page off for stream 3, so its request is redirected to the
    // status page while stream 2 still gets its history.
    gConfig.m_streamsonghistory.set(3, 0);
    // The length is 14 for the first line with its CR LF plus 10 for the second, 24 in all.
    const std::string robots =
        "HTTP/1.1 200 OK\r\nContent-Type:text/plain\r\nConnection:close\r\nContent-Length:24\r\n\r\n"
        "User-agent:*\r\nDisallow:/";
    // Admits every stream id, so the expected pages are those of a visitor from whom no stream is
    // withheld.
    const auto everybody = [](std::size_t) { return true; };
    struct Case {
        const char *line;
        const char *headers;
        unsigned flags;
        std::string want;
    } cases[] = {
        {"GET /robots.txt HTTP/1.0", "", kMainPort, robots},
        {"GET /index.html HTTP/1.0", "User-Agent: StreamRipper/1.6\r\n", kMainPort, kForbidden},
        {"GET /listen.pls HTTP/1.0", "User-Agent: Mozilla/5.0 (Copy)\r\n", kMainPort, kForbidden},
        {"GET /builder HTTP/1.0", "", kMainPort, redirectTo("/index.html")},
        {"GET /setup HTTP/1.1", "Accept-Encoding: gzip\r\n", kMainPort, httpRedirect("/index.html", 1)},
        {"GET /builder HTTP/1.0", "", kSetup, setupPages::framePage(true, false)},
        {"GET /stream/2 HTTP/1.0", "User-Agent: WinampMPEG/5.0\r\n", kMainPort, redirectTo("/index.html?sid=2")},
        {"GET /stream/2 HTTP/1.0", "User-Agent: Corvalune Metadata Puller\r\n", kPub, kClosed},
        {"GET / HTTP/1.0", "User-Agent: Mozilla/5.0\r\n", kMainPort, redirectTo("/index.html")}, // no stream is up
        {"GET / HTTP/1.0", "User-Agent: Mozilla/5.0\r\n", kSetup, redirectTo("/setup")},
        {"GET /?icy=http HTTP/1.0", "User-Agent: Mozilla/5.0\r\n", kPub, kClosed},
        {"GET / HTTP/1.0", "User-Agent: VLC/3.0\r\n", kSourcePort, kClosed},
        {"GET /played.html?sid=3 HTTP/1.0", "", kMainPort, redirectTo("/index.html?sid=3")},
        {"GET /played.html?sid=2 HTTP/1.0", "", kMainPort, statusPages::playedPage(2, false, everybody)},
        {"GET /index.html HTTP/1.0", "", kMainPort, statusPages::serverSummaryPage(false, false, everybody)},
        // Handed over to the administration engine: the front door itself answers nothing (no runner runs it here).
        {"GET /admin.cgi?mode=viewxml HTTP/1.0", "", kMainPort, kClosed},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.want, answerTo(c.line, c.headers, c.flags)) << c.line << " " << c.headers;
    }
}

TEST_F(Dispatcher, RelayRefusalIsLogged) {
    // Relays have to be forbidden explicitly here, as the agent test shows that the same kind of
    // agent passes when they are allowed.
    setOptions({{"allowrelay", "0"}});
    std::vector<std::string> lines;
    {
        logCapture capture;
        EXPECT_EQ(kForbidden, answerTo("GET /stream/1/ HTTP/1.0", "User-Agent: Corvalune/2.1 relay\r\n"));
        // Copied while the capture still exists; the comparison follows after it has ended.
        lines = capture.lines();
    }
    // Comparing the full list also proves that the refusal writes one line and nothing besides.
    EXPECT_EQ(std::vector<std::string>{"INFO [DST 10.0.0.5] Relay not allowed."}, lines);
}

// The last argument is the stream the entry belongs to, and 0 puts it in the list shared by the
// server.
void banGlobally(const char *address) { banList::add(address, 255, "", 0); }

// Each row sets options and lists, sends one stream request and compares answer and log. Loopback
// passes despite a ban, and a reserved entry outweighs one. Refusals differ in level: a ban is
// logged as INFO, a missing reservation as WARN.
TEST_F(Dispatcher, StreamAdmissionFollowsTheListsAndLogsRefusals) {
    const std::string player = "User-Agent: VLC/3.0\r\n";
    struct Case {
        // A plain function pointer, so the lambdas in the table cannot capture and work on global
        // state alone.
        void (*prepare)(); // options and list entries
        std::string line;
        std::string headers;
        const char *address;
        const char *hostName;
        std::string want; // on a port without listeners an admitted request closes without an answer
        std::vector<std::string> log;
    } cases[] = {
        {[] { banGlobally("10.0.0.5"); },
         "GET /stream/1/ HTTP/1.0",
         player,
         "10.0.0.5",
         "",
         kForbidden,
         {"INFO [10.0.0.5 sid=1] IP in banned list - disconnecting."}},
        // Service agents are checked like everybody else.
        {[] { banGlobally("10.0.0.5"); },
         "GET /stream/1/ HTTP/1.0",
         "User-Agent: corvalune metadata puller\r\n",
         "10.0.0.5",
         "",
         kForbidden,
         {"INFO [10.0.0.5 sid=1] IP in banned list - disconnecting."}},
        {[] { banGlobally("127.0.0.1"); }, "GET /stream/1/ HTTP/1.0", player, "127.0.0.1", "", kClosed, {}},
        {[] {
             // Banned and reserved at once: the reservation wins, so the request is admitted and
             // nothing is logged.
             banGlobally("10.0.0.5");
             ripList::add("10.0.0.5", 0, false);
         },
         "GET /stream/1/ HTTP/1.0",
         player,
         "10.0.0.5",
         "",
         kClosed,
         {}},
        {[] { gConfig.setOptionByName("riponly", "1"); },
         "GET /stream/4/ HTTP/1.0",
         player,
         "10.0.0.5",
         "",
         kForbidden,
         {"WARN [10.0.0.5 sid=4] IP not in reserved list - disconnecting."}},
        {[] {
             // The same mode as in the row before, but with the address on the reserved list,
             // which turns the refusal into an admission.
             gConfig.setOptionByName("riponly", "1");
             ripList::add("10.0.0.5", 0, false);
         },
         "GET /stream/4/ HTTP/1.0",
         player,
         "10.0.0.5",
         "",
         kClosed,
         {}},
        {[] {
             gConfig.setOptionByName("riponly", "1");
             // The stream's own setting overrides the server's, so stream 4 is open although
             // reserved-only mode is on everywhere else.
             gConfig.m_streamriponly.set(4, false);
         },
         "GET /stream/4/ HTTP/1.0",
         player,
         "10.0.0.5",
         "",
         kClosed,
         {}},
        {[] {
             // With name lookups on, the log names the host first and puts the address in
             // brackets, and it says Host instead of IP. The ban itself still matches by address.
             gConfig.setOptionByName("namelookups", "1");
             banGlobally("10.0.0.5");
         },
         "GET /stream/1/ HTTP/1.0",
         player,
         "10.0.0.5",
         "l.example",
         kForbidden,
         {"INFO [l.example (10.0.0.5) sid=1] Host in banned list - disconnecting."}},
        // A stream with its own ban file is checked against its own list only.
        {[] {
             gConfig.m_streambanfile.set(2, "ban2.txt");
             banGlobally("10.0.0.5");
         },
         "GET /stream/2/ HTTP/1.0",
         player,
         "10.0.0.5",
         "",
         kClosed,
         {}},
        {[] {
             gConfig.m_streambanfile.set(2, "ban2.txt");
             // This entry belongs to stream 2's own list, so it does count there, unlike the
             // shared entry in the row before.
             banList::add("10.0.0.5", 255, "", 2);
         },
         "GET /stream/2/ HTTP/1.0",
         player,
         "10.0.0.5",
         "",
         kForbidden,
         {"INFO [10.0.0.5 sid=2] IP in banned list - disconnecting."}},
    };
    for (const Case &c : cases) {
        // The reset has to come before prepare, which would otherwise lose its settings. Without
        // it, a ban or option from one row would decide the next.
        gConfig.resetAll();
        banList::destroy();
        ripList::destroy();
        refusalMemory::global().reset(); // each case is the first refusal of its address
        c.prepare();
        std::vector<std::string> lines;
        {
            // Starts after prepare, so messages from changing options or lists do not mix with
            // those of the request.
            logCapture capture;
            EXPECT_EQ(c.want, answerTo(c.line, c.headers, kPub, c.address, c.hostName)) << c.line << c.headers;
            lines = capture.lines();
        }
        // Admitted rows expect an empty list, which checks that letting a listener in writes
        // nothing here.
        EXPECT_EQ(c.log, lines) << c.line << c.headers;
    }
}

TEST_F(Dispatcher, RefusalPausesWithoutBlockingTheThread) {
    banList::add("10.0.0.5", 255, "", 0);
    harness h("GET /stream/1/ HTTP/1.0");
    // A Referer that names the admin page does not spare a banned address.
    h.send("Referer: http://h/admin.cgi?sid=1\r\n\r\n");
    timeSliceResult r;
    // Steps the engine by hand until it neither wants to run again at once nor waits for request
    // bytes. The limit of 100 keeps a faulty engine from hanging the test.
    for (int i = 0; i < 100; ++i) {
        r = h.engine().timeSlice();
        if (!r.runAgain && r.readSet.empty()) {
            break;
        }
    }
    // A timed wait on nothing, at most the one second left.
    EXPECT_FALSE(r.done);
    // Both sets are empty and a timeout is set, so the engine gives the thread back and lets the
    // runner wait.
    EXPECT_TRUE(r.readSet.empty());
    EXPECT_TRUE(r.writeSet.empty());
    EXPECT_TRUE(r.hasTimeout());
    // Seconds and microseconds are joined into one number, so 1 s with 0 us and 0 s with 1000000
    // us compare alike.
    EXPECT_LE(r.timeoutSec * 1000000LL + r.timeoutUsec, 1000000LL);
    // The harness carries the request on through the pause, after which the refusal must still be
    // sent.
    h.run();
    ASSERT_TRUE(h.done());
    EXPECT_EQ(kForbidden, h.answer());
}

// The first step that waits for something other than the request's own bytes.
timeSliceResult firstWait(harness &h) {
    timeSliceResult r;
    for (int i = 0; i < 100; ++i) {
        r = h.engine().timeSlice();
        if (r.done || (!r.runAgain && r.readSet.empty())) {
            break;
        }
    }
    return r;
}

// A second request from the same address right after the first is held for about a second and not
// logged on its own. It is counted instead, and the count is written when the address is
// forgotten. Hence two log lines per row: the refusal itself, then "1 more refusal".
TEST_F(Dispatcher, RefusalOfAPeerRefusedWithinASecondIsHeldAndLoggedOnce) {
    struct Case {
        const char *what;
        void (*prepare)();
        const char *headers;
        bool firstHeld; // the ban and reserved-list refusals wait from the first on
        const char *line;
        const char *count; // once the address is forgotten
    } cases[] = {
        {"stream saver", [] {}, "User-Agent: StreamRipper/1.0\r\n", false,
         "INFO [DST 10.0.0.5] Stream savers not allowed.",
         "INFO [DST 10.0.0.5] 1 more refusal of this address (Stream savers not allowed) in the last 1 second"},
        {"relay", [] { gConfig.setOptionByName("allowrelay", "0"); }, "User-Agent: Corvalune Song Spy\r\n", false,
         "INFO [DST 10.0.0.5] Relay not allowed.",
         "INFO [DST 10.0.0.5] 1 more refusal of this address (Relay not allowed) in the last 1 second"},
        {"banned", [] { banList::add("10.0.0.5", 255, "", 0); }, "User-Agent: VLC/3.0\r\n", true,
         "INFO [10.0.0.5 sid=1] IP in banned list - disconnecting.",
         "INFO [10.0.0.5 sid=1] 1 more refusal of this address (IP in banned list) in the last 1 second"},
        {"not reserved", [] { gConfig.setOptionByName("riponly", "1"); }, "User-Agent: VLC/3.0\r\n", true,
         "WARN [10.0.0.5 sid=1] IP not in reserved list - disconnecting.",
         "WARN [10.0.0.5 sid=1] 1 more refusal of this address (IP not in reserved list) in the last 1 second"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        gConfig.resetAll();
        banList::destroy();
        // The rows share one address, so without this the first request of a row would count as a
        // repeat of the row before.
        refusalMemory::global().reset();
        c.prepare();
        std::vector<std::string> lines;
        {
            logCapture capture;
            for (int ask = 0; ask < 2; ++ask) {
                harness h("GET /stream/1/ HTTP/1.0", kPub);
                h.send(std::string(c.headers) + "\r\n");
                const auto asked = std::chrono::steady_clock::now();
                const timeSliceResult r = firstWait(h);
                // Stream savers and relays get their first refusal at once; their second one and
                // both of the others take the branch with the wait.
                if (ask == 0 && !c.firstHeld) {
                    EXPECT_FALSE(r.writeSet.empty()) << "the first refusal is not sent at once";
                } else {
                    // A timed wait on nothing, about a second.
                    EXPECT_FALSE(r.done);
                    EXPECT_TRUE(r.writeSet.empty());
                    EXPECT_TRUE(r.hasTimeout());
                    // The lower limit leaves 0.2 seconds for time that passed between the refusal
                    // and this reading.
                    EXPECT_GT(r.timeoutSec * 1000000LL + r.timeoutUsec, 800000LL);
                    EXPECT_LE(r.timeoutSec * 1000000LL + r.timeoutUsec, 1000000LL);
                }
                h.run();
                ASSERT_TRUE(h.done());
                EXPECT_EQ(kForbidden, h.answer()) << ask;
                if (ask == 1) {
                    // Measures real time as well, so a wait that is announced but not kept would
                    // show. The limit is a little under a second to allow for rounding.
                    EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(900));
                }
            }
            // Passing a time 40 seconds ahead makes the memory forget the address without a real
            // wait, and that is what writes the count. The lines must be read after it.
            refusalMemory::global().sweep(std::chrono::steady_clock::now() + std::chrono::seconds(40));
            lines = capture.lines();
        }
        EXPECT_EQ((std::vector<std::string>{c.line, c.count}), lines);
    }
    banList::destroy();
}

// The credential lifts the ban for the client's own request. A Referer or a token that does not
// match leaves the ban in force.
TEST_F(Dispatcher, BannedAddressGetsPlaylistsOnlyWithTheAdminCredential) {
    setOptions({{"adminpassword", "adm"}});
    publishBasicTokens({{0, basicToken("")}}, {{0, basicToken("adm")}});
    banList::add("10.0.0.5", 255, "", 0);
    struct Case {
        const char *headers;
        bool want;
    } cases[] = {
        {"Referer: http://h/admin.cgi?sid=1\r\n", false},
        {"Authorization: Basic YWRtaW46YWRt\r\n", true},
        {"Authorization: Basic YWRtaW46\r\n", false},
    };
    for (const Case &c : cases) {
        harness h("GET /listen.pls HTTP/1.0");
        h.send(std::string(c.headers) + "\r\n");
        h.run();
        EXPECT_EQ(c.want, h.engine().isClientAllowed(1, "", false)) << c.headers;
        // With the last argument true, the banned address is refused even in the row that carries
        // the right credential.
        EXPECT_FALSE(h.engine().isClientAllowed(1, "10.0.0.5", true)) << c.headers;
        // A neighbouring address that is on no list passes without a credential, so the refusals
        // above come from the ban.
        EXPECT_TRUE(h.engine().isClientAllowed(1, "10.0.0.6", false)) << c.headers;
    }
}

// Three results are checked apart. The return value needs hidden statistics and a matching pass,
// passOk tells of the match alone, and admin reports the Authorization header. With hide off,
// pass=src therefore returns false but still sets passOk. Stream 2 has its own password, which
// replaces the server's: "two" opens it and "src" does not.
TEST_F(Dispatcher, HiddenStatisticsOpenByPasswordOrAuthorizationNeverByReferer) {
    setOptions({{"password", "src"}, {"adminpassword", "adm"}, {"streampassword_2", "two"}});
    publishBasicTokens({{0, basicToken("src")}}, {{0, basicToken("adm")}});
    struct Case {
        const char *line;
        const char *headers;
        std::size_t sid;
        // Selects the secret as in passMatches: 0 for the source password, 1 for the
        // administrator's, so pass=src fails with 1.
        int kind;
        bool hide;
        bool want, wantAdmin, wantPassOk;
    } cases[] = {
        {"GET /stats?sid=1 HTTP/1.0", "Referer: http://h/admin.cgi?sid=1\r\n", 1, 0, true, false, false, false},
        {"GET /stats?sid=1 HTTP/1.0", "Authorization: Basic YWRtaW46YWRt\r\n", 1, 0, true, false, true, false},
        {"GET /stats?sid=1&pass=src HTTP/1.0", "", 1, 0, true, true, false, true},
        {"GET /stats?sid=1&pass=src HTTP/1.0", "", 1, 1, true, false, false, false},
        {"GET /stats?sid=1&pass=src HTTP/1.0", "", 1, 0, false, false, false, true},
        {"GET /stats?sid=2&pass=two HTTP/1.0", "", 2, 0, true, true, false, true},
        {"GET /stats?sid=2&pass=src HTTP/1.0", "", 2, 0, true, false, false, false},
        {"GET /stats?sid=2&pass=x:adm HTTP/1.0", "", 2, 1, true, true, false, true},
    };
    for (const Case &c : cases) {
        harness h(c.line);
        h.send(std::string(c.headers) + "\r\n");
        h.run();
        bool admin = false;
        // Starts as true, so the rows that expect false prove that the call writes it.
        bool passOk = true;
        EXPECT_EQ(c.want, h.engine().isAuthorisedForStats(c.sid, c.kind, admin, c.hide, passOk)) << c.line;
        EXPECT_EQ(c.wantAdmin, admin) << c.line << " " << c.headers;
        EXPECT_EQ(c.wantPassOk, passOk) << c.line;
    }
}

TEST_F(Dispatcher, StreamRequestsAreHandedToTheV1Listener) {
    // The listener that takes over needs a running thread to answer. Declared outside the loop,
    // the runner outlives the harnesses that depend on it.
    threadedRunner runner;
    runner.start();
    struct Case {
        // Without a source the stream is refused, and icy=http changes the form of the refusal
        // from an ICY status line to an HTTP one.
        const char *line;
        std::string wantStart;
    } cases[] = {
        {"GET /stream/2/ HTTP/1.0", "ICY 401 Service Unavailable\r\n"},
        {"GET /stream/2/?icy=http HTTP/1.0", "HTTP/1.0 401 Unauthorized\r\n"},
    };
    for (const Case &c : cases) {
        harness h(c.line);
        h.send("User-Agent: VLC/3.0\r\n\r\n");
        h.run();
        ASSERT_TRUE(h.done()) << c.line;
        const std::string answer = h.answer();
        // Just the status line is compared, so the headers after it may change freely.
        EXPECT_EQ(c.wantStart, answer.substr(0, c.wantStart.size())) << c.line;
    }
}

} // namespace
