/*
 * Runs the HTTP client against small servers on the loopback address: peers scripted byte by byte,
 * and the project's own embedded server. Two paths are covered. The blocking one goes through
 * fetch, execute and httpGet and ends in an entry or an exception. The queued one goes through a
 * runner and a connection, which report to callbackLog from another thread, so those tests wait
 * for a number of outcomes before they look at the log. Error texts are compared exactly, and
 * several come from the operating system.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "loopbackPeer.h"
#include "unreached/httpClient/httpClientRunner.h"
#include "unreached/httpServer/httpServerRunner.h"

namespace {

// Reads one request head (and a Content-Length body) from a test peer's connection; empty when the client left.
std::string readRequest(int fd) {
    bool closed;
    return loopback::readResponse(fd, 3000, closed);
}

// A peer that answers every connection with one canned reply and closes, keeping what it was sent.
struct cannedPeer {
    explicit cannedPeer(std::string reply)
        : server([this, reply](int fd) {
              const std::string request = readRequest(fd);
              {
                  // The request is stored before the reply goes out, so once a client has its
                  // response, lastRequest already returns the matching request. The lock is
                  // released before sending, so a slow client cannot hold up a reader.
                  std::lock_guard<std::mutex> l(lock);
                  requests.push_back(request);
              }
              loopback::sendAll(fd, reply);
          }) {}
    std::string lastRequest() {
        std::lock_guard<std::mutex> l(lock);
        return requests.empty() ? "" : requests.back();
    }
    std::mutex lock;
    std::vector<std::string> requests;
    // Must stay the last member. It is then built after the mutex and the list that its handler
    // uses, and destroyed before them.
    loopback::scriptedServer server;
};

// The outcome of one blocking request: the final entry, or the error text.
struct outcome {
    refPtr<httpClient_RequestResponseEntry> entry;
    std::string error;
};

// Failures come back as text so that one table can hold good and bad replies. The default body
// limit is 1048576 bytes, and the size rows of the response table are written to exceed it by
// exactly one.
outcome fetch(int port, const std::string &path = "/p", int timeoutMs = 3000, size_t maxBody = 1 << 20) {
    refPtr<httpClient_Request> request(new httpClient_Request("127.0.0.1", port, path));
    request->m_timeoutMs = timeoutMs;
    request->m_maxResponseBody = maxBody;
    outcome o;
    try {
        request->executeOnceForResponseEntry(o.entry);
    } catch (const std::runtime_error &e) {
        o.error = e.what();
    }
    return o;
}

// Collects the callbacks of an asynchronous request; waits are bounded.
struct callbackLog {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> statuses, errors, bodies;

    static callbackLog &of(void *p) { return *static_cast<callbackLog *>(p); }
    static void onResult(refPtr<httpClient_Request>, refPtr<httpClient_RequestResponseEntry> e, void *p) {
        std::lock_guard<std::mutex> l(of(p).lock);
        of(p).bodies.push_back(e->m_body);
        of(p).changed.notify_all();
    }
    static void onError(refPtr<httpClient_Request>, const std::string &text, void *p) {
        std::lock_guard<std::mutex> l(of(p).lock);
        of(p).errors.push_back(text);
        of(p).changed.notify_all();
    }
    // Does not wake the waiter, because status texts are not outcomes and waitForOutcomes does not
    // count them.
    static void onStatus(refPtr<httpClient_Request>, const std::string &text, void *p) {
        std::lock_guard<std::mutex> l(of(p).lock);
        of(p).statuses.push_back(text);
    }
    // Counts results and errors together since the log was created, so a second wait on the same
    // log must ask for the running total. Returns false after five seconds, which lets a lost
    // callback fail the test instead of hanging it. Checking the condition under the lock means
    // that an outcome arriving before the wait is not missed.
    bool waitForOutcomes(size_t n) {
        std::unique_lock<std::mutex> l(lock);
        return changed.wait_for(l, std::chrono::seconds(5), [&] { return bodies.size() + errors.size() >= n; });
    }
};

// The reply repeats method, path and body with single blanks between them. A request without a
// body therefore leaves a blank at the end, as in "GET /echo ".
int echoCallback(refPtr<httpServer_RequestEntry> &r) {
    r->m_response = httpServerSuccessResponse("text/plain", r->m_method + " " + r->m_path + " " + r->m_body);
    return 1;
}

const httpClient_Runner::selectWait fastWait = {1000, 100, 100};

} // namespace

TEST(HttpClientRequest, RequestTextHasHeadersInOrderAndAlwaysALength) {
    httpClient_Request plain("srv", "/a");
    // A request with no body still states its length as 0. That line is appended after the map's
    // headers, which is why it stands last and has no blank after the colon.
    EXPECT_EQ(plain.requestText(), "GET /a HTTP/1.1\r\nAccept: */*\r\nHost: srv\r\nContent-Length:0\r\n\r\n");
    httpClient_Request post("srv", 81, "POST", "/b c");
    post.m_headers["Content-Length"] = "9";
    post.m_headers["x-low"] = "1";
    post.m_body = "xyz";
    // Headers follow the byte order of their names, so capitals come first and "x-low" comes after
    // "Host". The blank in the path is sent as %20, and the port 81 does not appear in the Host
    // line.
    EXPECT_EQ(post.requestText(), "POST /b%20c HTTP/1.1\r\nAccept: */*\r\nContent-Length: 9\r\nHost: srv\r\nx-low: "
                                  "1\r\nContent-Length:3\r\n\r\nxyz");
    EXPECT_EQ(post.m_url.port, "81");
}

TEST(HttpClientRequest, ClockAndHeaderLookup) {
    uint32_t start = httpClientNowMilliseconds();
    EXPECT_FALSE(httpClientTimedOut(start, 0));
    // A start one second in the past exceeds a limit of 500 but not a limit of 0, since zero means
    // that no timeout applies.
    uint32_t past = httpClientNowMilliseconds() - 1000;
    EXPECT_TRUE(httpClientTimedOut(past, 500));
    EXPECT_FALSE(httpClientTimedOut(past, 0));
    uint32_t future = httpClientNowMilliseconds() + 100000; // the clock went back: the interval restarts
    EXPECT_FALSE(httpClientTimedOut(future, 1));
    // httpClientTimedOut takes the start time by reference and has moved it back to the present.
    // Left alone, it would still lie about 100 seconds ahead and this comparison would fail.
    EXPECT_LE(future, httpClientNowMilliseconds());

    const httpClient_HeaderMap headers = {{"Content-length", "3"}, {"X", "y"}};
    EXPECT_EQ(findHeaderNoCase(headers, "CONTENT-LENGTH")->second, "3");
    // An unknown name gives end(), so callers have to compare before they dereference.
    EXPECT_EQ(findHeaderNoCase(headers, "Missing"), headers.end());
}

TEST(HttpClientResponses, ParsedFromAnIndependentPeer) {
    // With an error text set, the fields after it are not looked at, which is why those rows carry
    // 0 and empty strings.
    struct responseCase {
        std::string reply;
        std::string error; // empty: success
        int status;
        const char *reason;
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;
    };
    const std::string letters = "abcdefghijklmnopqrstuvwxyz";
    std::string manyHeaders = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < 101; ++i)
        manyHeaders += "H" + std::to_string(i) + ": v\r\n";
    // Chunk sizes are hex and anything after ";" is skipped: 1a is the 26 letters, 3 is "xyz", and
    // the trailer line X-Sum ends up among the headers. With Content-Length 3, the five further
    // bytes are left out of the body, and with no length at all the body runs until the peer
    // closes. The 302 is handed back as it is, without following Location. Chunk size 100001 is
    // 1048577, one over the limit, and is refused from the size line alone, since no data follows
    // it.
    const responseCase cases[] = {
        {"HTTP/1.0 404 Not Found\r\nContent-Length: 2\r\n\r\nno", "", 404, "Not Found", "no", {}},
        {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nX-A :  b c \r\n\r\nabcdefgh", "", 200, "OK", "abc", {{"X-A", "b c"}}},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n1a;ext=1\r\n" + letters +
             "\r\n3\r\nxyz\r\n0\r\nX-Sum: 5\r\n\r\n",
         "",
         200,
         "OK",
         letters + "xyz",
         {{"X-Sum", "5"}}},
        {"HTTP/1.1 200 Fine Thanks\r\n\r\nuntil the close", "", 200, "Fine Thanks", "until the close", {}},
        {"HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n",
         "",
         302,
         "Found",
         "",
         {{"Location", "/elsewhere"}}},
        {"HTTP/1.1 200\r\n\r\n", "Badly formed server response", 0, "", "", {}},
        {"HTTP/1.1 200 OK\r\nNoColon\r\n\r\n", "Badly formed server response", 0, "", "", {}},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", "Unsupported transfer encoding (gzip)", 0, "", "", {}},
        {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", "Premature end of stream", 0, "", "", {}},
        {"HTTP/1.1 200 OK\r\nContent-Le", "Premature end of stream", 0, "", "", {}},
        {"HTTP/1.1 20", "Premature end of stream", 0, "", "", {}},
        {"", "Premature end of stream", 0, "", "", {}},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", "Premature end of stream", 0, "", "", {}},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T", "Premature end of stream", 0, "", "", {}},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffff\r\nabc\r\n",
         "Badly formed chunked body",
         0,
         "",
         "",
         {}},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n-1\r\nabc\r\n",
         "Badly formed chunked body",
         0,
         "",
         "",
         {}},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n100001\r\n", "Response body too large", 0, "", "", {}},
        {"HTTP/1.1 200 OK\r\nContent-Length: 1048577\r\n\r\n", "Response body too large", 0, "", "", {}},
        {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nabc", "Badly formed server response", 0, "", "", {}},
        {"HTTP/1.1 200 OK\r\n\r\n" + std::string(1048577, 'z'), "Response body too large", 0, "", "", {}},
        {manyHeaders + "\r\n", "Too many response headers", 0, "", "", {}},
        {"HTTP/1.1 200 OK\r\nX: " + std::string(20000, 'v') + "\r\n\r\n", "Response line too long", 0, "", "", {}},
    };
    for (const responseCase &c : cases) {
        // The trace is cut to 50 characters because some replies are more than a megabyte long.
        SCOPED_TRACE(c.reply.substr(0, 50));
        // The peer closes after its reply. This close is what ends a body without a length, and
        // what turns a cut-off reply into "Premature end of stream" rather than a timeout.
        cannedPeer peer(c.reply);
        const outcome o = fetch(peer.server.port());
        EXPECT_EQ(o.error, c.error);
        if (!c.error.empty())
            continue;
        ASSERT_TRUE(o.entry);
        EXPECT_EQ(o.entry->m_statusCode, c.status);
        EXPECT_EQ(o.entry->m_text, c.reason);
        EXPECT_EQ(o.entry->m_body, c.body);
        // Indexing the map with a missing name yields an empty string, so an absent header shows
        // up as a plain mismatch.
        for (const auto &h : c.headers)
            EXPECT_EQ(o.entry->m_headers[h.first], h.second) << h.first;
    }
}

TEST(HttpClientResponses, SlowPeerAndTimeout) {
    const std::string reply = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nslow\r\n0\r\n\r\n";
    loopback::scriptedServer slow([&](int fd) {
        readRequest(fd);
        // Sending one byte at a time splits the reply at every possible place, including inside a
        // CR LF pair and between a chunk size and its data. The parser has to keep its position
        // between reads to get through this.
        for (char c : reply) {
            loopback::sendAll(fd, std::string(1, c));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    outcome o = fetch(slow.port());
    EXPECT_EQ(o.error, "");
    ASSERT_TRUE(o.entry);
    EXPECT_EQ(o.entry->m_body, "slow");

    // Accepts the request and then says nothing while keeping the socket open, so the client sees
    // neither data nor a close and only its own timeout can end the call.
    loopback::scriptedServer silent([](int fd) {
        readRequest(fd);
        bool closed;
        loopback::readUntilClose(fd, 2000, closed);
    });
    const auto started = std::chrono::steady_clock::now();
    o = fetch(silent.port(), "/p", 200);
    EXPECT_EQ(o.error, "Timeout");
    // The bound lies above the client's 200 and below the 2000 that the peer waits, so passing it
    // shows that the client gave up by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
}

TEST(HttpClientResponses, RefusedConnectionReportsTheSocketError) {
    int port;
    {
        // Exists only to obtain a port number. The server is gone at the end of this block, so
        // nothing listens there when fetch connects.
        loopback::scriptedServer gone([](int) {});
        port = gone.port();
    }
    const outcome o = fetch(port);
    EXPECT_EQ(o.error, "Connection refused");
}

TEST(HttpClientConnection, KeepsTheConnectionAcrossRequestsUntilTheServerCloses) {
    std::atomic<int> served{0};
    loopback::scriptedServer peer([&](int fd) {
        for (;;) {
            // An empty request means that the client has closed the connection, which ends the
            // loop and frees the server for the next one.
            const std::string request = readRequest(fd);
            if (request.empty())
                return;
            const bool last = request.find("/last") != std::string::npos;
            // The body is a running number over all connections, so the order of the bodies proves
            // that requests are answered in the order they were queued.
            const std::string body = std::to_string(++served);
            loopback::sendAll(fd, std::string("HTTP/1.1 200 OK\r\n") + (last ? "Connection: close\r\n" : "") +
                                      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
            if (last)
                return;
        }
    });
    httpClient_Runner runner(fastWait);
    httpClient_Endpoint where = resolveHttpEndpoint("127.0.0.1", peer.port());
    auto connection = runner.newConnection(where);
    callbackLog log;
    // All four are queued at once. The first three share a socket, the reply to "/last" announces
    // the close, and "/c" must then go out over a new one, which makes two accepted connections.
    for (const char *path : {"/a", "/b", "/last", "/c"})
        connection->queueRequest(refPtr<httpClient_Request>(new httpClient_Request("127.0.0.1", peer.port(), path)),
                                 callbackLog::onResult, callbackLog::onError, callbackLog::onStatus, &log);
    ASSERT_TRUE(log.waitForOutcomes(4));
    EXPECT_EQ(log.bodies, (std::vector<std::string>{"1", "2", "3", "4"}));
    EXPECT_TRUE(log.errors.empty());
    EXPECT_EQ(peer.accepted(), 2); // "Connection: close" renewed the socket once
    // The log is declared after the runner and so is destroyed first. Taking the connection out
    // here ends its use of the log while the log still exists.
    runner.removeConnection(connection);
}

// The peer reads each request and closes without answering, so every attempt fails alike. With a
// limit of 3 there are three tries: the first two failures are reported as status texts and only
// the last as an error.
TEST(HttpClientConnection, AttemptLimitRetriesAndReportsOnce) {
    std::atomic<int> tries{0};
    loopback::scriptedServer closer([&](int fd) {
        readRequest(fd);
        ++tries;
    });
    for (int limit : {1, 3}) {
        tries = 0;
        httpClient_Runner runner(fastWait);
        auto connection = runner.newConnection(resolveHttpEndpoint("127.0.0.1", closer.port()));
        refPtr<httpClient_Request> request(new httpClient_Request("127.0.0.1", closer.port(), "/x"));
        request->m_attemptLimit = limit;
        callbackLog log;
        connection->queueRequest(request, callbackLog::onResult, callbackLog::onError, callbackLog::onStatus, &log);
        ASSERT_TRUE(log.waitForOutcomes(1));
        // Status callbacks can still write to the log after the wait has returned, so the vectors
        // are read under the lock.
        std::lock_guard<std::mutex> l(log.lock);
        EXPECT_EQ(log.errors, std::vector<std::string>{"Premature end of stream"});
        int retried = 0;
        // The comparison yields 0 or 1, so this counts the status texts that announce a retry and
        // passes over "Connecting" and the like.
        for (const std::string &s : log.statuses)
            retried += s == "Premature end of stream";
        EXPECT_EQ(retried, limit - 1);
        EXPECT_EQ(tries, limit);
        EXPECT_EQ(log.statuses.front(), "Connecting");
    }
}

TEST(HttpClientConnection, UserAbortAndQueueChecks) {
    cannedPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    httpClient_Runner runner(fastWait);
    auto connection = runner.newConnection(resolveHttpEndpoint("127.0.0.1", peer.server.port()));
    callbackLog log;
    // This overload takes one more callback, which the client asks whether to carry on. Returning
    // 0 stops the request, and the stop is reported through the error callback like other
    // failures.
    connection->queueRequest(
        refPtr<httpClient_Request>(new httpClient_Request("127.0.0.1", peer.server.port(), "/x")),
        callbackLog::onResult, callbackLog::onError, callbackLog::onStatus,
        [](refPtr<httpClient_Request>, void *) { return 0; }, &log);
    ASSERT_TRUE(log.waitForOutcomes(1));
    EXPECT_EQ(log.errors, std::vector<std::string>{"User abort"});

    refPtr<httpClient_Request> otherHost(new httpClient_Request("localhost", peer.server.port(), "/x"));
    try {
        // A mismatch is thrown straight at the caller of queueRequest, not reported through the
        // callbacks, because the request never enters the queue.
        connection->queueRequest(otherHost);
        ADD_FAILURE();
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "refPtr<httpClient_Request> httpClient_Connection::queueRequest(refPtr<httpClient_"
                               "Request>) - IP host in request does not match connection object");
    }
    refPtr<httpClient_Request> otherPort(new httpClient_Request("127.0.0.1", peer.server.port() + 1, "/x"));
    try {
        connection->queueRequest(otherPort, callbackLog::onResult, callbackLog::onError, callbackLog::onStatus, &log);
        ADD_FAILURE();
    } catch (const std::runtime_error &e) {
        // The text contains the full signature of the overload that was called, so changing its
        // parameters changes this message too.
        EXPECT_STREQ(e.what(), "refPtr<httpClient_Request> httpClient_Connection::queueRequest(refPtr<httpClient_"
                               "Request>, httpClient_Request::resultCallback, httpClient_Request::errorCallback, "
                               "httpClient_Request::statusCallback, void*) - IP port in request does not match "
                               "connection object");
    }
    // The runner takes the aborted request off the queue just after its error callback has returned.
    for (int i = 0; i < 500 && connection->queueLength() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(connection->queueLength(), 0u);

    runner.removeConnection(connection);
    try {
        // Removing the same connection twice is treated as a programming error: it throws
        // logic_error, which a handler for runtime_error does not catch.
        runner.removeConnection(connection);
        ADD_FAILURE();
    } catch (const std::logic_error &e) {
        EXPECT_EQ(std::string(e.what()), "void httpClient_Runner::removeConnection(refPtr<refCountedTimeSlicer<"
                                         "httpClient_Connection, trigger> >) Connection for 127.0.0.1:" +
                                             std::to_string(peer.server.port()) + " does not exist");
    }
}

TEST(HttpClientRunner, WaitGrowsByTheStepWithinTheMaximum) {
    httpClient_Runner capped({500, 100, 700});
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Neither runner has a connection. After 20 ms the wait stands at 500 here and at 300 for the
    // second runner, in both cases the smaller of the first and third settings.
    EXPECT_EQ(capped.currentWaitMicroseconds(), 500);
    httpClient_Runner stepped({900, 50, 300});
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(stepped.currentWaitMicroseconds(), 300);
}

TEST(HttpClientRunner, ResolvesAddressesAndNames) {
    EXPECT_EQ(resolveHttpEndpoint("10.1.2.3", 80).address, "10.1.2.3");
    EXPECT_EQ(resolveHttpEndpoint("1.bogus", 80).address, "1.bogus"); // digit and dot: taken as it is
    const httpClient_Endpoint local = resolveHttpEndpoint("localhost", 81);
    EXPECT_EQ(local.address, "127.0.0.1");
    // The endpoint keeps the name it was asked for beside the address found. The name is still
    // needed afterwards, as queueRequest checks a request's host against its connection.
    EXPECT_EQ(local.host, "localhost");
    EXPECT_EQ(local.port, 81);
}

TEST(HttpClientBlocking, HttpGetSplitsTheUrl) {
    int status = 0;
    std::string body;
    struct badUrl {
        const char *url, *error;
    };
    // Both URLs are refused while being split, before a connection is tried: the first for its
    // scheme, the second because nothing stands between "//" and the port.
    for (const badUrl &b : {badUrl{"ftp://x/", "Not an http url"}, badUrl{"http://:8080/x", "Address is blank"}}) {
        try {
            httpGet(b.url, status, body);
            ADD_FAILURE() << b.url;
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), b.error);
        }
    }
    cannedPeer peer("HTTP/1.1 201 Created\r\nContent-Length: 4\r\n\r\ndone");
    httpGet("http://localhost:" + std::to_string(peer.server.port()) + "/a?b=1", status, body);
    EXPECT_EQ(status, 201);
    EXPECT_EQ(body, "done");
    EXPECT_EQ(peer.lastRequest(),
              "GET /a%3Fb=1 HTTP/1.1\r\nAccept: */*\r\nHost: localhost\r\nContent-Length:0\r\n\r\n");
    httpGet("http://127.0.0.1:" + std::to_string(peer.server.port()), status, body);
    // A URL that ends after the port asks for "/". Sixteen characters are exactly the request line
    // with its CR LF.
    EXPECT_EQ(peer.lastRequest().substr(0, 16), "GET / HTTP/1.1\r\n");
}

TEST(HttpClientBlocking, AgainstTheEmbeddedServer) {
    httpServer_Runner server(200000);
    // Port 0 lets the system pick a free port. The real number is known only once the listener
    // exists, so localEndpoint has to be called before a request is built.
    auto listener = server.newListener(socketOps::endpoint("127.0.0.1", 0), {}, {});
    listener->addTextHandler("/text", "text/plain", "hello");
    listener->addCallbackHandler("/echo", echoCallback, nullptr);
    socketOps::endpoint local;
    listener->localEndpoint(local);

    httpClient_Runner runner(fastWait);
    // The second round uses the same runner again, so a blocking call must leave the runner fit
    // for further requests.
    for (int i = 0; i < 2; ++i) {
        refPtr<httpClient_Request> request(new httpClient_Request("127.0.0.1", local.m_port, "/text"));
        std::string protocol, body;
        int status = 0;
        httpClient_HeaderMap headers;
        request->execute(protocol, status, headers, body, runner);
        EXPECT_EQ(protocol, "HTTP/1.1");
        EXPECT_EQ(status, 200);
        EXPECT_EQ(headers["Content-Type"], "text/plain");
        EXPECT_EQ(body, "hello");
    }
    refPtr<httpClient_Request> post(new httpClient_Request("127.0.0.1", local.m_port, "POST", "/echo"));
    post->m_body = "payload";
    std::string body;
    post->executeForBody(body, runner);
    EXPECT_EQ(body, "POST /echo payload");

    // Several requests over one kept connection, asynchronously.
    auto connection = runner.newConnection(resolveHttpEndpoint("127.0.0.1", local.m_port));
    callbackLog log;
    for (int i = 0; i < 3; ++i)
        connection->queueRequest(refPtr<httpClient_Request>(new httpClient_Request("127.0.0.1", local.m_port, "/echo")),
                                 callbackLog::onResult, callbackLog::onError, callbackLog::onStatus, &log);
    ASSERT_TRUE(log.waitForOutcomes(3));
    // These are GET requests without a body, hence the blank at the end of each echoed text.
    EXPECT_EQ(log.bodies, std::vector<std::string>(3, "GET /echo "));
    runner.removeConnection(connection);
    listener.release();
}

TEST(HttpClientConnection, KeptConnectionClosedMeanwhileFailsOrIsRetried) {
    // Answers one request per connection while announcing nothing, then closes.
    loopback::scriptedServer oneShot([](int fd) {
        readRequest(fd);
        // Without a "Connection: close" header the client keeps the socket for the next request
        // and cannot tell from the reply that the peer is about to drop it.
        loopback::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    // With limit 1 the second request dies on the stale socket. With limit 2 that failure uses up
    // the first attempt, and the next one opens a new connection, on which the peer answers again.
    for (int limit : {1, 2}) {
        SCOPED_TRACE(limit);
        httpClient_Runner runner(fastWait);
        auto connection = runner.newConnection(resolveHttpEndpoint("127.0.0.1", oneShot.port()));
        callbackLog log;
        connection->queueRequest(refPtr<httpClient_Request>(new httpClient_Request("127.0.0.1", oneShot.port(), "/1")),
                                 callbackLog::onResult, callbackLog::onError, callbackLog::onStatus, &log);
        ASSERT_TRUE(log.waitForOutcomes(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(50)); // the peer has closed the kept socket by now
        refPtr<httpClient_Request> second(new httpClient_Request("127.0.0.1", oneShot.port(), "/2"));
        second->m_attemptLimit = limit;
        connection->queueRequest(second, callbackLog::onResult, callbackLog::onError, callbackLog::onStatus, &log);
        // Waits for two outcomes in total, since the first request's result is still counted.
        ASSERT_TRUE(log.waitForOutcomes(2));
        {
            // Released before the removal: the runner calls the log's callbacks holding its list lock.
            std::lock_guard<std::mutex> l(log.lock);
            if (limit == 1) {
                ASSERT_EQ(log.errors.size(), 1u);
                // Which text appears depends on timing. The write may still succeed and the read
                // then finds the end of the stream, or the peer's reset arrives first and makes
                // the write or the read fail.
                EXPECT_TRUE(log.errors[0] == "Premature end of stream" || log.errors[0] == "Broken pipe" ||
                            log.errors[0] == "Connection reset by peer")
                    << log.errors[0];
            } else {
                // A failure that is retried with success must not reach the error callback, so
                // both requests show up as results only.
                EXPECT_TRUE(log.errors.empty());
                EXPECT_EQ(log.bodies, (std::vector<std::string>{"ok", "ok"}));
            }
        }
        runner.removeConnection(connection);
    }
}
