/*
 * Makes one connection attempt after another for a stream that has lost its source, alternating
 * between two configured URLs. Each slice checks the kill flag and the stream's shared relay state
 * before the current state runs; state_Initial() picks the URL and state_Connect() dials it unless
 * the stream has its own source again. m_tryRelaySource is the one switch behind the URL, option
 * name, user agent and puller mode: a failure flips it, and the next new attempt in
 * state_Initial() loads the matching URL.
 */
#include "source/protocol_backup.h"

#include <stdexcept>

#include "config/versionInfo.h"
#include "source/engineLog.h"
#include "stream/streamData.h"
#include "util/globalUtils.h"
#include "util/logSafeText.h"
#include "util/stringUtil.h"

namespace {

streamData::streamID_t asId(std::size_t sid) { return static_cast<streamData::streamID_t>(sid); }

// The non-zero stream number after "/stream/" in path, 0 when there is none.
long streamNumberInPath(const std::string &path) {
    const std::size_t at = path.find("/stream/");
    // 8 is the length of "/stream/", so "/stream/3" passes "3" to stoi.
    return at == std::string::npos ? 0 : stringUtil::stoi(path.substr(at + 8));
}

} // namespace

protocol_backup::protocol_backup(const config::streamConfig &record, int lostBitrate,
                                 const std::string &lostContentType, bool waitFirst)
    : relayConnector(record, "[BACKUP ", waitFirst), m_lostSourceBitrate(lostBitrate),
      m_lostSourceContentType(lostContentType) {
    useDialledUrl();
    if (debug()) {
        engineLog::debug(m_logPrefix + "protocol_backup");
    }
}

protocol_backup::~protocol_backup() {
    if (debug()) {
        engineLog::debug(m_logPrefix + "~protocol_backup");
    }
}

std::string protocol_backup::urlOptionName() const { return m_tryRelaySource ? "streamrelayurl" : "streambackupurl"; }

// Must choose by the same flag as urlOptionName(), or the option named would not be the one the
// URL came from.
std::string protocol_backup::configuredUrl() const {
    return m_tryRelaySource ? gConfig.streamrelayurl(sid()) : gConfig.streambackupurl(sid());
}

std::string protocol_backup::userAgent() const {
    return serverAgentText + " Relay" + (m_tryRelaySource ? "" : " Backup");
}

std::string protocol_backup::failureDebugSuffix() const {
    return std::string(" m_tryRelaySource: ") + (m_tryRelaySource ? "1" : "0");
}

timeSliceResult protocol_backup::timeSlice() {
    bool none = false;
    const int state = streamData::getStreamIdState(asId(sid()), none);
    if (getKillFlag()) {
        streamData::setStreamIdState(asId(sid()), streamData::RELAY_CLEARED);
        return timeSliceResult::finished();
    }
    // The first attempt is exempt because state_Initial() has yet to mark the relay active; from
    // the first retry on, any other state ends the connector.
    if (state != streamData::RELAY_ACTIVE && m_retryCount > 0) {
        engineLog::info(m_logPrefix + "Aborting trying to re-connect to the source backup");
        streamData::setStreamIdState(asId(sid()), streamData::RELAY_CLEARED);
        return timeSliceResult::finished();
    }
    return runStep();
}

// Server and port must match first. Paths may then differ and still lead to the same stream:
// "/stream/2" matches a relay path that getStreamIdFromPath() resolves to 2. Requiring a number
// above 0 keeps a path without one from matching as stream 0.
bool protocol_backup::isRelaySource() const {
    const config::urlObj &relay = m_config.m_relayUrl;
    if (m_host != relay.server() || m_port != relay.port()) {
        return false;
    }
    if (m_path == relay.path()) {
        return true;
    }
    const long number = streamNumberInPath(m_path);
    bool noSlash = false;
    return number > 0 &&
           static_cast<streamData::streamID_t>(number) == streamData::getStreamIdFromPath(relay.path(), noSlash);
}

timeSliceResult protocol_backup::state_Initial() {
    logState("state_Initial");
    if (takeNewAttempt()) {
        if (m_tryRelaySource) {
            m_quietConnect = true;
            engineLog::info(m_logPrefix +
                            "Trying to restore connection to source relay as backup source did not work.");
            // The relay URL goes into m_backupUrl because dialledUrl() returns that field
            // whichever source is tried.
            m_config.m_backupUrl = config::urlObj(gConfig.streamrelayurl(sid()));
        } else {
            m_config.m_backupUrl = config::urlObj(gConfig.streambackupurl(sid()));
        }
    }
    useDialledUrl();
    const bool hasRelay = !m_config.m_relayUrl.url().empty();
    // Skipped while the relay is tried on purpose, since the dialled URL then matches it by
    // design.
    if (hasRelay && !m_tryRelaySource && isRelaySource()) {
        engineLog::error(m_logPrefix + "Backup source rejected. The backup cannot be the same as the original relay "
                                       "source.");
        return timeSliceResult::finished();
    }
    m_state = &protocol_backup::state_ResolveServer;
    bool none = false;
    const int state = streamData::getStreamIdState(asId(sid()), none);
    // No entry: the stream object went away with its last reader while its source was lost; the relay is still
    // wanted, so it must not read as stopped.
    if (hasRelay && state != streamData::RELAY_STOPPED) {
        streamData::setStreamIdState(asId(sid()), streamData::RELAY_ACTIVE);
    }
    return timeSliceResult::again();
}

timeSliceResult protocol_backup::state_Connect() {
    logState("state_Connect");
    bool sourceConnected = false;
    streamData *stream = streamData::accessStreamWithSource(asId(sid()), sourceConnected);
    if (stream) {
        // The stream is given back before any return; sourceConnected is a local copy and stays
        // valid afterwards.
        streamData::releaseStream(m_logPrefix, stream);
        if (sourceConnected && !streamData::hasRelayUrl(asId(sid()))) {
            return timeSliceResult::finished(); // the stream has its own source again
        }
    }
    // m_retryCount counts from 0, so the first retry is logged as attempt #2.
    if (m_retryCount > 0 && !m_quietConnect) {
        engineLog::info(m_logPrefix + "Connecting to source backup [attempt #" + std::to_string(m_retryCount + 1) +
                        "]");
    }
    return startConnect();
}

timeSliceResult protocol_backup::responseFailure(const std::string &text) {
    // Flipped before fail(), which must not return: no result follows it.
    m_tryRelaySource = !m_tryRelaySource;
    fail(text);
}

timeSliceResult protocol_backup::afterFailure(const std::string &text) {
    // A retry leaves the relay state untouched, so timeSlice() can still see a stop made in the
    // meantime.
    if (retryAllowed()) {
        engineLog::error(logSafe::text(text));
        return scheduleRetry();
    }
    // Given up: a later start-relay action must be able to start a new connector.
    streamData::setStreamIdState(asId(sid()), streamData::RELAY_CLEARED);
    throw std::runtime_error(m_logPrefix + text);
}

void protocol_backup::pullerArgs(int &lostBitrate, std::string &lostContentType, bool &backupMode) const {
    lostBitrate = m_lostSourceBitrate;
    lostContentType = m_lostSourceContentType;
    // False when the relay itself was dialled, so the puller then runs as an ordinary relay.
    backupMode = !m_tryRelaySource;
}
