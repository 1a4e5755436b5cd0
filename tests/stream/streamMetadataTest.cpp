/*
 * Titles, XML documents and artwork are put into a stream and read back by ring position, to pin
 * what a listener at a given byte gets. A value goes in through a setter or addV2XmlMetadata,
 * takes effect at the current write position and is found again by the getters that take a
 * position, so the order of setting and writing audio decides the results. The fixture keeps one
 * stream in m_stream, and its helpers need v1Stream or v2Stream to have run first. The lookup is
 * also tested alone on positionHistory, across the wrap of 32-bit positions.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.h"
#include "net/tessFrame.h"
#include "runtime/logCapture.h"
#include "stream/positionHistory.h"
#include "stream/streamData.h"
#include "stream/streamInfo.h"
#include "stream/tessStreamConfig.h"
#include "util/globalUtils.h"

namespace {

const urlUtils::url noUrl;

std::vector<uint8_t> bytesOf(const std::string &s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// One stream with a v1 source (or a v2 source), given back at the end of the test.
class StreamMetadata : public ::testing::Test {
protected:
    void SetUp() override { gConfig.resetAll(); }
    void TearDown() override {
        // This gives back the one reference the fixture holds, so a test must not do it itself.
        // The pointer is still null if no stream was made.
        if (m_stream)
            streamData::streamSourceLost("P ", m_stream);
        EXPECT_EQ(streamData::totalStreams(), 0u);
        gConfig.resetAll();
    }
    streamData *v1Stream() {
        const streamData::httpHeaderMap_t headers = {{"content-type", "audio/mpeg"}, {"icy-br", "128"}};
        m_stream =
            streamData::createStreamV1("P ", 1, "", "", headers, "1.2.3.4", 4000, noUrl, "", "", 0, 0, true, false);
        return m_stream;
    }
    streamData *v2Stream() {
        tessStreamConfig c;
        c.mimeType = "audio/aacp";
        c.avgBitrate = c.maxBitrate = 64000;
        m_stream = streamData::createStreamV2("P ", 1, "", "", c, "1.2.3.4", 4000, noUrl, "", "", 0, 0, true, false);
        return m_stream;
    }
    // The byte value does not matter. A write moves the v1 position by n, and the v2 position by n
    // plus 7 bytes of framing per frame.
    void writeAudio(std::size_t n) {
        const std::vector<uint8_t> audio(n, 0x55);
        m_stream->writeV1SourceData(audio.data(), audio.size());
    }
    std::string v1TextAt(uint32_t pos) const { return m_stream->getV1MetadataAt(pos).text; }
    streamData::streamInfo info() const {
        streamData::streamInfo i;
        streamData::streamExtraInfo extra;
        streamData::getStreamInfo(1, i, extra);
        return i;
    }

    streamData *m_stream = nullptr;
};

// Number 1 of the extension's titles is the playing song, number 2 goes to the list of next songs,
// and soon is kept apart as m_nextSong.
const std::string DOC = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><metadata><TIT2>Title</TIT2><TPE1>Artist</TPE1>"
                        "<TENC>Enc 1.0</TENC><DJ>Dee</DJ><TRSN>Station</TRSN><extension>"
                        " <title seq=\"1\">Artist - Title</title><title seq=\"2\">Next One</title>"
                        "<soon>Soon Song</soon> </extension></metadata>";

} // namespace

// An empty url leaves out the StreamUrl part, while an empty title still gives an empty
// StreamTitle. The quote in It's goes in without an escape.
TEST(StreamMetadataText, V1TextHoldsTitleAndUrlAsGiven) {
    struct Case {
        const char *title;
        const char *url;
        const char *text;
    } cases[] = {{"A - B", "x", "StreamTitle='A - B';StreamUrl='x';"},
                 {"A - B", "", "StreamTitle='A - B';"},
                 {"", "", "StreamTitle='';"},
                 {"It's", "", "StreamTitle='It's';"}};
    for (const Case &c : cases)
        EXPECT_EQ(streamData::v1MetadataText(c.title, c.url), c.text);
    // Reading back trims the title and needs both the StreamTitle key and the closing quote with
    // semicolon; otherwise the result is empty.
    EXPECT_EQ(streamData::titleFromV1Text("StreamTitle=' Song ';"), "Song");
    EXPECT_EQ(streamData::titleFromV1Text("StreamTitle=' Song "), "");
    EXPECT_EQ(streamData::titleFromV1Text("Title=' Song ';"), "");
}

// With a window of 16384 and the newest entry at 40000, entry 2000 lies before the ring but still
// holds for bytes 23616 to 29999, so it must stay. Entry 1000 is covered by it and goes.
TEST(PositionHistory, KeepsTheNewestEntryOlderThanTheRingWindow) {
    positionHistory<int> h;
    h.add(1000, 16384, 1);
    h.add(2000, 16384, 2);
    h.add(30000, 16384, 3);
    h.add(40000, 16384, 4);
    ASSERT_EQ(h.size(), 3u);
    EXPECT_EQ(h.entries().front().pos, 2000u);
    // The oldest byte the ring still holds is 40000 - 16384.
    EXPECT_EQ(*h.at(23616, 40000), 2);
    EXPECT_EQ(*h.at(30000, 40000), 3);
    EXPECT_EQ(*h.at(39999, 40000), 3);
    EXPECT_EQ(*h.at(40000, 40000), 4);
    // No kept entry is as old as 1999, so the result is null and a caller must test it before
    // reading the value.
    EXPECT_EQ(h.at(1999, 40000), nullptr);
}

// 4294967000 is 296 bytes before the wrap, so the entry at 100 is the later one despite its
// smaller number. Counted back from writePos 200, the entries are 496 and 100 bytes old. Position
// 50 is 150 back and gets value 1; 4294966999 is 497 back, older than both, and gets none.
TEST(PositionHistory, LooksUpAcrossTheWrapOfPositions) {
    positionHistory<int> h;
    h.add(4294967000u, 16384, 1);
    h.add(100, 16384, 2);
    struct Case {
        uint32_t pos;
        uint32_t writePos;
        int want; // 0: none
    } cases[] = {{4294967000u, 200, 1}, {4294967295u, 200, 1}, {50, 200, 1}, {100, 200, 2},
                 {150, 200, 2},         {4294966999u, 200, 0}, {150, 150, 2}};
    for (const Case &c : cases) {
        const int *v = h.at(c.pos, c.writePos);
        EXPECT_EQ(v ? *v : 0, c.want) << c.pos;
    }
    // With only the entry from before the wrap, a reader past the wrap still gets it.
    positionHistory<int> one;
    one.add(4294967000u, 16384, 7);
    ASSERT_NE(one.at(100, 200), nullptr);
    EXPECT_EQ(*one.at(100, 200), 7);
}

// Each title holds from the write position at the time of its call: First from byte 0, Second from
// byte 5000. Byte 8999 is the last one written.
TEST_F(StreamMetadata, ReaderGetsTheTitleOfTheAudioItIsAt) {
    v1Stream();
    EXPECT_EQ(v1TextAt(0), "");
    m_stream->setTitle("First", "");
    writeAudio(5000);
    m_stream->setTitle("Second", "http://s/");
    writeAudio(4000);
    EXPECT_EQ(v1TextAt(0), "StreamTitle='First';");
    EXPECT_EQ(v1TextAt(4000), "StreamTitle='First';");
    EXPECT_EQ(v1TextAt(5000), "StreamTitle='Second';StreamUrl='http://s/';");
    EXPECT_EQ(v1TextAt(8999), "StreamTitle='Second';StreamUrl='http://s/';");
    // The snapshot takes no reader position and reports the newest title, though a reader at byte
    // 0 still gets First.
    const streamData::streamInfo i = info();
    EXPECT_EQ(i.m_currentSong, "Second");
    EXPECT_EQ(i.m_songURL, "http://s/");
}

TEST_F(StreamMetadata, TitleFramesGoIntoTheV2RingAheadOfTheNextAudio) {
    v1Stream();
    writeAudio(2000);
    const uint32_t before = m_stream->v2Ring().writePos();
    m_stream->setTitle("Song", "");
    EXPECT_EQ(m_stream->v2Ring().writePos(), before); // waits for the audio
    // The getter already returns the frames while the ring does not hold them yet.
    const streamData::packets_t frames = m_stream->getV2MetadataAt(before);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(tessFrame::frameType(frames.data()), tessFrame::MSG_XML_METADATA);

    writeAudio(100);
    const uint32_t audioStart = before + static_cast<uint32_t>(frames.size());
    // 100 payload bytes and 7 of framing make 107, placed after the metadata frames.
    EXPECT_EQ(m_stream->v2Ring().writePos(), audioStart + 107);
    std::vector<uint8_t> out(frames.size());
    uint32_t pos = before;
    ASSERT_EQ(m_stream->v2Ring().read(pos, out.data(), out.size()).length, frames.size());
    EXPECT_EQ(out, frames);
    // Readers start on audio, never on the metadata frames.
    EXPECT_EQ(m_stream->v2Ring().frameStarts().back(), audioStart);

    // Written once only.
    writeAudio(100);
    EXPECT_EQ(m_stream->v2Ring().writePos(), audioStart + 2 * 107);
}

TEST_F(StreamMetadata, SongHistoryKeepsTheNewestTitlesUpToTheLimit) {
    gConfig.m_streamsonghistory.set(1, 3);
    v1Stream();
    for (int n = 0; n < 10; ++n)
        m_stream->setTitle("Title " + std::to_string(n), "");
    std::vector<std::string> titles;
    for (const auto &e : info().m_songHistory)
        titles.push_back(e.m_title);
    EXPECT_EQ(titles, (std::vector<std::string>{"Title 9", "Title 8", "Title 7"}));

    // A changed limit is brought to the running stream by updateSongHistorySize, which cuts the
    // three kept titles to one.
    gConfig.m_streamsonghistory.set(1, 1);
    m_stream->updateSongHistorySize();
    EXPECT_EQ(info().m_songHistory.size(), 1u);
}

TEST_F(StreamMetadata, CurrentTitleIsTheOneANewListenerStartsWith) {
    v1Stream();
    m_stream->setTitle(" Song ", "");
    EXPECT_EQ(m_stream->getCurrentTitle(), "Song"); // no audio yet: the newest
    // 30 writes make 122880 bytes. A quarter of the ring is 32768 bytes or 8 writes, so a new
    // listener starts at 90112, before Later takes effect at 122880.
    for (int n = 0; n < 30; ++n)
        writeAudio(4096);
    m_stream->setTitle("Later", "");
    // A new listener starts a quarter of the 131072-byte ring behind the newest audio, still in the first title.
    EXPECT_EQ(m_stream->getClientStartPositionV1(), 22u * 4096);
    EXPECT_EQ(m_stream->getCurrentTitle(), "Song");
}

TEST_F(StreamMetadata, V2DocumentUpdatesFieldsTitlesAndHistory) {
    v2Stream();
    m_stream->addV2XmlMetadata(tessFrame::MSG_XML_METADATA, bytesOf(DOC));
    const streamData::streamInfo i = info();
    EXPECT_EQ(i.m_encoder, "Enc 1.0");
    EXPECT_EQ(i.m_streamDJ, "Dee");
    EXPECT_EQ(i.m_streamName, "Station"); // not public: the document names the station
    EXPECT_EQ(i.m_nextSong, "Soon Song");
    EXPECT_EQ(i.m_nextSongs, std::vector<std::string>{"Next One"});
    ASSERT_EQ(i.m_songHistory.size(), 1u);
    EXPECT_EQ(i.m_songHistory[0].m_title, "Artist - Title");
    EXPECT_EQ(i.m_currentSong, "Artist - Title");

    // The same document serves v1 listeners: its playing title becomes the v1 text, and the
    // extension's elements are kept as ypXml without the blanks around them. No audio was written,
    // so it is all found at position 0.
    const streamData::v1MetadataRecord r = m_stream->getV1MetadataAt(0);
    EXPECT_EQ(r.text, "StreamTitle='Artist - Title';");
    EXPECT_EQ(r.ypXml,
              "<title seq=\"1\">Artist - Title</title><title seq=\"2\">Next One</title><soon>Soon Song</soon>");
    const streamData::packets_t frames = m_stream->getV2MetadataAt(0);
    ASSERT_GE(frames.size(), tessFrame::OVERHEAD + tessFrame::FRAGMENT_HEADER_SIZE);
    EXPECT_EQ(tessFrame::frameType(frames.data()), tessFrame::MSG_XML_METADATA);
}

TEST_F(StreamMetadata, UnreadableV2DocumentIsLoggedAndStillSentToV2Listeners) {
    v2Stream();
    m_stream->setTitle("Before", "");
    const std::string bad = "<metadata><TIT2>broken";
    {
        logCapture log;
        m_stream->addV2XmlMetadata(tessFrame::MSG_XML_METADATA, bytesOf(bad));
        const std::vector<std::string> lines = log.lines();
        ASSERT_EQ(lines.size(), 1u);
        const std::string head = "ERROR 3902 => Corvalune 1 metadata conversion error. [XML] ";
        const std::string tail = " 3902=" + bad; // the document on the same line: it cannot start a line of its own
        EXPECT_EQ(lines[0].compare(0, head.size(), head), 0) << lines[0];
        // With a shorter line the unsigned subtraction below would wrap and substr would throw.
        ASSERT_GT(lines[0].size(), tail.size());
        EXPECT_EQ(lines[0].substr(lines[0].size() - tail.size()), tail);
    }
    // The failed document leaves the earlier title and the history as they were.
    EXPECT_EQ(v1TextAt(0), "StreamTitle='Before';");
    EXPECT_EQ(info().m_songHistory.size(), 1u);
    const streamData::packets_t frames = m_stream->getV2MetadataAt(0);
    ASSERT_GT(frames.size(), tessFrame::OVERHEAD + tessFrame::FRAGMENT_HEADER_SIZE + bad.size() - 1);
    // One byte follows the payload in a frame, so the document ends just before the last byte. The
    // size check above keeps both iterators inside the buffer.
    EXPECT_EQ(std::string(frames.end() - 1 - bad.size(), frames.end() - 1), bad);
}

TEST_F(StreamMetadata, AlbumArtIsCachedByKindAndPlayingArtGoesInBand) {
    v2Stream();
    const std::vector<uint8_t> png(5000, 0x89);
    const uint32_t before = m_stream->v2Ring().writePos();
    // The message type picks the cache and the art's type: 0x4101 is playing art of type 1, 0x4003
    // further down is stream art of type 3.
    m_stream->addV2XmlMetadata(0x4101, png);
    std::vector<uint8_t> data;
    int type = -1;
    m_stream->getPlayingArt(data, type);
    EXPECT_EQ(data, png);
    EXPECT_EQ(type, 1);
    const streamData::packets_t playing = m_stream->getPlayingAlbumArtAt(before);
    ASSERT_FALSE(playing.empty());
    EXPECT_EQ(tessFrame::frameType(playing.data()), 0x4101);
    // Playing art enters the v2 ring at once, unlike titles, which wait for audio. Its frames are
    // no place for a reader to start.
    EXPECT_EQ(m_stream->v2Ring().writePos(), before + playing.size());
    EXPECT_TRUE(m_stream->v2Ring().frameStarts().empty());

    const uint32_t afterPlaying = m_stream->v2Ring().writePos();
    m_stream->addV2XmlMetadata(0x4003, std::vector<uint8_t>(100, 0x47));
    m_stream->getStreamArt(data, type);
    EXPECT_EQ(type, 3);
    EXPECT_EQ(data.size(), 100u);
    EXPECT_FALSE(m_stream->getStreamAlbumArtAt(afterPlaying).empty());
    EXPECT_EQ(m_stream->v2Ring().writePos(), afterPlaying);

    m_stream->clearCachedArtwork(streamData::STREAM_ART);
    m_stream->getStreamArt(data, type);
    EXPECT_TRUE(data.empty());
    EXPECT_TRUE(m_stream->getStreamAlbumArtAt(afterPlaying).empty());
    EXPECT_FALSE(m_stream->getPlayingAlbumArtAt(afterPlaying).empty());

    m_stream->setTitle("Song", "");
    // The title's frames are still waiting for audio here. Clearing must drop them together with
    // the cached records, or the write at the end would carry them into the ring.
    m_stream->clearCachedMetadata();
    EXPECT_TRUE(m_stream->getPlayingAlbumArtAt(afterPlaying).empty());
    EXPECT_TRUE(m_stream->getV2MetadataAt(afterPlaying).empty());
    EXPECT_EQ(v1TextAt(afterPlaying), "");
    m_stream->getPlayingArt(data, type);
    EXPECT_TRUE(data.empty());
    // Nothing pending any more: the next audio goes in alone.
    std::vector<uint8_t> frame;
    const uint8_t payload[] = {1, 2};
    formMessage(payload, sizeof(payload), 0x8003, frame);
    m_stream->writeV2Data(frame);
    EXPECT_EQ(m_stream->v2Ring().writePos(), afterPlaying + 9);
}

TEST_F(StreamMetadata, TextSettersKeepTheirRules) {
    v2Stream();
    // An empty DJ or agent name leaves the earlier one in place. For a v2 source the flag of
    // setSourceAgent decides whether the name is taken at all.
    m_stream->setDJ("Dee");
    m_stream->setDJ("");
    m_stream->setSourceAgent("Relay/1.0", false); // a v2 source names its own agent
    EXPECT_EQ(info().m_encoder, "");
    m_stream->setSourceAgent("Relay/1.0", true);
    m_stream->setSourceAgent("", true);
    m_stream->setMessage("Hello");
    const streamData::streamInfo i = info();
    EXPECT_EQ(i.m_streamDJ, "Dee");
    EXPECT_EQ(i.m_encoder, "Relay/1.0");
    EXPECT_EQ(i.m_message, "Hello");
}
