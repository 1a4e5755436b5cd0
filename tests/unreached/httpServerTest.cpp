#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <mutex>
#include <sys/resource.h>
#include <thread>
#include <vector>

#include "loopbackPeer.h"
#include "unreached/httpServer/httpServerRunner.h"

namespace {

// What a callback handler saw of the last request.
struct seenRequest {
    // Held by the handler while it fills the fields and by a test while it compares them, since
    // the two run on different threads.
    std::mutex lock;
    std::string method, path, version, body, uri;
    std::vector<urlUtils::queryPair> query;
    std::map<std::string, std::string> headers;
};
seenRequest g_seen;

// Fills the record before it sets the response, so once a client has read "seen" the record is
// complete. The return value 1 ends the calls for this request; the two handlers below return 0 to
// be called again.
int recordingCallback(refPtr<httpServer_RequestEntry> &r) {
    {
        std::lock_guard<std::mutex> l(g_seen.lock);
        g_seen.method = r->m_method;
        g_seen.path = r->m_path;
        g_seen.version = r->m_version;
        g_seen.body = r->m_body;
        g_seen.uri = r->m_uri;
        g_seen.query = r->m_query;
        g_seen.headers = r->m_headers;
    }
    r->m_response = httpServerSuccessResponse("text/plain", "seen");
    return 1;
}

// Counts the calls of both handlers below, so a test sets it to 0 before relying on it. Atomic
// because the test reads it while the server increments it.
std::atomic<int> g_spins{0};
// Sets no response and returns 0 every time, so its request stays open and the server keeps coming
// back to it.
int spinningCallback(refPtr<httpServer_RequestEntry> &) {
    ++g_spins;
    return 0;
}
// Counting from 0, the first 299 calls return 0 and the 300th answers. A count left over from
// spinningCallback would make it answer sooner.
int slowCallback(refPtr<httpServer_RequestEntry> &r) {
    if (++g_spins < 300)
        return 0;
    r->m_response = httpServerSuccessResponse("text/plain", "finally");
    return 1;
}

// Writes straight to the socket, so the client gets no status line or headers, just "taken /sock"
// for the path /sock. The handler closes the socket itself, which is what ends the client's read.
void socketTaker(refPtr<httpServer_RequestEntry> &r, socketOps::tSOCKET s) {
    const std::string answer = "taken " + r->m_path;
    (void)!::write(s, answer.data(), answer.size());
    ::close(s);
}

class httpServerFixture : public ::testing::Test {
protected:
    void SetUp() override { start({}, {}); }
    // Also called again inside a test to rebuild the server with other address lists. The old
    // listener reference is dropped first, then its runner is replaced; on the call from SetUp
    // both are still empty.
    void start(const httpServer_Runner::endpointList &white, const httpServer_Runner::endpointList &black) {
        m_listener.release();
        m_runner.reset(new httpServer_Runner(300000));
        m_listener = m_runner->newListener(socketOps::endpoint("127.0.0.1", 0), white, black);
        // The listener was asked for with port 0, which lets the system pick a free one. The
        // number it picked is needed by connectTo, so it is read back here after every start.
        socketOps::endpoint local;
        m_listener->localEndpoint(local);
        m_port = local.m_port;
        m_listener->addTextHandler("/text", "text/plain", "hello");
        m_listener->addCallbackHandler("/cb", recordingCallback, nullptr);
        m_listener->addCallbackHandler("/a/b", recordingCallback, nullptr);
    }
    // Same order as in start(). The stopping test has already emptied both members when this runs,
    // so both steps must also work on empty ones.
    void TearDown() override {
        m_listener.release();
        m_runner.reset();
    }

    // Sends raw bytes on a new connection and reads until the server closes.
    std::string exchange(const std::string &request, bool &closed, int timeoutMs = 3000) {
        // A failed connect is recorded as a test failure but does not stop the exchange.
        const int fd = loopback::connectTo(m_port);
        EXPECT_GE(fd, 0);
        loopback::sendAll(fd, request);
        // On a connection that stays open this waits out the whole timeout and leaves closed
        // false. Callers therefore send HTTP/1.0 without keep-alive, or use a handler that closes
        // the socket.
        std::string reply = loopback::readUntilClose(fd, timeoutMs, closed);
        ::close(fd);
        return reply;
    }

    // Declared before m_listener, so that if both are still set at destruction the listener
    // reference goes first.
    std::unique_ptr<httpServer_Runner> m_runner;
    refPtr<httpServer_Runner::listenerMachine> m_listener;
    int m_port = 0;
};

// Returns what follows the first blank line. A reply without one gives "", so a connection closed
// unanswered and a response with an empty body look the same here.
std::string body(const std::string &response) {
    const size_t end = response.find("\r\n\r\n");
    return end == std::string::npos ? "" : response.substr(end + 4);
}

} // namespace

TEST(HttpServerAddress, PatternsMatchPieceByPiece) {
    struct matchCase {
        const char *address, *pattern;
        bool want;
    };
    // Pieces are compared as text, so 010 does not match 10. A star stands for any one piece, and
    // dots at either end of the pattern do not count.
    const matchCase cases[] = {
        {"10.0.3.4", "10.0.*.*", true},   {"10.0.3.4", "10.0.3.4", true},   {"10.0.3.4", "10.1.*.*", false},
        {"10.0.3.4", "010.0.3.4", false}, {"10.0.3.4", ".10.0.3.4.", true}, {"10.0.3.4", "*.*.*.*", true},
    };
    for (const matchCase &c : cases)
        EXPECT_EQ(httpServerAddressMatches(c.address, c.pattern), c.want) << c.pattern;
    // A malformed address throws too, even though every piece of the pattern is a star.
    EXPECT_THROW(httpServerAddressMatches("10.0.0", "*.*.*.*"), std::runtime_error);
    try {
        httpServerAddressMatches("10.0.0.1", "10.0.0");
        ADD_FAILURE();
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "Bad address format in white or black list.");
    }
}

TEST_F(httpServerFixture, RequestLinesHeadersAndBodiesReachTheHandler) {
    struct requestCase {
        std::string raw;
        const char *method, *path, *version, *body;
        std::vector<std::pair<std::string, std::string>> query;
        std::vector<std::pair<std::string, std::string>> headers; // expected among the stored ones
    };
    // The absolute form is cut down to its path, a lone "?" gives no query, and all that follows
    // the path's blank is taken as the version. Header names are stored in lower case and a
    // repeated name keeps its last value. In the chunked case "abc" and "de" join to "abcde", the
    // ";ext=1" is dropped and the trailer X-Sum ends up among the headers.
    const requestCase cases[] = {
        {"GET /a/b?x=1&y=2 HTTP/1.1\r\n\r\n", "GET", "/a/b", "HTTP/1.1", "", {{"x", "1"}, {"y", "2"}}, {}},
        {"GET http://h:8000/cb?q=1 HTTP/1.1\r\n\r\n", "GET", "/cb", "HTTP/1.1", "", {{"q", "1"}}, {}},
        {"GET /cb? HTTP/1.0 extra\r\n\r\n", "GET", "/cb", "HTTP/1.0 extra", "", {}, {}},
        {"GET /cb HTTP/1.1\r\nX-Name :  v a  \r\nx-name: second\r\nHost: h\r\n\r\n",
         "GET",
         "/cb",
         "HTTP/1.1",
         "",
         {},
         {{"x-name", "second"}, {"host", "h"}}},
        {"POST /cb HTTP/1.1\r\nContent-Length: 5\r\n\r\nabcdefgh", "POST", "/cb", "HTTP/1.1", "abcdefgh", {}, {}},
        {"POST /cb HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\nX-Sum: 5\r\n\r\n",
         "POST",
         "/cb",
         "HTTP/1.1",
         "abcde",
         {},
         {{"x-sum", "5"}}},
    };
    for (const requestCase &c : cases) {
        bool closed;
        const int fd = loopback::connectTo(m_port);
        loopback::sendAll(fd, c.raw);
        // Reads one response instead of waiting for the close, because the HTTP/1.1 connections
        // here stay open after the answer.
        const std::string reply = loopback::readResponse(fd, 3000, closed);
        ::close(fd);
        EXPECT_EQ(body(reply), "seen") << c.raw;
        // Taken only after the reply has been read, so the record belongs to this case and not to
        // the one before.
        std::lock_guard<std::mutex> l(g_seen.lock);
        EXPECT_EQ(g_seen.method, c.method);
        EXPECT_EQ(g_seen.path, c.path);
        EXPECT_EQ(g_seen.version, c.version);
        EXPECT_EQ(g_seen.body, c.body);
        // Has to stop the test on a mismatch, since the loop below indexes the recorded query by
        // the expected size.
        ASSERT_EQ(g_seen.query.size(), c.query.size()) << c.raw;
        for (size_t i = 0; i < c.query.size(); ++i) {
            EXPECT_EQ(g_seen.query[i].key, c.query[i].first);
            EXPECT_EQ(g_seen.query[i].value, c.query[i].second);
        }
        // Only the expected headers are looked up; further ones are not reported. A header that
        // did not arrive reads as "" through operator[], which then differs from the expected
        // value.
        for (const auto &h : c.headers)
            EXPECT_EQ(g_seen.headers[h.first], h.second) << h.first;
    }
}

// Each of these ends the connection without a byte of answer.
TEST_F(httpServerFixture, BadOrOversizedRequestsAreClosedUnanswered) {
    // Set on the listener that is already running. With 1000 as the limit, a Content-Length of
    // 1001 is one too many and is refused from the header alone, as no body is sent.
    httpServer_Limits limits;
    limits.maxBodyLength = 1000;
    m_listener->setLimits(limits);
    // Chunk sizes are hexadecimal: 3e9 is 3*256 + 14*16 + 9 = 1001, again one above the limit, and
    // ffffffff is far beyond it. The other cases break the request line, a header line or a
    // length, or end before the promised body is there.
    const std::string cases[] = {
        "GET  /a HTTP/1.1\r\n\r\n",
        "GET http://h:1 HTTP/1.1\r\n\r\n",
        "GET http:// HTTP/1.1\r\n\r\n",
        "GET h:1/a HTTP/1.1\r\n\r\n",
        "GET\r\n\r\n",
        "GET /cb HTTP/1.1\r\nNoColon\r\n\r\n",
        "GET /cb HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
        "POST /cb HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nffffffff\r\nabc\r\n",
        "POST /cb HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n-1\r\nabc\r\n",
        "POST /cb HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3e9\r\n",
        "POST /cb HTTP/1.1\r\nContent-Length: 1001\r\n\r\n",
        "POST /cb HTTP/1.1\r\nContent-Length: -5\r\n\r\n",
        "POST /cb HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", // the client half-closes before the rest
        "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n",
        "GET /" + std::string(9000, 'a'), // no line end at all
        [] {
            // Builds H0 to H100, which is 101 header lines and one more than the request at the
            // end of this test.
            std::string many = "GET /cb HTTP/1.1\r\n";
            for (int i = 0; i < 101; ++i)
                many += "H" + std::to_string(i) + ": v\r\n";
            return many + "\r\n";
        }(),
    };
    for (const std::string &c : cases) {
        const int fd = loopback::connectTo(m_port);
        // After sending, the client shuts down its writing side. The server then sees the end of
        // input at once, so requests cut short are judged now instead of waiting for more bytes.
        loopback::sendAll(fd, c);
        ::shutdown(fd, SHUT_WR);
        bool closed;
        const std::string reply = loopback::readUntilClose(fd, 3000, closed);
        ::close(fd);
        // The message is cut to 60 characters because some cases carry 9000.
        EXPECT_TRUE(closed) << c.substr(0, 60);
        EXPECT_EQ(reply, "") << c.substr(0, 60);
    }
    // 100 header lines are still fine.
    std::string hundred = "GET /text HTTP/1.0\r\n";
    for (int i = 0; i < 100; ++i)
        hundred += "H" + std::to_string(i) + ": v\r\n";
    bool closed;
    EXPECT_EQ(body(exchange(hundred + "\r\n", closed)), "hello");
}

TEST_F(httpServerFixture, ConnectionKeptOrClosedAfterTheAnswer) {
    struct keepCase {
        const char *version, *connection;
        bool kept;
    };
    // The Connection value is matched without regard to case. Without that header HTTP/1.0 closes,
    // while 1.1 and even 0.9 stay open.
    const keepCase cases[] = {
        {"HTTP/1.0", "Keep-Alive", true}, {"HTTP/1.0", nullptr, false}, {"HTTP/1.1", "CLOSE", false},
        {"HTTP/1.1", nullptr, true},      {"HTTP/0.9", nullptr, true},
    };
    for (const keepCase &c : cases) {
        std::string request = std::string("GET /text ") + c.version + "\r\n";
        if (c.connection)
            request += std::string("Connection: ") + c.connection + "\r\n";
        const int fd = loopback::connectTo(m_port);
        loopback::sendAll(fd, request + "\r\n");
        bool closed;
        const std::string first = loopback::readResponse(fd, 3000, closed);
        // The status line says HTTP/1.1 whatever version the client named, and no blank follows
        // the colons in the headers.
        EXPECT_EQ(first, "HTTP/1.1 200 OK\r\nContent-Type:text/plain\r\nContent-Length:5\r\n\r\nhello");
        // For a kept connection, 300 ms of silence counts as still open. A closing one may take up
        // to 3000 ms, but the read returns as soon as the close arrives.
        loopback::readUntilClose(fd, c.kept ? 300 : 3000, closed);
        EXPECT_EQ(closed, !c.kept) << c.version << " " << (c.connection ? c.connection : "");
        if (c.kept) { // and a second request is answered on it
            loopback::sendAll(fd, request + "\r\n");
            EXPECT_EQ(body(loopback::readResponse(fd, 3000, closed)), "hello");
        }
        ::close(fd);
    }
}

TEST_F(httpServerFixture, DefaultTextFileAndSocketHandlers) {
    bool closed;
    const std::string page =
        "<html><head><title>Not Found</title></head><body>Resource Not Found (Hostrix)</body></html>";
    // An unknown path gets this page with status 200; further down, a file handler with nothing to
    // send gives the same page as a 404.
    EXPECT_EQ(exchange("GET /nothing HTTP/1.0\r\n\r\n", closed),
              "HTTP/1.1 200 OK\r\nContent-Type:text/html\r\nContent-Length:" + std::to_string(page.size()) +
                  "\r\n\r\n" + page);

    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char dir[] = "/tmp/cvhttpXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/f.bin", empty = std::string(dir) + "/empty";
    // The length 3 is given explicitly because the zero byte would otherwise end the string after
    // "a". The reply must carry all three bytes.
    std::ofstream(file, std::ios::binary) << std::string("a\0b", 3);
    // Opening and closing the stream leaves an empty file. The braces matter: with parentheses the
    // line would declare a variable named empty instead of opening the file.
    std::ofstream{empty};
    m_listener->addFileHandler("/file", "application/octet-stream", file);
    m_listener->addFileHandler("/empty", "text/plain", empty);
    m_listener->addFileHandler("/missing", "text/plain", std::string(dir) + "/none");
    EXPECT_EQ(exchange("GET /file HTTP/1.0\r\n\r\n", closed),
              "HTTP/1.1 200 OK\r\nContent-Type:application/octet-stream\r\nContent-Length:3\r\n\r\n" +
                  std::string("a\0b", 3));
    const std::string notFound = "HTTP/1.0 404 Resource Not Found\r\nContent-Type:text/html;charset=utf-8\r\n"
                                 "Content-Length:" +
                                 std::to_string(page.size()) + "\r\n\r\n" + page;
    // An empty file is answered just like a missing one.
    EXPECT_EQ(exchange("GET /empty HTTP/1.0\r\n\r\n", closed), notFound);
    EXPECT_EQ(exchange("GET /missing HTTP/1.0\r\n\r\n", closed), notFound);
    std::system(("rm -rf " + std::string(dir)).c_str());

    m_listener->addSocketHandler("/sock", socketTaker, nullptr);
    // Although this is HTTP/1.1, the read ends, because socketTaker closes the socket.
    EXPECT_EQ(exchange("GET /sock HTTP/1.1\r\n\r\n", closed), "taken /sock");

    // Once its handler is gone, the path falls back to the default page.
    m_listener->removeHandler("/text");
    EXPECT_NE(exchange("GET /text HTTP/1.0\r\n\r\n", closed).find("Resource Not Found"), std::string::npos);
}

TEST_F(httpServerFixture, QueuedRequestIsAnsweredByTheApplication) {
    int tag = 7;
    // The address of tag travels with the request as user data. It is compared as a pointer below,
    // so tag must outlive the application thread, which the join at the end ensures.
    m_listener->addQueuedHandler("/q", &tag);
    EXPECT_TRUE(m_listener->requestQueueEmpty());
    EXPECT_FALSE(m_listener->nextRequest());
    // The answer has to come from a second thread, because this one blocks in exchange() until the
    // reply arrives. A failed ASSERT inside the lambda leaves only the lambda, so the join still
    // works.
    std::thread application([&] {
        ASSERT_TRUE(m_listener->m_requestQueued.timedWait(3000));
        refPtr<httpServer_RequestEntry> r = m_listener->nextRequest();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->m_userData, &tag);
        EXPECT_EQ(r->m_peerAddress, "127.0.0.1");
        // Unanswered, the connection stays idle.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const std::string reply = "from app " + r->m_body;
        // "from app " has 9 characters and the request body "hi" has 2, hence the Content-Length
        // of 11 expected below.
        r->setResponse(reply.data(), reply.size(), "text/plain");
    });
    bool closed;
    EXPECT_EQ(exchange("POST /q HTTP/1.0\r\nContent-Length: 2\r\n\r\nhi", closed),
              "HTTP/1.1 200 OK\r\nContent-Type:text/plain\r\nContent-Length:11\r\n\r\nfrom app hi");
    application.join();
}

TEST_F(httpServerFixture, QueuedRequestKeepsItsHandlerWhenThePathChanges) {
    m_listener->addQueuedHandler("/q", nullptr);
    std::thread application([&] {
        ASSERT_TRUE(m_listener->m_requestQueued.timedWait(3000));
        refPtr<httpServer_RequestEntry> r = m_listener->nextRequest();
        ASSERT_TRUE(r);
        // The request has left the queue but is not answered yet. The client must still get
        // "late", so the waiting connection may not depend on finding the path again.
        m_listener->removeHandler("/q");
        // Long enough for the runner to step the waiting connection more than once.
        std::this_thread::sleep_for(std::chrono::microseconds(2 * httpServer_Runner::passTickMicroseconds));
        r->setResponse("late", 4, "text/plain");
    });
    bool closed;
    EXPECT_EQ(body(exchange("GET /q HTTP/1.0\r\n\r\n", closed)), "late");
    application.join();
}

TEST_F(httpServerFixture, HandlerAskingToRunForeverLeavesOthersServed) {
    g_spins = 0;
    m_listener->addCallbackHandler("/spin", spinningCallback, nullptr);
    m_listener->addCallbackHandler("/slow", slowCallback, nullptr);
    const int spinner = loopback::connectTo(m_port);
    loopback::sendAll(spinner, "GET /spin HTTP/1.1\r\n\r\n");
    // Gives the server time to enter the spinning handler before the other client comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    bool closed;
    EXPECT_EQ(body(exchange("GET /text HTTP/1.0\r\n\r\n", closed)), "hello");
    // The spinner is called in bounded bursts with short waits between them, not in a tight loop.
    const int before = g_spins;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // 200 / 10 allows for 20 bursts in the time slept, each of up to maxRepeats calls, and the
    // factor 2 leaves slack for a late wake-up.
    EXPECT_LT(g_spins - before, 200 / 10 * httpServer_SocketListener::maxRepeats * 2);
    ::close(spinner);
    m_listener->removeHandler("/spin");

    // The spinner's socket and handler are given up before this reset, because slowCallback counts
    // in the same variable.
    g_spins = 0;
    EXPECT_EQ(body(exchange("GET /slow HTTP/1.0\r\n\r\n", closed)), "finally");
}

TEST_F(httpServerFixture, IdlePeerIsClosed) {
    httpServer_Limits limits;
    limits.idleTimeoutMs = 200;
    m_listener->setLimits(limits);
    const auto started = std::chrono::steady_clock::now();
    const int fd = loopback::connectTo(m_port);
    // The request line is unfinished, so there is nothing to answer and only the idle limit can
    // end the connection.
    loopback::sendAll(fd, "GET /te");
    bool closed;
    EXPECT_EQ(loopback::readUntilClose(fd, 3000, closed), "");
    EXPECT_TRUE(closed);
    // The bound lies well above the 200 ms limit to allow for a slow machine, but below the 3000
    // ms read timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
    ::close(fd);
}

TEST_F(httpServerFixture, WhiteAndBlackLists) {
    struct listCase {
        const char *white, *black;
        bool admitted;
    };
    const listCase cases[] = {
        {nullptr, "127.0.0.*", false},
        {"127.*.*.1", "127.0.0.*", true},
        {nullptr, "10.*.*.*", true},
        {"10.0.0.1", nullptr, true},
    };
    for (const listCase &c : cases) {
        httpServer_Runner::endpointList white, black;
        if (c.white)
            white.emplace_back(c.white, 0);
        if (c.black)
            black.emplace_back(c.black, 0);
        // The lists are passed when the listener is created, so each case needs a fresh runner and
        // listener, and m_port changes with them.
        start(white, black);
        bool closed;
        const std::string reply = exchange("GET /text HTTP/1.0\r\n\r\n", closed);
        EXPECT_TRUE(closed);
        EXPECT_EQ(body(reply), c.admitted ? "hello" : "") << (c.black ? c.black : "");
    }

    // A broken pattern fails the test of the next peer: that peer is closed, and the listener comes back.
    start({socketOps::endpoint("10.0.0", 0)}, {});
    bool closed;
    EXPECT_EQ(exchange("GET /text HTTP/1.0\r\n\r\n", closed), "");
    EXPECT_TRUE(closed);
    // The peer is closed just before the listener records why; give it a moment.
    for (int i = 0; i < 100 && m_listener->lastError().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(m_listener->lastError(), "Bad address format in white or black list.");
}

TEST_F(httpServerFixture, ListenerRegistry) {
    EXPECT_TRUE(m_runner->hasListener(socketOps::endpoint("127.0.0.1", 0)));
    EXPECT_FALSE(m_runner->hasListener(socketOps::endpoint("", 0)));
    try {
        m_runner->newListener(socketOps::endpoint("127.0.0.1", 0), {}, {});
        ADD_FAILURE();
    } catch (const std::logic_error &e) {
        // The expected text contains the method's full signature, template arguments included, so
        // the test is tied to that exact spelling.
        EXPECT_STREQ(e.what(), "void httpServer_Runner::addListener(refPtr<refCountedTimeSlicer<"
                               "httpServer_SocketListener, trigger> >) -  Listener for 127.0.0.1:0 already exists");
    }
    auto other = m_runner->newListener(socketOps::endpoint("", 0), {}, {});
    EXPECT_TRUE(m_runner->hasListener(socketOps::endpoint("", 0)));
    m_runner->removeListener(other);
    // The reference is still held after the first removal, but the runner no longer knows the
    // listener. Removing by endpoint fails in the same way below.
    EXPECT_THROW(m_runner->removeListener(other), std::logic_error);
    try {
        m_runner->removeListener(socketOps::endpoint("", 0));
        ADD_FAILURE();
    } catch (const std::logic_error &e) {
        EXPECT_STREQ(
            e.what(),
            "void httpServer_Runner::removeListener(const socketOps::endpoint&) -  Listener for :0 does not exist");
    }
}

TEST_F(httpServerFixture, StoppingEndsIdleConnectionsAndFinishesOpenRequests) {
    const int idle = loopback::connectTo(m_port);
    const int busy = loopback::connectTo(m_port);
    // Sends two of the four body bytes, so this request is still open when the stop begins.
    loopback::sendAll(busy, "POST /text HTTP/1.1\r\nContent-Length: 4\r\n\r\nab");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Stopping runs on its own thread because the open request can finish only after this thread
    // has sent the remaining two bytes.
    std::thread stopper([&] {
        m_listener.release();
        m_runner.reset();
    });
    loopback::sendAll(busy, "cd");
    bool closed;
    EXPECT_EQ(body(loopback::readUntilClose(busy, 3000, closed)), "hello");
    EXPECT_EQ(loopback::readUntilClose(idle, 3000, closed), "");
    EXPECT_TRUE(closed);
    // Must come before the test ends, as TearDown touches the same two members.
    stopper.join();
    ::close(idle);
    ::close(busy);
}

TEST_F(httpServerFixture, DescriptorsAbove1024AreServed) {
    rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < 1100) {
        // The soft limit can be raised only up to the hard one; if that is still below 1100 the
        // test is skipped.
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 1100);
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur < 1100)
        GTEST_SKIP() << "descriptor limit too low";
    std::vector<int> filler;
    // open() returns the lowest free descriptor, so once those below 1030 are used up, the sockets
    // of the next exchange get higher ones. 1024 is the usual FD_SETSIZE, the bound for
    // descriptors in a select() set.
    for (int fd = ::open("/dev/null", O_RDONLY); fd >= 0 && fd < 1030; fd = ::open("/dev/null", O_RDONLY))
        filler.push_back(fd);
    bool closed;
    const std::string reply = exchange("GET /text HTTP/1.0\r\n\r\n", closed);
    for (int fd : filler)
        ::close(fd);
    EXPECT_EQ(body(reply), "hello");
}

TEST_F(httpServerFixture, CurlGetsPostsAndReusesTheConnection) {
    if (std::system("command -v curl >/dev/null") != 0)
        GTEST_SKIP() << "curl is not installed";
    const std::string base = "http://127.0.0.1:" + std::to_string(m_port);
    // Returns all output of a shell command. The exit status is not looked at, so a failed curl
    // shows up as missing text.
    auto run = [](const std::string &cmd) {
        std::string out;
        FILE *p = ::popen(cmd.c_str(), "r");
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        ::pclose(p);
        return out;
    };
    EXPECT_EQ(run("curl -s --max-time 5 " + base + "/text"), "hello");
    // Both URLs go into one curl command, since a connection can be reused only within one
    // process. The -v notes go to stderr, hence the redirection.
    const std::string both = run("curl -sv --max-time 5 " + base + "/text " + base + "/text 2>&1");
    EXPECT_NE(both.find("Re-using existing connection"), std::string::npos) << both;
    EXPECT_EQ(run("curl -s --max-time 5 --data-binary 'a=1&b=2' " + base + "/cb"), "seen");
    {
        // Kept in its own block so that the lock is free before the next curl runs;
        // recordingCallback needs the same mutex to answer.
        std::lock_guard<std::mutex> l(g_seen.lock);
        EXPECT_EQ(g_seen.method, "POST");
        EXPECT_EQ(g_seen.body, "a=1&b=2");
    }
    EXPECT_EQ(run("printf 'chunked body' | curl -s --max-time 5 -H 'Transfer-Encoding: chunked' --data-binary @- " +
                  base + "/cb"),
              "seen");
    std::lock_guard<std::mutex> l(g_seen.lock);
    // The handler sees the joined body without chunk sizes, and the header under its lower-case
    // name.
    EXPECT_EQ(g_seen.body, "chunked body");
    EXPECT_EQ(g_seen.headers["transfer-encoding"], "chunked");
}
