/*
 * Sends queued HTTP requests one after another as a state machine that does not block on the
 * network. Each call of timeSlice runs the current state, which either names the next one or
 * returns the descriptors and timeout to wait for. A request goes from the idle state through
 * look-up and connect, if no kept connection fits, to sending, reading status, headers and body,
 * and the final callback. It stays at the front of the queue until it is answered or given up, and
 * errors lead by way of a delay to another attempt. The lock covers the queue and the wake flag,
 * which other threads reach.
 */
#include "directory/webClient.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "config/config.h"
#include "config/versionInfo.h"
#include "directory/hostLookup.h"
#include "runtime/logger.h"
#include "util/globalUtils.h"
#include "util/logSafeText.h"
#include "util/stringUtil.h"
#include "util/urlUtils.h"

namespace {

// Upper bound for one recv call and the size of the stack buffer it fills.
constexpr std::size_t receivePiece = 32768;
// Wait while a timeout is switched off, so that a wait always has a bound.
constexpr int untimedWaitSeconds = 5;

void logDebug(const std::string &text) { BRQ_logger::logger::log(BRQ_logger::makeDebugMessage(text)); }
void logWarn(const std::string &text) { BRQ_logger::logger::log(BRQ_logger::makeWarnMessage(text)); }
void logError(const std::string &text) { BRQ_logger::logger::log(BRQ_logger::makeErrorMessage(text)); }

bool debug() { return gConfig.webclientdebug(); }

std::string trimmed(const std::string &s) { return stripWhitespace(s); }

// Seconds left of limit since since, at least 1; untimedWaitSeconds when the limit is off.
int secondsLeft(time_t since, int limit) {
    // The timeout checks of the look-up and body states are off for such a limit as well; the
    // bounded wait just makes them look again.
    if (limit <= 0)
        return untimedWaitSeconds;
    const long long left = static_cast<long long>(limit) - (::time(nullptr) - since);
    // With a limit of 30 and 12 seconds gone the wait is 18; after 45 seconds it is 1, and the
    // calling state decides about the timeout on its next run.
    return left < 1 ? 1 : static_cast<int>(left);
}

// The text with the tag in front unless it already carries it.
std::string tagged(const std::string &tag, const std::string &text) {
    return text.find(tag) != std::string::npos ? text : tag + text;
}

} // namespace

webClient::webClient(const std::string &logTag, std::size_t maxBodySize)
    : m_tag(logTag), m_maxBodySize(maxBodySize), m_state(&webClient::state_Idle), m_nextState(&webClient::state_Idle) {
    int fds[2];
    // Neither end may block: the writer holds the queue lock while it wakes the client, and the
    // reader is the client's own time slice.
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0)
        throw std::runtime_error(
            "[MICROSERVER] Could not create signal pipe [Increase the open files (ulimit -n) limit]");
    m_wakeRead = fds[0];
    m_wakeWrite = fds[1];
}

webClient::~webClient() {
    for (auto &kv : m_serverSockets)
        if (kv.second.valid())
            BRQ_logger::logger::log(BRQ_logger::makeInfoMessage(m_tag + "Cleaning up socket at " + kv.first));
    m_serverSockets.clear();
    ::close(m_wakeRead);
    ::close(m_wakeWrite);
}

// ---- the queue, from any thread

void webClient::wakeLocked() {
    // The caller holds m_lock. At most one unread byte is in the pipe, however many requests
    // arrive, so the pipe cannot fill up.
    if (m_woken)
        return;
    const char byte = 1;
    if (::write(m_wakeWrite, &byte, 1) == 1)
        m_woken = true;
}

void webClient::queueRequest(const request &r) {
    // Adding and waking under one lock means state_Idle sees either the new entry or, once it
    // waits, a readable pipe.
    BRQ_namespace::mutexLocker lock(m_lock);
    m_queue.push_back(r);
    wakeLocked();
}

void webClient::queueOrReplaceRequest(const request &r) {
    BRQ_namespace::mutexLocker lock(m_lock);
    // Starts at 1 because the front may already be on its way to the server. A match there is not
    // replaced; the new request is queued behind it.
    for (std::size_t i = 1; i < m_queue.size(); ++i)
        if (m_queue[i].key == r.key && m_queue[i].cmd == r.cmd) {
            // The replacement keeps its place in the queue. No wake is needed, since a queue that
            // holds entries has already had one.
            m_queue[i] = r;
            return;
        }
    m_queue.push_back(r);
    wakeLocked();
}

std::size_t webClient::queueSize() {
    BRQ_namespace::mutexLocker lock(m_lock);
    // Includes the request being worked on, which leaves the queue only when it is finished.
    return m_queue.size();
}

// ---- texts

std::string webClient::headersToText(const std::map<std::string, std::string> &headers) {
    std::string text = "headers=[\n";
    for (const auto &kv : headers)
        text += "    " + logSafe::text(kv.first) + " : " + logSafe::text(kv.second) + "\n";
    return text + "]\n";
}

// A field with an empty value is written without "=": a with value 1 and b without a value give
// "a=1&b".
std::string webClient::queryToText(const std::map<std::string, std::string> &query) {
    std::string text;
    for (const auto &kv : query) {
        if (!text.empty())
            text += "&";
        text += urlUtils::urlEncode(kv.first);
        if (!kv.second.empty())
            text += "=" + urlUtils::urlEncode(kv.second);
    }
    return text;
}

std::string webClient::requestURLText(const request &r) { return "http://" + r.host + ":" + tos(r.port) + r.path; }

std::string webClient::serverKey(const std::string &host, int port) { return host + ":" + tos(port); }

// Marks a failure for the retry branch of timeSlice, which connects again to the known address;
// other exceptions make the next attempt start with selecting the server.
void webClient::throwRetry(const std::string &text) { throw retry_exception(text); }

// Builds the whole message in one string, which state_Send can then push out in pieces. A POST
// sends r.body, or the encoded query as a form when that is empty; other requests carry the query
// in the path.
std::string webClient::requestText(const request &r) {
    const bool post = r.method == 1;
    std::string body;
    if (post)
        body = r.body.empty() ? queryToText(r.query) : std::string(r.body.begin(), r.body.end());
    std::string path = r.path;
    if (!post && !r.query.empty())
        path += "?" + queryToText(r.query);
    std::string text = std::string(post ? "POST" : "GET") + " " + path + " HTTP/1.1\r\n";
    text += "Host:" + r.host + "\r\n";
    text += "User-Agent:" + serverAgentText + " \r\n";
    if (!r.forwardedFor.empty())
        text += "X-Forwarded-For:" + r.forwardedFor + " \r\n";
    if (r.keepAlive)
        text += "Connection:Keep-Alive\r\n";
    text += "Accept:*/*\r\n";
    if (post && r.body.empty())
        text += "Content-Type:application/x-www-form-urlencoded\r\n";
    else if (!r.contentType.empty())
        text += "Content-Type:" + r.contentType + "\r\n";
    // The length is written for requests without a body too, as 0; the empty line that ends the
    // headers follows directly.
    text += "Content-Length:" + tosUnsignedLong(body.size()) + "\r\n\r\n";
    return text + body;
}

std::string webClient::loggableRequestText(const request &r) {
    // Works on a copy, so blanking the value of the query field k affects the log text and not the
    // request that is sent.
    request shown = r;
    const auto key = shown.query.find("k");
    if (key != shown.query.end())
        key->second.clear();
    return requestText(shown);
}

// ---- steps

void webClient::drainWake() {
    // Runs with m_lock held, like wakeLocked. The flag is cleared only when the byte has really
    // been read, so flag and pipe agree.
    if (!m_woken)
        return;
    char byte;
    if (::read(m_wakeRead, &byte, 1) == 1)
        m_woken = false;
}

// Drains the pipe before looking at the queue, both under the lock. A request added after the lock
// is released writes a new byte and so ends the wait.
timeSliceResult webClient::state_Idle() {
    BRQ_namespace::mutexLocker lock(m_lock);
    drainWake();
    if (m_queue.empty()) {
        timeSliceResult wait;
        wait.readSet.insert(m_wakeRead);
        return wait;
    }
    m_state = &webClient::state_SendRequest;
    return timeSliceResult::again();
}

// Points m_socket at the kept connection for this host and port, or marks it invalid so that the
// caller connects first. The map owns the connection; m_socket is just its number.
void webClient::selectServer(const std::string &host, int port) {
    m_host = host;
    m_port = port;
    const auto kept = m_serverSockets.find(serverKey(host, port));
    if (kept != m_serverSockets.end() && kept->second.valid()) {
        m_socket = kept->second.get();
        // A kept connection skips the look-up, yet a later retry connects to m_address, so the
        // address must match this server.
        m_address = m_resolved[serverKey(host, port)];
        return;
    }
    m_socket = socketOps::cINVALID_SOCKET;
    // Leaves an empty entry, which state_Connecting fills once the connection stands.
    m_serverSockets[serverKey(host, port)] = socketHandle();
}

// Entered twice for a new server: first it finds no socket and starts the look-up, then, once
// connected, it finds the stored socket and builds the message. The lock is taken by hand here, so
// each way out has to release it.
timeSliceResult webClient::state_SendRequest() {
    m_lock.lock();
    if (m_queue.empty()) {
        drainWake();
        m_lock.unlock();
        m_state = &webClient::state_Idle;
        return timeSliceResult::again();
    }
    // failed() raises the count. With a maximum of 3, three failed attempts are made and the next
    // pass gives the request up without sending it.
    if (m_queue.front().retryCount >= gConfig.ypmaxretries()) {
        const request given = m_queue.front();
        // gotFailure runs without the queue lock. The entry is still the front afterwards, because
        // other threads append or replace behind it, so the pop removes the right one.
        m_lock.unlock();
        logError(m_tag + "Request [" + requestURLText(given) + "] failed. Retries exceeded.");
        gotFailure(given, true);
        {
            BRQ_namespace::mutexLocker lock(m_lock);
            m_queue.pop_front();
        }
        // The count belongs to one request; the next must start with its full number of redirects.
        m_redirects = 0;
        closeCurrentConnection();
        return timeSliceResult::again();
    }
    try {
        request &front = m_queue.front();
        selectServer(front.host, front.port);
        if (m_socket == socketOps::cINVALID_SOCKET) {
            m_lock.unlock();
            m_state = &webClient::state_ResolveServer;
            return timeSliceResult::again();
        }
        m_lastActivity = ::time(nullptr);
        m_sendBuffer.clear();
        prepareRequest(front);
        m_sendBuffer = requestText(front);
        if (debug())
            logDebug("toRequest " + loggableRequestText(front));
    } catch (...) {
        m_lock.unlock();
        throw;
    }
    m_lock.unlock();
    // Points into m_sendBuffer, which must therefore stay unchanged until state_Send has sent the
    // last byte and clears it.
    m_sendPos = m_sendBuffer.data();
    m_sendLeft = static_cast<int>(m_sendBuffer.size());
    m_state = &webClient::state_Send;
    m_nextState = &webClient::state_ReceiveResponse;
    return timeSliceResult::again();
}

timeSliceResult webClient::state_ResolveServer() {
    m_lookup = hostLookup::start(m_host);
    // Start of the time limit that state_AwaitResolve checks.
    m_lastActivity = ::time(nullptr);
    m_state = &webClient::state_AwaitResolve;
    return timeSliceResult::again();
}

timeSliceResult webClient::state_AwaitResolve() {
    if (!m_lookup->done()) {
        const int limit = gConfig.yptimeout();
        // A limit of 0 or less turns the timeout off; the state then just wakes every few seconds
        // to look again.
        if (limit > 0 && ::time(nullptr) - m_lastActivity >= limit) {
            // Gives up this client's share in the look-up; the resolver may still be at work on
            // it.
            m_lookup.reset();
            throw std::runtime_error(m_tag + "Could not resolve host address " + m_host);
        }
        return timeSliceResult::waitRead(m_lookup->readFd(), secondsLeft(m_lastActivity, limit));
    }
    const std::string address = m_lookup->address();
    // Read before the reset below, which may destroy the look-up. It only serves to tell a full
    // queue from a name that did not resolve.
    const bool refused = m_lookup->refused();
    m_lookup.reset();
    if (address.empty())
        throw std::runtime_error(m_tag + "Could not resolve host address " + m_host +
                                 (refused ? " (too many look-ups waiting)" : ""));
    m_address = address;
    // selectServer reads this back when it reuses the connection for a later request.
    m_resolved[serverKey(m_host, m_port)] = address;
    m_state = &webClient::state_CreateSocket;
    return timeSliceResult::again();
}

timeSliceResult webClient::state_CreateSocket() {
    // A retry enters here directly to save the look-up, but it can come without an address and
    // then has to resolve first.
    if (m_address.empty()) {
        m_state = &webClient::state_ResolveServer;
        return timeSliceResult::again();
    }
    socketHandle s(socketOps::createTCPSocketTHROW());
    socketOps::setNonblockTHROW(s.get(), true);
    // m_connecting owns the socket while the connection is being made, so the map gets only
    // sockets that are connected.
    m_connecting = std::move(s);
    m_socket = m_connecting.get();
    m_state = &webClient::state_Connect;
    return timeSliceResult::again();
}

timeSliceResult webClient::state_Connect() {
    if (debug())
        logDebug(m_tag + "Connecting to " + m_host);
    // On a non-blocking socket these codes mean that the attempt is under way; state_Connecting
    // learns how it ends.
    if (socketOps::connect(m_socket, m_address, m_port) != 0 && errno != EINPROGRESS && errno != EWOULDBLOCK &&
        errno != EINTR)
        throw std::runtime_error(m_tag + socketOps::lastErrMsg());
    m_lastActivity = ::time(nullptr);
    m_state = &webClient::state_Connecting;
    return timeSliceResult::again();
}

timeSliceResult webClient::state_Connecting() {
    const int limit = gConfig.yptimeout();
    if (::time(nullptr) - m_lastActivity > limit)
        throw std::runtime_error(m_tag + "Connect timeout");
    std::string errorText;
    // The probe answers 1 for still pending, 2 for connected and 0 for failed with a text.
    switch (socketOps::connectProbe(m_socket, errorText)) {
    case 1: {
        timeSliceResult wait = timeSliceResult::waitWrite(m_socket, secondsLeft(m_lastActivity, limit));
        wait.readSet.insert(m_socket);
        return wait;
    }
    case 2:
        m_lastActivity = ::time(nullptr);
        // Ownership moves to the map under the same key that selectServer uses, so
        // state_SendRequest finds the connection on its second pass.
        m_serverSockets[serverKey(m_host, m_port)] = std::move(m_connecting);
        m_state = &webClient::state_SendRequest;
        return timeSliceResult::again();
    case 0:
        throw std::runtime_error(m_tag + errorText);
    default:
        throw std::runtime_error(m_tag + "Unknown non-blocking connect state.");
    }
}

// Sends as much as the socket takes and returns a wait until the rest is out; position and count
// left are kept in members between slices.
timeSliceResult webClient::state_Send() {
    timeSliceResult wait;
    try {
        if (!sendRestOrWait(m_socket, m_sendPos, m_sendLeft, m_lastActivity, m_tag, wait))
            return wait;
    } catch (const std::exception &e) {
        // A kept connection may have been closed by the server in the meantime, so a send error
        // leads to a reconnect and another try.
        throwRetry(e.what());
    }
    m_sendBuffer.clear();
    m_state = m_nextState;
    return timeSliceResult::again();
}

timeSliceResult webClient::state_ReceiveResponse() {
    // Clears what the previous answer left. A code of 0 tells state_GetStatusLine that the status
    // line is still to come.
    m_response = response();
    return nextLine(&webClient::state_GetStatusLine);
}

// Works like a call with a return address: state_GetLine collects one line in m_line, over several
// slices if need be, and then continues with the given state.
timeSliceResult webClient::nextLine(state_t then) {
    m_line.clear();
    m_state = &webClient::state_GetLine;
    m_nextState = then;
    return timeSliceResult::again();
}

timeSliceResult webClient::state_GetLine() {
    timeSliceResult wait;
    try {
        // A partial line stays in m_line while waiting, so only nextLine may empty it.
        if (!readLineOrWait(m_socket, m_line, m_lastActivity, m_tag, wait))
            return wait;
    } catch (const std::exception &e) {
        throwRetry(e.what());
    }
    m_state = m_nextState;
    return timeSliceResult::again();
}

// Splits at the first colon, so "a: b:c" gives the key a and the value "b:c". Keys are stored in
// lower case because the look-ups use that form, and a repeated name keeps its last value.
void webClient::headerLine(const std::string &line, std::map<std::string, std::string> &into, std::size_t &count,
                           const char *kind) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos)
        throw std::runtime_error(m_tag + "Badly formed HTTP " + kind + " line [" + line + "]");
    // Counts lines, not stored names, so repeating one name cannot get round the limit.
    if (++count > gConfig.maxheaderlinecount())
        throw std::runtime_error(m_tag + "Badly formed HTTP response. Max " + kind + " lines exceeded.");
    const std::string key = trimmed(line.substr(0, colon));
    const std::string value = trimmed(line.substr(colon + 1));
    // An empty value is accepted in a header but not in a trailer.
    if (key.empty() || (std::strcmp(kind, "trailer") == 0 && value.empty()))
        throw std::runtime_error(m_tag + "Bad HTTP " + kind + " string [" + line + "]");
    into[stringUtil::toLower(key)] = value;
}

// Serves the status line and every header line after it, told apart by the code, and hands over at
// the first empty line.
timeSliceResult webClient::state_GetStatusLine() {
    m_lastActivity = ::time(nullptr);
    const std::string line = trimmed(m_line);
    if (m_response.code == 0) {
        const std::size_t blank = line.find(' ');
        // For "HTTP/1.1 404 Not Found" the rest is "404 Not Found", which gives the code 404 and
        // the reason "Not Found".
        const std::string rest = blank == std::string::npos ? "" : trimmed(line.substr(blank + 1));
        const std::size_t second = rest.find(' ');
        if (blank == std::string::npos || second == std::string::npos)
            throw std::runtime_error(m_tag + "Badly formed HTTP response [" + line + "]");
        m_response.code = stringUtil::stoi(rest.substr(0, second));
        m_response.reason = trimmed(rest.substr(second + 1));
        return nextLine(&webClient::state_GetStatusLine);
    }
    if (!line.empty()) {
        headerLine(line, m_response.headers, m_response.headerLines, "header");
        return nextLine(&webClient::state_GetStatusLine);
    }
    return endOfHeaders();
}

timeSliceResult webClient::endOfHeaders() {
    const int code = m_response.code;
    if (debug())
        logDebug(m_tag + headersToText(m_response.headers));
    // Tested before the redirect count is reset below, as the count must grow along a chain of
    // redirects.
    if (code >= 300 && code <= 399)
        return followRedirect();
    std::string url;
    {
        // The queue needs the lock even for reading; the text is copied so that the errors below
        // are raised without it.
        BRQ_namespace::mutexLocker lock(m_lock);
        if (!m_queue.empty())
            url = requestURLText(m_queue.front());
    }
    m_redirects = 0;
    // Codes from 400 to 499 and anything else but 200 take the ordinary error path, so the request
    // is tried again until its retries are used up.
    if (code >= 400 && code <= 499)
        throw std::runtime_error(m_tag + "Request [" + url + "] returned error " + tos(code) + " " + m_response.reason);
    if (code != 200)
        throw std::runtime_error(m_tag + "Request [" + url + "] generated unknown HTTP response code (" + tos(code) +
                                 ") " + m_response.reason);

    // Below 0 means that no length is known and the body runs until the peer closes.
    m_remaining = -1;
    const auto length = m_response.headers.find("content-length");
    if (length != m_response.headers.end()) {
        const std::string &v = length->second;
        // Eighteen digits always fit a long long, so the conversion below cannot overflow.
        if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos || v.size() > 18)
            throw std::runtime_error(m_tag + "Bad content length [" + v + "]");
        m_remaining = std::strtoll(v.c_str(), nullptr, 10);
        // Refuses an announced size before any of the body is read; appendBody enforces the limit
        // for bodies without one.
        if (static_cast<unsigned long long>(m_remaining) > m_maxBodySize)
            throw std::runtime_error(m_tag + "Request [" + url + "] answer exceeds " + tosUnsignedLong(m_maxBodySize) +
                                     " bytes");
    }
    const auto encoding = m_response.headers.find("transfer-encoding");
    // Chunked coding wins over a content length, since each chunk sets m_remaining anew.
    if (encoding != m_response.headers.end() && encoding->second.find("chunked") != std::string::npos)
        return nextLine(&webClient::state_GetChunkSize);
    m_state = &webClient::state_GetBody;
    return timeSliceResult::again();
}

// Rewrites the queued request to point at the new location and sends it again by way of
// state_Idle, so the callback later receives the changed request.
timeSliceResult webClient::followRedirect() {
    const std::string location = mapGet(m_response.headers, "location", "");
    logWarn(m_tag + "Received redirect to " + logSafe::text(location));
    // With a maximum of 3, three redirects are followed and the fourth fails.
    if (++m_redirects > gConfig.maxhttpredirects())
        throw std::runtime_error(m_tag + "Max redirects exceeded.");
    const std::size_t scheme = location.find("://");
    if (scheme == std::string::npos)
        throw std::runtime_error(m_tag + " Parse error in url (" + location + ")");
    const std::string rest = location.substr(scheme + 3);
    const std::size_t slash = rest.find('/');
    const std::size_t colon = rest.find(':');
    std::string host;
    int port = 80;
    // A colon marks a port only before the first slash: "h:8080/a" gives host h, port 8080 and
    // path "/a", while in "h/a:b" the port stays 80.
    if (colon != std::string::npos && (slash == std::string::npos || colon < slash)) {
        host = rest.substr(0, colon);
        port = stringUtil::stoi(
            rest.substr(colon + 1, slash == std::string::npos ? std::string::npos : slash - colon - 1));
    } else {
        host = rest.substr(0, slash);
    }
    const std::string path = slash == std::string::npos ? std::string() : rest.substr(slash);
    {
        BRQ_namespace::mutexLocker lock(m_lock);
        if (m_queue.empty())
            throw std::logic_error(m_tag + "redirect without a request");
        request &front = m_queue.front();
        // Decided before any field changes, so a refused redirect leaves the request as it was.
        if (!mayFollowRedirect(front, host, port))
            throw std::runtime_error(m_tag + "Redirect to " + location + " refused.");
        // m_host and m_port still name the old server, so the close below drops the connection
        // that carried the redirect.
        front.host = host;
        front.port = port;
        front.path = path;
    }
    // The redirect's body is never read, so this connection cannot carry the next request.
    closeCurrentConnection();
    m_state = &webClient::state_Idle;
    return timeSliceResult::again();
}

void webClient::appendBody(const uint8_t *data, std::size_t n) {
    // Checked before the insert, so the stored body never grows beyond the limit.
    if (m_response.body.size() + n > m_maxBodySize)
        throw std::runtime_error(m_tag + "Answer exceeds " + tosUnsignedLong(m_maxBodySize) + " bytes");
    m_response.body.insert(m_response.body.end(), data, data + n);
}

// Reads until m_remaining is 0 and returns true, or returns false with wait filled when the socket
// has no more data for now. closeEnds says whether the peer's close may end a body of unknown
// length.
bool webClient::receiveBody(bool closeEnds, timeSliceResult &wait) {
    const int limit = gConfig.yptimeout();
    const time_t now = ::time(nullptr);
    // Measures silence, not the total time: received data moves m_lastActivity forward.
    if (limit > 0 && now - m_lastActivity >= limit)
        throwRetry(m_tag + "Timeout waiting for data (" + std::to_string(now) + " " + std::to_string(m_lastActivity) +
                   " [" + std::to_string(now - m_lastActivity) + "] )");
    uint8_t piece[receivePiece];
    while (m_remaining != 0) {
        // Never asks for more than the current body or chunk holds, as the bytes after it belong
        // to the next line. With 40000 left the largest reads are 32768 and then 7232.
        const std::size_t want = m_remaining > 0 && m_remaining < static_cast<long long>(receivePiece)
                                     ? static_cast<std::size_t>(m_remaining)
                                     : receivePiece;
        const ssize_t got = ::recv(m_socket, piece, want, 0);
        if (got > 0) {
            appendBody(piece, static_cast<std::size_t>(got));
            // An unknown length stays at -1, which state_RequestComplete also relies on.
            if (m_remaining > 0)
                m_remaining -= got;
            m_lastActivity = now;
            continue;
        }
        if (got == 0) {
            if (closeEnds && m_remaining < 0)
                return true;
            // The peer closed before the announced length or inside a chunk, so the answer is
            // incomplete and is fetched again.
            throwRetry(m_tag + "Remote socket closed while waiting for stream data.");
        }
        const int code = socketOps::errCode();
        if (code == EINTR)
            continue;
        if (code == EAGAIN || code == EWOULDBLOCK) {
            wait = timeSliceResult::waitRead(m_socket, secondsLeft(m_lastActivity, limit));
            return false;
        }
        throwRetry(m_tag + "Socket error while waiting for stream data. " + socketErrorString(code));
    }
    return true;
}

timeSliceResult webClient::state_GetBody() {
    timeSliceResult wait;
    // Without a content length the close of the connection is the regular end of this body.
    if (!receiveBody(true, wait))
        return wait;
    m_state = &webClient::state_RequestComplete;
    return timeSliceResult::again();
}

timeSliceResult webClient::state_GetChunkSize() {
    m_lastActivity = ::time(nullptr);
    const std::string line = trimmed(m_line);
    // Anything after ";" is a chunk extension and is dropped; the size is hexadecimal, so "1a;x"
    // means 26 bytes.
    const std::string sizeText = line.substr(0, line.find(';'));
    const unsigned long long size = std::strtoull(sizeText.c_str(), nullptr, 16);
    if (size > static_cast<unsigned long long>(INT_MAX))
        throwRetry(m_tag + "Bad content length in body chunk " +
                   std::to_string(static_cast<int32_t>(static_cast<uint32_t>(size))));
    // The chunk of size 0 ends the body; trailer lines up to an empty line may follow.
    if (size == 0)
        return nextLine(&webClient::state_GetTrailers);
    // The size is at most INT_MAX at this point, so the sum cannot wrap round. The check comes
    // before the chunk's data is read.
    if (m_response.body.size() + size > m_maxBodySize)
        throw std::runtime_error(m_tag + "Answer exceeds " + tosUnsignedLong(m_maxBodySize) + " bytes");
    m_remaining = static_cast<long long>(size);
    m_state = &webClient::state_GetChunkData;
    return timeSliceResult::again();
}

timeSliceResult webClient::state_GetChunkData() {
    timeSliceResult wait;
    // A close inside a chunk is an error, as the closing chunk is still missing.
    if (!receiveBody(false, wait))
        return wait;
    return nextLine(&webClient::state_GetChunkTerminator);
}

timeSliceResult webClient::state_GetChunkTerminator() {
    // The line break after the chunk's data reads as an empty line; other text means that the
    // sizes and the data do not match.
    if (!trimmed(m_line).empty())
        throwRetry(m_tag + "Chunk terminator was not empty.");
    m_lastActivity = ::time(nullptr);
    return nextLine(&webClient::state_GetChunkSize);
}

timeSliceResult webClient::state_GetTrailers() {
    const std::string line = trimmed(m_line);
    if (line.empty()) {
        m_state = &webClient::state_RequestComplete;
        return timeSliceResult::again();
    }
    // Trailers have their own map and count, so they cannot overwrite a header.
    headerLine(line, m_response.trailers, m_response.trailerLines, "trailer");
    return nextLine(&webClient::state_GetTrailers);
}

// Hands the finished answer to gotResponse and only then removes the request. If the callback
// throws, the request is still queued and goes through the error path.
timeSliceResult webClient::state_RequestComplete() {
    request done;
    {
        BRQ_namespace::mutexLocker lock(m_lock);
        if (m_queue.empty())
            throw std::logic_error(m_tag + "answer without a request");
        done = m_queue.front();
    }
    // Called without the lock and with a copy of the request, so other threads can queue
    // meanwhile.
    gotResponse(done, m_response);
    {
        BRQ_namespace::mutexLocker lock(m_lock);
        m_queue.pop_front();
    }
    m_state = &webClient::state_Idle;
    // A body that ended with the peer's close leaves nothing to reuse either.
    if (mapGet(m_response.headers, "connection", "") == "close" || !done.keepAlive || m_remaining < 0)
        closeCurrentConnection();
    return timeSliceResult::again();
}

timeSliceResult webClient::state_RetryWait() {
    // Checked here so that a shutdown need not sit out the delay once the state runs again.
    if (getKillFlag())
        return timeSliceResult::finished();
    const time_t now = ::time(nullptr);
    // If the clock was set back, the delay starts over from the new time; otherwise the wait would
    // grow by the size of the jump.
    if (now < m_failureTime)
        m_failureTime = now;
    if (now - m_failureTime >= m_retryDelay) {
        m_state = m_nextState;
        return timeSliceResult::again();
    }
    timeSliceResult wait;
    // A slice may run early, so just the remainder is waited for: with a delay of 30 and 12
    // seconds gone, 18.
    wait.timeoutSec = static_cast<int>(m_retryDelay - (now - m_failureTime));
    return wait;
}

void webClient::gotResponse(const request &, const response &answer) {
    // The base version does nothing but log; subclasses override it to use the answer.
    if (!debug())
        return;
    logDebug(m_tag + "code=" + tos(answer.code) + " reason=" + logSafe::text(answer.reason) + "\n" +
             headersToText(answer.headers) + "body=[" + "\n" +
             logSafe::text(std::string(answer.body.begin(), answer.body.end())) + "\n" + "]");
}

// Drops the connection in either stage, still connecting or already in the map. It finds the map
// entry by m_host and m_port, so it has to run before selectServer changes them.
void webClient::closeCurrentConnection() {
    m_connecting.reset();
    if (m_socket == socketOps::cINVALID_SOCKET)
        return;
    m_serverSockets.erase(serverKey(m_host, m_port));
    m_socket = socketOps::cINVALID_SOCKET;
}

// ---- the error policy

void webClient::failed(const std::exception &e, bool retry, timeSliceResult &result) {
    // The front is copied under the lock so that gotFailure can be called at the end without it.
    bool haveFront = false;
    request front;
    {
        BRQ_namespace::mutexLocker lock(m_lock);
        if (!m_queue.empty()) {
            // Both kinds of failure count, and state_SendRequest compares the number with the
            // configured maximum.
            ++m_queue.front().retryCount;
            front = m_queue.front();
            haveFront = true;
        }
    }
    closeCurrentConnection();
    // A look-up still held would belong to the failed attempt; the next one starts its own.
    m_lookup.reset();
    m_state = &webClient::state_RetryWait;
    // After an error the request goes through state_SendRequest again (which resolves anew), so that a host
    // that never resolves still runs into the retry limit.
    m_nextState = retry ? &webClient::state_CreateSocket : &webClient::state_SendRequest;
    m_failureTime = ::time(nullptr);
    m_retryDelay = gConfig.yptimeout();
    const std::string text = e.what();
    if (retry)
        logWarn(tagged(m_tag, logSafe::text(text) + (text.empty() ? "" : " ") + "Retrying in " + tos(m_retryDelay) +
                                  " seconds."));
    else
        logError(tagged(m_tag, logSafe::text(text) + " Restarting in " + tos(m_retryDelay) + " seconds."));
    result = timeSliceResult();
    result.timeoutSec = m_retryDelay > 0 ? m_retryDelay : 0;
    // Without a delay the machine goes on at once instead of waiting with a timeout of 0.
    result.runAgain = m_retryDelay <= 0;
    // A retry is not reported to the subclass. The false tells it that the request is still
    // queued; the final report with true comes from state_SendRequest.
    if (!retry && haveFront)
        gotFailure(front, false);
}

// Runs one step and turns its exceptions into the delay and the next attempt, so the states may
// simply throw.
timeSliceResult webClient::timeSlice() {
    timeSliceResult result;
    try {
        return (this->*m_state)();
    } catch (const retry_exception &e) {
        failed(e, true, result);
    } catch (const std::exception &e) {
        failed(e, false, result);
    } catch (...) {
        logError(m_tag + "Fatal error. Cannot recover.");
        // An exception of any other type is passed on to the caller, with state and queue left as
        // they are.
        throw;
    }
    return result;
}
