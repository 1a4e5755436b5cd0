/*
 * Answers requests for what a stream is playing, in forms meant for players and scripts. The song
 * functions take the stream's details through snapshotOf, build their text by appending to a
 * string, and hand it with a fixed head to pageAnswer. The history functions read nothing when
 * listed is false, while the coming, current and next titles depend on a connected source. Album
 * art borrows the stream object itself and must give it back, and the two Flash answers come from
 * the configuration alone.
 */
#include "listener/pages/songFeeds.h"

#include <vector>

#include "config/config.h"
#include "config/responseTexts.h"
#include "listener/pages/pageAnswer.h"
#include "stream/streamData.h"
#include "stream/streamInfo.h"
#include "util/jsonText.h"
#include "util/stringUtil.h"
#include "util/xmlTree.h"

namespace songFeeds {

namespace {

// The heads stop after a header line, without the blank line that ends an HTTP header block. Code
// that sends one without pageAnswer has to add that line itself, as currentSong does for its empty
// answer.
const char xmlHead[] = "HTTP/1.1 200 OK\r\nContent-Type:text/xml\r\n";
const char jsonHead[] = "HTTP/1.1 200 OK\r\nContent-Type:application/json;charset=utf-8\r\n";
const char textHead[] = "HTTP/1.1 200 OK\r\nContent-Type:text/plain;charset=utf-8\r\nConnection:close\r\n";
const char xmlDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>";

// Keeps both records of one getStreamInfo call together, so the connected flag and the titles come
// from the same read.
struct snapshot {
    streamData::streamInfo info;
    streamData::streamExtraInfo extra;
};

snapshot snapshotOf(std::size_t sid) {
    snapshot s;
    streamData::getStreamInfo(static_cast<streamData::streamID_t>(sid), s.info, s.extra);
    return s;
}

// Without a connected source the list is empty, whatever titles the record still holds; both
// next-song forms then send an empty list with status 200.
std::vector<std::string> comingTitles(std::size_t sid) {
    const snapshot s = snapshotOf(sid);
    return s.extra.m_sourceConnected ? s.info.m_nextSongs : std::vector<std::string>();
}

} // namespace

std::string playedXML(std::size_t sid, bool listed, bool gzipAccepted) {
    std::string body = std::string(xmlDeclaration) + "<CORVALUNESERVER><SONGHISTORY>";
    // The loop runs over a member of a temporary snapshot. Naming the member directly keeps the
    // whole temporary alive until the loop ends; reaching it through a function that returns a
    // reference would not do so before C++23.
    if (listed)
        for (const streamData::songHistoryEntry &entry : snapshotOf(sid).info.m_songHistory)
            body += "<SONG><PLAYEDAT>" + tosLong(static_cast<long>(entry.m_startTime)) + "</PLAYEDAT><TITLE>" +
                    escapeXML(entry.m_title) + "</TITLE></SONG>";
    return pageAnswer::withBody(xmlHead, body + "</SONGHISTORY></CORVALUNESERVER>", gzipAccepted);
}

std::string playedJSON(std::size_t sid, bool listed, const std::string &callback, bool gzipAccepted) {
    // Doubles as the separator test: while it is empty no comma is written, so two songs give two
    // objects with one comma between them and no songs give "[]".
    std::string items;
    if (listed)
        for (const streamData::songHistoryEntry &entry : snapshotOf(sid).info.m_songHistory)
            items += (items.empty() ? "" : ",") + std::string("{\"playedat\":") +
                     tosLong(static_cast<long>(entry.m_startTime)) + ",\"title\":\"" + escapeJSON(entry.m_title) +
                     "\"}";
    return pageAnswer::withBody(jsonHead, pageAnswer::jsonpWrapped(callback, "[" + items + "]"), gzipAccepted);
}

std::string nextSongsXML(std::size_t sid, bool gzipAccepted) {
    std::string body = std::string(xmlDeclaration) + "<CORVALUNESERVER><NEXTSONGS>";
    std::size_t seq = 1;
    for (const std::string &title : comingTitles(sid))
        body += "<TITLE seq=\"" + tosUnsignedLong(seq++) + "\">" + escapeXML(title) + "</TITLE>";
    return pageAnswer::withBody(xmlHead, body + "</NEXTSONGS></CORVALUNESERVER>", gzipAccepted);
}

std::string nextSongsJSON(std::size_t sid, const std::string &callback, bool gzipAccepted) {
    std::string items;
    for (const std::string &title : comingTitles(sid))
        items += (items.empty() ? "" : ",") + std::string("{\"title\":\"") + escapeJSON(title) + "\"}";
    return pageAnswer::withBody(jsonHead, pageAnswer::jsonpWrapped(callback, "[" + items + "]"), gzipAccepted);
}

std::string currentSong(std::size_t sid, bool next, bool gzipAccepted) {
    const snapshot s = snapshotOf(sid);
    // The blank line closes the header block, so a stream without a source gives a 200 answer with
    // an empty body, not an error.
    if (!s.extra.m_sourceConnected)
        return std::string(textHead) + "\r\n";
    return pageAnswer::withBody(textHead, next ? s.info.m_nextSong : s.info.m_currentSong, gzipAccepted);
}

std::string artContentType(int code) {
    static const char *const types[] = {"image/jpeg", "image/png", "image/bmp", "image/gif"};
    // The range test must match the number of entries in types, since the code is used directly as
    // the index: 1 gives image/png, while -1 and 4 give "".
    return code >= 0 && code < 4 ? types[code] : "";
}

std::string streamArt(std::size_t sid, bool playing) {
    std::vector<uint8_t> bytes;
    int code = 0;
    streamData *stream = streamData::accessStream(static_cast<streamData::streamID_t>(sid));
    // An unknown stream leaves bytes empty, and the answer is then a 200 with neither a
    // Content-Type nor a body.
    if (stream) {
        try {
            if (playing)
                stream->getPlayingArt(bytes, code);
            else
                stream->getStreamArt(bytes, code);
        } catch (...) {
            // Each successful accessStream needs exactly one releaseStream, so the stream is given
            // back here before the exception goes on to the caller.
            streamData::releaseStream("", stream);
            throw;
        }
        streamData::releaseStream("", stream);
    }
    std::string head = "HTTP/1.1 200 OK\r\n";
    if (!bytes.empty()) {
        const std::string type = artContentType(code);
        // The source picks the code: unknown art is sent as opaque bytes that a browser may not sniff as a page.
        head += type.empty() ? "Content-Type:application/octet-stream\r\nX-Content-Type-Options:nosniff\r\n"
                             : "Content-Type:" + type + "\r\n";
    }
    return pageAnswer::withPlainBody(head, std::string(bytes.begin(), bytes.end()));
}

std::string flashPlayer(bool gzipAccepted) {
    const std::string player = gConfig.flashPlayerFile();
    if (player.empty())
        return responseTexts::notFoundResponse;
    // Stays empty when the client does not accept gzip or the configuration holds no compressed
    // form. The Content-Encoding header and the choice of body both test this one string, so they
    // cannot disagree.
    const std::string zipped = gzipAccepted ? gConfig.flashPlayerFileGzip() : std::string();
    const std::string head = std::string("HTTP/1.1 200 OK\r\nContent-Type:application/x-shockwave-flash\r\n") +
                             (zipped.empty() ? "" : "Content-Encoding:gzip\r\n");
    return pageAnswer::withPlainBody(head, zipped.empty() ? player : zipped);
}

std::string crossDomainPolicy(bool gzipAccepted) {
    // Unlike the player file, an empty policy has no not-found branch and goes out as an empty
    // body.
    const std::string policy = gConfig.getCrossDomainPolicy();
    const std::string zipped = gzipAccepted ? gConfig.getCrossDomainPolicyGzip() : std::string();
    const std::string head =
        std::string("HTTP/1.1 200 OK\r\nContent-Type:text/x-cross-domain-policy\r\nConnection:close\r\n") +
        (zipped.empty() ? "" : "Content-Encoding:gzip\r\n");
    return pageAnswer::withPlainBody(head, zipped.empty() ? policy : zipped);
}

} // namespace songFeeds
