// The directory client against the real binary: a v1 encoder on a public stream, a fake directory service on
// loopback (ypaddr and ypport point at it), short directory timeouts, and players and the administration over HTTP.
#include "e2eServer.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/basicTokens.h"
#include "directory/fakeDirectory.h"

namespace {

using namespace std::chrono_literals;

// Twenty letters and digits, the form a created key must have to be saved and used. The fake
// directory hands it out in one test, and others preset it as streamauthhash_1.
const char kKey[] = "abcdefghij0123456789";
// Given as ypdevkey and expected in the k= field of key requests. Being a distinctive text, it can
// be searched for in the whole log.
const char kDevKey[] = "DEVKEYe2e0123456";
// icy-pub:1 asks for the listing, and the empty line at the end closes the headers. The key action
// test sends icy-pub:0 instead.
const std::string kPublicHeaders =
    "icy-name:E2E Radio\r\nicy-genre:Test\r\nicy-br:128\r\nicy-pub:1\r\ncontent-type:audio/mpeg\r\n\r\n";

// The port is known once the fake runs, so a test builds the fake before the server. The
// one-second yptimeout keeps retries short enough to wait for, and the retry test measures it.
std::vector<std::string> directoryOptions(const fakeDir::server &fake, std::vector<std::string> extra) {
    extra.push_back("ypaddr=127.0.0.1");
    extra.push_back("ypport=" + std::to_string(fake.port()));
    extra.push_back("yptimeout=1");
    extra.push_back("ypminreportinterval=1");
    return extra;
}

// The closing quote is part of the match, so "add" does not match a longer operation name that
// starts the same. The bracket is left out because attributes may follow.
bool isOp(const fakeDir::recordedRequest &r, const std::string &op) {
    return r.body.find("<cmd op=\"" + op + "\"") != std::string::npos;
}

// The first request of the kind, waiting for it.
bool waitForOp(fakeDir::server &fake, const std::string &op, fakeDir::recordedRequest &found,
               std::chrono::milliseconds limit = 10000ms) {
    // The requests are looked at before the clock, so a limit of 0ms still makes one full look and
    // returns without sleeping. Calls from inside feedUntil depend on that, since blocking there
    // would stop the audio.
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        for (const auto &r : fake.requests())
            if (isOp(r, op)) {
                // Copied out so that the caller can examine the request after the loop. When the
                // wait fails, found is left as it was.
                found = r;
                return true;
            }
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(20ms);
    }
}

// Keeps audio flowing (the directory hooks run on audio writes) until done() holds or the limit passes.
template <class Done>
bool feedUntil(e2e::clientConnection &encoder, Done done, std::chrono::milliseconds limit = 10000ms) {
    // A condition that always returns false turns this into plain feeding for the given time,
    // which two tests use with the result ignored.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done())
            return true;
        // The result is not checked: an encoder the server has dropped shows up as the limit
        // passing, not as an early return.
        encoder.sendAudio(std::string(2048, 'A'));
    }
    // One last look, for a condition that came true during the final write.
    return done();
}

// No Authorization header is sent, so the query has to carry its own pass. The answer comes back
// whole, status line and headers included.
std::string askAdmin(const e2e::e2eServer &s, const std::string &query) {
    e2e::clientConnection c(s.basePort);
    c.send("GET /admin.cgi?" + query + " HTTP/1.0\r\nUser-Agent: TestEncoder/1.0\r\n\r\n");
    return c.readToClose(5000ms);
}

// A file that cannot be opened reads as an empty string, so a check that a text is absent needs
// another check that the file had content.
std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Turns each name into a "name=1" option line, so the search for the developer key covers what
// these switches log.
std::vector<std::string> everyDebugSwitch() {
    std::vector<std::string> on;
    for (const char *name :
         {"flashpolicyserverdebug", "webclientdebug", "yp2debug", "corvalunesourcedebug", "tess2sourcedebug",
          "streamdatadebug", "microserverdebug", "httpstyledebug", "corvalune1clientdebug", "corvalune2clientdebug",
          "relaydebug", "relaycorvalunedebug", "relaytessdebug", "statsdebug", "threadrunnerdebug", "rtmpclientdebug"})
        on.push_back(std::string(name) + "=1");
    return on;
}

} // namespace

// Key creation, listing, an update after a title change, the backup server for a full stream and the removal when
// the source leaves, with every debug switch on and the developer key nowhere in the log.
TEST(DirectoryListing, PublicStreamIsListedReportedRedirectedAndRemoved) {
    // Key creation is told by its path, the listing by its operation, and updates and removals get
    // the plain ok. The id 4711 and the backup address given with the add are what the later steps
    // look for.
    fakeDir::server fake([](const fakeDir::recordedRequest &r) {
        if (r.path == "/createauthhash")
            return fakeDir::answer(std::string("<response><statusCode>200</statusCode><data><authhash>") + kKey +
                                   "</authhash></data></response>");
        if (isOp(r, "add"))
            return fakeDir::answer(fakeDir::addAnswer("4711", "<backupserver>backup.example:8010</backupserver>"));
        return fakeDir::answer(fakeDir::okAnswer());
    });
    std::vector<std::string> options = everyDebugSwitch();
    // With one listener slot the second player finds the stream full, which brings out the
    // redirect to the backup server.
    options.push_back("maxuser=1");
    options.push_back("autodumpusers=1");
    options.push_back(std::string("ypdevkey=") + kDevKey);
    e2e::e2eServer server(directoryOptions(fake, options));
    auto encoder = e2e::loginEncoder(server, kPublicHeaders);
    ASSERT_TRUE(encoder) << server.console();

    fakeDir::recordedRequest add;
    // The look is nested in the feeding because the add is sent from hooks that run on audio
    // writes; waiting without audio could wait in vain.
    ASSERT_TRUE(feedUntil(*encoder, [&] { return waitForOp(fake, "add", add, 0ms); })) << server.console();
    const auto all = fake.requests();
    // The key has to come first, as the add carries it in its authhash element.
    ASSERT_EQ(all.at(0).path, "/createauthhash");
    EXPECT_NE(all[0].body.find(std::string("k=") + kDevKey), std::string::npos);
    EXPECT_NE(all[0].body.find("stationname=E2E%20Radio"), std::string::npos);
    EXPECT_EQ(add.path, "/yp2");
    EXPECT_NE(add.body.find(std::string("<authhash>") + kKey + "</authhash>"), std::string::npos);
    EXPECT_NE(add.body.find("<path>/</path>"), std::string::npos);
    EXPECT_TRUE(server.waitForLine("[YP] Stream #1 will be listed in the Directory.")) << server.console();
    // The created key must also reach the configuration file.
    EXPECT_NE(readFile(server.dir.file("cv_serv.conf")).find(kKey), std::string::npos);

    askAdmin(server, "sid=1&mode=updinfo&song=Artist%20-%20Song&pass=secret");
    fakeDir::recordedRequest update;
    ASSERT_TRUE(feedUntil(*encoder, [&] { return waitForOp(fake, "update", update, 0ms); })) << server.console();
    EXPECT_NE(update.body.find("<id>4711</id>"), std::string::npos);
    // The title was sent percent-encoded in the query and must arrive decoded in the update.
    EXPECT_NE(update.body.find("Artist - Song"), std::string::npos);

    // This player takes the single slot and stays connected to the end of the test. Closing it
    // before the second one asks would free the slot, and no redirect would come.
    e2e::clientConnection first(server.basePort);
    ASSERT_TRUE(first.send(e2e::listenerRequest()));
    EXPECT_EQ(first.readUntil("\r\n").compare(0, 12, "ICY 200 OK\r\n"), 0);
    e2e::clientConnection second(server.basePort);
    ASSERT_TRUE(second.send(e2e::listenerRequest()));
    const std::string redirect = second.readToClose(5000ms);
    EXPECT_EQ(redirect.compare(0, 12, "HTTP/1.1 302"), 0) << redirect;
    EXPECT_NE(redirect.find("Location:http://backup.example:8010"), std::string::npos) << redirect;

    // With autodumpusers the stream ends with its source, and its listing with it.
    encoder.reset();
    fakeDir::recordedRequest remove;
    ASSERT_TRUE(waitForOp(fake, "remove", remove)) << server.console();
    EXPECT_NE(remove.body.find("<id>4711</id>"), std::string::npos);
    EXPECT_TRUE(server.waitForLine("[YP] Stream #1 should now be de-listed from the Directory.")) << server.console();

    const std::string log = readFile(server.dir.file("cv_serv.log")) + server.console();
    // Shows that the key request itself was logged, so the missing developer key below means it
    // was kept out, not that nothing was written.
    EXPECT_NE(log.find("toRequest POST /createauthhash"), std::string::npos);
    EXPECT_EQ(log.find(kDevKey), std::string::npos);
}

// A directory that fails is asked again after yptimeout, and its error answers are logged with their texts.
TEST(DirectoryListing, FailuresAreRetriedAfterTheConfiguredWaitAndLogged) {
    // Declared before the fake, whose handler refers to it, so it is destroyed after the fake.
    std::atomic<int> adds{0};
    // The first request fails at HTTP level, the second gets a well-formed answer carrying error
    // 403, and from the third on the add is accepted with id 12.
    fakeDir::server fake([&](const fakeDir::recordedRequest &) {
        const int n = ++adds;
        if (n == 1)
            return fakeDir::answer("", "500 Directory Trouble");
        if (n == 2)
            return fakeDir::answer("<yp><resp><status><statuscode>403</statuscode></status><error><code>403</code>"
                                   "<message>Bad key</message><messagedetail>Ask for a new one</messagedetail>"
                                   "</error></resp></yp>");
        return fakeDir::answer(fakeDir::addAnswer("12"));
    });
    // With a key preset no key creation comes first, so the counter in the handler counts adds
    // from the first request.
    e2e::e2eServer server(
        directoryOptions(fake, {"ypreportinterval=1", "yp2debug=1", std::string("streamauthhash_1=") + kKey}));
    auto encoder = e2e::loginEncoder(server, kPublicHeaders);
    ASSERT_TRUE(encoder) << server.console();
    ASSERT_TRUE(feedUntil(
        *encoder, [&] { return fake.requests().size() >= 3; }, 15000ms))
        << server.console();
    const auto all = fake.requests();
    // The configured wait is one second; 900ms leaves room for timing differences between the two
    // ends.
    EXPECT_GE(all[1].at - all[0].at, 900ms);
    EXPECT_GE(all[2].at - all[0].at, 900ms); // the add is sent again once yptimeout has passed since it was queued
    EXPECT_TRUE(server.waitForLine("generated unknown HTTP response code (500) Directory Trouble Restarting in 1 "
                                   "seconds."))
        << server.console();
    EXPECT_TRUE(server.waitForLine("[YP] Stream #1 connection attempt failed. YP2 error code is 403 [Bad key]"));
    EXPECT_TRUE(server.waitForLine("[YP] Ask for a new one"));
    EXPECT_TRUE(server.waitForLine("[YP] Stream #1 will be listed in the Directory.")) << server.console();

    // Stopping the server ends the stream; its removal still reaches the directory before the threads stop.
    server.process->signal(SIGTERM);
    fakeDir::recordedRequest remove;
    EXPECT_TRUE(waitForOp(fake, "remove", remove)) << server.console();
    EXPECT_NE(remove.body.find("<id>12</id>"), std::string::npos);
    EXPECT_TRUE(server.waitForLine("[YP] Stream #1 should now be de-listed from the Directory.")) << server.console();
}

// A created key becomes a configuration line: one that is not 20 letters and digits is neither saved nor used.
TEST(DirectoryListing, MalformedCreatedKeyIsRefused) {
    // &#10; is the XML reference for a line feed. Decoded and saved unchecked, this key would put
    // a line "password=x" of its own into the configuration.
    fakeDir::server fake([](const fakeDir::recordedRequest &) {
        return fakeDir::answer("<response><statusCode>200</statusCode><data><authhash>abc&#10;password=x</authhash>"
                               "</data></response>");
    });
    e2e::e2eServer server(directoryOptions(fake, {}));
    auto encoder = e2e::loginEncoder(server, kPublicHeaders);
    ASSERT_TRUE(encoder) << server.console();
    ASSERT_TRUE(feedUntil(*encoder, [&] {
        return server.console().find("[YP] Manual authhash creation for stream #1 is required.") != std::string::npos;
    })) << server.console();
    EXPECT_TRUE(server.waitForLine("[YP] Unable to automatically create an authhash for stream #1"));
    EXPECT_TRUE(server.waitForLine("[YP] The Directory answered with an invalid authhash"));
    EXPECT_EQ(readFile(server.dir.file("cv_serv.conf")).find("password=x"), std::string::npos);
    // One request in all: the key creation was not repeated, and no add went out with the refused
    // key.
    EXPECT_EQ(fake.requests().size(), 1u);
}

// The administration polls a key action by its temporary id: pending while the client tries, then a final answer
// once the client gives up, never pending for good.
TEST(DirectoryListing, KeyActionThatCannotReachTheDirectoryEndsWithAFailure) {
    fakeDir::server fake([](const fakeDir::recordedRequest &) { return fakeDir::answer("", "500 Down"); });
    // Since the fake fails each request, ypmaxretries=2 bounds the attempts, and the test expects
    // two requests in all.
    e2e::e2eServer server(directoryOptions(
        fake, {"ypmaxretries=2", std::string("ypdevkey=") + kDevKey, std::string("streamauthhash_1=") + kKey}));
    // A stream that is not public, so that only the key action talks to the directory.
    auto encoder = e2e::loginEncoder(server, "icy-name:E2E Radio\r\nicy-pub:0\r\ncontent-type:audio/mpeg\r\n\r\n");
    ASSERT_TRUE(encoder) << server.console();
    feedUntil(
        *encoder, [] { return false; }, 300ms);
    const std::string auth = "Authorization: Basic " + basicToken("admin") + "\r\n";
    const std::string form = "stationname=Mine&genre=Rock";
    e2e::clientConnection post(server.basePort);
    post.send("POST /admin.cgi?sid=1&mode=createauthhash&tempid=4242 HTTP/1.0\r\nUser-Agent: Browser/1.0\r\n" + auth +
              "Content-Length: " + std::to_string(form.size()) + "\r\n\r\n" + form);
    // The reply is not examined; the outcome is fetched below under the same tempid, 4242.
    post.readToClose(5000ms);

    std::vector<std::string> answers;
    const auto end = std::chrono::steady_clock::now() + 10000ms;
    while (std::chrono::steady_clock::now() < end) {
        e2e::clientConnection poll(server.basePort);
        poll.send("GET /admin.cgi?sid=1&mode=processing&tempid=4242 HTTP/1.0\r\nUser-Agent: Browser/1.0\r\n" + auth +
                  "\r\n");
        answers.push_back(poll.readToClose(5000ms));
        // A body of 666 means the action is still pending, and the first answer without it ends
        // the polling. If it stayed pending, the loop would end at its deadline and the check for
        // the 503 text would fail.
        if (answers.back().find("\r\n\r\n666\r\n") == std::string::npos)
            break;
        std::this_thread::sleep_for(200ms);
    }
    // At least one pending answer and the final one. It also makes front() and back() valid.
    ASSERT_GE(answers.size(), 2u) << server.console();
    EXPECT_NE(answers.front().find("\r\n\r\n666\r\n"), std::string::npos) << answers.front();
    EXPECT_NE(answers.back().find("503\r\nThe Directory could not be reached. Please try again later."),
              std::string::npos)
        << answers.back();
    const auto sent = fake.requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].path, "/createauthhash");
    EXPECT_NE(sent[0].body.find(std::string("k=") + kDevKey), std::string::npos);
    EXPECT_NE(sent[0].body.find("stationname=Mine"), std::string::npos);
}

TEST(DirectoryListing, NeverPublicSendsNothing) {
    fakeDir::server fake;
    // The encoder asks to be public and a key is present, so publicserver=never is what has to
    // hold the listing back.
    e2e::e2eServer server(directoryOptions(fake, {"publicserver=never", std::string("streamauthhash_1=") + kKey}));
    auto encoder = e2e::loginEncoder(server, kPublicHeaders);
    ASSERT_TRUE(encoder) << server.console();
    // Audio keeps flowing so the directory hooks get their chance to run, for longer than two of
    // the one-second directory intervals.
    feedUntil(
        *encoder, [] { return false; }, 2500ms);
    EXPECT_EQ(fake.requests().size(), 0u);
}
