// Construction of a stream from its source's settings, its rings and the audio write paths.
#include "stream/streamData.h"

#include <algorithm>
#include <climits>

#include "config/config.h"
#include "net/socketIO.h"
#include "net/tessFrame.h"
#include "runtime/logger.h"
#include "stream/streamInfo.h"
#include "stream/tessStreamConfig.h"
#include "util/contentType.h"
#include "util/logSafeText.h"
#include "util/stringUtil.h"

namespace {

// The content type a v1 source's headers give the stream ("audio/mpeg" when they name none).
std::string v1ContentType(const streamData::httpHeaderMap_t &headers) {
    // Setup and isSameSourceV1 both take the type from here, so a reconnecting encoder is compared
    // in the same normalised form that was stored. If one side skipped a step, an unchanged source
    // would count as different.
    return streamData::headerSafe(normaliseContentType(mapGet(headers, "content-type", "audio/mpeg")));
}

// A source's text as logged; "none stated" for an empty one.
std::string statedText(const std::string &text) { return text.empty() ? "none stated" : logSafe::text(text); }

// A v1 bitrate as logged: an encoder that states none (shout) has 0.
std::string kbpsText(int kbps) { return kbps == 0 ? "none stated" : std::to_string(kbps) + " kbps"; }

// The match is exact and ends in a catch-all: an empty type counts as MPEG, and whatever is
// neither MP3 nor Ogg is framed as AACP. A new format therefore needs its own case ahead of the
// last line.
uint16_t dataTypeFor(const std::string &contentType) {
    if (contentType.empty() || contentType == "audio/mp3" || contentType == "audio/mpeg")
        return tessFrame::MSG_DATA_MPEG;
    if (contentType == "audio/ogg" || contentType == "application/ogg")
        return tessFrame::MSG_DATA_OGG;
    return tessFrame::MSG_DATA_AACP;
}

// "always" or "never" of the stream's publicserver (else the global one) override the source's choice.
bool publicByServerRule(streamData::streamID_t sid, bool sourceChoice) {
    std::string rule = stringUtil::toLower(gConfig.streampublicserver(sid));
    // Only an empty stream rule falls back to the global one. Any other word, say "default", hides
    // the global rule and, being neither "always" nor "never", leaves the decision to the source.
    if (rule.empty())
        rule = stringUtil::toLower(gConfig.publicserver());
    if (rule == "always")
        return true;
    if (rule == "never")
        return false;
    return sourceChoice;
}

// Asks whether the stream's option is set, not whether it has text, so a stream that sets an empty
// pattern does not inherit the global file.
std::string specialFilePattern(streamData::streamID_t sid, bool intro) {
    if (intro)
        return gConfig.streamintrofile_isSet(sid) ? gConfig.streamintrofile(sid) : gConfig.introfile();
    return gConfig.streambackupfile_isSet(sid) ? gConfig.streambackupfile(sid) : gConfig.backupfile();
}

// The switch is checked here, after the caller has already built the text, so keep calls out of
// the per-packet write paths.
void debugLog(const std::string &text) {
    if (gConfig.streamdatadebug())
        BRQ_logger::logger::log(BRQ_logger::makeDebugMessage(text));
}

} // namespace

std::string streamData::headerSafe(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    // Characters are dropped, not replaced by a space: "a\r\nb" becomes "ab".
    for (char c : text)
        if (c != '\r' && c != '\n' && c != '\0')
            out += c;
    return out;
}

// Exactly one form of settings is used: v2Settings wins when given, otherwise v1Headers is
// dereferenced and must not be null. m_lock is not held here, because the setup methods take it
// themselves.
streamData::streamData(streamID_t sid, const tessStreamConfig *v2Settings, const httpHeaderMap_t *v1Headers,
                       const sourceArgs &a)
    : m_info(new streamInfo), m_ID(sid), m_lastYPReportTime(::time(nullptr)), m_introFile("intro"),
      m_backupFile("backup") {
    if (v2Settings)
        setupV2Source(*v2Settings, a);
    else
        setupV1Source(*v1Headers, a);
    // Must follow the source setup, which stores the bitrate, payload limit and data type that the
    // files and rings are built from.
    setupBuffers(srcLogStringSid(a.sourceAddress, a.sourcePort, sid));
}

streamData::~streamData() {
    // removeFromYPLocked requires m_lock. The locker is local to the body, so it lets go before
    // the members, the mutex among them, are destroyed.
    BRQ_namespace::mutexLocker lock(m_lock);
    removeFromYPLocked();
}

void streamData::setupCommon(const sourceArgs &a) {
    streamInfo &i = *m_info;
    i.m_streamDJ = a.djName;
    i.m_sourcePort = a.sourcePort;
    i.m_maxStreamUser = a.maxUsers;
    i.m_allowPublicRelay = a.allowPublicRelay;
    i.m_maxStreamBitrate = a.streamMaxBitrate;
    i.m_backupSource = a.isBackup;
    i.m_relayURL = a.relayUrl;
    i.m_backupURL = a.backupUrl;
    i.m_sourceAddress = a.sourceAddress;
    i.m_authHash = a.authhash;
    // The URL comes by pointer and is copied here; it must not be null, and need not outlive the
    // call.
    i.m_streamUrlParts = *a.streamUrl;
}

// Runs last in both setups: it overwrites the source's own public choice with the configured rule
// and derives the data type, so m_streamPublic and m_contentType must already hold the source's
// values.
void streamData::finishSetup() {
    streamInfo &i = *m_info;
    i.m_streamPublic = publicByServerRule(m_ID, i.m_streamPublic);
    i.m_dataType = dataTypeFor(i.m_contentType);
    if (i.m_contentType.empty())
        BRQ_logger::logger::log(BRQ_logger::makeWarnMessage("Content type of stream " + tos(m_ID) +
                                                            " is empty. Intro and backup files may not work."));
}

void streamData::setupV1Source(const httpHeaderMap_t &headers, const sourceArgs &a) {
    BRQ_namespace::mutexLocker lock(m_lock);
    streamInfo &i = *m_info;
    setupCommon(a);
    i.m_streamName = headerSafe(mapGet(headers, "icy-name", ""));
    i.m_streamGenre = headerSafe(mapGet(headers, "icy-genre", "Misc"));
    i.m_streamURL = headerSafe(mapGet(headers, "icy-url", ""));
    i.m_streamVEK = mapGet(headers, "icy-vek", "");
    i.m_streamICQ = mapGet(headers, "icy-icq", "");
    i.m_streamIRC = mapGet(headers, "icy-irc", "");
    i.m_contentType = v1ContentType(headers);
    i.m_streamBitrate = stringUtil::stoi(mapGet(headers, "icy-br", "0"));
    i.m_streamPublic = mapGetBool(headers, "icy-pub", false);
    i.m_allowReset = mapGetBool(headers, "icy-reset", false);
    i.m_prebuffer = stringUtil::stoi(mapGet(headers, "icy-prebuffer", "0"));
    i.m_maxPayloadSize = static_cast<int>(tessFrame::MAX_PAYLOAD);
    // Computed wide: an announced bitrate may be anything.
    const long long bps = static_cast<long long>(i.m_streamBitrate) * 1000;
    // Clamped before narrowing to int: 128 gives 128000, while an announced 3000000 gives
    // 3000000000, which is stored as INT_MAX (2147483647).
    i.m_avgBitrate = static_cast<int>(std::max<long long>(INT_MIN, std::min<long long>(INT_MAX, bps)));
    // A v1 source states a single bitrate, so it serves as both average and maximum.
    i.m_maxBitrate = i.m_avgBitrate;
    i.m_sourceVersion = 0;
    finishSetup();
}

void streamData::setupV2Source(const tessStreamConfig &settings, const sourceArgs &a) {
    BRQ_namespace::mutexLocker lock(m_lock);
    streamInfo &i = *m_info;
    setupCommon(a);
    i.m_streamName = headerSafe(settings.icyName);
    i.m_streamGenre = headerSafe(settings.icyGenre);
    i.m_streamURL = headerSafe(settings.icyURL);
    i.m_streamVEK.clear();
    i.m_streamICQ.clear();
    i.m_contentType = headerSafe(settings.mimeType);
    // Whole kbit/s, rounded down: 128500 becomes 128, and anything from 1 to 999 becomes 0. The
    // ring size is worked out from this figure, whereas isSameSourceV2 compares the exact bit/s.
    i.m_streamBitrate = settings.avgBitrate / 1000;
    i.m_streamPublic = settings.icyPub != 0;
    i.m_allowReset = false;
    i.m_prebuffer = 0;
    // Frames of the source are cut to this; never 0, never beyond what a frame holds.
    i.m_maxPayloadSize =
        static_cast<int>(std::max<uint32_t>(1, std::min<uint32_t>(settings.maxPayloadSize, tessFrame::MAX_PAYLOAD)));
    i.m_avgBitrate = settings.avgBitrate;
    i.m_maxBitrate = settings.maxBitrate;
    i.m_sourceVersion = 1;
    finishSetup();
}

bool streamData::isSameSourceV1(const httpHeaderMap_t &headers, std::vector<sourceChange> &changes) const {
    BRQ_namespace::mutexLocker lock(m_lock);
    const streamInfo &i = *m_info;
    changes.clear();
    // Version 0 marks a v1 source and 1 a v2 source, so a v1 encoder following a v2 one differs
    // even when type and bitrate agree.
    if (i.m_sourceVersion != 0)
        changes.push_back({"protocol", "Corvalune 1", "Corvalune 2"});
    const std::string contentType = v1ContentType(headers);
    if (contentType != i.m_contentType)
        changes.push_back({"content type", statedText(contentType), statedText(i.m_contentType)});
    // Parsed with the same default as in setupV1Source, so an encoder that states no bitrate
    // either time compares 0 with 0 and keeps its listeners.
    const int bitrate = stringUtil::stoi(mapGet(headers, "icy-br", "0"));
    if (bitrate != i.m_streamBitrate)
        changes.push_back({"bitrate", kbpsText(bitrate), kbpsText(i.m_streamBitrate)});
    return changes.empty();
}

bool streamData::isSameSourceV2(const tessStreamConfig &settings, std::vector<sourceChange> &changes) const {
    BRQ_namespace::mutexLocker lock(m_lock);
    const streamInfo &i = *m_info;
    changes.clear();
    const std::string contentType = headerSafe(settings.mimeType);
    if (i.m_contentType != contentType)
        changes.push_back({"content type", statedText(contentType), statedText(i.m_contentType)});
    if (static_cast<uint32_t>(i.m_maxPayloadSize) != settings.maxPayloadSize)
        changes.push_back({"maximum payload size", std::to_string(settings.maxPayloadSize) + " bytes",
                           std::to_string(i.m_maxPayloadSize) + " bytes"});
    // Compared in bit/s: going from 128000 to 128400 is a change, although both are stored as 128
    // kbit/s.
    if (i.m_avgBitrate != settings.avgBitrate)
        changes.push_back({"average bitrate", std::to_string(settings.avgBitrate) + " bit/s",
                           std::to_string(i.m_avgBitrate) + " bit/s"});
    if (i.m_maxBitrate != settings.maxBitrate)
        changes.push_back({"maximum bitrate", std::to_string(settings.maxBitrate) + " bit/s",
                           std::to_string(i.m_maxBitrate) + " bit/s"});
    return changes.empty();
}

uint32_t streamData::ringSizeFor(int bitrate, const std::string &logPrefix) {
    ringSizeOptions o;
    // Sizing by time is the default: it applies when buffertype is not configured at all as well
    // as when it is 1.
    o.adaptive = !gConfig.m_buffertype.given() || gConfig.buffertype() == 1;
    o.bitrate = bitrate;
    o.seconds = gConfig.adaptivebuffersize();
    o.fixedSize = static_cast<int>(gConfig.fixedbuffersize());
    o.hardLimit = static_cast<int>(gConfig.bufferhardlimit());
    if (o.adaptive && bitrate != 0)
        debugLog(logPrefix + "Calculating buffer size from time");
    const uint32_t requested = ringBuffer::requestedSize(o);
    debugLog(logPrefix + "Requested fixed size of " + std::to_string(requested));
    // The size is settled in two steps: requestedSize turns the options into a wish, and sizeFor
    // turns that into the size the rings really get. Both are logged, as they may differ.
    const uint32_t size = ringBuffer::sizeFor(requested);
    debugLog(logPrefix + "Using fixed buffer size of " + std::to_string(size));
    return size;
}

void streamData::setupBuffers(const std::string &logPrefix) {
    int bitrate, maxPayload;
    uint16_t dataType;
    {
        // The settings are copied out so that loading the files and allocating the rings run
        // without m_lock.
        BRQ_namespace::mutexLocker lock(m_lock);
        bitrate = m_info->m_streamBitrate;
        maxPayload = m_info->m_maxPayloadSize;
        dataType = static_cast<uint16_t>(m_info->m_dataType);
    }
    m_introFile.load(specialFilePattern(m_ID, true), bitrate, maxPayload, dataType, logPrefix);
    m_backupFile.load(specialFilePattern(m_ID, false), bitrate, maxPayload, dataType, logPrefix);
    const uint32_t size = ringSizeFor(bitrate, logPrefix);
    // Both rings get the same number of bytes. The v2 ring also stores frame overhead and
    // metadata, so it covers a little less audio.
    m_v1Ring.reset(new ringBuffer(size));
    m_v2Ring.reset(new ringBuffer(size));
}

// ---------------------------------------------------------------- small accessors

int streamData::getTakeover() const {
    BRQ_namespace::mutexLocker lock(m_lock);
    return m_takeover;
}

void streamData::setTakeover(int value) {
    BRQ_namespace::mutexLocker lock(m_lock);
    m_takeover = value;
}

bool streamData::isPublic() const {
    BRQ_namespace::mutexLocker lock(m_lock);
    return m_info->m_streamPublic;
}

unsigned streamData::ypHandle() const {
    BRQ_namespace::mutexLocker lock(m_lock);
    return m_ypHandle;
}

std::string streamData::authhash() const {
    BRQ_namespace::mutexLocker lock(m_lock);
    return m_info->m_authHash;
}

// ---------------------------------------------------------------- ring writes

void streamData::framingSettings(std::size_t &maxPayload, uint16_t &dataType) const {
    BRQ_namespace::mutexLocker lock(m_lock);
    // At least 1, because writeV2FromV1Data loops until its input is used up and needs every frame
    // to carry some of it.
    maxPayload = static_cast<std::size_t>(std::max(1, m_info->m_maxPayloadSize));
    dataType = static_cast<uint16_t>(m_info->m_dataType);
}

void streamData::setContentType(const std::string &contentType) {
    BRQ_namespace::mutexLocker lock(m_lock);
    // Cleaned just as setupV2Source does, so that the stored type can equal the one isSameSourceV2
    // derives later.
    m_info->m_contentType = headerSafe(contentType);
}

void streamData::writeV1Data(const uint8_t *data, std::size_t length) {
    if (length == 0)
        return;
    m_v1Ring->write(data, length, true);
    // Waking comes after the write and passes the new write position, so a woken reader finds the
    // bytes already there.
    m_v1Waiters.wakeReady(m_v1Ring->writePos());
}

bool streamData::writePendingV2Metadata() {
    packets_t pending;
    {
        BRQ_namespace::mutexLocker lock(m_v2MetadataLock);
        // The swap empties the queue under its lock, so each set of frames goes out once, and the
        // lock is free again before the ring's is taken. Frames queued after this point wait for
        // the next write.
        pending.swap(m_pendingV2Metadata);
    }
    // Metadata frames are no place for a new reader to start.
    if (pending.empty())
        return false;
    m_v2Ring->write(pending.data(), pending.size(), false);
    return true;
}

void streamData::writeV2FromV1Data(const uint8_t *data, std::size_t length) {
    std::size_t maxPayload;
    uint16_t dataType;
    framingSettings(maxPayload, dataType);
    // Waiting metadata goes in ahead of the audio it belongs to. The result is kept because
    // metadata alone, with a length of 0, must still wake the readers.
    bool written = writePendingV2Metadata();
    uint8_t frame[tessFrame::MAX_FRAME];
    std::size_t left = length;
    while (left > 0) {
        // Returns the bytes that did not fit. With a limit of 16377, 40000 bytes become payloads
        // of 16377, 16377 and 7246, and data + length - left is always the first byte not yet
        // framed.
        const std::size_t rest =
            formMessageIntoBuffer(data + length - left, left, maxPayload, dataType, frame, sizeof(frame));
        const std::size_t payload = left - rest;
        m_v2Ring->write(frame, payload + tessFrame::OVERHEAD, true);
        left = rest;
        written = true;
    }
    // One wake-up after the last frame, instead of one per frame.
    if (written)
        m_v2Waiters.wakeReady(m_v2Ring->writePos());
}

void streamData::writeV1FromV2Packet(const std::vector<uint8_t> &frame) {
    // The length is the peer's: a frame that does not hold what it announces gives the v1 ring nothing.
    if (frame.size() < tessFrame::HEADER_SIZE)
        return;
    const std::size_t length = tessFrame::payloadLength(frame.data());
    // The size check above keeps this subtraction from wrapping below zero. Bytes after the
    // announced payload are not copied to the v1 ring.
    if (length > frame.size() - tessFrame::HEADER_SIZE)
        return;
    writeV1Data(frame.data() + tessFrame::HEADER_SIZE, length);
}

void streamData::writeV2Packets(const std::vector<uint8_t> &frames) {
    // With no frames the method leaves before touching the queue, so pending metadata stays there
    // until audio arrives.
    if (frames.empty())
        return;
    writePendingV2Metadata();
    m_v2Ring->write(frames.data(), frames.size(), true);
    m_v2Waiters.wakeReady(m_v2Ring->writePos());
}

// Call without m_lock, which framingSettings takes on the way. The directory check comes last,
// when both rings already hold this audio.
void streamData::writeV1SourceData(const uint8_t *data, std::size_t length) {
    writeV1Data(data, length);
    writeV2FromV1Data(data, length);
    ypUpdate();
}

// The frame enters the v2 ring as the source cut it, without being framed again; only the v1 ring
// needs the payload taken out.
void streamData::writeV2Data(const std::vector<uint8_t> &frame) {
    writeV1FromV2Packet(frame);
    writeV2Packets(frame);
    ypUpdate();
}

// Unlike writeV2Data this does not run ypUpdate, so these frames never trigger a directory report.
void streamData::writeV2PacketsExt(const std::vector<uint8_t> &frames) { writeV2Packets(frames); }
