// The dispatcher state of the front door: the member functions of protocol_HTTPStyle that act on the decisions of
// requestDispatch.
#include "listener/protocol_HTTPStyle.h"

#include "access/banList.h"
#include "access/ripList.h"
#include "config/basicTokens.h"
#include "config/config.h"
#include "config/responseTexts.h"
#include "listener/adminHandoff.h"
#include "listener/protocol_corvalune1Client.h"
#include "listener/protocol_corvalune2Client.h"
#include "listener/requestDispatch.h"
#include "net/microServer.h"
#include "net/threadedRunner.h"
#include "runtime/logger.h"
#include "stream/streamData.h"
#include "util/globalUtils.h"
#include "util/stringUtil.h"

using namespace requestDispatch;

namespace {

// Does not ask the debug setting itself: callers check it first, which also saves building the
// text for nothing.
void logDebug(const std::string &text) { BRQ_logger::logger::log(BRQ_logger::makeDebugMessage(text)); }

} // namespace

// The order matters. logHeaders() sets m_host, parseRequestLine() fills the path and the query
// parameters that selectStream() reads, and the agent check needs both the selected stream, for
// its relay setting, and m_userAgent. Only then is a route looked up.
timeSliceResult protocol_HTTPStyle::state_DetermineAction() {
    logHeaders();
    const std::string query = httpRequest::parseRequestLine(m_requestLine, m_request, m_logPrefix);
    if (debug()) {
        logDebug(m_logPrefix + "HTTP Request [" + httpRequest::logSafeText(m_request.method) + "]");
        logDebug(m_logPrefix + "HTTP Url [" + httpRequest::logSafeText(m_request.path) + "]");
        if (!query.empty()) {
            logDebug(m_logPrefix + "HTTP Query [" + httpRequest::logSafeText(query) + "]");
        }
        logDebug(m_logPrefix + "HTTP Protocol [" + httpRequest::logSafeText(m_request.protocolName) + "]");
        logDebug(m_logPrefix + "HTTP Version [" + httpRequest::logSafeText(m_request.version) + "]");
    }
    httpRequest::parseAcceptEncoding(m_request);
    selectStream();
    m_userAgent = stringUtil::toLower(mapGet(m_request.headers, "user-agent", ""));
    // Comes before the routing, so an unwanted agent is refused on every path, the administration
    // and setup included. The answer goes through holdThenSend() because isUnwantedAgent() has
    // just noted the refusal in m_hold.
    if (isUnwantedAgent()) {
        return holdThenSend(forbiddenResponse);
    }
    return runRoute(lookupPath(m_request.path, m_request.method, m_acceptFlags));
}

// Needed with debugging off too: this loop is also where m_host is set.
void protocol_HTTPStyle::logHeaders() {
    const bool on = debug();
    for (const auto &header : m_request.headers) {
        if (on) {
            // Credentials stay out of the log. The comparison works for any spelling the client
            // used, as storeHeaderLine() stores keys in lower case.
            const std::string value = header.first == "authorization" ? "***" : httpRequest::logSafeText(header.second);
            logDebug(m_logPrefix + "HTTP Header [" + httpRequest::logSafeText(header.first) + ":" + value + "]");
        }
        if (header.first == "host") {
            // "example.org:8000" gives "example.org"; without a colon find() returns npos and
            // substr() keeps the whole value.
            m_host = header.second.substr(0, header.second.find(':'));
        }
    }
}

// Two sources name a stream: the sid parameter and the path in sp, whose id stays 0 when sp is
// missing. requestDispatch::selectStream() settles between them, and the configured URL path is
// applied only if the resulting stream has a configuration.
void protocol_HTTPStyle::selectStream() {
    const std::string sp = spPath(m_request.queryParams);
    std::size_t spId = 0;
    if (!sp.empty()) {
        bool noSlash = false;
        spId = streamData::getStreamIdFromPath(sp, noSlash);
    }
    m_selection = requestDispatch::selectStream(querySid(m_request.queryParams), spId);
    config::streamConfig configured;
    if (gConfig.findStreamConfig(m_selection.sid, true, configured)) {
        applyConfiguredPath(m_selection, configured.m_urlPath);
    }
}

bool protocol_HTTPStyle::isUnwantedAgent() {
    const std::size_t sid = m_selection.sid;
    // The stream's own setting wins as soon as it is set, even when it is false and the
    // server-wide one is true.
    const bool relayAllowed =
        gConfig.streamallowrelay_isSet(sid) ? gConfig.streamallowrelay(sid) : gConfig.allowrelay();
    const agentRefusal refusal = refuseAgent(m_userAgent, relayAllowed);
    if (refusal == agentRefusal::none) {
        return false;
    }
    const std::string what =
        refusal == agentRefusal::relayNotAllowed ? "Relay not allowed" : "Stream savers not allowed";
    // This call is needed even when no line is logged: it sets when the caller's 403 is due. With
    // alwaysHold false a first refusal is answered at once, and only a peer that was answered
    // within the last second waits.
    if (noteRefusal(m_logPrefix, what, &BRQ_logger::makeInfoMessage, false)) {
        BRQ_logger::logger::log(BRQ_logger::makeInfoMessage(m_logPrefix + what + "."));
    }
    return true;
}

// The arguments of gatedPage() carry the access rule of each page: the gate that decides on
// hiding, the password kind (1 accepts the admin password only, as for statistics) and whether a
// stream must be selected. The switch has no default, so a route without a case falls through to
// closing the connection.
timeSliceResult protocol_HTTPStyle::runRoute(route r) {
    switch (r) {
    case route::statusPage:
        return statusPage();
    case route::songHistory:
        return songHistory();
    case route::currentSong:
    case route::nextSong:
    case route::nextSongs:
        return gatedPage(r, gate::all, 0, false);
    case route::streamArt:
        return gatedPage(r, gate::all, 0, true);
    case route::stats:
        return gatedPage(r, gate::stats, 0, true);
    case route::statistics:
        return gatedPage(r, gate::stats, 1, false);
    case route::summaryLine:
        return summaryLine();
    case route::redirectToIndex:
        return redirect("/index.html");
    case route::streamRequest:
        return streamRequest();
    case route::adminCgi:
        return handOverToAdministration();
    case route::home:
        return m_selection.noSid ? sendServerSummaryPage(false) : redirectToStreamUrl(m_selection.sid);
    case route::robots:
    case route::favicon:
    case route::indexCss:
    case route::crossDomain:
    case route::flashPlayer:
        return sendResource(r);
    case route::listenPls:
    case route::listenM3u:
    case route::listenAsx:
    case route::listenQtl:
    case route::listenXspf:
        return sendPlaylist(r);
    case route::setupRunServer:
    case route::setupExit:
    case route::setupConfig:
    case route::setupConfigs:
    case route::setupCollapseIcon:
    case route::setupExpandIcon:
    case route::setupBuilder:
    case route::setupPage:
    case route::setupFiles:
        return sendSetupPage(r);
    }
    return closeWithoutAnswer();
}

// Without a selected stream the number of active streams decides. If just stream 4 is active, a
// querySid of 0 gets the summary and any other value is redirected to "/index.html?sid=4"; with
// none or several active the summary is sent unforced.
timeSliceResult protocol_HTTPStyle::statusPage() {
    if (!m_selection.noSid) {
        return sendStreamStatusPage(m_selection.sid);
    }
    int lastId = 0;
    if (streamData::totalActiveStreams(lastId) == 1) {
        // Forced, because an unforced summary of a single stream is itself only a redirect.
        return m_selection.querySid == 0 ? sendServerSummaryPage(true) : redirect("/index.html?sid=" + tos(lastId));
    }
    return sendServerSummaryPage(false);
}

timeSliceResult protocol_HTTPStyle::songHistory() {
    // A history length of 0 means there is nothing to list, so the client is sent to the stream's
    // status page.
    if (!m_selection.noSid && gConfig.streamSongHistory(m_selection.sid) == 0) {
        return redirect("/index.html?sid=" + tosUnsignedLong(m_selection.sid));
    }
    if (m_selection.noSid) {
        // The stream is taken from the path instead. This must come before hideSetting(), which
        // reads m_selection.
        bool noSlash = false;
        m_selection.sid = streamData::getStreamIdFromPath(m_request.path, noSlash);
        m_selection.noSid = false;
    }
    const bool hide = isHidden(gate::all, hideSetting());
    const std::string type = mapGet(m_request.queryParams, "type", "");
    bool adminAuthorised = false;
    bool passOk = false;
    // With hide off this is always false, yet the page is still served: the refusal below needs
    // both hide and a missing authorisation. The XML and JSON forms are told the result.
    bool authorised = isAuthorisedForStats(m_selection.sid, 0, adminAuthorised, hide, passOk);
    // A password opens the XML and JSON forms of a hidden history, never the HTML page.
    if (hide && authorised && type != "json" && !mapGet(m_request.queryParams, "pass", "").empty()) {
        authorised = type == "xml";
    }
    if (hide && !authorised) {
        return sendStreamNotAvailable(m_selection.sid, false, false);
    }
    if (type == "xml") {
        return sendPlayedXML(m_selection.sid, authorised);
    }
    if (type == "json") {
        return sendPlayedJSON(m_selection.sid, authorised, mapGet(m_request.queryParams, "callback", ""));
    }
    return sendPlayedHTML(m_selection.sid);
}

// A hidden page opens either to the administrator's Authorization header or to a matching "pass".
// A page that needs a stream is refused without one, whatever the credentials.
timeSliceResult protocol_HTTPStyle::gatedPage(route r, gate g, int kind, bool needsSid) {
    const bool hide = isHidden(g, hideSetting());
    bool adminAuthorised = false;
    bool passOk = false;
    const bool authorised = isAuthorisedForStats(m_selection.sid, kind, adminAuthorised, hide, passOk);
    if ((hide && !adminAuthorised && !authorised) || (needsSid && m_selection.noSid)) {
        return sendStreamNotAvailable(m_selection.sid, m_selection.noSid, true);
    }
    // passOk and not authorised is passed on: it is also true for a correct password on a page
    // that is not hidden, where authorised is false.
    return sendGatedPage(r, passOk);
}

timeSliceResult protocol_HTTPStyle::summaryLine() {
    // As in songHistory(), the path names the stream when no parameter does, and the selection is
    // updated first so that gatedPage() reads the hide setting of that stream.
    if (m_selection.noSid) {
        bool noSlash = false;
        m_selection.sid = streamData::getStreamIdFromPath(m_request.path, noSlash);
        m_selection.noSid = false;
    }
    return gatedPage(route::summaryLine, gate::stats, 0, false);
}

timeSliceResult protocol_HTTPStyle::streamRequest() {
    const bool setup = (m_acceptFlags & microServer::AF_SETUP) != 0;
    // A browser opening "/" wants a page, not an endless stream: it gets the setup pages in setup
    // mode, otherwise the not-available answer.
    if (m_request.path == "/" && looksLikeBrowser(m_request.queryParams, m_userAgent)) {
        return setup ? redirect("/setup") : sendStreamNotAvailable(m_selection.sid, m_selection.noSid, false);
    }
    bool noSlash = false;
    const std::size_t pathId = streamData::getStreamIdFromPath(m_request.path, noSlash);
    // A stream named by the path wins over the selected one: path id 3 with sid=1 gives 3.
    std::size_t sid = pathId != 0 ? pathId : m_selection.sid;
    // Asked before the redirect and the hand-over, so a refused client gets neither. With log set
    // the refusal is noted, which refuseAfterPause() relies on for its pause.
    if (!isClientAllowed(sid, "", true)) {
        return refuseAfterPause();
    }
    if (noSlash && !isMetadataOrTestClient(m_userAgent)) {
        return redirect("/index.html?sid=" + tosUnsignedLong(pathId));
    }
    // Tested before chooseListener(), so without this flag no listener of either kind is created.
    if ((m_acceptFlags & microServer::AF_V1_LISTENERS) == 0) {
        return closeWithoutAnswer();
    }
    int lastId = 0;
    // With no stream in the path and only stream 4 active, sid becomes 4; with several active the
    // selection stands.
    if (pathId == 0 && streamData::totalActiveStreams(lastId) == 1) {
        sid = static_cast<std::size_t>(lastId);
    }
    return handOverToListener(sid);
}

timeSliceResult protocol_HTTPStyle::handOverToListener(std::size_t sid) {
    // The listener owns the socket from here on, also when its constructor throws.
    runnable *listener =
        chooseListener(m_acceptFlags, m_userAgent) == listenerKind::v2
            ? static_cast<runnable *>(
                  new protocol_corvalune2Client(m_socket.release(), sid, m_hostName, m_address, m_port, m_request))
            : new protocol_corvalune1Client(m_socket.release(), sid, m_hostName, m_address, m_port, m_request);
    // From here the runner drives the listener. This object has released its socket, so finishing
    // it does not close the connection.
    threadedRunner::scheduleRunnable(listener);
    return timeSliceResult::finished();
}

timeSliceResult protocol_HTTPStyle::handOverToAdministration() {
    // The socket is moved away whatever comes back, so nothing can be answered here afterwards.
    // Without an engine there is nothing to schedule and this run just ends.
    std::unique_ptr<runnable> engine = makeAdminEngine(std::move(m_socket), m_address, m_hostName, m_port, m_request);
    if (engine) {
        threadedRunner::scheduleRunnable(engine.release());
    }
    return timeSliceResult::finished();
}

timeSliceResult protocol_HTTPStyle::redirect(const std::string &target) {
    return sendMessageAndClose(httpRedirect(target, m_request.gzipAccepted() ? 1 : 0));
}

// Finishing destroys the front door, which still owns the socket, so the client sees the
// connection close without a response.
timeSliceResult protocol_HTTPStyle::closeWithoutAnswer() { return timeSliceResult::finished(); }

std::string protocol_HTTPStyle::hideSetting() const {
    // Asks for stream 0 while none is selected, so callers that take the stream from the path must
    // clear noSid first.
    return gConfig.streamHideStats(m_selection.noSid ? 0 : m_selection.sid);
}

// ---- Admission and statistics credentials.

// The name the listening socket looked up, so that refusing never waits for the resolver.
bool protocol_HTTPStyle::refusalNamesHost() const {
    // A host name equal to the address would only print the same thing twice, so it does not count
    // as a name.
    return gConfig.namelookups() && !m_hostName.empty() && m_hostName != m_address;
}

std::string protocol_HTTPStyle::refusalPrefix(std::size_t sid) const {
    // Gives "[name (address) sid=3] " or "[address sid=3] ". The name goes through logSafeText()
    // because it comes from a lookup, not from this server.
    const std::string sidText = " sid=" + tosUnsignedLong(sid) + "] ";
    if (refusalNamesHost()) {
        return "[" + httpRequest::logSafeText(m_hostName) + " (" + m_address + ")" + sidText;
    }
    return "[" + m_address + sidText;
}

std::string protocol_HTTPStyle::refusalSubject() const { return refusalNamesHost() ? "Host " : "IP "; }

std::string protocol_HTTPStyle::refusalText(std::size_t sid, const std::string &what) const {
    return refusalPrefix(sid) + refusalSubject() + what;
}

// Collects the facts, lets judgeAdmission() decide and then handles the logging. When log is false
// nothing is noted, so m_hold stays untouched and the caller must not follow up with
// refuseAfterPause().
bool protocol_HTTPStyle::isClientAllowed(std::size_t sid, const std::string &addressOverride, bool log) {
    const std::string &address = addressOverride.empty() ? m_address : addressOverride;
    // A stream without a ban file of its own is checked against list 0; stream 3 with one uses
    // list 3. The reserved list follows the same rule.
    const int banListId = gConfig.streambanfile(sid).empty() ? 0 : static_cast<int>(sid);
    const int ripListId = gConfig.streamripfile(sid).empty() ? 0 : static_cast<int>(sid);
    admissionFacts facts;
    facts.banned = banList::find(address, banListId);
    facts.reserved = ripList::find(address, ripListId);
    facts.ripOnly = gConfig.streamriponly_isSet(sid) ? gConfig.streamriponly(sid) : gConfig.riponly();
    // Always the real peer, even with an override: the override counts for the two list lookups
    // only.
    facts.loopback = isLoopbackAddress(m_address);
    switch (judgeAdmission(facts)) {
    case admission::allowed:
        return true;
    case admission::notReserved:
        // The last argument holds the answer for a second on every refusal, not just on quick
        // repeats.
        if (log && noteRefusal(refusalPrefix(sid), refusalSubject() + "not in reserved list",
                               &BRQ_logger::makeWarnMessage, true)) {
            BRQ_logger::logger::log(
                BRQ_logger::makeWarnMessage(refusalText(sid, "not in reserved list - disconnecting.")));
        }
        return false;
    case admission::banned: {
        if (!log) {
            // An administrator signed in may still fetch playlists for a banned address.
            return adminCredentialMatches(mapGet(m_request.headers, "authorization", ""), secretsFor(sid));
        }
        const bool logged = m_request.path != "/index.css";
        // For "/index.css" the level is nullptr, which suppresses the line while the refusal is
        // still noted and its answer still held.
        if (noteRefusal(refusalPrefix(sid), refusalSubject() + "in banned list",
                        logged ? &BRQ_logger::makeInfoMessage : nullptr, true)) {
            BRQ_logger::logger::log(BRQ_logger::makeInfoMessage(refusalText(sid, "in banned list - disconnecting.")));
        }
        return false;
    }
    }
    return false;
}

// An empty stream password falls back to the server-wide one, separately for source and admin: a
// stream may have its own source password and share the admin password. Tokens are fetched for id
// 0 and for the stream, so callers can match against either.
statsSecrets protocol_HTTPStyle::secretsFor(std::size_t sid) const {
    statsSecrets secrets;
    const std::string streamPassword = gConfig.streampassword(sid);
    const std::string streamAdminPassword = gConfig.streamadminpassword(sid);
    secrets.sourcePassword = streamPassword.empty() ? gConfig.password() : streamPassword;
    secrets.adminPassword = streamAdminPassword.empty() ? gConfig.adminpassword() : streamAdminPassword;
    secrets.globalSourceToken = passwordToken(0);
    secrets.globalAdminToken = adminPasswordToken(0);
    secrets.streamAdminToken = adminPasswordToken(sid);
    return secrets;
}

// The result answers only whether "pass" opens something hidden. An administrator without "pass"
// gets false, so callers that accept the Authorization header must look at adminAuthorised as
// well.
bool protocol_HTTPStyle::isAuthorisedForStats(std::size_t sid, int kind, bool &adminAuthorised, bool hide,
                                              bool &passOk) const {
    const statsSecrets secrets = secretsFor(sid);
    if (adminCredentialMatches(mapGet(m_request.headers, "authorization", ""), secrets)) {
        adminAuthorised = true;
    }
    passOk = false;
    const std::string pass = mapGet(m_request.queryParams, "pass", "");
    // Nothing hidden and no password given: no match is tried and passOk stays false.
    if (!hide && pass.empty()) {
        return false;
    }
    passOk = passMatches(pass, kind, secrets);
    // With hide off, a correct password gives false here but leaves passOk true.
    return hide && passOk;
}
