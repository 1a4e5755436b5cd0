#pragma once

// One listening socket of the embedded HTTP server: its handlers by path, its white and black address lists, the
// queue of requests waiting for the application, and the connections it accepted. It lives inside a
// refCountedTimeSlicer stepped by an httpServer_Runner.
// Thread-safety: m_handlerMutex guards the handlers, the default handler and the limits; m_listMutex the address
// lists; m_queueMutex the request queue; m_errorMutex the last error, which any thread may read. Everything else
// belongs to the runner thread.

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "runtime/threading.h"
#include "unreached/httpServer/httpServerRequest.h"
#include "unreached/stateMachine/fsm.h"
#include "util/socketOps.h"

class httpServer_Connection;

class httpServer_SocketListener {
public:
    enum message_t { exit = 0, enter = 1, timeSlice = 2, stop = 3 };
    typedef refCountedTimeSlicer<httpServer_Connection, trigger> connectionMachine;
    typedef std::vector<socketOps::endpoint> endpointList;

    // A machine asking to run again is stepped at most this often in a row within one pass.
    static constexpr int maxRepeats = 64;

    httpServer_SocketListener(const socketOps::endpoint &where, const endpointList &whiteList,
                              const endpointList &blackList);
    httpServer_SocketListener(int port, const std::string &address, const endpointList &whiteList,
                              const endpointList &blackList);
    ~httpServer_SocketListener();
    httpServer_SocketListener(const httpServer_SocketListener &) = delete;
    httpServer_SocketListener &operator=(const httpServer_SocketListener &) = delete;

    // Registration; each replaces whatever the path had.
    void addQueuedHandler(const std::string &path, void *userData);
    void addCallbackHandler(const std::string &path, httpServer_Handler::requestCallback callback, void *userData);
    void addFileHandler(const std::string &path, const std::string &contentType, const std::string &fileName);
    void addTextHandler(const std::string &path, const std::string &contentType, const std::string &text);
    void addSocketHandler(const std::string &path, httpServer_Handler::socketCallbackType callback, void *userData);
    void removeHandler(const std::string &path);
    void setDefaultQueuedHandler(void *userData);
    void setDefaultCallbackHandler(httpServer_Handler::requestCallback callback, void *userData);
    void setDefaultFileHandler(const std::string &contentType, const std::string &fileName);
    void setDefaultTextHandler(const std::string &contentType, const std::string &text);
    void setLimits(const httpServer_Limits &limits);

    // The handler for a path: its own, else the default one. The limits in force.
    httpServer_Handler handlerFor(const std::string &path);
    httpServer_Limits limits();

    // Application side of the queue: the oldest request, or null when none waits.
    refPtr<httpServer_RequestEntry> nextRequest();
    bool requestQueueEmpty();
    event m_requestQueued{false}; // set whenever a request is queued

    void localEndpoint(socketOps::endpoint &out);
    const socketOps::endpoint &endpoint() const { return m_endpoint; }
    // A copy: the runner thread may be recording the next error meanwhile.
    std::string lastError();
    size_t connectionCount() const { return m_connections.size(); }
    // Whether the last slice left a connection that still wanted to run again.
    bool connectionsBusy() const { return m_connectionsBusy; }

    void createSocket();
    void closeSocket();
    void resetSocket();
    void setNonblock(bool on);
    bool isWhiteListed(const socketOps::endpoint &peer);
    bool isBlackListed(const socketOps::endpoint &peer);
    void queueRequest(const refPtr<httpServer_RequestEntry> &request);
    void sliceConnections(std::vector<int> &readSet, std::vector<int> &writeSet, bool &runAgain);

    trigger startState(const message_t &m);
    trigger acceptWaitState(const message_t &m);
    trigger errorState(const message_t &m);
    trigger closingState(const message_t &m);

private:
    void setHandler(const std::string *path, const httpServer_Handler &handler);
    void admit(socketOps::tSOCKET s);
    static bool listMatches(const endpointList &list, const std::string &address);
    void recordError(const std::string &text);

    BRQ_namespace::mutex m_handlerMutex;
    std::map<std::string, httpServer_Handler> m_handlers;
    httpServer_Handler m_defaultHandler;
    httpServer_Limits m_limits;
    socketOps::endpoint m_endpoint;
    socketOps::tSOCKET m_socket = socketOps::cINVALID_SOCKET;
    BRQ_namespace::mutex m_errorMutex;
    std::string m_lastError;
    BRQ_namespace::mutex m_listMutex;
    endpointList m_whiteList;
    endpointList m_blackList;
    BRQ_namespace::mutex m_queueMutex;
    std::deque<refPtr<httpServer_RequestEntry>> m_requestQueue;
    std::vector<refPtr<connectionMachine>> m_connections;
    bool m_connectionsBusy = false;
};

// A dotted address against a pattern of four pieces, "*" matching any piece. Throws for a malformed address or
// pattern.
bool httpServerAddressMatches(const std::string &address, const std::string &pattern);
