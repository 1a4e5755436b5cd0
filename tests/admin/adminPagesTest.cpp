// Page contents that depend on their data: list and history entries, the listener table in both modes, the source
// login details per configuration, the one-time setup confirmation, and the cached source host names.
#include "admin/pages/listPages.h"
#include "admin/pages/sourcesPage.h"
#include "admin/pages/streamPage.h"
#include "admin/pages/summaryPage.h"
#include "config/config.h"
#include "config/configTestSupport.h"
#include "net/hostResolver.h"
#include "stream/sourceHostName.h"
#include "stream/streamData.h"
#include "util/globalUtils.h"
#include "util/urlUtils.h"

#include <atomic>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Loads the configuration text into the global configuration (per-stream options need the file form).
void loadConfig(const std::string &text) {
    configTest::scratchDir dir;
    configTest::writeFile(dir.file("c.conf"), text);
    // Resetting first keeps options left by an earlier test in this process from mixing with the
    // text loaded here.
    gConfig.resetAll();
    // A failed ASSERT leaves only this helper. The calling test is marked as failed but still runs
    // on, with whatever configuration there is at that point.
    ASSERT_TRUE(gConfig.load(dir.file("c.conf"), true));
}

// Plain substring search, so the expected texts must match the page byte for byte, including
// entities and attribute order.
bool has(const std::string &page, const std::string &text) { return page.find(text) != std::string::npos; }

int count(const std::string &page, const std::string &text) {
    int n = 0;
    // The next search starts one character after the last hit, not after its end, so overlapping
    // matches count too: "aa" is found twice in "aaa".
    for (std::size_t at = page.find(text); at != std::string::npos; at = page.find(text, at + 1))
        ++n;
    return n;
}

// The same address is written in two ways: HTML-escaped where it is shown and percent-encoded
// inside the link. So "bad host<x>" must appear as "bad host&lt;x&gt;" in the text and as
// "bad%20host%3Cx%3E" in the href. Mask 255 gives the single-address wording and mask 0 the subnet
// wording.
TEST(ListPages, BanEntriesAreEscapedAndTheirRemoveLinksEncoded) {
    std::vector<banList::banEntry> entries(2);
    entries[0].ip = "10.0.0.1";
    entries[0].mask = 255;
    entries[0].comment = "<b>bad & loud</b>";
    entries[1].ip = "bad host<x>";
    entries[1].mask = 0;
    const std::string page = listPages::banListBody(3, entries);
    EXPECT_TRUE(has(page, "<b>&nbsp;Ban Entry List:</b><ol><li><b>10.0.0.1</b> : <b>&lt;b&gt;bad &amp; "
                          "loud&lt;/b&gt;</b> - Single&nbsp;IP&nbsp;ban&nbsp;-&nbsp;<a "
                          "href=\"/admin.cgi?sid=3&mode=unbandst&bandst=10.0.0.1&banmsk=255\">remove</a>"));
    // This entry has no comment, so the " : <b>...</b>" part seen in the first entry has to be
    // left out entirely.
    EXPECT_TRUE(has(page, "<li><b>bad host&lt;x&gt;</b> - Subnet&nbsp;ban&nbsp;-&nbsp;<a "
                          "href=\"/admin.cgi?sid=3&mode=unbandst&bandst=bad%20host%3Cx%3E&banmsk=0\">remove</a>"));
    EXPECT_TRUE(has(page, "<input type=\"hidden\" name=\"ip4\" value=\"0\"><input type=\"hidden\" name=\"banmsk\" "
                          "value=\"0\">"));
    EXPECT_TRUE(has(listPages::banListBody(3, {}), "<b>&nbsp;No Banned Entries</b><br>"));
}

// An entry with a resolved address shows it in parentheses; an entry without one shows no
// parentheses. The remove link carries the entry as it was reserved (radio.example), not the
// address it resolved to.
TEST(ListPages, ReservedHostEntryShowsItsAddress) {
    std::vector<ripList::ripEntry> entries(2);
    entries[0].ip = "radio.example";
    entries[0].resolvedIp = "10.1.1.1";
    entries[1].ip = "10.2.2.2";
    const std::string page = listPages::reservedListBody(1, entries);
    EXPECT_TRUE(has(page, "<li><b>radio.example</b> (10.1.1.1) - <a "
                          "href=\"/admin.cgi?sid=1&mode=unripdst&ripdst=radio.example\">remove</a>"));
    EXPECT_TRUE(has(page, "<li><b>10.2.2.2</b> - <a href=\"/admin.cgi?sid=1&mode=unripdst&ripdst=10.2.2.2\">"));
    EXPECT_TRUE(has(listPages::reservedListBody(1, {}), "<b>&nbsp;No Reserved Entries</b><br>"));
}

TEST(ListPages, ListIdFollowsTheStreamsOwnNonEmptyFile) {
    // Three cases for the ban list: stream 1 has no options at all, stream 2 names an empty file,
    // stream 3 names its own. The first two fall back to list 0 and only stream 3 gets its own ID.
    // For the reserved list, stream 2 shows the case where the option is missing.
    loadConfig("streamid_2=2\nstreambanfile_2=\nstreamid_3=3\nstreambanfile_3=own.ban\nstreamripfile_3=own.rip\n");
    EXPECT_EQ(0, listPages::banListId(1));
    EXPECT_EQ(0, listPages::banListId(2));
    EXPECT_EQ(3, listPages::banListId(3));
    EXPECT_EQ(3, listPages::ripListId(3));
    EXPECT_EQ(0, listPages::ripListId(2));
    gConfig.resetAll();
}

TEST(ListPages, SongHistoryMarksTheCurrentSongAndShowsMarkupAsText) {
    // Songs are passed newest first, and the first element is the one marked as current. Its title
    // holds markup, which has to come out as text.
    const std::string page = listPages::songHistoryBody(1, {{"<b>Now</b>", 100}, {"Before", 50}, {"First", 10}});
    EXPECT_EQ(3, count(page, "<tr><td>") - 1); // the heading row opens with <tr><td> too
    EXPECT_EQ(1, count(page, "<b>Current Song</b>"));
    EXPECT_TRUE(has(page, "<td>&lt;b&gt;Now&lt;/b&gt;</td><td style=\"padding: 0 10px;\"><b>Current Song</b></td>"));
    EXPECT_TRUE(has(listPages::songHistoryBody(1, {}), "<tr><td>No Songs Played</td></tr></table></table>"));
}

// The host name starts out equal to the address, which the rows treat as having no name to show. A
// test that wants the "name (address)" form overwrites hostName afterwards. The user agent is
// derived from the uid, so each listener's agent text differs.
stats::clientData listener(uint32_t uid, const std::string &ip, time_t connected, bool reserved = false) {
    stats::clientData c;
    c.uid = uid;
    c.ipAddress = ip;
    c.hostName = ip;
    c.connectTime = connected;
    c.userAgent = "Player/" + std::to_string(uid);
    c.reserved = reserved;
    return c;
}

TEST(StreamPage, GroupedRowsSpanTheirAddressAndKickByAddress) {
    std::vector<stats::clientData> clients = {listener(7, "10.0.0.2", 100), listener(8, "10.0.0.3", 110),
                                              listener(9, "10.0.0.2", 120), listener(10, "10.0.0.2", 130)};
    clients[1].hostName = "three.example";
    const std::string rows = streamPage::listenerRows(5, clients, true, 200);
    EXPECT_TRUE(has(rows, "<tr><td rowspan=\"3\">10.0.0.2</td>"));
    EXPECT_TRUE(has(rows, "<td rowspan=\"3\"><a href=\"/admin.cgi?sid=5&mode=kickdst&kickdst=10.0.0.2\">Kick</a>"));
    // Banning the group also names the address in kickdst, so the one link covers both the ban and
    // the kick of the listeners at that address.
    EXPECT_TRUE(has(rows, "href=\"/admin.cgi?sid=5&mode=bandst&bandst=10.0.0.2&banmsk=255&kickdst=10.0.0.2\""));
    // The single listener's Kick spans both kick columns; its reserve link names the host and the address.
    EXPECT_TRUE(has(rows, "<td colspan=\"2\"><a href=\"/admin.cgi?sid=5&mode=kickdst&kickdst=8\">Kick</a>"));
    EXPECT_TRUE(has(rows, "<td>three.example (10.0.0.3)</td>"));
    EXPECT_TRUE(has(rows, "mode=ripdst&ripdst=three.example&ripdstraw=10.0.0.3\">Reserve</a>"));
    // Earliest group first.
    EXPECT_LT(rows.find("10.0.0.2"), rows.find("10.0.0.3"));
    // Four listener kicks and one address kick make five matches, less one. The ban link also has
    // a kickdst field, but there it follows banmsk and not mode=kickdst, so it isn't counted.
    EXPECT_EQ(4, count(rows, "&mode=kickdst&kickdst=") - 1); // one per listener and the address kick
}

TEST(StreamPage, UngroupedRowsMarkLocalAndReservedListenersAndSkipKicked) {
    std::vector<stats::clientData> clients = {listener(1, "127.0.0.1", 100), listener(2, "10.0.0.4", 100, true),
                                              listener(3, "10.0.0.5", 100)};
    // A listener already marked as kicked must get no row at all, which the last check confirms by
    // its address.
    clients[2].kicked = true;
    clients[1].userAgent = "<script>x</script>";
    const std::string rows = streamPage::listenerRows(1, clients, false, 100);
    EXPECT_TRUE(has(rows, "<tr style=\"font-style:italic;\"><td>127.0.0.1</td>"));
    // The count is taken over both visible rows together, so a further placeholder cell in either
    // of them breaks it.
    EXPECT_EQ(3, count(rows, "<td>N/A</td>"));
    EXPECT_TRUE(has(rows, "<tr style=\"font-style:italic;\"><td>10.0.0.4</td><td style=\"max-width:0;\">"
                          "&lt;script&gt;x&lt;/script&gt; <img"));
    EXPECT_TRUE(has(rows, "mode=unripdst&ripdst=10.0.0.4\">Unreserve</a>"));
    // The connect time and the current time are both 100, so no time has passed and the row shows
    // this text in place of a duration.
    EXPECT_TRUE(has(rows, "<td>Starting...</td>"));
    EXPECT_FALSE(has(rows, "10.0.0.5"));
}

TEST(StreamPage, SpecialFilesSayFromSourceOnlyForWhatTheSourceSent) {
    configTest::scratchDir dir;
    configTest::writeFile(dir.file("intro.mp3"), std::string(2000, '\x55'));
    // The configuration has to be in place before the stream is created, because creation is what
    // loads the intro file into the stream's buffers. The backup file is set to nothing, which
    // gives the "empty" case.
    loadConfig("streamid_1=1\nintrofile=" + dir.file("intro.mp3") + "\nbackupfile=\n");
    const urlUtils::url noUrl;
    streamData *stream = streamData::createStreamV1("T ", 1, "", "", {{"content-type", "audio/mpeg"}}, "1.2.3.4", 1,
                                                    noUrl, "", "", 0, 0, true, false);
    ASSERT_NE(nullptr, stream);
    ASSERT_FALSE(stream->introFile().empty()) << "the configured intro is loaded into the stream's buffers";
    const std::string configured = streamPage::body(1, false);
    EXPECT_TRUE(has(configured, "Intro file is <b>" + dir.file("intro.mp3") + "</b>")) << configured;
    EXPECT_TRUE(has(configured, "Backup file is <b>empty</b>")) << configured;

    // Filling the buffers directly puts them in the state they have after a source has sent its
    // own files. The introfile option is still set, so the second page also shows that the
    // source's content takes precedence over the configured path.
    stream->introFile().replaceData(std::vector<uint8_t>(100, 0x55), 16377, 0x7000);
    stream->backupFile().replaceData(std::vector<uint8_t>(100, 0x55), 16377, 0x7000);
    const std::string sent = streamPage::body(1, false);
    EXPECT_TRUE(has(sent, "Intro file is <b>from source</b>")) << sent;
    EXPECT_TRUE(has(sent, "Backup file is <b>from source</b>")) << sent;

    // The source is dropped before the streams are removed, and the process-wide kill flag is put
    // back to 0 so that later tests don't start with it set.
    streamData::streamSourceLost("T ", stream);
    streamData::killAllStreams();
    setKillFlag(0);
    gConfig.resetAll();
}

// Both passwords hold characters with a meaning in URLs or HTML, so missing encoding shows up in
// the page. Stream 1 has its own password and bitrate limit, stream 3 has only its ID, and stream
// 4 has been moved elsewhere.
struct SourcesPage : ::testing::Test {
    void SetUp() override {
        loadConfig("portbase=8000\npassword=p&ss#+\nstreamid_1=1\nstreampassword_1=one&two\n"
                   "streammaxbitrate_1=128000\nstreamid_3=3\nstreamid_4=4\nstreammovedurl_4=http://elsewhere/\n");
        // The legacy port is a global outside the configuration, so resetAll does not cover it and
        // TearDown sets it back to -1 separately. The page is expected to show 8000 for the stored
        // 8001, so printing the stored value as it is would fail.
        legacySourcePort.store(8001);
    }
    void TearDown() override {
        gConfig.resetAll();
        legacySourcePort.store(-1);
    }
};

TEST_F(SourcesPage, BoxesFollowTheConfiguredStreams) {
    const std::string open = sourcesPage::body("radio.example");
    EXPECT_TRUE(has(open, "Sources are able to connect on any stream ID (using the appropriate details)"));
    EXPECT_TRUE(has(open, ">Stream #1<") && has(open, ">Stream #3<"));
    // A moved stream gets no box, yet its ID is still taken. That is why 4 appears below in the
    // list of values that the box for all other streams excludes.
    EXPECT_FALSE(has(open, ">Stream #4<"));
    EXPECT_TRUE(has(open, ">All Other Streams<"));
    EXPECT_TRUE(has(open, "Stream ID: <b>&lt;any value other than 1, 3, 4&gt;</b>"));
    EXPECT_TRUE(has(open, "Legacy Source Port: <b>8000</b>"));
    EXPECT_TRUE(has(open, "Protocol Mode: <b>v1 or v2</b>"));
    // The limit of 128000 is divided by 1000 for display, while the bitrate_x value below keeps
    // the full number.
    EXPECT_TRUE(has(open, "Max Bitrate Allowed: <b>128 kbps</b>"));
    EXPECT_TRUE(has(open, "bitrate_x=128000"));
    EXPECT_TRUE(has(open, "<a href=\"http://radio.example:8000/listen.pls?sid=1\">PLS</a>"));

    // Only this option, the port and the host argument change between the two pages. Port 0 must
    // read as disabled, and an empty host must give a placeholder whose angle brackets are
    // escaped.
    gConfig.setOptionByName("requirestreamconfigs", "1");
    legacySourcePort.store(0);
    const std::string closed = sourcesPage::body("");
    EXPECT_TRUE(has(closed, "Sources are only able to connect on the configured streams shown"));
    EXPECT_FALSE(has(closed, "Other Streams<"));
    EXPECT_TRUE(has(closed, "Legacy Source Port: <b>Disabled</b>"));
    EXPECT_TRUE(has(closed, "Server Address: <b>&lt;enter_server_address&gt; <b>("));
    EXPECT_TRUE(has(closed, "serverip_x=&lt;enter server address&gt;"));
}

TEST_F(SourcesPage, PasswordsStayOutOfLinksAndAreEncodedInTheShownAddresses) {
    const std::string page = sourcesPage::body("radio.example");
    // Walks through the href attributes. The opening text href=" is six characters long, so the
    // search for the closing quote starts at at + 6 and the target ends just before that quote.
    for (std::size_t at = page.find("href=\""); at != std::string::npos; at = page.find("href=\"", at + 1)) {
        const std::string target = page.substr(at, page.find('"', at + 6) - at);
        EXPECT_EQ(std::string::npos, target.find("pass")) << target;
    }
    // Two layers of encoding apply here. The password's own & becomes %26 so that it stays inside
    // its field, and the & between fields becomes &amp; because the address is shown as page text.
    // Stream 1 uses its own password, while the server-wide address below uses the general one.
    EXPECT_TRUE(has(page, "<code>http://radio.example:8000/played?sid=1&amp;pass=one%26two&amp;type=xml</code>"));
    EXPECT_TRUE(has(page, "<code>http://radio.example:8000/stats?sid=xx&amp;pass=p%26ss%23%2B&amp;json=1</code>"));
    EXPECT_TRUE(has(page, "Password: <b>one&amp;two</b>"));
}

// One character outside the accepted set empties the whole result instead of being dropped: "a b"
// gives "", not "ab".
TEST(SourcesPageHost, OnlyHostNameCharactersAreKept) {
    struct Case {
        const char *in, *want;
    } cases[] = {
        {"radio.example", "radio.example"},
        {"10.0.0.1", "10.0.0.1"},
        {"a-b.c", "a-b.c"},
        {"x\"><script>", ""},
        {"a b", ""},
        {"", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.want, sourcesPage::safeHostName(c.in)) << c.in;
}

TEST(SummaryPage, SetupConfirmationShowsOnTwoPagesThenTheNoSourceRow) {
    setPostSetupFlag(1);
    const char confirm[] = "Setup Successfully Completed";
    const char none[] = "No stream sources are currently connected.";
    // Variables in one declaration are initialised from left to right, so the three pages are
    // built in this order. Order matters because building a page uses up the confirmation: it
    // shows on the first two and is gone from the third.
    const std::string first = summaryPage::body(0), second = summaryPage::body(0), third = summaryPage::body(0);
    EXPECT_TRUE(has(first, confirm) && has(second, confirm));
    EXPECT_FALSE(has(third, confirm));
    EXPECT_TRUE(has(third, none));
    setPostSetupFlag(0);
}

TEST(SummaryPage, RefreshVariantWaitsAndBuildsNoBlocks) {
    // Stream 2 is configured so that its absence from the refresh page means something. The same
    // configuration with a delay of 0 does list it, as the last page shows.
    gConfig.setOptionByName("streamid_2", "2");
    const std::string page = summaryPage::body(5);
    EXPECT_TRUE(has(page, "<meta http-equiv=\"refresh\"content=\"5; url=admin.cgi?sid=0\">"));
    EXPECT_TRUE(has(page, "<td id=\"counter\""));
    EXPECT_TRUE(has(page, "Available Streams: 0"));
    EXPECT_FALSE(has(page, "Stream #2"));
    EXPECT_TRUE(has(summaryPage::body(0), "This stream is configured but has no source connected."));
    gConfig.resetAll();
}

// Only one address has a name; for others the empty string means that the lookup found none. No
// real name server is needed.
std::string scriptedReverse(const std::string &address) { return address == "192.0.2.7" ? "radio.example" : ""; }

// The cached name once its answer has come (bounded wait).
std::string cachedSoon(uint32_t sid, const std::string &address, int waitMs = 2000) {
    // Tries about once a millisecond, so waitMs is roughly the longest wait. An empty result can
    // mean either that the answer has not come yet or that there is no name.
    for (int i = 0; i < waitMs; ++i) {
        const std::string name = sourceHostName::cached(sid, address);
        if (!name.empty())
            return name;
        ::usleep(1000);
    }
    return "";
}

TEST(SourceHostName, NameIsLookedUpOncePerStreamAndAddress) {
    // The scripted lookup has to be installed, and lookups switched on, before the first
    // resolveLater call.
    hostResolver::setLookupFunctions(nullptr, &scriptedReverse);
    gConfig.setOptionByName("namelookups", "1");
    sourceHostName::resolveLater(41, "192.0.2.7");
    EXPECT_EQ("radio.example", cachedSoon(41, "192.0.2.7"));
    EXPECT_EQ("", sourceHostName::cached(41, "192.0.2.8")); // the stream's source came from elsewhere
    EXPECT_EQ("", sourceHostName::cached(42, "192.0.2.7"));
    sourceHostName::resolveLater(44, "192.0.2.9"); // no name: the address stays
    // An absent name can only be shown by waiting, so the limit is cut to 200 tries to keep the
    // test short.
    EXPECT_EQ("", cachedSoon(44, "192.0.2.9", 200));
    // Off: nothing is looked up.
    gConfig.setOptionByName("namelookups", "0");
    // This address does have a scripted name, so an empty result here comes from the switched-off
    // option. Stream 43 is not used above, so no earlier answer can be found for it.
    sourceHostName::resolveLater(43, "192.0.2.7");
    EXPECT_EQ("", cachedSoon(43, "192.0.2.7", 200));
    gConfig.resetAll();
    hostResolver::setLookupFunctions(nullptr, nullptr);
}

} // namespace
