/*
 * Pins the canned reply texts byte for byte, then the length constants that go with some of them,
 * and last the two helpers that fill them in. Some texts are templates: a caret is where
 * replaceVersionMark puts the version, and the printf-style marks are filled by formatResponse.
 * The expected strings are written out in full, so a change to any listed text has to be repeated
 * here on purpose.
 */
#include "config/responseTexts.h"

#include "config/versionInfo.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace responseTexts;

TEST(ResponseTexts, FixedTextsAreExactBytes) {
    struct Case {
        const char *text;
        const char *want;
    };
    // These are the raw texts, before any filling in, so carets and marks such as %s and %d are
    // expected to be present. Header ends are spelled out because a missing \r\n or blank line
    // changes where the head stops.
    const Case cases[] = {
        {invalidPasswordReply, "Invalid Password\r\n"},
        {sourceAcceptedReply, "OK2\r\nicy-caps:11\r\n\r\n"},
        {streamMovedReply, "Stream Moved\r\n"},
        {adminUnauthorizedHead, "HTTP/1.0 401 Unauthorized\r\nServer:Corvalune OSVA\r\nWWW-authenticate:basic "
                                "realm=\"Corvalune Server\"\r\nContent-type:text/html;charset=utf-8\r\n\r\n"},
        {htmlOkHead, "HTTP/1.0 200 OK\r\nContent-Type:text/html;charset=utf-8\r\n\r\n"},
        {notFoundResponse, "HTTP/1.1 404 Not Found\r\nConnection:close\r\n\r\n"},
        {serverLimitResponse, "HTTP/1.1 503 Server limit reached\r\nConnection:close\r\n\r\n"},
        {redirectTemplate, "HTTP/1.1 302 Found\r\nContent-Type:text/html;charset=utf-8\r\nLocation:%s\r\n\r\n"
                           "<html><head><title>Redirect</title></head><body>Click <a href=\"%s\">HERE</a> for "
                           "redirect.</body></html>"},
        {tessListenerResponseHeader,
         "HTTP/1.1 200 OK\r\nServer:Tessaran/2.1 Corvalune v%s\r\nContent-Type:misc/tessaran\r\nicy-pub:%s\r\n"
         "Tessaran-SID:%d\r\nTessaran-Bitrate:%d\r\nTessaran-Title:%s\r\nTessaran-Genre:%s\r\nTessaran-URL:%s\r\n"
         "Tessaran-Max-Msg:%d\r\nTessaran-Class-Type:%X\r\n\r\n"},
        {httpListenerOkHead, "HTTP/1.0 200 OK\r\nicy-notice1:<BR>This stream requires <a "
                             "href=\"http://www.solwen.com/\">Solwen</a><BR>\r\nicy-notice2:Corvalune "
                             "OSVA/armv6(rpi) v^<BR>\r\n"},
        {icyListenerOkHead, "ICY 200 OK\r\nicy-notice1:<BR>This stream requires <a "
                            "href=\"http://www.solwen.com/\">Solwen</a><BR>\r\nicy-notice2:Corvalune OSVA/armv6(rpi) "
                            "v^<BR>\r\n"},
        {icyServerFullResponse, "ICY 503 Server Full\r\nicy-notice1:<BR>Corvalune OSVA/armv6(rpi) v^<BR>\r\n"
                                "icy-notice2:This server has reached its user limit<BR>\r\n\r\n"},
        {httpUnavailableResponse, "HTTP/1.0 401 Unauthorized\r\nicy-notice1:<BR>Corvalune OSVA/armv6(rpi) "
                                  "v^<BR>\r\nicy-notice2:The resource requested is currently unavailable<BR>\r\n\r\n"},
        {icyUnavailableResponse, "ICY 401 Service Unavailable\r\nicy-notice1:<BR>Corvalune OSVA/armv6(rpi) "
                                 "v^<BR>\r\nicy-notice2:The resource requested is currently unavailable<BR>\r\n\r\n"},
    };
    for (const Case &k : cases)
        EXPECT_STREQ(k.text, k.want);
}

TEST(ResponseTexts, LengthsOfTheFirstSevenTexts) {
    // The lengths leave out the terminating zero, as strlen does. The literal numbers can be
    // checked by hand: "OK2\r\n" is 5, "icy-caps:11" is 11 and the closing "\r\n\r\n" is 4, which
    // makes 20.
    EXPECT_EQ(invalidPasswordReplyLength, std::strlen(invalidPasswordReply));
    EXPECT_EQ(sourceAcceptedReplyLength, 20u);
    EXPECT_EQ(streamMovedReplyLength, 14u);
    EXPECT_EQ(adminUnauthorizedHeadLength, std::strlen(adminUnauthorizedHead));
    EXPECT_EQ(htmlOkHeadLength, std::strlen(htmlOkHead));
    EXPECT_EQ(notFoundResponseLength, 44u);
    EXPECT_EQ(serverLimitResponseLength, std::strlen(serverLimitResponse));
}

TEST(ResponseTexts, VersionMarkReplacesOnlyTheFirstCaret) {
    const std::string full = replaceVersionMark(icyServerFullResponse);
    // Only the part before icy-notice2 is compared, which is where this template has its caret.
    EXPECT_EQ(full.substr(0, full.find("\r\nicy-notice2")),
              "ICY 503 Server Full\r\nicy-notice1:<BR>Corvalune OSVA/armv6(rpi) v" + getVersionString() + "<BR>");
    // Just one mark is replaced, so a later caret survives, and text without one comes back
    // unchanged.
    EXPECT_EQ(replaceVersionMark("a^b^"), "a" + getVersionString() + "b^");
    EXPECT_EQ(replaceVersionMark("none"), "none");
}

TEST(ResponseTexts, FormattedRedirectCarriesTheTargetTwiceAndIsNeverCut) {
    // The template holds two %s marks, so the target is passed twice: once for the Location header
    // and once for the link.
    const std::string r = formatResponse(redirectTemplate, "/x?a=1", "/x?a=1");
    EXPECT_NE(r.find("Location:/x?a=1\r\n"), std::string::npos);
    EXPECT_NE(r.find("<a href=\"/x?a=1\">HERE</a>"), std::string::npos);
    const std::string target(2000, 't');
    const std::string longOne = formatResponse(redirectTemplate, target.c_str(), target.c_str());
    // The two %s marks take up 4 characters of the template and are replaced by 2 * 2000
    // characters of target; a result cut at some buffer size would come out shorter.
    EXPECT_EQ(longOne.size(), std::strlen(redirectTemplate) - 4 + 2 * target.size());
    EXPECT_NE(longOne.find("Location:" + target + "\r\n"), std::string::npos);
}
