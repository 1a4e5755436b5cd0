// What the front door answers for the public pages when no stream has a source: the down and moved texts, the
// hidden-page answers, the empty title and art answers and the summary line, through a whole request.
#include <gtest/gtest.h>
#include <map>
#include <string>

#include "config/basicTokens.h"
#include "frontDoorHarness.h"
#include "listener/pages/pageParts.h"
#include "access/banList.h"
#include "access/ripList.h"
#include "stream/stats.h"
#include "util/globalUtils.h"
#include "util/jsonText.h"

namespace {

using frontDoorTest::harness;

// The ban list, the reserved list and the tokens are shared by the whole process. They are emptied
// before and after a test, so that neither an earlier test nor this one can change what the next
// one is answered.
class PublicPageAnswers : public frontDoorTest::configured {
protected:
    void SetUp() override {
        configured::SetUp();
        stats::resetPeak(1); // the summary line shows it
        banList::destroy();
        ripList::destroy();
        publishBasicTokens({}, {});
    }
    void TearDown() override {
        banList::destroy();
        ripList::destroy();
        publishBasicTokens({}, {});
        configured::TearDown();
    }
};

// Sends one request through a fresh harness and returns the raw answer. Extra headers must bring
// their own CR LF, since just the closing blank line is added here. EXPECT is used because ASSERT
// cannot return from a function with a result, so a request that did not finish still yields what
// was sent.
std::string answerTo(const std::string &target, const std::string &headers = "") {
    harness h("GET " + target + " HTTP/1.1");
    h.send(headers + "\r\n");
    h.run();
    EXPECT_TRUE(h.done()) << target;
    return h.answer();
}

// Needs an answer with a blank line in it. One that ends there, such as kForbidden, gives an empty
// body.
std::string bodyOf(const std::string &answer) { return answer.substr(answer.find("\r\n\r\n") + 4); }

const std::string kForbidden = "HTTP/1.1 403 Service Forbidden\r\nConnection:close\r\n\r\n";

TEST_F(PublicPageAnswers, StatusPageTellsADownOrMovedStream) {
    // Set for stream 2 alone, so stream 7 gets the down text and stream 2 the moved text. The raw
    // & in the address is left to linkifyText, which also builds the expected link.
    gConfig.m_streammovedurl.set(2, "http://new.example/radio?a&b");
    const std::string down = bodyOf(answerTo("/index.html?sid=7"));
    EXPECT_NE(std::string::npos, down.find("Stream is currently down.<br>There is no source connected or no stream is "
                                           "configured for stream #7</b>"))
        << down;
    EXPECT_NE(std::string::npos, down.find("<a href=\"played.html?sid=7\">Song History</a>"));
    EXPECT_NE(std::string::npos, down.find("<a href=\"listen.pls?sid=7\">Listen"));
    const std::string moved = bodyOf(answerTo("/index.html?sid=2"));
    EXPECT_NE(std::string::npos,
              moved.find("Stream has been moved to " + linkifyText("http://new.example/radio?a&b", 0) + "</b>"))
        << moved;
}

// The lengths follow from the bodies: the summary line is 12 + 13 + 14 = 39 bytes with its tags,
// and cb([]) is 6. Having no source is a 200 with nothing in it for title and art, while a missing
// stream id leads to a redirect.
TEST_F(PublicPageAnswers, AnswersWithoutASource) {
    struct Case {
        const char *target;
        std::string want;
    } cases[] = {
        {"/currentsong?sid=1", "HTTP/1.1 200 OK\r\nContent-Type:text/plain;charset=utf-8\r\nConnection:close\r\n\r\n"},
        {"/streamart?sid=1", "HTTP/1.1 200 OK\r\nContent-Length:0\r\n\r\n"},
        {"/playingart?sid=1", "HTTP/1.1 200 OK\r\nContent-Length:0\r\n\r\n"},
        {"/streamart", httpRedirect("/index.html", 0)}, // no stream id
        {"/stats", httpRedirect("/index.html", 0)},
        {"/7.html", "HTTP/1.1 200 OK\r\nContent-Type:text/html;charset=utf-8\r\nCache-Control:no-cache\r\n"
                    "Connection:close\r\nContent-Length:39\r\n\r\n<html><body>0,0,0,32,0,0,</body></html>"},
        {"/corvalune.swf", "HTTP/1.1 404 Not Found\r\nConnection:close\r\n\r\n"},
        {"/home?sid=1", httpRedirect(pageParts::productSite, 0)},
        {"/nextsongs?sid=1&json=1&callback=cb",
         "HTTP/1.1 200 OK\r\nContent-Type:application/json;charset=utf-8\r\nContent-Length:6\r\n\r\ncb([])"},
        {"/played?sid=1&type=xml",
         "HTTP/1.1 200 OK\r\nContent-Type:text/xml\r\nContent-Length:118\r\n\r\n<?xml version=\"1.0\" "
         "encoding=\"UTF-8\" standalone=\"yes\" ?><CORVALUNESERVER><SONGHISTORY></SONGHISTORY></CORVALUNESERVER>"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.want, answerTo(c.target)) << c.target;
    // The HTML forms are long, so a telling fragment is checked instead of the whole page.
    const std::string played = bodyOf(answerTo("/played.html?sid=1"));
    EXPECT_NE(std::string::npos, played.find("<tr><td>No Songs Played</td></tr></table><br></body></html>"));
    const std::string summary = bodyOf(answerTo("/index.html"));
    EXPECT_NE(std::string::npos, summary.find("Available Streams: 0</td>")) << summary;
}

// The password in the query opens the feeds for title, statistics and XML history. The HTML pages
// stay closed with it, and robots.txt is not covered by the option.
TEST_F(PublicPageAnswers, HiddenPagesRevealNothingAndOnlyTheFeedsOpenToThePassword) {
    gConfig.setOptionByName("hidestats", "all");
    gConfig.setOptionByName("password", "src");
    struct Case {
        const char *target;
        bool hidden;
    } cases[] = {
        {"/index.html?sid=1", true},
        {"/index.html?sid=1&pass=src", true}, // the status page never opens
        {"/index.html", true},
        {"/played.html?sid=1&pass=src", true},
        {"/currentsong?sid=1", true},
        {"/currentsong?sid=1&pass=src", false},
        {"/stats?sid=1", true},
        {"/stats?sid=1&pass=src", false},
        {"/played?sid=1&type=xml", true},
        {"/played?sid=1&type=xml&pass=src", false},
        {"/7.html", true},
        {"/robots.txt", false},
    };
    for (const Case &c : cases) {
        const std::string answer = answerTo(c.target);
        // Hidden means the exact bytes of the refusal, without a hint of the reason. For an open
        // row the test just demands some other answer, which the message prints on failure.
        EXPECT_EQ(c.hidden, answer == kForbidden) << c.target << "\n" << answer;
    }
}

} // namespace
