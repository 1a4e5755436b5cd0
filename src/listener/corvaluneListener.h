#pragma once
// What the v1 and v2 listeners share: the connection and its stream, the step with its guards, the opening of the
// attach step (log prefix, user agent, client type, the stream with its source, the moved and reserved checks, the
// statistics slot), the refusals (noted per address, their answers held back for a peer that asks again at once),
// the sending of a queued text and the close. Listener is the derived listener itself, so that
// its states stay members of its own class; it supplies what differs through the three hooks below.
// Ownership: owns the socket (closed when the listener goes, even when a constructor throws after taking it) and,
// once attached, a counted reference to the stream, which the derived listener gives back.
// Thread-safety: every member is touched on the runner's thread only, except the kicked flag (atomic, set by the
// statistics) and m_signalPipe (signalled by stream writers under its own lock).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <string>

#include "access/ripList.h"
#include "config/config.h"
#include "listener/clientType.h"
#include "listener/httpRequestInfo.h"
#include "listener/listenerSteps.h"
#include "net/refusalMemory.h"
#include "net/runnable.h"
#include "net/signalPipe.h"
#include "net/socketIO.h"
#include "runtime/logger.h"
#include "stream/stats.h"
#include "stream/streamData.h"
#include "stream/streamInfo.h"
#include "util/globalUtils.h"
#include "util/stringUtil.h"

template <class Listener> class corvaluneListener : public runnable, public clientProtocol {
public:
    timeSliceResult timeSlice() override {
        if (listenerSteps::endsNow(*this, m_streamID, m_connectTime, m_listenerTimeCheckedAt, m_stream, m_logPrefix))
            return timeSliceResult::finished();
        return (static_cast<Listener *>(this)->*m_state)();
    }
    // A kick ends the wait at the live edge, so the listener leaves now rather than at its deadline.
    void wakeUp() override { m_signalPipe.signal(); }

protected:
    typedef timeSliceResult (Listener::*stateFn)();

    // Takes ownership of the socket. A stream id below 1 becomes 1. Throws std::runtime_error "[MICROSERVER] Could
    // not create signal pipe [Increase the open files (ulimit -n) limit]" when no wake-up pipe can be made.
    corvaluneListener(socketOps::tSOCKET socket, std::size_t streamId, const std::string &hostName,
                      const std::string &address, int port, const httpRequestInfo &request)
        : m_socket(socket), m_hostName(hostName), m_address(address), m_port(port), m_logPrefix(dstLogString(hostName)),
          m_lastActivity(::time(nullptr)), m_connectTime(m_lastActivity), m_headers(request.headers),
          m_streamID(streamId < 1 ? 1
                                  : static_cast<streamData::streamID_t>(std::min<std::size_t>(streamId, UINT32_MAX))) {}

    // What differs.
    virtual bool debug() const = 0;
    // The stream is missing (streamExists false) or has no source.
    virtual timeSliceResult streamNotAvailable(bool streamExists) = 0;
    // kind: 0 full, 1 full with the directory's backup server at url, 2 moved to url.
    virtual timeSliceResult rejectOrRedirect(int kind, const std::string &url) = 0;

    // The opening of the attach step: true when the listener holds a statistics slot and goes on; else the step
    // that answers the refusal is in refusal.
    bool attachToStream(timeSliceResult &refusal) {
        if (debug())
            logStep("state_AttachToStream");
        m_logPrefix = dstLogStringSid(m_hostName, m_port, m_streamID);
        m_userAgent = listenerSteps::normalisedUserAgent(m_headers);
        m_lowerAgent = stringUtil::toLower(m_userAgent);
        m_clientType |= clientType::agentBits(m_lowerAgent);

        bool sourceConnected = false;
        m_stream = streamData::accessStreamWithSource(m_streamID, sourceConnected);
        if (!m_stream || !sourceConnected) {
            refusal = streamNotAvailable(m_stream != nullptr);
            return false;
        }
        const std::string movedUrl = gConfig.streammovedurl(m_streamID);
        if (!movedUrl.empty()) {
            refusal = rejectOrRedirect(2, movedUrl);
            return false;
        }
        const bool ownReservedList = !gConfig.streamripfile(m_streamID).empty();
        const bool reserved = ripList::find(m_address, ownReservedList ? static_cast<int>(m_streamID) : 0);
        if (!stats::addClient(m_streamID, this, m_hostName, m_address, m_port, m_userAgent, reserved, m_clientType)) {
            const std::string backupServer = streamSnapshot().m_ypBackupServer;
            refusal = backupServer.empty() ? rejectOrRedirect(0, "") : rejectOrRedirect(1, backupServer);
            return false;
        }
        m_statsCounted = !isMetadataOrTestClient(m_lowerAgent);
        return true;
    }

    // The refusal of a listener whose stream has no source, its text queued in sendNow: with logged refusals the
    // redirect of a moved stream comes instead; with logclients off the refusal text goes out unchanged.
    timeSliceResult refuseUnavailable(int version, bool streamExists, const timeSliceResult &sendNow) {
        m_quietClose = true;
        const bool logged = !isMetadataOrTestClient(m_lowerAgent) && logClients();
        const std::string movedUrl = gConfig.streammovedurl(m_streamID);
        if (logged && !movedUrl.empty())
            return rejectOrRedirect(2, movedUrl);
        if (noteRefusal("Stream not available", logged ? &BRQ_logger::makeErrorMessage : nullptr))
            listenerSteps::logUnavailable(version, streamExists && m_stream->isPublic(), m_logPrefix, m_userAgent);
        return holdRefusal(sendNow);
    }

    // The end of rejectOrRedirect, its answer queued in sendNow: a full server (kinds 0 and 1) is a refusal, a moved
    // stream (2) only a redirect.
    timeSliceResult finishRejection(int version, int kind, const std::string &target, const timeSliceResult &sendNow) {
        m_quietClose = true;
        if (kind == 2) {
            listenerSteps::logRejection(version, kind, target, m_logPrefix, m_userAgent);
            return sendNow;
        }
        if (noteRefusal("Max users reached", logClients() ? listenerSteps::rejectionLevel(kind) : nullptr))
            listenerSteps::logRejection(version, kind, target, m_logPrefix, m_userAgent);
        return holdRefusal(sendNow);
    }

    timeSliceResult state_SendBuffer() {
        timeSliceResult wait;
        if (!listenerSteps::sendTextOrWait(m_socket.get(), m_outPos, m_outRemaining, m_lastActivity, m_logPrefix,
                                           m_quietClose, wait))
            return wait;
        m_state = m_nextState;
        return timeSliceResult::again();
    }

    timeSliceResult state_Close() {
        if (debug())
            logStep("state_Close");
        return timeSliceResult::finished();
    }

    // Held back while the answer of a refusal waits for its time; then the queued answer goes out.
    timeSliceResult state_HoldAnswer() {
        timeSliceResult wait;
        if (!m_hold.ready(wait, m_lastActivity))
            return wait;
        m_state = m_heldState;
        return timeSliceResult::again();
    }

    streamData::streamInfo streamSnapshot() const { return listenerSteps::streamSnapshot(m_streamID); }
    bool logClients() const { return gConfig.logclients(); }
    int inactivityLimit() const { return gConfig.streamAutoDumpTime(m_streamID); }

    // Declared first so that a constructor that throws after taking the socket still closes it.
    socketHandle m_socket;
    signalPipe m_signalPipe;
    std::string m_hostName;
    std::string m_address;
    int m_port;
    std::string m_logPrefix;
    std::string m_userAgent; // normalised; empty until attached
    std::string m_lowerAgent;
    const uint8_t *m_outPos = nullptr; // unsent rest of what a listener queued (a text, a block, frames)
    int m_outRemaining = 0;
    time_t m_lastActivity;
    time_t m_connectTime;
    std::map<std::string, std::string> m_headers; // of the request
    streamData::streamID_t m_streamID;
    int m_clientType = 0;
    bool m_statsCounted = false;
    bool m_quietClose = false; // refused or served without a closing line
    time_t m_listenerTimeCheckedAt = 0;
    stateFn m_state = nullptr;
    stateFn m_nextState = nullptr;
    streamData *m_stream = nullptr; // counted reference from the registry

private:
    // A refusal of this listener's address for the reason, whose line (nullptr: none) is logged by the caller when
    // this says so.
    bool noteRefusal(const char *reason, refusalMemory::lineMaker level) {
        return m_hold.note({m_address, m_logPrefix, level, false, reason, 0});
    }
    // The refusal's queued answer goes out now, or once its hold is over.
    timeSliceResult holdRefusal(const timeSliceResult &sendNow) {
        timeSliceResult wait;
        if (m_hold.ready(wait, m_lastActivity))
            return sendNow;
        m_heldState = m_state;
        m_state = &corvaluneListener::state_HoldAnswer;
        return wait;
    }
    void logStep(const char *step) const { BRQ_logger::logger::log(BRQ_logger::makeDebugMessage(m_logPrefix + step)); }

    heldAnswer m_hold;             // when a refusal's answer may go out
    stateFn m_heldState = nullptr; // the step that sends it
};
