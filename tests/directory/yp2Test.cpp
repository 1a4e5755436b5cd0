/*
 * Checks the directory client at three levels: the XML texts it builds, its static calls with no
 * client or with one that only queues, and a client on a network thread talking to a scripted fake
 * directory. In the networked tests the script is set first, then the client is started. Static
 * yp2 calls then queue work, and the test waits for an entry state or an empty queue before
 * comparing recorded requests, listing data and log lines. The states checked are 0 for no entry,
 * 2 for listed, 3 for a failed add and 4 for a remove waiting on its add. The configuration and
 * the kill flag are global, so tests that change them put them back.
 */
#include "directory/yp2.h"

#include <gtest/gtest.h>

#include "config/config.h"
#include "config/versionInfo.h"
#include "directory/clientHarness.h"
#include "directory/fakeDirectory.h"
#include "runtime/logCapture.h"
#include "util/globalUtils.h"

using namespace clientTest;

namespace {

// Twenty letters and digits, a form that add accepts. The refused key in the key test has the same
// length and differs only in its last character, an underscore.
const char kKey[] = "abcdefghij0123456789";

// The host is left at its default because none of the documents carries one. An empty path lets
// the add document supply its own, such as /stream/7/ for stream 7.
urlUtils::url publicUrl(const std::string &path = "") {
    urlUtils::url u;
    u.scheme = "http";
    u.port = "8000";
    u.path = path;
    return u;
}

// The leading 0 asks for a new entry; passing an existing key instead addresses that entry. The
// result is the entry's key, or 0 when the add is refused. The key is needed for later status,
// update and remove calls.
unsigned addStream(unsigned streamId = 1, const std::string &agent = "Enc/1") {
    return yp2::add(0, kKey, streamId, 128000, publicUrl(), 32, "audio/mpeg", "", "<title seq=\"1\">T</title>", agent,
                    0)
        .key;
}

// Reduces the status call to its state number and discards the listing, flag and code. It gives 0
// once an entry is gone, which is how tests see that a remove has finished.
int stateOf(unsigned key) {
    yp2::streamInfo info;
    int flag = 0, code = 0;
    return yp2::getStreamStatus(key, info, flag, code);
}

yp2::streamInfo listingOf(unsigned key) {
    yp2::streamInfo info;
    int flag = 0, code = 0;
    yp2::getStreamStatus(key, info, flag, code);
    return info;
}

// Matches substrings, so callers can pass a fragment and ignore parts that vary, such as the key
// number at the end of a warning.
bool anyLineHas(const std::vector<std::string> &lines, const std::string &text) {
    for (const std::string &l : lines)
        if (l.find(text) != std::string::npos)
            return true;
    return false;
}

// A directory client on a network thread, talking to a fake directory.
class Directory : public ::testing::Test {
protected:
    // Runs before start(), so the client finds the fake's address, port and retry limits already
    // set. A test that needs other values overrides them between here and its own start().
    void SetUp() override {
        gConfig.resetAll();
        setKillFlag(0);
        gConfig.m_ypaddr.set("127.0.0.1");
        gConfig.m_ypport.set(fake.port());
        gConfig.m_yptimeout.set(1);
        gConfig.m_ypmaxretries.set(2);
    }
    // The client goes first, while the settings it runs on are still in place; only then is the
    // global configuration reset for the next test.
    void TearDown() override {
        running.reset();
        gConfig.resetAll();
        setKillFlag(0);
    }
    // The new client is built before reset destroys the previous one. Tests that restart in a loop
    // therefore call running.reset() themselves first, so that two clients do not exist at once.
    void start() { running.reset(new runningClient(new yp2())); }
    bool waitForState(unsigned key, int state) {
        return waitFor([&] { return stateOf(key) == state; });
    }
    // Key actions and listing messages use different paths, so filtering by path lets a test count
    // one kind without the other.
    std::vector<fakeDir::recordedRequest> requestsTo(const std::string &path) {
        std::vector<fakeDir::recordedRequest> out;
        for (const auto &r : fake.requests())
            if (r.path == path)
                out.push_back(r);
        return out;
    }

    // Declared before running, so it is destroyed after it: the fake outlives the client that
    // talks to it.
    fakeDir::server fake;
    std::unique_ptr<runningClient> running;
};

} // namespace

TEST(DirectoryDocuments, AddUpdateAndRemoveTexts) {
    const std::string head = "<?xml version=\"1.0\" encoding=\"utf-8\"?><yp version=\"2\">";
    // The agent text is escaped, so A<&> becomes A&lt;&amp;&gt;, while the metadata goes in as
    // ready XML and keeps its tags.
    EXPECT_EQ(yp2::addDocument(publicUrl(), 7, 128000, "audio/mpeg", 32, kKey, "A<&>", "http://relay/", "<title/>"),
              head +
                  "<cmd op=\"add\" seq=\"1\"><url><protocol>http</protocol><port>8000</port><path>/stream/7/</path>"
                  "</url><bitrate>128000</bitrate><mimetype>audio/mpeg</mimetype><maxclients>32</maxclients>"
                  "<authhash>" +
                  kKey + "</authhash><source>A&lt;&amp;&gt;</source><osva>" + getVersionString() +
                  "/armv6(rpi)</osva><relayurl>http://relay/</relayurl><metadata><title/></metadata></cmd></yp>");
    // A default url still yields protocol http and path /, with an empty port. An empty agent
    // turns into "Legacy / Unknown", and the relayurl and metadata elements are left out
    // altogether when their texts are empty.
    urlUtils::url bare;
    EXPECT_EQ(yp2::addDocument(bare, 1, 0, "", 0, kKey, "", "", ""),
              head +
                  "<cmd op=\"add\" seq=\"1\"><url><protocol>http</protocol><port></port><path>/</path></url>"
                  "<bitrate>0</bitrate><mimetype></mimetype><maxclients>0</maxclients><authhash>" +
                  kKey + "</authhash><source>Legacy / Unknown</source><osva>" + getVersionString() +
                  "/armv6(rpi)</osva></cmd></yp>");
    // The four numbers 5, 60, 2 and 9 land in listeners, avglistentime, newsessions and connects,
    // in that order. Unlike the add, an update has no protocol element and keeps an empty metadata
    // element.
    EXPECT_EQ(yp2::updateDocument(publicUrl("/radio"), 3, "42", kKey, "<x>", 5, 60, 2, 9, ""),
              head +
                  "<cmd op=\"update\" seq=\"1\"><url><port>8000</port><path>/radio</path></url><id>42</id>"
                  "<authhash>" +
                  kKey +
                  "</authhash><source>&lt;x&gt;</source><stats><listeners>5</listeners>"
                  "<avglistentime>60</avglistentime><newsessions>2</newsessions><connects>9</connects></stats>"
                  "<metadata></metadata></cmd></yp>");
    // A remove takes just the port text, not a whole url, and an empty port still produces its
    // element.
    EXPECT_EQ(yp2::removeDocument("", "42", kKey),
              head + "<cmd op=\"remove\" seq=\"1\"><url><port></port></url><id>42</id><authhash>" + kKey +
                  "</authhash></cmd></yp>");
}

TEST(DirectoryClient, WithoutAnInstanceEveryOperationIsNeutral) {
    gConfig.resetAll();
    yp2::streamInfo info;
    // Both start at 9, a value the test can tell apart from a written 0, to show that the flag is
    // left alone when there is no client.
    int flag = 9, code = 9;
    EXPECT_EQ(addStream(), 0u);
    // The update interval is 300 even with no client, so a caller that paces itself by it does not
    // get 0.
    EXPECT_EQ(yp2::update(1, kKey, 0, 0, 0, 0, publicUrl(), "", "").interval, 300);
    EXPECT_EQ(yp2::getStreamStatus(1, info, flag, code), 0);
    EXPECT_EQ(flag, 9);
    yp2::authHashActionResult result;
    EXPECT_FALSE(yp2::getAuthHashActionResult("1", result, false));
    EXPECT_EQ(yp2::queueSize(), 0u);
}

// The captured lines are compared as a complete list, so an additional message fails the test as
// surely as a missing one. The two refusals for stream 4 must therefore stay silent.
TEST(DirectoryClient, KeyRefusalsAreLoggedOnceAndKeysCountUp) {
    gConfig.resetAll();
    logCapture log;
    {
        yp2 client; // not scheduled: its requests only queue
        // The last argument is 2 here and 0 in the other calls; with an empty key, this is the
        // call that logs the message about manual creation.
        EXPECT_EQ(yp2::add(0, "", 3, 0, publicUrl(), 1, "", "", "", "", 2).key, 0u);
        EXPECT_EQ(yp2::add(0, "", 4, 0, publicUrl(), 1, "", "", "", "", 0).key, 0u);
        EXPECT_EQ(yp2::add(0, "short", 4, 0, publicUrl(), 1, "", "", "", "", 0).key, 0u);
        // Refused adds use up no key: after three refusals the first accepted stream gets 1, and
        // after the refusal of stream 6 the next one gets 2.
        EXPECT_EQ(addStream(5), 1u);
        EXPECT_EQ(yp2::add(0, "abcdefghij012345678_", 6, 0, publicUrl(), 1, "", "", "", "", 0).key, 0u);
        EXPECT_EQ(addStream(7), 2u);
        // Asking again with key 2 returns the same key and queues nothing, so the queue still
        // holds two messages, one each for streams 5 and 7.
        const yp2::addResult again = yp2::add(2, kKey, 7, 0, publicUrl(), 1, "", "", "", "", 0);
        EXPECT_EQ(again.key, 2u);
        EXPECT_FALSE(again.queued); // the add is still pending
        EXPECT_EQ(yp2::queueSize(), 2u);
        // While the kill flag is set, even a valid add is refused with key 0. The flag is global,
        // so it is cleared again right after the check.
        setKillFlag(1);
        EXPECT_EQ(addStream(8), 0u);
        setKillFlag(0);
    }
    const std::vector<std::string> lines = log.lines();
    const std::vector<std::string> want = {
        "ERROR [YP] Manual authhash creation for stream #3 is required. Aborting registering the stream in the "
        "Directory.",
        "ERROR [YP] Invalid authhash specified for stream #6. Aborting registering the stream in the Directory."};
    EXPECT_EQ(lines, want);
}

TEST_F(Directory, StreamIsListedUpdatedAndRemovedWithTheDirectorysId) {
    // Add, update and remove all post to the same path, so the script tells them apart by the op
    // attribute in the body.
    fake.setScript([](const fakeDir::recordedRequest &r) {
        if (r.body.find("op=\"add\"") != std::string::npos)
            return fakeDir::answer(fakeDir::addAnswer(
                "4711", "<backupserver>backup.example:8000</backupserver><backupservers><server>b1:80</server>"
                        "<server>&quot;&gt;&lt;bad</server></backupservers><publicip>1.2.3.4</publicip>"));
        if (r.body.find("op=\"update\"") != std::string::npos)
            return fakeDir::answer(fakeDir::okAnswer());
        return fakeDir::answer("<yp><resp><status><statuscode>200</statuscode></status></resp></yp>");
    });
    logCapture log;
    start();
    const unsigned key = addStream(1, "Enc/1");
    ASSERT_NE(key, 0u);
    ASSERT_TRUE(waitForState(key, 2));
    // The size is asserted before the element is read, since a missing request would otherwise
    // mean indexing an empty vector.
    const auto adds = fake.requests();
    ASSERT_EQ(adds.size(), 1u);
    EXPECT_EQ(adds[0].method, "POST");
    EXPECT_EQ(adds[0].path, "/yp2");
    EXPECT_EQ(adds[0].headers.at("content-type"), "text/xml; charset=utf-8");
    EXPECT_EQ(adds[0].body, yp2::addDocument(publicUrl(), 1, 128000, "audio/mpeg", 32, kKey, "Enc/1", "",
                                             "<title seq=\"1\">T</title>"));
    const yp2::streamInfo listing = listingOf(key);
    // The name, the interval of 1 and the station id 77 are not in this test's script; they are
    // what addAnswer fills in around the given id.
    EXPECT_EQ(listing.name, "Listed Name");
    EXPECT_EQ(listing.updateInterval, 1);
    EXPECT_EQ(listing.backupServer, "backup.example:8000");
    // The second server text decodes to "><bad and is dropped from the list, while the valid
    // neighbour b1:80 is kept.
    EXPECT_EQ(listing.backupServers, std::vector<std::string>{"b1:80"});
    EXPECT_EQ(listing.publicIp, "1.2.3.4");
    EXPECT_EQ(yp2::getStreamServerId(key), 4711);
    EXPECT_EQ(yp2::getStreamStnId(key), 77);

    const yp2::updateResult u = yp2::update(key, kKey, 3, 10, 1, 4, publicUrl(), "<title seq=\"1\">U</title>", "");
    EXPECT_TRUE(u.queued);
    EXPECT_EQ(u.interval, 1);
    // The count covers all requests the fake has received, the add included, so the update is
    // number 2 and sits at index 1.
    ASSERT_TRUE(fake.waitForRequests(2));
    EXPECT_NE(fake.requests()[1].body.find("<id>4711</id>"), std::string::npos);
    EXPECT_NE(fake.requests()[1].body.find("<listeners>3</listeners>"), std::string::npos);

    yp2::remove(key, kKey, publicUrl());
    ASSERT_TRUE(fake.waitForRequests(3));
    // The remove names the stream by the directory's id 4711, not by the local key, and takes its
    // port from the url passed to remove.
    EXPECT_EQ(fake.requests()[2].body, yp2::removeDocument("8000", "4711", kKey));
    ASSERT_TRUE(waitForState(key, 0));
    EXPECT_TRUE(fake.requests()[0].headers.count("x-forwarded-for") == 0);
    running.reset();
    const std::vector<std::string> lines = log.lines();
    EXPECT_TRUE(anyLineHas(lines, "INFO [YP] Stream #1 will be listed in the Directory."));
    EXPECT_TRUE(anyLineHas(lines, "INFO [YP] Updating listing details for stream #1 succeeded."));
    EXPECT_TRUE(anyLineHas(lines, "INFO [YP] Stream #1 should now be de-listed from the Directory."));
}

// Each case pairs an answer to the add with the state, code and log text it must lead to. When an
// error element is present, its code wins: the maintenance answer has status 500 but reports 505.
// An answer without a station id counts as 400 with an empty message, whereas one that has the
// needed elements but no status counts as 200.
TEST_F(Directory, AddAnswersThatDoNotListTheStream) {
    struct Case {
        const char *name;
        std::string body;
        int wantState;
        int wantCode;
        const char *wantLog;
    } cases[] = {
        {"maintenance",
         "<yp><resp><status><statuscode>500</statuscode><statustext>down</statustext></status><error><code>505</code>"
         "<message>Maintenance</message><messagedetail>back soon</messagedetail></error></resp></yp>",
         3, 505, "ERROR [YP] Stream #1 connection attempt ignored. YP2 error code is 505 [Maintenance]"},
        {"no station id",
         "<yp><resp><updatefreq>60</updatefreq><id>1</id><station><name>N</name><genre>G</genre></station></resp></yp>",
         3, 400, "ERROR [YP] Stream #1 connection attempt failed. YP2 error code is 400 []"},
        {"id that is not a number", fakeDir::addAnswer("12</id><x>"), 3, 400, "connection attempt failed"},
        {"not xml", "<yp><resp>", 3, 400, "connection attempt failed"},
        {"no status but all elements", fakeDir::addAnswer("9"), 2, 200, "will be listed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake.setScript([&](const fakeDir::recordedRequest &) { return fakeDir::answer(c.body); });
        logCapture log;
        start();
        const unsigned key = addStream();
        // An expectation rather than an assertion, so a case that fails does not keep the
        // remaining ones from running.
        EXPECT_TRUE(waitFor([&] { return stateOf(key) == c.wantState; }));
        yp2::streamInfo info;
        int flag = 0, code = 0;
        yp2::getStreamStatus(key, info, flag, code);
        EXPECT_EQ(code, c.wantCode);
        // Of these cases only 505 raises the flag; the other refusals leave it at 0. The outage
        // test below shows it raised as well, together with code -1.
        EXPECT_EQ(flag, c.wantCode == 505 ? 1 : 0);
        running.reset();
        EXPECT_TRUE(anyLineHas(log.lines(), c.wantLog));
    }
}

// Texts and addresses are treated differently. Control characters are cut out of the name and
// genre, so Bad, CR, LF, Name becomes BadName, but an address containing unacceptable characters
// is emptied as a whole rather than trimmed. The stream is still listed in either case.
TEST_F(Directory, StationTextsAndAddressesFromTheDirectoryAreCleaned) {
    fake.setScript([](const fakeDir::recordedRequest &) {
        return fakeDir::answer(
            "<yp><resp><updatefreq>60</updatefreq><id>5</id><stnid>6</stnid><station><name>Bad&#13;&#10;Name</name>"
            "<genre>G&#9;x</genre></station><backupserver>http://x/\"onclick=</backupserver>"
            "<publicip>1.2.3.4&#13;&#10;Location: evil</publicip></resp></yp>");
    });
    start();
    const unsigned key = addStream();
    ASSERT_TRUE(waitForState(key, 2));
    const yp2::streamInfo listing = listingOf(key);
    EXPECT_EQ(listing.name, "BadName");
    EXPECT_EQ(listing.genre, "Gx");
    EXPECT_EQ(listing.backupServer, "");
    EXPECT_EQ(listing.publicIp, "");
}

TEST_F(Directory, RemoveWhilePendingAddFollowsTheAddsAnswer) {
    for (bool addSucceeds : {true, false}) {
        SCOPED_TRACE(addSucceeds);
        fake.setScript([&](const fakeDir::recordedRequest &r) {
            fakeDir::reply out =
                fakeDir::answer(r.body.find("op=\"add\"") == std::string::npos
                                    ? "<yp><resp><status><statuscode>200</statuscode></status></resp></yp>"
                                : addSucceeds ? fakeDir::addAnswer("31")
                                              : "<yp><resp><status><statuscode>400</statuscode></status></resp></yp>");
            // Holding the add's answer back for 300 ms keeps the add pending while both remove
            // calls below are made.
            out.delayMs = r.body.find("op=\"add\"") != std::string::npos ? 300 : 0;
            return out;
        });
        logCapture log;
        // The fake keeps its requests across both rounds of the loop, so each round counts from
        // here.
        const std::size_t before = fake.requests().size();
        start();
        const unsigned key = addStream();
        yp2::remove(key, kKey, publicUrl());
        EXPECT_EQ(stateOf(key), 4);
        // The entry already waits in state 4, so a second remove changes nothing: it logs the bad
        // state error and sends no further request.
        yp2::remove(key, kKey, publicUrl());
        ASSERT_TRUE(waitForState(key, 0));
        running.reset();
        const auto all = fake.requests();
        // A successful add has to be undone, which makes two requests. After a failed add nothing
        // is listed, so the entry is deleted without telling the directory.
        ASSERT_EQ(all.size() - before, addSucceeds ? 2u : 1u);
        if (addSucceeds) {
            // The re-issued remove has the id learned from the add's answer and an empty port,
            // unlike a direct remove, which sends the url's port.
            EXPECT_EQ(all.back().body, yp2::removeDocument("", "31", kKey));
        }
        const std::vector<std::string> lines = log.lines();
        EXPECT_TRUE(anyLineHas(lines, "ERROR [YP] pvt_remove Internal error. Bad state"));
        EXPECT_TRUE(anyLineHas(lines, addSucceeds
                                          ? "WARN [YP] Remove called while add was pending. Re-issuing remove. key="
                                          : "WARN [YP] Remove called while add was pending. Deleting serverMap entry"));
    }
}

// While the directory is away the stream keeps asking; the queue holds one copy of each message, not one per ask.
TEST_F(Directory, OutageKeepsTheQueueBoundedAndGivenUpRequestsSettleTheirEntries) {
    fake.setScript([](const fakeDir::recordedRequest &) { return fakeDir::answer("", "500 Down"); });
    start();
    const unsigned key = addStream();
    std::size_t largest = 0;
    // At one update every 50 ms this makes up to about 50 calls, far more than the two messages
    // the queue may hold, so queueing one message per call would show up clearly.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
    while (std::chrono::steady_clock::now() < end) {
        yp2::update(key, kKey, 0, 0, 0, 0, publicUrl(), "", "");
        largest = std::max(largest, yp2::queueSize());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_LE(largest, 2u);
    yp2::streamInfo info;
    int flag = 0, code = 0;
    yp2::getStreamStatus(key, info, flag, code);
    // Server errors without a usable answer are reported as flag 1 with code -1, not as the HTTP
    // status 500.
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(code, -1);
    // Once the add has been given up the entry is a failed add, which a remove simply forgets.
    ASSERT_TRUE(waitFor([&] { return yp2::queueSize() == 0; }));
    EXPECT_EQ(stateOf(key), 3);
    yp2::remove(key, kKey, publicUrl());
    // Checked without waiting: removing a failed add needs no exchange with the directory, so the
    // entry is gone when remove returns.
    EXPECT_EQ(stateOf(key), 0);
}

// The directory answers the add but turns down each remove with 503. After the two tries allowed
// by m_ypmaxretries the message is given up, and the entry must vanish even though the directory
// has not confirmed the removal.
TEST_F(Directory, UnansweredRemoveLeavesNoEntryBehind) {
    fake.setScript([](const fakeDir::recordedRequest &r) {
        return r.body.find("op=\"add\"") != std::string::npos ? fakeDir::answer(fakeDir::addAnswer("8"))
                                                              : fakeDir::answer("", "503 Busy");
    });
    gConfig.m_yptimeout.set(0);
    start();
    const unsigned key = addStream();
    ASSERT_TRUE(waitForState(key, 2));
    yp2::remove(key, kKey, publicUrl());
    ASSERT_TRUE(waitFor([&] { return yp2::queueSize() == 0; }));
    EXPECT_EQ(stateOf(key), 0);
    EXPECT_EQ(requestsTo("/yp2").size(), 3u); // the add and two tries of the remove
}

TEST_F(Directory, RedirectsGoOnlyToTheDirectorysOwnHost) {
    // Listens on a port of its own, so following a redirect to it always means changing port. Only
    // the host text differs between the two rounds.
    fakeDir::server second([](const fakeDir::recordedRequest &) { return fakeDir::answer(fakeDir::addAnswer("2")); });
    for (const char *host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        const std::string location = std::string("http://") + host + ":" + std::to_string(second.port()) + "/yp2";
        fake.setScript([&](const fakeDir::recordedRequest &) {
            return fakeDir::answer("", "302 Found", "Location: " + location + "\r\n");
        });
        const std::size_t before = second.requests().size();
        logCapture log;
        start();
        const unsigned key = addStream();
        ASSERT_TRUE(waitFor([&] { return yp2::queueSize() == 0; }));
        const bool followed = std::string(host) == "127.0.0.1";
        EXPECT_EQ(stateOf(key), followed ? 2 : 3);
        EXPECT_EQ(second.requests().size() - before, followed ? 1u : 0u);
        running.reset();
        if (!followed) {
            EXPECT_TRUE(anyLineHas(log.lines(), "[YP] Redirect to " + location + " refused."));
        }
    }
}

// A key action is filed under the number read from its id and can be looked up at once. It shows
// HTTP code 0 while pending, then either the directory's answer or, once the retries are used up,
// the fixed unreachable code and text.
TEST_F(Directory, KeyActionResultsArePendingThenAnsweredOrFailedForGood) {
    gConfig.m_ypdevkey.set("DEVKEY0123456789");
    gConfig.m_yp2debug.set(true);
    gConfig.m_webclientdebug.set(true);
    gConfig.m_yptimeout.set(0);
    fake.setScript([](const fakeDir::recordedRequest &r) {
        fakeDir::reply out = r.path == "/checkauthhash"
                                 ? fakeDir::answer("<response><statusCode>200</statusCode></response>")
                                 : fakeDir::answer("", "500 Broken");
        out.delayMs = 200;
        return out;
    });
    logCapture log;
    start();
    // This call has an empty id and the next one has no fields. Neither reaches the directory,
    // which is why just one request to /checkauthhash is expected below.
    yp2::runAuthHashAction("", 4, "/checkauthhash", {{"osva", "1"}});
    yp2::runAuthHashAction("12", 4, "/checkauthhash", {});
    // The k field holds the marker from developerKey(), and the configured key takes its place in
    // the body that is sent. The map sorts by name, so the body reads authhash, k, osva whatever
    // the order written here.
    const std::map<std::string, std::string> fields = {{"osva", "1"}, {"k", yp2::developerKey()}, {"authhash", kKey}};
    yp2::runAuthHashAction("12", 4, "/checkauthhash", fields);
    yp2::runAuthHashAction("x13", 6, "/removeauthhash", fields); // reads as 0
    yp2::authHashActionResult result;
    // With false as the last argument the result stays stored. The fake's 200 ms delay makes sure
    // the action is still unanswered at this point.
    ASSERT_TRUE(yp2::getAuthHashActionResult("12", result, false));
    EXPECT_EQ(result.httpCode, 0);
    EXPECT_EQ(result.cmd, 4);
    ASSERT_TRUE(waitFor([&] { return yp2::queueSize() == 0; }));
    // Passing true takes the result away with the read, so the same lookup right after finds
    // nothing.
    ASSERT_TRUE(yp2::getAuthHashActionResult("12", result, true));
    EXPECT_EQ(result.httpCode, 200);
    EXPECT_EQ(result.body, "<response><statusCode>200</statusCode></response>");
    EXPECT_FALSE(yp2::getAuthHashActionResult("12", result, true));
    ASSERT_TRUE(yp2::getAuthHashActionResult("0", result, false));
    // The repeated HTTP 500 is not passed on; the caller gets the unreachable code instead, and
    // cmd still tells which action it was.
    EXPECT_EQ(result.httpCode, yp2::unreachableCode);
    EXPECT_EQ(result.body, yp2::unreachableText);
    EXPECT_EQ(result.cmd, 6);

    const auto checks = requestsTo("/checkauthhash");
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0].headers.at("content-type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(checks[0].body, std::string("authhash=") + kKey + "&k=DEVKEY0123456789&osva=1");
    running.reset();
    const std::vector<std::string> lines = log.lines();
    EXPECT_TRUE(anyLineHas(lines, "toRequest POST /checkauthhash"));
    // Debug logging is on and the request itself is logged, yet the developer key it carried must
    // not appear in any line.
    EXPECT_FALSE(anyLineHas(lines, "DEVKEY0123456789"));
}

// Both streams were added with the same key, so one answer naming that key must change both
// listings. An empty element leaves the old value: the genre stays Rock, as the add's answer set
// it, while the name becomes New Name.
TEST_F(Directory, KeyUpdateAnswerRefreshesTheListingsOfThatKey) {
    fake.setScript([](const fakeDir::recordedRequest &r) {
        if (r.path == "/updateauthhash")
            return fakeDir::answer(std::string("<response><statusCode>200</statusCode><data><authhash>") + kKey +
                                   "</authhash><stationname>New Name</stationname><genre></genre></data></response>");
        // A successful answer that names no key cannot be matched to a listing. The action still
        // counts as answered, but detailsNotUpdated tells the caller that nothing was refreshed.
        if (r.path == "/nokey")
            return fakeDir::answer("<response><statusCode>200</statusCode></response>");
        return fakeDir::answer(fakeDir::addAnswer("3"));
    });
    start();
    const unsigned first = addStream(1), second = addStream(2);
    ASSERT_TRUE(waitForState(first, 2));
    ASSERT_TRUE(waitForState(second, 2));
    yp2::runAuthHashAction("5", 5, "/updateauthhash", {{"osva", "1"}});
    yp2::runAuthHashAction("6", 5, "/nokey", {{"osva", "1"}});
    ASSERT_TRUE(waitFor([&] { return yp2::queueSize() == 0; }));
    EXPECT_EQ(listingOf(first).name, "New Name");
    EXPECT_EQ(listingOf(second).name, "New Name");
    EXPECT_EQ(listingOf(second).genre, "Rock");
    yp2::authHashActionResult result;
    ASSERT_TRUE(yp2::getAuthHashActionResult("5", result, false));
    EXPECT_FALSE(result.detailsNotUpdated);
    ASSERT_TRUE(yp2::getAuthHashActionResult("6", result, false));
    EXPECT_TRUE(result.detailsNotUpdated);
}

TEST_F(Directory, FinalKeyResultsNobodyCollectsAreDroppedButPendingOnesStay) {
    fake.setScript([](const fakeDir::recordedRequest &r) {
        fakeDir::reply out = fakeDir::answer("<response><statusCode>200</statusCode></response>");
        out.delayMs = r.path == "/slow" ? 3000 : 0;
        return out;
    });
    // The pointer is kept because expireResults is called on the instance, which start() would not
    // hand out. It is usable only as long as running holds the client.
    yp2 *client = new yp2();
    running.reset(new runningClient(client));
    yp2::runAuthHashAction("1", 4, "/checkauthhash", {{"osva", "1"}});
    // The first result has to be final before the clock is read below, so that its age is measured
    // from no later than now.
    ASSERT_TRUE(waitFor([] { return yp2::queueSize() == 0; }));
    // Its answer takes 3000 ms, which keeps this action pending through the checks that follow.
    yp2::runAuthHashAction("2", 4, "/slow", {{"osva", "1"}});
    const time_t now = ::time(nullptr);
    // The time is passed in, so the limit can be tested without waiting for it. Five seconds on
    // either side leave room for the moments between storing the result and reading the clock.
    client->expireResults(now + yp2::uncollectedResultSeconds - 5);
    yp2::authHashActionResult result;
    EXPECT_TRUE(yp2::getAuthHashActionResult("1", result, false));
    client->expireResults(now + yp2::uncollectedResultSeconds + 5);
    EXPECT_FALSE(yp2::getAuthHashActionResult("1", result, false));
    // This action is about as old as the first, but it has no answer yet, and only final results
    // expire. Dropping it would leave the later answer without an entry.
    ASSERT_TRUE(yp2::getAuthHashActionResult("2", result, false));
    EXPECT_EQ(result.httpCode, 0);
}
