// The feed, artwork and log rows of admin.cgi reach their answers: the mode's arguments as the intake reads them.
#include "admin/protocol_admincgi.h"

#include "config/basicTokens.h"
#include "config/config.h"
#include "listener/httpRequestInfo.h"
#include "net/refusalMemory.h"
#include "util/globalUtils.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Steps one engine to its end in this thread and reads the client's end only afterwards, so an
// answer has to fit in the socket's buffer. The inner block ends the engine, which was handed
// pair[0], before the reading starts.
std::string run(const std::string &query) {
    // The memory of failed logins is cleared first, so that a refusal is answered at once.
    refusalMemory::global().reset();
    httpRequestInfo request;
    request.method = "GET";
    request.path = "/admin.cgi";
    request.protocol = "HTTP/1.0";
    request.queryParams = httpRequest::parseQuery(query);
    int pair[2];
    EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
    // Nothing reads pair[1] while the engine runs, so a blocking write into a full buffer would
    // hang the test. Non-blocking, such an engine uses up its 100 steps and the check on done
    // reports the query.
    socketOps::setNonblock(pair[0], true);
    {
        protocol_admincgi engine(socketHandle(pair[0]), "127.0.0.1", "localhost", 40000, request);
        bool done = false;
        for (int step = 0; step < 100 && !done; ++step)
            done = engine.timeSlice().done;
        EXPECT_TRUE(done) << query;
    }
    std::string got;
    char buf[4096];
    pollfd p{pair[1], POLLIN, 0};
    // Reading goes on until end of file or an error; two seconds without data end it as well, so a
    // socket left open cannot hang the run.
    while (::poll(&p, 1, 2000) > 0) {
        const ssize_t n = ::read(pair[1], buf, sizeof(buf));
        if (n <= 0)
            break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(pair[1]);
    return got;
}

class FeedRequest : public ::testing::Test {
protected:
    // The same passwords go into the configuration and into the published tokens, both under id 0.
    // The queries below give them in plain form.
    void SetUp() override {
        gConfig.setOptionByName("password", "secret");
        gConfig.setOptionByName("adminpassword", "admin");
        publishBasicTokens({{0, basicToken("secret")}}, {{0, basicToken("admin")}});
    }
    // The configuration, the tokens and the memory of failed logins belong to the process, so they
    // are cleared for the tests that follow.
    void TearDown() override {
        gConfig.resetAll();
        publishBasicTokens({}, {});
        refusalMemory::global().reset();
    }
};

TEST_F(FeedRequest, RowsReachTheirAnswers) {
    const std::string xml = "HTTP/1.1 200 OK\r\nContent-Type:text/xml\r\n";
    const std::string json = "HTTP/1.1 200 OK\r\nContent-Type:application/json;charset=utf-8\r\n";
    struct Case {
        std::string query;
        std::string wantStart;
        std::string wantEnd; // a wantEnd as long as the answer makes it the whole answer
    };
    // A callback wraps the JSON only if its name is acceptable: cb gives cb([]), 6 bytes, while
    // c%28b decodes to c(b and is dropped, which leaves [] with 2 bytes.
    const Case cases[] = {
        {"sid=1&mode=viewxml&page=2&pass=secret", xml + "\r\n", xml + "\r\n"},
        {"sid=1&mode=viewjson&page=2&callback=cb&pass=secret", json + "\r\n", json + "\r\n"},
        {"sid=1&mode=viewjson&page=3&callback=cb&pass=secret", json + "Content-Length:6\r\n\r\ncb([])", ""},
        {"sid=1&mode=viewjson&page=3&callback=c%28b&pass=secret", json + "Content-Length:2\r\n\r\n[]", ""},
        {"sid=1&mode=viewxml&page=3&iponly=1&pass=secret",
         xml + "Content-Length:", "<CORVALUNESERVER><LISTENERS></LISTENERS></CORVALUNESERVER>"},
        {"sid=3&mode=viewxml&page=9&pass=admin", xml, "</SONGHISTORY></CORVALUNESERVER>"},
        {"mode=viewxml&pass=admin", "HTTP/1.1 302 Found\r\n", ""},
        {"mode=ypstatus&type=json&callback=cb&pass=admin", json + "Content-Length:6\r\n\r\ncb({})", ""},
        {"mode=ypstatus&pass=admin", xml, "<CORVALUNESERVER></CORVALUNESERVER>"},
        {"mode=ypstatus&pass=secret", "HTTP/1.0 401 Unauthorized\r\n", ""},
        {"mode=bandwidth&type=xml&pass=admin", xml, "</YPRECV></OTHER></CORVALUNESERVER>"},
        {"mode=bandwidth&type=json&callback=cb&pass=admin", json, "\"yprecv\":0}})"},
        {"sid=1&mode=art&art=playing&pass=secret", "HTTP/1.1 200 OK\r\nContent-Length:0\r\n\r\n", ""},
        {"mode=bandwidth&type=html&refresh=5&pass=admin",
         "HTTP/1.1 200 OK\r\nContent-Type:text/html;charset=utf-8\r\nContent-Length: ", "</script>"},
        {"mode=art&pass=admin", "HTTP/1.1 302 Found\r\n", ""},
    };
    for (const Case &c : cases) {
        const std::string got = run(c.query);
        EXPECT_EQ(0u, got.find(c.wantStart)) << c.query << "\n" << got;
        // Stops before the subtraction below can wrap around on an answer shorter than wantEnd. An
        // empty wantEnd compares two empty strings and so checks nothing.
        ASSERT_GE(got.size(), c.wantEnd.size()) << c.query;
        EXPECT_EQ(c.wantEnd, got.substr(got.size() - c.wantEnd.size())) << c.query << "\n" << got;
    }
}

} // namespace
