#include "source/protocol_corvaluneSource.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <sys/socket.h>

#include "config/config.h"
#include "config/responseTexts.h"
#include "config/versionInfo.h"
#include "net/bandwidth.h"
#include "net/threadedRunner.h"
#include "runtime/logger.h"
#include "source/engineLog.h"
#include "source/relayResponse.h"
#include "source/sourceFactories.h"
#include "source/sourceRules.h"
#include "stream/streamData.h"
#include "util/constantTime.h"
#include "util/logSafeText.h"
#include "util/socketOps.h"
#include "util/stringUtil.h"
#include "util/urlUtils.h"

namespace corvaluneSourceRules {

namespace {

// Values an encoder may leave empty, by key as sent (case-sensitive).
const char *emptyValueDefault(const std::string &key) {
    // Encoders in wide use send an empty icy-aim; refusing it would turn them away for a field nobody needs.
    if (key == "icy-irc" || key == "icy-vek" || key == "icy-aim") {
        return "N/A";
    }
    if (key == "icy-icq") {
        return "0";
    }
    if (key == "icy-genre") {
        return "Misc";
    }
    return nullptr;
}

headerLine refusedLine(const std::string &stripped) {
    headerLine h;
    h.stripped = stripped;
    return h;
}

} // namespace

std::size_t streamIdForPort(const streamConfigMap &configs, int listeningPort, bool streamsOwnPort) {
    for (const auto &entry : configs) {
        const int port = entry.second.m_portLegacy;
        if (port != -1 && port == listeningPort) {
            return entry.first;
        }
    }
    return streamsOwnPort ? 0 : 1;
}

passwordVerdict checkPassword(const std::string &line, const std::string &expected) {
    passwordVerdict verdict;
    if (line.empty()) {
        verdict.emptyLine = true;
        return verdict;
    }
    // Without a configured password nobody may feed the stream: "" and "user:" must not match it.
    const bool passwordSet = !expected.empty();
    if (passwordSet && constantTimeEquals(line, expected)) {
        verdict.accepted = true;
        return verdict;
    }
    const std::string::size_type colon = line.find(':');
    if (colon == std::string::npos) {
        return verdict;
    }
    verdict.userName = line.substr(0, colon);
    verdict.accepted = passwordSet && constantTimeEquals(line.substr(colon + 1), expected);
    return verdict;
}

std::string deniedText(const passwordVerdict &verdict) {
    std::string text = "Corvalune 1 source connection denied";
    if (!verdict.userName.empty()) {
        text += " for user (" + verdict.userName + ")";
    }
    return text + ". " + (verdict.emptyLine ? "Empty password not allowed." : "Bad password.");
}

headerLine parseHeaderLine(const std::string &line, bool titleFormatSet, bool urlFormatSet) {
    const std::string stripped = stripWhitespace(line);
    if (stripped.empty()) {
        headerLine end;
        end.result = headerLine::endOfHeaders;
        return end;
    }
    std::string key;
    std::string value;
    const std::string::size_type colon = stripped.find(':');
    if (colon == std::string::npos) {
        if (stripped != "icy-name" && stripped != "icy-url") {
            return refusedLine(stripped);
        }
        key = value = stripped;
    } else {
        key = stripWhitespace(stripped.substr(0, colon));
        value = stripWhitespace(stripped.substr(colon + 1));
    }
    if (key.empty()) {
        return refusedLine(stripped);
    }
    if (value.empty()) {
        const char *fallback = emptyValueDefault(key);
        const bool formatted = (key == "icy-name" && titleFormatSet) || (key == "icy-url" && urlFormatSet);
        if (!fallback && !formatted) {
            return refusedLine(stripped);
        }
        value = fallback ? fallback : "";
    }
    headerLine h;
    h.result = headerLine::stored;
    h.key = stringUtil::toLower(key);
    h.value = value;
    h.stripped = stripped;
    return h;
}

std::string applyFormat(const std::string &format, const std::string &value) {
    std::string result = format;
    const std::string::size_type mark = result.find("%s");
    if (mark != std::string::npos) {
        result.replace(mark, 2, value);
    }
    return result;
}

long long detectedBitrate(const headerMap &headers) {
    return static_cast<long long>(mapGetInt(headers, "icy-br", 0)) * 1000;
}

} // namespace corvaluneSourceRules

namespace {

using namespace corvaluneSourceRules;

constexpr std::size_t audioReceiveSize = 32768;
// A fast encoder must not hold its network thread: after this many receives the slice ends and the other
// connections of the thread get their turn (the socket is still readable, so the next pass comes at once).
constexpr int maxReceivesPerSlice = 16;
// An encoder that writes small pieces many times a second is read at every second look of the runner: each read
// costs a receive and the acknowledgement it sends back; with many streams those cost more than the sends to their
// listeners. Listeners at the live edge wait for about a second of audio, and new ones begin behind the newest byte,
// so 100 ms more is unseen.
constexpr unsigned smallWriteLooks = 2;
// Less than 4 KB per look (about 650 kbit/s) since the last wait makes a small writer. Larger writes are read as
// they come, so that each begins a place where readers start.
constexpr std::size_t smallWrites = 4096 * smallWriteLooks;
// libshout's encoders open each connection with this line (then an icy-name line and a blank line), and connect
// again with the password: a probe, answered as a bad password, that is no failed login.
constexpr char probeLine[] = "!POKE";

void logInfo(const std::string &text) { BRQ_logger::logger::log(BRQ_logger::makeInfoMessage(text)); }
void logError(const std::string &text) { BRQ_logger::logger::log(BRQ_logger::makeErrorMessage(text)); }
void logDebug(const std::string &text) { BRQ_logger::logger::log(BRQ_logger::makeDebugMessage(text)); }

bool sourceDebug() { return gConfig.corvalunesourcedebug(); }

urlUtils::url streamUrlFor(const configRecords::streamConfig *cfg) {
    urlUtils::url u;
    u.scheme = "http";
    u.port = std::to_string(publicPort.load());
    u.path = cfg ? cfg->m_urlPath : "/";
    return u;
}

} // namespace

protocol_corvaluneSource::protocol_corvaluneSource(socketHandle socket, const std::string &hostName,
                                                   const std::string &address, int port, int listeningPort,
                                                   const std::string &passwordLine, bool streamsOwnPort)
    : m_socket(std::move(socket)), m_srcHostName(hostName), m_srcAddress(address), m_srcPort(port),
      m_passwordLine(passwordLine), m_probe(passwordLine == probeLine),
      m_streamID(static_cast<uint32_t>(streamIdForPort(gConfig.getStreamConfigs(true), listeningPort, streamsOwnPort))),
      m_lastActivity(::time(nullptr)), m_state(&protocol_corvaluneSource::state_ConfirmPassword),
      m_nextState(&protocol_corvaluneSource::state_ConfirmPassword) {
    if (m_streamID == 0) {
        refusePortOfRemovedStream(listeningPort);
        return;
    }
    m_srcLogString = srcLogStringSid(m_srcAddress, m_srcPort, m_streamID);
}

// The port stays open until the next start; feeding another stream from it would put this encoder's programme on
// that stream's listeners.
void protocol_corvaluneSource::refusePortOfRemovedStream(int listeningPort) {
    m_srcLogString = srcLogString(m_srcAddress, m_srcPort);
    m_endHandled = true;
    const std::string text = "Source connection on port " + std::to_string(listeningPort) +
                             " refused: its stream was removed; the port closes at the next start.";
    if (m_probe) {
        logLoginLine(text, true);
        m_state = &protocol_corvaluneSource::state_CloseConnection;
        return;
    }
    if (m_refusal.note(m_srcAddress, m_srcLogString, "Stream removed"))
        logLoginLine(text, true);
    holdAnswer(&protocol_corvaluneSource::state_CloseConnection);
}

protocol_corvaluneSource::~protocol_corvaluneSource() {
    if (sourceDebug()) {
        logDebug(m_srcLogString + "~protocol_corvaluneSource");
    }
    if (m_stream) {
        streamData *stream = m_stream;
        m_stream = nullptr;
        streamData::streamSourceLost(m_srcLogString, stream);
    }
    m_socket.reset();
    if (!m_endHandled) {
        logInfo(m_srcLogString + "Corvalune 1 source disconnected.");
    }
}

timeSliceResult protocol_corvaluneSource::timeSlice() {
    if (streamKilled()) {
        return timeSliceResult::finished();
    }
    return (this->*m_state)();
}

bool protocol_corvaluneSource::streamKilled() const { return m_stream && m_stream->isKilled(); }

void protocol_corvaluneSource::logState(const char *stateName) const {
    if (sourceDebug()) {
        logDebug(m_srcLogString + stateName);
    }
}

void protocol_corvaluneSource::logLoginLine(const std::string &text, bool error) const {
    if (m_probe) {
        // A log watcher that bans addresses after failed logins must not ban the operator's own encoder.
        if (sourceDebug())
            logDebug(m_srcLogString + text);
    } else if (error) {
        logError(m_srcLogString + text);
    } else {
        logInfo(m_srcLogString + text);
    }
}

void protocol_corvaluneSource::logStart() const {
    logLoginLine("Corvalune 1 source connection starting.", false);
    logState("state_ConfirmPassword");
}

void protocol_corvaluneSource::rejectSource(const std::string &text) {
    m_endHandled = true;
    throw std::runtime_error(m_srcLogString + text);
}

timeSliceResult protocol_corvaluneSource::queueReply(const char *text, std::size_t length, state_t next) {
    m_outBuffer = text;
    m_outBufferSize = static_cast<int>(length);
    bandwidth::add(bandwidth::v1SourceSent, length);
    m_state = &protocol_corvaluneSource::state_SendBuffer;
    m_nextState = next;
    return timeSliceResult::waitWrite(m_socket.get(), 0);
}

timeSliceResult protocol_corvaluneSource::refuseLogin(const char *reason, const std::string &errorText,
                                                      const char *reply, std::size_t length) {
    m_endHandled = true;
    // A probe is no login: answered at once, and not held against the login that follows it.
    if (m_probe || m_refusal.note(m_srcAddress, m_srcLogString, reason)) {
        logStart();
        logLoginLine(errorText, true);
    }
    if (m_probe)
        return queueReply(reply, length, &protocol_corvaluneSource::state_CloseConnection);
    if (!m_refusal.dropped())
        queueReply(reply, length, &protocol_corvaluneSource::state_CloseConnection);
    return holdAnswer(&protocol_corvaluneSource::state_SendBuffer);
}

timeSliceResult protocol_corvaluneSource::refuseSecondSource() {
    m_endHandled = true;
    if (m_refusal.note(m_srcAddress, m_srcLogString, "Source already connected"))
        logError(m_srcLogString + "Source rejected. A source is already connected.");
    return holdAnswer(&protocol_corvaluneSource::state_CloseConnection);
}

timeSliceResult protocol_corvaluneSource::holdAnswer(state_t answer) {
    // A dropped refusal is held as long before its close, so that reconnecting at once gains nothing.
    m_heldState = m_refusal.dropped() ? &protocol_corvaluneSource::state_CloseConnection : answer;
    m_state = &protocol_corvaluneSource::state_HoldAnswer;
    return timeSliceResult::again();
}

timeSliceResult protocol_corvaluneSource::state_HoldAnswer() {
    timeSliceResult wait;
    if (!m_refusal.ready(wait, m_lastActivity))
        return wait;
    m_state = m_heldState;
    return timeSliceResult::again();
}

// Judged before the start is logged: an attempt refused and counted for an address refused a moment ago costs no
// line at all.
timeSliceResult protocol_corvaluneSource::state_ConfirmPassword() {
    if (!gConfig.streammovedurl(m_streamID).empty()) {
        return refuseLogin("Stream moved", "Source rejected. Stream is configured as having moved.",
                           responseTexts::streamMovedReply, responseTexts::streamMovedReplyLength);
    }
    if (!m_probe && m_refusal.dropIfBusy(m_srcAddress, m_srcLogString)) {
        m_endHandled = true;
        return holdAnswer(&protocol_corvaluneSource::state_CloseConnection);
    }
    const passwordVerdict verdict = checkPassword(m_passwordLine, sourceRules::expectedPassword(m_streamID));
    m_userName = verdict.userName;
    if (!verdict.accepted) {
        return refuseLogin(verdict.emptyLine ? "Empty password" : "Bad password", deniedText(verdict),
                           responseTexts::invalidPasswordReply, responseTexts::invalidPasswordReplyLength);
    }
    logStart();
    return queueReply(responseTexts::sourceAcceptedReply, responseTexts::sourceAcceptedReplyLength,
                      &protocol_corvaluneSource::state_GetIcyHeaders);
}

timeSliceResult protocol_corvaluneSource::state_SendBuffer() {
    logState("state_SendBuffer");
    timeSliceResult wait;
    if (!sendRestOrWait(m_socket.get(), m_outBuffer, m_outBufferSize, m_lastActivity, m_srcLogString, wait)) {
        return wait;
    }
    m_state = m_nextState;
    return timeSliceResult::again();
}

timeSliceResult protocol_corvaluneSource::state_GetIcyHeaders() {
    logState("state_GetIcyHeaders");
    m_state = &protocol_corvaluneSource::state_GetLine;
    m_nextState = &protocol_corvaluneSource::state_AnalyzeIcyHeaders;
    m_lineBuffer.clear();
    m_headDeadline = headDeadlineFromNow();
    return timeSliceResult::waitRead(m_socket.get(), secondsWithinHead(m_headDeadline, 0, m_srcLogString));
}

timeSliceResult protocol_corvaluneSource::state_GetLine() {
    logState("state_GetLine");
    timeSliceResult wait;
    if (!readHeadLineOrWait(m_socket.get(), m_lineBuffer, m_lastActivity, m_headDeadline, m_srcLogString, wait)) {
        return wait;
    }
    m_state = m_nextState;
    return timeSliceResult::again();
}

timeSliceResult protocol_corvaluneSource::state_AnalyzeIcyHeaders() {
    logState("state_AnalyzeIcyHeaders");
    const unsigned maxLines = gConfig.maxheaderlinecount();
    if (m_headers.size() >= maxLines) {
        rejectSource("Max icy header lines exceeded");
    }
    const headerLine h = parseHeaderLine(m_lineBuffer, !gConfig.titleformat().empty(), !gConfig.urlformat().empty());
    if (h.result == headerLine::endOfHeaders) {
        return finishHeaders();
    }
    if (h.result == headerLine::refused) {
        rejectSource("Corvalune 1 source connection rejected. Bad icy header string [" + h.stripped + "]");
    }
    m_headers[h.key] = h.value;
    m_state = &protocol_corvaluneSource::state_GetLine;
    m_lineBuffer.clear();
    return timeSliceResult::waitRead(m_socket.get(), secondsWithinHead(m_headDeadline, 0, m_srcLogString));
}

void protocol_corvaluneSource::applyFormats() {
    const std::string titleFormat = gConfig.titleformat();
    if (!titleFormat.empty()) {
        m_headers["icy-name"] = applyFormat(titleFormat, mapGet(m_headers, "icy-name", ""));
    }
    const std::string urlFormat = gConfig.urlformat();
    if (!urlFormat.empty()) {
        m_headers["icy-url"] = applyFormat(urlFormat, mapGet(m_headers, "icy-url", ""));
    }
}

void protocol_corvaluneSource::checkBitrate() {
    const int limit = sourceRules::bitrateLimit(m_streamID);
    const long long detected = detectedBitrate(m_headers);
    if (limit > 0 && detected > limit) {
        rejectSource("Source rejected. Only bitrates up to " + std::to_string(limit) + "bps are allowed - detected " +
                     std::to_string(detected) + "bps.");
    }
}

timeSliceResult protocol_corvaluneSource::finishHeaders() {
    applyFormats();
    if (sourceDebug()) {
        for (const auto &header : m_headers) {
            logDebug(m_srcLogString + "icy header [" + logSafe::text(header.first) + ":" +
                     logSafe::text(header.second) + "]");
        }
    }
    prepareAttach();
    m_attachWait.start();
    m_state = &protocol_corvaluneSource::state_AttachToStream;
    return state_AttachToStream();
}

void protocol_corvaluneSource::prepareAttach() {
    streamConfigMap configs = gConfig.getStreamConfigs(true);
    const auto found = configs.find(m_streamID);
    const bool configured = found != configs.end();
    m_streamUrl = streamUrlFor(configured ? &found->second : nullptr);
    if (!configured && gConfig.requirestreamconfigs()) {
        rejectSource("Source rejected. Stream " + std::to_string(m_streamID) + " must be defined in config file");
    }
    checkBitrate();
    m_streamConfig = configs[m_streamID]; // the default record when not configured
}

timeSliceResult protocol_corvaluneSource::state_AttachToStream() {
    logState("state_AttachToStream");
    if (m_attachWait.newcomerGone(m_socket.get()))
        return timeSliceResult::finished(); // logged as a source that disconnected
    const configRecords::streamConfig &cfg = m_streamConfig;
    m_stream =
        streamData::createStreamV1(m_srcLogString, m_streamID, m_userName, cfg.m_authHash, m_headers, m_srcAddress,
                                   m_srcPort, m_streamUrl, std::string(), cfg.m_backupUrl.url(), cfg.m_maxStreamUser,
                                   cfg.m_maxStreamBitrate, cfg.m_allowPublicRelay, false, m_socket.get());
    if (!m_stream) {
        // An encoder run once per song comes back the moment the last run ends, and may find the stream still held
        // by the source of that run, which has not yet seen the end: it waits for that source to let go, looking
        // again at each of the runner's looks (so a release between the refusal and the check is taken at the next
        // one). Taking the stream over instead would let the old source's release clear this one's registration.
        timeSliceResult wait;
        if (m_attachWait.keepWaiting(m_streamID, m_socket.get(), wait)) {
            return wait;
        }
        return refuseSecondSource();
    }
    m_state = &protocol_corvaluneSource::state_GetStreamData;
    // The first audio is awaited with the data phase's limit: a peer that sends nothing more is dropped too.
    return timeSliceResult::waitRead(
        m_socket.get(), inactivitySecondsLeft(m_lastActivity, ::time(nullptr), gConfig.streamAutoDumpTime(1)));
}

void protocol_corvaluneSource::failStreamData(bool debug, const std::string &text) const {
    throw std::runtime_error(debug ? text : std::string());
}

timeSliceResult protocol_corvaluneSource::state_GetStreamData() {
    logState("state_GetStreamData");
    const bool debug = sourceDebug();
    const int limit = gConfig.streamAutoDumpTime(1);
    uint8_t buffer[audioReceiveSize];
    std::size_t taken = 0;
    // Woken by the encoder's end: read on to see it now, not at a later look.
    const bool peerEnding = threadedRunner::peerEnded();
    for (int receives = 0;; ++receives) {
        const time_t now = ::time(nullptr);
        if (receives == maxReceivesPerSlice) {
            return timeSliceResult::waitRead(m_socket.get(), static_cast<int>(m_lastActivity + limit - now));
        }
        if (limit >= 1 && now - m_lastActivity >= limit) {
            engineLog::droppedForSilence(m_srcLogString, limit);
            failStreamData(debug, m_srcLogString + "Timeout waiting for stream data (" + std::to_string(now) + " " +
                                      std::to_string(m_lastActivity) + " [" + std::to_string(now - m_lastActivity) +
                                      "] )");
        }
        const ssize_t got = ::recv(m_socket.get(), buffer, sizeof(buffer), 0);
        if (got > 0) {
            bandwidth::add(bandwidth::v1SourceRecv, static_cast<uint64_t>(got));
            m_lastActivity = now;
            taken += static_cast<std::size_t>(got);
            m_stream->writeV1SourceData(buffer, static_cast<std::size_t>(got));
            // Less than asked for: nothing more has come, and no receive need find the socket empty to learn so (a
            // wait for readiness is level-triggered; one at the looks is told of the encoder's end).
            if (static_cast<std::size_t>(got) < sizeof(buffer) && !peerEnding)
                return taken < smallWrites
                           ? untilNextReadLook()
                           : timeSliceResult::waitRead(m_socket.get(), static_cast<int>(m_lastActivity + limit - now));
            continue;
        }
        if (got == 0) {
            handOffToBackup();
            failStreamData(debug, m_srcLogString + "Remote socket closed while waiting for stream data.");
        }
        const int error = errno;
        if (error == EINTR) {
            continue;
        }
        if (error == EAGAIN || error == EWOULDBLOCK) {
            // Nothing since the last wait, or a full buffer drained: read as they come.
            return timeSliceResult::waitRead(m_socket.get(), static_cast<int>(m_lastActivity + limit - now));
        }
        failStreamData(debug, "Socket error while waiting for stream data. " + socketErrorString(error));
    }
}

timeSliceResult protocol_corvaluneSource::untilNextReadLook() const {
    // Small writes may wait a few tens of milliseconds (listeners take the audio in batches of about a second, and
    // new ones begin well behind the newest byte), so they are read at the runner's looks rather than at each write.
    // The encoder's end may not wait: one run per song reconnects at once, and finds the stream still held until
    // this source has seen its end and let go.
    timeSliceResult wait = threadedRunner::untilNextLook(smallWriteLooks);
    wait.hangUpWatch = m_socket.get();
    return wait;
}

void protocol_corvaluneSource::handOffToBackup() {
    const std::vector<configRecords::streamConfig> backup = gConfig.getStreamConfig(m_streamID);
    // A kick shuts the socket down: that close is no reason to ask for a backup.
    if (backup.empty() || m_endHandled || streamKilled()) {
        return;
    }
    m_endHandled = true;
    if (m_stream) {
        streamData *stream = m_stream;
        m_stream = nullptr;
        stream->clearCachedMetadata();
        streamData::streamSourceLost(m_srcLogString, stream);
    }
    logInfo(m_srcLogString + "Corvalune 1 source disconnected - trying source backup.");
    sourceFactories::startBackup(backup.front(), relayResponse::bitrateBps(m_headers),
                                 sourceRules::backupContentType(m_headers));
}

timeSliceResult protocol_corvaluneSource::state_CloseConnection() {
    logState("state_CloseConnection");
    return timeSliceResult::finished();
}
