/*
 * Feeds one local stream from a v2 upstream that sends its data as framed packets. state_Initial
 * turns the response head into a stream configuration and creates the stream; from then on
 * state_GetPacket collects one frame in m_recvBuffer and state_StreamData passes it on by type, in
 * a loop closed by nextPacket. Replies leave through state_SendBuffer, which goes on to the step
 * kept in m_nextState. That member also serves the packet loop, so a step that sets m_state to a
 * reading or sending step has to set m_nextState with it.
 */
#include "source/protocol_relay_tess.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "net/bandwidth.h"
#include "net/tessFrame.h"
#include "source/engineLog.h"
#include "source/relayPullerSteps.h"
#include "source/relayResponse.h"
#include "source/sourceRules.h"
#include "stream/streamData.h"
#include "stream/streamInfo.h"
#include "util/logSafeText.h"
#include "util/stringUtil.h"

namespace tessRelayRules {

std::string contentType(const std::map<std::string, std::string> &headers) {
    // The class type is read as hexadecimal; a missing header gives 0.
    const unsigned long classType = std::strtoul(mapGet(headers, "tessaran-class-type", "").c_str(), nullptr, 16);
    const std::string named =
        classType <= 0xFFFF ? sourceRules::mimeTypeForDataType(static_cast<uint16_t>(classType)) : "";
    // The class type wins when a mime type is known for it; otherwise the plain content-type
    // header is used, which may be empty too.
    return named.empty() ? mapGet(headers, "content-type", "") : named;
}

// Fills the packet size and bitrates from the head. On false, error holds the reason and settings
// may be partly filled, so the caller must not go on with them.
bool takeHead(const std::map<std::string, std::string> &headers, tessStreamConfig &settings, std::string &error) {
    const std::string maxMsg = mapGet(headers, "tessaran-max-msg", "");
    if (maxMsg.empty()) {
        error = "Missing Tessaran-Max-Msg header";
        return false;
    }
    const int maxPayload = stringUtil::stoi(maxMsg);
    // Checked before the value is stored, because this size later bounds the frames that are read
    // and the replies that are formed.
    if (maxPayload < 1 || maxPayload > static_cast<int>(tessFrame::MAX_PAYLOAD)) {
        error = "Bad Tessaran-Max-Msg value " + std::to_string(maxPayload);
        return false;
    }
    settings.maxPayloadSize = static_cast<uint32_t>(maxPayload);
    settings.avgBitrate = stringUtil::stoi(mapGet(headers, "tessaran-avg-bitrate", "0"));
    settings.maxBitrate = stringUtil::stoi(mapGet(headers, "tessaran-max-bitrate", "0"));
    const int bitrate = stringUtil::stoi(mapGet(headers, "tessaran-bitrate", "0"));
    // 0 is an unstated rate (an upstream whose own source named none): unknown, as a v1 source's missing
    // icy-br, and so never over a limit. A stated combined rate stands for both, and is checked as they are.
    if (bitrate != 0)
        settings.avgBitrate = settings.maxBitrate = bitrate;
    // The combined rate is already copied by now, so a negative one is caught here too and
    // reported as a bad average. With average 128000, maximum 160000 and no combined rate, both
    // values stay as they are.
    if (settings.avgBitrate < 0) {
        error = "Bad avg bitrate specified (" + std::to_string(settings.avgBitrate) + ")";
        return false;
    } else if (settings.maxBitrate < 0) {
        error = "Bad max bitrate specified (" + std::to_string(settings.maxBitrate) + ")";
        return false;
    }
    return true;
}

} // namespace tessRelayRules

namespace {

const char kAgentPrefix[] = "Tessaran/2.1 ";
constexpr int maxFramesInARow = 16;

} // namespace

protocol_relay_tess::protocol_relay_tess(socketHandle socket, const config::streamConfig &record,
                                         const std::string &host, const std::string &address, int port,
                                         const std::string &path, const std::map<std::string, std::string> &headers,
                                         int lostBitrate, const std::string &lostContentType, bool backupMode)
    : m_socket(std::move(socket)), m_streamConfig(record), m_host(host), m_address(address), m_port(port), m_path(path),
      m_headers(headers), m_backupMode(backupMode), m_lostSourceBitrate(lostBitrate),
      m_lostSourceContentType(lostContentType), m_sendBuffer(new uint8_t[tessFrame::MAX_FRAME]),
      m_lastActivity(::time(nullptr)), m_state(&protocol_relay_tess::state_Initial),
      m_nextState(&protocol_relay_tess::state_Initial) {
    m_logPrefix = relayResponse::logPrefix(m_backupMode ? "[BACKUP " : "[RELAY ", m_host, m_port,
                                           m_path.empty() ? "/" : m_path, sid());
    if (debug()) {
        engineLog::debug(m_logPrefix + "protocol_relay_tess");
    }
}

protocol_relay_tess::~protocol_relay_tess() {
    logState("~protocol_relay_tess");
    logState("cleanup");
    releaseStream();
}

bool protocol_relay_tess::debug() const { return gConfig.relaytessdebug(); }

void protocol_relay_tess::logState(const char *stateName) const {
    if (debug()) {
        engineLog::debug(m_logPrefix + stateName);
    }
}

int protocol_relay_tess::inactivityTimeout() const { return gConfig.streamAutoDumpTime(sid()); }

// The higher of the two rates is the one compared with the limit and with a lost source: 128000
// average and 160000 maximum count as 160000.
int protocol_relay_tess::rate() const { return std::max(m_tessConfig.avgBitrate, m_tessConfig.maxBitrate); }

timeSliceResult protocol_relay_tess::timeSlice() {
    return relayPullerSteps::pullerStep(*this, m_stream, m_backupMode, m_state, &protocol_relay_tess::state_Fail);
}

// Forms the reply and lets state_SendBuffer run before next. There is one send buffer, so a second
// reply must not be formed until the first is gone; this holds because next starts only after the
// last byte.
timeSliceResult protocol_relay_tess::sendMessageAndGo(const std::string &text, uint16_t type, state_t next) {
    const std::size_t size = tessPackets::formReply(text, type, m_tessConfig.maxPayloadSize, m_sendBuffer.get());
    m_sendPos = m_sendBuffer.get();
    m_sendRemaining = static_cast<int>(size);
    // Counted in full when the reply is queued, not as its bytes leave.
    bandwidth::add(bandwidth::v2RelaySent, size);
    m_state = &protocol_relay_tess::state_SendBuffer;
    m_nextState = next;
    return timeSliceResult::waitWrite(m_socket.get(), 0);
}

timeSliceResult protocol_relay_tess::refuse(const std::string &logText, const std::string &reply) {
    engineLog::error(m_logPrefix + logText);
    // The connection closes after the reply, without a new connector being started from here.
    return sendMessageAndGo(reply, tessFrame::MSG_BITRATE, &protocol_relay_tess::state_CloseConnection);
}

timeSliceResult protocol_relay_tess::state_Initial() {
    m_lastActivity = ::time(nullptr);
    m_tessConfig.mimeType = tessRelayRules::contentType(m_headers);
    // A head without a usable type or packet size throws and gets no reply, while a source that is
    // well formed but unsuitable is refused with a NAK.
    if (m_tessConfig.mimeType.empty()) {
        throw std::runtime_error(m_logPrefix + "No mime-type specified.");
    }
    // An empty lost type means it is unknown, and then the comparison is skipped.
    if (m_backupMode && !m_lostSourceContentType.empty() && m_lostSourceContentType != m_tessConfig.mimeType) {
        return refuse("Backup source rejected. The content type does not match the original stream source - "
                      "detected `" +
                          logSafe::text(m_tessConfig.mimeType) + "' instead of `" + m_lostSourceContentType + "'.",
                      "NAK:Unsupported mime type");
    }
    std::string error;
    if (!tessRelayRules::takeHead(m_headers, m_tessConfig, error)) {
        throw std::runtime_error(m_logPrefix + error);
    }
    // Has to follow takeHead, which fills the values behind rate(). The rates must match exactly;
    // a lost rate of 0 is unknown and accepts any.
    if (m_backupMode && m_lostSourceBitrate > 0 && m_lostSourceBitrate != rate()) {
        return refuse("Backup source rejected. The bitrate does not match the original stream source - detected " +
                          std::to_string(rate()) + "bps instead of " + std::to_string(m_lostSourceBitrate) + "bps.",
                      "NAK:Bit Rate Error");
    }
    const int limit = sourceRules::bitrateLimit(sid());
    // A source exactly at the limit passes, and so does one with an unstated rate, as rate() is
    // then 0.
    if (limit >= 1 && limit < rate()) {
        return refuse(std::string(m_backupMode ? "Backup" : "Relay") + " source rejected. Only bitrates up to " +
                          std::to_string(limit) + "bps are allowed - detected " + std::to_string(rate()) + "bps.",
                      "NAK:Bit Rate Error");
    }
    m_tessConfig.desiredBufferSize = 0;
    m_tessConfig.minimumBufferSize = 0;
    m_tessConfig.icyName = mapGet(m_headers, "tessaran-title", "");
    m_tessConfig.icyGenre = mapGet(m_headers, "tessaran-genre", "Misc");
    m_tessConfig.icyURL = mapGet(m_headers, "tessaran-url", "");
    m_tessConfig.icyPub = m_streamConfig.m_allowPublicRelay ? 1 : 0;

    const config::urlObj &relay = m_streamConfig.m_relayUrl;
    m_stream =
        streamData::createStreamV2(m_logPrefix, static_cast<streamData::streamID_t>(sid()), std::string(),
                                   relayPullerSteps::currentAuthhash(sid()), m_tessConfig, relay.server(), relay.port(),
                                   relayPullerSteps::listenerUrl(m_streamConfig), relay.url(),
                                   m_streamConfig.m_backupUrl.url(), m_streamConfig.m_maxStreamUser,
                                   m_streamConfig.m_maxStreamBitrate, m_streamConfig.m_allowPublicRelay, m_backupMode);
    if (!m_stream) {
        throw std::runtime_error(m_logPrefix + "Could not create " + mode() + " connection.");
    }
    // The stream is given the descriptor only; m_socket stays the owner.
    m_stream->setSourceSocket(m_socket.get());
    storeSourceAgent("icy-notice2");
    storeSourceAgent("server");
    if (debug()) {
        engineLog::debug(m_logPrefix + "Stream configuration [\n" +
                         tessPackets::formatStreamConfiguration(m_tessConfig) + "\n]");
    }
    engineLog::info(m_logPrefix + "Connected to Corvalune 2 source " + mode() + ".");
    m_state = &protocol_relay_tess::state_StreamDataGet;
    if (m_backupMode) {
        relayPullerSteps::restoreRelayBeside(m_streamConfig);
    }
    return timeSliceResult::again();
}

void protocol_relay_tess::storeSourceAgent(const char *header) {
    std::string value = mapGet(m_headers, header, "");
    if (value.empty()) {
        return;
    }
    value = value.substr(0, value.find("<BR>"));
    // Strips the leading protocol name: "Tessaran/2.1 Abc" is stored as "Abc". The sizeof counts
    // the closing zero, hence the minus one.
    if (value.compare(0, sizeof(kAgentPrefix) - 1, kAgentPrefix) == 0) {
        value = value.substr(sizeof(kAgentPrefix) - 1);
    }
    m_stream->setSourceAgent(value, true);
}

timeSliceResult protocol_relay_tess::state_StreamDataGet() {
    logState("state_StreamDataGet");
    // This step also follows a NAK, when the refused frame is still in the buffer; it must go
    // before the next one is read.
    m_recvBuffer.clear();
    m_state = &protocol_relay_tess::state_GetPacket;
    m_nextState = &protocol_relay_tess::state_StreamData;
    return timeSliceResult::waitRead(m_socket.get(), inactivityTimeout());
}

// Clears the received frame, so a caller must be done with m_recvBuffer before calling this.
timeSliceResult protocol_relay_tess::nextPacket() {
    m_recvBuffer.clear();
    m_nextState = &protocol_relay_tess::state_StreamData;
    m_state = &protocol_relay_tess::state_GetPacket;
    // Frames that are already there are read at once, a few at a time so that the other connections of the
    // thread keep their turn.
    if (++m_framesInARow < maxFramesInARow) {
        return timeSliceResult::again();
    }
    // The sixteenth frame in a row lands here; if more data is already waiting, the socket is
    // readable and the loop goes on in the next pass.
    m_framesInARow = 0;
    return timeSliceResult::waitRead(m_socket.get(), inactivityTimeout());
}

timeSliceResult protocol_relay_tess::state_GetPacket() {
    tessPackets::readRules rules;
    // The rules are built anew for each call, so a changed timeout or debug setting takes effect
    // on a running connection.
    rules.maxPayload = m_tessConfig.maxPayloadSize;
    rules.inactivityTimeout = inactivityTimeout();
    rules.debug = debug();
    rules.bandwidthCounter = bandwidth::v2RelayRecv;
    rules.tooLargeLabel = "TESS";
    rules.resyncOnSyncByteOnly = true;
    int waitSeconds = 0;
    switch (tessPackets::readFrame(m_socket.get(), m_recvBuffer, m_lastActivity, rules, m_logPrefix, waitSeconds)) {
    case tessPackets::readOutcome::complete:
        m_state = m_nextState;
        return timeSliceResult::again();
    case tessPackets::readOutcome::wouldBlock:
        // The partial frame stays in m_recvBuffer for the next call. The count starts over because
        // waiting already gives the other connections their turn.
        m_framesInARow = 0;
        return timeSliceResult::waitRead(m_socket.get(), waitSeconds);
    case tessPackets::readOutcome::peerClosed:
        break;
    }
    // A relay whose stream is still configured goes to the backup; handOffToBackup takes the front
    // of that list, so it must not be empty.
    if (!m_backupMode && !m_endHandled && !gConfig.getStreamConfig(sid()).empty()) {
        return handOffToBackup();
    }
    tessPackets::failPeerClosed(debug(), m_logPrefix);
}

timeSliceResult protocol_relay_tess::handOffToBackup() {
    // Set so that the later release logs no disconnect line for an end that was handed on.
    m_endHandled = true;
    relayPullerSteps::handOffToBackup(m_stream, m_logPrefix, "Corvalune 2 source",
                                      gConfig.getStreamConfig(sid()).front(), rate(), m_tessConfig.mimeType);
    return timeSliceResult::finished();
}

timeSliceResult protocol_relay_tess::state_StreamData() {
    const uint16_t type = tessPackets::frameType(m_recvBuffer);
    // These two kinds may be spread over several frames and are put together first; the other
    // known kinds go to the stream frame by frame.
    if (tessFrame::isCacheableMetadata(type) || tessFrame::isAlbumArt(type)) {
        if (debug()) {
            engineLog::debug(m_logPrefix + "Cacheable metadata");
        }
        takeFragment(type);
        return nextPacket();
    }
    if (tessFrame::isPassThroughMetadata(type)) {
        if (debug()) {
            engineLog::debug(m_logPrefix + "Pass thru metadata");
        }
        m_stream->writeV2PacketsExt(m_recvBuffer);
        return nextPacket();
    }
    if (tessFrame::isData(type)) {
        m_stream->writeV2Data(m_recvBuffer);
        return nextPacket();
    }
    engineLog::error(m_logPrefix + "Unknown or out of sequence packet " + std::to_string(type));
    // Unknown types below 0x2000, apart from MSG_FILE_DATA, are answered with a NAK that carries
    // the same type. An unknown 0x1FFF gets a reply, an unknown 0x2000 is logged and skipped.
    // Neither ends the connection.
    if (type < 0x2000 && type != tessFrame::MSG_FILE_DATA) {
        return sendMessageAndGo("NAK:Unsupported packet type", type, &protocol_relay_tess::state_StreamDataGet);
    }
    return nextPacket();
}

// Adds one frame to the assembler and passes the message to the stream once its last missing piece
// is in. Bad fragments are logged and dropped, and the connection goes on.
void protocol_relay_tess::takeFragment(uint16_t type) {
    using assembly = tessPackets::metadataAssembler::result;
    const std::size_t length = tessPackets::payloadSize(m_recvBuffer);
    const assembly r = m_metadataAssembly.add(type, tessPackets::payload(m_recvBuffer), length);
    const std::string typeText = "Badly formed metadata packet type=" + std::to_string(type);
    if (r.outcome == assembly::tooSmall) {
        engineLog::error(m_logPrefix + typeText +
                         " content of packet is too small payloadsize=" + std::to_string(length));
        return;
    }
    if (r.outcome == assembly::badlyFormed) {
        engineLog::error(m_logPrefix + typeText + " id=" + std::to_string(r.id) + " span=" + std::to_string(r.span) +
                         " index=" + std::to_string(r.index));
        return;
    }
    // Warned about once per connection, so that an upstream which keeps leaving messages
    // unfinished does not fill the log. The current fragment is still handled below.
    if (r.dropped > 0 && !m_assemblyDropLogged) {
        m_assemblyDropLogged = true;
        engineLog::warn(m_logPrefix + "Too many unfinished metadata messages; dropping the oldest.");
    }
    if (r.outcome != assembly::complete) {
        return;
    }
    m_stream->addV2XmlMetadata(type, r.message);
    const bool metadata = tessFrame::isCacheableMetadata(type);
    if (debug()) {
        std::string text = m_logPrefix + "Got complete metadata message type=0x" + tessPackets::tosHex(type) + " [" +
                           std::to_string(r.message.size()) + " bytes]" + " id=" + std::to_string(r.id) +
                           " span=" + std::to_string(r.span);
        // Album art is logged by size alone; only metadata has its content written out.
        if (metadata) {
            text += " content=" + logSafe::text(std::string(r.message.begin(), r.message.end()));
        }
        engineLog::info(text);
    } else if (metadata) {
        streamData::streamInfo info;
        streamData::streamExtraInfo extra;
        // Read back after addV2XmlMetadata, so the line shows the song the stream now holds and
        // not the raw message.
        streamData::getStreamInfo(static_cast<streamData::streamID_t>(sid()), info, extra);
        engineLog::info(m_logPrefix + "Title update [" + logSafe::text(info.m_currentSong) + "]");
    }
}

timeSliceResult protocol_relay_tess::state_SendBuffer() {
    logState("state_SendBuffer");
    timeSliceResult wait;
    // False means that bytes are left: wait then says what to wait for, and this step runs again
    // with the same position and count.
    if (!sendRestOrWait(m_socket.get(), m_sendPos, m_sendRemaining, m_lastActivity, m_logPrefix, wait)) {
        return wait;
    }
    m_state = m_nextState;
    return timeSliceResult::again();
}

timeSliceResult protocol_relay_tess::state_CloseConnection() {
    logState("state_CloseConnection");
    return timeSliceResult::finished();
}

timeSliceResult protocol_relay_tess::state_Fail() {
    logState("state_Fail");
    // The stream goes first; the new connector then sets the relay state again.
    releaseStream();
    // Passes on the rate and type of this source, so that a backup can be checked against them.
    relayPullerSteps::startNextConnector(m_streamConfig, m_backupMode, rate(), m_tessConfig.mimeType, true);
    return timeSliceResult::finished();
}

void protocol_relay_tess::releaseStream() {
    // After state_Fail the destructor calls this once more, so a repeated release has to be
    // harmless.
    relayPullerSteps::giveStreamBack(m_stream, m_socket.get(), m_logPrefix, "Corvalune 2 source", mode(), m_endHandled);
}
