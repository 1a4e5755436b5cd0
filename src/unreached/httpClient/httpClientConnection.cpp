/*
 * Carries out queued HTTP requests one after another over a single nonblocking socket, as a state
 * machine. The head of the locked queue is the request in progress; its record holds the buffers
 * and the parse position, so a step can stop when the socket has nothing more and resume later.
 * Control runs from idle through connecting, sending, status line, headers and body to completion,
 * then back to idle. A step returns a trigger that asks to be run again at once or names the
 * descriptor to wait for. An exception in a guarded step leads to errorState, which replaces the
 * socket and then retries or gives up.
 */
#include "unreached/httpClient/httpClientConnection.h"

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "unreached/stateMachine/sliceIO.h"
#include "util/stringUtil.h"

namespace {

// Joins string literals at compile time, so the argument must be a quoted state name and not a
// variable.
#define CLIENT_SIGNATURE(state) "trigger httpClient_Connection::" state "(const httpClient_Connection::message_t&)"

// The overloads of queueRequest have separate texts, so a mismatch message shows which one was
// called.
const char *const queueSignatureBlocking =
    "refPtr<httpClient_Request> httpClient_Connection::queueRequest(refPtr<httpClient_Request>)";
const char *const queueSignatureFull =
    "refPtr<httpClient_Request> httpClient_Connection::queueRequest(refPtr<httpClient_Request>, "
    "httpClient_Request::resultCallback, httpClient_Request::errorCallback, httpClient_Request::statusCallback, "
    "httpClient_Request::continueCallback, void*)";
const char *const queueSignatureShort =
    "refPtr<httpClient_Request> httpClient_Connection::queueRequest(refPtr<httpClient_Request>, "
    "httpClient_Request::resultCallback, httpClient_Request::errorCallback, httpClient_Request::statusCallback, "
    "void*)";

// The blocking calls' callbacks: every outcome goes to the request's own response queue.
void blockingResult(refPtr<httpClient_Request> request, refPtr<httpClient_RequestResponseEntry> response, void *) {
    // enqueue creates the entry without setting its kind, and waitForCompletion returns normally
    // on this kind alone.
    response->m_kind = httpClient_RequestResponseEntry::response;
    request->pushResponse(response);
}

// Makes a new entry for each message, so several can wait in the queue without overwriting one
// another.
void pushEntry(httpClient_Request &request, int kind, const std::string &text) {
    refPtr<httpClient_RequestResponseEntry> entry(new httpClient_RequestResponseEntry);
    entry->m_kind = kind;
    entry->m_text = text;
    request.pushResponse(entry);
}

void blockingError(refPtr<httpClient_Request> request, const std::string &error, void *) {
    pushEntry(*request, httpClient_RequestResponseEntry::error, error);
}

void blockingStatus(refPtr<httpClient_Request> request, const std::string &status, void *) {
    pushEntry(*request, httpClient_RequestResponseEntry::status, status);
}

// Nonzero means go on; a zero from such a callback makes beginStep throw "User abort".
int alwaysContinue(refPtr<httpClient_Request>, void *) { return 1; }

std::string trimmed(const std::string &s) { return stripWhitespace(s); }

// Runs one step; whatever it throws becomes the failure of the request in progress.
template <class Body, class Fail>
trigger guarded(const char *signature, const char *unknownTail, Body body, Fail fail) {
    try {
        return body();
    } catch (const std::exception &e) {
        // The fail handlers in this code call failed, so the step returns a trigger leading to
        // errorState and the exception stops here.
        return fail(e.what());
    } catch (...) {
        // Something not derived from std::exception has no text to offer, so the message names the
        // step instead.
        return fail(std::string(signature) + unknownTail);
    }
}

} // namespace

uint32_t httpClientNowMilliseconds() { return sliceIO::nowMilliseconds(); }

// A timeout of 0 means no limit. The limit itself still passes: with start 1000 and timeout 500,
// 1500 is in time and 1501 is not.
bool httpClientTimedOut(uint32_t &startMs, int timeoutMs) {
    const uint32_t now = httpClientNowMilliseconds();
    // The clock went back or wrapped, so measuring starts again from now. Without this, start 5000
    // and now 4990 would give an unsigned difference near 2^32 and time out at once.
    if (now < startMs) {
        startMs = now;
        return false;
    }
    return timeoutMs != 0 && now - startMs > uint32_t(timeoutMs);
}

// Just prepares the socket; connecting waits until a request is in progress.
httpClient_Connection::httpClient_Connection(const httpClient_Endpoint &where)
    : m_host(where.host), m_address(where.address), m_port(where.port) {
    createSocket();
    setNonblock(true);
}

httpClient_Connection::~httpClient_Connection() { closeSocket(); }

void httpClient_Connection::createSocket() {
    // Overwriting m_socket would lose the open descriptor, so closeSocket has to come first.
    if (m_socket != socketOps::cINVALID_SOCKET)
        throw std::logic_error(
            "httpClient_Connection::createSocket() - Attempt to create a socket when one already exists");
    m_socket = socketOps::createTCPSocketTHROW();
}

void httpClient_Connection::setNonblock(bool on) {
    if (m_socket == socketOps::cINVALID_SOCKET)
        throw std::logic_error("httpClient_Connection::setNonblock() - Attempt to set nonblocking on invalid socket");
    socketOps::setNonblockTHROW(m_socket, on);
}

// May be called again on a closed socket. Clearing m_connected makes the next request connect
// anew.
void httpClient_Connection::closeSocket() {
    if (m_socket != socketOps::cINVALID_SOCKET) {
        socketOps::setNonblock(m_socket, false);
        socketOps::closeTCPSocket(m_socket);
    }
    m_socket = socketOps::cINVALID_SOCKET;
    m_connected = false;
}

// errorState and responseCompleteState call this outside guarded, so a failure to make the new
// socket must not leave it as an exception.
void httpClient_Connection::resetSocket() {
    closeSocket();
    try {
        createSocket();
        setNonblock(true);
    } catch (...) {
        // Left without a socket: the next attempt fails and tries again.
    }
}

size_t httpClient_Connection::queueLength() {
    BRQ_namespace::mutexLocker l(m_queueLock);
    return m_requestQueue.size();
}

// The checks come before the queue is touched, so a refused request leaves nothing behind.
// Timeout, attempt limit and body limit are copied here; changing them on the request afterwards
// does not affect this run.
refPtr<httpClient_Request> httpClient_Connection::enqueue(const char *signature, refPtr<httpClient_Request> request,
                                                          httpClient_Request::resultCallback onResult,
                                                          httpClient_Request::errorCallback onError,
                                                          httpClient_Request::statusCallback onStatus,
                                                          httpClient_Request::continueCallback onContinue,
                                                          void *userData, bool stateAsUserData) {
    // An exact comparison: a host that differs in letter case is refused.
    if (request->m_url.host != m_host)
        throwRuntimeError(std::string(signature) + " - IP host in request does not match connection object");
    if (stringUtil::stoi(request->m_url.port) != m_port)
        throwRuntimeError(std::string(signature) + " - IP port in request does not match connection object");
    statePtr s(new httpClient_RequestState);
    s->m_timeoutMs = request->m_timeoutMs;
    s->m_attemptLimit = request->m_attemptLimit;
    s->m_maxBody = request->m_maxResponseBody;
    s->m_response = refPtr<httpClient_RequestResponseEntry>(new httpClient_RequestResponseEntry);
    s->m_request = request;
    s->m_onResult = onResult;
    s->m_onError = onError;
    s->m_onStatus = onStatus;
    s->m_onContinue = onContinue;
    // With stateAsUserData the callbacks get the raw address of the record itself, valid as long
    // as the record lives.
    s->m_userData = stateAsUserData ? s.get() : userData;
    // Locked for the push alone; until then no other thread can see the new record.
    BRQ_namespace::mutexLocker l(m_queueLock);
    m_requestQueue.push_back(s);
    return request;
}

refPtr<httpClient_Request> httpClient_Connection::queueRequest(refPtr<httpClient_Request> request) {
    return enqueue(queueSignatureBlocking, request, blockingResult, blockingError, blockingStatus, alwaysContinue,
                   nullptr, true);
}

refPtr<httpClient_Request> httpClient_Connection::queueRequest(refPtr<httpClient_Request> request,
                                                               httpClient_Request::resultCallback onResult,
                                                               httpClient_Request::errorCallback onError,
                                                               httpClient_Request::statusCallback onStatus,
                                                               httpClient_Request::continueCallback onContinue,
                                                               void *userData) {
    return enqueue(queueSignatureFull, request, onResult, onError, onStatus, onContinue, userData, false);
}

refPtr<httpClient_Request> httpClient_Connection::queueRequest(refPtr<httpClient_Request> request,
                                                               httpClient_Request::resultCallback onResult,
                                                               httpClient_Request::errorCallback onError,
                                                               httpClient_Request::statusCallback onStatus,
                                                               void *userData) {
    // This overload has no continue callback, so the request cannot be aborted from outside.
    return enqueue(queueSignatureShort, request, onResult, onError, onStatus, alwaysContinue, userData, false);
}

// Returns a pointer of its own, so the record outlives the lock and a later popHead. Null when the
// queue is empty.
httpClient_Connection::statePtr httpClient_Connection::head() {
    BRQ_namespace::mutexLocker l(m_queueLock);
    return m_requestQueue.empty() ? statePtr() : m_requestQueue.front();
}

void httpClient_Connection::popHead() {
    BRQ_namespace::mutexLocker l(m_queueLock);
    if (!m_requestQueue.empty())
        m_requestQueue.pop_front();
}

// The queue lock is released again when head returns, so the callback may queue another request
// without deadlock.
void httpClient_Connection::reportStatus(const std::string &text) {
    statePtr s = head();
    if (s && s->m_onStatus)
        s->m_onStatus(s->m_request, text, s->m_userData);
}

// Only sets the next state; the calling step still runs to its end and returns its trigger.
void httpClient_Connection::goTo(state_t next) { fsmOf<httpClient_Connection, trigger>(*this).setNextState(next); }

trigger httpClient_Connection::runAgain() {
    trigger t;
    t.runAgain = true;
    return t;
}

trigger httpClient_Connection::moveOn(state_t next) {
    goTo(next);
    return runAgain();
}

// Names the descriptor and leaves runAgain alone, for a step that can do nothing until the socket
// is ready.
trigger httpClient_Connection::waitFor(bool write) {
    trigger t;
    (write ? t.writeDescriptors : t.readDescriptors).push_back(m_socket);
    return t;
}

// errorState picks the text up from m_lastError when it is entered, so it must be stored before
// the move.
trigger httpClient_Connection::failed(const std::string &text) {
    m_lastError = text;
    return moveOn(&httpClient_Connection::errorState);
}

// The common opening of the guarded steps: finds the request, asks the user whether to go on, then
// checks the time. It reports trouble by throwing, so call it inside guarded.
httpClient_Connection::statePtr httpClient_Connection::beginStep(const char *timeoutText) {
    statePtr s = head();
    if (!s)
        throw std::logic_error("no request in progress");
    if (s->m_onContinue && !s->m_onContinue(s->m_request, s->m_userData))
        throwRuntimeError("User abort");
    // m_startMs goes in by reference because the check may restart it after a clock jump.
    if (timeoutText && httpClientTimedOut(s->m_startMs, s->m_timeoutMs))
        throwRuntimeError(timeoutText);
    return s;
}

// Leaves an error in the outcome for the caller to judge. The body states need that, since bytes
// already buffered may still complete the body.
sliceIO::receiveOutcome httpClient_Connection::receive(httpClient_RequestState &s) {
    return sliceIO::receiveInto(m_socket, s.m_receiveBuffer);
}

sliceIO::receiveOutcome httpClient_Connection::receiveOrThrow(httpClient_RequestState &s) {
    const sliceIO::receiveOutcome r = receive(s);
    if (r.error)
        throwRuntimeError(socketOps::errMsg(r.code));
    return r;
}

trigger httpClient_Connection::startState(const message_t &m) {
    trigger t;
    t.runAgain = true;
    if (m == timeSlice)
        goTo(&httpClient_Connection::idleState);
    return t;
}

// The request stays in the queue when this state is left; it becomes the head the later states
// work on.
trigger httpClient_Connection::idleState(const message_t &m) {
    trigger t;
    t.runAgain = true;
    if (m == timeSlice && queueLength() > 0)
        goTo(&httpClient_Connection::establishConnectionState);
    return t;
}

trigger httpClient_Connection::establishConnectionState(const message_t &m) {
    // The start time set here also covers waitingForConnectionState, which does not restart it.
    if (m == enter) {
        statePtr s = head();
        if (s)
            s->m_startMs = httpClientNowMilliseconds();
    }
    if (m != timeSlice)
        return runAgain();
    return guarded(
        CLIENT_SIGNATURE("establishConnectionState"), " - Unknown exception",
        [&] {
            // No time check, as the clock was started on entering this state.
            beginStep(nullptr);
            // A connection left open by the previous response is used again without connecting.
            if (m_connected)
                return moveOn(&httpClient_Connection::sendRequestState);
            reportStatus("Connecting");
            if (socketOps::connect(m_socket, m_address, m_port) == 0) {
                m_connected = true;
                return moveOn(&httpClient_Connection::sendRequestState);
            }
            // Saved at once, before another call can change errno.
            const int code = errno;
            if (code == EINPROGRESS || code == EAGAIN)
                return moveOn(&httpClient_Connection::waitingForConnectionState);
            throwRuntimeError(socketOps::errMsg(code));
        },
        [this](const std::string &text) { return failed(text); });
}

trigger httpClient_Connection::waitingForConnectionState(const message_t &m) {
    if (m != timeSlice)
        return runAgain();
    return guarded(
        CLIENT_SIGNATURE("waitingForConnectionState"), " - Unknown exception",
        [&] {
            beginStep("Connect timeout");
            std::string errorText;
            switch (socketOps::connectProbe(m_socket, errorText)) {
            case 2:
                m_connected = true;
                return moveOn(&httpClient_Connection::sendRequestState);
            case 1:
                // A nonblocking connect shows its outcome by making the socket writable.
                return waitFor(true);
            default:
                throwRuntimeError(errorText);
            }
        },
        [this](const std::string &text) { return failed(text); });
}

// The text is built anew on entry and m_sent goes back to 0, so a retry sends the whole request
// and not the rest of a broken one.
trigger httpClient_Connection::sendRequestState(const message_t &m) {
    if (m == enter) {
        statePtr s = head();
        if (s) {
            // The reading states leave this clock running, so the timeout covers sending and the
            // whole response together.
            s->m_startMs = httpClientNowMilliseconds();
            s->m_sendBuffer = s->m_request->requestText();
            s->m_sent = 0;
        }
        reportStatus("Sending request");
    }
    if (m != timeSlice)
        return runAgain();
    return guarded(
        CLIENT_SIGNATURE("sendRequestState"), " - Unknown exception",
        [&] {
            statePtr s = beginStep("Timeout");
            // Tested before sending, so the move comes one slice after the last byte. With 300
            // bytes sent as 200 and 100, the third slice sees 300 and moves on.
            if (s->m_sent >= s->m_sendBuffer.size())
                return moveOn(&httpClient_Connection::readStatusLineState);
            s->m_sent +=
                sliceIO::sendOnce(m_socket, s->m_sendBuffer.data() + s->m_sent, s->m_sendBuffer.size() - s->m_sent);
            return waitFor(true);
        },
        [this](const std::string &text) { return failed(text); });
}

// Takes the line apart once its end has arrived. "HTTP/1.1 404 Not Found" has spaces at 8 and 12
// and ends at 22, giving protocol "HTTP/1.1", status 404 and text "Not Found", with m_parsePos at
// 24.
trigger httpClient_Connection::readStatusLineState(const message_t &m) {
    if (m == enter) {
        statePtr s = head();
        if (s) {
            s->m_receiveBuffer.clear();
            s->m_parsePos = 0;
            s->m_fieldCount = 0;
        }
        reportStatus("Reading response status");
    }
    if (m != timeSlice)
        return runAgain();
    return guarded(
        CLIENT_SIGNATURE("readStatusLineState"), " - Unknown exception",
        [&] {
            statePtr s = beginStep("Timeout");
            const sliceIO::receiveOutcome r = receiveOrThrow(*s);
            const std::string &b = s->m_receiveBuffer;
            const size_t lineEnd = s->m_parsePos < b.size() ? b.find("\r\n", s->m_parsePos) : std::string::npos;
            if (lineEnd == std::string::npos) {
                // Limits a line whose end has not come yet, so a peer that sends no line end
                // cannot make the buffer grow without bound.
                if (b.size() - s->m_parsePos > maxLineLength)
                    throwRuntimeError("Response line too long");
                if (r.closed)
                    throwRuntimeError("Premature end of stream");
                return waitFor(false);
            }
            if (lineEnd - s->m_parsePos > maxLineLength)
                throwRuntimeError("Response line too long");
            const size_t firstSpace = b.find(' ', s->m_parsePos);
            if (firstSpace == std::string::npos || firstSpace > lineEnd)
                throwRuntimeError("Badly formed server response");
            // The second space is required even without a reason text: "HTTP/1.1 200 " passes with
            // an empty text, "HTTP/1.1 200" is refused.
            const size_t secondSpace = b.find(' ', firstSpace + 1);
            if (secondSpace == std::string::npos || secondSpace > lineEnd)
                throwRuntimeError("Badly formed server response");
            httpClient_RequestResponseEntry &e = *s->m_response;
            e.m_protocol = b.substr(s->m_parsePos, firstSpace - s->m_parsePos);
            e.m_statusCode = stringUtil::stoi(b.substr(firstSpace + 1, secondSpace - firstSpace - 1));
            e.m_text = b.substr(secondSpace + 1, lineEnd - secondSpace - 1);
            // Skips the line end. Header bytes received along with this line stay in the buffer
            // for the next state.
            s->m_parsePos = lineEnd + 2;
            return moveOn(&httpClient_Connection::readHeaderLineState);
        },
        [this](const std::string &text) { return failed(text); });
}

// Shared by headers and trailers. True means the blank line was found and passed; false means more
// bytes are needed. m_parsePos moves by whole lines, so the next call starts again at the
// unfinished one.
bool httpClient_Connection::readFieldLines(httpClient_RequestState &s, const sliceIO::receiveOutcome &r) {
    const std::string &b = s.m_receiveBuffer;
    for (;;) {
        const size_t lineEnd = s.m_parsePos < b.size() ? b.find("\r\n", s.m_parsePos) : std::string::npos;
        if (lineEnd == std::string::npos) {
            if (b.size() - s.m_parsePos > maxLineLength)
                throwRuntimeError("Response line too long");
            if (r.closed)
                throwRuntimeError("Premature end of stream");
            return false;
        }
        if (lineEnd - s.m_parsePos > maxLineLength)
            throwRuntimeError("Response line too long");
        // An empty line ends the list.
        if (lineEnd == s.m_parsePos) {
            s.m_parsePos += 2;
            return true;
        }
        const size_t colon = b.find(':', s.m_parsePos);
        // A colon past the line end belongs to a later line, so this line has none.
        if (colon == std::string::npos || colon > lineEnd)
            throwRuntimeError("Badly formed server response");
        // The count is reset in readStatusLineState alone, so headers and trailers share one
        // limit.
        if (++s.m_fieldCount > maxHeaderCount)
            throwRuntimeError("Too many response headers");
        // A repeated name overwrites the earlier value, and trailers land in the same map as the
        // headers.
        s.m_response->m_headers[trimmed(b.substr(s.m_parsePos, colon - s.m_parsePos))] =
            trimmed(b.substr(colon + 1, lineEnd - colon - 1));
        s.m_parsePos = lineEnd + 2;
    }
}

// Also refuses a length that cannot be right, or that is more than the request takes, before reading the body.
void httpClient_Connection::chooseBodyReader(httpClient_RequestState &s) {
    const httpClient_HeaderMap &headers = s.m_response->m_headers;
    const auto encoding = findHeaderNoCase(headers, "Transfer-Encoding");
    const std::string lowered = encoding == headers.end() ? "" : stringUtil::toLower(encoding->second);
    // No transfer encoding and "identity" are treated alike. For a chunked body the Content-Length
    // is not looked at.
    if (encoding == headers.end() || lowered == "identity") {
        const auto length = findHeaderNoCase(headers, "Content-Length");
        if (length != headers.end()) {
            // strtoll sets errno on overflow but does not clear it, so an old ERANGE would be
            // mistaken for a new one.
            errno = 0;
            const long long n = std::strtoll(length->second.c_str(), nullptr, 10);
            if (n < 0)
                throwRuntimeError("Badly formed server response");
            // Negative numbers are gone by now, so the cast to unsigned keeps the value.
            if (errno == ERANGE || static_cast<unsigned long long>(n) > s.m_maxBody)
                throwRuntimeError("Response body too large");
        }
        goTo(&httpClient_Connection::readBodyState);
    } else if (lowered == "chunked") {
        goTo(&httpClient_Connection::readBodyChunkedState);
    } else {
        // This runs inside the guarded body of readHeaderLineState, so the throw ends up in
        // errorState.
        throwRuntimeError("Unsupported transfer encoding (" + encoding->second + ")");
    }
}

trigger httpClient_Connection::readHeaderLineState(const message_t &m) {
    if (m == enter) {
        statePtr s = head();
        // Drops the headers of a failed earlier attempt, since a retry fills the same response
        // entry.
        if (s)
            s->m_response->m_headers.clear();
        reportStatus("Reading response headers");
    }
    if (m != timeSlice)
        return runAgain();
    return guarded(
        CLIENT_SIGNATURE("readHeaderLineState"), " - Unknown exception",
        [&] {
            statePtr s = beginStep("Timeout");
            const sliceIO::receiveOutcome r = receiveOrThrow(*s);
            if (!readFieldLines(*s, r))
                return waitFor(false);
            // Sets the next state itself, which is why a plain trigger follows instead of moveOn.
            chooseBodyReader(*s);
            trigger t;
            t.runAgain = true;
            return t;
        },
        [this](const std::string &text) { return failed(text); });
}

trigger httpClient_Connection::readBodyState(const message_t &m) {
    if (m == enter) {
        statePtr s = head();
        if (s) {
            s->m_response->m_body.clear();
            const httpClient_HeaderMap &headers = s->m_response->m_headers;
            const auto length = findHeaderNoCase(headers, "Content-Length");
            // In this state the flag means that a length was announced; readBodyChunkedState uses
            // it for the chunk phase.
            s->m_inBody = length != headers.end();
            // The same text passed the sign, overflow and size checks in chooseBodyReader.
            s->m_bodyNumber = s->m_inBody ? std::strtoll(length->second.c_str(), nullptr, 10) : 0;
        }
        reportStatus("Reading response body (identity encoding)");
    }
    if (m != timeSlice)
        return runAgain();
    return guarded(
        CLIENT_SIGNATURE("readBodyState"), " - Unknown exception",
        [&] {
            statePtr s = beginStep("Timeout");
            // Not receiveOrThrow: when an error arrives after the last bytes, a body that is
            // already complete still counts.
            const sliceIO::receiveOutcome r = receive(*s);
            const size_t available = s->m_receiveBuffer.size() - s->m_parsePos;
            if (s->m_inBody) {
                // Exactly the announced length; a peer that stops short is an error, not a shorter body.
                if (available >= size_t(s->m_bodyNumber)) {
                    // With m_parsePos 100, a length of 5 and 107 bytes buffered, 7 are available
                    // and bytes 100 to 104 are taken.
                    s->m_response->m_body = s->m_receiveBuffer.substr(s->m_parsePos, size_t(s->m_bodyNumber));
                    return moveOn(&httpClient_Connection::responseCompleteState);
                }
                if (r.error)
                    throwRuntimeError(socketOps::errMsg(r.code));
                if (r.closed)
                    throwRuntimeError("Premature end of stream");
                return waitFor(false);
            }
            // Without a length the end is not known in advance, so the size is checked on each
            // step while the body grows.
            if (available > s->m_maxBody)
                throwRuntimeError("Response body too large");
            if (r.closed || r.error) {
                s->m_response->m_body = s->m_receiveBuffer.substr(s->m_parsePos);
                // This socket has reached its end, so the next request needs a new one.
                resetSocket();
                return moveOn(&httpClient_Connection::responseCompleteState);
            }
            return waitFor(false);
        },
        [this](const std::string &text) { return failed(text); });
}

// Alternates between a size line (m_inBody false) and chunk data (true). For
// "5\r\nhello\r\n0\r\n\r\n" the size line leaves m_parsePos at 3, the data at 10 and the zero size
// at 13, where entityTrailersState finds the blank line.
trigger httpClient_Connection::readBodyChunkedState(const message_t &m) {
    if (m == enter) {
        statePtr s = head();
        if (s) {
            s->m_response->m_body.clear();
            s->m_inBody = false;
        }
        reportStatus("Reading response body (chunked encoding)");
    }
    if (m != timeSlice)
        return runAgain();
    return guarded(
        CLIENT_SIGNATURE("readBodyChunkedState"), " - Unknown exception.",
        [&] {
            statePtr s = beginStep("Timeout");
            const sliceIO::receiveOutcome r = receive(*s);
            std::string &b = s->m_receiveBuffer;
            // What earlier chunks consumed is dropped, so many small chunks cannot pile up input.
            if (s->m_parsePos > sliceIO::receiveChunk) {
                b.erase(0, s->m_parsePos);
                s->m_parsePos = 0;
            }
            // Called when the buffered bytes run out. Only then does a closed or failed socket
            // matter, so chunks that came before the close are still used.
            auto prematureEnd = [&] {
                if (r.closed || r.error)
                    throwRuntimeError("Premature end of stream");
                return waitFor(false);
            };
            for (;;) {
                if (s->m_parsePos >= b.size())
                    return prematureEnd();
                if (!s->m_inBody) {
                    const size_t lineEnd = b.find("\r\n", s->m_parsePos);
                    if (lineEnd == std::string::npos) {
                        if (b.size() - s->m_parsePos > maxLineLength)
                            throwRuntimeError("Response line too long");
                        return prematureEnd();
                    }
                    if (lineEnd - s->m_parsePos > maxLineLength)
                        throwRuntimeError("Response line too long");
                    // Cuts off a chunk extension: "1a;name=x" leaves "1a", which is 26.
                    size_t sizeEnd = b.find(';', s->m_parsePos);
                    if (sizeEnd == std::string::npos || sizeEnd > lineEnd)
                        sizeEnd = lineEnd;
                    const std::string sizeText = trimmed(b.substr(s->m_parsePos, sizeEnd - s->m_parsePos));
                    errno = 0;
                    const long long size = std::strtoll(sizeText.c_str(), nullptr, 16);
                    // The upper bound also keeps the size plus 2 further down from overflowing,
                    // even where size_t has 32 bits.
                    if (size < 0 || errno == ERANGE || size > 0x7fffffffLL)
                        throwRuntimeError("Badly formed chunked body");
                    // Counts the new chunk before its data is awaited, so an oversized body is
                    // refused early.
                    if (s->m_response->m_body.size() + static_cast<unsigned long long>(size) > s->m_maxBody)
                        throwRuntimeError("Response body too large");
                    s->m_bodyNumber = size;
                    s->m_parsePos = lineEnd + 2;
                    s->m_inBody = true;
                    // The last chunk has no data; trailers or the blank line follow directly.
                    if (size == 0)
                        return moveOn(&httpClient_Connection::entityTrailersState);
                    continue;
                }
                // Waits for the whole chunk and the 2-byte line end after it, so a chunk is
                // appended in one piece.
                if (b.size() - s->m_parsePos < size_t(s->m_bodyNumber) + 2)
                    return prematureEnd();
                s->m_response->m_body.append(b, s->m_parsePos, size_t(s->m_bodyNumber));
                s->m_parsePos += size_t(s->m_bodyNumber) + 2;
                s->m_inBody = false;
            }
        },
        [this](const std::string &text) { return failed(text); });
}

// Needs no work on entry: m_parsePos already stands behind the last size line. Without trailers
// the blank line ends this state at once.
trigger httpClient_Connection::entityTrailersState(const message_t &m) {
    if (m != timeSlice)
        return runAgain();
    return guarded(
        CLIENT_SIGNATURE("entityTrailersState"), " - Unknown exception",
        [&] {
            statePtr s = beginStep("Timeout");
            const sliceIO::receiveOutcome r = receiveOrThrow(*s);
            if (!readFieldLines(*s, r))
                return waitFor(false);
            return moveOn(&httpClient_Connection::responseCompleteState);
        },
        [this](const std::string &text) { return failed(text); });
}

trigger httpClient_Connection::responseCompleteState(const message_t &m) {
    trigger t;
    t.runAgain = true;
    if (m != timeSlice)
        return t;
    statePtr s = head();
    if (s) {
        // Called while the request is still the head of the queue; popHead follows once the socket
        // has been dealt with.
        if (s->m_onResult)
            s->m_onResult(s->m_request, s->m_response, s->m_userData);
        const httpClient_HeaderMap &headers = s->m_response->m_headers;
        const auto connection = headers.find("Connection");
        // The peer will close this connection, so the socket is replaced before the next request
        // could pick it up.
        if (connection != headers.end() && connection->second == "close")
            resetSocket();
        popHead();
    }
    goTo(&httpClient_Connection::idleState);
    return t;
}

// The work is done once, on entry; the next time slice goes back to idle, which starts on whatever
// is then the head.
trigger httpClient_Connection::errorState(const message_t &m) {
    trigger t;
    t.runAgain = true;
    if (m == enter) {
        resetSocket(); // the socket of a failed exchange is never used again
        statePtr s = head();
        if (!s)
            return t;
        s->m_lastError = m_lastError;
        // With a limit of 3, failures one and two are reported as status and the request stays at
        // the head to be tried again; the third goes to onError. A limit of 1 or less allows a
        // single attempt.
        if (++s->m_attempts < s->m_attemptLimit) {
            if (s->m_onStatus)
                s->m_onStatus(s->m_request, m_lastError, s->m_userData);
        } else {
            if (s->m_onError)
                s->m_onError(s->m_request, m_lastError, s->m_userData);
            // Removing the request lets the next one in the queue proceed.
            popHead();
        }
    } else if (m == timeSlice) {
        goTo(&httpClient_Connection::idleState);
    }
    return t;
}
