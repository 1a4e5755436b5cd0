/*
 * Dials an upstream server over HTTP and, when it answers 200, passes the open socket on to a
 * puller. The work is a chain of states, one run per runStep call: look up the host, connect
 * without blocking, send the request, read the response head line by line, then judge the status
 * code. state_SendBuffer and state_GetLine are shared steps that continue at m_nextState, so
 * whoever enters them sets both state pointers. Errors travel as exceptions to runStep, which
 * drops the attempt and asks afterFailure what comes next. Redirects and retries both return to
 * state_Initial.
 */
#include "source/relayConnector.h"

#include <stdexcept>

#include "config/versionInfo.h"
#include "net/bandwidth.h"
#include "source/engineLog.h"
#include "source/relayResponse.h"
#include "source/sourceFactories.h"
#include "util/logSafeText.h"
#include "util/socketOps.h"
#include "util/stringUtil.h"

namespace {

// A look-up gets this long when the stream sets no inactivity limit; a dead name server must not hold a connector
// for ever.
constexpr int lookupLimitWithoutTimeout = 30;
// How often a connector looks at a pending answer.
constexpr int lookupPollMicroseconds = 100000;

} // namespace

relayConnector::relayConnector(const config::streamConfig &record, const char *kind, bool waitFirst)
    : m_config(record), m_initialConfig(record), m_kind(kind), m_lastActivity(::time(nullptr)),
      m_state(&relayConnector::state_Initial), m_nextState(&relayConnector::state_Initial) {
    // Starts as if an attempt had failed just now, so the first dial also waits out the reconnect
    // time.
    if (waitFirst) {
        m_waitingToRetry = true;
        m_failureTime = ::time(nullptr);
    }
}

relayConnector::~relayConnector() = default;

bool relayConnector::debug() const { return gConfig.relaydebug(); }

void relayConnector::logState(const char *stateName) const {
    if (debug()) {
        engineLog::debug(m_logPrefix + stateName);
    }
}

// Ends the current step by throwing; runStep catches it. The switches in state_ConnectWait and
// state_GetHeaders rely on this not returning, as their failing cases have no break.
void relayConnector::fail(const std::string &text) const { throw std::runtime_error(m_logPrefix + text); }

// For failures up to the established connection: dialFailed runs before the throw. Once the
// request is being sent, the states use fail or responseFailure instead, without that call.
void relayConnector::failDial(const std::string &text) {
    dialFailed();
    fail(text);
}

int relayConnector::inactivityLimit() const { return gConfig.streamAutoDumpTime(sid()); }

int relayConnector::retryLimit() const { return gConfig.relayconnectretries(); }

// A limit of 0 allows retries without end and a negative one allows none. With a limit of 3, a
// count of 2 passes and a count of 3 does not.
bool relayConnector::retryAllowed() const {
    const int limit = retryLimit();
    return limit == 0 || (limit > 0 && m_retryCount < limit);
}

// Copies the parts of the dialled URL that the look-up, the connect and the request work from.
// After a redirect or retry has changed that URL the copies are stale until this runs again.
void relayConnector::useDialledUrl() {
    const config::urlObj &url = dialledUrl();
    m_host = url.server();
    m_port = url.port();
    m_path = url.path();
    m_logPrefix = relayResponse::logPrefix(m_kind, m_host, m_port, m_path, sid());
}

// True once per attempt. scheduleRetry sets the flag but followRedirect does not, so
// m_redirectCount adds up over all hops of one attempt; clearing it on each hop would let a
// redirect loop run past the limit.
bool relayConnector::takeNewAttempt() {
    if (!m_newAttempt) {
        return false;
    }
    m_newAttempt = false;
    m_redirectCount = 0;
    return true;
}

timeSliceResult relayConnector::runStep() {
    if (m_waitingToRetry) {
        // A wait below one second would let a failing upstream be re-dialled in a tight loop.
        const int wait = std::max(1, gConfig.relayreconnecttime());
        // With a failure at 100 and a wait of 5, a call at 103 asks for 2 more seconds. From 105
        // on the step runs even though the flag is still set.
        const time_t left = m_failureTime + wait - ::time(nullptr);
        if (left > 0) {
            timeSliceResult r;
            r.timeoutSec = static_cast<int>(left);
            return r;
        }
    }
    try {
        return (this->*m_state)();
    } catch (const std::exception &e) {
        // Socket and look-up go first, so that the next attempt inherits nothing, and the failure
        // is counted before afterFailure runs. An exception from afterFailure itself is not caught
        // here and leaves runStep.
        m_socket.reset();
        m_lookup.reset();
        ++m_retryCount;
        if (debug()) {
            engineLog::debug(m_logPrefix + "timeSlice m_retryCount:" + std::to_string(m_retryCount) +
                             " retryLimit:" + std::to_string(retryLimit()) + failureDebugSuffix());
        }
        return afterFailure(e.what());
    }
}

timeSliceResult relayConnector::scheduleRetry() {
    m_state = &relayConnector::state_Initial;
    m_waitingToRetry = true;
    // Forgets where redirects led: the retry begins from the record the connector was built with.
    m_config = m_initialConfig;
    m_failureTime = ::time(nullptr);
    m_newAttempt = true;
    timeSliceResult r;
    r.timeoutSec = std::max(1, gConfig.relayreconnecttime());
    return r;
}

timeSliceResult relayConnector::state_ResolveServer() {
    logState("state_ResolveServer");
    m_socket.reset(socketOps::createTCPSocketTHROW());
    // Must precede the connect, which would otherwise block the thread until the server answers.
    socketOps::setNonblock(m_socket.get(), true);
    if (m_host.empty()) {
        failDial("Could not resolve host address");
    }
    m_lookup = hostResolver::resolve(m_host);
    m_lookupStart = ::time(nullptr);
    m_state = &relayConnector::state_ResolveWait;
    return timeSliceResult::again();
}

timeSliceResult relayConnector::state_ResolveWait() {
    // The acquire load keeps the read of result behind the check of done; result may not be
    // touched while done is false.
    if (m_lookup->done.load(std::memory_order_acquire)) {
        m_address = m_lookup->result;
        m_lookup.reset();
        if (m_address.empty()) {
            failDial("Could not resolve host address");
        }
        m_state = &relayConnector::state_Connect;
        return timeSliceResult::again();
    }
    const int limit = inactivityLimit() > 0 ? inactivityLimit() : lookupLimitWithoutTimeout;
    if (::time(nullptr) - m_lookupStart >= limit) {
        m_lookup.reset(); // the resolver keeps its answer; nobody looks at it any more
        failDial("Could not resolve host address");
    }
    timeSliceResult r;
    r.timeoutUsec = lookupPollMicroseconds;
    return r;
}

// Restarts the activity clock, against which state_ConnectWait measures its limit, and ends the
// quiet mode a redirect set for this one dial.
timeSliceResult relayConnector::startConnect() {
    m_quietConnect = false;
    socketOps::connect(m_socket.get(), m_address, m_port);
    m_lastActivity = ::time(nullptr);
    m_state = &relayConnector::state_ConnectWait;
    return timeSliceResult::again();
}

timeSliceResult relayConnector::state_ConnectWait() {
    logState("state_ConnectWait");
    const int limit = inactivityLimit();
    const time_t now = ::time(nullptr);
    // With a limit of 10, the eleventh second fails before the socket is even probed. At exactly
    // 10 a connection that has just completed still passes, while one already known as pending
    // fails below.
    if (limit > 0 && now - m_lastActivity > limit) {
        failDial("Connection timeout");
    }
    std::string errorText;
    const int probe = socketOps::connectProbe(m_socket.get(), errorText);
    timeSliceResult wait;
    wait.readSet.insert(m_socket.get());
    wait.writeSet.insert(m_socket.get());
    // Limit 10, last activity at 100 and now 104 give a wait of 6. The floor of 1 keeps the result
    // from becoming 0 at the very end of the limit, the value used when there is no limit.
    wait.timeoutSec = limit > 0 ? static_cast<int>(std::max<time_t>(1, m_lastActivity + limit - now)) : 0;
    switch (probe) {
    case 2:
        m_connectPending = false;
        m_lastActivity = now;
        m_state = &relayConnector::state_SendGreeting;
        return timeSliceResult::again();
    case 1:
        // The first pending answer asks for another run at once; later ones are held against the
        // limit and wait on the socket.
        if (!m_connectPending) {
            m_connectPending = true;
            wait.runAgain = true;
            return wait;
        }
        if (limit > 0 && now - m_lastActivity >= limit) {
            m_connectPending = false;
            failDial("Connection failure.");
        }
        return wait;
    case 0:
        m_connectPending = false;
        failDial(errorText);
    default:
        m_connectPending = false;
        failDial("Unknown non-blocking connect state.");
    }
}

timeSliceResult relayConnector::state_SendGreeting() {
    logState("state_SendGreeting");
    // Empties the head, or the headers of a redirect answer would mix with those of the next
    // response.
    m_head = relayResponse::head();
    m_lineBuffer = "GET " + m_path + " HTTP/1.1\r\nHost:" + m_host + "\r\nUser-Agent:" + userAgent() +
                   "\r\nTessaran transport type:TCP\r\nAccept:*/*\r\nicy-metadata:1\r\n\r\n";
    if (debug()) {
        engineLog::debug(m_logPrefix + "Sending request [\n" + m_lineBuffer + "]");
    }
    // Points into m_lineBuffer, which therefore must stay unchanged until state_SendBuffer has
    // sent everything and clears it.
    m_outData = m_lineBuffer.data();
    m_outRemaining = static_cast<int>(m_lineBuffer.size());
    bandwidth::add(bandwidth::relayHandshake, m_lineBuffer.size());
    m_lastActivity = ::time(nullptr);
    m_state = &relayConnector::state_SendBuffer;
    m_nextState = &relayConnector::state_GetResponse;
    return timeSliceResult::waitWrite(m_socket.get(), inactivityLimit());
}

timeSliceResult relayConnector::state_SendBuffer() {
    timeSliceResult wait;
    if (!sendRestOrWait(m_socket.get(), m_outData, m_outRemaining, m_lastActivity, m_logPrefix, wait)) {
        return wait;
    }
    m_lineBuffer.clear();
    m_state = m_nextState;
    return timeSliceResult::again();
}

timeSliceResult relayConnector::state_GetResponse() {
    m_state = &relayConnector::state_GetLine;
    m_nextState = &relayConnector::state_GetHeaders;
    m_lineBuffer.clear();
    m_lastActivity = ::time(nullptr);
    // Set once for the whole head. Each line renews m_lastActivity but not this deadline, so a
    // server sending line after line slowly cannot stretch it.
    m_headDeadline = headDeadlineFromNow();
    return timeSliceResult::waitRead(m_socket.get(), secondsWithinHead(m_headDeadline, inactivityLimit(), m_logPrefix));
}

timeSliceResult relayConnector::state_GetLine() {
    timeSliceResult wait;
    if (!readHeadLineOrWait(m_socket.get(), m_lineBuffer, m_lastActivity, m_headDeadline, m_logPrefix, wait)) {
        return wait;
    }
    m_state = m_nextState;
    return timeSliceResult::again();
}

// Takes one line per call and loops through state_GetLine until the head ends or a line is
// refused.
timeSliceResult relayConnector::state_GetHeaders() {
    m_lastActivity = ::time(nullptr);
    switch (relayResponse::takeHeadLine(m_lineBuffer, m_head, gConfig.maxheaderlinecount())) {
    case relayResponse::headLine::tooMany:
        fail("Max HTTP header lines exceeded");
    case relayResponse::headLine::badHeader:
        fail("Connection rejected. Bad HTTP header string [" + logSafe::text(stripWhitespace(m_lineBuffer)) + "]");
    case relayResponse::headLine::ended:
        m_state = &relayConnector::state_DetermineProtocol;
        return timeSliceResult::again();
    case relayResponse::headLine::taken:
        break;
    }
    m_state = &relayConnector::state_GetLine;
    m_nextState = &relayConnector::state_GetHeaders;
    m_lineBuffer.clear();
    return timeSliceResult::waitRead(m_socket.get(), secondsWithinHead(m_headDeadline, inactivityLimit(), m_logPrefix));
}

// 200 goes to the puller and 300 to 399 to the redirect, with an empty location if the header is
// missing. Other codes fail: 404 as an error of the source, 204 as an unsupported code.
timeSliceResult relayConnector::state_DetermineProtocol() {
    logState("state_DetermineProtocol");
    if (m_head.statusLine.empty()) {
        fail("Empty greeting response");
    }
    int code = 0;
    if (!relayResponse::statusCode(m_head.statusLine, code)) {
        fail("Badly formed response line [" + logSafe::text(m_head.statusLine) + "]");
    }
    if (code == 200) {
        return handToPuller();
    }
    if (code >= 300 && code <= 399) {
        return followRedirect(mapGet(m_head.headers, "location", ""));
    }
    return responseFailure(
        std::string(code > 399 ? "Source responded with error [" : "Unsupported HTTP response code [") +
        logSafe::text(m_head.statusLine) + "]");
}

// Changes the dialled URL in place and starts over at state_Initial with a fresh socket. A
// redirect to the server's own status page is answered by adding "/" to the same URL, so a path
// /live is tried again as /live/; this does not count as a redirect.
timeSliceResult relayConnector::followRedirect(const std::string &location) {
    config::urlObj &url = dialledUrl();
    const std::string shown = logSafe::text(location);
    const std::string &path = url.path();
    // Only once: a path that already ends in "/" gets no second "/", the answer then counts as a redirect.
    if (relayResponse::isOwnStatusPage(location, path) && (path.empty() || path.back() != '/')) {
        const std::string fixed = url.url() + "/";
        // Only the configured URL is written back: a URL an upstream redirected to never reaches the configuration.
        if (url.url() == configuredUrl()) {
            gConfig.setOptionByName(urlOptionName() + "_" + std::to_string(sid()), fixed);
        }
        url = config::urlObj(fixed);
        m_state = &relayConnector::state_Initial;
        m_quietConnect = true;
        m_socket.reset();
        engineLog::warn(m_logPrefix + "Received an invalid redirect to `" + shown + "' - trying " + fixed);
        return timeSliceResult::again();
    }
    engineLog::warn(m_logPrefix + "Received redirect to " + shown);
    // Counted before the comparison: a maximum of 3 follows three redirects and fails on the
    // fourth, and 0 refuses the first.
    if (++m_redirectCount > gConfig.maxhttpredirects()) {
        return responseFailure("Max redirects exceeded");
    }
    url = config::urlObj(location);
    m_quietConnect = true;
    m_state = &relayConnector::state_Initial;
    m_socket.reset();
    return timeSliceResult::again();
}

timeSliceResult relayConnector::handToPuller() {
    if (debug()) {
        std::string text = m_logPrefix + "Received headers [\n";
        for (const auto &header : m_head.headers) {
            text += logSafe::text(header.first) + ": " + logSafe::text(header.second) + "\n";
        }
        engineLog::debug(text + "]");
    }
    if (relayResponse::isChunked(m_head.headers)) {
        // The chunk-size lines would end up in the audio.
        return responseFailure("Upstream answered with a chunked transfer encoding, which cannot be relayed");
    }
    sourceFactories::pullerHandoff handoff;
    // The socket leaves the connector here, so every check that may still refuse the response has
    // to come before this line.
    handoff.socket = std::move(m_socket);
    // The puller gets the record without redirect changes, while host, address, port and path
    // describe the server actually reached.
    handoff.record = m_initialConfig;
    handoff.host = m_host;
    handoff.address = m_address;
    handoff.port = m_port;
    handoff.path = m_path == "/" ? std::string() : m_path;
    handoff.headers = m_head.headers;
    pullerArgs(handoff.lostBitrate, handoff.lostContentType, handoff.backupMode);
    sourceFactories::startPuller(relayResponse::isTessaranUpstream(m_head.headers), handoff);
    return timeSliceResult::finished();
}
