// admin.cgi requests run through the engine over a socket pair: refusals, redirects, the fixed pages, title updates
// for missing streams and the traffic count of the answers.
#include "admin/protocol_admincgi.h"

#include "admin/adminResponse.h"
#include "config/basicTokens.h"
#include "config/config.h"
#include "config/configTestSupport.h"
#include "config/responseTexts.h"
#include "listener/httpRequestInfo.h"
#include "net/bandwidth.h"
#include "net/refusalMemory.h"
#include "util/globalUtils.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

const std::string k401 = "HTTP/1.0 401 Unauthorized\r\nServer:Corvalune OSVA\r\nWWW-authenticate:basic "
                         "realm=\"Corvalune Server\"\r\nContent-type:text/html;charset=utf-8\r\n\r\n"
                         "<html><head>Unauthorized<title>Corvalune Administrator</title></head></html>";
const std::string kInvalid = "HTTP/1.0 200 OK\r\nContent-Type:text/html;charset=utf-8\r\n\r\n<html><head><title>"
                             "Corvalune Server</title></head><body>Invalid resource</body></html>";
const std::string kNotFound = "HTTP/1.1 404 Not Found\r\nConnection:close\r\n\r\n";
// Stands for "the ban list page was sent" in the tables below (checked by its head and page name).
const std::string kBanPage = "<the ban list page>";
const std::string kPageHead = "HTTP/1.1 200 OK\r\nContent-Type:text/html;charset=utf-8\r\nContent-Length:";

bool answerIs(const std::string &want, const std::string &got) {
    if (want != kBanPage)
        return want == got;
    return got.compare(0, kPageHead.size(), kPageHead) == 0 &&
           got.find("<font class=\"logo\">&nbsp;Corvalune Ban List</font>") != std::string::npos;
}

httpRequestInfo get(const std::string &query, const std::map<std::string, std::string> &headers = {}) {
    httpRequestInfo request;
    request.method = "GET";
    request.path = "/admin.cgi";
    request.protocol = "HTTP/1.0";
    request.queryParams = httpRequest::parseQuery(query);
    request.headers = headers;
    return request;
}

std::string basic(const std::string &password) { return "Basic " + basicToken(password); }

class AdminRequest : public ::testing::Test {
protected:
    void SetUp() override {
        gConfig.setOptionByName("password", "secret");
        gConfig.setOptionByName("adminpassword", "admin");
        gConfig.setOptionByName("streampassword_2", "src2");
        gConfig.setOptionByName("streamadminpassword_2", "adm2");
        publishBasicTokens({{0, basicToken("secret")}, {2, basicToken("src2")}},
                           {{0, basicToken("admin")}, {2, basicToken("adm2")}});
    }
    void TearDown() override {
        gConfig.resetAll();
        publishBasicTokens({}, {});
        refusalMemory::global().reset();
    }

    // Runs one request to its end (bounded) and returns every byte the client got before the close. The memory of
    // failed logins is cleared first, so that a refusal is answered at once.
    static std::string run(const httpRequestInfo &request) {
        refusalMemory::global().reset();
        int pair[2];
        EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
        socketOps::setNonblock(pair[0], true);
        {
            protocol_admincgi engine(socketHandle(pair[0]), "127.0.0.1", "localhost", 40000, request);
            bool done = false;
            for (int step = 0; step < 100 && !done; ++step) {
                done = engine.timeSlice().done;
            }
            EXPECT_TRUE(done);
        }
        std::string got;
        char buf[4096];
        pollfd p{pair[1], POLLIN, 0};
        while (::poll(&p, 1, 2000) > 0) {
            const ssize_t n = ::read(pair[1], buf, sizeof(buf));
            if (n <= 0)
                break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        ::close(pair[1]);
        return got;
    }
};

TEST_F(AdminRequest, AnswersByCredentialsAndMode) {
    struct Case {
        std::string query;
        std::map<std::string, std::string> headers;
        std::string want;
    };
    const Case cases[] = {
        {"sid=1&mode=viewban&pass=nope", {}, k401},
        {"sid=1&mode=viewban", {}, k401},
        {"sid=1&mode=viewban", {{"authorization", basicToken("admin")}}, k401}, // one word only
        {"sid=1&mode=updinfo&song=x&pass=wrong", {}, k401},
        // The Referer opens nothing.
        {"mode=viewxml", {{"referer", "http://h:8000/admin.cgi?sid=0"}}, k401},
        {"sid=2&mode=updinfo&song=x", {{"referer", "http://h/admin.cgi?sid=2&mode=viewban"}}, k401},
        // Stream modes without a stream.
        {"mode=viewban&pass=admin", {}, httpRedirect("/index.html", 0)},
        {"sid=0&mode=viewban&pass=admin", {}, httpRedirect("/index.html", 0)},
        {"mode=register&pass=admin", {}, httpRedirect("/admin.cgi", 0)},
        // Incomplete ban form: back to the list it came from, else the fixed page.
        {"sid=3&mode=banip&ip1=1&ip2=2&ip3=3&banmsk=255&pass=admin",
         {{"referer", "http://h:8000/admin.cgi?sid=3&mode=viewban"}},
         httpRedirect("/admin.cgi?sid=3&mode=viewban", 0)},
        {"sid=3&mode=banip&ip1=1&ip2=2&ip3=3&banmsk=255&pass=admin", {}, kInvalid},
        {"sid=3&mode=unripdst&pass=admin",
         {{"referer", "admin.cgi?sid=3&mode=viewrip"}},
         httpRedirect("/admin.cgi?sid=3&mode=viewrip", 0)},
        {"sid=1&mode=resetxml&pass=secret", {}, httpRedirect("/admin.cgi?sid=1", 0)},
        // A stream's source password opens its own stream modes only.
        {"mode=reload&pass=secret", {}, k401},
        {"sid=2&mode=reload&pass=src2", {}, k401},
        {"mode=clearcache&pass=secret", {}, k401},
        {"mode=clearcache&pass=admin", {}, httpRedirect("/admin.cgi", 0)},
        {"mode=reload&pass=" + basicToken("secret"), {}, k401},
        {"sid=2&mode=viewban&pass=src2", {}, kBanPage},
        // Basic: admin credentials yes, source credentials no; a stream with its own admin keeps the global one out
        // of its lists but not of the directory-key page the summary links to.
        {"sid=1&mode=viewban", {{"authorization", basic("admin")}}, kBanPage},
        {"sid=1&mode=viewban", {{"authorization", basic("secret")}}, k401},
        {"sid=2&mode=viewban", {{"authorization", basic("admin")}}, k401},
        {"sid=2&mode=viewban", {{"authorization", basic("adm2")}}, kBanPage},
        {"sid=2&mode=register", {{"authorization", basic("admin")}}, httpRedirect("/admin.cgi", 0)}, // no source
        {"sid=2&mode=reload", {{"authorization", basic("src2")}}, k401},
    };
    for (const Case &c : cases) {
        const std::string got = run(get(c.query, c.headers));
        EXPECT_TRUE(answerIs(c.want, got)) << c.query << "\n" << got.substr(0, 300);
    }
}

TEST_F(AdminRequest, RedirectIsCompressedWhenTheClientAcceptsGzip) {
    httpRequestInfo request = get("mode=viewban&pass=admin");
    request.acceptedEncodings = httpRequestInfo::acceptsGzip;
    EXPECT_EQ(httpRedirect("/index.html", 1), run(request));
}

TEST_F(AdminRequest, EveryAnswerIsCountedAsAdministrationTraffic) {
    const uint64_t before = bandwidth::get(bandwidth::privatePages);
    EXPECT_EQ(k401, run(get("sid=1&mode=viewban&pass=nope")));
    EXPECT_EQ(before + k401.size(), bandwidth::get(bandwidth::privatePages));
}

TEST_F(AdminRequest, TitleUpdateForAMissingStreamIsLoggedAndClosedWithoutAnswer) {
    configTest::logCapture log;
    EXPECT_EQ("", run(get("sid=9&mode=updinfo&song=Artist%20-%20Song&url=http://u&pass=secret")));
    EXPECT_EQ("", run(get("sid=9&mode=updinfo&pass=secret"))); // nothing to update: nothing logged
    const std::vector<std::string> want = {
        "INFO [ADMINCGI] Title update for stream #9 [Artist - Song]",
        "INFO [ADMINCGI] Song url update for stream #9 [http://u]",
        "ERROR [ADMINCGI] Metadata update rejected as stream #9 does not exist",
    };
    EXPECT_EQ(want, log.finish());
}

TEST_F(AdminRequest, XmlTitleForAMissingStreamIsRejected) {
    configTest::logCapture log;
    EXPECT_EQ("", run(get("sid=9&mode=updinfo&pass=secret&song=x%3C%3Fxml%20version%3D%221.0%22%3F%3E%3Cm%2F%3E")));
    const std::vector<std::string> want = {
        "INFO [ADMINCGI] XML title update [x<?xml version=\"1.0\"?><m/>]",
        "ERROR [ADMINCGI] Title rejected. Stream does not exist",
    };
    EXPECT_EQ(want, log.finish());
}

} // namespace
