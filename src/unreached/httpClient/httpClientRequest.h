#pragma once

// The records of the asynchronous HTTP client: where to connect, a request with its callbacks' types, and the
// response entries handed to callers. A request is queued on an httpClient_Connection (httpClientConnection.h);
// its blocking members queue it and wait for the outcome (httpClientBlocking.cpp).
// Thread-safety: the caller leaves a queued request's URL, method, headers and body alone until it is answered;
// the response queue is guarded by m_responseLock, and m_responseReady is set on every push.

#include <cstddef>
#include <deque>
#include <map>
#include <string>

#include "runtime/threading.h"
#include "unreached/stateMachine/fsm.h"
#include "util/urlUtils.h"

class httpClient_Connection;
class httpClient_Runner;

// A host name, the dotted address it was resolved to, and the port.
struct httpClient_Endpoint {
    std::string host;
    std::string address;
    int port = 0;
};

typedef std::map<std::string, std::string> httpClient_HeaderMap;

class httpClient_RequestResponseEntry : public refCountBaseMT {
public:
    enum kinds { status = 0, error = 1, response = 2 };

    int m_kind = status;
    std::string m_text; // the status or error text, or the reason phrase
    std::string m_protocol;
    int m_statusCode = 0;
    httpClient_HeaderMap m_headers; // names as the server wrote them
    std::string m_body;
};

class httpClient_Request : public refCountBaseMT {
public:
    typedef refCountedTimeSlicer<httpClient_Connection, trigger> connectionMachine;
    typedef void (*resultCallback)(refPtr<httpClient_Request> request, refPtr<httpClient_RequestResponseEntry> response,
                                   void *userData);
    typedef void (*errorCallback)(refPtr<httpClient_Request> request, const std::string &error, void *userData);
    typedef void (*statusCallback)(refPtr<httpClient_Request> request, const std::string &status, void *userData);
    // 0 aborts the request.
    typedef int (*continueCallback)(refPtr<httpClient_Request> request, void *userData);

    httpClient_Request(const urlUtils::url &where, const std::string &method);
    // Scheme http, port 80, method GET; the path is used as given ("?" included).
    httpClient_Request(const std::string &host, const std::string &path);
    httpClient_Request(const std::string &host, int port, const std::string &path);
    httpClient_Request(const std::string &host, int port, const std::string &method, const std::string &path);

    static refPtr<httpClient_Request> create(const httpClient_Endpoint &where, const std::string &method,
                                             const std::string &path);

    urlUtils::url m_url;
    std::string m_method;
    int m_attemptLimit = 1;
    int m_timeoutMs = 30000; // 0: none
    httpClient_HeaderMap m_headers;
    std::string m_body;
    // The largest response body taken; a longer one fails the request. Copied when queued.
    size_t m_maxResponseBody = 16 * 1024 * 1024;

    // The request line, the headers in map order, a Content-Length line, the empty line and the body.
    std::string requestText() const;

    // Response queue of the blocking calls.
    void pushResponse(const refPtr<httpClient_RequestResponseEntry> &entry);
    refPtr<httpClient_RequestResponseEntry> popResponse();
    event m_responseReady{false};

    // Blocking calls. The request must stay held by a refPtr for the whole call. A request that fails for good
    // throws std::runtime_error with its error text.
    void waitForCompletion(refPtr<httpClient_RequestResponseEntry> &entry, refPtr<connectionMachine> connection);
    void getResponse(std::string &protocol, int &statusCode, httpClient_HeaderMap &headers, std::string &body,
                     refPtr<connectionMachine> connection);
    void getStatusAndBody(int &statusCode, std::string &body, refPtr<connectionMachine> connection);
    void getBody(std::string &body, refPtr<connectionMachine> connection);
    // On a connection of their own, made on the runner and removed afterwards.
    void execute(std::string &protocol, int &statusCode, httpClient_HeaderMap &headers, std::string &body,
                 httpClient_Runner &runner);
    void executeForStatusAndBody(int &statusCode, std::string &body, httpClient_Runner &runner);
    void executeForBody(std::string &body, httpClient_Runner &runner);
    void executeForResponseEntry(refPtr<httpClient_RequestResponseEntry> &entry, httpClient_Runner &runner);
    // On a runner of their own, stopped before they return.
    void executeOnce(std::string &protocol, int &statusCode, httpClient_HeaderMap &headers, std::string &body);
    void executeOnceForStatusAndBody(int &statusCode, std::string &body);
    void executeOnceForBody(std::string &body);
    void executeOnceForResponseEntry(refPtr<httpClient_RequestResponseEntry> &entry);

private:
    void presetHeaders();

    BRQ_namespace::mutex m_responseLock;
    std::deque<refPtr<httpClient_RequestResponseEntry>> m_responses;
};

// The first header whose name equals name without regard to ASCII case; end() when none.
httpClient_HeaderMap::const_iterator findHeaderNoCase(const httpClient_HeaderMap &headers, const std::string &name);
