// The public pages, playlists, feeds and resources of the real binary, with stream 1 fed by an encoder on the
// legacy port and titles set through the administration.
#include "pageFetch.h"

#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <netdb.h>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Compares what clients receive with exact texts, or with fields parsed out of XML and JSON. The
// fixture starts a server, logs an encoder in with the headers below and waits for the log line
// that shows stream 1 being read; tests check its ready flag first, because the expected name,
// genre and bitrate come from this source. Titles then go in through an administration request,
// and each page is fetched over a connection of its own. The icon and policy tests need no source
// and start a bare server.
const std::string kSourceHeaders = "icy-name:Test Radio\r\nicy-genre:Jazz\r\nicy-url:http://radio.example/\r\n"
                                   "icy-br:128\r\ncontent-type:audio/mpeg\r\n\r\n";

// The encoder's connection is kept as a member because the stream needs its source for as long as
// the test fetches pages. If the login fails or the log line never comes, ready stays false and
// the test should stop there.
struct fedServer {
    explicit fedServer(std::vector<std::string> extra = {}) : server(withOptions(std::move(extra))) {
        encoder = e2e::loginEncoder(server, kSourceHeaders);
        if (encoder)
            encoder->sendAudio(std::string(8192, '\x55'));
        // A failed login skips the wait, so the test fails at once instead of sitting out the time
        // limit.
        ready = encoder && server.waitForLine("[SRC 127.0.0.1 sid=1] state_GetStreamData");
    }
    // Static because it runs in the initializer list, before any member has been built. The option
    // is added to whatever the test asked for, so the source log line awaited above does not
    // depend on the test.
    static std::vector<std::string> withOptions(std::vector<std::string> extra) {
        extra.push_back("corvalunesourcedebug=1");
        return extra;
    }
    std::string get(const std::string &target, const std::string &headers = "") {
        return e2e::fetch(server.basePort, "GET " + target + " HTTP/1.1", headers);
    }
    // Sets the stream's title through the administration (the source password).
    bool setTitle(const std::string &encodedTitle) {
        // The title must come already percent-encoded: it is pasted into the query, where a bare &
        // would end it. "A%26B" sets the title A&B.
        const std::string answer =
            get("/admin.cgi?sid=1&mode=updinfo&pass=secret&song=" + encodedTitle, "User-Agent: TestEncoder/1.0\r\n");
        // The first 15 characters are the whole status line. This request is answered as HTTP/1.0,
        // unlike the pages, and an empty answer counts as failure.
        return answer.compare(0, 15, "HTTP/1.0 200 OK") == 0;
    }
    std::string port() const { return std::to_string(server.basePort); }

    // Declared before the encoder, so it is built first and destroyed last: the source disconnects
    // while the server object still exists.
    e2e::e2eServer server;
    std::unique_ptr<e2e::clientConnection> encoder;
    bool ready = false;
};

std::string bodyOf(const std::string &answer) { return e2e::splitAnswer(answer).body; }

TEST(PublicPages, PlaylistsRobotsAndSummaryLineHaveTheirExactBodies) {
    fedServer s;
    ASSERT_TRUE(s.ready) << s.server.console();
    ASSERT_TRUE(s.setTitle("Artist%20-%20A%26B"));
    // The playlists must repeat this name and port, although the request itself goes to the local
    // server; the links are built from what the client called the server.
    const std::string host = "Host: radio.example:" + s.port() + "\r\n";
    const std::string url = "http://radio.example:" + s.port() + "/";
    struct Case {
        const char *path;
        std::string type;
        std::string body;
    } cases[] = {
        {"/listen.pls?sid=1", "audio/x-scpls",
         "[playlist]\nNumberOfEntries=1\nFile1=" + url + "\nTitle1=Test Radio\nLength1=-1\nVersion=2"},
        {"/listen.m3u?sid=1", "audio/x-mpegurl", "#EXTM3U\n#EXTINF:-1,Test Radio\n" + url},
        {"/listen.asx?sid=1", "video/x-ms-asf",
         "<asx version=\"3.0\">\n<title>Test Radio</title>\n<entry>\n<title>Test Radio</title>\n<ref href=\"" + url +
             "\"/>\n</entry></asx>"},
        {"/listen.qtl?sid=1", "application/x-quicktimeplayer",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?><?quicktime type=\"application/x-quicktime-media-link\"?><embed "
         "autoplay=\"true\" controller=\"true\" quitwhendone=\"false\" loop=\"false\" moviename=\"Test Radio\" "
         "src=\"http://radio.example:" +
             s.port() + "/listen.pls?sid=1\" />"},
        {"/listen.xspf?sid=1", "application/xspf+xml",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<playlist version=\"1\" "
         "xmlns=\"http://xspf.org/ns/0/\"><title>Test Radio</title><info>http://radio.example/</info><trackList>"
         "<track><location>" +
             url + "</location><title>Test Radio</title></track></trackList></playlist>"},
        {"/robots.txt", "text/plain", "User-agent:*\r\nDisallow:/"},
        {"/7.html", "text/html;charset=utf-8", "<html><body>0,1,0,32,0,128,Artist - A&amp;B</body></html>"},
    };
    // Playlist titles are the stream's name from icy-name, not the current song. The song shows
    // only in /7.html, where A&B must appear as A&amp;B, next to the 128 taken from icy-br.
    for (const Case &c : cases) {
        const e2e::httpAnswer a = e2e::splitAnswer(s.get(c.path, host));
        EXPECT_EQ(0u, a.head.find("HTTP/1.1 200 OK\r\n")) << c.path << a.head;
        EXPECT_TRUE(a.hasHeader("Content-Type:" + c.type)) << c.path << a.head;
        // The length is computed from the expected text, so a header that disagrees with the body
        // is caught even when the body itself is right.
        EXPECT_TRUE(a.hasHeader("Content-Length:" + std::to_string(c.body.size()))) << c.path << a.head;
        EXPECT_EQ(c.body, a.body) << c.path;
    }
}

TEST(PublicPages, StatisticsFeedsParseAndMatchTheStreamFieldByField) {
    // The second stream is configured but gets no source, which is why the feeds below must count
    // two streams and only one active.
    fedServer s({"streamid_2=2", "streampath_2=radio"});
    ASSERT_TRUE(s.ready) << s.server.console();
    // Decodes to Tom & Jerry <b>. Left unescaped, either the & or the tag would break the XML, so
    // getting the title back from the parser proves the escaping.
    ASSERT_TRUE(s.setTitle("Tom%20%26%20Jerry%20%3Cb%3E"));
    const std::string title = "Tom & Jerry <b>";
    // The s: is the mark parsedFields puts before JSON strings. XML values carry no mark, so the
    // XML table drops these two characters.
    const std::string version = "s:2.6.1.28 (armv6(rpi))";

    auto xml = e2e::parsedFields(s.server.dir, "xml", bodyOf(s.get("/stats?sid=1")));
    EXPECT_EQ(xml.count("error"), 0u) << xml["error"];
    const std::map<std::string, std::string> one = {
        {"/CORVALUNESERVER/CURRENTLISTENERS", "0"},     {"/CORVALUNESERVER/MAXLISTENERS", "32"},
        {"/CORVALUNESERVER/SERVERGENRE", "Jazz"},       {"/CORVALUNESERVER/SERVERURL", "http://radio.example/"},
        {"/CORVALUNESERVER/SERVERTITLE", "Test Radio"}, {"/CORVALUNESERVER/SONGTITLE", title},
        {"/CORVALUNESERVER/STREAMSTATUS", "1"},         {"/CORVALUNESERVER/BACKUPSTATUS", "0"},
        {"/CORVALUNESERVER/STREAMPATH", "/"},           {"/CORVALUNESERVER/BITRATE", "128"},
        {"/CORVALUNESERVER/CONTENT", "audio/mpeg"},     {"/CORVALUNESERVER/VERSION", version.substr(2)},
    };
    for (const auto &f : one)
        EXPECT_EQ(f.second, xml[f.first]) << f.first;
    // Reading a missing key with [] would insert it, so this count only means something because
    // nothing above has asked for STREAMSOURCE that way.
    EXPECT_EQ(xml.count("/CORVALUNESERVER/STREAMSOURCE"), 0u); // only with the password
    xml = e2e::parsedFields(s.server.dir, "xml", bodyOf(s.get("/stats?sid=1&pass=secret")));
    EXPECT_EQ("127.0.0.1", xml["/CORVALUNESERVER/STREAMSOURCE"]);

    auto json = e2e::parsedFields(s.server.dir, "json", bodyOf(s.get("/stats?sid=1&json=1")));
    EXPECT_EQ(json.count("error"), 0u) << json["error"];
    EXPECT_EQ("s:" + title, json["/songtitle"]);
    EXPECT_EQ("s:128", json["/bitrate"]); // a string in the one-stream form
    EXPECT_EQ("n:1", json["/streamstatus"]);
    EXPECT_EQ(version, json["/version"]);

    json = e2e::parsedFields(s.server.dir, "json", bodyOf(s.get("/statistics?json=1")));
    EXPECT_EQ("n:2", json["/totalstreams"]);
    EXPECT_EQ("n:1", json["/activestreams"]);
    // A path ending in # holds the length of that array.
    EXPECT_EQ("n:2", json["/streams#"]);
    // JSON items are addressed by position from 0, so stream 1 is found at /streams/0.
    EXPECT_EQ("n:1", json["/streams/0/id"]);
    EXPECT_EQ("n:128", json["/streams/0/bitrate"]); // a number in the all-streams form
    EXPECT_EQ("s:" + title, json["/streams/0/songtitle"]);
    EXPECT_EQ("n:2", json["/streams/1/id"]);
    EXPECT_EQ("s:/radio", json["/streams/1/streampath"]);
    EXPECT_EQ("n:0", json["/streams/1/streamstatus"]);

    xml = e2e::parsedFields(s.server.dir, "xml", bodyOf(s.get("/statistics")));
    EXPECT_EQ("2", xml["/CORVALUNESERVER/STREAMSTATS/TOTALSTREAMS"]);
    // Here the brackets hold the element's id attribute, not its position: STREAM[1] is the same
    // stream as /streams/0 in the JSON.
    EXPECT_EQ(title, xml["/CORVALUNESERVER/STREAMSTATS/STREAM[1]/SONGTITLE"]);
    EXPECT_EQ("/radio", xml["/CORVALUNESERVER/STREAMSTATS/STREAM[2]/STREAMPATH"]);

    // Gzip only when asked for, and then the same document.
    const e2e::httpAnswer packed = e2e::splitAnswer(s.get("/statistics", "Accept-Encoding: gzip\r\n"));
    EXPECT_TRUE(packed.hasHeader("Content-Encoding:gzip")) << packed.head;
    // gunzip gives "" for anything that is not complete gzip data, so a plain body under a gzip
    // header would fail here. The two fetches can be compared because the test changes nothing
    // between them.
    EXPECT_EQ(bodyOf(s.get("/statistics")), e2e::gunzip(packed.body));
    EXPECT_EQ(std::string::npos, s.get("/statistics").find("Content-Encoding"));
}

// The name this machine gives 127.0.0.1, as the server's resolver would find it; "" when it has none.
std::string loopbackName() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    char name[NI_MAXHOST] = {};
    if (::getnameinfo(reinterpret_cast<sockaddr *>(&a), sizeof(a), name, sizeof(name), nullptr, 0, NI_NAMEREQD) != 0)
        return "";
    return name;
}

TEST(PublicPages, WithNameLookupsThePasswordShowsTheSourceByName) {
    fedServer s({"namelookups=1"});
    ASSERT_TRUE(s.ready) << s.server.console();
    const std::string name = loopbackName();
    const std::string want = name.empty() ? "127.0.0.1" : name + " (127.0.0.1)";
    auto xml = e2e::parsedFields(s.server.dir, "xml", bodyOf(s.get("/stats?sid=1&pass=secret")));
    EXPECT_EQ(want, xml["/CORVALUNESERVER/STREAMSOURCE"]);
    auto json = e2e::parsedFields(s.server.dir, "json", bodyOf(s.get("/statistics?json=1&pass=admin")));
    EXPECT_EQ("s:" + want, json["/streams/0/streamsource"]);
    // Turning lookups on must not reveal the source to a client that gives no password.
    xml = e2e::parsedFields(s.server.dir, "xml", bodyOf(s.get("/stats?sid=1")));
    EXPECT_EQ(0u, xml.count("/CORVALUNESERVER/STREAMSOURCE"));
}

TEST(PublicPages, SongHistoryNewestFirstWithCurrentAndNextSong) {
    fedServer s;
    ASSERT_TRUE(s.ready) << s.server.console();
    for (const char *title : {"First", "Second", "Third"}) {
        ASSERT_TRUE(s.setTitle(title));
        std::this_thread::sleep_for(20ms);
    }
    auto xml = e2e::parsedFields(s.server.dir, "xml", bodyOf(s.get("/played?sid=1&type=xml")));
    auto json = e2e::parsedFields(s.server.dir, "json", bodyOf(s.get("/played?sid=1&type=json")));
    // The document is a bare array, so its path is empty and its length sits under "#" alone; the
    // entries follow as /0/title, /1/title and so on.
    EXPECT_EQ("n:3", json["#"]) << s.get("/played?sid=1&type=json");
    const char *newestFirst[] = {"Third", "Second", "First"};
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(std::string("s:") + newestFirst[i], json["/" + std::to_string(i) + "/title"]);
    // SONG elements are numbered from 0 by parsedFields because there are several of them; a
    // single one would have no brackets in its path.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(newestFirst[i], xml["/CORVALUNESERVER/SONGHISTORY/SONG[" + std::to_string(i) + "]/TITLE"]);
    // The time differs from run to run, so it only has to be there: a missing element would read
    // as "".
    EXPECT_NE("", xml["/CORVALUNESERVER/SONGHISTORY/SONG[0]/PLAYEDAT"]);

    const std::string html = bodyOf(s.get("/played.html?sid=1"));
    // The Current Song cell must sit in the row of the newest title; the older rows end right
    // after theirs.
    const std::size_t third = html.find("<td>Third<td style=\"padding: 0 10px;\"><b>Current Song</b></td>");
    EXPECT_NE(std::string::npos, third) << html;
    EXPECT_LT(third, html.find("<td>Second</tr>"));
    EXPECT_LT(html.find("<td>Second</tr>"), html.find("<td>First</tr>"));

    const e2e::httpAnswer current = e2e::splitAnswer(s.get("/currentsong?sid=1"));
    EXPECT_EQ("Third", current.body);
    EXPECT_TRUE(current.hasHeader("Content-Type:text/plain;charset=utf-8")) << current.head;
    EXPECT_EQ("", bodyOf(s.get("/nextsong?sid=1")));
    // A stream without a source: the head alone.
    EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Type:text/plain;charset=utf-8\r\nConnection:close\r\n\r\n",
              s.get("/currentsong?sid=5"));
}

TEST(PublicPages, HostileHostCallbackAndTitleNeverReachTheOutputUnescaped) {
    fedServer s;
    ASSERT_TRUE(s.ready) << s.server.console();
    // Decodes to a script element, a control byte, a quote and a line break followed by X-Evil:1,
    // which would become a header line of its own if the title were copied raw into a response
    // head.
    ASSERT_TRUE(s.setTitle("%3Cscript%3Ealert(%22x%22)%3C%2Fscript%3E%01'%0D%0AX-Evil:1"));
    const std::string script = "<script>";

    // A Host that is no host name is not put into playlists; the server's own address is used instead.
    for (const char *badHost : {"Host: evil\"><script>x</script>\r\n", "Host: a b\r\n", "Host: x/y\r\n"}) {
        // The three hosts break the rule in different ways: by quotes and markup, by a space and
        // by a slash. The whole answer is searched, so the head is covered too.
        for (const char *path : {"/listen.pls", "/listen.m3u", "/listen.asx", "/listen.xspf", "/listen.qtl"}) {
            const std::string answer = s.get(path, badHost);
            EXPECT_EQ(std::string::npos, answer.find("evil")) << path << answer;
            EXPECT_EQ(std::string::npos, answer.find("a b")) << path;
            EXPECT_EQ(std::string::npos, answer.find("x/y")) << path;
        }
    }
    // A callback that is not a plain name is not reflected; a plain one wraps the document.
    const std::string reflected = s.get("/stats?sid=1&json=1&callback=alert(1)%3B//");
    EXPECT_EQ(std::string::npos, reflected.find("alert(1)")) << reflected;
    // An opening brace as first character shows that the document came without any wrapper.
    EXPECT_EQ('{', bodyOf(reflected).front());
    // Letters, digits, underscore, dot and dollar sign are all accepted in a name. The played list
    // is an array, hence the "([" after it.
    const std::string wrapped = bodyOf(s.get("/played?sid=1&type=json&callback=jQuery_1.cb$"));
    EXPECT_EQ(0u, wrapped.find("jQuery_1.cb$([")) << wrapped;
    EXPECT_EQ(')', wrapped.back());

    // The title: escaped in HTML, XML stays well-formed (the control byte dropped), JSON parses.
    for (const char *page : {"/index.html?sid=1", "/played.html?sid=1", "/7.html"}) {
        const std::string answer = s.get(page);
        EXPECT_EQ(std::string::npos, answer.find(script)) << page;
        EXPECT_EQ(std::string::npos, e2e::splitAnswer(answer).head.find("X-Evil")) << page;
        // The escaped form must be present; otherwise a page that simply left the title out would
        // pass the checks above.
        EXPECT_NE(std::string::npos, answer.find("&lt;script&gt;")) << page << answer;
    }
    for (const char *feed : {"/stats?sid=1", "/statistics", "/played?sid=1&type=xml"}) {
        const auto xml = e2e::parsedFields(s.server.dir, "xml", bodyOf(s.get(feed)));
        // at() throws for a missing key, but the message is only built when the check fails, and
        // then the error entry exists.
        EXPECT_EQ(0u, xml.count("error")) << feed << xml.at("error");
    }
    const auto json = e2e::parsedFields(s.server.dir, "json", bodyOf(s.get("/stats?sid=1&json=1")));
    // The control byte is gone, while the line break survives inside the JSON string. It shows as
    // the letters \r\n because the Python script writes it that way, to keep each field on one
    // line.
    EXPECT_EQ("s:<script>alert(\"x\")</script>'\\r\\nX-Evil:1", json.at("/songtitle"));
}

TEST(PublicPages, IconAnswersIfModifiedSinceAndGzipOnlyWhenAccepted) {
    e2e::e2eServer server({});
    const auto get = [&](const std::string &target, const std::string &headers) {
        return e2e::splitAnswer(e2e::fetch(server.basePort, "GET " + target + " HTTP/1.1", headers));
    };
    const e2e::httpAnswer plain = get("/favicon.ico", "");
    EXPECT_TRUE(plain.hasHeader("Content-Type:image/x-icon")) << plain.head;
    EXPECT_TRUE(plain.hasHeader("Content-Length:1150")) << plain.head;
    ASSERT_EQ(1150u, plain.body.size());
    // The length is given because the literal contains zero bytes and would otherwise end at the
    // first one.
    EXPECT_EQ(std::string("\0\0\1\0\1\0\x10\x10", 8), plain.body.substr(0, 8)); // one 16x16 icon

    const e2e::httpAnswer packed = get("/favicon.ico", "Accept-Encoding: gzip\r\n");
    EXPECT_TRUE(packed.hasHeader("Content-Encoding:gzip")) << packed.head;
    EXPECT_EQ(plain.body, e2e::gunzip(packed.body));

    const std::size_t at = plain.head.find("Last-Modified:");
    ASSERT_NE(std::string::npos, at);
    // 14 is the length of "Last-Modified:". If this were the last header line, no line end would
    // be found and substr would simply run to the end of the head.
    const std::string lastModified = plain.head.substr(at + 14, plain.head.find("\r\n", at) - at - 14);
    // Sending the server's own date back must count as unchanged, whatever that date is. The
    // comparison covers the whole head, so no content headers may come with a 304.
    EXPECT_EQ("HTTP/1.1 304 Not Modified\r\nConnection:close",
              get("/favicon.ico", "If-Modified-Since: " + lastModified + "\r\n").head);
    // A date older than the icon brings the full body again.
    EXPECT_EQ(1150u, get("/favicon.ico", "If-Modified-Since: Sat, 01 Jan 2000 00:00:00 GMT\r\n").body.size());

    const e2e::httpAnswer css = get("/index.css", "");
    EXPECT_NE(std::string::npos, css.body.find(".logo{")) << css.body;
    EXPECT_FALSE(css.hasHeader("Content-Encoding:gzip"));
    EXPECT_EQ(css.body, e2e::gunzip(get("/index.css", "Accept-Encoding: gzip\r\n").body));
    // A client that offers only deflate gets the plain form, since gzip was not among what it
    // accepts.
    EXPECT_EQ(std::string::npos, get("/index.css", "Accept-Encoding: deflate\r\n").head.find("Content-Encoding"));
}

// The policy request is answered on every port: the base port, the legacy source port and the policy port.
TEST(FlashPolicy, AnsweredOnEveryPortAndAsCrossDomainXml) {
    const int policyPort = e2e::freePort();
    e2e::e2eServer server({"flashpolicyserverport=" + std::to_string(policyPort)});
    // Connecting before this line is logged could find the policy port not yet open.
    ASSERT_TRUE(
        server.waitForLine("Listening for flash policy server connection on port " + std::to_string(policyPort)))
        << server.console();
    // The policy names the base and legacy ports but not the policy port itself.
    const std::string policy = "<?xml version=\"1.0\"?>\n<!DOCTYPE cross-domain-policy SYSTEM "
                               "\"http://www.adobe.com/xml/dtds/cross-domain-policy.dtd\">\n<cross-domain-policy>\n"
                               "<allow-access-from domain=\"*\" to-ports=\"" +
                               std::to_string(server.basePort) + "," + std::to_string(server.legacyPort) +
                               "\"/>\n</cross-domain-policy>";
    for (const int port : {policyPort, server.basePort, server.legacyPort}) {
        e2e::clientConnection c(port);
        // The request ends with a zero byte, which has to be appended as a character: written
        // inside the literal, it would be cut off when the string is built.
        ASSERT_TRUE(c.send(std::string("<policy-file-request/>") + '\0'));
        EXPECT_EQ(policy, c.readToClose()) << port;
        // The server has to end the connection itself after the policy; the matching text alone
        // does not show that.
        EXPECT_TRUE(c.closed) << port;
    }
    const e2e::httpAnswer page = e2e::splitAnswer(e2e::fetch(server.basePort, "GET /crossdomain.xml HTTP/1.0"));
    EXPECT_TRUE(page.hasHeader("Content-Type:text/x-cross-domain-policy")) << page.head;
    EXPECT_EQ(policy, page.body);
    EXPECT_EQ("HTTP/1.1 404 Not Found\r\nConnection:close\r\n\r\n",
              e2e::fetch(server.basePort, "GET /corvalune.swf HTTP/1.0")); // no player file here
}

} // namespace
