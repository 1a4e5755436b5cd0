#include "listener/protocol_corvalune1Client.h"

#include "config/config.h"
#include "listener/clientType.h"
#include "listener/corvalune1Response.h"
#include "listener/httpRequestInfo.h"
#include "listener/icyMetadataBlock.h"
#include "listener/listenerSteps.h"
#include "net/bandwidth.h"
#include "runtime/logger.h"
#include "stream/metadata.h"
#include "stream/streamInfo.h"
#include "stream/w3cLog.h"
#include "util/globalUtils.h"
#include "util/stringUtil.h"
#include "util/uniString.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <stdexcept>

#include <sys/socket.h>

namespace {

// Audio is taken from the ring, title blocks put between its pieces, in batches of at most this much audio.
constexpr std::size_t batchAudioBytes = 16384;

const char metadataPullerAgent[] = "corvalune metadata puller";
const char messageSenderAgent[] = "corvalune-to-osva message sender";
const char messageMarker[] = "[message:";
const char emptyTitle[] = "StreamTitle='';";

void logInfo(const std::string &text) { BRQ_logger::logger::log(BRQ_logger::makeInfoMessage(text)); }
void logWarn(const std::string &text) { BRQ_logger::logger::log(BRQ_logger::makeWarnMessage(text)); }
void logDebug(const std::string &text) { BRQ_logger::logger::log(BRQ_logger::makeDebugMessage(text)); }

std::string u64(uint64_t v) { return std::to_string(v); }

// The title part of a v1 metadata text, for the access log.
std::string titleOf(const std::string &metadataText) {
    const std::size_t start = metadataText.find("itle='");
    if (start == std::string::npos)
        return "";
    const std::size_t end = metadataText.find("';", start + 6);
    if (end == std::string::npos)
        return "";
    return metadataText.substr(start + 6, end - start - 6);
}

} // namespace

protocol_corvalune1Client::protocol_corvalune1Client(socketOps::tSOCKET socket, std::size_t streamId,
                                                     const std::string &hostName, const std::string &address, int port,
                                                     const httpRequestInfo &request)
    : corvaluneListener(socket, streamId, hostName, address, port, request), m_w3cStartTime(m_lastActivity),
      m_path(request.path), m_queryParams(request.queryParams) {
    m_state = m_nextState = &protocol_corvalune1Client::state_AttachToStream;
    m_clientType = clientType::initialBits(false, m_queryParams);
    const auto icy = m_queryParams.find("icy");
    if (icy != m_queryParams.end() && icy->second == "http") {
        m_httpForm = true;
    } else if (icy != m_queryParams.end() && !icy->second.empty()) {
        m_httpForm = false;
    } else {
        m_httpForm = gConfig.disableicy();
    }
    m_wantMetadata = !m_httpForm && m_path.find("/;&topspeed=on") == std::string::npos;
    if (debug())
        logDebug(m_logPrefix + "protocol_corvalune1Client");
}

protocol_corvalune1Client::~protocol_corvalune1Client() {
    if (debug())
        logDebug(m_logPrefix + "~protocol_corvalune1Client");
    if (logClients() && !m_quietClose)
        logInfo(m_logPrefix + listenerSteps::closedLine(1, m_connectTime, m_totalBytes, m_userAgent, uid()));
    listenerSteps::leaveStream(
        *this, m_statsCounted, m_streamID, m_stream, m_logPrefix,
        [this](streamData &stream) { stream.removeV1Reader(m_signalPipe); }, [this] { logW3C(); });
    m_socket.reset();
}

// ---- settings

bool protocol_corvalune1Client::debug() const { return gConfig.corvalune1clientdebug(); }

// ---- the step

timeSliceResult protocol_corvalune1Client::waitForWriting() const {
    return timeSliceResult::waitWrite(m_socket.get(), inactivityLimit());
}

timeSliceResult protocol_corvalune1Client::waitForWritingUntilTimeout(time_t now) const {
    return timeSliceResult::waitWrite(m_socket.get(), inactivitySecondsLeft(m_lastActivity, now, inactivityLimit()));
}

timeSliceResult protocol_corvalune1Client::queueText(const std::string &text, stateFn next) {
    m_outPos = reinterpret_cast<const uint8_t *>(text.data());
    m_outRemaining = static_cast<int>(text.size());
    bandwidth::add(bandwidth::v1ClientSent, text.size());
    m_state = &protocol_corvalune1Client::state_SendBuffer;
    m_nextState = next;
    return waitForWriting();
}

// ---- attaching

timeSliceResult protocol_corvalune1Client::state_AttachToStream() {
    timeSliceResult refusal;
    if (!attachToStream(refusal))
        return refusal;

    if (m_wantMetadata)
        m_wantMetadata = mapGetBool(m_headers, "icy-metadata", false);
    m_metaInterval = gConfig.metainterval();
    if (m_metaInterval < 256)
        m_metaInterval = 256;

    buildOkHead();
    if (debug())
        logDebug(m_logPrefix + "Sending [" + m_headerText + "]");
    const timeSliceResult result = queueText(m_headerText, &protocol_corvalune1Client::state_InitiateStream);

    if (logClients()) {
        if (m_lowerAgent.compare(0, sizeof(messageSenderAgent) - 1, messageSenderAgent) == 0)
            noteServiceMessage(m_lowerAgent);
        else if (m_lowerAgent != metadataPullerAgent)
            logInfo(m_logPrefix + "Corvalune 1 client connection accepted. User-Agent: `" + m_userAgent +
                    "', UID: " + u64(uid()));
    }
    return result;
}

void protocol_corvalune1Client::noteServiceMessage(const std::string &lowerAgent) {
    const std::size_t marker = lowerAgent.find(messageMarker);
    if (marker == std::string::npos)
        return;
    std::string message = m_userAgent.substr(marker + sizeof(messageMarker) - 1);
    const std::size_t close = message.rfind(']');
    if (close != std::string::npos)
        message.erase(close);
    // The text comes from the network: no control byte may reach the log or the pages.
    message = httpRequest::logSafeText(message);
    logWarn("[MESSAGE sid=" + u64(m_streamID) + "] " + message);
    m_quietClose = true;
    m_stream->setMessage(message);
}

void protocol_corvalune1Client::buildOkHead() {
    const streamData::streamInfo info = streamSnapshot();
    corvalune1Response::headValues v;
    v.httpForm = m_httpForm;
    v.streamName = info.m_streamName;
    v.genre = info.m_streamGenre;
    v.url = info.m_streamURL;
    v.contentType = info.m_contentType;
    v.publicFlag = (isCorvaluneAgent(m_lowerAgent) && !info.m_allowPublicRelay) ? false : info.m_streamPublic;
    v.metadata = m_wantMetadata;
    v.metaInterval = m_metaInterval;
    v.bitrate = info.m_streamBitrate;
    m_headerText = corvalune1Response::okHead(v);
}

timeSliceResult protocol_corvalune1Client::streamNotAvailable(bool streamExists) {
    m_headerText = corvalune1Response::unavailable(m_httpForm);
    return refuseUnavailable(1, streamExists, queueText(m_headerText, &protocol_corvalune1Client::state_Close));
}

timeSliceResult protocol_corvalune1Client::rejectOrRedirect(int kind, const std::string &url) {
    const std::string target = metadata::withHttpScheme(url);
    if (kind == 0) {
        m_headerText = corvalune1Response::serverFull(m_httpForm);
        return finishRejection(1, kind, target, queueText(m_headerText, &protocol_corvalune1Client::state_Close));
    }
    m_redirectText = corvalune1Response::redirect(target);
    return finishRejection(1, kind, target, queueText(m_redirectText, &protocol_corvalune1Client::state_Close));
}

// ---- title blocks

std::vector<uint8_t> protocol_corvalune1Client::nextMetadataBlock(const std::string &text) {
    std::vector<uint8_t> block = icyMetadataBlock::forTitle(text, m_lastMetadata);
    m_lastMetadata = text;
    m_bytesSinceMetadata = 0;
    bandwidth::add(bandwidth::v1ClientSent, block.size());
    return block;
}

void protocol_corvalune1Client::noteTitleSent(const std::string &text) {
    if (text == m_sentTitle)
        return;
    if (!m_sentTitle.empty())
        logW3C();
    m_sentTitle = text;
}

void protocol_corvalune1Client::sendMetadata(const std::string &text) {
    m_metadataBlock = nextMetadataBlock(text);
    noteTitleSent(text);
    m_outPos = m_metadataBlock.data();
    m_outRemaining = static_cast<int>(m_metadataBlock.size());
    m_state = &protocol_corvalune1Client::state_SendBuffer;
}

// ---- audio

timeSliceResult protocol_corvalune1Client::state_InitiateStream() {
    if (debug())
        logDebug(m_logPrefix + "state_InitiateStream");
    if (m_lowerAgent == metadataPullerAgent) {
        // The puller never reads audio: it gets the title a new player would start with.
        m_readPos = m_stream->getClientStartPositionV1();
        const std::string text = v1MetadataAtReadPos();
        sendMetadata(text);
        m_nextState = &protocol_corvalune1Client::state_Close;
        logInfo(m_logPrefix + "Corvalune Metadata Puller request processed [Bytes: " + u64(m_metadataBlock.size()) +
                "]");
        if (debug())
            logDebug(m_logPrefix + "Sent [" + httpRequest::logSafeText(text) + "]");
        m_quietClose = true;
        return timeSliceResult::again();
    }
    m_bytesSinceMetadata = 0;
    resetReadPtr();
    m_liveEdge.batch = listenerSteps::liveEdgeBatchFor(streamSnapshot().m_streamBitrate, m_stream->v1Ring().size());
    m_introData = m_stream->introFile().data();
    m_introPos = 0;
    m_state = (m_introData && !m_introData->empty()) ? &protocol_corvalune1Client::state_SendIntro
                                                     : &protocol_corvalune1Client::state_Stream;
    resetW3CCounters();
    return timeSliceResult::again();
}

uint32_t protocol_corvalune1Client::resetReadPtr() {
    // Requires: the batch is empty (it is sent whole before the listener leaves the ring).
    m_readPos = m_stream->getClientStartPositionV1();
    return m_stream->v1Ring().available(m_readPos);
}

void protocol_corvalune1Client::resetW3CCounters() {
    m_w3cBytes = 0;
    m_w3cStartTime = ::time(nullptr);
}

std::string protocol_corvalune1Client::v1MetadataAtReadPos() { return m_stream->getV1MetadataAt(m_readPos).text; }

void protocol_corvalune1Client::logW3C() {
    if (!gConfig.w3cenable())
        return;
    const long long seconds = static_cast<long long>(::time(nullptr) - m_w3cStartTime);
    const int rate = seconds > 0 ? static_cast<int>(m_w3cBytes * 8 / static_cast<uint64_t>(seconds)) : 0;
    w3cLog::log(m_streamID, m_address, m_hostName, titleOf(m_sentTitle), m_userAgent, m_w3cBytes, seconds, rate);
    resetW3CCounters();
}

void protocol_corvalune1Client::checkInactivity(time_t now) const {
    listenerSteps::failIfInactive(inactivityLimit(), m_lastActivity, now, debug() && !m_quietClose, m_logPrefix);
}

std::size_t protocol_corvalune1Client::cutAtMetadataBoundary(std::size_t n) const {
    if (!m_wantMetadata)
        return n;
    const std::size_t left = static_cast<uint32_t>(m_metaInterval) - m_bytesSinceMetadata;
    return n < left ? n : left;
}

void protocol_corvalune1Client::countSent(std::size_t audioBytes, time_t now) {
    bandwidth::add(bandwidth::v1ClientSent, audioBytes);
    m_w3cBytes += audioBytes;
    m_totalBytes += audioBytes;
    m_lastActivity = now;
}

std::size_t protocol_corvalune1Client::sendAudio(const uint8_t *data, std::size_t n) {
    return listenerSteps::sendStreamBytes(m_socket.get(), data, n, debug() && !m_quietClose, m_logPrefix);
}

timeSliceResult protocol_corvalune1Client::sendFileData(const std::vector<uint8_t> &data, std::size_t &pos,
                                                        stateFn self) {
    if (atMetadataBoundary()) {
        sendMetadata(emptyTitle);
        m_nextState = self;
        return waitForWriting();
    }
    const time_t now = ::time(nullptr);
    checkInactivity(now);
    const std::size_t sent = sendAudio(data.data() + pos, cutAtMetadataBoundary(data.size() - pos));
    if (sent == 0)
        return waitForWritingUntilTimeout(now);
    countSent(sent, now);
    m_bytesSinceMetadata += static_cast<uint32_t>(sent);
    pos += sent;
    return waitForWriting();
}

timeSliceResult protocol_corvalune1Client::state_SendIntro() {
    m_signalPipe.consume();
    if (!m_introData || m_introPos >= m_introData->size()) {
        m_introData.reset();
        m_state = &protocol_corvalune1Client::state_Stream;
        resetReadPtr();
        return timeSliceResult::again();
    }
    return sendFileData(*m_introData, m_introPos, &protocol_corvalune1Client::state_SendIntro);
}

timeSliceResult protocol_corvalune1Client::state_SendBackupFile() {
    m_signalPipe.consume();
    if (streamData::isSourceConnected(m_stream)) {
        m_backupData.reset();
        resetReadPtr();
        m_state = &protocol_corvalune1Client::state_Stream;
        return timeSliceResult::again();
    }
    if (!m_backupData || m_backupPos >= m_backupData->size()) {
        m_backupData = m_stream->backupFile().data();
        m_backupPos = 0;
        if (!m_backupData || m_backupData->empty()) {
            m_backupData.reset();
            resetReadPtr();
            m_state = &protocol_corvalune1Client::state_Stream;
        }
        return timeSliceResult::again();
    }
    return sendFileData(*m_backupData, m_backupPos, &protocol_corvalune1Client::state_SendBackupFile);
}

timeSliceResult protocol_corvalune1Client::sendBatch() {
    const time_t now = ::time(nullptr);
    checkInactivity(now);
    const std::size_t sent = listenerSteps::sendBatchBytes(m_socket.get(), m_batch, m_batch.sendable(),
                                                           debug() && !m_quietClose, m_logPrefix);
    if (sent == 0)
        return waitForWritingUntilTimeout(now);
    countSent(m_batch.take(sent), now);
    std::string title;
    if (m_batch.passedTitleChange(title))
        noteTitleSent(title);
    // All of it taken at the live edge: go on to the wait at once rather than a pass later. A listener still
    // catching up lets the others of its runner have their turn first.
    if (m_batch.empty() && completeBatchBytes() == 0)
        return timeSliceResult::again();
    return waitForWriting();
}

std::size_t protocol_corvalune1Client::completeBatchBytes() const {
    return listenerSteps::completeBatchBytes(m_stream->v1Ring(), m_readPos, m_liveEdge.batch, batchAudioBytes,
                                             m_liveEdge.phase);
}

void protocol_corvalune1Client::fillBatch(std::size_t maxAudio) {
    m_batch.clear();
    const ringBuffer &ring = m_stream->v1Ring();
    while (m_batch.audioAppended() < maxAudio) {
        if (atMetadataBoundary()) {
            const std::string text = v1MetadataAtReadPos();
            const bool change = text != m_lastMetadata;
            m_batch.appendMetadata(nextMetadataBlock(text), change ? &text : nullptr);
            continue;
        }
        const std::size_t room = cutAtMetadataBoundary(maxAudio - m_batch.audioAppended());
        // A reader the writer has overtaken is moved on to where a new player would start. The audio is sent from
        // the ring's shared copy of its block, so a caught-up listener holds no audio of its own.
        ringBuffer::sharedRead got = ring.readShared(m_readPos, room, m_liveEdge.batch);
        if (got.length == 0)
            break;
        m_bytesSinceMetadata += static_cast<uint32_t>(got.length);
        m_batch.appendAudio(std::move(got.block), got.data, got.length);
    }
}

timeSliceResult protocol_corvalune1Client::state_Stream() {
    // A listener at the live edge is called before its batch is due when its socket reports the peer's end (the
    // runner watches it meanwhile): it looks at the peer and, unless that has gone, keeps waiting for its wake-up or
    // deadline, so that it sends a batch rather than the few bytes that just arrived.
    if (m_liveEdge.waiting())
        return m_liveEdge.wait(m_signalPipe);
    m_signalPipe.consume();
    if (!m_batch.empty())
        return sendBatch();
    checkInactivity(::time(nullptr));
    // Until it first waits at the live edge a listener takes whatever there is: its first audio comes at once.
    std::size_t want = m_liveEdge.caughtUp ? completeBatchBytes() : batchAudioBytes;
    if (m_liveEdge.takeExpired() && want == 0)
        want = batchAudioBytes; // the deadline passed: whatever has come
    if (want > 0) {
        fillBatch(want);
        if (!m_batch.empty())
            return sendBatch();
    }
    if (!streamData::isSourceConnected(m_stream)) {
        m_backupData = m_stream->backupFile().data();
        m_backupPos = 0;
        if (m_backupData && !m_backupData->empty()) {
            m_state = &protocol_corvalune1Client::state_SendBackupFile;
            return timeSliceResult::again();
        }
        m_backupData.reset();
    }
    // A wake-up since the consume above stays pending: it stands for a multiple passed after the look at the ring.
    // At the live edge a wake-up per source write would cost a send per few hundred bytes: wait for the next
    // multiple of the batch, and bound the delay that adds with a timeout.
    if (!m_liveEdge.joined) {
        // Once in, the listener stays among the stream's batch waiters: it is woken at every multiple.
        m_liveEdge.phase = m_stream->waitForV1Batches(m_signalPipe, m_readPos, m_liveEdge.batch, waitSet::anyPhase);
        m_liveEdge.joined = true;
    }
    // The inactivity limit is checked at each deadline.
    return m_liveEdge.begin(m_signalPipe, m_socket.get());
}
