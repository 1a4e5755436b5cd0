// Title updates and credentials of admin.cgi against the real binary: an encoder feeds stream 1 on the legacy
// source port, a player listens with in-band titles, and the administration is asked over HTTP.
#include "pageFetch.h"

#include "config/basicTokens.h"
#include "util/urlUtils.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

const auto limit = e2e::waitLimit;
// The full answer to an accepted title update; it has no body, so comparing it whole also shows
// that nothing follows the headers.
const std::string kTitleUpdated = "HTTP/1.0 200 OK\r\nContent-Length:0\r\nConnection:close\r\n\r\n";
const std::string k401 = "HTTP/1.0 401 Unauthorized\r\nServer:Corvalune OSVA\r\nWWW-authenticate:basic "
                         "realm=\"Corvalune Server\"\r\nContent-type:text/html;charset=utf-8\r\n\r\n"
                         "<html><head>Unauthorized<title>Corvalune Administrator</title></head></html>";

// The shared scratch server, with a short metadata interval and the source engine's debug lines on.
struct server : e2e::e2eServer {
    explicit server(std::vector<std::string> extra = {}) : e2eServer(withTestOptions(std::move(extra))) {}
    // Static because it runs while the arguments of the base class are being built, before any
    // part of this object exists. A test's own options come first and the common ones are added
    // after them.
    static std::vector<std::string> withTestOptions(std::vector<std::string> extra) {
        extra.push_back("metainterval=2048");
        extra.push_back("corvalunesourcedebug=1");
        return extra;
    }
};

using connection = e2e::clientConnection;

// Waits for the log line that shows the source delivering stream data, so a test can send title
// updates as soon as this returns. The encoder must be kept alive, since dropping it ends the
// stream.
std::unique_ptr<connection> startEncoder(server &s) {
    std::unique_ptr<connection> enc =
        e2e::loginEncoder(s, "icy-name:Admin E2E\r\nicy-br:128\r\ncontent-type:audio/mpeg\r\n\r\n");
    // The null check comes first, so a failed login is reported with the console output instead of
    // crashing in sendAudio.
    EXPECT_TRUE(enc && enc->sendAudio(std::string(8192, '\x55'))) << s.console();
    EXPECT_TRUE(s.waitForLine("[SRC 127.0.0.1 sid=1] state_GetStreamData")) << s.console();
    return enc;
}

// One admin.cgi request; everything the server sends until it closes.
std::string ask(const server &s, const std::string &query, const std::string &headers = "") {
    // Each request uses a new connection, because the end of the answer is recognised by the
    // server closing it.
    connection c(s.basePort);
    EXPECT_TRUE(c.send("GET /admin.cgi?" + query + " HTTP/1.0\r\nUser-Agent: TestEncoder/1.0\r\n" + headers + "\r\n"));
    return c.readToClose();
}

// The stream's bytes (audio with title blocks) until the text shows up, feeding audio meanwhile.
bool playerSees(connection &player, connection &encoder, const std::string &text, std::string &wire) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        // Titles travel between stretches of audio, so without fresh audio none would arrive. At a
        // metadata interval of 2048, each 4096 bytes make room for two title blocks.
        if (!encoder.sendAudio(std::string(4096, '\x55')))
            return false;
        // The bytes are added to the caller's string and the whole of it is searched, so a title
        // split between two reads is still found.
        wire += player.readBytes(65536, 100ms);
        if (wire.find(text) != std::string::npos)
            return true;
    }
    return false;
}

} // namespace

TEST(AdminTitle, UpdinfoAnswers200AndTheListenerGetsTheTitle) {
    server s;
    std::unique_ptr<connection> enc = startEncoder(s);
    connection player(s.basePort);
    // The Icy-MetaData header asks for titles inside the audio; without it the player would get
    // plain audio and never see one.
    ASSERT_TRUE(player.send("GET / HTTP/1.0\r\nUser-Agent: TestPlayer/1.0\r\nIcy-MetaData: 1\r\n\r\n"));
    // Reading may run past the headers into the audio, so the same string is handed on to
    // playerSees.
    std::string wire = player.readUntil("\r\n\r\n");
    ASSERT_EQ(0u, wire.find("ICY 200 OK\r\n")) << wire << s.console();

    EXPECT_EQ(kTitleUpdated, ask(s, "sid=1&mode=updinfo&song=Artist%20-%20Song&pass=secret")) << s.console();
    EXPECT_TRUE(playerSees(player, *enc, "StreamTitle='Artist - Song';", wire)) << s.console();
    EXPECT_TRUE(s.waitForLine("[ADMINCGI] Title update for stream #1 [Artist - Song]")) << s.console();

    // Without "sid" the only connected stream is meant; the URL travels with the title.
    EXPECT_EQ(kTitleUpdated, ask(s, "mode=updinfo&song=Second&url=http%3A%2F%2Fe.x&pass=secret"));
    // The encoded address from the query must arrive decoded, in the same block as its title.
    EXPECT_TRUE(playerSees(player, *enc, "StreamTitle='Second';StreamUrl='http://e.x';", wire)) << s.console();
    EXPECT_TRUE(s.waitForLine("[ADMINCGI] Song url update for stream #1 [http://e.x]")) << s.console();
}

// Title updates accept the source password as pass= or the administrator's as Basic credentials,
// but not the source password as Basic. Reloading accepts the administrator's password only, in
// either case refusing the source's.
TEST(AdminTitle, CredentialsOverTheWire) {
    server s;
    std::unique_ptr<connection> enc = startEncoder(s);
    struct Case {
        std::string query, headers, want;
    };
    const Case cases[] = {
        {"sid=1&mode=updinfo&song=A&pass=wrong", "", k401},
        {"sid=1&mode=updinfo&song=A", "", k401},
        {"sid=1&mode=updinfo&song=B", "Authorization: Basic " + basicToken("admin") + "\r\n", kTitleUpdated},
        {"sid=1&mode=updinfo&song=C", "Authorization: Basic " + basicToken("secret") + "\r\n", k401},
        {"mode=reload&pass=secret", "", k401},
        {"mode=reload", "Authorization: Basic " + basicToken("secret") + "\r\n", k401},
        {"mode=reload&pass=admin", "", "HTTP/1.1 302 Found\r\n"},
    };
    for (const Case &c : cases) {
        const std::string got = ask(s, c.query, c.headers);
        // The wanted text may be only the start of an answer, so the comparison is cut to its
        // length. For the redirect just the status line is given, while the other answers are
        // compared in full below.
        EXPECT_EQ(c.want, got.substr(0, c.want.size())) << c.query << "\n" << got << s.console();
        if (c.want != "HTTP/1.1 302 Found\r\n") {
            EXPECT_EQ(c.want, got) << c.query;
        }
    }
    // B is asked after A, so once its line is out, a title line for A would have been written too
    // and its absence below means something.
    EXPECT_TRUE(s.waitForLine("[ADMINCGI] Title update for stream #1 [B]")) << s.console();
    // Accepted and refused requests both carried this text, and neither the console nor the log
    // file may repeat it.
    EXPECT_EQ(std::string::npos, (s.console() + s.dir.read("cv_serv.log")).find("pass=secret"));
    EXPECT_EQ(std::string::npos, s.console().find("update for stream #1 [A]"));
    EXPECT_EQ(std::string::npos, s.console().find("update for stream #1 [C]"));
}

// Characters beyond Latin-1 survive the whole way: the in-band block, the pages and both feed forms, for a plain
// title and for one inside an XML document; a Latin-1 title still arrives as UTF-8.
TEST(AdminTitle, TitlesBeyondLatin1KeepEveryCharacter) {
    server s;
    std::unique_ptr<connection> enc = startEncoder(s);
    connection player(s.basePort);
    ASSERT_TRUE(player.send("GET / HTTP/1.0\r\nUser-Agent: TestPlayer/1.0\r\nIcy-MetaData: 1\r\n\r\n"));
    std::string wire = player.readUntil("\r\n\r\n");
    // Mixes UTF-8 characters of two and three bytes, none of which exist in Latin-1, so a
    // conversion through that character set anywhere on the way would lose them.
    const std::string title = "\xC5\xA6rack \xE2\x9C\x93 \xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 "
                              "\xE6\x9D\xB1\xE4\xBA\xAC"; // "Ŧrack ✓ Привет 東京"
    const auto get = [&](const std::string &target) {
        return e2e::splitAnswer(e2e::fetch(s.basePort, "GET " + target + " HTTP/1.1")).body;
    };

    EXPECT_EQ(kTitleUpdated, ask(s, "sid=1&mode=updinfo&pass=secret&song=" + urlUtils::urlEncode(title)))
        << s.console();
    EXPECT_TRUE(playerSees(player, *enc, "StreamTitle='" + title + "';", wire)) << s.console();
    EXPECT_EQ(title, get("/currentsong?sid=1"));
    EXPECT_NE(std::string::npos, get("/index.html?sid=1").find(title));
    EXPECT_NE(std::string::npos, get("/played.html?sid=1").find(title));
    // The result is looked up by the path of the element, so the title must sit in the right place
    // and not just somewhere in the document.
    EXPECT_EQ(title, e2e::parsedFields(s.dir, "xml", get("/stats?sid=1"))["/CORVALUNESERVER/SONGTITLE"]);
    // In the JSON results the expected value has "s:" in front of the text, unlike in the XML
    // ones.
    EXPECT_EQ("s:" + title, e2e::parsedFields(s.dir, "json", get("/stats?sid=1&json=1"))["/songtitle"]);
    EXPECT_EQ("s:" + title, e2e::parsedFields(s.dir, "json", get("/played?sid=1&type=json"))["/0/title"]);
    // This view belongs to the administration, so it is asked with the administrator's password
    // and not through the public pages used above.
    const std::string adminJson = e2e::splitAnswer(ask(s, "sid=1&mode=viewjson&pass=admin")).body;
    EXPECT_EQ("s:" + title, e2e::parsedFields(s.dir, "json", adminJson)["/songtitle"]) << adminJson;

    // The title sits in the TIT2 element, and listeners must get only that text, without the XML
    // around it.
    const std::string doc =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><metadata><TIT2>" + title + "</TIT2></metadata>";
    EXPECT_EQ(kTitleUpdated, ask(s, "sid=1&mode=updinfo&pass=secret&song=" + urlUtils::urlEncode(doc))) << s.console();
    EXPECT_TRUE(playerSees(player, *enc, "StreamTitle='" + title + "';", wire)) << s.console();
    const std::string songMetadata = e2e::splitAnswer(ask(s, "sid=1&mode=viewxml&page=5&pass=admin")).body;
    EXPECT_EQ(title, e2e::parsedFields(s.dir, "xml", songMetadata)["/CORVALUNESERVER/SONGMETADATA/TIT2"]);

    // %E9 is a single Latin-1 byte and not valid UTF-8 on its own; the listener must get the same
    // letter as the two bytes C3 A9.
    EXPECT_EQ(kTitleUpdated, ask(s, "sid=1&mode=updinfo&pass=secret&song=caf%E9"));
    EXPECT_TRUE(playerSees(player, *enc, "StreamTitle='caf\xC3\xA9';", wire)) << s.console();
}

// Outside texts that carry line ends are logged on their own line: no request forges a separate log line.
TEST(AdminTitle, OutsideTextsNeverForgeALogLine) {
    server s;
    std::unique_ptr<connection> enc = startEncoder(s);
    // Decoded, this is a line end followed by text laid out like a log entry, with tabs around the
    // level. Written out raw, it would start a line that looks genuine.
    const std::string forged = "%0D%0A2026-12-27%2002:52:10%09ERROR%09[MAIN]%20Forged%20line";
    // Covers the texts a request can bring into the log by different routes: title, address, DJ
    // name, broken XML, and the addresses of a ban and a reservation.
    const std::string queries[] = {
        "sid=1&mode=updinfo&pass=secret&song=Hello" + forged,
        "sid=1&mode=updinfo&pass=secret&song=S&url=http://e.x/" + forged,
        "sid=1&mode=updinfo&pass=secret&song=S&dj=DJ" + forged,
        "sid=1&mode=updinfo&pass=secret&song=%3C?xml%20version=%221.0%22?%3E%3Cmetadata%3E" + forged,
        "sid=1&mode=bandst&bandst=10.0.0.x" + forged + "&banmsk=255&pass=admin",
        "sid=1&mode=ripdst&ripdst=10.0.0.x" + forged + "&pass=admin",
    };
    // The answers do not matter here, only what the requests leave in the log.
    for (const std::string &q : queries)
        ask(s, q);
    // A plain title sent last serves as a marker: once its line appears, the requests before it
    // have been handled and the log can be read.
    EXPECT_EQ(kTitleUpdated, ask(s, "sid=1&mode=updinfo&pass=secret&song=Last"));
    ASSERT_TRUE(s.waitForLine("[ADMINCGI] Title update for stream #1 [Last]")) << s.console();

    const std::string log = s.dir.read("cv_serv.log");
    std::size_t carriers = 0;
    for (std::size_t at = 0, end; at < log.size(); at = end + 1) {
        end = log.find('\n', at);
        // A last line without a line end is still checked; the next start then lies past the end
        // of the text and stops the loop.
        if (end == std::string::npos)
            end = log.size();
        const std::string line = log.substr(at, end - at);
        // The forged time may appear inside a line but not at position 0, where it would pass for
        // a real entry.
        EXPECT_NE(0u, line.find("2026-12-27 02:52:10")) << line;
        EXPECT_EQ(std::string::npos, line.find('\r')) << line;
        carriers += line.find("Forged line") != std::string::npos;
    }
    // One line a request, and the broken XML title a second one for its conversion error.
    EXPECT_EQ(std::size(queries) + 1, carriers) << log;
}
