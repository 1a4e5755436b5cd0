// The directory status of every known stream and the traffic counters, as XML and JSON.
#include "admin/feeds/serverFeeds.h"

#include "config/config.h"
#include "config/configTestSupport.h"
#include "stream/streamData.h"
#include "util/globalUtils.h"
#include "util/urlUtils.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using serverFeeds::ypFacts;
using serverFeeds::ypStatus;

// Both feeds write this declaration before the root element with nothing in between, so it is
// joined straight onto the expected XML.
const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>";
// Twenty characters, a length the directory status accepts as a well-formed key. The tests cut it
// to nineteen to get a malformed one.
const std::string kKey = "abcdefghij0123456789";

// Builds the facts of a stream that passes the checks on source, privacy and key, so the response
// code is what decides unless a test changes a field afterwards.
ypFacts publicConnected(int code, const std::string &key = kKey) {
    ypFacts f;
    f.id = 1;
    f.sourceConnected = true;
    f.isPublic = true;
    f.authhash = key;
    f.responseCode = code;
    return f;
}

TEST(DirectoryStatus, FirstMatchingRowDecides) {
    struct Case {
        ypFacts facts;
        ypStatus want;
    };
    // The first three variants start from code 200, which alone gives waiting, so the one changed
    // fact must be what decides. The listed variant starts from 505 instead, to show that being
    // listed wins over a code that would otherwise mean maintenance.
    ypFacts moved = publicConnected(200);
    moved.moved = true; // even with a source connected
    ypFacts noSource = publicConnected(200);
    noSource.sourceConnected = false;
    ypFacts notPublic = publicConnected(200);
    notPublic.isPublic = false;
    ypFacts listed = publicConnected(505);
    listed.listed = true;
    // The rows with 505 also fix an order: with the full key the answer is maintenance, but with a
    // nineteen-character or empty key the key's own status comes first. Default facts end at
    // noSource because no source is connected.
    const Case cases[] = {
        {moved, ypStatus::moved},
        {noSource, ypStatus::noSource},
        {notPublic, ypStatus::isPrivate},
        {listed, ypStatus::listed},
        {publicConnected(200), ypStatus::waiting},
        {publicConnected(-1), ypStatus::notFound},
        {publicConnected(505), ypStatus::maintenance},
        {publicConnected(404), ypStatus::error},
        {publicConnected(505, "abcdefghij012345678"), ypStatus::invalidAuthhash},
        {publicConnected(505, ""), ypStatus::emptyAuthhash},
        {ypFacts(), ypStatus::noSource},
    };
    // Casting to int makes a mismatch print as two numbers, and the code and key added to the
    // message tell which row failed.
    for (const Case &c : cases)
        EXPECT_EQ(static_cast<int>(c.want), static_cast<int>(serverFeeds::decide(c.facts)))
            << c.facts.responseCode << " " << c.facts.authhash;
}

// The extra element depends on the status: a listed stream carries its station id, an error
// carries the response code, and the other statuses stand alone.
TEST(DirectoryStatus, Documents) {
    ypFacts listed = publicConnected(200);
    listed.listed = true;
    listed.stationId = 4711;
    ypFacts failed = publicConnected(-1);
    failed.id = 3;
    // Replaces the -1 given to the helper, which would have reported notFound. 403 has no status
    // of its own, so it comes out as a plain error with its code.
    failed.responseCode = 403;
    // Only the source and public flags are set, so the key keeps its default and must count as
    // empty.
    ypFacts empty;
    empty.id = 9;
    empty.sourceConnected = true;
    empty.isPublic = true;
    const std::vector<ypFacts> streams = {listed, failed, empty};
    EXPECT_EQ(kDecl + "<CORVALUNESERVER><STREAM id=\"1\"><STATUS>PUBLIC</STATUS><STNID>4711</STNID></STREAM>"
                      "<STREAM id=\"3\"><STATUS>ERROR</STATUS><CODE>403</CODE></STREAM><STREAM id=\"9\"><STATUS>"
                      "EMPTY_AUTHHASH</STATUS></STREAM></CORVALUNESERVER>",
              serverFeeds::ypStatusXML(streams));
    // Same streams in the same order, with status names in lower case and both numbers unquoted.
    EXPECT_EQ("{\"streams\":[{\"id\":1,\"status\":\"public\",\"stnid\":4711},{\"id\":3,\"status\":\"error\","
              "\"code\":403},{\"id\":9,\"status\":\"empty_authhash\"}]}",
              serverFeeds::ypStatusJSON(streams));
    // With no streams the XML keeps its empty root element, while the JSON drops the "streams"
    // member altogether.
    EXPECT_EQ(kDecl + "<CORVALUNESERVER></CORVALUNESERVER>", serverFeeds::ypStatusXML({}));
    EXPECT_EQ("{}", serverFeeds::ypStatusJSON({}));
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type:application/json;charset=utf-8\r\nContent-Length:";
    // The length counts the callback wrapper too: "cb(" and ")" add four bytes to the two of the
    // body.
    EXPECT_EQ(head + "6\r\n\r\ncb({})", serverFeeds::jsonAnswer("{}", "cb", false));
    // A callback holding characters that do not belong in a function name is ignored, and the bare
    // two-byte body is sent.
    EXPECT_EQ(head + "2\r\n\r\n{}", serverFeeds::jsonAnswer("{}", "cb);alert(1", false));
    EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Type:text/xml\r\nContent-Length:3\r\n\r\n<x>",
              serverFeeds::xmlAnswer("<x>", true));
}

class DirectoryStatusIds : public ::testing::Test {
protected:
    // The configuration and the kill flag are global and outlive the test object, so both must be
    // put back or a later test would start with these streams configured.
    void TearDown() override {
        gConfig.resetAll();
        setKillFlag(0);
    }
    configTest::scratchDir dir;
};

TEST_F(DirectoryStatusIds, RegisteredAndConfiguredStreamsEachOnce) {
    configTest::writeFile(dir.file("cv_serv.conf"), "streamid_3=3\nstreamid_5=5\nstreammovedurl_5=http://x/\n");
    ASSERT_TRUE(gConfig.load(dir.file("cv_serv.conf"), true));
    const urlUtils::url noUrl;
    // Stream 3 gets neither a key nor an icy-pub header, whereas stream 8 below has both. That
    // difference is what separates PRIVATE from WAITING.
    streamData *three = streamData::createStreamV1("T ", 3, "", "", {{"content-type", "audio/mpeg"}}, "1.2.3.4", 1,
                                                   noUrl, "", "", 0, 0, true, false);
    streamData *eight =
        streamData::createStreamV1("T ", 8, "", kKey, {{"content-type", "audio/mpeg"}, {"icy-pub", "1"}}, "1.2.3.4", 1,
                                   noUrl, "", "", 0, 0, true, false);
    ASSERT_NE(nullptr, three);
    ASSERT_NE(nullptr, eight);
    // Taken while both sources are still attached, because the status of stream 3 turns to
    // nosource once they are dropped.
    const std::string xml = serverFeeds::ypStatusXML(serverFeeds::gatherYP());
    streamData::streamSourceLost("T ", three);
    streamData::streamSourceLost("T ", eight);
    // After this only the configuration keeps a stream in the list: 3 and 5 remain, and 8, which
    // was never configured, disappears from the second result.
    streamData::killAllStreams();
    // 3: connected but private; 5: configured only, moved; 8: registered only, public with a good key and no
    // directory answer yet.
    EXPECT_EQ(kDecl + "<CORVALUNESERVER><STREAM id=\"3\"><STATUS>PRIVATE</STATUS></STREAM><STREAM id=\"5\"><STATUS>"
                      "MOVED</STATUS></STREAM><STREAM id=\"8\"><STATUS>WAITING</STATUS></STREAM></CORVALUNESERVER>",
              xml);
    // A configured stream that never had a source.
    EXPECT_EQ("{\"streams\":[{\"id\":3,\"status\":\"nosource\"},{\"id\":5,\"status\":\"moved\"}]}",
              serverFeeds::ypStatusJSON(serverFeeds::gatherYP()));
}

TEST(TrafficCounters, Documents) {
    // Every slot gets its own value, so a counter written under the wrong name shows up at once:
    // 1016 under SENT means slot 16, and 1021 under the client total means slot 21. All 24 slots
    // appear once in each document.
    serverFeeds::bandwidthFacts f;
    for (int code = 0; code < 24; ++code)
        f.counter[code] = 1000 + code;
    // The largest unsigned 64-bit value, which would come out negative or rounded if the total
    // passed through a signed or floating type.
    f.counter[0] = 18446744073709551615ull;
    f.runningTime = 86400;
    EXPECT_EQ(kDecl + "<CORVALUNESERVER><TOTAL>18446744073709551615</TOTAL><SENT>1016</SENT><RECV>1017</RECV><TIME>"
                      "86400</TIME><CLIENTSENT><TOTAL>1021</TOTAL><V2>1008</V2><V1>1007</V1></CLIENTSENT><SOURCERECV>"
                      "<TOTAL>1020</TOTAL><V2>1006</V2><V1>1004</V1></SOURCERECV><SOURCESENT><TOTAL>1019</TOTAL><V2>"
                      "1005</V2><V1>1003</V1></SOURCESENT><RELAYRECV><TOTAL>1022</TOTAL><MISC>1010</MISC><V2>1013"
                      "</V2><V1>1011</V1></RELAYRECV><WEBPAGES><TOTAL>1018</TOTAL><PUBLIC>1001</PUBLIC><PRIVATE>1002"
                      "</PRIVATE></WEBPAGES><OTHER><TOTAL>1023</TOTAL><FLASH>1009</FLASH><RELAYSENTV2>1012"
                      "</RELAYSENTV2><YPSENT>1014</YPSENT><YPRECV>1015</YPRECV></OTHER></CORVALUNESERVER>",
              serverFeeds::bandwidthXML(f));
    EXPECT_EQ("{\"total\":18446744073709551615,\"sent\":1016,\"recv\":1017,\"time\":86400,\"clientsent\":{\"total\":"
              "1021,\"v2\":1008,\"v1\":1007},\"sourcerecv\":{\"total\":1020,\"v2\":1006,\"v1\":1004},\"sourcesent\":"
              "{\"total\":1019,\"v2\":1005,\"v1\":1003},\"relayrecv\":{\"total\":1022,\"misc\":1010,\"v2\":1013,"
              "\"v1\":1011},\"webpages\":{\"total\":1018,\"public\":1001,\"private\":1002},\"other\":{\"total\":1023,"
              "\"flash\":1009,\"relaysentv2\":1012,\"ypsent\":1014,\"yprecv\":1015}}",
              serverFeeds::bandwidthJSON(f));
}

} // namespace
