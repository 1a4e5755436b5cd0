/*
 * Tests webClient from the text of a request to redirects, retries and shutdown. A network test
 * usually scripts a fakeDir::server, hands a recordingClient to a runner with its own thread,
 * queues a request and polls the shared outcome until an answer or a failure has come in. The
 * outcome outlives the client, which the runner deletes. Other tests call the static text
 * functions, or work the client without a thread to look at its queue or its time slices. Settings
 * and the kill flag are process-wide, so the fixture resets them around each test.
 */
#include "directory/webClient.h"

#include <gtest/gtest.h>

#include <atomic>

#include "config/config.h"
#include "config/versionInfo.h"
#include "directory/clientHarness.h"
#include "directory/fakeDirectory.h"
#include "runtime/logCapture.h"
#include "util/globalUtils.h"

using namespace clientTest;

namespace {

class WebClient : public ::testing::Test {
protected:
    void SetUp() override {
        gConfig.resetAll();
        gConfig.m_yptimeout.set(0); // retry at once
        // With 1 the first failure is already final, so a failing test ends after a single
        // attempt.
        gConfig.m_ypmaxretries.set(1);
        setKillFlag(0);
    }
    void TearDown() override {
        gConfig.resetAll();
        setKillFlag(0);
    }
    std::shared_ptr<outcome> out = std::make_shared<outcome>();
};

bool anyLineHas(const std::vector<std::string> &lines, const std::string &text) {
    for (const std::string &l : lines)
        if (l.find(text) != std::string::npos)
            return true;
    return false;
}

} // namespace

// The query is a sorted map, so b and a come out as a&b, and an empty value leaves just the name.
// GET puts the query in the request line; POST without a body sends it as a form, where k=K&osva=1
// makes 10 bytes. A body of its own is sent with its own content type.
TEST(WebClientText, RequestLinesHeadersAndBodies) {
    struct Case {
        int method;
        std::map<std::string, std::string> query;
        std::string body, contentType, forwardedFor;
        bool keepAlive;
        const char *want;
    } cases[] = {
        {0,
         {{"b", "x y"}, {"a", ""}},
         "",
         "",
         "",
         false,
         "GET /p?a&b=x%20y HTTP/1.1\r\nHost:h\r\nUser-Agent:AGENT \r\nAccept:*/*\r\nContent-Length:0\r\n\r\n"},
        {1,
         {{"osva", "1"}, {"k", "K"}},
         "",
         "",
         "",
         true,
         "POST /p HTTP/1.1\r\nHost:h\r\nUser-Agent:AGENT \r\nConnection:Keep-Alive\r\nAccept:*/*\r\n"
         "Content-Type:application/x-www-form-urlencoded\r\nContent-Length:10\r\n\r\nk=K&osva=1"},
        {1,
         {},
         "<x/>",
         "text/xml",
         "1.2.3.4",
         false,
         "POST /p HTTP/1.1\r\nHost:h\r\nUser-Agent:AGENT \r\nX-Forwarded-For:1.2.3.4 \r\nAccept:*/*\r\n"
         "Content-Type:text/xml\r\nContent-Length:4\r\n\r\n<x/>"},
    };
    // The agent text is a global, swapped for a fixed one and restored after the loop. The check
    // inside is an EXPECT, so a mismatch doesn't skip the restoring.
    const std::string agent = serverAgentText;
    serverAgentText = "AGENT";
    for (const Case &c : cases) {
        webClient::request r;
        r.method = c.method;
        r.host = "h";
        r.port = 8080;
        r.path = "/p";
        r.query = c.query;
        r.body.assign(c.body.begin(), c.body.end());
        r.contentType = c.contentType;
        r.forwardedFor = c.forwardedFor;
        r.keepAlive = c.keepAlive;
        EXPECT_EQ(webClient::requestText(r), c.want);
    }
    serverAgentText = agent;
}

TEST(WebClientText, DebugFormOfARequestLeavesTheDeveloperKeyOut) {
    webClient::request r;
    r.method = 1;
    r.host = "h";
    r.query = {{"k", "SECRETKEY0123456"}, {"osva", "1"}, {"authhash", "abc"}};
    const std::string shown = webClient::loggableRequestText(r);
    EXPECT_EQ(shown.find("SECRETKEY0123456"), std::string::npos);
    // The name k remains without its value, in the same form as a parameter that is empty.
    EXPECT_NE(shown.find("authhash=abc&k&osva=1"), std::string::npos);
    EXPECT_NE(webClient::requestText(r).find("k=SECRETKEY0123456"), std::string::npos);
}

// Each scripted answer either reaches gotResponse with the code and body, or fails with the logged text.
TEST_F(WebClient, AnswersAreDecodedOrRefused) {
    // The client below takes at most 1000 bytes of body. Chunk sizes are hexadecimal: 1a is 26
    // letters with its extension ignored, 7d0 is 2000 and too large, and ffffffff is read as -1.
    // Successful cases have no log text to look for.
    struct Case {
        const char *name;
        std::string bytes;
        bool endless;
        int wantCode; // 0: the request fails
        std::string wantBody;
        const char *wantLog;
    } cases[] = {
        {"length", "HTTP/1.1 200 OK\r\nContent-Length:5\r\n\r\nhello", false, 200, "hello", nullptr},
        {"until close", "HTTP/1.1 200 OK\r\nConnection:close\r\n\r\nto the end", false, 200, "to the end", nullptr},
        {"empty", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, 200, "", nullptr},
        {"chunked",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n1a;ext=1\r\nabcdefghijklmnopqrstuvwxyz\r\n"
         "3\r\n123\r\n0\r\nX-Sum: 9\r\n\r\n",
         false, 200, "abcdefghijklmnopqrstuvwxyz123", nullptr},
        {"empty chunk size ends", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n\r\n\r\n", false,
         200, "ab", nullptr},
        {"no reason", "HTTP/1.1 200\r\nContent-Length:0\r\n\r\n", false, 0, "",
         "[TEST] Badly formed HTTP response [HTTP/1.1 200] Restarting in 0 seconds."},
        {"201", "HTTP/1.1 201 Created\r\nContent-Length:0\r\n\r\n", false, 0, "",
         "generated unknown HTTP response code (201) Created"},
        {"404", "HTTP/1.1 404 Not Found\r\nContent-Length:0\r\n\r\n", false, 0, "", "returned error 404 Not Found"},
        {"oversized length", "HTTP/1.1 200 OK\r\nContent-Length:2000\r\n\r\n", false, 0, "", "exceeds 1000 bytes"},
        {"endless body", "HTTP/1.1 200 OK\r\n\r\n", true, 0, "", "Answer exceeds 1000 bytes"},
        {"oversized chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7d0\r\n", false, 0, "",
         "Answer exceeds 1000 bytes"},
        {"negative chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffff\r\n", false, 0, "",
         "Bad content length in body chunk -1"},
        {"bad terminator", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabX\r\n", false, 0, "",
         "Chunk terminator was not empty."},
        {"bad trailer", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-Empty:\r\n\r\n", false, 0, "",
         "Bad HTTP trailer string [X-Empty:]"},
        {"bad header", "HTTP/1.1 200 OK\r\nno colon here\r\n\r\n", false, 0, "",
         "Badly formed HTTP header line [no colon here]"},
        {"one name repeated past the line limit",
         "HTTP/1.1 200 OK\r\n" +
             [] {
                 // All 101 lines have one name and would make a single map entry, so the limit has
                 // to count lines, not distinct headers.
                 std::string lines;
                 for (int i = 0; i < 101; ++i)
                     lines += "X-Same: 1\r\n";
                 return lines;
             }() +
             "Content-Length:0\r\n\r\n",
         false, 0, "", "Badly formed HTTP response. Max header lines exceeded."},
        {"close mid-body", "HTTP/1.1 200 OK\r\nContent-Length:50\r\n\r\nshort", false, 0, "",
         "[TEST] Remote socket closed while waiting for stream data. Retrying in 0 seconds."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fakeDir::server fake([&](const fakeDir::recordedRequest &) {
            fakeDir::reply r;
            r.bytes = c.bytes;
            r.endless = c.endless;
            // The close is what ends the body in "until close", and what cuts off "close mid-body"
            // after 5 of its 50 bytes.
            r.closeAfter = true;
            return r;
        });
        // One per case instead of the fixture's, so that the counts start at zero each time.
        auto result = std::make_shared<outcome>();
        logCapture log;
        {
            runningClient running(new recordingClient(result, 1000));
            running.client().queueRequest(post(fake.port(), "<doc/>"));
            // Waits for either ending, so a case that ends the wrong way fails in the checks below
            // and not by running out of time.
            EXPECT_TRUE(waitFor([&] { return result->answers() == 1 || result->givenUp() == 1; }));
        }
        // The inner block has joined the network thread by now, so the log and the records no
        // longer change.
        const std::vector<std::string> lines = log.lines();
        if (c.wantCode != 0) {
            ASSERT_EQ(result->answers(), 1u);
            EXPECT_EQ(result->responses[0].code, c.wantCode);
            EXPECT_EQ(text(result->responses[0].body), c.wantBody);
        } else {
            EXPECT_EQ(result->answers(), 0u);
            EXPECT_TRUE(anyLineHas(lines, c.wantLog)) << c.wantLog;
            EXPECT_TRUE(anyLineHas(lines, "[TEST] Request [http://127.0.0.1:" + std::to_string(fake.port()) +
                                              "/yp2] failed. Retries exceeded."));
        }
    }
}

TEST_F(WebClient, ChunkedTrailersAndHeadersAreKeptLowerCased) {
    fakeDir::server fake([](const fakeDir::recordedRequest &) {
        fakeDir::reply r;
        // No close follows: the zero chunk, its trailer and the empty line are enough to end the
        // answer.
        r.bytes =
            "HTTP/1.1 200 Fine Thanks\r\nX-Thing:  a b \r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-Sum: 9\r\n\r\n";
        return r;
    });
    runningClient running(new recordingClient(out));
    running.client().queueRequest(post(fake.port(), ""));
    ASSERT_TRUE(waitFor([&] { return out->answers() == 1; }));
    EXPECT_EQ(out->responses[0].reason, "Fine Thanks");
    EXPECT_EQ(out->responses[0].headers.at("x-thing"), "a b");
    EXPECT_EQ(out->responses[0].trailers.at("x-sum"), "9");
}

TEST_F(WebClient, KeptConnectionCarriesTheNextRequestOnlyWhenAskedFor) {
    for (bool keep : {true, false}) {
        fakeDir::server fake;
        auto result = std::make_shared<outcome>();
        runningClient running(new recordingClient(result));
        webClient::request r = post(fake.port(), "<one/>");
        r.keepAlive = keep;
        running.client().queueRequest(r);
        // The first answer must be in before the second request is queued, so that its connection
        // is free to be used again.
        ASSERT_TRUE(waitFor([&] { return result->answers() == 1; }));
        running.client().queueRequest(r);
        ASSERT_TRUE(waitFor([&] { return result->answers() == 2; }));
        EXPECT_EQ(fake.connections(), keep ? 1 : 2);
        EXPECT_EQ(fake.requests().at(0).headers.count("connection"), keep ? 1u : 0u);
    }
}

// The redirect's own body is never read, so its connection is closed; the request goes on, body and all.
TEST_F(WebClient, RedirectIsFollowedOnAFreshConnection) {
    // Declared before first, whose script asks for its port and may run until first is destroyed.
    fakeDir::server second([](const fakeDir::recordedRequest &) { return fakeDir::answer("moved here"); });
    fakeDir::server first([&](const fakeDir::recordedRequest &r) {
        if (r.path == "/yp2")
            return fakeDir::answer("<a>redirect body</a>", "302 Found",
                                   "Location: http://127.0.0.1:" + std::to_string(second.port()) + "/other\r\n");
        return fakeDir::answer("direct");
    });
    runningClient running(new recordingClient(out));
    webClient::request r = post(first.port(), "<doc/>");
    r.keepAlive = true;
    running.client().queueRequest(r);
    ASSERT_TRUE(waitFor([&] { return out->answers() == 1; }));
    EXPECT_EQ(text(out->responses[0].body), "moved here");
    ASSERT_EQ(second.requests().size(), 1u);
    EXPECT_EQ(second.requests()[0].path, "/other");
    EXPECT_EQ(second.requests()[0].body, "<doc/>");
    // The subclass gets the request as redirected, not as queued.
    EXPECT_EQ(out->answered[0].port, second.port());

    // The next request to the first host reads its own answer, not the redirect's stale body.
    webClient::request next = post(first.port(), "<next/>");
    next.path = "/direct";
    next.keepAlive = true;
    running.client().queueRequest(next);
    ASSERT_TRUE(waitFor([&] { return out->answers() == 2; }));
    EXPECT_EQ(text(out->responses[1].body), "direct");
    EXPECT_EQ(first.connections(), 2);
}

TEST_F(WebClient, TooManyRedirectsFail) {
    gConfig.m_maxhttpredirects.set(2);
    // Captured by reference because the script has to name a port that is known only once the
    // server is built; it is filled in before a request is queued.
    int port = 0;
    fakeDir::server loop([&](const fakeDir::recordedRequest &) {
        return fakeDir::answer("", "301 Moved", "Location: http://127.0.0.1:" + std::to_string(port) + "/again\r\n");
    });
    port = loop.port();
    logCapture log;
    {
        runningClient running(new recordingClient(out));
        running.client().queueRequest(post(loop.port(), "<doc/>"));
        ASSERT_TRUE(waitFor([&] { return out->givenUp() == 1; }));
    }
    // The first request and the two redirects allowed; the third redirect is refused. No retry
    // follows, as the fixture permits none.
    EXPECT_EQ(loop.requests().size(), 3u);
    EXPECT_TRUE(anyLineHas(log.lines(), "[TEST] Max redirects exceeded. Restarting in 0 seconds."));
}

TEST_F(WebClient, FailedRequestIsRetriedAfterTheConfiguredWait) {
    gConfig.m_yptimeout.set(1);
    gConfig.m_ypmaxretries.set(3);
    // Atomic because the script runs on the server's connection threads, and the retry may come in
    // on another one.
    std::atomic<int> calls{0};
    fakeDir::server fake([&](const fakeDir::recordedRequest &) {
        return ++calls == 1 ? fakeDir::answer("", "500 Oops") : fakeDir::answer("fine");
    });
    logCapture log;
    runningClient running(new recordingClient(out));
    const auto start = std::chrono::steady_clock::now();
    running.client().queueRequest(post(fake.port(), "<doc/>"));
    ASSERT_TRUE(waitFor([&] { return out->answers() == 1; }));
    // A little under the configured second, to leave room for timer rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    ASSERT_EQ(out->failures.size(), 1u);
    // The failure is reported although a retry follows, marked as not final.
    EXPECT_FALSE(out->failures[0].second);
    EXPECT_EQ(out->answered[0].retryCount, 1);
    EXPECT_TRUE(anyLineHas(log.lines(), "generated unknown HTTP response code (500) Oops Restarting in 1 seconds."));
}

TEST_F(WebClient, SlowAnswerTimesOutAndIsRetried) {
    gConfig.m_autodumptime.set(1);
    gConfig.m_streamautodumptime.set(1, 1);
    gConfig.m_ypmaxretries.set(2);
    std::atomic<int> calls{0};
    fakeDir::server fake([&](const fakeDir::recordedRequest &) {
        fakeDir::reply r = fakeDir::answer("late");
        // 2.5 s outlasts the timeout of 1 set above, so the first attempt is over before its
        // answer is sent; the second is answered at once.
        if (++calls == 1)
            r.delayMs = 2500;
        return r;
    });
    runningClient running(new recordingClient(out));
    running.client().queueRequest(post(fake.port(), "<doc/>"));
    ASSERT_TRUE(waitFor([&] { return out->answers() == 1; }));
    EXPECT_EQ(fake.requests().size(), 2u);
    EXPECT_EQ(out->answered[0].retryCount, 1);
}

TEST_F(WebClient, UnresolvableHostIsAnErrorNotAWait) {
    gConfig.m_yptimeout.set(1);
    logCapture log;
    {
        runningClient running(new recordingClient(out));
        webClient::request r = post(1, "<doc/>");
        r.host = "no-such-host.invalid";
        running.client().queueRequest(r);
        ASSERT_TRUE(waitFor([&] { return out->givenUp() == 1; }));
    }
    EXPECT_TRUE(anyLineHas(log.lines(), "[TEST] Could not resolve host address no-such-host.invalid"));
}

TEST_F(WebClient, NamedHostIsResolvedOffTheNetworkThread) {
    fakeDir::server fake;
    runningClient running(new recordingClient(out));
    webClient::request r = post(fake.port(), "<doc/>");
    r.host = "localhost";
    running.client().queueRequest(r);
    ASSERT_TRUE(waitFor([&] { return out->answers() == 1; }));
    // The name goes into the header as given, not the address it resolved to.
    EXPECT_EQ(fake.requests().at(0).headers.at("host"), "localhost");
}

TEST_F(WebClient, WaitingCopyOfTheSameMessageIsReplacedInPlace) {
    // Never handed to a runner, so the queue stays as filled and the test deletes the client
    // itself.
    auto *client = new recordingClient(out);
    client->queueRequest(post(1, "front", 1, 0));
    client->queueOrReplaceRequest(post(1, "first copy", 2, 0));
    client->queueOrReplaceRequest(post(1, "other command", 2, 2));
    client->queueOrReplaceRequest(post(1, "second copy", 2, 0));
    client->queueOrReplaceRequest(post(1, "front is kept", 1, 0));
    // Front, "second copy" in place of the first, "other command" with its different cmd, and
    // "front is kept", which is appended because the entry at the front isn't replaced: four.
    EXPECT_EQ(client->queueSize(), 4u);
    delete client;
}

TEST_F(WebClient, KillFlagEndsAClientWaitingToRetry) {
    gConfig.m_yptimeout.set(30);
    gConfig.m_ypmaxretries.set(5);
    // On the stack, since no runner takes it over; the test calls timeSlice() itself.
    recordingClient client(out);
    client.queueRequest(post(1, "<doc/>")); // port 1 refuses
    bool waiting = false;
    for (int i = 0; i < 200 && !waiting; ++i) {
        const timeSliceResult r = client.timeSlice();
        // No sockets to watch and a timeout equal to m_yptimeout show that the client is waiting
        // for its retry.
        waiting = !r.runAgain && r.timeoutSec == 30 && r.readSet.empty() && r.writeSet.empty();
        if (!r.runAgain && !waiting)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(waiting);
    // Still going without the kill flag, so the flag alone accounts for the end below.
    EXPECT_FALSE(client.timeSlice().done);
    setKillFlag(1);
    EXPECT_TRUE(client.timeSlice().done);
}
