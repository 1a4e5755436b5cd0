/*
 * Turns the byte stream of a v1 upstream into audio and titles for one local stream. After
 * state_Initial has judged the response head and created the stream, state_GetStreamData and
 * state_GetMetadata take turns: the first copies exactly icy-metaint bytes, the second reads one
 * metadata block and resets the count. Their progress sits in members, so either can stop at an
 * empty socket and resume in a later slice. A silent or broken connection ends in an exception,
 * while a clean close in the audio of a relay is handed to the backup connector.
 */
#include "source/protocol_relay_corvalune.h"

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <sys/socket.h>

#include "net/bandwidth.h"
#include "source/engineLog.h"
#include "source/relayPullerSteps.h"
#include "source/relayResponse.h"
#include "source/sourceRules.h"
#include "stream/streamData.h"
#include "util/logSafeText.h"
#include "util/stringUtil.h"

namespace corvaluneRelayRules {

namespace {

// The marks leave out the start of the field names, and both are six characters long, which is
// what kMarkLength relies on. A new mark of another length would need its own offset.
const char kTitleMark[] = "itle='";
const char kUrlMark[] = "mUrl='";
const char kFieldEnd[] = "';";
constexpr std::size_t kMarkLength = 6;

// The field after mark in text, up to the first "';" of text (to the end when that lies before the field).
// False when the mark is missing; malformed set when the closing "';" is.
bool takeField(std::string &text, const char *mark, std::string &field, bool &malformed, bool cutAfter) {
    const std::size_t at = text.find(mark);
    if (at == std::string::npos) {
        return false;
    }
    // The end is searched from the start of the text, not from the mark. In "StreamTitle='A - B';"
    // the mark is found at 7, the field starts at 13 and the end is at 18, which gives the five
    // characters "A - B".
    const std::size_t end = text.find(kFieldEnd);
    if (end == std::string::npos) {
        malformed = true;
        return false;
    }
    const std::size_t start = at + kMarkLength;
    field = end >= start ? text.substr(start, end - start) : text.substr(start);
    if (cutAfter) {
        text = text.substr(end + 2);
    }
    return true;
}

} // namespace

metadataBlock parseMetadataBlock(const std::string &block) {
    metadataBlock parsed;
    std::string rest = block;
    // The title is cut off together with its closing "';", so that the search for the URL's end
    // does not stop at the title's. The URL is the last field taken, so nothing is cut after it.
    parsed.titleFound = takeField(rest, kTitleMark, parsed.title, parsed.malformed, true);
    parsed.urlFound = takeField(rest, kUrlMark, parsed.url, parsed.malformed, false);
    return parsed;
}

int metaInterval(const std::map<std::string, std::string> &headers) {
    // A negative interval becomes 0, which the read loop takes as "no metadata blocks".
    return std::max(0, mapGetInt(headers, "icy-metaint", 0));
}

} // namespace corvaluneRelayRules

namespace {

// With 16 receives of at most 32768 bytes, one slice takes in no more than 512 KiB.
constexpr std::size_t audioReceiveSize = 32768;
// A fast upstream must not hold its network thread: after this many receives the slice ends (the socket is still
// readable, so the next pass comes at once).
constexpr int maxReceivesPerSlice = 16;

bool pullerDebug() { return gConfig.relaycorvalunedebug(); }

bool allowPublicRelay(std::size_t sid) {
    // A value set for the stream wins even when it is false; the global option counts only when
    // the stream has none.
    return gConfig.streamallowpublicrelay_isSet(sid) ? gConfig.streamallowpublicrelay(sid) : gConfig.allowpublicrelay();
}

} // namespace

protocol_relay_corvalune::protocol_relay_corvalune(socketHandle socket, const config::streamConfig &record,
                                                   const std::string &host, const std::string &address, int port,
                                                   const std::string &path,
                                                   const std::map<std::string, std::string> &headers, int lostBitrate,
                                                   const std::string &lostContentType, bool backupMode)
    : m_socket(std::move(socket)), m_streamConfig(record), m_host(host), m_address(address), m_port(port), m_path(path),
      m_headers(headers), m_lostSourceBitrate(lostBitrate), m_lostSourceContentType(lostContentType),
      m_lastActivity(::time(nullptr)), m_backupMode(backupMode), m_state(&protocol_relay_corvalune::state_Initial) {
    // Built in the body because it needs sid(), which reads the record stored in m_streamConfig.
    // An empty path is shown as "/".
    m_logString = relayResponse::logPrefix(m_backupMode ? "[BACKUP " : "[RELAY ", m_host, m_port,
                                           m_path.empty() ? "/" : m_path, sid());
    if (pullerDebug()) {
        engineLog::debug(m_logString + "protocol_relay_corvalune");
    }
}

protocol_relay_corvalune::~protocol_relay_corvalune() {
    if (pullerDebug()) {
        engineLog::debug(m_logString + "~protocol_relay_corvalune");
    }
    logState("cleanup");
    releaseStream();
}

void protocol_relay_corvalune::logState(const char *stateName) const {
    if (pullerDebug()) {
        engineLog::debug(m_logString + stateName);
    }
}

void protocol_relay_corvalune::failData(const std::string &text) const {
    // The exception ends the step either way; only its text depends on the debug switch.
    throw std::runtime_error(pullerDebug() ? m_logString + text : std::string());
}

timeSliceResult protocol_relay_corvalune::timeSlice() {
    // No step here selects state_Fail itself; it is passed along with the current state for the
    // shared step function to use.
    return relayPullerSteps::pullerStep(*this, m_stream, m_backupMode, m_state, &protocol_relay_corvalune::state_Fail);
}

// Goes on to state_CloseConnection instead of throwing, since a refused source is a decision and
// not a broken connection.
timeSliceResult protocol_relay_corvalune::refuse(const std::string &text) {
    engineLog::error(m_logString + text);
    m_state = &protocol_relay_corvalune::state_CloseConnection;
    return timeSliceResult::again();
}

timeSliceResult protocol_relay_corvalune::state_Initial() {
    logState("state_Initial");
    m_lastActivity = ::time(nullptr);
    m_metaInterval = corvaluneRelayRules::metaInterval(m_headers);
    m_bytesSinceMetadata = 0;
    const std::string contentType = sourceRules::backupContentType(m_headers);
    // A backup must carry the same type as the source it replaces. An empty lost type means it is
    // unknown, and then any type passes this check.
    if (m_backupMode && !m_lostSourceContentType.empty() && m_lostSourceContentType != contentType) {
        return refuse("Backup source rejected. The content type does not match the original stream source - "
                      "detected `" +
                      logSafe::text(contentType) + "' instead of `" + m_lostSourceContentType + "'.");
    }
    const int detected = relayResponse::bitrateBps(m_headers);
    // The rates must be equal: with 128000 lost, an answer of 192000 is refused, and so is one of
    // 0. A lost rate of 0 skips the check.
    if (m_backupMode && m_lostSourceBitrate > 0 && m_lostSourceBitrate != detected) {
        return refuse("Backup source rejected. The bitrate does not match the original stream source - detected " +
                      std::to_string(detected) + "bps instead of " + std::to_string(m_lostSourceBitrate) + "bps.");
    }
    const int limit = sourceRules::bitrateLimit(sid());
    // The limit itself is still allowed: at a limit of 128000 a source of 128000 passes and one of
    // 128001 is refused. A limit of 0 checks nothing.
    if (limit > 0 && detected > limit) {
        return refuse(std::string(m_backupMode ? "Backup" : "Relay") + " source rejected. Only bitrates up to " +
                      std::to_string(limit) + "bps are allowed - detected " + std::to_string(detected) + "bps.");
    }
    // Replaces whatever the upstream sent, and has to happen before the headers are passed to
    // createStreamV1, so that the local setting decides.
    m_headers["icy-pub"] = allowPublicRelay(sid()) ? "1" : "0";
    const config::urlObj &relay = m_streamConfig.m_relayUrl;
    m_stream =
        streamData::createStreamV1(m_logString, static_cast<streamData::streamID_t>(sid()), std::string(),
                                   relayPullerSteps::currentAuthhash(sid()), m_headers, relay.server(), relay.port(),
                                   relayPullerSteps::listenerUrl(m_streamConfig), relay.url(),
                                   m_streamConfig.m_backupUrl.url(), m_streamConfig.m_maxStreamUser,
                                   m_streamConfig.m_maxStreamBitrate, m_streamConfig.m_allowPublicRelay, m_backupMode);
    if (!m_stream) {
        throw std::runtime_error(m_logString + "Could not create " + mode() + " connection.");
    }
    // The stream gets the bare descriptor; m_socket goes on owning it and closes it.
    m_stream->setSourceSocket(m_socket.get());
    storeSourceAgent("icy-notice2");
    storeSourceAgent("server");
    engineLog::info(m_logString + "Connected to Corvalune 1 source " + mode() + ".");
    m_state = &protocol_relay_corvalune::state_GetStreamData;
    if (m_backupMode) {
        // Only reached once the backup has its stream, so a refused backup does not get this far.
        relayPullerSteps::restoreRelayBeside(m_streamConfig);
    }
    return timeSliceResult::waitRead(m_socket.get(), gConfig.streamAutoDumpTime(sid()));
}

void protocol_relay_corvalune::storeSourceAgent(const char *header) {
    const std::string value = mapGet(m_headers, header, "");
    if (!value.empty()) {
        // Keeps the text before the first "<BR>"; without one, find returns npos and substr keeps
        // the whole value.
        m_stream->setSourceAgent(value.substr(0, value.find("<BR>")), false);
    }
}

void protocol_relay_corvalune::checkInactivity(time_t now, int limit) const {
    // A limit of 0 or less switches the check off. Otherwise silence of exactly the limit already
    // ends the connection.
    if (limit > 0 && now - m_lastActivity >= limit) {
        engineLog::droppedForSilence(m_logString, limit);
        failData("Timeout waiting for stream data (" + std::to_string(now) + " " + std::to_string(m_lastActivity) +
                 " [" + std::to_string(now - m_lastActivity) + "] )");
    }
}

timeSliceResult protocol_relay_corvalune::state_GetStreamData() {
    const int limit = gConfig.streamAutoDumpTime(sid());
    uint8_t buffer[audioReceiveSize];
    for (int receives = 0;; ++receives) {
        const time_t now = ::time(nullptr);
        checkInactivity(now, limit);
        // Checked before the receive, so a block that is due is read first. It also keeps the
        // wanted size above zero, so that a result of 0 from recv can only mean a closed
        // connection. The -1 says that the length byte is still to come.
        if (m_metaInterval != 0 && m_bytesSinceMetadata >= m_metaInterval) {
            m_metadataRemaining = -1;
            m_metadataBuffer.clear();
            m_state = &protocol_relay_corvalune::state_GetMetadata;
            return timeSliceResult::again();
        }
        if (receives == maxReceivesPerSlice) {
            return timeSliceResult::waitRead(m_socket.get(), inactivitySecondsLeft(m_lastActivity, now, limit));
        }
        std::size_t want = sizeof(buffer);
        if (m_metaInterval != 0) {
            // Never asks for more than the audio left before the next block. With an interval of
            // 8192 and 8000 bytes counted, 192 are requested, so no metadata byte gets into the
            // stream.
            want = std::min(want, static_cast<std::size_t>(m_metaInterval - m_bytesSinceMetadata));
        }
        const ssize_t got = ::recv(m_socket.get(), buffer, want, 0);
        if (got > 0) {
            bandwidth::add(bandwidth::v1RelayRecv, static_cast<uint64_t>(got));
            // Counted only towards the next block: without in-band metadata the count would grow with the whole
            // stream and overflow after 2 GiB.
            if (m_metaInterval != 0) {
                m_bytesSinceMetadata += static_cast<int>(got);
            }
            m_lastActivity = now;
            m_stream->writeV1SourceData(buffer, static_cast<std::size_t>(got));
            continue;
        }
        if (got == 0) {
            // Only a relay hands off; a backup whose upstream closes takes the failure path. The
            // configuration must still hold the stream, because handOffToBackup takes the front of
            // that list.
            if (!m_backupMode && !m_endHandled && !gConfig.getStreamConfig(sid()).empty()) {
                return handOffToBackup();
            }
            failData("Remote socket closed while waiting for data.");
        }
        // Copied at once, because later calls may overwrite errno.
        const int error = errno;
        if (error == EINTR) {
            continue;
        }
        if (error == EAGAIN || error == EWOULDBLOCK) {
            return timeSliceResult::waitRead(m_socket.get(), inactivitySecondsLeft(m_lastActivity, now, limit));
        }
        failData("Socket error while waiting for stream data. " + socketErrorString(error));
    }
}

// Reads one block: a length byte, then that many units of 16 bytes. The loop ends at 0 bytes
// remaining, and when the socket runs empty the members keep the place for the next slice.
timeSliceResult protocol_relay_corvalune::state_GetMetadata() {
    const int limit = gConfig.streamAutoDumpTime(sid());
    uint8_t buffer[audioReceiveSize];
    while (m_metadataRemaining != 0) {
        const time_t now = ::time(nullptr);
        checkInactivity(now, limit);
        // Asking for one byte while the length is unknown, and then for no more than the rest,
        // leaves the audio after the block in the socket.
        const std::size_t want =
            m_metadataRemaining < 0 ? 1 : std::min(sizeof(buffer), static_cast<std::size_t>(m_metadataRemaining));
        const ssize_t got = ::recv(m_socket.get(), buffer, want, 0);
        if (got > 0) {
            bandwidth::add(bandwidth::v1RelayRecv, static_cast<uint64_t>(got));
            m_lastActivity = now;
            if (m_metadataRemaining < 0) {
                // A byte of 3 announces 48 bytes, and the largest value, 255, gives 4080. A byte
                // of 0 ends the loop with an empty buffer, so the current title stays.
                m_metadataRemaining = buffer[0] * 16;
                m_metadataBuffer.clear();
            } else {
                m_metadataBuffer.append(reinterpret_cast<const char *>(buffer), static_cast<std::size_t>(got));
                m_metadataRemaining -= static_cast<int>(got);
            }
            continue;
        }
        // A close in the middle of a block throws; unlike a close in the audio, it is not handed
        // to the backup.
        if (got == 0) {
            failData("Remote socket closed while waiting for stream data.");
        }
        const int error = errno;
        if (error == EINTR) {
            continue;
        }
        if (error == EAGAIN || error == EWOULDBLOCK) {
            return timeSliceResult::waitRead(m_socket.get(), inactivitySecondsLeft(m_lastActivity, now, limit));
        }
        failData("Socket error while waiting for stream data. " + socketErrorString(error));
    }
    if (!m_metadataBuffer.empty()) {
        applyMetadata();
    }
    m_metadataBuffer.clear();
    m_metadataRemaining = -1;
    // Without this reset state_GetStreamData would find the count still at the interval and read
    // audio as another block.
    m_bytesSinceMetadata = 0;
    m_state = &protocol_relay_corvalune::state_GetStreamData;
    return timeSliceResult::again();
}

void protocol_relay_corvalune::applyMetadata() {
    const corvaluneRelayRules::metadataBlock block = corvaluneRelayRules::parseMetadataBlock(m_metadataBuffer);
    if (block.malformed || (!block.titleFound && !block.urlFound)) {
        engineLog::error(m_logString + "Bad metadata string [" + logSafe::text(m_metadataBuffer) + "]");
    }
    // A block can be logged as bad and still be used: in "StreamTitle='A';StreamUrl='x" the URL
    // has no end, but the title "A" is set with an empty URL.
    if (block.titleFound || block.urlFound) {
        m_stream->setTitle(block.title, block.url);
    }
}

timeSliceResult protocol_relay_corvalune::handOffToBackup() {
    // Marks the end as dealt with, so that releaseStream logs no disconnect line for it.
    m_endHandled = true;
    relayPullerSteps::handOffToBackup(m_stream, m_logString, "Corvalune 1 source",
                                      gConfig.getStreamConfig(sid()).front(), relayResponse::bitrateBps(m_headers),
                                      sourceRules::backupContentType(m_headers));
    return timeSliceResult::finished();
}

timeSliceResult protocol_relay_corvalune::state_Fail() {
    logState("state_Fail");
    // The stream goes first; the new connector then sets the relay state again.
    releaseStream();
    // The bitrate and type of this source go along so that a backup can be compared with them.
    relayPullerSteps::startNextConnector(m_streamConfig, m_backupMode, relayResponse::bitrateBps(m_headers),
                                         sourceRules::backupContentType(m_headers), false);
    return timeSliceResult::finished();
}

timeSliceResult protocol_relay_corvalune::state_CloseConnection() {
    logState("state_CloseConnection");
    return timeSliceResult::finished();
}

void protocol_relay_corvalune::releaseStream() {
    // Runs again from the destructor after state_Fail, so giving the stream back must stand a
    // second call.
    relayPullerSteps::giveStreamBack(m_stream, m_socket.get(), m_logString, "Corvalune 1 source", mode(), m_endHandled);
}
