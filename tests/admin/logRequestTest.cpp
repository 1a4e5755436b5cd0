// The log viewer and download through the engine over a socket pair: the chunked page and its colouring, gzip, the
// download's content while the log grows, the refusals, and a tail that ends when its client goes.
#include "admin/protocol_admincgi.h"

#include "admin/logViewer.h"
#include "config/basicTokens.h"
#include "config/config.h"
#include "config/configTestSupport.h"
#include "e2e/httpBodies.h"
#include "listener/httpRequestInfo.h"

#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const std::string ts = "2020-01-01 00:00:00";
const char kFooter[] = "</font>\n</pre></body></html>";

// Builds the parsed request directly, without a socket or header text. The gzip flag stands for a
// client that accepts compressed answers.
httpRequestInfo get(const std::string &query, bool gzip = false) {
    httpRequestInfo request;
    request.method = "GET";
    request.path = "/admin.cgi";
    request.protocol = "HTTP/1.0";
    request.queryParams = httpRequest::parseQuery(query);
    request.acceptedEncodings = gzip ? static_cast<unsigned>(httpRequestInfo::acceptsGzip) : 0u;
    return request;
}

// A log of numbered lines of every level, longer than three read steps.
std::string sampleLog() {
    const char *levels[] = {"INFO", "WARN", "ERROR", "DEBUG"};
    std::string log;
    for (int i = 0; log.size() < 50000; ++i)
        log += ts + "\t" + levels[i % 4] + "\t[TEST] line " + std::to_string(i) + " <&>\n";
    return log;
}

// The page with the server uptime counter's start value taken out.
std::string withoutUptime(const std::string &page) {
    // Cuts from the assignment up to its semicolon, which stays. Without a semicolon the rest of
    // the page is dropped, and a page without the counter is returned unchanged.
    const std::size_t at = page.find("var i=");
    if (at == std::string::npos)
        return page;
    const std::size_t end = page.find(';', at);
    return page.substr(0, at) + page.substr(end == std::string::npos ? page.size() : end);
}

// Holds one engine and the client's end of its socket pair, and steps the engine by hand. A test
// can thus stop in the middle of an answer, change the log, and go on.
class LogRequest : public ::testing::Test {
protected:
    void SetUp() override {
        gConfig.setOptionByName("password", "secret");
        gConfig.setOptionByName("adminpassword", "admin");
        // Stream 2 has an admin password of its own, which the refusal test uses to ask for the
        // log without the server's admin rights.
        gConfig.setOptionByName("streamadminpassword_2", "adm2");
        gConfig.setOptionByName("logfile", dir.file("cv_serv.log"));
        publishBasicTokens({{0, basicToken("secret")}}, {{0, basicToken("admin")}, {2, basicToken("adm2")}});
    }
    void TearDown() override {
        gConfig.resetAll();
        publishBasicTokens({}, {});
    }

    void start(const httpRequestInfo &request) {
        int pair[2];
        ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
        // Engine and client share one thread, so a write that blocked on a full socket would keep
        // drain() from ever emptying it.
        socketOps::setNonblock(pair[0], true);
        client = pair[1];
        engine.reset(new protocol_admincgi(socketHandle(pair[0]), "127.0.0.1", "localhost", 40000, request));
    }
    // Steps the engine (as its runner would, on every pass) and collects what the client gets, until the engine is
    // done, `until` shows up in what came, or the time is up.
    bool pump(std::chrono::milliseconds limit, const std::string &until = "") {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            // A finished engine is destroyed at once, and a null engine is how the tests see that
            // it has ended. The drain that follows still collects its last bytes.
            if (engine && engine->timeSlice().done) {
                engine.reset();
            }
            drain();
            // True means that the engine ended or that the text was found, so a caller who needs
            // to know which must look at engine. The search covers all that was collected so far,
            // not just the newest bytes.
            if (!engine || (!until.empty() && got.find(until) != std::string::npos))
                return true;
            ::usleep(1000);
        }
        return false;
    }
    // Takes what is there without waiting. An empty socket, a closed one and an error all end the
    // loop alike; the engine's own state tells pump() when to stop.
    void drain() {
        char buf[65536];
        for (;;) {
            const ssize_t n = ::recv(client, buf, sizeof(buf), MSG_DONTWAIT);
            if (n <= 0)
                return;
            got.append(buf, static_cast<std::size_t>(n));
        }
    }
    // The answer is appended to got, so a test that runs a second request clears got first.
    std::string run(const httpRequestInfo &request) {
        start(request);
        EXPECT_TRUE(pump(std::chrono::seconds(5)));
        ::close(client);
        return got;
    }

    configTest::scratchDir dir;
    std::unique_ptr<protocol_admincgi> engine;
    int client = -1;
    std::string got;
};

TEST_F(LogRequest, PageIsTheColouredLogInChunksOfOneReadStep) {
    // The log is just over 50000 bytes, which makes four read steps of at most 16384 bytes. With
    // the head and the footer that is six chunks.
    const std::string log = sampleLog();
    configTest::writeFile(dir.file("cv_serv.log"), log);
    const httpBodies::response r = httpBodies::split(run(get("sid=1&mode=viewlog&pass=admin")));
    EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Type:text/html;charset=utf-8\r\nTransfer-Encoding:chunked\r\n\r\n", r.head);
    const httpBodies::chunked c = httpBodies::parseChunked(r.body);
    ASSERT_EQ("", c.error);
    ASSERT_TRUE(c.terminated);
    // Head, one chunk per 16384 bytes of log, footer.
    ASSERT_EQ(2 + (log.size() + 16383) / 16384, c.chunks.size());
    EXPECT_NE(std::string::npos, c.chunks.front().find("<title>Corvalune Administrator</title>"));
    EXPECT_NE(std::string::npos, c.chunks.front().find("&nbsp;Corvalune Server Log</font>"));
    EXPECT_NE(std::string::npos, c.chunks.front().find("admin.cgi?sid=1&mode=viewlog&viewlog=tail"))
        << "the stream menu";
    EXPECT_NE(std::string::npos, c.chunks.front().find("var i="));
    const std::string area = "</script></b><pre id=\"log\" style=\"overflow:auto;position:absolute;top:7.5em;bottom:0;"
                             "left:0;right:0;margin:0;outline:none;\"><font class=\"t\">";
    ASSERT_GE(c.chunks.front().size(), area.size());
    EXPECT_EQ(area, c.chunks.front().substr(c.chunks.front().size() - area.size()));
    EXPECT_EQ(kFooter, c.chunks.back());
    // One colourer goes through all the steps in order, because a step can end in the middle of a
    // line and the next has to continue with that line's colour. A new one for each step would
    // give different text at the seams.
    logColourer colourer;
    // The bound leaves out the footer and the index i + 1 skips the head, so step 0 is compared
    // with chunk 1.
    for (std::size_t i = 0; i + 2 < c.chunks.size(); ++i) {
        const std::string step = log.substr(i * 16384, 16384);
        EXPECT_EQ(colourer.colour(step.data(), step.size()), c.chunks[i + 1]) << "chunk " << i;
    }
    const std::string all = c.joined();
    // Searched in the joined text, since a chunk border may fall inside the line.
    EXPECT_NE(std::string::npos, all.find(ts + "\t<b class=\"e\">ERROR\t[TEST] line 2 &lt;&amp;&gt;</b>\n"));
}

TEST_F(LogRequest, PageGoesOnPastAReadStepOfHiddenLinesOnly) {
    // A banner line longer than a read step: the second step is hidden whole.
    std::string log = ts + "\tINFO\t" + std::string(20000, '*') + "\n";
    for (int i = 0; i < 3; ++i)
        log += ts + "\tINFO\t** banner\n";
    log += ts + "\tINFO\t[MAIN] shown\n" + ts + "\tWARN\t[MAIN] also shown\n";
    // The first line is 20026 bytes long: 25 before the stars, 20000 stars and the line end. It
    // therefore runs 3642 bytes past the first step of 16384.
    configTest::writeFile(dir.file("cv_serv.log"), log);
    const httpBodies::chunked c =
        httpBodies::parseChunked(httpBodies::split(run(get("sid=1&mode=viewlog&pass=admin"))).body);
    ASSERT_EQ("", c.error);
    ASSERT_EQ(4u, c.chunks.size()); // head, the first step, the step after the hidden one, footer
    // Only the start of the banner line is shown, and its bold tag stays open at the chunk's end.
    // The stars and the banner lines leave no text, so the next chunk goes on with the shown
    // message and closes the tag.
    EXPECT_EQ(ts + "\t<b class=\"i\">INFO\t", c.chunks[1]);
    EXPECT_EQ("[MAIN] shown</b>\n" + ts + "\t<b class=\"w\">WARN\t[MAIN] also shown</b>\n", c.chunks[2]);
    EXPECT_EQ(kFooter, c.chunks[3]);
}

TEST_F(LogRequest, CompressedPageInflatesToThePlainPage) {
    const std::string log = sampleLog();
    configTest::writeFile(dir.file("cv_serv.log"), log);
    // Here the password is given as its basic token and not in plain form, and server=1 selects
    // the server's menu and title instead of those of stream 1.
    const std::string plain =
        httpBodies::parseChunked(httpBodies::split(run(get("mode=viewlog&server=1&pass=" + basicToken("admin")))).body)
            .joined();
    got.clear();
    const httpBodies::response r =
        httpBodies::split(run(get("mode=viewlog&server=1&pass=" + basicToken("admin"), true)));
    EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Type:text/html;charset=utf-8\r\nTransfer-Encoding:chunked\r\n"
              "Content-Encoding:gzip\r\n\r\n",
              r.head);
    // The chunk framing lies outside the compression, so the chunks are joined first and then
    // inflated as one gzip stream.
    const httpBodies::chunked c = httpBodies::parseChunked(r.body);
    ASSERT_EQ("", c.error);
    bool ok = false;
    // The uptime counter's start value may have moved on by a second between the two requests.
    EXPECT_EQ(withoutUptime(plain), withoutUptime(httpBodies::gunzip(c.joined(), ok)));
    EXPECT_TRUE(ok);
    EXPECT_NE(std::string::npos, plain.find("<title>Corvalune Server Administrator</title>"));
    EXPECT_NE(std::string::npos, plain.find("admin.cgi?mode=viewlog&server=1&viewlog=tail")) << "the server menu";
}

TEST_F(LogRequest, DownloadIsTheLogAsItStoodWhenTheRequestBegan) {
    const std::string log = sampleLog();
    configTest::writeFile(dir.file("cv_serv.log"), log);
    // Uses start() and not run(), so that the test gets control back while the answer is still
    // under way.
    start(get("sid=1&mode=viewlog&viewlog=save&pass=admin"));
    // Returns once the blank line after the head has arrived. By then the request has begun, so
    // the line appended next must not be part of the download.
    ASSERT_TRUE(pump(std::chrono::seconds(5), "\r\n\r\n"));
    {
        std::ofstream grow(dir.file("cv_serv.log"), std::ios::app);
        grow << ts << "\tINFO\t[TEST] written while the download runs\n";
    }
    ASSERT_TRUE(pump(std::chrono::seconds(5)));
    const httpBodies::response r = httpBodies::split(got);
    EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Type:application/x-gzip-compressed\r\nContent-Disposition:attachment;"
              "filename=\"cv_serv.log.gz\"\r\nTransfer-Encoding:chunked\r\n\r\n",
              r.head);
    const httpBodies::chunked c = httpBodies::parseChunked(r.body);
    ASSERT_EQ("", c.error);
    bool ok = false;
    // Compared with the text from before the append: the download keeps to the content at the
    // request's start even though the file has grown.
    EXPECT_EQ(log, httpBodies::gunzip(c.joined(), ok));
    EXPECT_TRUE(ok);
}

TEST_F(LogRequest, EmptyLog) {
    configTest::writeFile(dir.file("cv_serv.log"), "");
    httpBodies::chunked page =
        httpBodies::parseChunked(httpBodies::split(run(get("sid=1&mode=viewlog&pass=admin"))).body);
    // An empty log has no read step to show, so the head is followed directly by the footer.
    ASSERT_EQ(2u, page.chunks.size());
    EXPECT_EQ(kFooter, page.chunks[1]);
    got.clear();
    httpBodies::chunked download =
        httpBodies::parseChunked(httpBodies::split(run(get("sid=1&mode=viewlog&viewlog=save&pass=admin"))).body);
    ASSERT_EQ("", download.error);
    bool ok = false;
    EXPECT_EQ("", httpBodies::gunzip(download.joined(), ok));
    EXPECT_TRUE(ok) << "an empty log downloads as a complete gzip file";
}

TEST_F(LogRequest, RefusalsAndAMissingLog) {
    struct Case {
        std::string query;
        std::string wantStart, wantPart;
    };
    const std::string page = "HTTP/1.1 200 OK\r\nContent-Type:text/html;charset=utf-8\r\nContent-Length:";
    // Neither log file is ever created here, so the answers to stream 2 show that permission is
    // decided before the file is looked for. Downloads are refused by status code, whereas the
    // pages answer 200 and carry the message in their text.
    const Case cases[] = {
        {"sid=2&mode=viewlog&viewlog=save&pass=adm2", "HTTP/1.1 403 Service Forbidden\r\nConnection:close\r\n\r\n", ""},
        {"sid=2&mode=viewlog&pass=adm2", page,
         "Viewing Not Allowed With Current Permissions</pre>" + std::string(kFooter)},
        {"sid=1&mode=viewlog&viewlog=save&pass=admin", "HTTP/1.1 404 Not Found\r\nConnection:close\r\n\r\n", ""},
        {"sid=1&mode=viewlog&viewlog=tail&pass=admin", page, "Log File Not Found (No such file or directory)</pre>"},
    };
    for (const Case &c : cases) {
        if (c.query.find("sid=1") != std::string::npos)
            gConfig.setOptionByName("logfile", dir.file("none.log"));
        got.clear();
        const std::string answer = run(get(c.query));
        EXPECT_EQ(0u, answer.find(c.wantStart)) << c.query << "\n" << answer;
        // An empty wantPart is found in any answer, so those cases rest on the start alone.
        EXPECT_NE(std::string::npos, answer.find(c.wantPart)) << c.query << "\n" << answer;
    }
}

TEST_F(LogRequest, TailEndsSoonAfterItsClientCloses) {
    configTest::writeFile(dir.file("cv_serv.log"), ts + "\tINFO\t[TEST] first\n");
    start(get("sid=1&mode=viewlog&viewlog=tail&pass=admin"));
    ASSERT_TRUE(pump(std::chrono::seconds(5), "[TEST] first"));
    // The tail waits for the log to grow; what the client sends meanwhile is read and dropped.
    ASSERT_EQ(5, ::send(client, "hello", 5, 0));
    // False is the wanted result: 200 ms pass without the engine ending or being destroyed,
    // although the client has sent something.
    EXPECT_FALSE(pump(std::chrono::milliseconds(200)));
    ASSERT_NE(nullptr, engine) << "the tail ended on its own";
    ::close(client);
    const auto closedAt = std::chrono::steady_clock::now();
    // Steps the engine directly, because pump() would read from the closed client socket. A tail
    // that noticed the close only when the log next grew would never end here, as nothing is
    // written any more.
    while (engine && std::chrono::steady_clock::now() - closedAt < std::chrono::seconds(1)) {
        if (engine->timeSlice().done)
            engine.reset();
    }
    EXPECT_EQ(nullptr, engine) << "the tail went on after its client had closed";
}

TEST_F(LogRequest, TailFollowsTheLogAcrossARotation) {
    const std::string path = dir.file("cv_serv.log");
    configTest::writeFile(path, ts + "\tINFO\t[TEST] before\n");
    start(get("sid=1&mode=viewlog&viewlog=tail&pass=admin"));
    ASSERT_TRUE(pump(std::chrono::seconds(5), "[TEST] before"));
    // Renaming keeps the old file alive for whoever has it open, so the tail sees the new lines
    // only if it opens the path again. Waiting for the line before the rename makes sure that it
    // was following the old file.
    ASSERT_EQ(0, std::rename(path.c_str(), (path + ".1").c_str()));
    configTest::writeFile(path, ts + "\tWARN\t[TEST] after the rotation\n");
    // The tail looks again every ten seconds.
    EXPECT_TRUE(pump(std::chrono::seconds(12), "<b class=\"w\">WARN\t[TEST] after the rotation</b>\n")) << got;
    ::close(client);
}

} // namespace
