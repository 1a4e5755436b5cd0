// The administration's machine-readable feeds and the artwork download: each builds its whole answer from a copy
// of the facts and hands it to sendBuffer.
#include "admin/protocol_admincgi.h"

#include "admin/artwork.h"
#include "admin/feeds/bandwidthPage.h"
#include "admin/feeds/serverFeeds.h"
#include "admin/feeds/statsFeed.h"
#include "admin/pages/pageFrame.h"

// Answers administration requests for statistics, YP status, bandwidth and artwork, each in a
// single step with no state kept between calls. The feeds run as a pipeline: gather the facts,
// render them as XML or JSON, then wrap the text according to whether the request accepts gzip.
// Both forms of a feed start from the same gather call, so a change there reaches both.
timeSliceResult protocol_admincgi::sendStatsXML(streamID_t sid, int page, bool ipOnly) {
    page = statsFeed::normalisePage(page);
    return sendBuffer(statsFeed::xmlAnswer(statsFeed::gather(sid, page), page, ipOnly, m_request.gzipAccepted()));
}

timeSliceResult protocol_admincgi::sendStatsJSON(streamID_t sid, int page, bool ipOnly, const std::string &callback) {
    // Normalise before gathering: gather and jsonAnswer must get the same page value, or the facts
    // collected may not fit the page rendered.
    page = statsFeed::normalisePage(page);
    return sendBuffer(
        statsFeed::jsonAnswer(statsFeed::gather(sid, page), page, ipOnly, callback, m_request.gzipAccepted()));
}

timeSliceResult protocol_admincgi::sendYPStatusXML() {
    return sendBuffer(
        serverFeeds::xmlAnswer(serverFeeds::ypStatusXML(serverFeeds::gatherYP()), m_request.gzipAccepted()));
}

timeSliceResult protocol_admincgi::sendYPStatusJSON(const std::string &callback) {
    return sendBuffer(serverFeeds::jsonAnswer(serverFeeds::ypStatusJSON(serverFeeds::gatherYP()), callback,
                                              m_request.gzipAccepted()));
}

timeSliceResult protocol_admincgi::sendBandwidthXML() {
    return sendBuffer(
        serverFeeds::xmlAnswer(serverFeeds::bandwidthXML(serverFeeds::gatherBandwidth()), m_request.gzipAccepted()));
}

timeSliceResult protocol_admincgi::sendBandwidthJSON(const std::string &callback) {
    return sendBuffer(serverFeeds::jsonAnswer(serverFeeds::bandwidthJSON(serverFeeds::gatherBandwidth()), callback,
                                              m_request.gzipAccepted()));
}

// Takes no gzip flag from the request, unlike the feeds.
timeSliceResult protocol_admincgi::sendArtwork(streamID_t sid, bool playing) {
    return sendBuffer(artwork::answer(sid, playing));
}

// The stream id is ignored because gatherBandwidth takes none; the page draws on the same figures
// as the two bandwidth feeds.
timeSliceResult protocol_admincgi::sendBandwidthPage(streamID_t, int refresh) {
    return sendBuffer(adminPage::envelope(bandwidthPage::body(serverFeeds::gatherBandwidth(), refresh),
                                          m_request.gzipAccepted(), adminPage::lengthLine::withBlank));
}
