#pragma once

// The records the embedded HTTP server shares with the application: the handler chosen for a path, the limits a
// listener puts on each request, and the request record through which a queued request is answered from any thread.
// Thread-safety: a request record is read and filled by the runner thread until it is queued; the application then
// fills m_response and calls setResponse or signalResponseReady, after which the runner only reads it.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "runtime/threading.h"
#include "unreached/stateMachine/refCount.h"
#include "util/socketOps.h"
#include "util/urlUtils.h"

class httpServer_RequestEntry;

// How a path is answered.
struct httpServer_Handler {
    enum kinds { none = 0, queued = 1, callbackKind = 2, file = 3, text = 4, socket = 5 };
    // Non-zero when m_response is ready.
    typedef int (*requestCallback)(refPtr<httpServer_RequestEntry> &request);
    // The callback owns the socket from then on.
    typedef void (*socketCallbackType)(refPtr<httpServer_RequestEntry> &request, socketOps::tSOCKET s);

    int32_t kind = none;
    requestCallback callback = nullptr;
    socketCallbackType socketCallback = nullptr;
    std::string contentType;
    std::string content; // the text, or the file name
    void *userData = nullptr;
};

// What one request may take before its connection is closed without an answer.
struct httpServer_Limits {
    size_t maxLineLength = 8192; // request, header, chunk-size and trailer lines
    size_t maxHeaderCount = 100; // header and trailer lines together
    size_t maxBodyLength = 1 << 20;
    int idleTimeoutMs = 30000; // silence while waiting for the peer; 0 for none
};

// The fixed 404 texts.
extern const std::string httpServer404StatusLine;
extern const std::string httpServer404Page;
// "HTTP/1.1 200 OK" with the type, the length and the body.
std::string httpServerSuccessResponse(const std::string &contentType, const std::string &body);
// The 404 status line, an HTML type, the length and the 404 page.
std::string httpServerNotFoundResponse();

class httpServer_RequestEntry : public refCountBaseMT {
public:
    // Throws "httpServer_RequestEntry error creating response pipe".
    httpServer_RequestEntry();
    ~httpServer_RequestEntry() override;

    event m_responseReady{false};
    int m_responsePipe[2] = {-1, -1}; // read end, write end; one byte wakes the runner
    std::string m_response;           // complete, status line and headers included
    int32_t m_sent = 0;
    void *m_userData = nullptr;
    bool m_queued = false;
    std::string m_uri;
    std::string m_method;
    std::string m_version;
    std::string m_path;
    std::vector<urlUtils::queryPair> m_query;
    std::map<std::string, std::string> m_headers; // lower-cased names, trimmed values; trailers too
    std::string m_body;
    int32_t m_expectedLength = 0;
    std::string m_peerAddress;
    int32_t m_peerPort = 0;

    // Names are matched as stored, so callers pass them lower-cased.
    const std::string &header(const std::string &name) const;
    bool hasHeader(const std::string &name) const;

    // Sets m_response to a 200 answer with these bytes, then signals it.
    void setResponse(const char *data, size_t length, const std::string &contentType);
    void signalResponseReady();
};
