#pragma once

// One host and port of the asynchronous HTTP client: works through its queue of requests one at a time over one
// non-blocking socket, kept open between requests unless the server closes it. Lives inside a refCountedTimeSlicer
// stepped by an httpClient_Runner; callbacks run on that runner's thread.
// Thread-safety: m_queueLock guards m_requestQueue (held only to push, read the head and pop, never across a
// callback); everything else belongs to the runner thread.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "runtime/threading.h"
#include "unreached/httpClient/httpClientRequest.h"
#include "unreached/stateMachine/sliceIO.h"
#include "util/socketOps.h"

class httpClient_Connection {
public:
    enum message_t { exit = 0, enter = 1, timeSlice = 2 };

    // Response lines longer than this, or more header and trailer lines than this, fail the request.
    static constexpr size_t maxLineLength = 16384;
    static constexpr size_t maxHeaderCount = 100;

    // One queued request and the progress of its current attempt.
    class httpClient_RequestState : public refCountBaseMT {
    public:
        int m_timeoutMs = 0;
        uint32_t m_startMs = 0;
        int m_attempts = 0;
        int m_attemptLimit = 1;
        std::string m_lastError;
        std::string m_sendBuffer;
        size_t m_sent = 0;
        std::string m_receiveBuffer;
        size_t m_parsePos = 0;
        refPtr<httpClient_RequestResponseEntry> m_response;
        refPtr<httpClient_Request> m_request;
        bool m_inBody = false; // a length is known, or inside a chunk's data
        long long m_bodyNumber = 0;
        size_t m_fieldCount = 0;
        size_t m_maxBody = 0;
        httpClient_Request::errorCallback m_onError = nullptr;
        httpClient_Request::statusCallback m_onStatus = nullptr;
        httpClient_Request::resultCallback m_onResult = nullptr;
        httpClient_Request::continueCallback m_onContinue = nullptr;
        void *m_userData = nullptr;
    };

    explicit httpClient_Connection(const httpClient_Endpoint &where);
    ~httpClient_Connection();
    httpClient_Connection(const httpClient_Connection &) = delete;
    httpClient_Connection &operator=(const httpClient_Connection &) = delete;

    // Queued for the blocking calls: the outcome goes to the request's response queue.
    refPtr<httpClient_Request> queueRequest(refPtr<httpClient_Request> request);
    refPtr<httpClient_Request> queueRequest(refPtr<httpClient_Request> request, httpClient_Request::resultCallback,
                                            httpClient_Request::errorCallback, httpClient_Request::statusCallback,
                                            httpClient_Request::continueCallback, void *userData);
    refPtr<httpClient_Request> queueRequest(refPtr<httpClient_Request> request, httpClient_Request::resultCallback,
                                            httpClient_Request::errorCallback, httpClient_Request::statusCallback,
                                            void *userData);

    void createSocket();
    void setNonblock(bool on);
    void closeSocket();
    // A fresh non-blocking socket; failures leave the connection without one.
    void resetSocket();

    const std::string &host() const { return m_host; }
    int port() const { return m_port; }
    size_t queueLength();

    trigger startState(const message_t &m);
    trigger idleState(const message_t &m);
    trigger establishConnectionState(const message_t &m);
    trigger waitingForConnectionState(const message_t &m);
    trigger sendRequestState(const message_t &m);
    trigger readStatusLineState(const message_t &m);
    trigger readHeaderLineState(const message_t &m);
    trigger readBodyState(const message_t &m);
    trigger readBodyChunkedState(const message_t &m);
    trigger entityTrailersState(const message_t &m);
    trigger responseCompleteState(const message_t &m);
    trigger errorState(const message_t &m);

private:
    typedef trigger (httpClient_Connection::*state_t)(const message_t &);
    typedef refPtr<httpClient_RequestState> statePtr;

    refPtr<httpClient_Request> enqueue(const char *signature, refPtr<httpClient_Request> request,
                                       httpClient_Request::resultCallback, httpClient_Request::errorCallback,
                                       httpClient_Request::statusCallback, httpClient_Request::continueCallback,
                                       void *userData, bool stateAsUserData);
    statePtr head();
    void popHead();
    void reportStatus(const std::string &text);
    void goTo(state_t next);
    // Steps every working state begins with: the abort check and, when asked, the timeout.
    statePtr beginStep(const char *timeoutText);
    sliceIO::receiveOutcome receive(httpClient_RequestState &s);
    // As receive; a socket error throws its text.
    sliceIO::receiveOutcome receiveOrThrow(httpClient_RequestState &s);
    // A step that asks to be called again at once, in the same state.
    static trigger runAgain();
    trigger moveOn(state_t next);
    trigger waitFor(bool write);
    trigger failed(const std::string &text);
    // Header or trailer lines into the response entry; true at the empty line.
    bool readFieldLines(httpClient_RequestState &s, const sliceIO::receiveOutcome &r);
    void chooseBodyReader(httpClient_RequestState &s);

    std::string m_host;
    std::string m_address;
    int m_port;
    socketOps::tSOCKET m_socket = socketOps::cINVALID_SOCKET;
    bool m_connected = false;
    std::string m_lastError;
    BRQ_namespace::mutex m_queueLock;
    std::deque<statePtr> m_requestQueue;
};

// Milliseconds of the wall clock, wrapping in 32 bits.
uint32_t httpClientNowMilliseconds();
// Whether timeoutMs have passed since start; a clock that went back restarts the interval. 0 never expires.
bool httpClientTimedOut(uint32_t &startMs, int timeoutMs);
