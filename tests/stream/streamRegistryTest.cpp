/*
 * Streams are created, shared, replaced and ended here to pin who owns them and when they are
 * destroyed. A create call returns a stream with a reference for its source, or null if refused;
 * accessStream adds one for a reader, and streamSourceLost and releaseStream give these back. A
 * source that returns gets the old object if its settings match, else the old one is killed and
 * lives on only until its references are gone. The registry, configuration and kill flag are
 * shared by the whole process, so tests must leave them as they found them. The later tests check
 * what a stream derives from its headers and options.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "config/config.h"
#include "net/signalPipe.h"
#include "net/tessFrame.h"
#include "runtime/logCapture.h"
#include "stream/stats.h"
#include "stream/streamData.h"
#include "stream/streamInfo.h"
#include "stream/tessStreamConfig.h"
#include "util/globalUtils.h"

namespace {

typedef streamData::httpHeaderMap_t headers_t;

const urlUtils::url noUrl;

// The defaults describe a plain 128 kbit/s source, so a test changes just the field it is about.
// Assigning headers replaces both defaults, while setting one key keeps the other.
struct v1Args {
    headers_t headers = {{"content-type", "audio/mpeg"}, {"icy-br", "128"}};
    std::string relayUrl;
    std::string backupUrl;
    bool isBackup = false;
};

// The result carries the source's reference, to be given back with streamSourceLost. It is null
// when the registry refuses the source.
streamData *v1Source(streamData::streamID_t sid, const v1Args &a = v1Args()) {
    return streamData::createStreamV1("P ", sid, "dj", "", a.headers, "1.2.3.4", 4000, noUrl, a.relayUrl, a.backupUrl,
                                      0, 0, true, a.isBackup);
}

// Average and maximum bitrate differ on purpose in the data, so a mix-up of the two shows in the
// messages compared below.
tessStreamConfig v2Settings() {
    tessStreamConfig c;
    c.mimeType = "audio/aacp";
    c.maxPayloadSize = 1000;
    c.avgBitrate = 64000;
    c.maxBitrate = 96000;
    return c;
}

streamData *v2Source(streamData::streamID_t sid, const tessStreamConfig &c = v2Settings()) {
    return streamData::createStreamV2("P ", sid, "dj", "", c, "1.2.3.4", 4000, noUrl, "", "", 0, 0, true, false);
}

// The whole line must match, level word and prefix included; a part of a line does not count.
bool contains(const std::vector<std::string> &lines, const std::string &line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Every test leaves the registry empty: all references given back, every object destroyed.
class StreamRegistry : public ::testing::Test {
protected:
    void SetUp() override {
        gConfig.resetAll();
        setKillFlag(0);
    }
    void TearDown() override {
        EXPECT_EQ(streamData::totalStreams(), 0u) << "a stream was not destroyed at its last release";
        gConfig.resetAll();
        setKillFlag(0);
    }
};

} // namespace

// The listener's reference keeps the object alive between the two sources, and equal settings let
// the second one take it over. Positions go on from where they were: 5 payload bytes in the v1
// ring, and 5 plus 7 of framing in the v2 ring, so the listener can read on.
TEST_F(StreamRegistry, SameV2SourceReconnectingGetsTheSameObjectAndRingPositions) {
    streamData *s = v2Source(1);
    ASSERT_NE(s, nullptr);
    streamData *listener = streamData::accessStream(1);
    ASSERT_EQ(listener, s);
    std::vector<uint8_t> frame;
    const uint8_t payload[] = {1, 2, 3, 4, 5};
    formMessage(payload, sizeof(payload), 0x8003, frame);
    s->writeV2Data(frame);
    streamData::streamSourceLost("P ", s);
    EXPECT_FALSE(streamData::isSourceConnectedById(1));

    streamData *again = v2Source(1);
    EXPECT_EQ(again, s);
    EXPECT_TRUE(streamData::isSourceConnectedById(1));
    EXPECT_EQ(again->v1Ring().writePos(), 5u);
    EXPECT_EQ(again->v2Ring().writePos(), 12u);
    EXPECT_NE(streamData::getStreamStartTime(1), 0);

    // Both pointers name one object, yet each stands for its own reference and both must be given
    // back.
    streamData::streamSourceLost("P ", again);
    streamData::releaseStream("P ", listener);
}

TEST_F(StreamRegistry, ReconnectingSourceIsSameOnlyWithEqualStoredSettings) {
    // A missing content type is stored as audio/mpeg, so a source that then states audio/mpeg is
    // the same one. A v1 source after a v2 one is never the same in these cases, even with equal
    // type and bitrate.
    struct Case {
        const char *what;
        bool firstV2;
        headers_t first;
        headers_t second;
        bool same;
    } cases[] = {
        // Content types are compared in the form the stream stores them.
        {"no content type twice", false, {{"icy-br", "128"}}, {{"icy-br", "128"}}, true},
        {"audio/aac twice",
         false,
         {{"content-type", "audio/aac"}, {"icy-br", "128"}},
         {{"content-type", "audio/aac"}, {"icy-br", "128"}},
         true},
        {"none, then audio/mpeg",
         false,
         {{"icy-br", "128"}},
         {{"content-type", "audio/mpeg"}, {"icy-br", "128"}},
         true},
        {"mp3, then audio/aacp",
         false,
         {{"content-type", "mp3"}, {"icy-br", "128"}},
         {{"content-type", "audio/aacp"}, {"icy-br", "128"}},
         false},
        {"audio/mpeg",
         false,
         {{"content-type", "audio/mpeg"}, {"icy-br", "128"}},
         {{"content-type", "audio/mpeg"}, {"icy-br", "128"}},
         true},
        {"other bitrate",
         false,
         {{"content-type", "audio/mpeg"}, {"icy-br", "128"}},
         {{"content-type", "audio/mpeg"}, {"icy-br", "64"}},
         false},
        {"v1 after v2", true, {}, {{"content-type", "audio/aacp"}, {"icy-br", "64"}}, false},
    };
    gConfig.m_streamdatadebug.set(true);
    for (const Case &c : cases) {
        v1Args first;
        first.headers = c.first;
        streamData *s = c.firstV2 ? v2Source(1) : v1Source(1, first);
        // Besides keeping the stream alive, this reference keeps its address in use, so a new
        // object cannot get the same address and pass for the old one.
        streamData *listener = streamData::accessStream(1);
        streamData::streamSourceLost("P ", s);

        // The capture starts after the first source has come and gone, so it holds just the lines
        // of the reconnect.
        logCapture log;
        v1Args second;
        second.headers = c.second;
        streamData *next = v1Source(1, second);
        ASSERT_NE(next, nullptr) << c.what;
        EXPECT_EQ(next == s, c.same) << c.what;
        EXPECT_EQ(listener->isKilled(), !c.same) << c.what;
        EXPECT_EQ(contains(log.lines(),
                           "DEBUG P Source has changed. Moving old stream 1 to dead pool and creating a new one."),
                  !c.same)
            << c.what;
        // A replaced stream still counts while the listener holds it: the killed one and the new
        // one make 2.
        EXPECT_EQ(streamData::totalStreams(), c.same ? 1u : 2u) << c.what;

        streamData::streamSourceLost("P ", next);
        streamData::releaseStream("P ", listener);
        EXPECT_EQ(streamData::totalStreams(), 0u) << c.what;
    }
}

// A source unlike the last one restarts the stream: one INFO line names what differs (new and last value) and how
// many admitted listeners the restart closes; the same source keeps the stream without a line.
TEST_F(StreamRegistry, RestartForAnUnlikeSourceIsLoggedOnceWithWhatDiffersAndTheListenersClosed) {
    // An empty client is enough, since stats is only asked to count it.
    struct listener : clientProtocol {};
    struct Case {
        const char *what;
        bool firstV2;
        // The choice rests on this map being empty, so a v1 source without any header cannot be
        // written as a case.
        headers_t second; // a v1 source's headers; empty: a v2 source with secondV2
        tessStreamConfig secondV2;
        int listeners;
        const char *line; // nullptr: the same source
    };
    const auto v2With = [](const char *mime, uint32_t payload, int32_t avg, int32_t max) {
        tessStreamConfig c = v2Settings();
        c.mimeType = mime;
        c.maxPayloadSize = payload;
        c.avgBitrate = avg;
        c.maxBitrate = max;
        return c;
    };
    // The lines also fix the wording: differences are joined by commas with "and" before the last,
    // and the ending changes for none, one and several listeners. A v2 source after a v1 one does
    // not name the protocol. There 128 kbit/s equals 128000 bit/s, so only the payload size
    // differs, 1000 against the 16377 of a v1 stream.
    const Case cases[] = {
        {"v1 after v2",
         true,
         {{"content-type", "audio/aacp"}, {"icy-br", "64"}},
         {},
         2,
         "INFO P The new source differs from the last one in protocol (Corvalune 1, was Corvalune 2): the stream "
         "restarts and its 2 listeners are closed."},
        {"v1 without a bitrate after v2",
         true,
         {{"content-type", "audio/mpeg"}},
         {},
         1,
         "INFO P The new source differs from the last one in protocol (Corvalune 1, was Corvalune 2), content type "
         "(audio/mpeg, was audio/aacp) and bitrate (none stated, was 64 kbps): the stream restarts and its 1 listener "
         "is closed."},
        {"v2 content type",
         true,
         {},
         v2With("audio/mpeg", 1000, 64000, 96000),
         0,
         "INFO P The new source differs from the last one in content type (audio/mpeg, was audio/aacp): the stream "
         "restarts; it had no listeners."},
        {"v2 payload and bitrates",
         true,
         {},
         v2With("audio/aacp", 2000, 128000, 192000),
         3,
         "INFO P The new source differs from the last one in maximum payload size (2000 bytes, was 1000 bytes), "
         "average bitrate (128000 bit/s, was 64000 bit/s) and maximum bitrate (192000 bit/s, was 96000 bit/s): the "
         "stream restarts and its 3 listeners are closed."},
        {"v2 after v1",
         false,
         {},
         v2With("audio/mpeg", 1000, 128000, 128000),
         1,
         "INFO P The new source differs from the last one in maximum payload size (1000 bytes, was 16377 bytes): the "
         "stream restarts and its 1 listener is closed."},
        {"the same v2 source", true, {}, v2Settings(), 2, nullptr},
        {"the same v1 source", false, {{"content-type", "audio/mpeg"}, {"icy-br", "128"}}, {}, 2, nullptr},
    };
    for (const Case &c : cases) {
        streamData *s = c.firstV2 ? v2Source(1) : v1Source(1);
        // This reference is not an admitted listener and stays out of the count, which is why the
        // case with 0 listeners reports none.
        streamData *reader = streamData::accessStream(1);
        std::vector<std::unique_ptr<listener>> listeners;
        for (int n = 0; n < c.listeners; ++n) {
            // stats gets the raw pointer; the unique_ptr keeps the client at one address even when
            // the vector grows.
            listeners.emplace_back(new listener);
            ASSERT_EQ(1, stats::addClient(1, listeners.back().get(), "h", "10.0.0." + std::to_string(n + 1), 1000,
                                          "Player", false, 0))
                << c.what;
        }
        streamData::streamSourceLost("P ", s);

        logCapture log;
        v1Args second;
        second.headers = c.second;
        streamData *next = c.second.empty() ? v2Source(1, c.secondV2) : v1Source(1, second);
        ASSERT_NE(next, nullptr) << c.what;
        const std::vector<std::string> lines = log.lines();
        // For the same source the capture must be empty, so even an unrelated line fails the case.
        EXPECT_EQ(c.line ? std::vector<std::string>{c.line} : std::vector<std::string>{}, lines) << c.what;
        EXPECT_EQ(next == s, c.line == nullptr) << c.what;

        // The restart does not take the clients out of stats. They go before the vector destroys
        // them at the end of the pass.
        for (const auto &l : listeners)
            stats::removeClient(1, l.get());
        streamData::streamSourceLost("P ", next);
        streamData::releaseStream("P ", reader);
        EXPECT_EQ(streamData::totalStreams(), 0u) << c.what;
    }
    stats::resetPeak(1); // the process-wide figures outlive the test
}

TEST_F(StreamRegistry, SecondSourceAndBackupSourceAreRefusedWhileASourceIsConnected) {
    streamData *s = v1Source(1);
    // The refused calls must leave no reference behind: one streamSourceLost at the end has to be
    // enough for the check in TearDown.
    EXPECT_EQ(v1Source(1), nullptr);
    v1Args backup;
    backup.backupUrl = "http://b:8000/";
    backup.isBackup = true;
    EXPECT_EQ(v1Source(1, backup), nullptr);
    EXPECT_EQ(v2Source(1), nullptr);
    streamData::streamSourceLost("P ", s);
}

// A source's socket is registered by the attach itself: from the moment the stream is held, a newcomer asking
// whether its holder's connection is still there gets the true answer. Registered a moment later, a holder whose
// encoder had already gone read as live in between, and an encoder restarted at once was refused.
TEST_F(StreamRegistry, TheAttachRegistersTheSourceSocketSoItsEndIsSeenAtOnce) {
    for (const bool v2 : {false, true}) {
        SCOPED_TRACE(v2 ? "v2 source" : "v1 source");
        // ends[0] plays the server's side of the source connection and ends[1] the encoder.
        // Closing ends[1] makes the end of the connection visible on ends[0].
        int ends[2];
        ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, ends));
        const v1Args a;
        streamData *s = v2 ? streamData::createStreamV2("P ", 1, "dj", "", v2Settings(), "1.2.3.4", 4000, noUrl, "", "",
                                                        0, 0, true, false, ends[0])
                           : streamData::createStreamV1("P ", 1, "dj", "", a.headers, "1.2.3.4", 4000, noUrl, "", "", 0,
                                                        0, true, false, ends[0]);
        ASSERT_NE(s, nullptr);
        EXPECT_TRUE(streamData::heldByLiveSource(1));
        ::close(ends[1]);
        // Nothing was read and no source loss was reported in between, so the answer must come
        // from the socket itself.
        EXPECT_FALSE(streamData::heldByLiveSource(1));
        // The stream gives up the source before ends[0] is closed; closed earlier, the registered
        // number could come to mean another descriptor.
        streamData::streamSourceLost("P ", s);
        ::close(ends[0]);
    }
}

TEST_F(StreamRegistry, PrimarySourceTakesOverFromBackupSource) {
    v1Args backup;
    backup.backupUrl = "http://b:8000/";
    backup.isBackup = true;
    streamData *fedByBackup = v1Source(1, backup);
    ASSERT_NE(fedByBackup, nullptr);
    // Set to true so that the check below proves the call changed it: the state is cleared, but
    // the entry is still there.
    bool noEntry = true;
    EXPECT_EQ(streamData::getStreamIdState(1, noEntry), streamData::RELAY_ACTIVE);

    v1Args primary;
    primary.backupUrl = "http://b:8000/";
    streamData *taken = v1Source(1, primary);
    EXPECT_EQ(taken, fedByBackup);
    // The mark tells the backup side that its stream now has another source. Two references are
    // held on the one object from here on.
    EXPECT_EQ(taken->getTakeover(), 2);
    EXPECT_EQ(streamData::getStreamIdState(1, noEntry), streamData::RELAY_CLEARED);
    EXPECT_FALSE(noEntry);
    streamData::streamExtraInfo extra;
    streamData::streamInfo info;
    streamData::getStreamInfo(1, info, extra);
    EXPECT_FALSE(extra.m_isBackup);

    // The backup puller sees the mark, resets it and gives its reference back; the object lives on for the primary.
    taken->setTakeover(0);
    // The backup gives back its reference with releaseStream, not streamSourceLost, since the
    // latter would report the primary's connection as gone.
    streamData::releaseStream("P ", fedByBackup);
    EXPECT_EQ(streamData::accessStream(1), taken);
    streamData::releaseStream("P ", taken);
    streamData::streamSourceLost("P ", taken);
}

// A stream fed by a backup stays registered at count 0, so listeners can still find it. Each pass
// builds one and ends it in one of three ways. With the kill flag set it takes a further access
// and release to end it, while killSource and killAllStreams destroy it directly, as no later
// release would come.
TEST_F(StreamRegistry, BackupFedStreamOutlivesItsLastReleaseUntilReplacedKilledOrStopping) {
    enum ending { KILL_FLAG, KILL_SOURCE, KILL_ALL };
    for (ending e : {KILL_FLAG, KILL_SOURCE, KILL_ALL}) {
        v1Args backup;
        backup.backupUrl = "http://b:8000/";
        backup.isBackup = true;
        streamData *s = v1Source(1, backup);
        streamData::streamSourceLost("P ", s);
        // Count 0, still the active object of its id.
        EXPECT_EQ(streamData::totalStreams(), 1u) << e;
        streamData *reader = streamData::accessStream(1);
        EXPECT_EQ(reader, s) << e;
        streamData::releaseStream("P ", reader);
        EXPECT_EQ(streamData::totalStreams(), 1u) << e;

        if (e == KILL_FLAG) {
            setKillFlag(1);
            streamData::releaseStream("P ", streamData::accessStream(1));
            // The flag goes back at once, because the next pass needs a stream that survives its
            // last release.
            setKillFlag(0);
        } else if (e == KILL_SOURCE) {
            streamData::killSource(1);
        } else {
            streamData::killAllStreams();
        }
        // Nobody holds it any more, so it goes at once.
        EXPECT_EQ(streamData::totalStreams(), 0u) << e;
        EXPECT_EQ(streamData::accessStream(1), nullptr) << e;
    }
}

// With no reader left, the source's reference is the last one, so the stream and its state entry
// go together. Id 3 shows up in the debug line.
TEST_F(StreamRegistry, SourceLossWithoutReadersDestroysTheStream) {
    gConfig.m_streamdatadebug.set(true);
    streamData *s = v1Source(3);
    logCapture log;
    streamData::streamSourceLost("P ", s);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"DEBUG P Cleaning up stream ID 3"});
    EXPECT_EQ(streamData::accessStream(3), nullptr);
    bool noEntry = false;
    streamData::getStreamIdState(3, noEntry);
    EXPECT_TRUE(noEntry);
}

// A relay whose upstream dropped retries with the relay state set; the stream's last listener leaving meanwhile
// must not take that state away, while a kick still does.
TEST_F(StreamRegistry, LastReleaseKeepsTheStateOfARetryingRelayAndAKickStillStopsIt) {
    v1Args relay;
    relay.relayUrl = "http://upstream:8000/";
    // Without the kick, the release leaves RELAY_ACTIVE in place, and a later killSource finds no
    // stream and sets RELAY_STOPPED. With the kick first, the stream still exists, so killSource
    // removes the entry and the state reads 0; the release afterwards must not bring it back.
    for (const bool kickFirst : {false, true}) {
        streamData *s = v1Source(2, relay);
        streamData *listener = streamData::accessStream(2);
        streamData::streamSourceLost("P ", s);
        streamData::setStreamIdState(2, streamData::RELAY_ACTIVE); // the retrying connector
        if (kickFirst)
            streamData::killSource(2);
        streamData::releaseStream("P ", listener);
        EXPECT_EQ(streamData::accessStream(2), nullptr);
        bool noEntry = false;
        EXPECT_EQ(streamData::getStreamIdState(2, noEntry), kickFirst ? 0 : streamData::RELAY_ACTIVE) << kickFirst;
        if (!kickFirst) {
            streamData::killSource(2);
            EXPECT_EQ(streamData::getStreamIdState(2, noEntry), streamData::RELAY_STOPPED);
        }
        streamData::setStreamIdState(2, streamData::RELAY_CLEARED);
        // A plain source comes and goes to remove the cleared entry, so the second pass starts
        // without one.
        streamData::streamSourceLost("P ", v1Source(2)); // its last release leaves no entry behind
        EXPECT_EQ(streamData::getStreamIdState(2, noEntry), 0);
        EXPECT_TRUE(noEntry);
    }
}

TEST_F(StreamRegistry, AutodumpusersEndsTheStreamOfALostSource) {
    // A per-stream value beats the global one, as {1, 0} shows: the global option would end the
    // stream, but stream 1 keeps it. With neither set the stream stays, and the returning source
    // gets the same object.
    struct Case {
        int global;    // -1 unset
        int perStream; // -1 unset
        bool killed;
    } cases[] = {{-1, -1, false}, {1, -1, true}, {0, -1, false}, {1, 0, false}, {-1, 1, true}};
    for (const Case &c : cases) {
        // Unset has to mean unset: values left from the case before would decide for the -1
        // entries.
        gConfig.resetAll();
        if (c.global >= 0)
            gConfig.m_autodumpusers.set(c.global == 1);
        if (c.perStream >= 0)
            gConfig.m_streamautodumpusers.set(1, c.perStream == 1);
        streamData *s = v1Source(1);
        streamData *listener = streamData::accessStream(1);
        streamData::streamSourceLost("P ", s);
        EXPECT_EQ(listener->isKilled(), c.killed) << c.global << " " << c.perStream;
        streamData *next = v1Source(1);
        EXPECT_EQ(next != listener, c.killed) << c.global << " " << c.perStream;
        streamData::streamSourceLost("P ", next);
        streamData::releaseStream("P ", listener);
    }
}

TEST_F(StreamRegistry, ReleaseWithoutReferenceCountThrows) {
    int notAStream = 0;
    try {
        // The address belongs to an int, so releaseStream must find out that it has no reference
        // count without reading a stream through it. The log prefix passed in opens the message.
        streamData::releaseStream("[DST 1.2.3.4 sid=1] ", reinterpret_cast<streamData *>(&notAStream));
        FAIL() << "no exception";
    } catch (const std::logic_error &e) {
        EXPECT_STREQ(e.what(), "[DST 1.2.3.4 sid=1] Fatal internal error. Stream reference counts corrupted");
    }
}

TEST_F(StreamRegistry, RequestPathMapsToStreamId) {
    // A number after /stream/ gives the id, and noSlash is true when no slash follows it. A name
    // in its place gives 0, and a path that matches nothing gives stream 1. The configured path
    // matches as /x, /x/ and /x; but not as the start of /xy, and noSlash stays false for it.
    struct Case {
        const char *path;
        bool configured; // stream 5 with streampath /x
        streamData::streamID_t id;
        bool noSlash;
    } cases[] = {
        {"/", false, 1, false},         {"/stream/3/", false, 3, false}, {"/stream/3", false, 3, true},
        {"/stream/7;", false, 7, true}, {"/abc", false, 1, false},       {"/stream/x/", false, 0, false},
        {"/", true, 1, false},          {"/x", true, 5, false},          {"/x/", true, 5, false},
        {"/x;", true, 5, false},        {"/xy", true, 1, false},         {"/stream/3/", true, 3, false},
        {"/stream/3", true, 3, true},   {"/abc", true, 1, false},
    };
    for (const Case &c : cases) {
        gConfig.resetAll();
        if (c.configured) {
            gConfig.setOptionByName("streamid_5", "5");
            gConfig.setOptionByName("streampath_5", "/x");
        }
        bool noSlash = false;
        EXPECT_EQ(streamData::getStreamIdFromPath(c.path, noSlash), c.id) << c.path << " " << c.configured;
        EXPECT_EQ(noSlash, c.noSlash) << c.path << " " << c.configured;
    }
}

TEST_F(StreamRegistry, KillSourceStopsRelayStateOnlyForAnIdWithoutStream) {
    v1Args relay;
    relay.relayUrl = "http://upstream:8000/";
    streamData *s = v1Source(2, relay);
    streamData *listener = streamData::accessStream(2);
    bool noEntry = true;
    EXPECT_EQ(streamData::getStreamIdState(2, noEntry), streamData::RELAY_ACTIVE);
    // With a stream present, the kill takes it out of the registry and removes its state entry.
    // The object itself lives on until the source and the listener give back their references.
    streamData::killSource(2);
    EXPECT_TRUE(listener->isKilled());
    EXPECT_EQ(streamData::getStreamIdState(2, noEntry), 0);
    EXPECT_TRUE(noEntry);
    EXPECT_EQ(streamData::accessStream(2), nullptr);
    streamData::streamSourceLost("P ", s);
    streamData::releaseStream("P ", listener);

    // No stream has id 4, so the kill can only leave a mark, RELAY_STOPPED. The mark outlives the
    // test unless it is cleared at the end.
    streamData::setStreamIdState(4, streamData::RELAY_ACTIVE);
    streamData::killSource(4);
    EXPECT_EQ(streamData::getStreamIdState(4, noEntry), streamData::RELAY_STOPPED);
    EXPECT_FALSE(noEntry);
    streamData::setStreamIdState(4, streamData::RELAY_CLEARED);
}

TEST_F(StreamRegistry, CountsActiveStreamsWithSourcesAndEndsThemAll) {
    streamData *s1 = v1Source(1);
    streamData *s2 = v1Source(2);
    streamData *s7 = v1Source(7);
    streamData *listener = streamData::accessStream(1);
    streamData::streamSourceLost("P ", s1);

    int lastId = 0;
    // Stream 1 has lost its source and is left out of the 2, but it is still active for its
    // listener and stays in getStreamIds.
    EXPECT_EQ(streamData::totalActiveStreams(lastId), 2);
    EXPECT_EQ(lastId, 7);
    EXPECT_EQ(streamData::getStreamIds(), (std::map<int, int>{{1, 1}, {2, 2}, {7, 7}}));
    // The index counts from 0 over the active ids 1, 2 and 7, so 2 gives 7 and 3 is past the end
    // and gives 0.
    EXPECT_EQ(streamData::getStreamIdFromIndex(2), 7u);
    EXPECT_EQ(streamData::getStreamIdFromIndex(3), 0u);

    streamData::killAllStreams();
    EXPECT_TRUE(listener->isKilled() && s2->isKilled() && s7->isKilled());
    lastId = 0;
    EXPECT_EQ(streamData::totalActiveStreams(lastId), 0);
    EXPECT_EQ(lastId, 0);
    EXPECT_TRUE(streamData::getStreamIds().empty());
    // Killed streams leave the active list at once, yet all three are held: stream 1 by the
    // listener, 2 and 7 by their sources.
    EXPECT_EQ(streamData::totalStreams(), 3u);

    streamData::streamSourceLost("P ", s2);
    streamData::streamSourceLost("P ", s7);
    streamData::releaseStream("P ", listener);
}

TEST_F(StreamRegistry, SnapshotHoldsSourceTextsWithoutLineBreaks) {
    v1Args a;
    // Line breaks are dropped, not replaced, so Radio and X-Injected run together. Left in, they
    // would begin a new line wherever the name is written out as text.
    a.headers = {{"icy-name", "Radio\r\nX-Injected: 1"},
                 {"icy-url", "http://radio.example/\n"},
                 {"content-type", "mp3"},
                 {"icy-br", "128"},
                 {"icy-pub", "1"},
                 {"icy-irc", "#chan"}};
    a.relayUrl = "http://upstream/";
    streamData *s = v1Source(1, a);
    streamData::streamInfo info;
    streamData::streamExtraInfo extra;
    EXPECT_TRUE(streamData::getStreamInfo(1, info, extra));
    EXPECT_EQ(info.m_streamName, "RadioX-Injected: 1");
    EXPECT_EQ(info.m_streamURL, "http://radio.example/");
    // No genre header was given, so the stream fills in its own default.
    EXPECT_EQ(info.m_streamGenre, "Misc");
    EXPECT_EQ(info.m_streamIRC, "#chan");
    EXPECT_EQ(info.m_contentType, "audio/mpeg");
    EXPECT_EQ(info.m_dataType, 0x7000u);
    EXPECT_EQ(info.m_streamBitrate, 128);
    EXPECT_EQ(info.m_avgBitrate, 128000);
    // 16377 is a 16384-byte frame less 7 bytes of framing. The bitrate is kept twice, as the
    // header's 128 and as 128000 bit/s.
    EXPECT_EQ(info.m_maxPayloadSize, 16377);
    EXPECT_TRUE(info.m_streamPublic);
    EXPECT_EQ(info.m_streamDJ, "dj");
    EXPECT_EQ(info.m_sourceAddress, "1.2.3.4");
    EXPECT_EQ(info.m_sourcePort, 4000);
    EXPECT_TRUE(extra.m_sourceConnected);
    EXPECT_TRUE(extra.m_isRelay);
    EXPECT_EQ(extra.m_ypState, 0);
    EXPECT_EQ(streamData::getContentType(1), "audio/mpeg");
    EXPECT_TRUE(streamData::hasRelayUrl(1));
    streamData::streamSourceLost("P ", s);

    // No stream: the flags are cleared, the record stays as given.
    info.m_streamName = "kept";
    extra.m_sourceConnected = extra.m_isRelay = true;
    EXPECT_FALSE(streamData::getStreamInfo(1, info, extra));
    EXPECT_EQ(info.m_streamName, "kept");
    EXPECT_FALSE(extra.m_sourceConnected || extra.m_isRelay || extra.m_isBackup);
}

TEST_F(StreamRegistry, PublicServerOptionOverridesTheSourceChoice) {
    // The stream's own option beats the global one, and letter case does not matter. The value
    // default also beats the global option: it hands the choice back to the source, so with
    // icy-pub 0 the stream is private although the server says always.
    struct Case {
        const char *global;
        const char *perStream;
        const char *icyPub;
        bool isPublic;
    } cases[] = {{nullptr, nullptr, "1", true},  {nullptr, nullptr, "0", false}, {"Never", nullptr, "1", false},
                 {"always", nullptr, "0", true}, {"never", "ALWAYS", "0", true}, {"always", "default", "0", false}};
    for (const Case &c : cases) {
        gConfig.resetAll();
        if (c.global)
            gConfig.setOptionByName("publicserver", c.global);
        if (c.perStream)
            gConfig.setOptionByName("streampublicserver_1", c.perStream);
        v1Args a;
        a.headers["icy-pub"] = c.icyPub;
        streamData *s = v1Source(1, a);
        EXPECT_EQ(s->isPublic(), c.isPublic) << c.icyPub << " " << (c.global ? c.global : "-");
        streamData::streamSourceLost("P ", s);
    }
}

TEST_F(StreamRegistry, ContentTypeGivesTessaranDataType) {
    // An empty content type is treated as MPEG audio and gives 0x7000, but it is the one case here
    // that must also log the warning. audio/mp3 gives 0x7000 without it.
    struct Case {
        const char *type;
        unsigned dataType;
    } cases[] = {{"audio/aacp", 0x8003}, {"application/ogg", 0x8004}, {"audio/ogg", 0x8004}, {"audio/mp3", 0x7000},
                 {"", 0x7000},           {"video/nsv", 0x8003}};
    for (const Case &c : cases) {
        logCapture log;
        v1Args a;
        a.headers["content-type"] = c.type;
        streamData *s = v1Source(6, a);
        streamData::streamInfo info;
        streamData::streamExtraInfo extra;
        streamData::getStreamInfo(6, info, extra);
        EXPECT_EQ(info.m_dataType, c.dataType) << c.type;
        EXPECT_EQ(contains(log.lines(), "WARN Content type of stream 6 is empty. Intro and backup files may not work."),
                  std::string(c.type).empty())
            << c.type;
        streamData::streamSourceLost("P ", s);
    }
}

TEST_F(StreamRegistry, RingSizeFollowsBitrateAndBufferOptionsWithinBounds) {
    // At 320 kbit/s, 60 seconds take 2400000 bytes, and the ring is 4194304, the next power of
    // two. A hard limit of 100000 likewise gives 131072, so the ring can be larger than the option
    // says. Bitrate 0 and buffertype 0 both give the fixed 1048576.
    struct Case {
        const char *icyBr;
        const char *buffertype;
        const char *seconds;
        const char *hardLimit;
        uint32_t size;
    } cases[] = {
        {"128", nullptr, nullptr, nullptr, 131072},
        {"0", nullptr, nullptr, nullptr, 1048576},
        {"128", "0", nullptr, nullptr, 1048576},
        {"320", nullptr, "60", nullptr, 4194304},
        {"320", nullptr, "60", "100000", 131072},
        // The source's own number may be anything: negative sizes as fixed, huge is held to the hard limit.
        {"-128", nullptr, nullptr, nullptr, 1048576},
        {"99999999999", nullptr, nullptr, nullptr, 16777216},
    };
    for (const Case &c : cases) {
        gConfig.resetAll();
        if (c.buffertype)
            gConfig.setOptionByName("buffertype", c.buffertype);
        if (c.seconds)
            gConfig.setOptionByName("adaptivebuffersize", c.seconds);
        if (c.hardLimit)
            gConfig.setOptionByName("bufferhardlimit", c.hardLimit);
        v1Args a;
        a.headers["icy-br"] = c.icyBr;
        streamData *s = v1Source(1, a);
        EXPECT_EQ(s->v1Ring().size(), c.size) << c.icyBr;
        EXPECT_EQ(s->v2Ring().size(), c.size) << c.icyBr;
        streamData::streamSourceLost("P ", s);
    }
}

TEST_F(StreamRegistry, V1ChunkFillsBothRingsAndWakesWaitingReadersOnce) {
    streamData *s = v1Source(1);
    signalPipe v1Pipe, v2Pipe;
    // Both rings are empty, so each reader is already at the write position and its pipe is put on
    // the waiting list instead of being signalled.
    s->waitForDataV1(v1Pipe, s->getClientStartPositionV1());
    s->waitForDataV2(v2Pipe, s->getClientStartPositionV2());
    EXPECT_FALSE(v1Pipe.signalled());

    std::vector<uint8_t> chunk(40000);
    // The pattern repeats after 256 bytes, and 16377 is no multiple of that, so a frame filled
    // from the wrong offset would not compare equal.
    for (std::size_t i = 0; i < chunk.size(); ++i)
        chunk[i] = static_cast<uint8_t>(i * 7);
    s->writeV1SourceData(chunk.data(), chunk.size());
    s->writeV1SourceData(chunk.data(), 10);
    EXPECT_TRUE(v1Pipe.signalled());
    EXPECT_TRUE(v2Pipe.signalled());
    // Two writes came in before this, yet one consume empties the pipe: the first write woke the
    // reader, and the second did not signal it again.
    v1Pipe.consume();
    EXPECT_FALSE(v1Pipe.signalled());

    EXPECT_EQ(s->v1Ring().writePos(), 40010u);
    // Three frames of 16377, 16377 and 7246 bytes, then one of 10; each a place where a reader may start.
    EXPECT_EQ(s->v2Ring().writePos(), 40021u + 17u);
    EXPECT_EQ(s->v2Ring().frameStarts(), (std::deque<uint32_t>{0, 16384, 32768, 40021}));
    std::vector<uint8_t> out(16384);
    uint32_t pos = 16384;
    ASSERT_EQ(s->v2Ring().read(pos, out.data(), out.size()).length, 16384u);
    EXPECT_EQ(tessFrame::frameType(out.data()), 0x7000);
    EXPECT_EQ(tessFrame::payloadLength(out.data()), 16377);
    // Six header bytes come before the payload and one byte after it, so the second frame carries
    // chunk bytes 16377 to 32753.
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + 6, out.begin() + 16383),
              std::vector<uint8_t>(chunk.begin() + 16377, chunk.begin() + 32754));

    // The pipes are local to the test and are taken off the stream before it gives up its source.
    s->removeV1Reader(v1Pipe);
    s->removeV2Reader(v2Pipe);
    streamData::streamSourceLost("P ", s);
}

TEST_F(StreamRegistry, V2FrameAnnouncingMoreThanItHoldsGivesTheV1RingNothing) {
    streamData *s = v2Source(1);
    std::vector<uint8_t> frame;
    const uint8_t payload[] = {9, 8, 7};
    formMessage(payload, sizeof(payload), 0x8003, frame);
    // The payload length is in bytes 4 and 5, high byte first. The real value is 0x0003, and 0xFF
    // in front of it makes 0xFF03. The frame ends long before that, so no audio may be taken from
    // it.
    frame[4] = 0xFF; // the peer claims 65283 payload bytes
    s->writeV2Data(frame);
    EXPECT_EQ(s->v1Ring().writePos(), 0u);
    // With the true length back, the same frame gives its 3 payload bytes, which shows that the
    // length alone kept it out before.
    frame[4] = 0x00;
    s->writeV2Data(frame);
    EXPECT_EQ(s->v1Ring().writePos(), 3u);
    streamData::streamSourceLost("P ", s);
}
