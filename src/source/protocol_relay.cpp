/*
 * Runs one dial attempt after another for a stream's relay URL and keeps the stream id's relay
 * state in step with them. state_Initial picks the URL, state_Connect starts the connection, and
 * the failure hooks choose between the backup, another try and giving up. The relay state is
 * shared with the rest of the server, so it is read afresh at these points; a value other than
 * RELAY_ACTIVE means the attempt is no longer wanted.
 */
#include "source/protocol_relay.h"

#include "config/versionInfo.h"
#include "net/threadedRunner.h"
#include "source/engineLog.h"
#include "source/sourceFactories.h"
#include "stream/streamData.h"
#include "stream/streamInfo.h"
#include "util/globalUtils.h"
#include "util/logSafeText.h"

namespace {

int relayState(std::size_t sid) {
    bool none = false;
    return streamData::getStreamIdState(static_cast<streamData::streamID_t>(sid), none);
}

void setRelayState(std::size_t sid, int state) {
    streamData::setStreamIdState(static_cast<streamData::streamID_t>(sid), state);
}

} // namespace

protocol_relay::protocol_relay(const config::streamConfig &record, bool restoring, bool waitFirst)
    : relayConnector(record, "[RELAY ", waitFirst), m_restoring(restoring) {
    useDialledUrl();
    if (debug()) {
        engineLog::debug(m_logPrefix + "protocol_relay");
    }
    setRelayState(sid(), streamData::RELAY_ACTIVE);
}

// Leaves the relay state alone; the paths that give up clear it themselves before they return or
// throw.
protocol_relay::~protocol_relay() {
    if (debug()) {
        engineLog::debug(m_logPrefix + "~protocol_relay");
    }
}

std::string protocol_relay::userAgent() const { return serverAgentText + " Relay"; }

timeSliceResult protocol_relay::timeSlice() {
    if (getKillFlag()) {
        return timeSliceResult::finished();
    }
    return runStep();
}

timeSliceResult protocol_relay::abort() {
    engineLog::info(m_logPrefix + "Aborting trying to " + (m_retryCount > 0 ? "re-" : "") +
                    "connect to the source relay");
    setRelayState(sid(), streamData::RELAY_CLEARED);
    return timeSliceResult::finished();
}

timeSliceResult protocol_relay::state_Initial() {
    logState("state_Initial");
    if (!gConfig.streammovedurl(sid()).empty()) {
        setRelayState(sid(), streamData::RELAY_CLEARED);
        engineLog::error(m_logPrefix + "Relay connection aborted. Stream is configured as having moved.");
        return timeSliceResult::finished();
    }
    // A new attempt takes the URL from the current configuration, so a changed setting is dialled;
    // this has to come before useDialledUrl.
    if (takeNewAttempt()) {
        m_config.m_relayUrl = config::urlObj(gConfig.streamrelayurl(sid()));
    }
    useDialledUrl();
    m_state = &protocol_relay::state_ResolveServer;
    bool none = false;
    const int state = streamData::getStreamIdState(static_cast<streamData::streamID_t>(sid()), none);
    // A stopped relay must stay stopped here: setting it active again would hide the stop from the
    // check in state_Connect.
    if (!none && state != streamData::RELAY_STOPPED) {
        setRelayState(sid(), streamData::RELAY_ACTIVE);
    }
    return timeSliceResult::again();
}

timeSliceResult protocol_relay::state_Connect() {
    logState("state_Connect");
    if (!m_quietConnect) {
        if (relayState(sid()) != streamData::RELAY_ACTIVE) {
            return abort();
        }
        // With m_retryCount at 2 the line ends in "[attempt #3]"; the first try ends in "...".
        engineLog::info(m_logPrefix +
                        (m_restoring ? "Trying to restore connection to source relay" : "Connecting to source relay") +
                        (m_retryCount > 0 ? " [attempt #" + std::to_string(m_retryCount + 1) + "]" : "..."));
    }
    return startConnect();
}

timeSliceResult protocol_relay::responseFailure(const std::string &text) {
    if (relayState(sid()) != streamData::RELAY_ACTIVE) {
        fail(text);
    }
    streamData::streamInfo info;
    streamData::streamExtraInfo extra;
    streamData::getStreamInfo(static_cast<streamData::streamID_t>(sid()), info, extra);
    if (m_config.m_backupUrl.url().empty() || extra.m_isBackup) {
        fail(text);
    }
    engineLog::error(m_logPrefix + text);
    // No source was lost yet, so 0 and the empty type tell the backup that there is nothing to
    // compare its answer with.
    sourceFactories::startBackup(m_config, 0, std::string());
    return timeSliceResult::finished();
}

timeSliceResult protocol_relay::afterFailure(const std::string &text) {
    if (relayState(sid()) != streamData::RELAY_ACTIVE) {
        return abort();
    }
    if (retryAllowed()) {
        // An empty text makes no log line, but the retry is still scheduled.
        if (!text.empty()) {
            engineLog::error(logSafe::text(text));
        }
        return scheduleRetry();
    }
    // Given up: a later start-relay action must be able to start a new connector.
    setRelayState(sid(), streamData::RELAY_CLEARED);
    throw std::runtime_error(m_logPrefix + text);
}

void protocol_relay::pullerArgs(int &lostBitrate, std::string &lostContentType, bool &backupMode) const {
    lostBitrate = 0;
    lostContentType.clear();
    backupMode = false;
}
