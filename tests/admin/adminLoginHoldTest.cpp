// Failed administration logins on a network runner: an address that guesses again within a second waits about a
// second for each answer and gets few answers however many connections it opens, the log keeps its first failure
// (never the password tried) and then the counts; the right password and a request without credentials are
// answered at once.
#include "admin/protocol_admincgi.h"

#include "config/basicTokens.h"
#include "config/config.h"
#include "listener/httpRequestInfo.h"
#include "net/refusalMemory.h"
#include "net/threadedRunner.h"
#include "runtime/logCapture.h"
#include "util/globalUtils.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

// The answer is compared byte for byte, from status line to body, so a cut-off or altered reply
// counts as a different one.
const std::string k401 = "HTTP/1.0 401 Unauthorized\r\nServer:Corvalune OSVA\r\nWWW-authenticate:basic "
                         "realm=\"Corvalune Server\"\r\nContent-type:text/html;charset=utf-8\r\n\r\n"
                         "<html><head>Unauthorized<title>Corvalune Administrator</title></head></html>";
const std::string kFailed = "Failed administration login";

// Builds a request that is already parsed, as the handler receives it. An empty authorization
// leaves the header out altogether, which keeps "no credentials" distinct from a header without a
// token.
httpRequestInfo get(const std::string &query, const std::string &authorization = "") {
    httpRequestInfo request;
    request.method = "GET";
    request.path = "/admin.cgi";
    request.protocol = "HTTP/1.0";
    request.queryParams = httpRequest::parseQuery(query);
    if (!authorization.empty())
        request.headers["authorization"] = authorization;
    return request;
}

std::string basic(const std::string &password) { return "Basic " + basicToken(password); }

// What one connection got: every byte before the close, and how long after its request the close came.
struct answer {
    std::string bytes;
    // Stays false if the reading deadline came first; took is then still zero and says nothing.
    bool closed = false;
    clock::duration took{};
};

std::vector<std::string> linesWith(const std::vector<std::string> &lines, const std::string &part) {
    std::vector<std::string> found;
    for (const std::string &line : lines)
        if (line.find(part) != std::string::npos)
            found.push_back(line);
    return found;
}

// Runs the handler on a real runner over local socket pairs. The client address is just text given
// to the handler, so a test can play several clients, and each test uses addresses of its own.
class AdminLoginHold : public ::testing::Test {
protected:
    void SetUp() override {
        gConfig.resetAll();
        gConfig.setOptionByName("password", "secret");
        gConfig.setOptionByName("adminpassword", "admin");
        gConfig.setOptionByName("streampassword_2", "src2");
        gConfig.setOptionByName("streamadminpassword_2", "adm2");
        // The shortest inactivity limit: a held answer must still go out whole.
        gConfig.setOptionByName("autodumptime", "1");
        // The first map holds source tokens and the second admin tokens, keyed by stream id with 0
        // for the server. They must agree with the passwords set above, or "pass" and Basic logins
        // would accept different ones.
        publishBasicTokens({{0, basicToken("secret")}, {2, basicToken("src2")}},
                           {{0, basicToken("admin")}, {2, basicToken("adm2")}});
        // The memory of refusals is shared by the whole process, so a failure kept from an earlier
        // test could delay what should count as a first one here.
        refusalMemory::global().reset();
        m_runner.start();
    }
    void TearDown() override {
        // The runner stops first, so that its handlers do not meet a configuration that is being
        // cleared.
        m_runner.stop(true);
        refusalMemory::global().reset();
        gConfig.resetAll();
        publishBasicTokens({}, {});
    }

    // Opens `count` connections from the address at once, each sending the request, and reads every one to its
    // close (at most 5 s).
    static std::vector<answer> askAll(const std::string &address, const httpRequestInfo &request, int count) {
        std::vector<int> peers;
        // One starting point serves all connections, so with a larger count took also includes the
        // time spent opening the others.
        const auto asked = clock::now();
        for (int i = 0; i < count; ++i) {
            int fds[2];
            EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds));
            // The test keeps and later closes this end only; the other goes to the handler, and
            // its closing is what ends the reading below.
            peers.push_back(fds[1]);
            EXPECT_TRUE(threadedRunner::scheduleRunnable(
                new protocol_admincgi(socketHandle(fds[0]), address, address, 40000, request)));
        }
        std::vector<answer> got(peers.size());
        std::size_t open = peers.size();
        const auto end = asked + 5s;
        while (open > 0 && clock::now() < end) {
            // The set is rebuilt on each pass from the connections still open, and the 50 ms
            // timeout below lets the loop look at its deadline again.
            std::vector<pollfd> wait;
            for (std::size_t i = 0; i < peers.size(); ++i)
                if (!got[i].closed)
                    wait.push_back({peers[i], POLLIN, 0});
            ::poll(wait.data(), wait.size(), 50);
            // Here i runs over all peers and w over the smaller poll set. A closed peer is skipped
            // before w++ is evaluated, which keeps the two in step: with peer 0 closed, peer 1 is
            // found at wait[0]. A peer that closes during this pass has already used its slot.
            for (std::size_t i = 0, w = 0; i < peers.size(); ++i) {
                if (got[i].closed || !(wait[w++].revents & (POLLIN | POLLHUP)))
                    continue;
                char buf[4096];
                const ssize_t n = ::recv(peers[i], buf, sizeof(buf), 0);
                if (n > 0) {
                    got[i].bytes.append(buf, static_cast<std::size_t>(n));
                } else {
                    // A result of zero is the orderly close; an error ends the connection here as
                    // well, so the loop cannot spin on it.
                    got[i].closed = true;
                    got[i].took = clock::now() - asked;
                    --open;
                }
            }
        }
        for (int fd : peers)
            ::close(fd);
        return got;
    }
    static answer ask(const std::string &address, const httpRequestInfo &request) {
        return askAll(address, request, 1).front();
    }

    threadedRunner m_runner;
};

TEST_F(AdminLoginHold, GuessingAgainAtOnceIsHeldAboutASecondAndLoggedOnceWithoutThePassword) {
    struct Case {
        const char *what;
        // Failures are remembered per address, so a shared one would make the next case start out
        // held.
        const char *address;
        httpRequestInfo request;
        // For Basic credentials this is the encoded token, the form in which the guess arrives and
        // could leak.
        std::string guess; // must appear nowhere in the log
        std::string line;
    };
    const Case cases[] = {
        {"Basic credentials of the server's administrator", "10.0.1.1", get("mode=viewxml", basic("guess-basic")),
         basicToken("guess-basic"), "WARN [ADMINCGI 10.0.1.1] Failed administration login for mode `viewxml'"},
        {"pass= of the server's administrator", "10.0.1.2", get("mode=reload&pass=guess-pass"), "guess-pass",
         "WARN [ADMINCGI 10.0.1.2] Failed administration login for mode `reload'"},
        {"pass= of a stream with its own passwords", "10.0.1.3", get("sid=2&mode=viewban&pass=guess-stream"),
         "guess-stream", "WARN [ADMINCGI 10.0.1.3] Failed administration login for mode `viewban'"},
        {"Basic credentials of a stream's administrator", "10.0.1.4",
         get("sid=2&mode=viewban", basic("guess-stream-basic")), basicToken("guess-stream-basic"),
         "WARN [ADMINCGI 10.0.1.4] Failed administration login for mode `viewban'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        logCapture capture;
        const answer first = ask(c.address, c.request);
        EXPECT_EQ(k401, first.bytes);
        EXPECT_LT(first.took, 500ms) << "a first failure is answered at once";

        std::vector<answer> loop;
        const auto end = clock::now() + 3s;
        // Requests go one after another, each waiting for its answer. At about a second apiece,
        // three seconds leave room for 3 or 4, and the bounds of 2 and 5 allow for timing.
        while (clock::now() < end)
            loop.push_back(ask(c.address, c.request));
        EXPECT_GE(loop.size(), 2u);
        EXPECT_LE(loop.size(), 5u);
        std::size_t otherAnswers = 0, quickAnswers = 0;
        for (const answer &a : loop) {
            otherAnswers += a.bytes == k401 ? 0 : 1;
            quickAnswers += a.took < 800ms ? 1 : 0;
        }
        EXPECT_EQ(0u, otherAnswers) << "answers unlike the 401";
        EXPECT_EQ(0u, quickAnswers) << "answers within 0.8 s of the request";

        // The address goes quiet: its count is logged as it is forgotten.
        refusalMemory::global().sweep(clock::now() + refusalMemory::noteInterval + 2s);
        // Read after the sweep, because that is what writes the count line.
        const std::vector<std::string> lines = capture.lines();
        EXPECT_EQ(std::vector<std::string>{c.line}, linesWith(lines, kFailed + " for mode"));
        const std::vector<std::string> counts = linesWith(lines, "more refusal");
        EXPECT_EQ(1u, counts.size());
        // The count leaves out the first failure, which has its own line: after 3 looped requests
        // it reads `3 more refusals'. What follows "in the last" depends on timing, so only the
        // start is compared.
        const std::string countStart = "WARN [ADMINCGI " + std::string(c.address) + "] " + std::to_string(loop.size()) +
                                       " more refusals of this address (" + kFailed + ") in the last ";
        for (const std::string &count : counts)
            EXPECT_EQ(countStart, count.substr(0, countStart.size()));
        EXPECT_EQ(std::vector<std::string>{}, linesWith(lines, c.guess));
    }
}

TEST_F(AdminLoginHold, RightPasswordAndNoCredentialsAreAnsweredAtOnceWhileAnAddressGuesses) {
    logCapture capture;
    // This first failure makes the address known, so that the next one is held.
    EXPECT_EQ(k401, ask("10.0.2.1", get("mode=viewxml&pass=guess")).bytes);
    // The guesser's next failure is held while the others ask.
    std::future<answer> guess =
        std::async(std::launch::async, [] { return ask("10.0.2.1", get("mode=viewxml", basic("guess"))); });
    // Gives the other thread time to get its request held before the cases below are asked.
    std::this_thread::sleep_for(50ms);

    // A login that succeeds shows as this redirect, and a refused one as the 401.
    const std::string toIndex = httpRedirect("/index.html", 0);
    struct Case {
        const char *what;
        const char *address;
        httpRequestInfo request;
        std::string want;
    };
    const Case cases[] = {
        {"another address, right pass=", "10.0.2.2", get("mode=viewxml&pass=admin"), toIndex},
        {"another address, right Basic credentials", "10.0.2.2", get("mode=viewxml", basic("admin")), toIndex},
        {"the guesser's own address, right pass=", "10.0.2.1", get("mode=viewxml&pass=admin"), toIndex},
        {"a browser's first ask, without credentials", "10.0.2.3", get("mode=viewxml"), k401},
        {"and again", "10.0.2.3", get("mode=viewxml"), k401},
        {"an empty Authorization", "10.0.2.3", get("mode=viewxml", "Basic"), k401},
        {"from the guesser's own address", "10.0.2.1", get("mode=viewxml"), k401},
    };
    for (const Case &c : cases) {
        const answer a = ask(c.address, c.request);
        EXPECT_EQ(c.want, a.bytes) << c.what;
        EXPECT_LT(a.took, 500ms) << c.what;
    }
    // A held answer carries the same bytes as a quick one and differs only in when it comes.
    const answer held = guess.get();
    EXPECT_EQ(k401, held.bytes);
    EXPECT_GE(held.took, 800ms);
    const std::vector<std::string> lines = capture.lines();
    EXPECT_EQ(std::vector<std::string>{"WARN [ADMINCGI 10.0.2.1] Failed administration login for mode `viewxml'"},
              linesWith(lines, kFailed + " for mode"));
    EXPECT_EQ(std::vector<std::string>{}, linesWith(lines, "10.0.2.2"));
    EXPECT_EQ(std::vector<std::string>{}, linesWith(lines, "10.0.2.3"));
}

TEST_F(AdminLoginHold, ManyConnectionsAtOnceFromOneAddressGetAFewAnswersAndTheRestAreClosed) {
    logCapture capture;
    const std::vector<answer> got = askAll("10.0.3.1", get("mode=viewxml&pass=guess"), 50);
    // The last group takes both unexpected bytes and connections still open at the deadline, so a
    // connection that hangs is not mistaken for a refusal.
    std::size_t answered = 0, closedBare = 0, others = 0;
    for (const answer &a : got) {
        if (!a.closed)
            ++others;
        else if (a.bytes == k401)
            ++answered;
        else if (a.bytes.empty())
            ++closedBare;
        else
            ++others;
    }
    EXPECT_GE(answered, 1u);
    EXPECT_LE(answered, 4u) << "one at once, a few held";
    // Whoever gets no answer is closed without a single byte: if 4 of the 50 are answered, 46 have
    // to end that way.
    EXPECT_EQ(got.size() - answered, closedBare);
    EXPECT_EQ(0u, others);
    // However many connections were refused together, the address still gets one failure line.
    EXPECT_EQ(1u, linesWith(capture.lines(), kFailed + " for mode").size());
}

} // namespace
