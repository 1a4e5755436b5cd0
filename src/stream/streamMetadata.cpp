// A stream's titles, metadata and album art by ring position, its song history and the texts other parts set.
#include <exception>

#include "config/config.h"
#include "net/tessFrame.h"
#include "runtime/logger.h"
#include "stream/metadata.h"
#include "stream/streamData.h"
#include "stream/streamInfo.h"
#include "util/logSafeText.h"
#include "util/stringUtil.h"

namespace {

// Turns incoming titles, XML documents and album art into v1 text records and v2 frames, and files
// each under the ring write position of the moment. A reader at some ring position can then be
// given the metadata that belongs to the audio there. Titles enter through setTitle, documents and
// art through addV2XmlMetadata, and the look-ups ending in At read the same histories back. The
// shared stream info and raw art are guarded by m_lock, while the v1, v2 and art histories have
// locks of their own. Conversion runs between these locked sections, on values copied out
// beforehand.
const std::string OWN_TITLE_PATTERN = "%N";

// The content between the first "<extension>" and the first "</extension>" after it, trimmed.
std::string extensionContent(const std::string &doc) {
    static const std::string open = "<extension>", close = "</extension>";
    const std::size_t start = doc.find(open);
    if (start == std::string::npos)
        return "";
    const std::size_t end = doc.find(close, start + open.size());
    if (end == std::string::npos)
        return "";
    // For "<extension> a </extension>" start is 0, the opening mark is 11 long and end is 14, so 3
    // characters are taken from offset 11 and trimmed to "a".
    return stripWhitespace(doc.substr(start + open.size(), end - start - open.size()));
}

} // namespace

std::string streamData::v1MetadataText(const std::string &title, const std::string &url) {
    std::string text = "StreamTitle='" + title + "';";
    // An empty url leaves the field out entirely: title "A - B" alone gives StreamTitle='A - B';
    // and nothing more.
    if (!url.empty())
        text += "StreamUrl='" + url + "';";
    return text;
}

std::string streamData::titleFromV1Text(const std::string &text) {
    static const std::string marker = "StreamTitle='";
    const std::size_t start = text.find(marker);
    if (start == std::string::npos)
        return "";
    // The end mark is a quote followed by a semicolon, so the apostrophe in a title such as Don't
    // Stop does not cut it short.
    const std::size_t end = text.find("';", start + marker.size());
    if (end == std::string::npos)
        return "";
    return stripWhitespace(text.substr(start + marker.size(), end - start - marker.size()));
}

// ---------------------------------------------------------------- histories

std::size_t streamData::songHistoryLimit() const {
    const int limit = gConfig.streamSongHistory(effectiveID());
    // A negative setting would turn into a huge unsigned limit if cast directly; as 0 it makes
    // trimming empty the history.
    return limit > 0 ? static_cast<std::size_t>(limit) : 0;
}

// The caller holds m_lock. New songs go in at the front, so removing from the back drops the
// oldest first: with a limit of 3, five entries lose their last two.
void streamData::trimSongHistory() {
    const std::size_t limit = songHistoryLimit();
    while (m_info->m_songHistory.size() > limit)
        m_info->m_songHistory.pop_back();
}

void streamData::pushSongHistory(const std::string &title) {
    m_info->m_songHistory.emplace_front(title, ::time(nullptr));
    trimSongHistory();
}

void streamData::updateSongHistorySize() {
    BRQ_namespace::mutexLocker lock(m_lock);
    trimSongHistory();
}

streamData::packets_t streamData::metadataFrames(const std::string &doc, uint16_t type, std::size_t maxPayload) const {
    packets_t frames;
    try {
        formMetadataMessages(reinterpret_cast<const uint8_t *>(doc.data()), doc.size(), type, maxPayload, frames,
                             tessFrame::OWN_METADATA_ID);
    } catch (const std::exception &e) {
        // A payload limit too small for fragments: v2 listeners get no metadata, the stream goes on.
        BRQ_logger::logger::log(BRQ_logger::makeErrorMessage(e.what()));
        // Discards fragments that may have been added before the exception, so callers see either
        // the whole message or an empty list, which they take as nothing to store.
        frames.clear();
    }
    return frames;
}

void streamData::addV1Metadata(const v1MetadataRecord &record) {
    const uint32_t newest = m_v1Ring->writePos();
    BRQ_namespace::mutexLocker lock(m_v1MetadataLock);
    // The record is stored with the write position just read, and getV1MetadataAt looks records up
    // by position in the same ring.
    m_v1Metadata.add(newest, m_v1Ring->size(), record);
}

void streamData::addV2MetadataFrames(const packets_t &frames) {
    const uint32_t newest = m_v2Ring->writePos();
    BRQ_namespace::mutexLocker lock(m_v2MetadataLock);
    m_v2Metadata.add(newest, m_v2Ring->size(), frames);
    // Holds just the latest message: it is replaced, not appended to, under the same lock as the
    // history.
    m_pendingV2Metadata = frames;
}

streamData::v1MetadataRecord streamData::getV1MetadataAt(uint32_t v1Pos) const {
    const uint32_t writePos = m_v1Ring->writePos();
    BRQ_namespace::mutexLocker lock(m_v1MetadataLock);
    const v1MetadataRecord *r = m_v1Metadata.at(v1Pos, writePos);
    // The pointer leads into the history, which another thread may change once the lock is gone,
    // so the record is copied out here. No match gives an empty record.
    return r ? *r : v1MetadataRecord();
}

namespace {

// The lock passed in must be the one that guards the history passed in. The frames are copied
// while it is held, and callers read the write position before it is taken.
streamData::packets_t framesAt(const positionHistory<streamData::packets_t> &history, BRQ_namespace::mutex &lock,
                               uint32_t pos, uint32_t writePos) {
    BRQ_namespace::mutexLocker guard(lock);
    const streamData::packets_t *p = history.at(pos, writePos);
    return p ? *p : streamData::packets_t();
}

} // namespace

streamData::packets_t streamData::getV2MetadataAt(uint32_t v2Pos) const {
    return framesAt(m_v2Metadata, m_v2MetadataLock, v2Pos, m_v2Ring->writePos());
}

streamData::packets_t streamData::getStreamAlbumArtAt(uint32_t v2Pos) const {
    return framesAt(m_streamArtHistory, m_streamArtLock, v2Pos, m_v2Ring->writePos());
}

streamData::packets_t streamData::getPlayingAlbumArtAt(uint32_t v2Pos) const {
    return framesAt(m_playingArtHistory, m_playingArtLock, v2Pos, m_v2Ring->writePos());
}

streamData::v1MetadataRecord streamData::currentV1Record() const {
    const uint32_t start = getClientStartPositionV1();
    // Returns before the lock below is taken, because getV1MetadataAt locks the same mutex itself.
    if (start != 0)
        return getV1MetadataAt(start);
    // No audio yet: the newest title is the one a listener would get.
    BRQ_namespace::mutexLocker lock(m_v1MetadataLock);
    const v1MetadataRecord *r = m_v1Metadata.newest();
    return r ? *r : v1MetadataRecord();
}

// Reads the title back from the v1 record at the client start position, so it can lag behind
// m_currentSong, which changes as soon as a title arrives.
std::string streamData::getCurrentTitle() const { return titleFromV1Text(currentV1Record().text); }

// ---------------------------------------------------------------- titles

void streamData::setTitle(const std::string &title, const std::string &url) {
    std::size_t maxPayload;
    {
        BRQ_namespace::mutexLocker lock(m_lock);
        m_info->m_songURL = url;
        m_info->m_currentSong = title;
        pushSongHistory(title);
        // Copied while m_lock is held, so the conversion and framing below can run without it.
        maxPayload = static_cast<std::size_t>(m_info->m_maxPayloadSize);
    }
    const std::string doc = metadata::fromV1Title(title, url, OWN_TITLE_PATTERN);
    const packets_t frames = metadataFrames(doc, tessFrame::MSG_XML_METADATA, maxPayload);
    addV1Metadata(v1MetadataRecord{v1MetadataText(title, url), ""});
    // Storing an empty list would wipe the pending frames, so after a framing failure the earlier
    // message stays.
    if (!frames.empty())
        addV2MetadataFrames(frames);
    BRQ_namespace::mutexLocker lock(m_lock);
    // A handle of 0 means there is no listing yet; test and call share one hold of m_lock, so two
    // threads cannot both find it 0 and add the stream.
    if (m_ypHandle == 0)
        addToYP();
}

void streamData::addV2Document(const std::string &doc) {
    streamInfo &i = *m_info;
    std::size_t maxPayload;
    bool isPublic;
    {
        BRQ_namespace::mutexLocker lock(m_lock);
        // Cleared ahead of parsing, so the songs announced by the previous document go even when
        // this one cannot be read.
        i.m_nextSong.clear();
        i.m_nextSongs.clear();
        try {
            // Read everything first, so a document that does not parse changes nothing.
            const std::string agent = metadata::getXMLValue("TENC", doc, i.m_encoder);
            const std::string dj = metadata::getXMLValue("DJ", doc, i.m_streamDJ);
            const std::string irc = metadata::getXMLValue("IRC", doc, i.m_streamIRC);
            const std::string icq = metadata::getXMLValue("ICQ", doc, i.m_streamICQ);
            const std::string vek = metadata::getXMLValue("VEK", doc, i.m_streamVEK);
            const std::string soon = metadata::getXMLValue("extension/soon", doc, i.m_nextSong);
            i.m_nextSongs = metadata::get_nextSongs(doc, std::vector<std::string>(), false);
            i.m_encoder = agent;
            i.m_streamDJ = dj;
            i.m_streamIRC = irc;
            i.m_streamICQ = icq;
            i.m_streamVEK = vek;
            i.m_nextSong = soon;
        } catch (const std::exception &) {
            // Reported once below, where the title conversion fails on the same document.
        }
        maxPayload = static_cast<std::size_t>(i.m_maxPayloadSize);
        isPublic = i.m_streamPublic;
    }

    // A listed public stream keeps the name the directory gave it.
    bool takeName = !isPublic;
    if (isPublic) {
        int flag = 0, code = 0;
        refreshYPInfo(flag, code);
        // For a public stream the name is replaced only when refreshYPInfo reports a nonzero flag.
        // That call is made without m_lock held.
        takeName = flag != 0;
    }
    if (takeName) {
        std::string name;
        {
            BRQ_namespace::mutexLocker lock(m_lock);
            name = i.m_streamName;
        }
        try {
            // The lock is not held during the conversion. If it throws, the assignment below is
            // skipped and the old name stays.
            name = headerSafe(metadata::getXMLValue("TRSN", doc, name));
            BRQ_namespace::mutexLocker lock(m_lock);
            i.m_streamName = name;
        } catch (const std::exception &) {
        }
    }

    const std::string ypXml = extensionContent(doc);
    std::string text;
    try {
        text = metadata::toV1Title(doc);
    } catch (const std::exception &e) {
        BRQ_logger::logger::log(BRQ_logger::makeErrorMessage("3902 => Corvalune 1 metadata conversion error. " +
                                                             logSafe::text(e.what()) + " 3902=" + logSafe::text(doc)));
    }
    {
        BRQ_namespace::mutexLocker lock(m_lock);
        if (m_ypHandle == 0)
            addToYP();
    }

    // Built from the document itself, not from the v1 text, so v2 frames can still go out when the
    // title conversion above failed and left text empty.
    const packets_t frames = metadataFrames(doc, tessFrame::MSG_XML_METADATA, maxPayload);
    if (!text.empty())
        addV1Metadata(v1MetadataRecord{text, ypXml});
    if (!frames.empty())
        addV2MetadataFrames(frames);

    std::string title;
    try {
        const std::vector<std::string> next = metadata::get_nextSongs(doc, std::vector<std::string>(), true);
        // The first listed song wins unless it is empty: a list of "" and "B" falls through to
        // toSongTitle and does not pick "B".
        title = !next.empty() && !next[0].empty() ? next[0] : metadata::toSongTitle(doc);
    } catch (const std::exception &) {
        return; // no title to remember; the conversion error is logged above
    }
    const std::string current = metadata::fromFilename(title);
    BRQ_namespace::mutexLocker lock(m_lock);
    // The history receives the title as found, while m_currentSong receives what fromFilename
    // makes of it.
    pushSongHistory(title);
    i.m_currentSong = current;
}

void streamData::addAlbumArt(uint16_t type, const std::vector<uint8_t> &payload) {
    std::size_t maxPayload;
    {
        BRQ_namespace::mutexLocker lock(m_lock);
        maxPayload = static_cast<std::size_t>(m_info->m_maxPayloadSize);
    }
    const packets_t frames =
        payload.empty() ? packets_t() : metadataFrames(std::string(payload.begin(), payload.end()), type, maxPayload);
    const bool playing = tessFrame::isPlayingAlbumArt(type);
    {
        // The raw bytes are stored even when no frames could be made, so getStreamArt and
        // getPlayingArt do not depend on the payload limit. Just the low byte of the type is kept:
        // 0x1234 becomes 0x34.
        BRQ_namespace::mutexLocker lock(m_lock);
        (playing ? m_playingArtData : m_streamArtData) = payload;
        (playing ? m_playingArtType : m_streamArtType) = type & 0xFF;
    }
    if (frames.empty())
        return;
    // Read before the playing art is written to the ring below, so that its history entry is not
    // filed behind its own frames.
    const uint32_t newest = m_v2Ring->writePos();
    if (!playing) {
        BRQ_namespace::mutexLocker lock(m_streamArtLock);
        m_streamArtPackets = frames;
        m_streamArtHistory.add(newest, m_v2Ring->size(), frames);
        // Stream art ends here: it is kept for look-up but not written into the ring.
        return;
    }
    {
        BRQ_namespace::mutexLocker lock(m_playingArtLock);
        m_playingArtPackets = frames;
        m_playingArtHistory.add(newest, m_v2Ring->size(), frames);
    }
    // In-band at once for the v2 listeners already streaming; no reader starts on it and none is woken for it.
    m_v2Ring->write(frames.data(), frames.size(), false);
}

void streamData::addV2XmlMetadata(uint16_t type, const std::vector<uint8_t> &payload) {
    if (type == tessFrame::MSG_XML_METADATA)
        addV2Document(std::string(payload.begin(), payload.end()));
    else if (tessFrame::isAlbumArt(type))
        addAlbumArt(type, payload);
    // Other cacheable types carry no document: nothing to convert, cache or remember.
}

// ---------------------------------------------------------------- clearing

void streamData::clearCachedArtwork(int kind) {
    // Every kind other than STREAM_ART is treated as playing art. The history lock is released
    // before m_lock is taken, so the two are not nested here.
    if (kind == STREAM_ART) {
        BRQ_namespace::mutexLocker lock(m_streamArtLock);
        m_streamArtHistory.clear();
        m_streamArtPackets.clear();
    } else {
        BRQ_namespace::mutexLocker lock(m_playingArtLock);
        m_playingArtHistory.clear();
        m_playingArtPackets.clear();
    }
    BRQ_namespace::mutexLocker lock(m_lock);
    (kind == STREAM_ART ? m_streamArtData : m_playingArtData).clear();
    (kind == STREAM_ART ? m_streamArtType : m_playingArtType) = 0;
}

// Each cache is cleared under its own lock in turn, so a concurrent reader may find titles gone
// and art still there. The song history and the other stream info are left alone.
void streamData::clearCachedMetadata() {
    {
        BRQ_namespace::mutexLocker lock(m_v1MetadataLock);
        m_v1Metadata.clear();
    }
    {
        BRQ_namespace::mutexLocker lock(m_v2MetadataLock);
        m_v2Metadata.clear();
        m_pendingV2Metadata.clear();
    }
    clearCachedArtwork(STREAM_ART);
    clearCachedArtwork(PLAYING_ART);
}

void streamData::getStreamArt(std::vector<uint8_t> &data, int &type) const {
    BRQ_namespace::mutexLocker lock(m_lock);
    // Data and type are copied under one hold of the lock, so the caller cannot get the bytes of
    // one image with the type of another.
    data = m_streamArtData;
    type = m_streamArtType;
}

void streamData::getPlayingArt(std::vector<uint8_t> &data, int &type) const {
    BRQ_namespace::mutexLocker lock(m_lock);
    data = m_playingArtData;
    type = m_playingArtType;
}

// ---------------------------------------------------------------- texts set by other parts

void streamData::setDJ(const std::string &dj) {
    BRQ_namespace::mutexLocker lock(m_lock);
    // An empty name is ignored, so a source that sends none does not erase the known DJ.
    if (!dj.empty() && dj != m_info->m_streamDJ)
        m_info->m_streamDJ = dj;
}

void streamData::setSourceAgent(const std::string &agent, bool force) {
    BRQ_namespace::mutexLocker lock(m_lock);
    // For a version 1 source the encoder text already held stays unless the caller forces the
    // change.
    if (agent.empty() || agent == m_info->m_encoder || (m_info->m_sourceVersion == 1 && !force))
        return;
    m_info->m_encoder = agent;
}

void streamData::setMessage(const std::string &message) {
    BRQ_namespace::mutexLocker lock(m_lock);
    // Unlike the two setters above, this one accepts an empty text, which clears the message.
    m_info->m_message = message;
}
