/*
 * Checks the small admin actions that are answered in place: forwarding a key request to the
 * directory, polling its outcome, storing a typed key, rotating logs, clearing caches and starting
 * a relay. A scripted directory client stands in for the network: a forwarded request leaves an
 * entry under its temporary id, the test fills in the answer, and keyRequestOutcome collects it. A
 * created or removed key has to show in the configuration file as well as in the answer, so the
 * fixture loads a real file from a scratch directory. The installed client and the configuration
 * are process-wide and are put back after each test.
 */
#include "admin/inlineModes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/configTestSupport.h"
#include "stream/directoryLink.h"
#include "stream/streamData.h"

namespace {

// A directory client that keeps the key actions it is given and answers them as the test scripts.
class scriptedDirectory : public directoryLink {
public:
    // Sets only cmd, so the entry exists with its other fields at their defaults. A poll made
    // before answered() fills it in finds that entry, and the first test expects it to read as
    // pending.
    void runAuthHashAction(const std::string &tempId, int cmd, const std::string &path,
                           const std::map<std::string, std::string> &fields) override {
        lastPath = path;
        lastFields = fields;
        results[tempId].cmd = cmd;
    }
    // The result is copied out before the erase, which invalidates the iterator. With erase false
    // the entry stays for a later poll.
    bool getAuthHashActionResult(const std::string &tempId, authHashActionResult &result, bool erase) override {
        const auto it = results.find(tempId);
        if (it == results.end())
            return false;
        result = it->second;
        if (erase)
            results.erase(it);
        return true;
    }
    std::string developerKey() override { return "DEVKEY0123456789"; }

    std::map<std::string, authHashActionResult> results;
    std::string lastPath;
    std::map<std::string, std::string> lastFields;
};

class InlineModes : public ::testing::Test {
protected:
    // The file is written and loaded rather than set option by option, because a key outcome
    // rewrites the loaded file on disk.
    void SetUp() override {
        configTest::writeFile(file(), "password=secret\nadminpassword=admin\nstreamid_1=1\n");
        ASSERT_TRUE(gConfig.load(file(), true));
        directoryLink::install(&directory);
    }
    // The installed pointer refers to a member of this fixture, so it is withdrawn before the
    // member is destroyed.
    void TearDown() override {
        directoryLink::install(nullptr);
        gConfig.resetAll();
    }
    std::string file() const { return dir.file("cv_serv.conf"); }
    // Replaces the whole entry for id, as if the directory had just replied. In these tests cmd 3,
    // the default, creates a key and cmd 6 removes one.
    void answered(const std::string &id, int code, const std::string &body, int cmd = 3) {
        directory.results[id] = directoryLink::authHashActionResult{cmd, code, false, body};
    }
    // Needs an answer that contains the blank line after the head; the 4 skips its two line ends.
    static std::string body(const std::string &answer) { return answer.substr(answer.find("\r\n\r\n") + 4); }

    configTest::scratchDir dir;
    scriptedDirectory directory;
};

TEST_F(InlineModes, KeyRequestIsForwardedWithTheServersFieldsAndPolledToItsEnd) {
    EXPECT_EQ(inlineModes::forwardKeyRequest(1, false, "t1", "stationname=My%20Radio&genre=Rock+Pop&flag"),
              inlineModes::acceptedAnswer);
    EXPECT_EQ(directory.lastPath, "/createauthhash");
    // The query's fields are decoded and joined by two more, k holding the client's developer key.
    // %20 becomes a space, the plus sign stays as it is, and flag, which has no value, is kept
    // with an empty one.
    const std::map<std::string, std::string> want = {
        {"flag", ""}, {"genre", "Rock+Pop"}, {"k", "DEVKEY0123456789"}, {"osva", "1"}, {"stationname", "My Radio"}};
    EXPECT_EQ(directory.lastFields, want);
    EXPECT_EQ(inlineModes::keyRequestOutcome(1, "t1", false), inlineModes::pendingAnswer);

    const std::string key = "abcdefghij0123456789";
    answered("t1", 200,
             "<response><statusCode>200</statusCode><data><authhash>" + key + "</authhash></data></response>");
    EXPECT_EQ(inlineModes::keyRequestOutcome(1, "t1", false), inlineModes::doneAnswer);
    // The leading newline makes the match start at the beginning of a line, so the setting cannot
    // be found inside another one's name.
    EXPECT_NE(configTest::readFile(file()).find("\nstreamauthhash_1=" + key), std::string::npos)
        << configTest::readFile(file());
    EXPECT_EQ(gConfig.streamauthhash(1), key);
    // The result is gone: a later poll answers as done.
    EXPECT_EQ(inlineModes::keyRequestOutcome(1, "t1", false), inlineModes::doneAnswer);
}

TEST_F(InlineModes, FailedOrHostileDirectoryAnswersReachThePageEscapedAndChangeNothing) {
    struct Case {
        int code;
        const char *answer;
        const char *wantBody;
        // Only the answer with a code other than 200 stays stored. An answer that came with 200 is
        // used up by the poll, even if its content is refused.
        bool kept; // the result stays stored
    } cases[] = {
        {503, "<b>busy</b>", "503\r\n&lt;b&gt;busy&lt;/b&gt;", true},
        {200, "not xml at all", "667\r\nInvalid answer from the Directory.", false},
        {200,
         "<response><statusCode>460</statusCode><statusText>Bad <key></statusText>"
         "<statusDetailText>x</statusDetailText></response>",
         "", false},
        {200,
         "<response><statusCode>460</statusCode><statusText>Bad</statusText><statusDetailText>&lt;i&gt;"
         "</statusDetailText></response>",
         "460\r\nBad.<br>[&lt;i&gt;]", false},
        {200, "<response><statusCode>200</statusCode><data><authhash>bad\nkey=1</authhash></data></response>",
         "667\r\nInvalid authhash", false},
    };
    // Taken before the loop, so that one comparison at the end shows that none of the answers
    // touched the file. The last case carries a line break inside the key, which would otherwise
    // add a line of its own to the configuration.
    const std::string before = configTest::readFile(file());
    for (const Case &c : cases) {
        answered("t2", c.code, c.answer);
        const std::string got = inlineModes::keyRequestOutcome(1, "t2", false);
        // An empty wantBody leaves the exact text open and asks only that the raw tag from the
        // malformed answer does not reach the page.
        if (*c.wantBody)
            EXPECT_EQ(body(got), c.wantBody) << c.answer;
        else
            EXPECT_EQ(got.find("<key>"), std::string::npos) << got;
        EXPECT_EQ(directory.results.count("t2"), c.kept ? 1u : 0u) << c.answer;
        directory.results.clear();
    }
    EXPECT_EQ(configTest::readFile(file()), before);
    EXPECT_EQ(gConfig.streamauthhash(1), "");
}

TEST_F(InlineModes, KeyOutcomeLogsWheneverTheFileWasRewrittenAndAnswersByTheKeyLine) {
    // A rewritten file logs the change even where the stream's key line was not in it; the answer tells the line.
    const std::string key = "abcdefghij0123456789";
    // The removal cases receive this same body; cmd decides which of the two edits is made and
    // logged.
    const std::string created =
        "<response><statusCode>200</statusCode><data><authhash>" + key + "</authhash></data></response>";
    struct Case {
        int cmd;
        const char *fileText; // nullptr: no file to rewrite
        const char *wantLog;  // nullptr: nothing logged
        bool done;
    } cases[] = {
        {3, "streamid_1=1\n", "INFO [CONFIG] Created authhash for stream #1 [saved abcdefghij0123456789]", true},
        {3, nullptr, nullptr, false},
        {6, "streamid_1=1\nstreamauthhash_1=abcdefghij0123456789\n", "INFO [CONFIG] Removed authhash for stream #1",
         true},
        {6, "streamid_1=1\n", "INFO [CONFIG] Removed authhash for stream #1", false},
        {6, nullptr, nullptr, false},
    };
    // Each case sets up its own file on disk while the loaded configuration stays, so the outcome
    // depends on what the rewrite finds there. Removing a key from a file without a key line still
    // rewrites and logs, yet answers 667.
    for (const Case &c : cases) {
        if (c.fileText)
            configTest::writeFile(file(), c.fileText);
        else
            std::remove(file().c_str());
        answered("t3", 200, created, c.cmd);
        configTest::logCapture log;
        const std::string got = inlineModes::keyRequestOutcome(1, "t3", false);
        const std::vector<std::string> lines = log.finish();
        const bool logged = c.wantLog && std::find(lines.begin(), lines.end(), c.wantLog) != lines.end();
        EXPECT_EQ(logged, c.wantLog != nullptr) << c.cmd << " " << (c.fileText ? c.fileText : "no file");
        // Counts by a shorter text than wantLog, so a second line, or one worded differently where
        // none is expected, fails too.
        EXPECT_EQ(
            std::count_if(lines.begin(), lines.end(),
                          [](const std::string &l) { return l.find("authhash for stream") != std::string::npos; }),
            c.wantLog ? 1 : 0);
        EXPECT_EQ(got == inlineModes::doneAnswer, c.done) << got;
        if (!c.done) {
            EXPECT_EQ(body(got).substr(0, 5), "667\r\n") << got;
        }
        directory.results.clear();
    }
}

// No source is connected in this test, so even a well-formed key of 20 characters is refused and
// the configuration stays as it was.
TEST_F(InlineModes, TypedKeyNeedsAConnectedSource) {
    EXPECT_EQ(body(inlineModes::storeTypedKey(1, "abcdefghij0123456789", false)),
              "667\r\nNo source connected; nothing was changed.");
    EXPECT_EQ(gConfig.streamauthhash(1), "");
}

// The log is compared whole and in order, and is finished before the first relay start so that the
// relay's own lines stay out of it. startRelay puts a slash before the given page and adds
// refresh=1 only if it really started something.
TEST_F(InlineModes, ChoresLogAndReturnTheirTargets) {
    configTest::logCapture log;
    EXPECT_EQ(inlineModes::rotate("w3c"), "/admin.cgi");
    EXPECT_EQ(inlineModes::clearCache(), "/admin.cgi");
    const std::vector<std::string> want = {"INFO [ADMINCGI] Rotating W3C log file(s)",
                                           "INFO [ADMINCGI] Rotated W3C log file(s)",
                                           "INFO [ADMINCGI] Cleared resource cache(s)."};
    EXPECT_EQ(log.finish(), want);
    EXPECT_EQ(inlineModes::startRelay(1, "admin.cgi?sid=0"), "/admin.cgi?sid=0&refresh=1");
    // The relay connector it started marks the relay active; a second start then changes nothing.
    bool noEntry = false;
    EXPECT_EQ(streamData::getStreamIdState(1, noEntry), 1);
    EXPECT_EQ(inlineModes::startRelay(1, "admin.cgi?sid=1"), "/admin.cgi?sid=1");
    // Setting the state back to 0 makes the relay startable again, so the next call gets
    // refresh=1. The last line does the same for later tests.
    streamData::setStreamIdState(1, 0);
    EXPECT_EQ(inlineModes::startRelay(1, "admin.cgi?sid=1"), "/admin.cgi?sid=1&refresh=1");
    streamData::setStreamIdState(1, 0);
}

} // namespace
