/*
 * Tests what config hands to web clients (the cross-domain policy, player file, style sheet and
 * hidden-statistics answers) together with the URL, Base64 and version helpers. File-based tests
 * write into a scratch folder, point an option or the working directory at it, and compare the
 * returned text with what was written. Successful reads are cached inside the config object, so
 * the order of writing, reading and clearing is part of what is tested. The legacy source port and
 * the working directory belong to the whole process and are restored before the results are
 * checked.
 */
#include "config/base64.h"
#include "config/config.h"
#include "config/versionInfo.h"

#include "configTestSupport.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <zlib.h>

using configTest::scratchDir;
using configTest::writeFile;

namespace {

std::string gunzip(const std::string &data) {
    z_stream z{};
    // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of its own
    // format.
    inflateInit2(&z, 16 + MAX_WBITS);
    // The output must fit in these 64 KiB, since inflate is called only once; total_out then trims
    // the string to the real length.
    std::string out(1 << 16, '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef *>(&out[0]);
    z.avail_out = static_cast<uInt>(out.size());
    inflate(&z, Z_FINISH);
    out.resize(z.total_out);
    inflateEnd(&z);
    return out;
}

// The ports form one comma-separated list, and the text ends without a newline; both matter
// because callers compare it whole.
std::string policyFor(const std::string &ports) {
    return "<?xml version=\"1.0\"?>\n<!DOCTYPE cross-domain-policy SYSTEM "
           "\"http://www.adobe.com/xml/dtds/cross-domain-policy.dtd\">\n<cross-domain-policy>\n"
           "<allow-access-from domain=\"*\" to-ports=\"" +
           ports + "\"/>\n</cross-domain-policy>";
}

} // namespace

TEST(UrlObj, ParsesServerPortAndPath) {
    struct Case {
        const char *url, *server, *path;
        int port;
    };
    const Case cases[] = {
        {"", "", "", 0},
        {"http://host:8002/stream", "host", "/stream", 8002},
        {"host", "host", "/", 80},
        {"host:9000", "host", "/", 9000},
        {"http://a.b/c", "a.b", "/c", 80},
        {"http://a.b/c:1", "a.b", "/c:1", 80},
        {"h:x/p", "h", "/p", 0},
        {"ftp://u@h:21", "u@h", "/", 21},
    };
    for (const Case &k : cases) {
        const config::urlObj u(k.url);
        EXPECT_EQ(u.url(), k.url);
        EXPECT_EQ(u.server(), k.server) << k.url;
        EXPECT_EQ(u.path(), k.path) << k.url;
        EXPECT_EQ(u.port(), k.port) << k.url;
    }
}

TEST(ServedFiles, GeneratedPolicyListsTheBaseAndLegacyPorts) {
    scratchDir dir;
    struct Case {
        int legacy;
        const char *ports;
    };
    // Only a positive legacy port is added after the base port; -1 and 0 both leave the base port
    // alone in the list.
    const Case cases[] = {{8011, "8010,8011"}, {-1, "8010"}, {0, "8010"}};
    for (const Case &k : cases) {
        config c;
        c.m_portbase.set(8010);
        // The named file does not exist, which is what makes getCrossDomainPolicy generate the
        // text.
        c.m_flashpolicyfile.set(dir.file("missing.xml"));
        legacySourcePort = k.legacy;
        const std::string policy = c.getCrossDomainPolicy();
        // Restored at once so later tests are unaffected; for the 8011 row it is also the change
        // that the cached text must not follow.
        legacySourcePort = -1;
        EXPECT_EQ(policy, policyFor(k.ports));
        // Cached: a later legacy port change does not alter it, and every call returns the whole text.
        EXPECT_EQ(c.getCrossDomainPolicy(), policy);
        // An empty compressed copy is accepted here, because none is offered when compression does
        // not save space.
        const std::string gz = c.getCrossDomainPolicyGzip();
        if (!gz.empty()) {
            EXPECT_LT(gz.size(), policy.size());
            EXPECT_EQ(gunzip(gz), policy);
        }
    }
}

TEST(ServedFiles, PolicyFileIsServedAsIsAndRereadAfterAClear) {
    scratchDir dir;
    const std::string file = dir.file("policy.xml");
    // The run of 300 spaces makes the text shrink under compression, so a gzip copy exists for the
    // check below. The closing \r\n shows that the file is not trimmed.
    const std::string first = "<cross-domain-policy>" + std::string(300, ' ') + "</cross-domain-policy>\r\n";
    writeFile(file, first);
    config c;
    c.m_flashpolicyfile.set(file);
    EXPECT_EQ(c.getCrossDomainPolicy(), first);
    EXPECT_EQ(gunzip(c.getCrossDomainPolicyGzip()), first);
    // The new content stays invisible until clearResourceCaches() drops the cached text.
    writeFile(file, "second");
    EXPECT_EQ(c.getCrossDomainPolicy(), first);
    c.clearResourceCaches();
    EXPECT_EQ(c.getCrossDomainPolicy(), "second");
}

TEST(ServedFiles, ConcurrentFirstRequestsSeeOneFill) {
    scratchDir dir;
    const std::string file = dir.file("policy.xml");
    // The text is large so that a thread handed a partly filled cache would return something
    // visibly shorter.
    const std::string text(100000, 'p');
    writeFile(file, text);
    config c;
    c.m_flashpolicyfile.set(file);
    std::vector<std::thread> threads;
    // All eight slots exist before the threads start, and each thread writes only its own, so the
    // vector needs no lock; it is read after every join.
    std::vector<std::string> got(8);
    for (std::size_t i = 0; i < got.size(); ++i)
        threads.emplace_back([&c, &got, i] { got[i] = c.getCrossDomainPolicy(); });
    for (auto &t : threads)
        t.join();
    for (const std::string &g : got)
        EXPECT_EQ(g, text);
}

TEST(ServedFiles, MissingPlayerFileAndMissingSheetCacheNothing) {
    scratchDir dir;
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof(cwd)), nullptr);
    // The player and the sheet are looked up by relative name, so the scratch folder has to be the
    // working directory. Results are held in locals until the old directory is back.
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    config c;
    const std::string player = c.flashPlayerFile();
    c.m_admincssfile.set("sheet.css");
    const std::string noSheet = c.adminCssFile();
    writeFile("sheet.css", "body{}");
    const std::string sheet = c.adminCssFile();
    writeFile("corvalune.swf", "FWS\x09player");
    // The first request found no file; this one succeeds without clearing any cache, so a miss is
    // not remembered.
    const std::string playerAddedLater = c.flashPlayerFile();
    ASSERT_EQ(::chdir(cwd), 0);

    EXPECT_EQ(player, ""); // the page sends the not-found answer itself
    EXPECT_EQ(playerAddedLater, "FWS\x09player");
    EXPECT_EQ(noSheet, "");
    EXPECT_EQ(sheet, "body{}");
    EXPECT_EQ(c.adminCssFileGzip(), ""); // compression would not make it smaller
}

TEST(ServedFiles, HiddenStatisticsAnswers) {
    const std::string forbidden = "HTTP/1.1 403 Service Forbidden\r\nConnection:close\r\n\r\n";
    auto redirect = [](const std::string &to) { return "302 " + to; };
    struct Case {
        const char *hide;       // global hidestats
        const char *streamHide; // streamhidestats_2, "" for none
        const char *streamRedirect;
        const char *globalRedirect;
        std::size_t sid;
        bool stats, hasUrl;
        std::string want;
    };
    // "stats" hides only requests with the stats flag, while "all" hides the others too; any other
    // word hides nothing. A configured redirect is used when there is one. Otherwise a hidden
    // stats request goes to /index.html, and a hidden request of another kind goes to /home.html
    // with its sid if hasUrl is true, or gets the 403. An empty answer means the request is not
    // hidden.
    const Case cases[] = {
        {"stats", "", "", "", 2, false, false, ""},
        {"stats", "", "", "", 2, true, false, redirect("/index.html")},
        {"stats", "", "http://s.example/", "", 2, true, false, redirect("http://s.example/")},
        {"all", "", "", "", 2, false, false, forbidden},
        {"all", "", "", "", 2, false, true, redirect("/home.html?sid=2")},
        {"all", "", "", "http://g.example/", 2, false, false, redirect("http://g.example/")},
        {"", "all", "", "", 2, false, false, forbidden},
        {"", "", "", "", 2, true, false, ""},
        {"other", "", "", "", 2, true, false, ""},
        {"all", "", "", "", 0, false, false, forbidden},
        {"stats", "", "", "", 0, true, false, redirect("/index.html")},
        {"stats", "", "", "http://g.example/", 0, true, false, redirect("http://g.example/")},
    };
    for (const Case &k : cases) {
        config c;
        c.m_hidestats.set(k.hide);
        // Empty entries are skipped so that the stream's option stays unset rather than being
        // given an empty value.
        if (*k.streamHide)
            c.m_streamhidestats.set(2, k.streamHide);
        if (*k.streamRedirect)
            c.m_streamredirecturl.set(2, k.streamRedirect);
        c.m_redirecturl.set(k.globalRedirect);
        const std::string got = c.hiddenStatsResponse(k.sid, k.stats, k.hasUrl, false);
        std::string shown = got;
        const std::size_t loc = got.find("Location:");
        // A redirect is reduced to "302 " and its target so the table stays short. The 22
        // characters compared are the status line, its line end and the "Co" of the next header,
        // and 9 is the length of "Location:".
        if (got.compare(0, 22, "HTTP/1.1 302 Found\r\nCo") == 0 && loc != std::string::npos)
            shown = "302 " + got.substr(loc + 9, got.find("\r\n", loc) - loc - 9);
        EXPECT_EQ(shown, k.want) << k.hide << "/" << k.streamHide << " sid " << k.sid << " stats " << k.stats;
    }
}

TEST(Base64, EncodesAnyLengthWithPadding) {
    struct Case {
        std::string in, out;
    };
    // One or two leftover bytes are padded with "==" or "=". The last row gives its length
    // explicitly because it contains a zero byte that would otherwise end the string.
    const Case cases[] = {{"", ""},
                          {"f", "Zg=="},
                          {"fo", "Zm8="},
                          {"foo", "Zm9v"},
                          {"foobar", "Zm9vYmFy"},
                          {"admin:", "YWRtaW46"},
                          {"admin:secret", "YWUkaM59x0YpbvG0"},
                          {std::string("\xff\xfe\x00", 3), "//4A"}};
    for (const Case &k : cases)
        EXPECT_EQ(base64Encode(k.in), k.out);
    const std::string longPassword = "admin:" + std::string(3000, 'x');
    const std::string token = base64Encode(longPassword);
    // Every started group of 3 bytes becomes 4 characters: 3006 bytes make 1002 groups and 4008
    // characters. "admin:" fills exactly two groups, so the first 8 characters do not depend on
    // the password.
    EXPECT_EQ(token.size(), 4 * ((longPassword.size() + 2) / 3));
    EXPECT_EQ(token.substr(0, 8), "YWRtaW46");
    EXPECT_EQ(token.substr(8, 4), "eHh4");
}

TEST(VersionInfo, VersionTextAndBuildDate) {
    EXPECT_EQ(getVersionString(), "2.6.1.28");
    EXPECT_EQ(serverAgentPrefix, "Tessaran/2.1 Corvalune Server ");
    // The whole text has to match: single spaces between the parts and no leading zero or padding
    // on the day, so "5" fits but "05" does not.
    EXPECT_TRUE(std::regex_match(versionInfo::buildDate(), std::regex("[A-Z][a-z]{2} [1-9][0-9]? [0-9]{4}")))
        << versionInfo::buildDate();
    EXPECT_STREQ(versionInfo::platform, "armv6(rpi)");
}
