/*
 * Checks the pages and actions for a stream's authhash. Page tests fill a stream snapshot, pass it
 * to build and search the returned HTML for texts that must or must not be there. The action test
 * installs a recording directoryLink, calls startAction and reads back the command, path and
 * fields that reached it. Both the global configuration and the installed link outlive a test, so
 * the tests that set them put them back at the end.
 */
#include "admin/pages/authhashPage.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "config/config.h"
#include "config/configTestSupport.h"
#include "stream/directoryLink.h"

namespace {

// Keeps the arguments of the latest call only; a further call overwrites them. The code value 0
// serves as the mark that nothing has been queued.
class recordingDirectory : public directoryLink {
public:
    void runAuthHashAction(const std::string &tempId, int cmd, const std::string &path,
                           const std::map<std::string, std::string> &fields) override {
        id = tempId;
        code = cmd;
        where = path;
        sent = fields;
    }
    std::string developerKey() override { return "DEVKEY0123456789"; }
    std::string id, where;
    int code = 0;
    std::map<std::string, std::string> sent;
};

std::size_t count(const std::string &text, const std::string &part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

TEST(AuthhashPage, OutsideTextsAreEscapedAndCut) {
    streamData::streamInfo snapshot;
    // The markup is 27 characters and the filler 120, so the name has 147 and the cut to 100 must
    // break the run of n. The markup comes first so that it survives the cut and its escaping can
    // be checked.
    snapshot.m_streamName = "\"><script>alert(1)</script>" + std::string(120, 'n');
    snapshot.m_streamURL = "http://radio.example/\"onmouseover=\"x";
    // This text tries to end a quoted script string and then the script element itself, which
    // needs different escaping from the name and the address.
    snapshot.m_streamGenre = "Rock\";alert(2);//</script>";
    const std::string page = authhashPage::build(1, authhashPage::action::create, snapshot, "12345678", "", false);
    EXPECT_EQ(page.find("HTTP/1.1 200 OK\r\nContent-Type:text/html;charset=utf-8\r\nCache-Control:no-cache\r\n"), 0u);
    EXPECT_EQ(page.find("<script>alert(1)"), std::string::npos);
    EXPECT_NE(page.find("&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
    EXPECT_EQ(page.find(std::string(120, 'n')), std::string::npos); // the name is cut to 100 characters
    EXPECT_EQ(page.find("\"onmouseover=\""), std::string::npos);
    EXPECT_EQ(page.find("alert(2);//</script>"), std::string::npos);
    EXPECT_EQ(count(page, "</script>"), 1u); // only the page's own script element closes
    EXPECT_NE(page.find("tempId = \"12345678\""), std::string::npos);
}

TEST(AuthhashPage, ManualFormListsEachExistingKeyOnce) {
    configTest::scratchDir dir;
    // Streams 1 and 2 share a key and stream 3 has another, so three configured streams must lead
    // to two options.
    configTest::writeFile(dir.file("c.conf"), "streamid_1=1\nstreamauthhash_1=aaaaaaaaaaaaaaaaaaaa\nstreamid_2=2\n"
                                              "streamauthhash_2=aaaaaaaaaaaaaaaaaaaa\nstreamid_3=3\n"
                                              "streamauthhash_3=bbbbbbbbbbbbbbbbbbbb\n");
    ASSERT_TRUE(gConfig.load(dir.file("c.conf"), true));
    streamData::streamInfo snapshot;
    snapshot.m_authHash = "cccccccccccccccccccccccccc";
    const std::string page = authhashPage::build(1, authhashPage::action::manual, snapshot, "1", "", false);
    EXPECT_EQ(count(page, "<option value=\"aaaaaaaaaaaaaaaaaaaa\">"), 1u);
    EXPECT_EQ(count(page, "<option value=\"bbbbbbbbbbbbbbbbbbbb\">"), 1u);
    // The closing quote directly after the twentieth c is what proves the cut; without it a longer
    // value would match as well.
    EXPECT_NE(page.find("value=\"cccccccccccccccccccc\""), std::string::npos); // cut to 20
    gConfig.resetAll();
}

TEST(AuthhashPage, UpdateAndRemoveQueueTheirFirstActionAndIdsAreEightDigits) {
    recordingDirectory directory;
    // The link is given the address of a local object, so it has to be uninstalled before this
    // test returns.
    directoryLink::install(&directory);
    authhashPage::startAction(authhashPage::action::update, "KEY", "11112222");
    EXPECT_EQ(directory.code, 4);
    EXPECT_EQ(directory.where, "/checkauthhash");
    // The field k carries what developerKey returned, which shows that the action asks the
    // installed link for it.
    const std::map<std::string, std::string> want = {{"authhash", "KEY"}, {"k", "DEVKEY0123456789"}, {"osva", "1"}};
    EXPECT_EQ(directory.sent, want);
    authhashPage::startAction(authhashPage::action::remove, "KEY", "33334444");
    EXPECT_EQ(directory.code, 6);
    EXPECT_EQ(directory.where, "/removeauthhash");
    // Clears the code left by the remove action, so that finding 0 afterwards means the create
    // action queued nothing.
    directory.code = 0;
    authhashPage::startAction(authhashPage::action::create, "KEY", "5");
    EXPECT_EQ(directory.code, 0);
    directoryLink::install(nullptr);

    const std::string id = authhashPage::temporaryId();
    ASSERT_EQ(id.size(), 8u);
    EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos);
}

} // namespace
