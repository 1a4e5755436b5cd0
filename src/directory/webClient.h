#pragma once
// The server's own outgoing HTTP/1.1 client: a runnable that works through a queue of requests one at a time, front
// first, keeps one connection per host and port for reuse, follows redirects, reads identity and chunked bodies up
// to a size limit, retries a failed request after a fixed wait and hands each answer (or failure) to its subclass.
// The directory client and the updater derive from it.
// Ownership: the runner that it is scheduled on owns it; it owns its sockets, its wake pipe and its queue.
// Thread-safety: queueRequest, queueOrReplaceRequest and queueSize may be called from any thread; m_lock guards
// m_queue and m_woken. Everything else belongs to the client's own network thread. gotResponse and gotFailure are
// called without m_lock, so a subclass takes its own locks there (always before m_lock, never after).

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/threading.h"
#include "net/runnable.h"
#include "net/socketIO.h"

class hostLookup;

class webClient : public runnable {
public:
    // One queued request; copied by value into and out of the queue. key, sid and cmd are the subclass's own tags,
    // carried unchanged.
    struct request {
        int method = 0; // 0 GET, 1 POST
        std::string host;
        int port = 80;
        std::string path = "/";
        std::map<std::string, std::string> query; // GET query, or the form body of a POST without a body
        std::vector<uint8_t> body;
        std::string contentType;
        std::string forwardedFor;
        int retryCount = 0;
        bool keepAlive = false;
        int key = 0;
        int sid = 0;
        int cmd = 0;
    };

    // The exchange in progress; header and trailer keys lower-cased, values trimmed.
    struct response {
        int code = 0; // 0 until the status line has been read
        std::string reason;
        std::map<std::string, std::string> headers;
        std::map<std::string, std::string> trailers;
        // Lines read, counted against the line limit: a repeated name must not make the head endless.
        std::size_t headerLines = 0;
        std::size_t trailerLines = 0;
        std::vector<uint8_t> body;
    };

    // The connection is unusable: reconnect to the same address and send the request again.
    class retry_exception : public std::runtime_error {
    public:
        explicit retry_exception(const std::string &text) : std::runtime_error(text) {}
    };

    // logTag starts every message ("[YP] "); maxBodySize caps each answer's body (an excess fails the attempt).
    // Throws std::runtime_error "[MICROSERVER] Could not create signal pipe [Increase the open files (ulimit -n)
    // limit]" when the wake pipe cannot be made.
    webClient(const std::string &logTag, std::size_t maxBodySize);
    ~webClient() override;

    // Appends a copy to the queue and wakes the client.
    void queueRequest(const request &r);
    // As queueRequest, but a waiting request with the same key and cmd is replaced in place, so that the same
    // message sent again while the directory is away keeps one place in the queue. The front request (the one in
    // progress) is never replaced.
    void queueOrReplaceRequest(const request &r);
    // Queued requests, the one in progress included.
    std::size_t queueSize();

    timeSliceResult timeSlice() override;

    // "headers=[\n", "    key : value\n" per entry, "]\n".
    static std::string headersToText(const std::map<std::string, std::string> &headers);
    // key[=value] pairs in key order, URL-encoded, joined by "&".
    static std::string queryToText(const std::map<std::string, std::string> &query);
    // "http://" host ":" port path, for messages.
    static std::string requestURLText(const request &r);
    static std::string serverKey(const std::string &host, int port);
    [[noreturn]] static void throwRetry(const std::string &text);
    // The request as it goes on the wire (request line, headers, empty line, body).
    static std::string requestText(const request &r);
    // The same with the value of the form field "k" (the developer key) left out, for debug lines.
    static std::string loggableRequestText(const request &r);

protected:
    // One completed exchange (status 200). A std::exception thrown here fails the attempt; the request stays queued.
    virtual void gotResponse(const request &r, const response &answer);
    // Called under m_lock just before the request text is built.
    virtual void prepareRequest(request &) {}
    // After each failed attempt of the front request (givenUp false, not after a reconnect-and-resend), and once more
    // when the request is given up after ypmaxretries attempts (givenUp true).
    virtual void gotFailure(const request &, bool /*givenUp*/) {}
    // Whether the front request may follow a redirect to host:port; the base follows every redirect.
    virtual bool mayFollowRedirect(const request &, const std::string & /*host*/, int /*port*/) const { return true; }

    const std::string &tag() const { return m_tag; }

private:
    typedef timeSliceResult (webClient::*state_t)();

    timeSliceResult state_Idle();
    timeSliceResult state_SendRequest();
    timeSliceResult state_ResolveServer();
    timeSliceResult state_AwaitResolve();
    timeSliceResult state_CreateSocket();
    timeSliceResult state_Connect();
    timeSliceResult state_Connecting();
    timeSliceResult state_Send();
    timeSliceResult state_ReceiveResponse();
    timeSliceResult state_GetLine();
    timeSliceResult state_GetStatusLine();
    timeSliceResult state_GetBody();
    timeSliceResult state_GetChunkSize();
    timeSliceResult state_GetChunkData();
    timeSliceResult state_GetChunkTerminator();
    timeSliceResult state_GetTrailers();
    timeSliceResult state_RequestComplete();
    timeSliceResult state_RetryWait();

    timeSliceResult nextLine(state_t then);
    timeSliceResult endOfHeaders();
    timeSliceResult followRedirect();
    void headerLine(const std::string &line, std::map<std::string, std::string> &into, std::size_t &count,
                    const char *kind);
    // Receives body bytes until m_remaining reaches 0 (or, with closeEnds, until the peer closes when no length is
    // known). True when complete; false with wait filled.
    bool receiveBody(bool closeEnds, timeSliceResult &wait);
    void appendBody(const uint8_t *data, std::size_t n);
    void drainWake();
    // Requires: caller holds m_lock.
    void wakeLocked();
    void selectServer(const std::string &host, int port);
    void closeCurrentConnection();
    void failed(const std::exception &e, bool retry, timeSliceResult &result);

    const std::string m_tag;
    const std::size_t m_maxBodySize;
    state_t m_state;
    state_t m_nextState;

    std::map<std::string, socketHandle> m_serverSockets;      // kept connections by host:port
    socketHandle m_connecting;                                // a socket being connected, not kept yet
    socketOps::tSOCKET m_socket = socketOps::cINVALID_SOCKET; // view of the current connection
    std::string m_host;
    int m_port = -1;
    std::string m_address;                         // dotted address of the current server
    std::map<std::string, std::string> m_resolved; // last resolved address by host:port, for reconnects
    std::shared_ptr<hostLookup> m_lookup;

    std::string m_line;
    std::string m_sendBuffer;
    const char *m_sendPos = nullptr;
    int m_sendLeft = 0;
    long long m_remaining = -1; // body or chunk bytes still to come; -1: until the peer closes
    int m_redirects = 0;
    response m_response;
    time_t m_lastActivity = 0;
    time_t m_failureTime = 0;
    int m_retryDelay = 0;

    BRQ_namespace::mutex m_lock;
    std::deque<request> m_queue;
    bool m_woken = false;
    int m_wakeRead = -1;
    int m_wakeWrite = -1;
};
