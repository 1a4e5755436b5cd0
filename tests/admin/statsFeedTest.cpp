// The statistics feeds built from a copy of a stream's facts: sections per page, every field of the XML parsed
// back, the JSON text, what is left out, the song metadata, the stream configurations and the framing.
#include "admin/feeds/statsFeed.h"

#include "config/config.h"
#include "config/configTestSupport.h"
#include "config/versionInfo.h"
#include "net/tessFrame.h"
#include "util/xmlTree.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace {

// Expected at the very start of each XML body, directly followed by the root element.
const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>";

// A connected stream with two listeners, two songs and every contact.
statsFeed::facts connectedStream() {
    statsFeed::facts f;
    // A fixed clock, so the connection times can be predicted: the feeds report now minus
    // connectTime, giving 100 seconds for the first listener and 10 for the second.
    f.now = 1000;
    f.listeners = 2;
    f.averageTime = 30;
    f.peakListeners = 3;
    f.uniqueListeners = 2;
    f.totalHits = 7;
    stats::clientData a;
    a.connectTime = 900;
    a.hostName = "10.0.0.1";
    // Holds the angle brackets, ampersand and quotes that XML must escape. JSON has to escape only
    // the quotes.
    a.userAgent = "Player <1> & \"co\"";
    a.uid = 4;
    a.clientType = 0x01;
    stats::clientData b;
    b.connectTime = 990;
    b.hostName = "host.example";
    b.userAgent = "VLC/3.0";
    b.uid = 9;
    // Reported in decimal, so this reads 32 in the feeds.
    b.clientType = 0x20;
    f.clients = {a, b};
    // A reference into f, so the assignments below fill the facts that are returned.
    streamData::streamInfo &i = f.info;
    i.m_streamGenre = "Rock & Roll";
    i.m_streamURL = "http://x.example/a?b=1&c=2";
    i.m_streamName = "Name 'quoted'";
    i.m_currentSong = "Artist - <Song>";
    i.m_nextSong = "Next / One";
    i.m_streamIRC = "#irc";
    i.m_streamICQ = "12345";
    i.m_streamVEK = "vek";
    i.m_streamDJ = "DJ";
    i.m_songURL = "http://song";
    i.m_streamBitrate = 128;
    i.m_contentType = "audio/mpeg";
    i.m_backupURL = "http://backup:8000/";
    // The newest song comes first and the feeds keep that order. Its times are printed as they
    // stand, unlike the listeners' connect times, which become durations.
    i.m_songHistory = {{"Artist - <Song>", 950}, {"Older", 800}};
    // Without this flag the summary leaves out the source, backup and uptime elements, and the
    // song metadata comes out empty.
    f.extra.m_sourceConnected = true;
    f.listenerLimit = 32;
    f.streamPath = "/";
    f.sourceText = "127.0.0.1";
    f.streamUptime = 60;
    return f;
}

// Takes the number from the running build, so the expected texts need no change when the version
// does. Only the platform suffix is fixed here.
std::string version() { return getVersionString() + " (armv6(rpi))"; }

TEST(StatsFeedXml, EveryFieldOfPageZeroParsesBack) {
    const statsFeed::facts f = connectedStream();
    // Page 0 is the full document: the summary, then the listeners, then the song history.
    const std::string body = statsFeed::xmlBody(f, 0, false);
    // Position 0 means the body starts with this text, with nothing ahead of the declaration.
    ASSERT_EQ(0u, body.find(kDecl + "<CORVALUNESERVER>"));
    EXPECT_EQ(std::string::npos, body.find_first_of("\n\t")) << "no white space between elements";
    // Parsing undoes the escaping, so the table can hold the same raw texts that were put into the
    // facts. A value escaped twice or not at all would fail to match or to parse.
    std::unique_ptr<xmlNode> root = xmlNode::parseString(body);
    struct Case {
        const char *path, *want;
    };
    // The table keeps only pointers, so this string has to live as long as the table does. Calling
    // c_str() on a temporary would leave a dangling pointer.
    const std::string v = version();
    // Where an element repeats, the path yields its first occurrence, so the LISTENER rows
    // describe the first client and the SONG rows the newest song.
    const Case cases[] = {
        {"/CORVALUNESERVER/CURRENTLISTENERS", "2"},
        {"/CORVALUNESERVER/PEAKLISTENERS", "3"},
        {"/CORVALUNESERVER/MAXLISTENERS", "32"},
        {"/CORVALUNESERVER/UNIQUELISTENERS", "2"},
        {"/CORVALUNESERVER/AVERAGETIME", "30"},
        {"/CORVALUNESERVER/SERVERGENRE", "Rock & Roll"},
        {"/CORVALUNESERVER/SERVERURL", "http://x.example/a?b=1&c=2"},
        {"/CORVALUNESERVER/SERVERTITLE", "Name 'quoted'"},
        {"/CORVALUNESERVER/SONGTITLE", "Artist - <Song>"},
        {"/CORVALUNESERVER/NEXTTITLE", "Next / One"},
        {"/CORVALUNESERVER/IRC", "#irc"},
        {"/CORVALUNESERVER/ICQ", "12345"},
        {"/CORVALUNESERVER/VEK", "vek"},
        {"/CORVALUNESERVER/DJ", "DJ"},
        {"/CORVALUNESERVER/SONGURL", "http://song"},
        {"/CORVALUNESERVER/STREAMHITS", "7"},
        {"/CORVALUNESERVER/STREAMSTATUS", "1"},
        {"/CORVALUNESERVER/BACKUPSTATUS", "0"},
        {"/CORVALUNESERVER/STREAMSOURCE", "127.0.0.1"},
        {"/CORVALUNESERVER/STREAMBACKUP", "http://backup:8000/"},
        {"/CORVALUNESERVER/STREAMPATH", "/"},
        {"/CORVALUNESERVER/STREAMUPTIME", "60"},
        {"/CORVALUNESERVER/BITRATE", "128"},
        {"/CORVALUNESERVER/CONTENT", "audio/mpeg"},
        {"/CORVALUNESERVER/VERSION", v.c_str()},
        {"/CORVALUNESERVER/LISTENERS/LISTENER/HOSTNAME", "10.0.0.1"},
        {"/CORVALUNESERVER/LISTENERS/LISTENER/USERAGENT", "Player <1> & \"co\""},
        {"/CORVALUNESERVER/LISTENERS/LISTENER/CONNECTTIME", "100"},
        {"/CORVALUNESERVER/LISTENERS/LISTENER/UID", "4"},
        {"/CORVALUNESERVER/LISTENERS/LISTENER/TYPE", "1"},
        {"/CORVALUNESERVER/SONGHISTORY/SONG/PLAYEDAT", "950"},
        {"/CORVALUNESERVER/SONGHISTORY/SONG/TITLE", "Artist - <Song>"},
    };
    // The fallback text differs from every wanted value, so an absent element cannot pass for an
    // empty one.
    for (const Case &c : cases)
        EXPECT_EQ(c.want, xmlNode::findValue(root.get(), c.path, "(missing)")) << c.path;
    // The table reaches only the first listener, so the second is checked through its own node,
    // with names relative to that node.
    const xmlNode::nodeList listeners = xmlNode::findNodes(root.get(), "/CORVALUNESERVER/LISTENERS/LISTENER");
    ASSERT_EQ(2u, listeners.size());
    EXPECT_EQ("host.example", xmlNode::findValue(listeners[1], "HOSTNAME", ""));
    EXPECT_EQ("32", xmlNode::findValue(listeners[1], "TYPE", ""));
    EXPECT_EQ(2u, xmlNode::findNodes(root.get(), "/CORVALUNESERVER/SONGHISTORY/SONG").size());
    // The summary's elements in their order.
    std::string order;
    // Walks the direct children only, so fields inside a listener or a song do not appear in the
    // list.
    for (const auto &child : root->children())
        order += child->name() + " ";
    // An exact match also catches an element that is added or written twice, which the lookups by
    // path would not notice. Song metadata and stream configurations are not part of page 0.
    EXPECT_EQ("CURRENTLISTENERS PEAKLISTENERS MAXLISTENERS UNIQUELISTENERS AVERAGETIME SERVERGENRE SERVERURL "
              "SERVERTITLE SONGTITLE NEXTTITLE IRC ICQ VEK DJ SONGURL STREAMHITS STREAMSTATUS BACKUPSTATUS "
              "STREAMSOURCE STREAMBACKUP STREAMPATH STREAMUPTIME BITRATE CONTENT VERSION LISTENERS SONGHISTORY ",
              order);
}

TEST(StatsFeedXml, ControlBytesAndBrokenUtf8StayOutOfTheDocument) {
    statsFeed::facts f = connectedStream();
    // The literal is split after \x01 because a hex escape takes in every hex digit that follows,
    // and the next letter, b, is one. The text mixes control bytes, two bytes that can never occur
    // in UTF-8, and an ending that looks like the close of its own element.
    f.info.m_currentSong = std::string("a\x01"
                                       "b\xff\xfe c\x1b") +
                           "]]></SONGTITLE>";
    f.clients[0].userAgent = "agent\x02";
    const std::string body = statsFeed::xmlBody(f, 0, false);
    std::unique_ptr<xmlNode> root;
    // The assignment sits inside the assertion so that the tree can be used below. If parsing
    // throws, the test stops here, with the body in the message, instead of searching an empty
    // tree.
    ASSERT_NO_THROW(root = xmlNode::parseString(body)) << body;
    const std::string title = xmlNode::findValue(root.get(), "/CORVALUNESERVER/SONGTITLE", "");
    EXPECT_EQ(std::string::npos, title.find('\x01'));
    // The markup-like ending has to survive as ordinary text, which shows that it was escaped and
    // neither removed nor allowed to close the element early.
    EXPECT_NE(std::string::npos, title.find("]]></SONGTITLE>"));
    const std::string json = statsFeed::jsonBody(f, 0, false);
    EXPECT_EQ(std::string::npos, json.find('\x01'));
    // The two formats differ here: JSON can carry a control byte as an escape, while XML 1.0 has
    // no way to write this one, not even as a character reference.
    EXPECT_NE(std::string::npos, json.find("\\u0001")) << "control bytes as JSON escapes";
}

TEST(StatsFeedXml, PagesSelectSections) {
    // One set of facts serves all rows, so the differences between the documents come from the
    // page and the ipOnly flag alone.
    const statsFeed::facts f = connectedStream();
    struct Case {
        int page;
        bool ipOnly;
        std::string wantStart; // the root's content begins so
        // What must stand directly before the root's closing tag. Together with the start it shows
        // which section opens and which one ends the page.
        std::string wantEnd;
    };
    // Ends after the host name, so the row that uses it can go on with USERAGENT and show that
    // full entries continue where the ipOnly ones stop.
    const std::string listeners = "<LISTENERS><LISTENER><HOSTNAME>10.0.0.1</HOSTNAME>";
    // Unknown pages, here -1 and 9, fall back to the full document: they open with the summary and
    // end with the song history. Page 1 stops after the version, page 3 holds only the listeners
    // and page 4 only the songs.
    const Case cases[] = {
        {-1, false, "<CURRENTLISTENERS>2</CURRENTLISTENERS>", "</SONGHISTORY>"},
        {9, false, "<CURRENTLISTENERS>2</CURRENTLISTENERS>", "</SONGHISTORY>"},
        {1, false, "<CURRENTLISTENERS>2</CURRENTLISTENERS>", "<VERSION>" + version() + "</VERSION>"},
        {3, true,
         "<LISTENERS><LISTENER><HOSTNAME>10.0.0.1</HOSTNAME></LISTENER><LISTENER><HOSTNAME>host.example</HOSTNAME>"
         "</LISTENER></LISTENERS>",
         "</LISTENERS>"},
        {3, false, listeners + "<USERAGENT>Player &lt;1&gt; &amp; &quot;co&quot;</USERAGENT>", "</LISTENERS>"},
        {4, false,
         "<SONGHISTORY><SONG><PLAYEDAT>950</PLAYEDAT><TITLE>Artist - &lt;Song&gt;</TITLE></SONG><SONG><PLAYEDAT>800"
         "</PLAYEDAT><TITLE>Older</TITLE></SONG></SONGHISTORY>",
         "</SONGHISTORY>"},
    };
    for (const Case &c : cases) {
        const std::string body = statsFeed::xmlBody(f, c.page, c.ipOnly);
        const std::string open = kDecl + "<CORVALUNESERVER>";
        const std::string close = "</CORVALUNESERVER>";
        // Has to stop the test on failure, because the comparison after it starts at open.size(),
        // and a body shorter than that would make compare throw.
        ASSERT_EQ(0u, body.find(open)) << c.page;
        EXPECT_EQ(0u, body.compare(open.size(), c.wantStart.size(), c.wantStart)) << c.page << "\n" << body;
        // Guards the subtraction below: the sizes are unsigned, so with a shorter body the start
        // position would wrap to a huge number and substr would throw.
        ASSERT_GE(body.size(), c.wantEnd.size() + close.size());
        EXPECT_EQ(c.wantEnd + close, body.substr(body.size() - c.wantEnd.size() - close.size())) << c.page;
    }
}

TEST(StatsFeedXml, LeftOutWhenEmptyOrPlaceholderAndWithoutASource) {
    statsFeed::facts f = connectedStream();
    f.info.m_nextSong.clear();
    // Placeholders count as empty: "N/A" for the IRC and VEK fields and "0" for ICQ. The next
    // title, DJ and song URL are cleared to cover the truly empty case.
    f.info.m_streamIRC = "N/A";
    f.info.m_streamICQ = "0";
    f.info.m_streamVEK = "N/A";
    f.info.m_streamDJ.clear();
    f.info.m_songURL.clear();
    std::string body = statsFeed::xmlBody(f, 1, false);
    // Searching for the bare name finds an opening as well as a closing tag, so not even an empty
    // element may remain.
    for (const char *element : {"NEXTTITLE", "IRC", "ICQ", "VEK", "<DJ>", "SONGURL"})
        EXPECT_EQ(std::string::npos, body.find(element)) << element;
    EXPECT_EQ(std::string::npos, statsFeed::jsonBody(f, 1, false).find("\"icq\"")) << "JSON too";

    // A stream without a source: zeros, empty texts, none of the connected-only elements.
    statsFeed::facts none;
    // All other facts keep their defaults. The limit and the path are set because the summary
    // shows them whether or not a source is connected.
    none.listenerLimit = 32;
    none.streamPath = "/stream/7/";
    body = statsFeed::xmlBody(none, 1, false);
    // Genre, URL, title, song and content stay as empty elements, unlike the optional fields,
    // which vanish when empty. STREAMSOURCE, STREAMBACKUP and STREAMUPTIME are absent because they
    // need a connected source.
    EXPECT_EQ(kDecl +
                  "<CORVALUNESERVER><CURRENTLISTENERS>0</CURRENTLISTENERS><PEAKLISTENERS>0</PEAKLISTENERS>"
                  "<MAXLISTENERS>32</MAXLISTENERS><UNIQUELISTENERS>0</UNIQUELISTENERS><AVERAGETIME>0</AVERAGETIME>"
                  "<SERVERGENRE></SERVERGENRE><SERVERURL></SERVERURL><SERVERTITLE></SERVERTITLE><SONGTITLE>"
                  "</SONGTITLE><STREAMHITS>0</STREAMHITS><STREAMSTATUS>0</STREAMSTATUS><BACKUPSTATUS>0</BACKUPSTATUS>"
                  "<STREAMPATH>/stream/7/</STREAMPATH><BITRATE>0</BITRATE><CONTENT></CONTENT><VERSION>" +
                  version() + "</VERSION></CORVALUNESERVER>",
              body);
}

TEST(StatsFeedJson, PagesAsCompactJson) {
    const statsFeed::facts f = connectedStream();
    // Slashes are written as \/ while ampersands, angle brackets and single quotes stay as they
    // are. Counts are bare numbers, but the bitrate is a quoted string. The song URL, which the
    // XML summary has, does not appear here although the facts contain one.
    const std::string summary =
        "\"currentlisteners\":2,\"peaklisteners\":3,\"maxlisteners\":32,\"uniquelisteners\":2,\"averagetime\":30,"
        "\"servergenre\":\"Rock & Roll\",\"serverurl\":\"http:\\/\\/x.example\\/a?b=1&c=2\",\"servertitle\":\"Name "
        "'quoted'\",\"songtitle\":\"Artist - <Song>\",\"nexttitle\":\"Next \\/ One\",\"irc\":\"#irc\",\"icq\":"
        "\"12345\",\"vek\":\"vek\",\"dj\":\"DJ\",\"streamhits\":7,\"streamstatus\":1,\"backupstatus\":0,"
        "\"streamsource\":\"127.0.0.1\",\"streambackup\":\"http:\\/\\/backup:8000\\/\",\"streampath\":\"\\/\","
        "\"streamuptime\":60,\"bitrate\":\"128\",\"content\":\"audio\\/mpeg\",\"version\":\"" +
        version() + "\"";
    // In a listener entry every value is a string, even the numbers: "100" is 1000 minus 900, and
    // the type 0x20 becomes "32".
    const std::string listeners =
        "[{\"hostname\":\"10.0.0.1\",\"useragent\":\"Player <1> & \\\"co\\\"\",\"connecttime\":\"100\",\"uid\":\"4\","
        "\"type\":\"1\"},{\"hostname\":\"host.example\",\"useragent\":\"VLC\\/3.0\",\"connecttime\":\"10\","
        "\"uid\":\"9\",\"type\":\"32\"}]";
    const std::string songs =
        "[{\"playedat\":\"950\",\"title\":\"Artist - <Song>\"},{\"playedat\":\"800\",\"title\":\"Older\"}]";
    struct Case {
        int page;
        bool ipOnly;
        std::string want;
    };
    // Page 0 places the two arrays as members inside the summary object. Pages 3 and 4 return the
    // same arrays bare, with no object around them.
    const Case cases[] = {
        {0, false, "{" + summary + ",\"listeners\":" + listeners + ",\"songs\":" + songs + "}"},
        {1, false, "{" + summary + "}"},
        {3, false, listeners},
        {3, true, "[{\"hostname\":\"10.0.0.1\"},{\"hostname\":\"host.example\"}]"},
        {4, false, songs},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.want, statsFeed::jsonBody(f, c.page, c.ipOnly)) << c.page;
}

TEST(StatsFeedAnswer, FramingCallbackAndGzip) {
    const statsFeed::facts f = connectedStream();
    const std::string xmlHead = "HTTP/1.1 200 OK\r\nContent-Type:text/xml\r\n";
    const std::string jsonHead = "HTTP/1.1 200 OK\r\nContent-Type:application/json;charset=utf-8\r\n";
    // Page 2 has no content: the answer ends after the headers, with no Content-Length and no
    // body. The JSON form does not even write the callback.
    EXPECT_EQ(xmlHead + "\r\n", statsFeed::xmlAnswer(f, 2, false, true));
    EXPECT_EQ(jsonHead + "\r\n", statsFeed::jsonAnswer(f, 2, false, "cb", true));
    const std::string songs = statsFeed::jsonBody(f, 4, false);
    struct Case {
        std::string callback, wantBody;
    };
    // Letters, digits, underscore, dot and dollar are accepted in a callback, but not a leading
    // digit, other characters or a name of 65 characters. A refused name is not an error: the
    // client gets the plain JSON, just as with an empty callback.
    const Case cases[] = {
        {"cb", "cb(" + songs + ")"},
        {"jQuery1_2.x$", "jQuery1_2.x$(" + songs + ")"},
        {"", songs},
        {"alert(1);x", songs},
        {"1cb", songs},
        {"cb</script>", songs},
        {std::string(65, 'a'), songs},
    };
    // The expected length is taken from the wrapped body, so a header that counted only the JSON
    // would be four bytes short for "cb".
    for (const Case &c : cases)
        EXPECT_EQ(jsonHead + "Content-Length:" + std::to_string(c.wantBody.size()) + "\r\n\r\n" + c.wantBody,
                  statsFeed::jsonAnswer(f, 4, false, c.callback, false))
            << c.callback;
    // A tiny body stays plain even when gzip is accepted; a large one is compressed.
    statsFeed::facts tiny;
    const std::string plain = statsFeed::jsonBody(tiny, 3, false);
    // With no clients the listeners page is an empty array of two bytes, and no encoding header
    // appears although the last argument allows gzip.
    EXPECT_EQ(jsonHead + "Content-Length:2\r\n\r\n[]", statsFeed::jsonAnswer(tiny, 3, false, "", true));
    EXPECT_EQ("[]", plain);
    // Only the header is looked for here; the compressed bytes themselves are not compared.
    EXPECT_NE(std::string::npos, statsFeed::xmlAnswer(f, 0, false, true).find("Content-Encoding:gzip\r\n"));
}

TEST(StatsFeedMetadata, InnerTextOfFragmentedFrames) {
    // The line breaks and the indentation around the child elements are there on purpose: they
    // must be gone from the result.
    const std::string doc = "<?xml version=\"1.0\"?><metadata>\n  <TIT2>Song &amp; more</TIT2>"
                            "<extension><title seq=\"1\">One</title><title seq=\"2\">Two</title></extension>\n"
                            "</metadata>";
    std::vector<uint8_t> frames;
    // The document is spread over several frames, so the text has to be joined again before the
    // metadata element can be found.
    formMetadataMessages(reinterpret_cast<const uint8_t *>(doc.data()), doc.size(), tessFrame::MSG_XML_METADATA, 20,
                         frames, 1);
    // The result is still markup, not plain text: &amp; stays escaped and the seq attributes are
    // kept, so it can be placed inside another XML document as it is.
    const std::string inner = "<TIT2>Song &amp; more</TIT2><extension><title seq=\"1\">One</title><title "
                              "seq=\"2\">Two</title></extension>";
    EXPECT_EQ(inner, statsFeed::metadataInnerText(frames));
    // No frames at all and frames without a metadata element both give an empty string, so a
    // caller needs no separate error case.
    EXPECT_EQ("", statsFeed::metadataInnerText({}));
    std::vector<uint8_t> noMetadata;
    // Well-formed XML in a proper frame, so the missing metadata element is the one reason for the
    // empty result.
    const std::string other = "<x>no metadata element</x>";
    formMetadataMessages(reinterpret_cast<const uint8_t *>(other.data()), other.size(), tessFrame::MSG_XML_METADATA,
                         100, noMetadata, 1);
    EXPECT_EQ("", statsFeed::metadataInnerText(noMetadata));
}

TEST(StatsFeedMetadata, InsertedOnlyWhenWellFormed) {
    statsFeed::facts f = connectedStream();
    struct Case {
        std::string inner, wantXml, wantJson;
    };
    // The JSON form lowers the element names, decodes entities and turns the extension into an
    // array, where seq becomes part of the name: the title with seq 2 is written as "title2". The
    // XML form inserts the text unchanged.
    const Case cases[] = {
        {"<TIT2>Song &amp; more</TIT2><extension><title seq=\"1\">One</title><title seq=\"2\">Two</title>"
         "</extension><TPE1>A</TPE1>",
         "<TIT2>Song &amp; more</TIT2><extension><title seq=\"1\">One</title><title seq=\"2\">Two</title>"
         "</extension><TPE1>A</TPE1>",
         "{\"tit2\":\"Song & more\",\"extension\":[{\"title1\":\"One\"},{\"title2\":\"Two\"}],\"tpe1\":\"A\"}"},
        // Markup that would break the feed's own document, or an entity the parser does not know.
        {"<TIT2>x</TIT2></SONGMETADATA><INJECTED>", "", "{}"},
        {"<TIT2>x", "", "{}"},
        {"<TIT2>&nbsp;</TIT2>", "", "{}"},
        {"plain text & more", "", "{}"},
        {"", "", "{}"},
    };
    for (const Case &c : cases) {
        f.songMetadata = c.inner;
        // A refused text leaves the SONGMETADATA element in place but empty, and the JSON becomes
        // an empty object, so a reader finds the same outer shape either way.
        EXPECT_EQ(kDecl + "<CORVALUNESERVER><SONGMETADATA>" + c.wantXml + "</SONGMETADATA></CORVALUNESERVER>",
                  statsFeed::xmlBody(f, 5, false))
            << c.inner;
        EXPECT_EQ(c.wantJson, statsFeed::jsonBody(f, 5, false)) << c.inner;
    }
    // Well-formed metadata alone is not enough: once the source is gone it is left out, so a song
    // that is no longer playing is not reported.
    f.extra.m_sourceConnected = false;
    f.songMetadata = "<TIT2>x</TIT2>";
    EXPECT_EQ(kDecl + "<CORVALUNESERVER><SONGMETADATA></SONGMETADATA></CORVALUNESERVER>",
              statsFeed::xmlBody(f, 5, false));
}

TEST(StatsFeedText, PathAndSourceText) {
    // Streams 0 and 1 live at the root and other numbers get a path of their own. A configured
    // path replaces either form and is used exactly as written, with no slash added.
    EXPECT_EQ("/", statsFeed::streamPathFor(0, ""));
    EXPECT_EQ("/", statsFeed::streamPathFor(1, ""));
    EXPECT_EQ("/stream/7/", statsFeed::streamPathFor(7, ""));
    EXPECT_EQ("/live", statsFeed::streamPathFor(7, "/live"));
    // The address and both URLs are filled from the start, so the flags and the host name alone
    // choose which one is shown.
    streamData::streamInfo info;
    info.m_sourceAddress = "10.1.1.1";
    info.m_relayURL = "http://relay/";
    info.m_backupURL = "http://backup/";
    streamData::streamExtraInfo extra;
    EXPECT_EQ("10.1.1.1", statsFeed::sourceTextFor(info, extra, ""));
    // A known host name is put in front of the address and does not replace it.
    EXPECT_EQ("enc.example (10.1.1.1)", statsFeed::sourceTextFor(info, extra, "enc.example"));
    extra.m_isRelay = true;
    EXPECT_EQ("http://relay/", statsFeed::sourceTextFor(info, extra, "enc.example"));
    // The relay flag is still set here, so this shows the order: backup first, then relay, then
    // the direct source. The host name plays no part in the first two.
    extra.m_isBackup = true;
    EXPECT_EQ("http://backup/", statsFeed::sourceTextFor(info, extra, "enc.example"));
}

class StatsFeedConfigs : public ::testing::Test {
protected:
    // gConfig is global, so settings left behind would reach the tests that run afterwards.
    void TearDown() override { gConfig.resetAll(); }
    void load(const std::string &text) {
        // A test may load more than once. Without the reset, streams from the earlier text could
        // remain and change the totals.
        gConfig.resetAll();
        configTest::writeFile(dir.file("cv_serv.conf"), text);
        // A failed ASSERT returns from this helper only, not from the test that called it, so the
        // test goes on and its own expectations fail as well.
        ASSERT_TRUE(gConfig.load(dir.file("cv_serv.conf"), true));
    }
    configTest::scratchDir dir;
};

TEST_F(StatsFeedConfigs, PageSixListsConfigurationsWithoutMovedOnes) {
    // Stream 1 sets no bitrate and so takes the server's 320. Stream 2 has moved and is neither
    // listed nor counted, which makes the total 2. Stream 7 asks for 200 listeners where the
    // server allows 100, and its key has only nineteen characters.
    load("maxuser=100\nmaxbitrate=320\nrequirestreamconfigs=1\nstreamid_1=1\n"
         "streamauthhash_1=abcdefghij0123456789\nstreammaxuser_1=50\nstreamid_2=2\n"
         "streammovedurl_2=http://elsewhere/\nstreamid_7=7\nstreamauthhash_7=abcdefghij012345678\n"
         "streammaxuser_7=200\nstreammaxbitrate_7=64\nstreamrelayurl_7=http://relay:8000/stream/1/\n"
         "streampath_7=/seven&\n");
    const statsFeed::facts f = statsFeed::gather(1, 6);
    const std::string xml = statsFeed::xmlBody(f, 6, false);
    // For stream 7 the feed writes words instead of values: INVALID in place of the malformed key,
    // so its text is not shown, and SERVERMAXLISTENERS because 200 exceeds the server's 100. Its
    // bitrate of 64 lies below 320 and is printed as a number.
    EXPECT_EQ(kDecl +
                  "<CORVALUNESERVER><STREAMCONFIGS><REQUIRECONFIGS>1</REQUIRECONFIGS><SERVERMAXLISTENERS>100"
                  "</SERVERMAXLISTENERS><SERVERMAXBITRATE>320</SERVERMAXBITRATE><TOTALCONFIGS>2</TOTALCONFIGS>"
                  "<STREAMCONFIG id=\"1\"><STREAMAUTHHASH>abcdefghij0123456789</STREAMAUTHHASH><STREAMPATH>/"
                  "</STREAMPATH><STREAMRELAYURL></STREAMRELAYURL><STREAMBACKUPURL></STREAMBACKUPURL>"
                  "<STREAMMAXLISTENERS>50</STREAMMAXLISTENERS><STREAMMAXBITRATE>320</STREAMMAXBITRATE>"
                  "<STREAMPUBLIC>default</STREAMPUBLIC><STREAMALLOWRELAY>1</STREAMALLOWRELAY><STREAMPUBLICRELAY>1"
                  "</STREAMPUBLICRELAY></STREAMCONFIG><STREAMCONFIG id=\"7\"><STREAMAUTHHASH>INVALID</STREAMAUTHHASH>"
                  "<STREAMPATH>/seven&amp;</STREAMPATH><STREAMRELAYURL>http://relay:8000/stream/1/</STREAMRELAYURL>"
                  "<STREAMBACKUPURL></STREAMBACKUPURL><STREAMMAXLISTENERS>SERVERMAXLISTENERS</STREAMMAXLISTENERS>"
                  "<STREAMMAXBITRATE>64</STREAMMAXBITRATE><STREAMPUBLIC>default</STREAMPUBLIC><STREAMALLOWRELAY>1"
                  "</STREAMALLOWRELAY><STREAMPUBLICRELAY>1</STREAMPUBLICRELAY></STREAMCONFIG></STREAMCONFIGS>"
                  "</CORVALUNESERVER>",
              xml);
    const std::string json = statsFeed::jsonBody(f, 6, false);
    // The same choices in JSON, with the two marker words in lower case. All numbers are quoted
    // except the stream id.
    EXPECT_EQ("{\"requireconfigs\":\"1\",\"maxlisteners\":\"100\",\"maxbitrate\":\"320\",\"total\":\"2\",\"streams\":"
              "[{\"id\":1,\"authhash\":\"abcdefghij0123456789\",\"path\":\"\\/\",\"relayurl\":\"\",\"backupurl\":\"\","
              "\"maxlisteners\":\"50\",\"maxbitrate\":\"320\",\"public\":\"default\",\"allowrelay\":\"1\","
              "\"publicrelay\":\"1\"},{\"id\":7,\"authhash\":\"invalid\",\"path\":\"\\/seven&\",\"relayurl\":"
              "\"http:\\/\\/relay:8000\\/stream\\/1\\/\",\"backupurl\":\"\",\"maxlisteners\":\"maxlisteners\","
              "\"maxbitrate\":\"64\",\"public\":\"default\",\"allowrelay\":\"1\",\"publicrelay\":\"1\"}]}",
              json);

    // Every configuration moved: no "streams" member.
    load("streamid_2=2\nstreammovedurl_2=http://elsewhere/\n");
    // The text loaded here has no server settings, so the values shown are the defaults: no
    // required configurations, 32 listeners and a bitrate of 0.
    EXPECT_EQ("{\"requireconfigs\":\"0\",\"maxlisteners\":\"32\",\"maxbitrate\":\"0\",\"total\":\"0\"}",
              statsFeed::jsonBody(statsFeed::gather(1, 6), 6, false));
}

} // namespace
