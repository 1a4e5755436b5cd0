// The front door's pages, feeds, playlists, resources and setup-mode answers: the member functions of
// protocol_HTTPStyle that gather what a request asks for and hand it to the generators of listener/pages/.
#include "listener/protocol_HTTPStyle.h"

#include <ctime>

#include "config/config.h"
#include "config/versionInfo.h"
#include "runtime/logger.h"
#include "listener/pages/pageParts.h"
#include "listener/pages/playlists.h"
#include "listener/pages/resourceAnswers.h"
#include "listener/pages/setupPages.h"
#include "listener/pages/songFeeds.h"
#include "listener/pages/statsFeeds.h"
#include "listener/pages/statusPages.h"
#include "stream/streamData.h"
#include "stream/streamInfo.h"
#include "util/globalUtils.h"
#include "util/socketOps.h"
#include "util/stringUtil.h"

using namespace requestDispatch;

namespace {

// A complete answer with no body: the blank line at its end closes the header block, so it can be
// handed to sendMessageAndClose as it stands. Playlist and setup requests share it.
const char forbiddenText[] = "HTTP/1.1 403 Service Forbidden\r\nConnection:close\r\n\r\n";

struct snapshot {
    streamData::streamInfo info;
    streamData::streamExtraInfo extra;
};

// Gathers both halves of a stream's details in one call and returns them by value, so a caller
// works on its own copy. Callers test the fields themselves, such as an empty m_streamURL, rather
// than a success result.
snapshot snapshotOf(std::size_t sid) {
    snapshot s;
    streamData::getStreamInfo(static_cast<streamData::streamID_t>(sid), s.info, s.extra);
    return s;
}

bool hasWebScheme(const std::string &url) {
    const std::string head = stringUtil::toLower(url.substr(0, 8));
    return head.compare(0, 7, "http://") == 0 || head.compare(0, 8, "https://") == 0;
}

} // namespace

bool protocol_HTTPStyle::jsonWanted() const { return mapGetBool(m_request.queryParams, "json", false); }

// The choice itself is made by playlists::playlistHost from the same four values that are logged
// here. The two addresses passed in go through logSafeText so that they cannot put control bytes
// in the log.
std::string protocol_HTTPStyle::getPlaylistHost(bool streamPublic, const std::string &directoryAddress,
                                                const std::string &requestHost) const {
    if (debug()) {
        BRQ_logger::logger::log(BRQ_logger::makeDebugMessage(
            m_logPrefix + "streamPublic: " + (streamPublic ? "1" : "0") +
            " publicIP: " + httpRequest::logSafeText(directoryAddress) +
            " hostIP: " + httpRequest::logSafeText(requestHost) + " clientAddr: " + publicHost()));
    }
    return playlists::playlistHost(streamPublic, directoryAddress, requestHost, publicHost());
}

// A configured hidden-stats answer takes precedence; only when that is empty is the client
// redirected. With noSid the setting is looked up under 0, the server-wide entry, whatever sid
// holds.
timeSliceResult protocol_HTTPStyle::sendStreamNotAvailable(std::size_t sid, bool noSid, bool statsRequest) {
    const snapshot s = snapshotOf(sid);
    const bool gzip = m_request.gzipAccepted();
    const std::string hidden =
        gConfig.hiddenStatsResponse(noSid ? 0 : sid, statsRequest, !s.info.m_streamURL.empty(), gzip);
    if (!hidden.empty()) {
        return sendMessageAndClose(hidden);
    }
    // lastId is used only when exactly one stream is active, as it then names that stream: with
    // only stream 3 running, the client goes to /index.html?sid=3. With none or several there is
    // no single choice, so the plain index is used.
    int lastId = 0;
    if (streamData::totalActiveStreams(lastId) == 1) {
        return redirect("/index.html?sid=" + tos(lastId));
    }
    return redirect("/index.html");
}

// Only the value "all" withholds the page here; other values of the setting go on to the
// generator. The access check is passed as a callable, so the generator can ask about any stream
// id it comes to.
timeSliceResult protocol_HTTPStyle::sendStreamStatusPage(std::size_t sid) {
    if (gConfig.streamHideStats(sid) == "all") {
        return sendStreamNotAvailable(sid, false, false);
    }
    return sendMessageAndClose(statusPages::streamStatusPage(
        sid, m_request.gzipAccepted(), [this](std::size_t id) { return isClientAllowed(id, "", false); }));
}

// The same rule as for a single stream, but asked of entry 0, and the fallback is told that no
// stream was named.
timeSliceResult protocol_HTTPStyle::sendServerSummaryPage(bool forced) {
    if (gConfig.streamHideStats(0) == "all") {
        return sendStreamNotAvailable(0, true, false);
    }
    return sendMessageAndClose(statusPages::serverSummaryPage(
        forced, m_request.gzipAccepted(), [this](std::size_t id) { return isClientAllowed(id, "", false); }));
}

timeSliceResult protocol_HTTPStyle::sendPlayedHTML(std::size_t sid) {
    return sendMessageAndClose(statusPages::playedPage(
        sid, m_request.gzipAccepted(), [this](std::size_t id) { return isClientAllowed(id, "", false); }));
}

// An authorised caller skips the client check altogether. A client that fails it is not refused
// here: the outcome goes to the generator, which shapes the answer.
timeSliceResult protocol_HTTPStyle::sendPlayedXML(std::size_t sid, bool authorised) {
    const bool listed = authorised || isClientAllowed(sid, "", false);
    return sendMessageAndClose(songFeeds::playedXML(sid, listed, m_request.gzipAccepted()));
}

timeSliceResult protocol_HTTPStyle::sendPlayedJSON(std::size_t sid, bool authorised, const std::string &callback) {
    const bool listed = authorised || isClientAllowed(sid, "", false);
    return sendMessageAndClose(songFeeds::playedJSON(sid, listed, callback, m_request.gzipAccepted()));
}

timeSliceResult protocol_HTTPStyle::redirectToStreamUrl(std::size_t sid) {
    const std::string url = snapshotOf(sid).info.m_streamURL;
    // Only a web address is followed; anything else (a script scheme from a source) becomes a host name.
    const std::string target = url.empty() ? pageParts::productSite : hasWebScheme(url) ? url : "http://" + url;
    return redirect(target);
}

// Every case but the stats pair answers within this call. Those two may leave the connection in a
// waiting state, so the returned result must be passed on to the runner. A route not listed closes
// the connection without an answer.
timeSliceResult protocol_HTTPStyle::sendGatedPage(route r, bool passOk) {
    const std::size_t sid = m_selection.sid;
    const bool gzip = m_request.gzipAccepted();
    const std::string callback = mapGet(m_request.queryParams, "callback", "");
    switch (r) {
    case route::currentSong:
    case route::nextSong:
        return sendMessageAndClose(songFeeds::currentSong(sid, r == route::nextSong, gzip));
    case route::nextSongs:
        return sendMessageAndClose(jsonWanted() ? songFeeds::nextSongsJSON(sid, callback, gzip)
                                                : songFeeds::nextSongsXML(sid, gzip));
    case route::streamArt:
        // One route serves both kinds of art, so the request path tells them apart.
        return sendMessageAndClose(songFeeds::streamArt(sid, m_request.path == "/playingart"));
    case route::stats:
    case route::statistics:
        return sendStatsFeed(r, passOk);
    case route::summaryLine:
        return sendMessageAndClose(statusPages::summaryLine(sid, gzip));
    default:
        return closeWithoutAnswer();
    }
}

timeSliceResult protocol_HTTPStyle::sendStatsFeed(route r, bool passOk) {
    // Route and password outcome are kept in members because the answer may be built in a later
    // step, after this call's arguments are gone.
    m_feedRoute = r;
    m_feedPassOk = passOk;
    // Source names are looked up only if the setting is on and the password was right; otherwise
    // the feed is answered at once with an empty name map.
    if (!gConfig.namelookups() || !passOk) {
        return answerStatsFeed();
    }
    for (const std::string &address : statsFeeds::directSourceAddresses(m_selection.sid, r == route::statistics)) {
        m_sourceLookups.emplace_back(address, hostResolver::reverse(address));
    }
    // One deadline covers all the lookups together, however many there are. The steady clock keeps
    // it unaffected by changes to the system time.
    m_lookupUntil = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // The state is set before the direct call, so if that call returns a wait, the runner resumes
    // there. With no addresses to look up, the call answers immediately.
    m_state = &protocol_HTTPStyle::state_WaitForSourceNames;
    return state_WaitForSourceNames();
}

// A timed wait on no socket, so the runner serves everybody else meanwhile; names not in by then are left out.
timeSliceResult protocol_HTTPStyle::state_WaitForSourceNames() {
    bool allDone = true;
    for (const auto &lookup : m_sourceLookups) {
        allDone = allDone && lookup.second->done.load();
    }
    // An empty list leaves allDone true. Otherwise a single unfinished lookup holds the answer
    // back, but only until the deadline.
    if (allDone || std::chrono::steady_clock::now() >= m_lookupUntil) {
        return answerStatsFeed();
    }
    timeSliceResult wait;
    // Polls every 20 milliseconds, so about a hundred looks at most fit into the two seconds.
    wait.timeoutUsec = 20000;
    return wait;
}

timeSliceResult protocol_HTTPStyle::answerStatsFeed() {
    statsFeeds::sourceNameMap names;
    for (const auto &lookup : m_sourceLookups) {
        // The result is read only once done is seen set, because an unfinished lookup may still be
        // writing it. Addresses without a finished lookup get no entry in the map.
        if (lookup.second->done.load()) {
            names[lookup.first] = lookup.second->result;
        }
    }
    // Cleared only after the finished names have been copied out above.
    m_sourceLookups.clear();
    const bool gzip = m_request.gzipAccepted();
    const std::string callback = mapGet(m_request.queryParams, "callback", "");
    // The statistics answer takes no stream id, while the stats answer is tied to the selected
    // stream and its path.
    if (m_feedRoute == route::statistics) {
        return sendMessageAndClose(statsFeeds::statisticsAnswer(m_feedPassOk, jsonWanted(), callback, gzip, names));
    }
    return sendMessageAndClose(statsFeeds::statsAnswer(m_selection.sid, m_selection.streamPath, m_feedPassOk,
                                                       jsonWanted(), callback, gzip, names));
}

timeSliceResult protocol_HTTPStyle::sendResource(route r) {
    const bool gzip = m_request.gzipAccepted();
    // Empty when the client sent no such header. Only the icon and the style sheet take it, along
    // with the current time.
    const std::string since = mapGet(m_request.headers, "if-modified-since", "");
    switch (r) {
    case route::robots:
        return sendMessageAndClose(resourceAnswers::robots(gzip));
    case route::favicon:
        return sendMessageAndClose(resourceAnswers::favicon(gzip, since, ::time(nullptr)));
    case route::indexCss:
        return sendMessageAndClose(resourceAnswers::styleSheet(gzip, since, ::time(nullptr)));
    case route::crossDomain:
        return sendMessageAndClose(songFeeds::crossDomainPolicy(gzip));
    case route::flashPlayer:
        return sendMessageAndClose(songFeeds::flashPlayer(gzip));
    default:
        return closeWithoutAnswer();
    }
}

timeSliceResult protocol_HTTPStyle::sendPlaylist(route r) {
    const std::size_t sid = m_selection.sid;
    // Checked before any stream details are gathered, so a refused client gets the bare 403 and
    // nothing about the stream.
    if (!isClientAllowed(sid, "", false)) {
        return sendMessageAndClose(forbiddenText);
    }
    const snapshot s = snapshotOf(sid);
    playlists::target t;
    t.sid = sid;
    t.name = s.info.m_streamName;
    t.host = getPlaylistHost(s.info.m_streamPublic, s.info.m_ypPublicIP, m_host);
    t.port = publicPort.load();
    t.path = m_selection.streamPath;
    t.qxv = streamData::getContentType(static_cast<streamData::streamID_t>(sid)) == "video/qxv";
    t.streamUrl = s.info.m_streamURL;
    // The single backup server goes first and the list follows in its own order. It is added
    // without a test, so the first entry can be an empty string.
    t.backups.push_back(s.info.m_ypBackupServer);
    t.backups.insert(t.backups.end(), s.info.m_ypBackupServers.begin(), s.info.m_ypBackupServers.end());
    // Any route other than the four tested below gets the pls form.
    playlists::format f = playlists::format::pls;
    if (r == route::listenM3u) {
        f = playlists::format::m3u;
    } else if (r == route::listenAsx) {
        f = playlists::format::asx;
    } else if (r == route::listenQtl) {
        f = playlists::format::qtl;
    } else if (r == route::listenXspf) {
        f = playlists::format::xspf;
    }
    return sendMessageAndClose(playlists::answer(f, t, m_request.gzipAccepted()));
}

// The request headers are judged against the address and port this connection arrived on, taken
// from the socket itself rather than from anything the client says.
bool protocol_HTTPStyle::setupRequestAllowed() const {
    std::string localAddress;
    int localPort = 0;
    try {
        socketOps::getsocknameTHROW(m_socket.get(), localAddress, localPort);
    } catch (const std::exception &) {
        localAddress.clear(); // only loopback names pass then
    }
    return setupPages::requestAllowed(m_request.headers, localAddress, localPort);
}

timeSliceResult protocol_HTTPStyle::sendSetupPage(route r) {
    // This check stands ahead of the switch so that no setup route, including those that write the
    // configuration or set the kill flag, runs for a refused request.
    if (!setupRequestAllowed()) {
        BRQ_logger::logger::log(
            BRQ_logger::makeWarnMessage(m_logPrefix + "Setup request refused: Host [" +
                                        httpRequest::logSafeText(mapGet(m_request.headers, "host", "")) + "] Origin [" +
                                        httpRequest::logSafeText(mapGet(m_request.headers, "origin", "")) + "]"));
        return sendMessageAndClose(forbiddenText);
    }
    const bool gzip = m_request.gzipAccepted();
    switch (r) {
    case route::setupRunServer:
    case route::setupExit: {
        // The answer is queued before the flag is set; the main thread acts on the flag within a second.
        const timeSliceResult result = sendMessageAndClose(setupPages::emptyOkResponse);
        setKillFlag(r == route::setupRunServer ? 2 : 1);
        return result;
    }
    case route::setupConfig:
        // Works from postBody, so the request body must have been read before this route is
        // dispatched.
        return sendMessageAndClose(setupPages::writeConfiguration(m_request.postBody));
    case route::setupConfigs:
        return sendMessageAndClose(setupPages::configDownload(m_request.queryParams, gzip));
    case route::setupCollapseIcon:
    case route::setupExpandIcon:
        return sendMessageAndClose(resourceAnswers::setupImage(r == route::setupExpandIcon));
    case route::setupBuilder:
    case route::setupPage:
        return sendMessageAndClose(setupPages::framePage(r == route::setupBuilder, gzip));
    case route::setupFiles: {
        // The folder is worked out from the referring page as well as the path. An empty result
        // means the path is no setup file, and the request is then handled as one for a stream.
        const std::string folder = setupPages::folderFor(mapGet(m_request.headers, "referer", ""), m_request.path);
        if (folder.empty()) {
            return streamRequest();
        }
        return sendMessageAndClose(setupPages::folderFile(folder, m_request.path, gzip));
    }
    default:
        return closeWithoutAnswer();
    }
}
