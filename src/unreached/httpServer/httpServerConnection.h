#pragma once

// One accepted connection of the embedded HTTP server: reads a request (line, headers, a body of known length or
// chunked with trailers), answers it through the handler its listener has for the path, and waits for the next
// one or closes. Lives inside a refCountedTimeSlicer stepped by its listener on the runner thread; never blocks.
// Thread-safety: runner thread only, but for the request record (see httpServerRequest.h).

#include <cstdint>
#include <string>

#include "unreached/httpServer/httpServerRequest.h"
#include "unreached/stateMachine/fsm.h"
#include "unreached/stateMachine/sliceIO.h"
#include "util/socketOps.h"

class httpServer_SocketListener;

class httpServer_Connection {
public:
    enum message_t { exit = 0, enter = 1, timeSlice = 2 };

    // Takes the socket. Throws a logic error for an invalid socket.
    httpServer_Connection(socketOps::tSOCKET s, httpServer_SocketListener &listener);
    ~httpServer_Connection();
    httpServer_Connection(const httpServer_Connection &) = delete;
    httpServer_Connection &operator=(const httpServer_Connection &) = delete;

    void closeSocket();
    const std::string &lastError() const { return m_lastError; }

    bool m_closing = false; // set by the listener: end instead of waiting for another request

    trigger startState(const message_t &m);
    trigger readRequestLineState(const message_t &m);
    trigger readHeaderLineState(const message_t &m);
    trigger readBodyState(const message_t &m);
    trigger readBodyChunkedState(const message_t &m);
    trigger readBodyChunkedSizeState(const message_t &m);
    trigger readBodyChunkedContentState(const message_t &m);
    trigger readBodyChunkedTrailersState(const message_t &m);
    trigger requestCompleteState(const message_t &m);
    trigger sendResponseState(const message_t &m);
    trigger errorState(const message_t &m);
    trigger closeState(const message_t &m);

private:
    typedef trigger (httpServer_Connection::*state_t)(const message_t &);
    enum errorForm { signatureAndWhat, whatAlone, whatAloneDotted };

    void goTo(state_t next);
    trigger fail(const std::string &text);
    trigger failUnknown(const char *signature, errorForm form);
    trigger waitForRead();

    bool readLine(size_t &lineEnd);
    sliceIO::receiveOutcome receive();
    void checkIdle();
    // Header or trailer lines into the request; true at the empty line.
    bool readFieldLines();
    void parseRequestLine(size_t lineEnd);
    void chooseBodyReader();
    void answer();

    socketOps::tSOCKET m_socket;
    std::string m_lastError;
    std::string m_input;
    uint32_t m_readPos = 0;
    refPtr<httpServer_RequestEntry> m_request;
    httpServer_Handler m_handler;
    httpServer_SocketListener &m_listener;
    httpServer_Limits m_limits;
    size_t m_fieldCount = 0;
    uint32_t m_lastActivity = 0;
};
