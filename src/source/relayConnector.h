#pragma once
// The outgoing connection that the relay connector and the backup connector share: the name look-up (off the
// network threads), the non-blocking connect, the request, the bounded response head, redirects, the retry wait
// and the hand-over of the socket to a relay puller. The two connectors add what differs: which URL they dial,
// when they give up, and whom they hand a failure to.
// Ownership: owns its socket until a puller takes it; the answer of a pending look-up is shared with the resolver
// and outlives the connector.
// Thread-safety: lives on one runner thread and has no lock of its own; the relay state goes through the stream
// registry, the configuration through its own locks.

#include <cstddef>
#include <ctime>
#include <map>
#include <memory>
#include <string>

#include "config/config.h"
#include "net/hostResolver.h"
#include "net/runnable.h"
#include "net/socketIO.h"
#include "source/relayResponse.h"

class relayConnector : public runnable {
public:
    ~relayConnector() override;

protected:
    typedef timeSliceResult (relayConnector::*state_t)();

    // kind: "[RELAY " or "[BACKUP ". With waitFirst the first attempt comes relayreconnecttime after now, as
    // after a failure (a puller whose upstream failed must not have it re-dialled at once).
    relayConnector(const config::streamConfig &record, const char *kind, bool waitFirst);

    // What the two connectors do differently.
    virtual config::urlObj &dialledUrl() = 0;      // the URL record of m_config this connector dials
    virtual std::string urlOptionName() const = 0; // the per-stream option that holds it
    virtual std::string configuredUrl() const = 0; // that option's value now
    virtual std::string userAgent() const = 0;     // the User-Agent line's value
    virtual timeSliceResult state_Initial() = 0;
    virtual timeSliceResult state_Connect() = 0;
    // A status the connector cannot use, or too many redirects.
    virtual timeSliceResult responseFailure(const std::string &text) = 0;
    // A failed step, socket closed and m_retryCount counted: retry (scheduleRetry), end, or throw to give up.
    virtual timeSliceResult afterFailure(const std::string &text) = 0;
    // Called just before a look-up or connect failure is raised.
    virtual void dialFailed() {}
    virtual std::string failureDebugSuffix() const { return std::string(); }
    // What the puller is told about the source it replaces.
    virtual void pullerArgs(int &lostBitrate, std::string &lostContentType, bool &backupMode) const = 0;

    // The retry wait, then the current step; a failure of the step goes to afterFailure.
    timeSliceResult runStep();
    // After a failure: state_Initial once relayreconnecttime has passed, with m_config as handed over.
    timeSliceResult scheduleRetry();
    // True once per attempt that follows a failure: that attempt re-reads the configured URL and counts its
    // redirects from 0.
    bool takeNewAttempt();
    // Host, port and path from dialledUrl(); the log prefix rebuilt.
    void useDialledUrl();
    timeSliceResult startConnect();
    bool retryAllowed() const;
    int retryLimit() const;
    std::size_t sid() const { return m_config.m_streamID; }
    bool debug() const;
    void logState(const char *stateName) const;
    [[noreturn]] void fail(const std::string &text) const;
    [[noreturn]] void failDial(const std::string &text);

    timeSliceResult state_ResolveServer();
    timeSliceResult state_ResolveWait();
    timeSliceResult state_ConnectWait();
    timeSliceResult state_SendGreeting();
    timeSliceResult state_SendBuffer();
    timeSliceResult state_GetResponse();
    timeSliceResult state_GetLine();
    timeSliceResult state_GetHeaders();
    timeSliceResult state_DetermineProtocol();
    timeSliceResult followRedirect(const std::string &location);
    timeSliceResult handToPuller();
    int inactivityLimit() const;

    config::streamConfig m_config;
    const config::streamConfig m_initialConfig;
    socketHandle m_socket;
    std::string m_host;
    std::string m_address;
    int m_port = 0;
    std::string m_path;
    const char *m_kind;
    std::string m_logPrefix;
    relayResponse::head m_head;
    const char *m_outData = nullptr;
    int m_outRemaining = 0;
    std::string m_lineBuffer;
    time_t m_lastActivity;
    time_t m_headDeadline = 0; // the whole response head by then, from when the request was sent
    std::shared_ptr<const hostResolver::answer> m_lookup;
    time_t m_lookupStart = 0;
    int m_redirectCount = 0; // in this attempt
    bool m_waitingToRetry = false;
    int m_retryCount = 0;
    time_t m_failureTime = 0;
    bool m_connectPending = false;
    bool m_newAttempt = false;
    bool m_quietConnect = false;
    state_t m_state;
    state_t m_nextState;
};
