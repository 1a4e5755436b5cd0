/*
 * Serves one accepted socket as a state machine. Each state gets enter for its set-up and
 * timeSlice for its work, and returns a trigger that asks for another turn, names descriptors to
 * wait on or reports the end. A request goes from its line through the headers and the body, plain
 * or chunked, to requestCompleteState and sendResponseState, then back to the start or to
 * closeState. Received bytes gather in m_input, and m_readPos marks how far they are parsed, so a
 * state can stop at half a line and resume. Errors are thrown as exceptions, which the states turn
 * into fail().
 */
#include "unreached/httpServer/httpServerConnection.h"

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <unistd.h>

#include "unreached/httpServer/httpServerListener.h"
#include "unreached/stateMachine/sliceIO.h"
#include "util/fileUtil.h"
#include "util/stringUtil.h"

namespace {

// The pieces join as adjacent string literals, so the argument must itself be a literal.
#define CONNECTION_SIGNATURE(state) "trigger httpServer_Connection::" state "(const httpServer_Connection::message_t&)"

std::string trimmed(const std::string &s) { return stringUtil::stripWhitespaceHttpStyle(s); }

} // namespace

// When this constructor throws, the destructor does not run, so the socket is still open and the
// caller has to close it.
httpServer_Connection::httpServer_Connection(socketOps::tSOCKET s, httpServer_SocketListener &listener)
    : m_socket(s), m_listener(listener) {
    if (s == socketOps::cINVALID_SOCKET)
        throw std::logic_error(
            std::string(
                "httpServer_Connection::httpServer_Connection(socketOps::tSOCKET, httpServer_SocketListener&)") +
            " - " + "Attempt to set nonblocking on invalid socket");
    socketOps::setNonblockTHROW(m_socket, true);
    m_lastActivity = sliceIO::nowMilliseconds();
}

httpServer_Connection::~httpServer_Connection() {
    closeSocket();
    m_request.release();
}

// May be called repeatedly: m_socket becomes invalid after the first close. The same test protects
// a socket that was handed to a socket handler, since m_socket is made invalid there too.
void httpServer_Connection::closeSocket() {
    if (m_socket == socketOps::cINVALID_SOCKET)
        return;
    socketOps::setNonblock(m_socket, false);
    socketOps::closeTCPSocket(m_socket);
    m_socket = socketOps::cINVALID_SOCKET;
}

void httpServer_Connection::goTo(state_t next) { fsmOf<httpServer_Connection, trigger>(*this).setNextState(next); }

// States return this result directly. It asks for another turn, so errorState runs at once instead
// of after a wait for a descriptor that may never become ready.
trigger httpServer_Connection::fail(const std::string &text) {
    m_lastError = text;
    goTo(&httpServer_Connection::errorState);
    trigger t;
    t.runAgain = true;
    return t;
}

// The signature leads the text in all forms, and form changes only the tail: whatAlone puts a
// second dash before the words, whatAloneDotted also ends them with a full stop.
trigger httpServer_Connection::failUnknown(const char *signature, errorForm form) {
    const char *tail = form == signatureAndWhat ? "Unknown exception"
                       : form == whatAlone      ? " - Unknown exception"
                                                : " - Unknown exception.";
    return fail(std::string(signature) + " - " + tail);
}

// Does not ask for another turn, so the listener moves on to its other connections and this one
// resumes after the runner's wait.
trigger httpServer_Connection::waitForRead() {
    trigger t;
    t.readDescriptors.push_back(m_socket);
    return t;
}

// Only bytes that really arrived count as activity, hence the comparison of sizes. Refreshing the
// time on each call would keep a silent peer from ever reaching the idle limit.
sliceIO::receiveOutcome httpServer_Connection::receive() {
    const size_t before = m_input.size();
    const sliceIO::receiveOutcome outcome = sliceIO::receiveInto(m_socket, m_input);
    if (m_input.size() != before)
        m_lastActivity = sliceIO::nowMilliseconds();
    return outcome;
}

// Called only after a state has found that it cannot go on, so a request that is already complete
// is not refused for being late. With a limit of 30000, a silence of 30000 ms passes and 30001
// throws. A limit of 0 turns the check off.
void httpServer_Connection::checkIdle() {
    if (m_limits.idleTimeoutMs > 0 && sliceIO::nowMilliseconds() - m_lastActivity > uint32_t(m_limits.idleTimeoutMs))
        throwRuntimeError("Idle timeout");
}

// True when a whole line is buffered. lineEnd is then the index of its "\r\n" in m_input: 14 for
// "GET / HTTP/1.1" read from position 0. m_readPos is not moved, so the caller has to step over
// the line and its two end bytes. False means that more input is needed.
bool httpServer_Connection::readLine(size_t &lineEnd) {
    const sliceIO::receiveOutcome got = receive();
    if (got.error)
        throwRuntimeError(socketOps::errMsg(got.code));
    if (m_readPos < m_input.size()) {
        const size_t end = m_input.find("\r\n", m_readPos);
        if (end != std::string::npos) {
            if (end - m_readPos > m_limits.maxLineLength)
                throwRuntimeError("Request line too long");
            lineEnd = end;
            return true;
        }
    }
    // The same limit for a line whose end has not come yet. Without it a peer could make m_input
    // grow endlessly by never sending a line end.
    if (m_input.size() - m_readPos > m_limits.maxLineLength)
        throwRuntimeError("Request line too long");
    // Tested after the search, so a last line that arrived together with the close is still used.
    // A peer that closes while the next request is awaited ends here too.
    if (got.closed)
        throwRuntimeError("Premature end of stream");
    checkIdle();
    return false;
}

trigger httpServer_Connection::startState(const message_t &m) {
    trigger t;
    t.runAgain = true;
    if (m != timeSlice)
        return t;
    try {
        goTo(&httpServer_Connection::readRequestLineState);
    } catch (const std::exception &e) {
        return fail(e.what()); // no request record could be made
    }
    return t;
}

// For "GET /a?x=1 HTTP/1.1" the spaces are at 3 and 10 and lineEnd is 19. That gives method "GET",
// URI "/a?x=1" and version "HTTP/1.1", and m_readPos becomes 21, the first header byte. Both
// spaces must lie before lineEnd, because find() would otherwise go on into the header lines.
void httpServer_Connection::parseRequestLine(size_t lineEnd) {
    httpServer_RequestEntry &r = *m_request;
    const size_t firstSpace = m_input.find(' ', m_readPos);
    if (firstSpace == std::string::npos || firstSpace >= lineEnd)
        throwRuntimeError("Badly formed http request");
    r.m_method = m_input.substr(m_readPos, firstSpace - m_readPos);
    m_readPos = uint32_t(firstSpace + 1);
    const size_t secondSpace = m_input.find(' ', m_readPos);
    if (secondSpace == std::string::npos || secondSpace >= lineEnd)
        throwRuntimeError("Badly formed http request");
    r.m_uri = m_input.substr(m_readPos, secondSpace - m_readPos);
    r.m_version = m_input.substr(secondSpace + 1, lineEnd - secondSpace - 1);
    m_readPos = uint32_t(lineEnd + 2);
    if (r.m_uri.empty())
        throwRuntimeError("Badly formed http request. Request URI empty");

    std::string path = r.m_uri;
    if (path[0] != '/') {
        const size_t scheme = path.find("://");
        if (scheme == std::string::npos)
            throwRuntimeError("Badly formed http request. Absolute URI missing protocol specifier.");
        if (scheme + 3 >= path.size())
            throwRuntimeError("Badly formed http request. URI has no host after protocol specifier");
        const size_t slash = path.find('/', scheme + 3);
        if (slash == std::string::npos)
            throwRuntimeError("Badly formed http request. There is no path.");
        path = path.substr(slash);
    }
    r.m_query.clear();
    // The query is cut off because handlers are looked up by m_path alone. "/a?" gives the path
    // "/a" and an empty query.
    const size_t question = path.find('?');
    if (question != std::string::npos) {
        if (question + 1 < path.size())
            urlUtils::parseQuery(path.substr(question + 1), r.m_query);
        path.erase(question);
    }
    r.m_path = path;
}

trigger httpServer_Connection::readRequestLineState(const message_t &m) {
    trigger t;
    // m_readPos is 0 until a request line is parsed, so closing ends a connection that waits for a
    // request but not one in the middle of it. The test comes before the enter branch: a new
    // connection that is already closing gets no request record, and its next slice must leave
    // here before m_request is used.
    if (m_closing && m_readPos == 0) {
        t.done = true;
        return t;
    }
    if (m == enter) {
        t.runAgain = true;
        // Each request gets a new record, since the application or a callback may still hold a
        // reference to the previous one.
        m_request = refPtr<httpServer_RequestEntry>(new httpServer_RequestEntry);
        socketOps::getpeername(m_socket, m_request->m_peerAddress, m_request->m_peerPort);
        m_input.clear();
        m_readPos = 0;
        m_fieldCount = 0;
        // The limits are copied once per request, so a change through setLimits() takes effect
        // with the next request and not halfway through this one.
        m_limits = m_listener.limits();
        return t;
    }
    if (m != timeSlice)
        return t;
    try {
        size_t lineEnd;
        if (!readLine(lineEnd))
            return waitForRead();
        parseRequestLine(lineEnd);
        goTo(&httpServer_Connection::readHeaderLineState);
        t.runAgain = true;
    } catch (const std::exception &e) {
        return fail(std::string(CONNECTION_SIGNATURE("readRequestLineState")) + " - " + e.what());
    } catch (...) {
        return failUnknown(CONNECTION_SIGNATURE("readRequestLineState"), signatureAndWhat);
    }
    return t;
}

// Takes as many lines as have arrived. On false the lines already stored stay stored and m_readPos
// is at the first unfinished one, so the next call goes on from there.
bool httpServer_Connection::readFieldLines() {
    for (;;) {
        size_t lineEnd;
        if (!readLine(lineEnd))
            return false;
        if (lineEnd == m_readPos) {
            m_readPos += 2;
            return true;
        }
        const size_t colon = m_input.find(':', m_readPos);
        if (colon == std::string::npos || colon >= lineEnd)
            throwRuntimeError("Badly formed http request");
        // The count runs on from the headers into the trailers of a chunked body, so the limit
        // covers both together. With a limit of 100, the 101st line is refused.
        if (++m_fieldCount > m_limits.maxHeaderCount)
            throwRuntimeError("Too many request headers");
        // Names are stored in lower case, which is why lookups in this class use names such as
        // "content-length". A repeated name keeps its last value.
        const std::string name = stringUtil::toLowerAdmincgi(trimmed(m_input.substr(m_readPos, colon - m_readPos)));
        m_request->m_headers[name] = trimmed(m_input.substr(colon + 1, lineEnd - colon - 1));
        m_readPos = uint32_t(lineEnd + 2);
    }
}

// Also refuses a body the limits do not allow, before any of it is read.
void httpServer_Connection::chooseBodyReader() {
    const httpServer_RequestEntry &r = *m_request;
    const std::string &encoding = r.header("transfer-encoding");
    const std::string lowered = stringUtil::toLowerAdmincgi(encoding);
    // The length header matters only without a transfer encoding or with "identity". With neither
    // header the request counts as having an empty body. For "chunked" the size is checked chunk
    // by chunk instead.
    if (!r.hasHeader("transfer-encoding") || lowered == "identity") {
        if (r.hasHeader("content-length")) {
            const std::string &text = r.header("content-length");
            // strtoll() sets errno on overflow but does not clear it on success, so an old ERANGE
            // would make a good length look too large.
            errno = 0;
            const long long length = std::strtoll(text.c_str(), nullptr, 10);
            if (length < 0)
                throwRuntimeError("Badly formed http request");
            if (errno == ERANGE || static_cast<unsigned long long>(length) > m_limits.maxBodyLength)
                throwRuntimeError("Request body too large");
        }
        goTo(&httpServer_Connection::readBodyState);
    } else if (lowered == "chunked") {
        goTo(&httpServer_Connection::readBodyChunkedState);
    } else {
        throwRuntimeError("Unsupported transfer encoding (" + encoding + ")");
    }
}

trigger httpServer_Connection::readHeaderLineState(const message_t &m) {
    trigger t;
    if (m == enter) {
        m_request->m_headers.clear();
        t.runAgain = true;
        return t;
    }
    if (m != timeSlice)
        return t;
    try {
        if (!readFieldLines())
            return waitForRead();
        chooseBodyReader();
        t.runAgain = true;
    } catch (const std::exception &e) {
        return fail(std::string(CONNECTION_SIGNATURE("readHeaderLineState")) + " - " + e.what());
    } catch (...) {
        return failUnknown(CONNECTION_SIGNATURE("readHeaderLineState"), signatureAndWhat);
    }
    return t;
}

trigger httpServer_Connection::readBodyState(const message_t &m) {
    trigger t;
    httpServer_RequestEntry &r = *m_request;
    if (m == enter) {
        r.m_body.clear();
        r.m_expectedLength =
            r.hasHeader("content-length") ? int32_t(std::strtol(r.header("content-length").c_str(), nullptr, 10)) : 0;
        t.runAgain = true;
        return t;
    }
    if (m != timeSlice)
        return t;
    try {
        const sliceIO::receiveOutcome got = receive();
        // The body may have come in with the headers, so the buffered amount is tested before
        // errors and close. A peer that sends the whole body and then closes is still served, and
        // an expected length of 0 completes on the first slice.
        if (m_input.size() - m_readPos >= uint32_t(r.m_expectedLength)) {
            r.m_body = m_input.substr(m_readPos);
            goTo(&httpServer_Connection::requestCompleteState);
            t.runAgain = true;
            return t;
        }
        if (got.error)
            throwRuntimeError(socketOps::errMsg(got.code));
        if (got.closed)
            throwRuntimeError("Premature socket close");
        checkIdle();
        return waitForRead();
    } catch (const std::exception &e) {
        return fail(e.what());
    } catch (...) {
        return failUnknown(CONNECTION_SIGNATURE("readBodyState"), whatAlone);
    }
}

// A step of its own so that the body is cleared once per request. readBodyChunkedSizeState is
// entered again for each chunk and must keep what the earlier ones added.
trigger httpServer_Connection::readBodyChunkedState(const message_t &m) {
    trigger t;
    t.runAgain = true;
    if (m == enter)
        m_request->m_body.clear();
    else if (m == timeSlice)
        goTo(&httpServer_Connection::readBodyChunkedSizeState);
    return t;
}

trigger httpServer_Connection::readBodyChunkedSizeState(const message_t &m) {
    trigger t;
    httpServer_RequestEntry &r = *m_request;
    if (m == enter) {
        r.m_expectedLength = 0;
        t.runAgain = true;
        return t;
    }
    if (m != timeSlice)
        return t;
    try {
        // What the chunks before have consumed is dropped, so many small chunks cannot pile up input.
        if (m_readPos > sliceIO::receiveChunk) {
            // Has to happen before readLine(), because lineEnd is an index into m_input and would
            // be wrong after the erase.
            m_input.erase(0, m_readPos);
            m_readPos = 0;
        }
        size_t lineEnd;
        if (!readLine(lineEnd))
            return waitForRead();
        // A chunk extension after a semicolon is ignored: "1a;x=y" gives the size text "1a", which
        // is 26. A semicolon beyond lineEnd belongs to later data and does not count.
        size_t sizeEnd = m_input.find(';', m_readPos);
        if (sizeEnd == std::string::npos || sizeEnd > lineEnd)
            sizeEnd = lineEnd;
        const std::string sizeText = trimmed(m_input.substr(m_readPos, sizeEnd - m_readPos));
        errno = 0;
        const long long size = std::strtoll(sizeText.c_str(), nullptr, 16);
        // The upper bound keeps the value within int32_t, the type it is cast to below.
        if (size < 0 || errno == ERANGE || size > 0x7fffffffLL)
            throwRuntimeError("Badly formed chunked body");
        // Tests the whole body, not just this chunk, and does so before the chunk is awaited: with
        // a limit of 1000 and 990 bytes gathered, a chunk of 16 is refused.
        if (r.m_body.size() + static_cast<unsigned long long>(size) > m_limits.maxBodyLength)
            throwRuntimeError("Request body too large");
        r.m_expectedLength = int32_t(size);
        m_readPos = uint32_t(lineEnd + 2);
        // A chunk of size 0 marks the end of the body, and only trailer lines can follow.
        goTo(size ? &httpServer_Connection::readBodyChunkedContentState
                  : &httpServer_Connection::readBodyChunkedTrailersState);
        t.runAgain = true;
    } catch (const std::exception &e) {
        return fail(e.what());
    } catch (...) {
        return failUnknown(CONNECTION_SIGNATURE("readBodyChunkedSizeState"), whatAloneDotted);
    }
    return t;
}

trigger httpServer_Connection::readBodyChunkedContentState(const message_t &m) {
    trigger t;
    if (m != timeSlice)
        return t;
    httpServer_RequestEntry &r = *m_request;
    try {
        const sliceIO::receiveOutcome got = receive();
        if (got.closed)
            throwRuntimeError("Premature end of stream");
        if (got.error)
            throwRuntimeError(socketOps::errMsg(got.code));
        // The 2 stands for the line end after the data: a chunk of 26 bytes needs 28, of which 26
        // go into the body and all 28 are stepped over. The sum is made in 64 bits so that the
        // largest permitted size cannot overflow it.
        const uint64_t need = uint64_t(uint32_t(r.m_expectedLength)) + 2;
        if (m_input.size() - m_readPos >= need) {
            r.m_body.append(m_input, m_readPos, size_t(r.m_expectedLength));
            m_readPos += uint32_t(need);
            goTo(&httpServer_Connection::readBodyChunkedSizeState);
            t.runAgain = true;
            return t;
        }
        checkIdle();
        return waitForRead();
    } catch (const std::exception &e) {
        return fail(e.what());
    } catch (...) {
        return failUnknown(CONNECTION_SIGNATURE("readBodyChunkedContentState"), whatAloneDotted);
    }
}

// Trailer lines go into the same m_headers as the headers, so this state must not clear the map on
// enter as readHeaderLineState does.
trigger httpServer_Connection::readBodyChunkedTrailersState(const message_t &m) {
    trigger t;
    if (m != timeSlice)
        return t;
    try {
        if (!readFieldLines())
            return waitForRead();
        goTo(&httpServer_Connection::requestCompleteState);
        t.runAgain = true;
    } catch (const std::exception &e) {
        return fail(std::string(CONNECTION_SIGNATURE("readBodyChunkedTrailersState")) + " - " + e.what());
    } catch (...) {
        return failUnknown(CONNECTION_SIGNATURE("readBodyChunkedTrailersState"), signatureAndWhat);
    }
    return t;
}

trigger httpServer_Connection::requestCompleteState(const message_t &m) {
    trigger t;
    t.runAgain = true;
    httpServer_RequestEntry &r = *m_request;
    if (m == enter) {
        r.m_response.clear();
        r.m_sent = 0;
        return t;
    }
    if (m != timeSlice)
        return t;
    try {
        // A queued request belongs to the application until it signals the answer: the record is left alone,
        // and the handler it was queued for stays the one that answers it.
        if (!r.m_queued) {
            // The handler is a copy, so no listener lock is held while a callback runs. The lookup
            // is repeated on each slice until the request is queued, so a callback that has not
            // answered yet can be replaced by a newly set handler.
            m_handler = m_listener.handlerFor(r.m_path);
            r.m_userData = m_handler.userData;
        }
        switch (m_handler.kind) {
        case httpServer_Handler::queued:
            t.runAgain = false;
            if (!r.m_queued) {
                // Set before queueRequest(), because another thread may take the record as soon as
                // it is in the queue. The read end of the pipe goes to the runner's wait, so that
                // the answer can end that wait early.
                r.m_queued = true;
                t.readDescriptors.push_back(r.m_responsePipe[0]);
                m_listener.queueRequest(m_request);
                return t;
            }
            {
                // A time-out of 0 only polls. Waiting here would stop all connections that share
                // the runner thread.
                const int ready = waitForSingleObject(&r.m_responseReady, 0);
                if (ready == -1)
                    throwRuntimeError("Event object abandonded");
                if (!ready) {
                    t.readDescriptors.push_back(r.m_responsePipe[0]);
                    return t;
                }
            }
            {
                // Only takes the wake-up byte out of the pipe; its value does not matter. The "!"
                // is there because GCC still warns about an ignored read() result when it is
                // merely cast to void.
                char wake;
                (void)!::read(r.m_responsePipe[0], &wake, 1);
            }
            t.runAgain = true;
            goTo(&httpServer_Connection::sendResponseState);
            return t;
        case httpServer_Handler::callbackKind: {
            refPtr<httpServer_RequestEntry> request(m_request);
            // A callback that returns false has not finished its answer. The state stays and asks
            // for another turn, so the callback is called again with the same record until it
            // returns true.
            if (m_handler.callback(request))
                goTo(&httpServer_Connection::sendResponseState);
            return t;
        }
        case httpServer_Handler::file:
            answer();
            goTo(&httpServer_Connection::sendResponseState);
            return t;
        case httpServer_Handler::text:
            r.m_response = httpServerSuccessResponse(m_handler.contentType, m_handler.content);
            goTo(&httpServer_Connection::sendResponseState);
            return t;
        case httpServer_Handler::socket: {
            refPtr<httpServer_RequestEntry> request(m_request);
            const socketOps::tSOCKET handed = m_socket;
            // The socket belongs to the callback from here on. It is given up before the call so
            // that, even if the callback throws, closeState finds nothing to close. It is handed
            // over still in nonblocking mode.
            m_socket = socketOps::cINVALID_SOCKET;
            m_handler.socketCallback(request, handed);
            goTo(&httpServer_Connection::closeState);
            return t;
        }
        default:
            r.m_response = httpServerNotFoundResponse();
            goTo(&httpServer_Connection::sendResponseState);
            return t;
        }
    } catch (const std::exception &e) {
        return fail(std::string(CONNECTION_SIGNATURE("requestCompleteState")) + " - " + e.what());
    } catch (...) {
        return failUnknown(CONNECTION_SIGNATURE("requestCompleteState"), signatureAndWhat);
    }
}

// A file handler's answer: the file, or the 404 response when it is missing, empty or unreadable.
void httpServer_Connection::answer() {
    const std::string &fileName = m_handler.content;
    std::string body;
    try {
        // The file is read anew for each request, so a changed file is served without setting the
        // handler again. An empty body stands for all failures and selects the 404 response below.
        if (fileUtil::isRegularFile(fileName) && fileUtil::fileSize(fileName) > 0)
            body = fileUtil::loadFile(fileName);
    } catch (const std::exception &) {
        body.clear();
    }
    m_request->m_response =
        body.empty() ? httpServerNotFoundResponse() : httpServerSuccessResponse(m_handler.contentType, body);
}

trigger httpServer_Connection::sendResponseState(const message_t &m) {
    trigger t;
    httpServer_RequestEntry &r = *m_request;
    if (m == enter) {
        r.m_sent = 0;
        t.runAgain = true;
        return t;
    }
    if (m != timeSlice)
        return t;
    try {
        // One send per slice, then a wait until the socket is writable. If 3000 of 5000 bytes go
        // out first, the next slice sends from offset 3000, and the slice after the last byte
        // chooses what follows.
        if (size_t(r.m_sent) < r.m_response.size()) {
            const size_t n =
                sliceIO::sendOnce(m_socket, r.m_response.data() + r.m_sent, r.m_response.size() - r.m_sent);
            // A send that moved no bytes counts as silence, so a client that stops reading its
            // response runs into the idle limit.
            if (n > 0)
                m_lastActivity = sliceIO::nowMilliseconds();
            else
                checkIdle();
            r.m_sent += int32_t(n);
            t.writeDescriptors.push_back(m_socket);
            return t;
        }
        // An explicit "keep-alive" wins for each version. Otherwise HTTP/1.0 closes, and other
        // versions stay open unless the header says "close".
        const std::string connection = stringUtil::toLowerAdmincgi(r.header("connection"));
        bool keep;
        if (connection == "keep-alive")
            keep = true;
        else if (r.m_version == "HTTP/1.0")
            keep = false;
        else
            keep = connection != "close";
        goTo(keep ? &httpServer_Connection::readRequestLineState : &httpServer_Connection::closeState);
        t.runAgain = true;
    } catch (const std::exception &e) {
        return fail(std::string(CONNECTION_SIGNATURE("sendResponseState")) + " - " + e.what());
    } catch (...) {
        return failUnknown(CONNECTION_SIGNATURE("sendResponseState"), signatureAndWhat);
    }
    return t;
}

// No response is sent for a failed request: the connection goes on to close, and the reason stays
// available through lastError().
trigger httpServer_Connection::errorState(const message_t &m) {
    trigger t;
    t.runAgain = true;
    if (m == timeSlice)
        goTo(&httpServer_Connection::closeState);
    return t;
}

// done makes the listener drop the connection from its list, so the socket is closed first. After
// a socket handler there is no socket left and the close does nothing.
trigger httpServer_Connection::closeState(const message_t &m) {
    trigger t;
    t.runAgain = true;
    if (m == timeSlice) {
        closeSocket();
        t.done = true;
        t.runAgain = false;
    }
    return t;
}
