/*
 * Accepts clients on a listening socket and steps their connections, all on the thread that runs
 * its states. acceptWaitState does the normal work, errorState rebuilds a failed socket, and
 * closingState lets open requests finish after a stop. Other threads set handlers and limits,
 * fetch queued requests and read the last error. Handlers and limits, request queue, address lists
 * and error text each have their own mutex, while the connections and the socket have none.
 * Connections call back into handlerFor(), limits() and queueRequest().
 */
#include "unreached/httpServer/httpServerListener.h"

#include <stdexcept>
#include <sys/socket.h>

#include "unreached/httpServer/httpServerConnection.h"
#include "util/stringUtil.h"

namespace {

const char *const acceptWaitSignature =
    "trigger httpServer_SocketListener::acceptWaitState(const httpServer_SocketListener::message_t&)";
const char *const createSocketSignature = "void httpServer_SocketListener::createSocket()";

httpServer_Handler makeHandler(int32_t kind, void *userData) {
    httpServer_Handler h;
    h.kind = kind;
    h.userData = userData;
    return h;
}

// The meaning of content depends on kind: the text to send for a text handler, the name of the
// file to load for a file handler.
httpServer_Handler contentHandler(int32_t kind, const std::string &contentType, const std::string &content) {
    httpServer_Handler h = makeHandler(kind, nullptr);
    h.contentType = contentType;
    h.content = content;
    return h;
}

} // namespace

// Compares part by part as text, with "*" standing for any part: "a.b.*.d" matches "a.b.c.d" but
// not "a.b.c.e". Because it is a text comparison, "01" and "1" differ. An address or pattern that
// does not have four parts throws instead of counting as no match.
bool httpServerAddressMatches(const std::string &address, const std::string &pattern) {
    const std::vector<std::string> tested = stringUtil::tokenizeAdmincgi(address, '.');
    if (tested.size() != 4)
        throwRuntimeError("Bad address format being tested against white or black list.");
    const std::vector<std::string> wanted = stringUtil::tokenizeAdmincgi(pattern, '.');
    if (wanted.size() != 4)
        throwRuntimeError("Bad address format in white or black list.");
    for (size_t i = 0; i < 4; ++i)
        if (wanted[i] != "*" && wanted[i] != tested[i])
            return false;
    return true;
}

httpServer_SocketListener::httpServer_SocketListener(const socketOps::endpoint &where, const endpointList &whiteList,
                                                     const endpointList &blackList)
    : m_defaultHandler(contentHandler(httpServer_Handler::text, "text/html", httpServer404Page)), m_endpoint(where),
      m_whiteList(whiteList), m_blackList(blackList) {}

httpServer_SocketListener::httpServer_SocketListener(int port, const std::string &address,
                                                     const endpointList &whiteList, const endpointList &blackList)
    : httpServer_SocketListener(socketOps::endpoint(address, port), whiteList, blackList) {}

httpServer_SocketListener::~httpServer_SocketListener() {
    // The sockets are closed explicitly because a connection is reference counted: one that is
    // still held elsewhere would otherwise keep its socket open.
    for (auto &connection : m_connections)
        connection->closeSocket();
    closeSocket();
}

// A null path sets the default handler. An existing handler for the path is replaced, but a
// connection that has already copied the old one may still finish its request with it.
void httpServer_SocketListener::setHandler(const std::string *path, const httpServer_Handler &handler) {
    BRQ_namespace::mutexLocker l(m_handlerMutex);
    if (path)
        m_handlers[*path] = handler;
    else
        m_defaultHandler = handler;
}

// userData is only passed on to the request record and never freed here, so it has to stay valid
// for as long as requests may use it.
void httpServer_SocketListener::addQueuedHandler(const std::string &path, void *userData) {
    setHandler(&path, makeHandler(httpServer_Handler::queued, userData));
}

void httpServer_SocketListener::addCallbackHandler(const std::string &path,
                                                   httpServer_Handler::requestCallback callback, void *userData) {
    httpServer_Handler h = makeHandler(httpServer_Handler::callbackKind, userData);
    h.callback = callback;
    setHandler(&path, h);
}

// Only the name is stored. Whether the file exists is found out when a request comes, not here.
void httpServer_SocketListener::addFileHandler(const std::string &path, const std::string &contentType,
                                               const std::string &fileName) {
    setHandler(&path, contentHandler(httpServer_Handler::file, contentType, fileName));
}

void httpServer_SocketListener::addTextHandler(const std::string &path, const std::string &contentType,
                                               const std::string &text) {
    setHandler(&path, contentHandler(httpServer_Handler::text, contentType, text));
}

void httpServer_SocketListener::addSocketHandler(const std::string &path,
                                                 httpServer_Handler::socketCallbackType callback, void *userData) {
    httpServer_Handler h = makeHandler(httpServer_Handler::socket, userData);
    h.socketCallback = callback;
    setHandler(&path, h);
}

// Later requests for the path go to the default handler. A request that is already queued is not
// affected.
void httpServer_SocketListener::removeHandler(const std::string &path) {
    BRQ_namespace::mutexLocker l(m_handlerMutex);
    m_handlers.erase(path);
}

void httpServer_SocketListener::setDefaultQueuedHandler(void *userData) {
    setHandler(nullptr, makeHandler(httpServer_Handler::queued, userData));
}

void httpServer_SocketListener::setDefaultCallbackHandler(httpServer_Handler::requestCallback callback,
                                                          void *userData) {
    httpServer_Handler h = makeHandler(httpServer_Handler::callbackKind, userData);
    h.callback = callback;
    setHandler(nullptr, h);
}

void httpServer_SocketListener::setDefaultFileHandler(const std::string &contentType, const std::string &fileName) {
    setHandler(nullptr, contentHandler(httpServer_Handler::file, contentType, fileName));
}

void httpServer_SocketListener::setDefaultTextHandler(const std::string &contentType, const std::string &text) {
    setHandler(nullptr, contentHandler(httpServer_Handler::text, contentType, text));
}

void httpServer_SocketListener::setLimits(const httpServer_Limits &limits) {
    BRQ_namespace::mutexLocker l(m_handlerMutex);
    m_limits = limits;
}

// The path must match exactly: a handler for "/a" does not serve "/a/b". An entry of kind none
// counts as missing. The result is a copy, so it can be used after the lock is gone.
httpServer_Handler httpServer_SocketListener::handlerFor(const std::string &path) {
    BRQ_namespace::mutexLocker l(m_handlerMutex);
    auto it = m_handlers.find(path);
    if (it != m_handlers.end() && it->second.kind != httpServer_Handler::none)
        return it->second;
    return m_defaultHandler;
}

httpServer_Limits httpServer_SocketListener::limits() {
    BRQ_namespace::mutexLocker l(m_handlerMutex);
    return m_limits;
}

// Hands out requests in the order they were queued. It does not wait: with an empty queue the
// returned pointer is empty, and the caller must test for that.
refPtr<httpServer_RequestEntry> httpServer_SocketListener::nextRequest() {
    BRQ_namespace::mutexLocker l(m_queueMutex);
    refPtr<httpServer_RequestEntry> oldest;
    if (!m_requestQueue.empty()) {
        oldest = m_requestQueue.front();
        m_requestQueue.pop_front();
    }
    return oldest;
}

bool httpServer_SocketListener::requestQueueEmpty() {
    BRQ_namespace::mutexLocker l(m_queueMutex);
    return m_requestQueue.empty();
}

void httpServer_SocketListener::queueRequest(const refPtr<httpServer_RequestEntry> &request) {
    {
        BRQ_namespace::mutexLocker l(m_queueMutex);
        m_requestQueue.push_back(request);
    }
    // Signalled after the push, so a woken thread finds the request, and outside the lock, so that
    // thread does not at once block on m_queueMutex.
    m_requestQueued.set();
}

std::string httpServer_SocketListener::lastError() {
    BRQ_namespace::mutexLocker l(m_errorMutex);
    return m_lastError;
}

// Only the latest error is kept; an earlier one that nobody has read is lost.
void httpServer_SocketListener::recordError(const std::string &text) {
    BRQ_namespace::mutexLocker l(m_errorMutex);
    m_lastError = text;
}

void httpServer_SocketListener::localEndpoint(socketOps::endpoint &out) {
    socketOps::getsocknameEndpointTHROW(m_socket, out);
}

void httpServer_SocketListener::createSocket() {
    // This check stands outside the try block on purpose: the handler there closes m_socket, which
    // would take down the working socket that already exists.
    if (m_socket != socketOps::cINVALID_SOCKET)
        throw std::logic_error(std::string(createSocketSignature) + " - " + " socket already exists");
    try {
        m_socket = socketOps::createTCPSocketTHROW();
        const int one = 1;
        // Must be set before the bind. Otherwise binding again to the same port can fail while old
        // connections linger in TIME_WAIT, which would hinder the rebuild in errorState.
        if (::setsockopt(m_socket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
            throwRuntimeError(std::string(createSocketSignature) + " - " +
                              " could not set socket address reuse becase " + socketOps::errMsg(socketOps::errCode()));
        socketOps::bindEndpointTHROW(m_socket, m_endpoint);
        socketOps::listenTHROW(m_socket, 10);
        // accept runs on the same thread as the connections, so a blocking socket would stop them
        // all until the next client came.
        setNonblock(true);
    } catch (...) {
        // Leaves m_socket invalid again, so that a later createSocket() can retry without running
        // into the check above.
        closeSocket();
        throw;
    }
}

void httpServer_SocketListener::closeSocket() {
    if (m_socket == socketOps::cINVALID_SOCKET)
        return;
    socketOps::setNonblock(m_socket, false);
    socketOps::closeTCPSocket(m_socket);
    m_socket = socketOps::cINVALID_SOCKET;
}

void httpServer_SocketListener::resetSocket() {
    closeSocket();
    createSocket();
}

void httpServer_SocketListener::setNonblock(bool on) {
    if (m_socket == socketOps::cINVALID_SOCKET)
        throw std::logic_error(
            "httpServer_SocketListener::setNonblock() - Attempt to set nonblocking on invalid socket");
    socketOps::setNonblockTHROW(m_socket, on);
}

// Only the address of an entry counts, not its port. An empty list matches nothing, and a badly
// formed entry throws as soon as it is reached.
bool httpServer_SocketListener::listMatches(const endpointList &list, const std::string &address) {
    for (const socketOps::endpoint &entry : list)
        if (httpServerAddressMatches(address, entry.m_address))
            return true;
    return false;
}

bool httpServer_SocketListener::isWhiteListed(const socketOps::endpoint &peer) {
    BRQ_namespace::mutexLocker l(m_listMutex);
    return listMatches(m_whiteList, peer.m_address);
}

bool httpServer_SocketListener::isBlackListed(const socketOps::endpoint &peer) {
    BRQ_namespace::mutexLocker l(m_listMutex);
    return listMatches(m_blackList, peer.m_address);
}

// Gives each connection its turns, adds the descriptors of the waiting ones to the two sets and
// removes those that are done. runAgain is set to false in all cases, so a caller that wants
// another turn must set it after this call.
void httpServer_SocketListener::sliceConnections(std::vector<int> &readSet, std::vector<int> &writeSet,
                                                 bool &runAgain) {
    runAgain = false;
    m_connectionsBusy = false;
    std::vector<size_t> finished;
    for (size_t i = 0; i < m_connections.size(); ++i) {
        for (int repeat = 0;; ++repeat) {
            trigger t = m_connections[i]->timeSlice();
            if (t.done) {
                finished.push_back(i);
                break;
            }
            if (!t.runAgain) {
                readSet.insert(readSet.end(), t.readDescriptors.begin(), t.readDescriptors.end());
                writeSet.insert(writeSet.end(), t.writeDescriptors.begin(), t.writeDescriptors.end());
                break;
            }
            // A handler that keeps asking to run again gets its next turn in the next pass.
            if (repeat + 1 >= maxRepeats) {
                m_connectionsBusy = true;
                break;
            }
        }
    }
    // The indexes are in ascending order, so going backwards never shifts one that is still to be
    // erased.
    for (auto it = finished.rbegin(); it != finished.rend(); ++it)
        m_connections.erase(m_connections.begin() + long(*it));
}

void httpServer_SocketListener::admit(socketOps::tSOCKET s) {
    try {
        // The connection keeps a reference to this listener and uses it for each request, so it
        // must not be stepped after the listener is gone.
        m_connections.push_back(
            refPtr<connectionMachine>(new connectionMachine(&httpServer_Connection::startState, s, *this)));
    } catch (...) {
        socketOps::closeTCPSocket(s);
        throw;
    }
}

trigger httpServer_SocketListener::startState(const message_t &m) {
    trigger t;
    t.runAgain = true;
    if (m == timeSlice)
        fsmOf<httpServer_SocketListener, trigger>(*this).setNextState(&httpServer_SocketListener::acceptWaitState);
    return t;
}

trigger httpServer_SocketListener::acceptWaitState(const message_t &m) {
    trigger t;
    t.runAgain = true;
    auto &machine = fsmOf<httpServer_SocketListener, trigger>(*this);
    if (m == stop) {
        machine.setNextState(&httpServer_SocketListener::closingState);
        return t;
    }
    if (m != timeSlice)
        return t;
    try {
        t.runAgain = false;
        // Connections come before the accept, so those already open get their turn even when
        // accepting a client throws.
        sliceConnections(t.readDescriptors, t.writeDescriptors, t.runAgain);
        socketOps::endpoint peer;
        const socketOps::tSOCKET s = socketOps::acceptEndpointTHROW(m_socket, peer, true);
        if (s != socketOps::cINVALID_SOCKET) {
            bool admitted;
            try {
                // The white list only makes exceptions to the black list: an address on both is
                // admitted, and one on neither is admitted too. With two empty lists everyone gets
                // in.
                admitted = isWhiteListed(peer) || !isBlackListed(peer);
            } catch (...) {
                socketOps::closeTCPSocket(s); // never handed to a connection: closed here
                throw;
            }
            if (admitted) {
                admit(s);
                // One client is accepted per slice. Asking for another turn steps the new
                // connection at once and picks up the next waiting client.
                t.runAgain = true;
            } else {
                socketOps::closeTCPSocket(s);
            }
        }
        // With the listening socket in the read set, a new client ends the runner's wait early.
        t.readDescriptors.push_back(m_socket);
    } catch (const std::exception &e) {
        // A badly formed list entry ends up here as well as a socket error. The connections
        // already open are kept, and errorState goes on stepping them.
        recordError(e.what());
        machine.setNextState(&httpServer_SocketListener::errorState);
        t.runAgain = true;
    } catch (...) {
        recordError(std::string(acceptWaitSignature) + " - " + " - Unknown exception");
        machine.setNextState(&httpServer_SocketListener::errorState);
        t.runAgain = true;
    }
    return t;
}

trigger httpServer_SocketListener::errorState(const message_t &m) {
    trigger t;
    t.runAgain = true;
    auto &machine = fsmOf<httpServer_SocketListener, trigger>(*this);
    if (m == enter) {
        // Closed on entry, so no clients are accepted until a new socket is ready.
        closeSocket();
        return t;
    }
    if (m == stop) {
        machine.setNextState(&httpServer_SocketListener::closingState);
        return t;
    }
    if (m != timeSlice)
        return t;
    // Open connections are served even without a listening socket. The call also sets runAgain to
    // false, which is how a failed reset below ends the turn.
    sliceConnections(t.readDescriptors, t.writeDescriptors, t.runAgain);
    try {
        resetSocket();
        machine.setNextState(&httpServer_SocketListener::acceptWaitState);
        t.runAgain = true;
    } catch (const std::exception &e) {
        recordError(e.what());
    } catch (...) {
        recordError("Unknown exception");
    }
    // A socket that cannot be made again is retried at the runner's next pass, not in a tight loop.
    return t;
}

trigger httpServer_SocketListener::closingState(const message_t &m) {
    trigger t;
    t.runAgain = true;
    if (m == enter) {
        // The flag does not cut off a request in progress: a connection acts on it only in
        // readRequestLineState, so the current answer is still sent.
        for (auto &connection : m_connections)
            connection->m_closing = true;
        return t;
    }
    if (m != timeSlice)
        return t;
    sliceConnections(t.readDescriptors, t.writeDescriptors, t.runAgain);
    // The listener is done when its last connection is gone. A queued request has no idle limit
    // while it waits, so the application has to answer it before closing can end.
    t.done = m_connections.empty();
    return t;
}
