// Stream resolution, mode rows and the credential rules of admin.cgi requests.
#include "admin/adminAuth.h"

#include "config/basicTokens.h"

#include <gtest/gtest.h>

using namespace adminAuth;

TEST(AdminStream, SpThenSidThenTheOnlyConnectedStream) {
    struct Case {
        // Zero in sid or spId means that the request did not name a stream that way.
        streamID_t sid, spId;
        // lastActive counts only when active is exactly 1: with 1 and 3 the choice is stream 3,
        // with 2 and 3 it falls back to stream 1.
        int active, lastActive;
        streamID_t wantSid;
        // True when neither id was given, even if a connected stream was then chosen for the
        // request.
        bool wantNoStream;
    };
    const Case cases[] = {
        {0, 0, 0, 0, 1, true},                          // nothing named, nothing connected: stream 1
        {0, 0, 1, 3, 3, true},                          // the only connected stream, still a server-level request
        {0, 0, 2, 3, 1, true},                          // two connected: stream 1
        {2, 0, 1, 3, 2, false}, {2, 5, 1, 3, 5, false}, // "sp" wins over "sid"
        {0, 5, 0, 0, 5, false},
    };
    for (const Case &c : cases) {
        const streamChoice got = resolveStream(c.sid, c.spId, c.active, c.lastActive);
        EXPECT_EQ(c.wantSid, got.sid) << c.sid << "/" << c.spId;
        EXPECT_EQ(c.wantNoStream, got.noStream) << c.sid << "/" << c.spId;
    }
}

TEST(AdminStream, SidAndSpParametersAsRead) {
    // Zero stands for no stream: a missing parameter and a text without leading digits both give
    // it. Text after the digits is ignored, so `7x' reads as 7.
    EXPECT_EQ(0u, sidParameter({}));
    EXPECT_EQ(0u, sidParameter({{"sid", "abc"}}));
    EXPECT_EQ(7u, sidParameter({{"sid", "7x"}}));
    // The largest 32-bit signed value has to come through unchanged.
    EXPECT_EQ(2147483647u, sidParameter({{"sid", "2147483647"}}));
    // A missing leading slash is added, so both spellings name the same path, but an absent
    // parameter stays empty and does not become `/'.
    EXPECT_EQ("/mystream", spPath({{"sp", "mystream"}}));
    EXPECT_EQ("/mystream", spPath({{"sp", "/mystream"}}));
    EXPECT_EQ("", spPath({{"sid", "1"}}));
}

TEST(AdminModes, RowsByModeArgumentAndMethod) {
    struct Case {
        // The argument can turn a view into an action: kickdst with `all' gets its own row, while
        // kickdst and bandst without one fall to the page row, as do an empty and an unknown mode.
        const char *mode, *argument, *method;
        row want;
    };
    const Case cases[] = {
        {"updinfo", "", "GET", row::updinfo},      {"kickdst", "all", "GET", row::kickdst},
        {"kickdst", "", "GET", row::page},         {"bandst", "", "GET", row::page},
        {"ripdst", "1.2.3.4", "GET", row::ripdst}, {"createauthhash", "", "POST", row::authhashRequest},
        {"updateauthhash", "", "GET", row::page},  {"register", "", "GET", row::registerKey},
        {"reload", "", "GET", row::reload},        {"", "", "GET", row::page},
        {"UPDINFO", "", "GET", row::page}, // modes are exact
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.want, selectRow(c.mode, c.argument, c.method)) << c.mode;
    }
}

TEST(AdminModes, ServerWideRowsAndTheSummaryPage) {
    // The second argument says that the request named no stream. Passing false is the harder half
    // here: even with a stream named, these rows ask for server-wide rights.
    for (row r : {row::reload, row::reservelist, row::clearcache, row::rotate, row::sources, row::bandwidth,
                  row::ypstatus, row::processing, row::manualauthhash, row::authhashRequest, row::registerKey}) {
        EXPECT_EQ(rights::serverWide, rightsFor(r, false)) << static_cast<int>(r);
    }
    // The page row follows the flag, since without a stream it is the summary page. The updinfo
    // row below stays with the stream even when none was named.
    EXPECT_EQ(rights::serverWide, rightsFor(row::page, true));
    EXPECT_EQ(rights::stream, rightsFor(row::page, false));
    EXPECT_EQ(rights::stream, rightsFor(row::updinfo, true));
    EXPECT_EQ(rights::stream, rightsFor(row::kickdst, false));
    EXPECT_EQ(rights::stream, rightsFor(row::viewxml, false));
}

namespace {

secrets streamSecrets() {
    // The two plain passwords are the stream's own and the tokens are encoded forms, as a Basic
    // header carries them. Stream and global passwords all differ, so an accepted case points to
    // one credential.
    secrets s;
    s.sourcePassword = "src";
    s.adminPassword = "adm";
    s.globalSourceToken = basicToken("gsrc");
    s.globalAdminToken = basicToken("gadm");
    s.streamAdminToken = basicToken("adm");
    return s;
}

} // namespace

// Each credential form against each kind of request: a stream's own mode, a title update, the server-wide reload
// with and without a stream, the summary page and the stream page.
TEST(AdminCredentials, EachFormAgainstEachModeClass) {
    struct Target {
        row r;
        bool noStream;
    };
    const Target targets[] = {{row::viewban, false}, {row::updinfo, false}, {row::reload, true},
                              {row::reload, false},  {row::page, true},     {row::page, false}};
    struct Case {
        std::string pass;
        std::string authorization;
        // Read by position against targets: `yynnny' is accepted for viewban, updinfo and the
        // stream page, and refused for both reloads and the summary page.
        const char *want; // one letter per target: y accepted, n refused
    };
    // Text before a colon in "pass" is dropped, so `admin:adm' counts as `adm'. The source
    // password works in "pass" but not in a Basic header. The global admin token in a header gives
    // `nyyyyn': it opens the title update and the server-wide rows, but not the stream's viewban
    // or its page.
    const Case cases[] = {
        {"src", "", "yynnny"},
        {"adm", "", "yyyyyy"},
        {"admin:adm", "", "yyyyyy"},
        {"x:src", "", "yynnny"},
        {"", "", "nnnnnn"},
        {"wrong", "Basic " + basicToken("adm"), "nnnnnn"}, // a given "pass" decides alone
        {basicToken("gsrc"), "", "yynnny"},
        {basicToken("gadm"), "", "yyyyyy"},
        {"", "Basic " + basicToken("adm"), "yyyyyy"},
        {"", "Basic   " + basicToken("adm"), "yyyyyy"},
        {"", "Basic " + basicToken("src"), "nnnnnn"},
        {"", "Basic " + basicToken("gsrc"), "nnnnnn"},
        {"", "Basic " + basicToken("gadm"), "nyyyyn"},
        {"", "Basic", "nnnnnn"},
        {"", "Basic    ", "nnnnnn"},
        {"", "Basic " + basicToken("ADM"), "nnnnnn"},
    };
    const secrets s = streamSecrets();
    for (const Case &c : cases) {
        std::string got;
        for (const Target &t : targets) {
            got += authenticate(c.pass, c.authorization, s, t.r, t.noStream) ? 'y' : 'n';
        }
        EXPECT_EQ(c.want, got) << "pass=" << c.pass << " auth=" << c.authorization;
    }
}

TEST(AdminCredentials, TokensOfMissingPasswordsOpenNothing) {
    secrets s;
    s.sourcePassword = "src";
    s.globalSourceToken = basicToken("src");
    s.globalAdminToken = basicToken("");    // no adminpassword configured
    s.streamAdminToken = basicToken("src"); // the admin token fell back to the source password
    // This token equals streamAdminToken, so a match by value must not be enough: it is also the
    // source's token, and accepting it would turn a source into an administrator.
    EXPECT_FALSE(authenticate("", "Basic " + basicToken("src"), s, row::viewban, false));
    // An empty password encodes to the same token as the unset admin password, so it has to be
    // refused in the header and in "pass" alike.
    EXPECT_FALSE(authenticate("", "Basic " + basicToken(""), s, row::reload, true));
    EXPECT_FALSE(authenticate(basicToken(""), "", s, row::reload, true));
    EXPECT_FALSE(authenticate("src", "", s, row::reload, true));
    // The source password still opens a title update, so the refusals above do not come from a set
    // of secrets that rejects everything.
    EXPECT_TRUE(authenticate("src", "", s, row::updinfo, true));
}

TEST(AdminCredentials, ServerLogNeedsAnAdminCredential) {
    const secrets s = streamSecrets();
    // In "pass" the global admin token opens the log and the stream's plain `adm' does not, yet in
    // a Basic header the stream's admin token is enough.
    EXPECT_TRUE(serverLogAllowed(basicToken("gadm"), "", s));
    EXPECT_FALSE(serverLogAllowed(basicToken("gsrc"), "", s));
    EXPECT_FALSE(serverLogAllowed("adm", "", s));
    EXPECT_TRUE(serverLogAllowed("", "Basic " + basicToken("gadm"), s));
    EXPECT_TRUE(serverLogAllowed("", "Basic " + basicToken("adm"), s));
    EXPECT_FALSE(serverLogAllowed("", "Basic " + basicToken("src"), s));
}

TEST(AdminAuth, CrossSiteRequestsAreToldByFetchSiteOriginAndReferer) {
    using headers = std::map<std::string, std::string>;
    struct Case {
        headers in;
        bool want;
    } cases[] = {
        {{}, false}, // encoders and scripts send none of these
        {{{"sec-fetch-site", "same-origin"}}, false},
        {{{"sec-fetch-site", "none"}}, false},
        {{{"sec-fetch-site", "cross-site"}}, true},
        {{{"sec-fetch-site", "same-site"}}, true},
        {{{"host", "radio.example:8000"}, {"origin", "http://radio.example:8000"}}, false},
        {{{"host", "Radio.Example:8000"}, {"referer", "http://radio.example:8000/admin.cgi?sid=1"}}, false},
        {{{"host", "radio.example"}, {"origin", "http://radio.example:80"}}, false},
        {{{"host", "radio.example:8000"}, {"origin", "http://evil.example"}}, true},
        {{{"host", "radio.example:8000"}, {"origin", "http://radio.example:8001"}}, true},
        {{{"host", "radio.example:8000"}, {"origin", "null"}}, true},
        {{{"host", "127.0.0.1:8000"}, {"origin", "https://proxy.example"}, {"x-forwarded-host", "proxy.example"}},
         false},
        {{{"origin", "http://evil.example"}}, false}, // no Host to compare with
    };
    for (const Case &c : cases) {
        std::string text;
        for (const auto &kv : c.in)
            text += kv.first + "=" + kv.second + " ";
        EXPECT_EQ(adminAuth::isCrossSite(c.in), c.want) << text;
    }
    EXPECT_TRUE(adminAuth::changesState(adminAuth::row::kickdst, ""));
    // The registerKey row changes something only with an argument such as `clear'; without one it
    // merely shows a page.
    EXPECT_TRUE(adminAuth::changesState(adminAuth::row::registerKey, "clear"));
    EXPECT_FALSE(adminAuth::changesState(adminAuth::row::registerKey, ""));
    EXPECT_FALSE(adminAuth::changesState(adminAuth::row::page, ""));
}
