/*
 * Runs a v2 listener as a chain of states: each m_state function does one step and returns a
 * timeSliceResult that either asks to be called again or names what to wait for. Control goes from
 * attaching and the queued head through cached metadata, station art, playing art and intro to
 * state_Stream, which alternates with state_SendBackupFile while no source is connected. m_readPos
 * ties the steps together: resetReadPtr must set it before the metadata and art lookups and before
 * fillBatch. Ring frames pass through m_batch, which has to be sent empty before it is refilled.
 * Counters kept by countSent feed the access log and the closing log line.
 */
#include "listener/protocol_corvalune2Client.h"

#include <algorithm>
#include <stdexcept>

#include "config/config.h"
#include "config/responseTexts.h"
#include "listener/clientType.h"
#include "listener/corvalune1Response.h"
#include "listener/corvalune2Response.h"
#include "listener/httpRequestInfo.h"
#include "net/bandwidth.h"
#include "net/tessFrame.h"
#include "runtime/logger.h"
#include "stream/metadata.h"
#include "stream/streamInfo.h"
#include "stream/w3cLog.h"
#include "util/globalUtils.h"

namespace {

// Frames are copied out of the ring in batches of at most this much: the largest frame fits, so a batch always
// holds at least one whole frame.
constexpr std::size_t batchBytes = tessFrame::MAX_FRAME;

void logInfo(const std::string &text) { BRQ_logger::logger::log(BRQ_logger::makeInfoMessage(text)); }
void logDebug(const std::string &text) { BRQ_logger::logger::log(BRQ_logger::makeDebugMessage(text)); }

std::string u64(uint64_t v) { return std::to_string(v); }

} // namespace

// Walks from length field to length field and stops at the first frame that is cut short, so data
// must begin at a frame start. With frames of 100 and 250 bytes in total and n = 300, the first is
// counted, the 200 bytes left are fewer than 250, and the result is 100.
std::size_t protocol_corvalune2Client::wholeFramesLength(const uint8_t *data, std::size_t n) {
    std::size_t at = 0;
    while (n - at >= tessFrame::HEADER_SIZE) {
        const std::size_t frame = tessFrame::payloadLength(data + at) + tessFrame::OVERHEAD;
        if (n - at < frame)
            break;
        at += frame;
    }
    return at;
}

// Joins the fragment payloads in frame order before parsing, because one XML document may be
// spread over several frames and a single fragment need not parse by itself. A truncated last
// frame ends the walk, and what was collected up to there is still tried.
std::string protocol_corvalune2Client::titleOfMetadataFrames(const std::vector<uint8_t> &frames) {
    std::string xml;
    std::size_t at = 0;
    while (frames.size() - at > 12) {
        const std::size_t length = tessFrame::payloadLength(frames.data() + at);
        if (frames.size() - at < length + tessFrame::OVERHEAD)
            break;
        // A payload no longer than the fragment header holds no text; without this test the length
        // passed to append could wrap round to a huge value.
        if (length > tessFrame::FRAGMENT_HEADER_SIZE) {
            const uint8_t *fragment = frames.data() + at + tessFrame::HEADER_SIZE + tessFrame::FRAGMENT_HEADER_SIZE;
            xml.append(reinterpret_cast<const char *>(fragment), length - tessFrame::FRAGMENT_HEADER_SIZE);
        }
        at += length + tessFrame::OVERHEAD;
    }
    if (xml.empty())
        return "";
    try {
        return metadata::toSongTitle(xml);
    } catch (const std::exception &) {
        return ""; // a document that does not read names no title
    }
}

// The base class is built first, so m_lastActivity already has its value when m_w3cStartTime
// copies it. That start is provisional: state_InitiateStream restarts the period once the head is
// out.
protocol_corvalune2Client::protocol_corvalune2Client(socketOps::tSOCKET socket, std::size_t streamId,
                                                     const std::string &hostName, const std::string &address, int port,
                                                     const httpRequestInfo &request)
    : corvaluneListener(socket, streamId, hostName, address, port, request), m_w3cStartTime(m_lastActivity) {
    m_state = m_nextState = &protocol_corvalune2Client::state_AttachToStream;
    m_clientType = clientType::initialBits(true, request.queryParams);
    if (debug())
        logDebug(m_logPrefix + "protocol_corvalune2Client");
}

protocol_corvalune2Client::~protocol_corvalune2Client() {
    if (debug())
        logDebug(m_logPrefix + "~protocol_corvalune2Client");
    if (logClients() && !m_quietClose)
        logInfo(m_logPrefix + listenerSteps::closedLine(2, m_connectTime, m_totalBytes, m_userAgent, uid()));
    // The stream is handed m_signalPipe when the listener waits at the live edge, so the pipe is
    // withdrawn here while it still exists. The last access-log line needs the counters and
    // m_lastMetadataFrames, which are also still alive at this point.
    listenerSteps::leaveStream(
        *this, m_statsCounted, m_streamID, m_stream, m_logPrefix,
        [this](streamData &stream) { stream.removeV2Reader(m_signalPipe); }, [this] { logW3C(); });
    m_socket.reset();
}

// ---- settings

bool protocol_corvalune2Client::debug() const { return gConfig.corvalune2clientdebug(); }

timeSliceResult protocol_corvalune2Client::waitForWriting() const {
    return timeSliceResult::waitWrite(m_socket.get(), inactivityLimit());
}

// Keeps only a pointer into text, so the caller must pass a string that outlives the sending and
// leave it unchanged until then; that is why the callers use m_headerText and m_redirectText
// rather than locals. The bytes count towards bandwidth at once but not towards m_totalBytes,
// which covers ring and file frames.
timeSliceResult protocol_corvalune2Client::queueText(const std::string &text, stateFn next) {
    m_outPos = reinterpret_cast<const uint8_t *>(text.data());
    m_outRemaining = static_cast<int>(text.size());
    bandwidth::add(bandwidth::v2ClientSent, text.size());
    m_state = &protocol_corvalune2Client::state_SendBuffer;
    m_nextState = next;
    return waitForWriting();
}

// ---- attaching

timeSliceResult protocol_corvalune2Client::state_AttachToStream() {
    timeSliceResult refusal;
    // On false, refusal already holds the result to give the runner, so nothing more may be queued
    // here.
    if (!attachToStream(refusal))
        return refusal;

    buildOkHead();
    if (debug())
        logDebug(m_logPrefix + "Sending [" + m_headerText + "]");
    const timeSliceResult result = queueText(m_headerText, &protocol_corvalune2Client::state_InitiateStream);
    if (logClients())
        logInfo(m_logPrefix + "Corvalune 2 client connection accepted. User-Agent: `" + m_userAgent +
                "', UID: " + u64(uid()));
    return result;
}

void protocol_corvalune2Client::buildOkHead() {
    const streamData::streamInfo info = streamSnapshot();
    corvalune2Response::headValues v;
    // A Corvalune agent is told the stream is not public when public relaying is disallowed; other
    // agents see the stream's own flag.
    v.publicFlag = (isCorvaluneAgent(m_lowerAgent) && !info.m_allowPublicRelay) ? false : info.m_streamPublic;
    v.streamId = m_streamID;
    v.avgBitrate = info.m_avgBitrate;
    v.streamName = info.m_streamName;
    v.genre = info.m_streamGenre;
    v.url = info.m_streamURL;
    v.maxPayloadSize = info.m_maxPayloadSize;
    v.dataType = info.m_dataType;
    m_headerText = corvalune2Response::okHead(v);
}

timeSliceResult protocol_corvalune2Client::streamNotAvailable(bool streamExists) {
    m_headerText = responseTexts::notFoundResponse;
    return refuseUnavailable(2, streamExists, queueText(m_headerText, &protocol_corvalune2Client::state_Close));
}

// Kind 0 is answered with the server-limit text, other kinds with a redirect to url. Both answers
// go to state_Close once sent, and finishRejection receives the target in either case.
timeSliceResult protocol_corvalune2Client::rejectOrRedirect(int kind, const std::string &url) {
    const std::string target = metadata::withHttpScheme(url);
    if (kind == 0) {
        m_headerText = responseTexts::serverLimitResponse;
        return finishRejection(2, kind, target, queueText(m_headerText, &protocol_corvalune2Client::state_Close));
    }
    m_redirectText = corvalune1Response::redirect(target);
    return finishRejection(2, kind, target, queueText(m_redirectText, &protocol_corvalune2Client::state_Close));
}

// ---- what a new player gets first: cached metadata, album art, intro

timeSliceResult protocol_corvalune2Client::state_InitiateStream() {
    if (debug())
        logDebug(m_logPrefix + "state_InitiateStream");
    // The position has to be chosen first, since the metadata lookup below and the later
    // playing-art lookup both ask what is valid at m_readPos.
    resetReadPtr();
    m_liveEdge.batch = listenerSteps::liveEdgeBatchFor(streamSnapshot().m_streamBitrate, m_stream->v2Ring().size());
    // Starts the first access-log period here, so the time spent on attaching and sending the head
    // does not lower the logged rate.
    resetW3CCounters();
    // Without cached metadata the listener goes straight to the intro; both album-art states are
    // reached only by way of state_SendCachedMetadata.
    streamData::packets_t frames = m_stream->getV2MetadataAt(m_readPos);
    if (!frames.empty())
        return queueCached(std::move(frames), &protocol_corvalune2Client::state_SendCachedMetadata);
    loadIntroFile();
    return introOrStream();
}

uint32_t protocol_corvalune2Client::resetReadPtr() {
    // Requires: the batch is empty (it is sent whole before the listener leaves the ring).
    m_readPos = m_stream->getClientStartPositionV2();
    const uint32_t amount = m_stream->v2Ring().available(m_readPos);
    if (debug())
        logDebug(m_logPrefix + "resetReadPtr" + "readPtr=" + u64(m_readPos) + " amt=" + u64(amount));
    return amount;
}

void protocol_corvalune2Client::loadIntroFile() {
    m_introData = m_stream->introFile().frames();
    m_introPos = 0;
}

// Drops an empty intro so that m_introData is non-null only when there is something to play, then
// picks the state. Nothing has been sent yet, so the runner is asked to call again instead of
// waiting for the socket.
timeSliceResult protocol_corvalune2Client::introOrStream() {
    const bool intro = m_introData && !m_introData->empty();
    if (!intro)
        m_introData.reset();
    m_state = intro ? &protocol_corvalune2Client::state_SendIntro : &protocol_corvalune2Client::state_Stream;
    return timeSliceResult::again();
}

// The frames are moved into the member before m_outPos is taken from it, since the pointer must
// refer to the buffer that stays alive during sending. The previous cached frames must be fully
// sent by then, because this replaces them.
timeSliceResult protocol_corvalune2Client::queueCached(streamData::packets_t frames, stateFn state) {
    m_cachedFrames = std::move(frames);
    m_outPos = m_cachedFrames.data();
    m_outRemaining = static_cast<int>(m_cachedFrames.size());
    bandwidth::add(bandwidth::v2ClientSent, m_cachedFrames.size());
    m_state = state;
    return timeSliceResult::again();
}

bool protocol_corvalune2Client::cachedSent(timeSliceResult &wait) {
    if (!sendRestOrWait(m_socket.get(), m_outPos, m_outRemaining, m_lastActivity, m_logPrefix, wait))
        return false;
    // Swapping with an empty vector gives the memory back, which clear() would not do; otherwise
    // the listener would hold a whole picture for as long as it stays connected.
    streamData::packets_t().swap(m_cachedFrames);
    return true;
}

// Looks the playing picture up at m_readPos, so that it belongs to the audio this listener will
// hear first and not to what the source is sending now.
timeSliceResult protocol_corvalune2Client::afterStreamArt() {
    streamData::packets_t frames = m_stream->getPlayingAlbumArtAt(m_readPos);
    if (!frames.empty())
        return queueCached(std::move(frames), &protocol_corvalune2Client::state_SendCachedPlayingAlbumArt);
    return introOrStream();
}

timeSliceResult protocol_corvalune2Client::state_SendCachedMetadata() {
    if (debug())
        logDebug(m_logPrefix + "state_SendCachedMetadata");
    timeSliceResult wait;
    if (!cachedSent(wait))
        return wait;
    loadIntroFile();
    // The newest station picture, whatever position the listener starts at: the one in effect at the write position.
    streamData::packets_t frames = m_stream->getStreamAlbumArtAt(m_stream->v2Ring().writePos());
    if (!frames.empty())
        return queueCached(std::move(frames), &protocol_corvalune2Client::state_SendCachedStreamAlbumArt);
    return afterStreamArt();
}

timeSliceResult protocol_corvalune2Client::state_SendCachedStreamAlbumArt() {
    if (debug()) {
        std::vector<uint8_t> art;
        int type = 0;
        m_stream->getStreamArt(art, type);
        logDebug(m_logPrefix + "state_SendCachedStreamAlbumArt" + "sending stream albumart: " + u64(m_outRemaining) +
                 " bytes, mime type: " + std::to_string(type));
    }
    timeSliceResult wait;
    if (!cachedSent(wait))
        return wait;
    loadIntroFile();
    return afterStreamArt();
}

timeSliceResult protocol_corvalune2Client::state_SendCachedPlayingAlbumArt() {
    if (debug()) {
        std::vector<uint8_t> art;
        int type = 0;
        m_stream->getPlayingArt(art, type);
        logDebug(m_logPrefix + "state_SendCachedPlayingAlbumArt" + "sending playing albumart: " + u64(m_outRemaining) +
                 " bytes, mime type: " + std::to_string(type));
    }
    timeSliceResult wait;
    if (!cachedSent(wait))
        return wait;
    loadIntroFile();
    return introOrStream();
}

// ---- frames

void protocol_corvalune2Client::resetW3CCounters() {
    m_w3cBytes = 0;
    m_w3cStartTime = ::time(nullptr);
}

// Closes one access-log period and opens the next, under the title held in m_lastMetadataFrames,
// so callers must log before they change that title. The rate is in bits per second: 480000 bytes
// in 30 seconds give 128000. A period shorter than a second logs rate 0 and avoids a division by
// zero.
void protocol_corvalune2Client::logW3C() {
    if (!gConfig.w3cenable())
        return;
    const long long seconds = static_cast<long long>(::time(nullptr) - m_w3cStartTime);
    const int rate = seconds > 0 ? static_cast<int>(m_w3cBytes * 8 / static_cast<uint64_t>(seconds)) : 0;
    w3cLog::log(m_streamID, m_address, m_hostName, titleOfMetadataFrames(m_lastMetadataFrames), m_userAgent, m_w3cBytes,
                seconds, rate);
    resetW3CCounters();
}

void protocol_corvalune2Client::checkInactivity(time_t now) const {
    listenerSteps::failIfInactive(inactivityLimit(), m_lastActivity, now, debug(), m_logPrefix);
}

// m_w3cBytes covers the current title's period and is zeroed by logW3C; m_totalBytes runs on for
// the closing log line. Moving m_lastActivity only when bytes were taken is what lets
// checkInactivity notice a stalled player.
void protocol_corvalune2Client::countSent(std::size_t bytes, time_t now) {
    bandwidth::add(bandwidth::v2ClientSent, bytes);
    m_w3cBytes += bytes;
    m_totalBytes += bytes;
    m_lastActivity = now;
}

timeSliceResult protocol_corvalune2Client::sendFileData(const std::vector<uint8_t> &data, std::size_t &pos) {
    const time_t now = ::time(nullptr);
    checkInactivity(now);
    if (!m_lastMetadataFrames.empty()) {
        // The file's frames carry no title: the period of the last title ends here.
        logW3C();
        // Clearing makes this block run once per file rather than on each call. When ring frames
        // resume, noteMetadataAtReadPos finds a difference from the empty value and logs the
        // file's own period without a title.
        m_lastMetadataFrames.clear();
    }
    const std::size_t sent =
        listenerSteps::sendStreamBytes(m_socket.get(), data.data() + pos, data.size() - pos, debug(), m_logPrefix);
    // Waits only for what is left of the limit. Waiting for the full limit after each fruitless
    // attempt would start the inactivity period over and keep a dead connection longer.
    if (sent == 0)
        return timeSliceResult::waitWrite(m_socket.get(),
                                          inactivitySecondsLeft(m_lastActivity, now, inactivityLimit()));
    countSent(sent, now);
    pos += sent;
    return waitForWriting();
}

timeSliceResult protocol_corvalune2Client::state_SendIntro() {
    m_signalPipe.consume();
    if (!m_introData || m_introPos >= m_introData->size()) {
        m_introData.reset();
        m_state = &protocol_corvalune2Client::state_Stream;
        // The ring has moved on while the intro played, so the position chosen before it may be
        // stale; a fresh start position is taken.
        resetReadPtr();
        return timeSliceResult::again();
    }
    return sendFileData(*m_introData, m_introPos);
}

timeSliceResult protocol_corvalune2Client::state_SendBackupFile() {
    m_signalPipe.consume();
    // Tested before the file is continued, so a returning source ends the loop without waiting for
    // the file's end.
    if (streamData::isSourceConnected(m_stream)) {
        m_backupData.reset();
        resetReadPtr();
        m_state = &protocol_corvalune2Client::state_Stream;
        return timeSliceResult::again();
    }
    // Fetches the file anew at each end, so a backup replaced in the meantime is picked up on the
    // next round. If there is none any more, control returns to state_Stream, which waits for the
    // source there.
    if (!m_backupData || m_backupPos >= m_backupData->size()) {
        m_backupData = m_stream->backupFile().frames();
        m_backupPos = 0;
        if (!m_backupData || m_backupData->empty()) {
            m_backupData.reset();
            resetReadPtr();
            m_state = &protocol_corvalune2Client::state_Stream;
        }
        return timeSliceResult::again();
    }
    return sendFileData(*m_backupData, m_backupPos);
}

// Compares the frames valid at m_readPos with those last seen; a difference means a new title, so
// the old period is logged before the frames are replaced. Skipped when the access log is off, as
// the title serves nothing else here.
void protocol_corvalune2Client::noteMetadataAtReadPos() {
    if (!gConfig.w3cenable())
        return;
    const streamData::packets_t frames = m_stream->getV2MetadataAt(m_readPos);
    if (frames == m_lastMetadataFrames)
        return;
    logW3C();
    m_lastMetadataFrames = frames;
}

std::size_t protocol_corvalune2Client::completeBatchBytes() const {
    return listenerSteps::completeBatchBytes(m_stream->v2Ring(), m_readPos, m_liveEdge.batch, batchBytes,
                                             m_liveEdge.phase);
}

void protocol_corvalune2Client::fillBatch(std::size_t maxBytes) {
    m_batch.clear();
    m_batch.reserve(batchBytes);
    // Must come before the read, while m_readPos still points at the first byte of the new batch;
    // afterwards it would look up the title valid at the batch's end.
    noteMetadataAtReadPos();
    uint8_t *room = m_batch.reserveAudio(maxBytes);
    // A reader the writer has overtaken is moved on to where a new player would start: again a frame start.
    const ringBuffer::readResult got = m_stream->v2Ring().read(m_readPos, room, maxBytes);
    // A frame the writer has not finished yet waits for the next batch, so every send ends on a frame's end.
    const std::size_t whole = wholeFramesLength(room, got.length);
    m_batch.commitAudio(whole);
    // Gives the unfinished tail back to the ring. If 1000 bytes were read and whole frames end at
    // 900, the position moves back by 100 and the next batch begins at that frame's start.
    m_readPos -= static_cast<uint32_t>(got.length - whole);
}

timeSliceResult protocol_corvalune2Client::sendBatch() {
    const time_t now = ::time(nullptr);
    checkInactivity(now);
    const std::size_t sent =
        listenerSteps::sendBatchBytes(m_socket.get(), m_batch, m_batch.sendable(), debug(), m_logPrefix);
    if (sent == 0)
        return timeSliceResult::waitWrite(m_socket.get(),
                                          inactivitySecondsLeft(m_lastActivity, now, inactivityLimit()));
    countSent(m_batch.take(sent), now);
    // With everything sent and no complete batch ready, waiting for a writable socket would return
    // at once for nothing; calling again lets state_Stream enter the live-edge wait instead.
    // Leftover bytes, or a further batch, wait for the socket.
    if (m_batch.empty() && completeBatchBytes() == 0)
        return timeSliceResult::again();
    return waitForWriting();
}

timeSliceResult protocol_corvalune2Client::state_Stream() {
    // A listener at the live edge is called before its batch is due when its socket reports the peer's end (the
    // runner watches it meanwhile): it looks at the peer and, unless that has gone, keeps waiting for its wake-up or
    // deadline, so that it sends a batch rather than the frame that just arrived.
    if (m_liveEdge.waiting())
        return m_liveEdge.wait(m_signalPipe);
    m_signalPipe.consume();
    // Leftovers go out before anything else, because fillBatch clears the batch: refilling now
    // would lose the rest of a frame and leave the player out of step.
    if (!m_batch.empty())
        return sendBatch();
    checkInactivity(::time(nullptr));
    // A caught-up listener goes on once the writer has passed a multiple of its batch, or its deadline has passed;
    // it then takes every whole frame there is, as the frame that spans the multiple must go out whole.
    const bool expired = m_liveEdge.takeExpired();
    // Reads the ring when the listener is still behind, when its deadline has passed, or when a
    // complete batch is ready. The read may still yield no whole frame, and then control falls
    // through to the source check and the wait.
    if (!m_liveEdge.caughtUp || expired || completeBatchBytes() > 0) {
        fillBatch(batchBytes);
        if (!m_batch.empty())
            return sendBatch();
    }
    // Reached only when no batch could be sent, so a lost source does not interrupt frames already
    // being delivered. Without a usable backup the listener stays in this state and waits at the
    // live edge.
    if (!streamData::isSourceConnected(m_stream)) {
        m_backupData = m_stream->backupFile().frames();
        m_backupPos = 0;
        if (m_backupData && !m_backupData->empty()) {
            m_state = &protocol_corvalune2Client::state_SendBackupFile;
            return timeSliceResult::again();
        }
        m_backupData.reset();
    }
    // Joins the stream's batch waiting once and keeps the phase it returns, which
    // completeBatchBytes uses to place this listener's batch boundaries.
    if (!m_liveEdge.joined) {
        m_liveEdge.phase = m_stream->waitForV2Batches(m_signalPipe, m_readPos, m_liveEdge.batch, waitSet::anyPhase);
        m_liveEdge.joined = true;
    }
    return m_liveEdge.begin(m_signalPipe, m_socket.get());
}
