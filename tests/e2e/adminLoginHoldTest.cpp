// Password guessing on admin.cgi against the real binary: a client that guesses again the moment it is refused
// gets about one answer a second, always the same 401, the log names the address and the mode once and never the
// password tried; fifty connections at once from one address get a few answers, and the administrator with the
// right password is let in at once meanwhile.
#include "e2eServer.h"

#include "config/basicTokens.h"
#include "util/globalUtils.h"

#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

// Compared as a whole answer, headers and body, so any extra header or changed wording counts as a
// different answer.
const std::string k401 = "HTTP/1.0 401 Unauthorized\r\nServer:Corvalune OSVA\r\nWWW-authenticate:basic "
                         "realm=\"Corvalune Server\"\r\nContent-type:text/html;charset=utf-8\r\n\r\n"
                         "<html><head>Unauthorized<title>Corvalune Administrator</title></head></html>";

// The search resumes one character past the start of each match, so overlapping matches count too:
// "aa" in "aaa" gives 2.
std::size_t countOf(const std::string &text, const std::string &part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// Each line in headers must bring its own line end, because the CRLF appended here is the blank
// line that ends the request. The query goes in as it stands, so callers escape it themselves.
std::string request(const std::string &query, const std::string &headers = "") {
    return "GET /admin.cgi?" + query + " HTTP/1.0\r\nUser-Agent: Guesser/1.0\r\n" + headers + "\r\n";
}

std::string basicHeader(const std::string &password) { return "Authorization: Basic " + basicToken(password) + "\r\n"; }

// Stream 2 gets passwords of its own so that one case can guess against a stream's login rather
// than the server's.
struct server : e2e::e2eServer {
    // The shortest inactivity limit: a held answer must still go out whole.
    server() : e2eServer({"streampassword_2=src2", "streamadminpassword_2=adm2", "autodumptime=1"}) {}
};

} // namespace

// Each case guesses from its own loopback address, so neither the hold nor the single log line of
// one case can affect the counts of the next.
TEST(AdminLoginHold, GuesserAskingAgainAtOnceGetsAboutOneAnswerASecondAndOneLogLine) {
    struct Case {
        const char *what;
        const char *address;
        std::string request;
        std::string guess; // appears nowhere in the log
        std::string logged;
    };
    // For Basic credentials the text that must stay out of the log is the encoded token, because
    // that is the form in which the password crosses the wire.
    const Case cases[] = {
        {"Basic credentials", "127.0.0.11", request("mode=viewxml", basicHeader("guess-basic")),
         basicToken("guess-basic"), "WARN\t[ADMINCGI 127.0.0.11] Failed administration login for mode `viewxml'"},
        {"pass=", "127.0.0.12", request("sid=1&mode=viewxml&pass=guess-pass"), "guess-pass",
         "WARN\t[ADMINCGI 127.0.0.12] Failed administration login for mode `viewxml'"},
        {"pass= of a stream with its own passwords", "127.0.0.13", request("sid=2&mode=viewban&pass=guess-stream"),
         "guess-stream", "WARN\t[ADMINCGI 127.0.0.13] Failed administration login for mode `viewban'"},
    };
    server s;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        e2e::clientConnection first(s.basePort, c.address);
        ASSERT_TRUE(first.send(c.request));
        // This refusal comes before the timed loop, so every request in the loop is a repeated
        // guess from an address that has just been refused.
        ASSERT_EQ(k401, first.readToClose()) << s.console();

        const double cpuBefore = s.process->cpuSeconds();
        std::size_t answers = 0, otherAnswers = 0, quickAnswers = 0;
        // The limit is checked only before a new guess, so the last answer may arrive after it. At
        // one answer a second, guesses start at about 0, 1 and 2 seconds and give three answers;
        // the bounds of 2 and 5 leave room for a slow or busy machine.
        const auto end = clock::now() + 3s;
        while (clock::now() < end) {
            e2e::clientConnection guesser(s.basePort, c.address);
            // Taken after the connection is made, so the measured time covers only the request and
            // its answer.
            const auto asked = clock::now();
            if (!guesser.send(c.request))
                break;
            const std::string got = guesser.readToClose(5000ms);
            ++answers;
            // Deviations are counted and checked after the loop, so a failure reports one total
            // instead of one message per guess.
            otherAnswers += got == k401 ? 0 : 1;
            quickAnswers += clock::now() - asked < 800ms ? 1 : 0;
        }
        const double cpu = s.process->cpuSeconds() - cpuBefore;
        EXPECT_GE(answers, 2u);
        EXPECT_LE(answers, 5u);
        EXPECT_EQ(0u, otherAnswers) << "answers unlike the 401";
        EXPECT_EQ(0u, quickAnswers) << "answers within 0.8 s of their request";
        // Answering at once costs the server most of a core over the loop.
        EXPECT_LT(cpu, 1.0) << "server processor seconds over the loop";
        const std::string log = s.dir.read("cv_serv.log");
        EXPECT_EQ(1u, countOf(log, c.logged)) << log;
        // The check above wants the exact line once; this one also rules out a second failure line
        // for the address with different wording or another mode.
        EXPECT_EQ(1u, countOf(log, std::string("[ADMINCGI ") + c.address + "] Failed")) << log;
        EXPECT_EQ(0u, countOf(log + s.console(), c.guess)) << log;
    }
}

TEST(AdminLoginHold, FiftyGuessesAtOnceGetAFewAnswersWhileTheAdministratorIsLetInAtOnce) {
    server s;
    std::vector<std::unique_ptr<e2e::clientConnection>> guesses;
    for (int i = 0; i < 50; ++i) {
        // The connections stay open in the vector and nothing is read from them yet, so the
        // guesses are still pending while the cases below are timed.
        guesses.emplace_back(new e2e::clientConnection(s.basePort, "127.0.0.21"));
        ASSERT_TRUE(guesses.back()->send(request("mode=viewxml&pass=guess" + std::to_string(i)))) << i;
    }
    struct Case {
        const char *what;
        const char *address;
        std::string request;
        std::string want;
    };
    // The last case comes from the guessing address but carries no password. It must get its 401
    // within the same half second, so a request without credentials is not held as a guess.
    const Case cases[] = {
        {"right pass= from another address", "127.0.0.22", request("mode=viewxml&pass=admin"),
         httpRedirect("/index.html", 0)},
        {"right Basic credentials from another address", "127.0.0.22", request("mode=viewxml", basicHeader("admin")),
         httpRedirect("/index.html", 0)},
        {"the guesser's address without credentials", "127.0.0.21", request("mode=viewxml"), k401},
    };
    for (const Case &c : cases) {
        e2e::clientConnection admin(s.basePort, c.address);
        const auto asked = clock::now();
        ASSERT_TRUE(admin.send(c.request));
        EXPECT_EQ(c.want, admin.readToClose()) << c.what;
        EXPECT_LT(clock::now() - asked, 500ms) << c.what;
    }
    std::size_t answered = 0, closedBare = 0;
    for (const auto &g : guesses) {
        const std::string got = g->readToClose(5000ms);
        answered += got == k401 ? 1 : 0;
        // An empty read alone could also mean that the wait ran out, so the connection must be
        // closed as well.
        closedBare += got.empty() && g->closed ? 1 : 0;
    }
    EXPECT_GE(answered, 1u);
    EXPECT_LE(answered, 4u) << "one at once, a few held";
    // Each guess ends in one of two ways, a whole 401 or a close without a byte: with 3 answered,
    // the other 47 must be closed bare. A cut-off answer fits neither count and fails here.
    EXPECT_EQ(guesses.size() - answered, closedBare);
    EXPECT_EQ(1u, countOf(s.dir.read("cv_serv.log"), "[ADMINCGI 127.0.0.21] Failed administration login"));
}
