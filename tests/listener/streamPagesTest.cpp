// Pages and feeds of a stream with a v1 source in the registry: the art answers by type code, the status page's
// rows for the source's texts, and the summary line.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "config/config.h"
#include "listener/pages/songFeeds.h"
#include "listener/pages/statusPages.h"
#include "net/tessFrame.h"
#include "stream/stats.h"
#include "stream/streamData.h"

namespace {

const urlUtils::url noUrl;

class StreamPages : public ::testing::Test {
protected:
    void SetUp() override {
        gConfig.resetAll();
        stats::resetPeak(1); // the pages show it
    }
    // Also runs when a test stops early at its ASSERT_TRUE, so the pointer may still be null here.
    // The source is reported lost before the configuration is reset.
    void TearDown() override {
        if (m_stream)
            streamData::streamSourceLost("P ", m_stream);
        gConfig.resetAll();
    }
    // Brings up stream 1 from the given source headers. The pointer is stored for TearDown and
    // returned so that ASSERT_TRUE can end the test on null, before anything uses it.
    streamData *start(const streamData::httpHeaderMap_t &headers) {
        m_stream =
            streamData::createStreamV1("P ", 1, "", "", headers, "1.2.3.4", 4000, noUrl, "", "", 0, 0, true, false);
        return m_stream;
    }
    streamData *m_stream = nullptr;
};

// The filter handed to the status page; it says yes to any number.
const auto everybody = [](std::size_t) { return true; };

TEST_F(StreamPages, ArtIsTypedByItsCodeAndUnknownCodesAreOpaqueBytes) {
    ASSERT_TRUE(start({{"content-type", "audio/mpeg"}, {"icy-br", "128"}}));
    // The low digit of the type selects the content type: 2 is expected as image/bmp, while 4 has
    // no known type. The playing flag in the next call files that picture separately, and
    // streamArt's second argument chooses between the two.
    m_stream->addV2XmlMetadata(tessFrame::MSG_ALBUM_ART | 2, {'B', 'M', '1'});
    m_stream->addV2XmlMetadata(tessFrame::MSG_ALBUM_ART | tessFrame::ALBUM_ART_PLAYING | 4, {'<', 'h', '>'});
    EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Type:image/bmp\r\nContent-Length:3\r\n\r\nBM1",
              songFeeds::streamArt(1, false));
    // These bytes look like markup, so nosniff is required to keep a browser from guessing a type
    // and showing them as a page.
    EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Type:application/octet-stream\r\nX-Content-Type-Options:nosniff\r\n"
              "Content-Length:3\r\n\r\n<h>",
              songFeeds::streamArt(1, true));
}

TEST_F(StreamPages, StatusPageRowsEscapeTheSourceTexts) {
    ASSERT_TRUE(start({{"content-type", "audio/mpeg"},
                       {"icy-br", "128"},
                       {"icy-name", "A<b>&\"n\""},
                       {"icy-genre", "<i>"},
                       {"icy-url", "javascript:alert(1)"},
                       {"icy-irc", "#chan\"><x>"},
                       {"icy-icq", "0"},
                       {"icy-aim", "N/A"}}));
    // The title arrives separately from the headers, so its escaping needs its own markup.
    m_stream->setTitle("T<script>", "");
    const std::string page = statusPages::streamStatusPage(1, false, everybody);
    // Each text must be found or be absent anywhere in the page. The two absent tags catch a raw
    // copy in any row, even when the escaped copy is also there.
    struct Case {
        const char *text;
        bool present;
    } cases[] = {
        {"Server is currently up and private", true},
        {"Stream is up at 128 kbps with 0 of 32 listeners</b>", true},
        {"Stream Name: </td><td><b>A&lt;b&gt;&amp;&quot;n&quot;</b>", true},
        {"Stream Genre: </td><td><b>&lt;i&gt;</b>", true},
        {"href=\"http://javascript:alert(1)\"", true},                  // not a script link
        {"Stream IRC: </td><td><b>#chan&quot;&gt;&lt;x&gt;</b>", true}, // no irc:// prefix: text only
        {"Stream ICQ", false},                                          // "0"
        {"<a href=\"currentsong?sid=1\">T&lt;script&gt;</a>", true},
        {"<script>", false},
        {"<x>", false},
    };
    // The whole page is printed with a failing text, since the text alone doesn't show what was
    // written instead.
    for (const Case &c : cases)
        EXPECT_EQ(c.present, page.find(c.text) != std::string::npos) << c.text << "\n" << page;
    // The 32 and 128 match the listener limit and bitrate in the status row above. The title must
    // be escaped here too. No line of the test sets 32, so a changed default would show up in both
    // places.
    EXPECT_NE(std::string::npos, statusPages::summaryLine(1, false).find("<html><body>0,1,0,32,0,128,T&lt;script&gt;"));
}

} // namespace
