// The administration's feeds and files against the real binary: a fed stream with listeners and titles read back
// through the XML and JSON statistics (parsed with expat and Python's json), the directory status and traffic
// counters, and the server log as a chunked page, a gzip download and a followed tail.
#include "e2eServer.h"
#include "httpBodies.h"
#include "jsonReader.h"
#include "pageChecker.h"

#include "config/versionInfo.h"
#include "util/xmlTree.h"

#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using connection = e2e::clientConnection;

// Reads the statistics feeds, traffic counters and log views back through admin.cgi and compares
// them with what was put in. The FedStream fixture builds one known state, a source with audio,
// two titles and two listeners from different addresses, and its tests look for exactly those
// values in the XML and JSON answers. The log tests feed no audio: they grow the log with title
// updates and hold the served page, download and tail against the log file on disk. The server
// works on its own time, so effects that may come late are polled for until a deadline.
const std::string kStationName = "Feed & <Test> \"One\"";
// The name and the URL hold characters that XML or JSON must escape. The icq value 0 and the vek
// value N/A are there to be left out: the XML test expects both elements to be missing.
const std::string kSourceHeaders = "icy-name:" + kStationName +
                                   "\r\nicy-genre:Rock/Pop\r\nicy-url:http://example.com/a?b=1&c=2\r\n"
                                   "icy-irc:#chan\r\nicy-icq:0\r\nicy-vek:N/A\r\nicy-br:128\r\n"
                                   "content-type:audio/mpeg\r\nicy-pub:0\r\n\r\n";

// One admin.cgi request; everything the server sends until it closes.
std::string ask(const e2e::e2eServer &s, const std::string &query, const std::string &headers = "") {
    connection c(s.basePort);
    EXPECT_TRUE(
        c.send("GET /admin.cgi?" + query + " HTTP/1.1\r\nHost: x\r\nUser-Agent: FeedTest/1.0\r\n" + headers + "\r\n"));
    return c.readToClose();
}

std::string body(const std::string &answer) { return httpBodies::split(answer).body; }

// Encodes each byte except letters, digits, '-', '_' and '.', so an & or = inside a title cannot
// end its query parameter. The loop variable is unsigned because isalnum must not get a negative
// value and the shift has to give an index from 0 to 15. For '/', 0x2F, the high half is 2 and the
// low half 15, which gives "%2F".
std::string urlEncode(const std::string &text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Binary mode keeps sizes and offsets equal to those on disk, which the log tests calculate with.
// A file that cannot be opened reads as empty, so the waiting helpers simply try again.
std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Waits until the file holds the text.
bool fileGets(const std::string &path, const std::string &text) {
    const auto end = std::chrono::steady_clock::now() + e2e::waitLimit;
    while (std::chrono::steady_clock::now() < end) {
        if (readFile(path).find(text) != std::string::npos)
            return true;
        ::usleep(20000);
    }
    return false;
}

// Waits until the file holds `then` after the first `first`: a line that an earlier request logged too is only the
// answer to this one when it comes after this one's own line.
bool fileGetsAfter(const std::string &path, const std::string &first, const std::string &then) {
    const auto end = std::chrono::steady_clock::now() + e2e::waitLimit;
    while (std::chrono::steady_clock::now() < end) {
        const std::string text = readFile(path);
        // Takes the first occurrence, so `first` has to be unique in the log for the search behind
        // it to mean this request's answer.
        const std::size_t at = text.find(first);
        if (at != std::string::npos && text.find(then, at + first.size()) != std::string::npos)
            return true;
        ::usleep(20000);
    }
    return false;
}

// The JSON text inside "name(...)".
std::string unwrap(const std::string &text, const std::string &name) {
    // For "cb(x)" and the name "cb" the first three characters are compared, then substr(3, 5 - 4)
    // leaves "x". The text returned on a mismatch is not JSON, so a caller that parses it fails
    // there too.
    if (text.compare(0, name.size() + 1, name + "(") != 0 || text.empty() || text.back() != ')')
        return "(not wrapped)";
    return text.substr(name.size() + 1, text.size() - name.size() - 2);
}

// Adds the quotes but escapes nothing, so it fits only texts without quotes or backslashes. The
// expected titles that contain quotes are therefore written out in the case table.
std::string asJsonString(const std::string &text) { return "\"" + text + "\""; }

// gtest constructs the fixture anew for each test, so each one has its own server, log and
// counters, and no test sees listeners or titles of another. A failed ASSERT in SetUp keeps the
// test body from running.
class FedStream : public ::testing::Test {
protected:
    void SetUp() override {
        encoder = e2e::loginEncoder(server, kSourceHeaders);
        ASSERT_NE(nullptr, encoder);
        ASSERT_TRUE(encoder->sendAudio(std::string(16384, '\x55')));
        // The stream has to be up before titles are sent: an update for a stream without a source
        // is logged and then rejected, which the log tests further down make use of.
        ASSERT_TRUE(waitFor("sid=1&mode=viewxml&page=1&pass=secret", "<STREAMSTATUS>1</STREAMSTATUS>"));
        // Two updates give the song history two entries. The second becomes the current title and
        // is the one that carries a URL.
        ASSERT_EQ(200, titleUpdate("First / One", ""));
        ASSERT_EQ(200, titleUpdate(kTitle, "http://song.example/?a=1&b=2"));
        for (const char *address : {"127.0.0.2", "127.0.0.3"}) {
            listeners.emplace_back(new connection(server.basePort, address));
            const std::string agent = std::string(address) == "127.0.0.2" ? kAgent : "Other/2.0";
            // 14 is the length of "TestPlayer/1.0". The position is found in one copy of the
            // request and applied to another, which works because both calls give the same text.
            ASSERT_TRUE(listeners.back()->send(
                e2e::listenerRequest().replace(e2e::listenerRequest().find("TestPlayer/1.0"), 14, agent)));
            // Waiting for the answer here fixes the order of the two listeners, which the feed
            // tests rely on when they index the list.
            ASSERT_NE(std::string::npos, listeners.back()->readUntil("\r\n\r\n").find("200 OK"));
            ::usleep(1100000); // distinct connect times, oldest first
        }
    }
    // Gives 200 when the answer starts with the 15 characters of "HTTP/1.0 200 OK" and 0 for
    // anything else, so 0 stands for every kind of failure. An empty url leaves the parameter out
    // of the request altogether.
    int titleUpdate(const std::string &song, const std::string &url) {
        const std::string answer = ask(server, "sid=1&mode=updinfo&pass=secret&song=" + urlEncode(song) +
                                                   (url.empty() ? "" : "&url=" + urlEncode(url)));
        return answer.compare(0, 15, "HTTP/1.0 200 OK") == 0 ? 200 : 0;
    }
    // Asks again every 50 ms until the text appears, and gives false once e2e::waitLimit has
    // passed. Each round is a complete admin.cgi request, so polling also adds to the server's web
    // page traffic.
    bool waitFor(const std::string &query, const std::string &text) {
        const auto end = std::chrono::steady_clock::now() + e2e::waitLimit;
        while (std::chrono::steady_clock::now() < end) {
            if (ask(server, query).find(text) != std::string::npos)
                return true;
            ::usleep(50000);
        }
        return false;
    }

    const std::string kTitle = "Second & \"Two\" <x> / y";
    const std::string kAgent = "Feed Player/1.0 <&>";
    // Declared before the encoder and the listeners, so it is constructed first and destroyed
    // last, after their connections are gone. Stream 2 is configured but gets no source, for the
    // test of an idle stream.
    e2e::e2eServer server{{"streamid_2=2", "streampath_2=/two", "streamid_1=1"}};
    std::unique_ptr<connection> encoder;
    std::vector<std::unique_ptr<connection>> listeners;
};

TEST_F(FedStream, XmlFeedMatchesTheStreamFieldByField) {
    const std::string answer = ask(server, "sid=1&mode=viewxml&pass=secret");
    ASSERT_EQ(0u, answer.find("HTTP/1.1 200 OK\r\nContent-Type:text/xml\r\nContent-Length:")) << answer;
    std::unique_ptr<xmlNode> root = xmlNode::parseString(body(answer));
    const std::string v = getVersionString() + " (armv6(rpi))";
    struct Case {
        std::string path, want;
    };
    // "(missing)" is the default handed to findValue, so such a row demands that the element is
    // absent, not that it is empty. Paths through repeated elements give the first match: the
    // listener that connected first and the newest song.
    const Case cases[] = {
        {"CURRENTLISTENERS", "2"},
        {"PEAKLISTENERS", "2"},
        {"MAXLISTENERS", "32"},
        {"UNIQUELISTENERS", "2"},
        {"SERVERGENRE", "Rock/Pop"},
        {"SERVERURL", "http://example.com/a?b=1&c=2"},
        {"SERVERTITLE", kStationName},
        {"SONGTITLE", kTitle},
        {"IRC", "#chan"},
        {"ICQ", "(missing)"},
        {"VEK", "(missing)"},
        {"NEXTTITLE", "(missing)"},
        {"SONGURL", "http://song.example/?a=1&b=2"},
        {"STREAMHITS", "2"},
        {"STREAMSTATUS", "1"},
        {"BACKUPSTATUS", "0"},
        {"STREAMSOURCE", "127.0.0.1"},
        {"STREAMBACKUP", "(missing)"},
        {"STREAMPATH", "/"},
        {"BITRATE", "128"},
        {"CONTENT", "audio/mpeg"},
        {"VERSION", v},
        {"LISTENERS/LISTENER/HOSTNAME", "127.0.0.2"},
        {"LISTENERS/LISTENER/USERAGENT", kAgent},
        {"LISTENERS/LISTENER/TYPE", "0"},
        {"SONGHISTORY/SONG/TITLE", kTitle},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.want, xmlNode::findValue(root.get(), "/CORVALUNESERVER/" + c.path, "(missing)")) << c.path;
    // The exact uptime cannot be known, so it is only bounded to 0 to 60 seconds. A missing
    // element reads as -1, which passes this check but fails the next.
    EXPECT_LE(std::stoi(xmlNode::findValue(root.get(), "/CORVALUNESERVER/STREAMUPTIME", "-1")), 60);
    EXPECT_GE(std::stoi(xmlNode::findValue(root.get(), "/CORVALUNESERVER/STREAMUPTIME", "-1")), 0);

    const xmlNode::nodeList l = xmlNode::findNodes(root.get(), "/CORVALUNESERVER/LISTENERS/LISTENER");
    ASSERT_EQ(2u, l.size());
    EXPECT_EQ("127.0.0.3", xmlNode::findValue(l[1], "HOSTNAME", ""));
    EXPECT_EQ("Other/2.0", xmlNode::findValue(l[1], "USERAGENT", ""));
    // The listeners connected at least 1.1 seconds apart, so even in whole seconds the older one
    // leads by 1 or more: 2.3 and 1.2 seconds are cut to 2 and 1.
    EXPECT_GE(std::stoi(xmlNode::findValue(l[0], "CONNECTTIME", "-1")),
              std::stoi(xmlNode::findValue(l[1], "CONNECTTIME", "-1")) + 1);
    EXPECT_NE(xmlNode::findValue(l[0], "UID", ""), xmlNode::findValue(l[1], "UID", ""));
    const xmlNode::nodeList songs = xmlNode::findNodes(root.get(), "/CORVALUNESERVER/SONGHISTORY/SONG");
    ASSERT_EQ(2u, songs.size());
    EXPECT_EQ("First / One", xmlNode::findValue(songs[1], "TITLE", ""));
    // Equal times are allowed, because both titles can be sent within the same second.
    EXPECT_GE(std::stol(xmlNode::findValue(songs[0], "PLAYEDAT", "0")),
              std::stol(xmlNode::findValue(songs[1], "PLAYEDAT", "0")));

    // iponly: the host alone.
    root = xmlNode::parseString(body(ask(server, "sid=1&mode=viewxml&page=3&iponly=1&pass=secret")));
    // With page=3 the root holds a single element, the listener list, and iponly=1 must strip each
    // listener down to one child.
    ASSERT_EQ(1u, root->children().size());
    for (const auto &listener : root->children().front()->children()) {
        ASSERT_EQ(1u, listener->children().size());
        EXPECT_EQ("HOSTNAME", listener->children().front()->name());
    }
}

TEST_F(FedStream, JsonFeedMatchesTheStreamFieldByField) {
    const std::string answer = ask(server, "sid=1&mode=viewjson&callback=cb&pass=secret");
    ASSERT_EQ(0u, answer.find("HTTP/1.1 200 OK\r\nContent-Type:application/json;charset=utf-8\r\n")) << answer;
    const std::string json = unwrap(body(answer), "cb");
    // Checked on the raw text, because the parser undoes the escape and "Rock\/Pop" and "Rock/Pop"
    // would look the same afterwards.
    EXPECT_NE(std::string::npos, json.find("\"servergenre\":\"Rock\\/Pop\"")) << "\"/\" is escaped as \\/";
    const jsonReader::leaves j = jsonReader::parse(json);
    ASSERT_TRUE(j.ok) << json;
    struct Case {
        std::string path, want;
    };
    // The parsed leaves keep their JSON form: strings stay in quotes and numbers are bare. The
    // table therefore also fixes the types, with maxlisteners a number but bitrate and the
    // listener's type strings.
    const Case cases[] = {
        {"currentlisteners", "2"},
        {"peaklisteners", "2"},
        {"maxlisteners", "32"},
        {"uniquelisteners", "2"},
        {"servergenre", asJsonString("Rock/Pop")},
        {"serverurl", asJsonString("http://example.com/a?b=1&c=2")},
        {"servertitle", "\"Feed & <Test> \\\"One\\\"\""},
        {"songtitle", "\"Second & \\\"Two\\\" <x> / y\""},
        {"irc", asJsonString("#chan")},
        {"icq", "(missing)"},
        {"streamhits", "2"},
        {"streamstatus", "1"},
        {"backupstatus", "0"},
        {"streamsource", asJsonString("127.0.0.1")},
        {"streampath", asJsonString("/")},
        {"bitrate", asJsonString("128")},
        {"content", asJsonString("audio/mpeg")},
        {"version", asJsonString(getVersionString() + " (armv6(rpi))")},
        {"listeners[0].hostname", asJsonString("127.0.0.2")},
        {"listeners[0].useragent", asJsonString(kAgent)},
        {"listeners[0].type", asJsonString("0")},
        {"listeners[1].hostname", asJsonString("127.0.0.3")},
        {"songs[0].title", "\"Second & \\\"Two\\\" <x> / y\""},
        {"songs[1].title", asJsonString("First / One")},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.want, j.at(c.path)) << c.path;
    const std::vector<std::string> keys = {"currentlisteners",
                                           "peaklisteners",
                                           "maxlisteners",
                                           "uniquelisteners",
                                           "averagetime",
                                           "servergenre",
                                           "serverurl",
                                           "servertitle",
                                           "songtitle",
                                           "irc",
                                           "streamhits",
                                           "streamstatus",
                                           "backupstatus",
                                           "streamsource",
                                           "streampath",
                                           "streamuptime",
                                           "bitrate",
                                           "content",
                                           "version",
                                           "listeners",
                                           "songs"};
    // Vectors are compared element by element, so this checks the order of the keys as well as
    // their presence. An added key such as icq would fail it too.
    EXPECT_EQ(keys, j.keysBelow(""));
    EXPECT_EQ((std::vector<std::string>{"hostname", "useragent", "connecttime", "uid", "type"}),
              j.keysBelow("listeners[0]"));

    // A callback that is not a plain name is not echoed: plain JSON instead.
    const std::string plain = body(
        ask(server, "sid=1&mode=viewjson&page=4&callback=" + urlEncode("alert(document.cookie)//") + "&pass=secret"));
    // The JSON of page 4 is itself an array, so a leading '[' shows that nothing was put in front
    // of it.
    EXPECT_EQ('[', plain.front()) << plain;
    EXPECT_TRUE(jsonReader::parse(plain).ok);
}

TEST_F(FedStream, SongMetadataOfAnXmlTitle) {
    const std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><metadata><TIT2>Meta &amp; Title</TIT2>"
                            "<TPE1>Artist</TPE1><extension><title seq=\"1\">Meta &amp; Title</title>"
                            "<title seq=\"2\">Coming up</title></extension></metadata>";
    // The whole XML document travels as the song parameter, so urlEncode has to protect its
    // ampersands, quotes and angle brackets.
    ASSERT_EQ(200, titleUpdate(doc, ""));
    ASSERT_TRUE(waitFor("sid=1&mode=viewxml&page=5&pass=secret", "<TIT2>"));
    // The source's own declaration and its metadata element are replaced by the server's, while
    // the children come through in order, with attributes and entities intact.
    EXPECT_EQ("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?><CORVALUNESERVER><SONGMETADATA><TIT2>"
              "Meta &amp; Title</TIT2><TPE1>Artist</TPE1><extension><title seq=\"1\">Meta &amp; Title</title><title "
              "seq=\"2\">Coming up</title></extension></SONGMETADATA></CORVALUNESERVER>",
              body(ask(server, "sid=1&mode=viewxml&page=5&pass=secret")));
    const jsonReader::leaves j = jsonReader::parse(body(ask(server, "sid=1&mode=viewjson&page=5&pass=secret")));
    ASSERT_TRUE(j.ok);
    EXPECT_EQ(asJsonString("Meta & Title"), j.at("tit2"));
    EXPECT_EQ(asJsonString("Artist"), j.at("tpe1"));
    // In JSON each title of the extension becomes an array entry of its own, and its seq value is
    // added to the key: the element with seq 2 is found at extension[1].title2.
    EXPECT_EQ(asJsonString("Meta & Title"), j.at("extension[0].title1"));
    EXPECT_EQ(asJsonString("Coming up"), j.at("extension[1].title2"));
}

TEST_F(FedStream, StreamWithoutSourceDirectoryStatusAndCounters) {
    std::unique_ptr<xmlNode> root = xmlNode::parseString(body(ask(server, "sid=2&mode=viewxml&page=1&pass=secret")));
    struct Case {
        const char *path, *want;
    };
    // An empty wanted value means that the element is there without text, unlike "(missing)". A
    // stream without a source keeps its title elements but has neither a source address nor an
    // uptime.
    const Case cases[] = {
        {"CURRENTLISTENERS", "0"},     {"SERVERTITLE", ""},           {"SONGTITLE", ""},
        {"STREAMSTATUS", "0"},         {"STREAMPATH", "/two"},        {"BITRATE", "0"},
        {"STREAMSOURCE", "(missing)"}, {"STREAMUPTIME", "(missing)"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.want, xmlNode::findValue(root.get(), std::string("/CORVALUNESERVER/") + c.path, "(missing)"))
            << c.path;
    const jsonReader::leaves j = jsonReader::parse(body(ask(server, "sid=2&mode=viewjson&page=1&pass=secret")));
    EXPECT_EQ("0", j.at("streamstatus"));
    EXPECT_FALSE(j.has("streamsource"));

    // Without a sid the answer covers both configured streams. Stream 1 is private because its
    // source sent icy-pub:0, and stream 2 has no source.
    EXPECT_EQ("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?><CORVALUNESERVER><STREAM id=\"1\"><STATUS>"
              "PRIVATE</STATUS></STREAM><STREAM id=\"2\"><STATUS>NOSOURCE</STATUS></STREAM></CORVALUNESERVER>",
              body(ask(server, "mode=ypstatus&pass=admin")));
    EXPECT_EQ("f({\"streams\":[{\"id\":1,\"status\":\"private\"},{\"id\":2,\"status\":\"nosource\"}]})",
              body(ask(server, "mode=ypstatus&type=json&callback=f&pass=admin")));

    const jsonReader::leaves b = jsonReader::parse(body(ask(server, "mode=bandwidth&type=json&pass=admin")));
    ASSERT_TRUE(b.ok);
    EXPECT_EQ((std::vector<std::string>{"total", "sent", "recv", "time", "clientsent", "sourcerecv", "sourcesent",
                                        "relayrecv", "webpages", "other"}),
              b.keysBelow(""));
    // A lower bound only: SetUp sent 16384 bytes of audio, and the login may be counted on top of
    // that.
    EXPECT_GE(std::stoull(b.at("sourcerecv.v1")), 16384u);
    EXPECT_GT(std::stoull(b.at("webpages.private")), 0u);
    // All three numbers come from the same answer, so traffic that arrives later cannot upset the
    // comparison.
    EXPECT_GE(std::stoull(b.at("total")), std::stoull(b.at("sourcerecv.v1")) + std::stoull(b.at("webpages.private")));
    std::unique_ptr<xmlNode> x = xmlNode::parseString(body(ask(server, "mode=bandwidth&type=xml&pass=admin")));
    EXPECT_NE(nullptr, xmlNode::findNode(x.get(), "/CORVALUNESERVER/OTHER/YPRECV"));
}

TEST_F(FedStream, ChromiumRendersTheBandwidthAndLogPages) {
    // Each entry names a page to open and the texts that have to appear on it. The checker outside
    // this program does the comparing; the test sees only its exit status and its output.
    const std::string pages = R"json([
        {"path": "/admin.cgi?mode=bandwidth", "expect": ["Corvalune Server Bandwidth Usage", "Total: ",
                                                         "Total Source Data Received", "v1 Source(s)", "YP Received"]},
        {"path": "/admin.cgi?mode=bandwidth&refresh=30", "expect": ["Private (e.g. /admin.cgi pages)"]},
        {"path": "/admin.cgi?sid=1&mode=viewlog", "expect": ["Corvalune Server Log", "Song History", "[MAIN] PID: "]},
        {"path": "/admin.cgi?mode=viewlog&server=1", "expect": ["Corvalune Server Log", "Bandwidth Use",
                                                                "Title update for stream #1"]}
    ])json";
    int status = 0;
    const std::string out = e2e::runChecker("browser", server.basePort, pages, status);
    EXPECT_EQ(0, status) << out;
}

TEST(AdminFeedsNames, SourceTextCarriesTheNameLookedUpWhenTheSourceConnected) {
    // Only loopback peers: the name of 127.0.0.1 comes from the hosts file.
    e2e::e2eServer s({"namelookups=1"});
    auto encoder = e2e::loginEncoder(s, "icy-name:Named\r\nicy-br:128\r\ncontent-type:audio/mpeg\r\n\r\n");
    ASSERT_TRUE(encoder) << s.console();
    encoder->sendAudio(std::string(8192, '\x55'));
    std::string source;
    const auto end = std::chrono::steady_clock::now() + e2e::waitLimit;
    // Polls because the looked-up name may not be in the feed from the first answer on. Until it
    // is, the text lacks the address in brackets.
    while (std::chrono::steady_clock::now() < end && source.find(" (127.0.0.1)") == std::string::npos) {
        std::unique_ptr<xmlNode> root = xmlNode::parseString(body(ask(s, "sid=1&mode=viewxml&page=1&pass=secret")));
        source = xmlNode::findValue(root.get(), "/CORVALUNESERVER/STREAMSOURCE", "");
        ::usleep(50000);
    }
    const std::size_t named = source.find(" (127.0.0.1)");
    ASSERT_NE(std::string::npos, named) << source;
    EXPECT_GT(named, 0u);
    EXPECT_EQ(source.size(), named + 12) << source;
    EXPECT_EQ(asJsonString(source),
              jsonReader::parse(body(ask(s, "sid=1&mode=viewjson&page=1&pass=secret"))).at("streamsource"));
}

// ---- The log.

const std::size_t kReadStep = 16384;

// Titles whose log lines fill the log until one of them straddles the end of the first read step.
void fillLogAcrossTheFirstReadStep(const e2e::e2eServer &s, const std::string &logFile) {
    for (int n = 0;; ++n) {
        const std::size_t size = readFile(logFile).size();
        // The number makes each title unique, so the wait below finds the line of this round and
        // not of an earlier one.
        const std::string marker = "fill" + std::to_string(n) + "-";
        std::size_t length = 1500;
        // Starts the last round while there is still room. A round with a 1500-character title
        // adds well under 2500 bytes with its two log lines, so the log cannot pass the end of the
        // read step before this branch is taken.
        if (size + 2500 >= kReadStep) {
            // The step ends 200 bytes before the end of this title.
            length = kReadStep - size -
                     std::string("2020-01-01 00:00:00\tINFO\t[ADMINCGI] Title update for "
                                 "stream #1 [")
                         .size() +
                     200 - marker.size();
        }
        ask(s, "sid=1&mode=updinfo&pass=secret&song=" + marker + std::string(length, 'a'));
        // Waits for the rejection as well as the title line. The next round measures the file, and
        // a second line arriving after that would shift the calculated position.
        ASSERT_TRUE(fileGetsAfter(logFile, "[" + marker + std::string(length, 'a') + "]\n",
                                  "[ADMINCGI] Metadata update rejected as stream #1 does not exist\n"));
        if (length != 1500)
            return;
    }
}

// Resumes one character after each hit, so overlapping matches count too: "aa" is found twice in
// "aaa". The parts searched for here cannot overlap themselves.
std::size_t count(const std::string &text, const std::string &part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

TEST(AdminLog, PageChunksHideTheBannerAndNothingElse) {
    e2e::e2eServer s({});
    const std::string logFile = s.dir.file("cv_serv.log");
    ASSERT_TRUE(fileGets(logFile, "[MAIN] PID: "));
    // A title with asterisks at its start, to prove that hiding the banner does not also hide an
    // ordinary log line that looks a little like it.
    ask(s, "sid=1&mode=updinfo&pass=secret&song=" + urlEncode("** Star ** Title"));
    ASSERT_TRUE(fileGets(logFile, "[** Star ** Title]\n"));
    fillLogAcrossTheFirstReadStep(s, logFile);
    // Taken before the page is requested. The line count at the end of the test works only if the
    // log does not grow between this copy and the page.
    const std::string log = readFile(logFile);
    ASSERT_GT(log.size(), kReadStep);
    // Guards the setup: the chunk checks below mean something only when a log line really is split
    // between the first two read steps.
    ASSERT_NE('\n', log[kReadStep - 1]) << "the first step ends inside a line";

    const httpBodies::response r = httpBodies::split(ask(s, "sid=1&mode=viewlog&pass=admin"));
    EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Type:text/html;charset=utf-8\r\nTransfer-Encoding:chunked\r\n\r\n", r.head);
    const httpBodies::chunked c = httpBodies::parseChunked(r.body);
    ASSERT_EQ("", c.error) << r.body.substr(0, 200);
    ASSERT_TRUE(c.terminated);
    ASSERT_GE(c.chunks.size(), 4u); // head, two read steps at least, footer
    // The element left open at the end of the first step is closed in the second, before anything else opens.
    EXPECT_EQ(count(c.chunks[1], "<b class="), count(c.chunks[1], "</b>") + 1);
    // Chunk 0 is the page head, so chunks 1 and 2 carry the first two read steps. Another opening
    // tag before the close would nest one log line inside another.
    EXPECT_LT(c.chunks[2].find("</b>\n"), c.chunks[2].find("<b class="));
    // The rest of the split line must follow without a line break of its own, or one log line
    // would show as two.
    EXPECT_EQ(std::string::npos, c.chunks[2].substr(0, c.chunks[2].find("</b>\n")).find('\n'));

    const std::string page = c.joined();
    EXPECT_EQ(std::string::npos, page.find("Corvalune Open Streaming Voice Array")) << "the banner is hidden";
    // Five asterisks in a row occur in the banner but not in the title sent above, which has only
    // pairs.
    EXPECT_EQ(std::string::npos, page.find("*****"));
    EXPECT_NE(std::string::npos, page.find("[MAIN] PID: "));
    EXPECT_NE(std::string::npos, page.find("<b class=\"i\">INFO\t[ADMINCGI] Title update for stream #1 [** Star ** "
                                           "Title]</b>\n"));
    EXPECT_NE(std::string::npos,
              page.find("<b class=\"e\">ERROR\t[ADMINCGI] Metadata update rejected as stream #1 does not exist</b>"));
    // Every line of the log after the banner is on the page.
    EXPECT_EQ(count(log, "\n") - 4, count(page, "</b>\n")) << "four banner lines are hidden, the rest shown";
}

TEST(AdminLog, DownloadGunzipsToTheLogAsItStoodAndTailEndsWithItsClient) {
    e2e::e2eServer s({});
    const std::string logFile = s.dir.file("cv_serv.log");
    ASSERT_TRUE(fileGets(logFile, "[MAIN] PID: "));
    fillLogAcrossTheFirstReadStep(s, logFile);
    // The size when the download is requested is the least that the unpacked file must hold.
    const std::size_t before = readFile(logFile).size();
    connection download(s.basePort);
    ASSERT_TRUE(download.send("GET /admin.cgi?sid=1&mode=viewlog&viewlog=save&pass=admin HTTP/1.1\r\n\r\n"));
    // Reading the head first makes sure that the download has begun before the next request adds
    // to the log.
    const std::string head = download.readUntil("\r\n\r\n");
    // The log grows while the download runs.
    ask(s, "sid=1&mode=updinfo&pass=secret&song=during");
    const std::string answer = head + download.readToClose();
    const httpBodies::response r = httpBodies::split(answer);
    EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Type:application/x-gzip-compressed\r\nContent-Disposition:attachment;"
              "filename=\"cv_serv.log.gz\"\r\nTransfer-Encoding:chunked\r\n\r\n",
              r.head);
    const httpBodies::chunked c = httpBodies::parseChunked(r.body);
    ASSERT_EQ("", c.error);
    bool ok = false;
    const std::string got = httpBodies::gunzip(c.joined(), ok);
    EXPECT_TRUE(ok);
    // The new line must have reached the file before it is read again, since the download may
    // already contain it.
    ASSERT_TRUE(fileGets(logFile, "[ADMINCGI] Title update for stream #1 [during]"));
    const std::string now = readFile(logFile);
    EXPECT_GE(got.size(), before);
    // Whether the line added meanwhile is in the download is left open. Either way its content
    // must equal the beginning of the log, byte for byte.
    EXPECT_EQ(now.substr(0, got.size()), got);

    // A tail ends as soon as its client closes.
    connection tail(s.basePort);
    ASSERT_TRUE(tail.send("GET /admin.cgi?sid=1&mode=viewlog&viewlog=tail&pass=admin HTTP/1.1\r\n\r\n"));
    EXPECT_NE(std::string::npos, tail.readUntil("[MAIN] PID: ").find("Server Log (Tailing)"));
    ::shutdown(tail.fd, SHUT_WR);
    const auto closedAt = std::chrono::steady_clock::now();
    // Only the sending half was shut down, so the server's close can still be read here. The limit
    // of 2 seconds is longer than the 1 second allowed below, which tells a late close from none
    // at all.
    tail.readToClose(2000ms);
    EXPECT_TRUE(tail.closed);
    EXPECT_LT(std::chrono::steady_clock::now() - closedAt, 1000ms);
}

} // namespace

// The following and the scrolling are judged wholly by the external checker, run in its "tail"
// mode with an empty page list. This test only provides a fresh server and its port.
TEST(AdminLog, ChromiumTailViewFollowsNewLinesUntilTheReaderScrollsUp) {
    e2e::e2eServer s({});
    int status = 0;
    const std::string out = e2e::runChecker("tail", s.basePort, "[]", status);
    EXPECT_EQ(0, status) << out;
}
