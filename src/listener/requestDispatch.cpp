#include "listener/requestDispatch.h"

#include "admin/protocol_admincgi.h"
#include "config/config.h"
#include "config/streamReload.h"
#include "frame/logger.h"
#include "listener/protocol_HTTPStyle.h"
#include "listener/protocol_corvalune1Client.h"
#include "listener/responseTexts.h"
#include "stream/banList.h"
#include "stream/microServer.h"
#include "stream/ripList.h"
#include "stream/streamData.h"
#include "stream/threadedRunner.h"
#include "util/globalUtils.h"
#include "util/stringUtil.h"

namespace requestDispatch {

const char forbiddenResponse[] = "HTTP/1.1 403 Service Forbidden\r\nConnection:close\r\n\r\n";

namespace {

// Which ports a row of the path table serves.
enum class condition {
    pub,        // public pages
    pubOrSetup, // public pages or setup mode
    setupPost,  // setup mode, method POST
    setup,      // setup mode
    any,        // every port: the setup route in setup mode, else a redirect to the index page
};

struct pathRow {
    const char *path;
    condition when;
    route to;
};

const pathRow kPathTable[] = {
    {"/robots.txt", condition::pub, route::robots},
    {"/favicon.ico", condition::pubOrSetup, route::favicon},
    {"/index.css", condition::pubOrSetup, route::indexCss},
    {"/index.html", condition::pub, route::statusPage},
    {"/crossdomain.xml", condition::pub, route::crossDomain},
    {"/corvalune.swf", condition::pub, route::flashPlayer},
    {"/played.html", condition::pub, route::songHistory},
    {"/played", condition::pub, route::songHistory},
    {"/home.html", condition::pub, route::home},
    {"/home", condition::pub, route::home},
    {"/currentsong", condition::pub, route::currentSong},
    {"/nextsong", condition::pub, route::nextSong},
    {"/nextsongs", condition::pub, route::nextSongs},
    {"/streamart", condition::pub, route::streamArt},
    {"/playingart", condition::pub, route::streamArt},
    {"/stats", condition::pub, route::stats},
    {"/statistics", condition::pub, route::statistics},
    {"/admin.cgi", condition::pub, route::adminCgi},
    {"/listen.pls", condition::pub, route::listenPls},
    {"/listen", condition::pub, route::listenPls},
    {"/listen.m3u", condition::pub, route::listenM3u},
    {"/listen.asx", condition::pub, route::listenAsx},
    {"/listen.qtl", condition::pub, route::listenQtl},
    {"/listen.xspf", condition::pub, route::listenXspf},
    {"/7.html", condition::pub, route::summaryLine},
    {"/7", condition::pub, route::summaryLine},
    {"/runserver", condition::setupPost, route::setupRunServer},
    {"/exit", condition::setupPost, route::setupExit},
    {"/config", condition::setupPost, route::setupConfig},
    {"/configs", condition::setup, route::setupConfigs},
    {"/collapse.png", condition::setup, route::setupCollapseIcon},
    {"/expand.png", condition::setup, route::setupExpandIcon},
    {"/builder", condition::any, route::setupBuilder},
    {"/setup", condition::any, route::setupPage},
};

bool rowApplies(condition when, const std::string &method, unsigned acceptFlags) {
    const bool pub = (acceptFlags & microServer::AF_PUBLIC) != 0;
    const bool setup = (acceptFlags & microServer::AF_SETUP) != 0;
    switch (when) {
    case condition::pub:
        return pub;
    case condition::pubOrSetup:
        return pub || setup;
    case condition::setupPost:
        return setup && method == "POST";
    case condition::setup:
        return setup;
    case condition::any:
        return true;
    }
    return false;
}

// A token that stands for an empty password opens nothing.
bool usableToken(const std::string &token) { return !token.empty() && token != basicToken(""); }

bool contains(const std::string &text, const char *word) { return text.find(word) != std::string::npos; }

} // namespace

route lookupPath(const std::string &path, const std::string &method, unsigned acceptFlags) {
    const bool setup = (acceptFlags & microServer::AF_SETUP) != 0;
    for (const pathRow &row : kPathTable) {
        if (path == row.path && rowApplies(row.when, method, acceptFlags)) {
            return (row.when == condition::any && !setup) ? route::redirectToIndex : row.to;
        }
    }
    return setup ? route::setupFiles : route::streamRequest;
}

long querySid(const std::map<std::string, std::string> &queryParams) {
    const auto sid = queryParams.find("sid");
    return sid == queryParams.end() ? -1 : stringUtil::stoi(sid->second);
}

std::string spPath(const std::map<std::string, std::string> &queryParams) {
    const std::string sp = mapGet(queryParams, "sp", "");
    return (sp.empty() || sp[0] == '/') ? sp : "/" + sp;
}

streamSelection selectStream(long querySidValue, std::size_t spId) {
    streamSelection selection;
    selection.querySid = querySidValue;
    const long candidate = spId != 0 ? static_cast<long>(spId) : querySidValue;
    if (candidate >= 2) {
        selection.sid = static_cast<std::size_t>(candidate);
        selection.noSid = false;
        selection.streamPath = "/stream/" + std::to_string(candidate) + "/";
    } else if (candidate == 1) {
        selection.noSid = false;
    }
    return selection;
}

void applyConfiguredPath(streamSelection &selection, const std::string &configuredPath) {
    if (!configuredPath.empty()) {
        selection.streamPath = configuredPath[0] == '/' ? configuredPath : "/" + configuredPath;
    }
}

agentRefusal refuseAgent(const std::string &lowerAgent, bool relayAllowed) {
    if (isCorvaluneAgent(lowerAgent) && !relayAllowed) {
        return agentRefusal::relayNotAllowed;
    }
    if (contains(lowerAgent, "rip") || contains(lowerAgent, "copy")) {
        return agentRefusal::streamSaver;
    }
    return agentRefusal::none;
}

admission judgeAdmission(const admissionFacts &facts) {
    if (facts.reserved || (!facts.ripOnly && !facts.banned) || facts.loopback) {
        return admission::allowed;
    }
    return facts.ripOnly ? admission::notReserved : admission::banned;
}

bool isLoopbackAddress(const std::string &address) { return address == "127.0.0.1" || address == "127.0.1.1"; }

bool isHidden(gate g, const std::string &hideSetting) {
    return hideSetting == "all" || (g == gate::stats && hideSetting == "stats");
}

bool passMatches(const std::string &pass, int kind, const statsSecrets &secrets) {
    const std::size_t colon = pass.find(':');
    const std::string given = colon == std::string::npos ? pass : pass.substr(colon + 1);
    return (kind == 0 && credentialMatchesToken(given, secrets.sourcePassword)) ||
           credentialMatchesToken(given, secrets.adminPassword) ||
           (usableToken(secrets.globalSourceToken) && credentialMatchesToken(given, secrets.globalSourceToken)) ||
           (usableToken(secrets.globalAdminToken) && credentialMatchesToken(given, secrets.globalAdminToken));
}

bool adminCredentialMatches(const std::string &authorization, const statsSecrets &secrets) {
    const std::vector<std::string> words = stringUtil::tokenize(authorization, ' ');
    if (words.size() < 2) {
        return false;
    }
    const std::string &credential = words[1];
    return (usableToken(secrets.streamAdminToken) && credentialMatchesToken(credential, secrets.streamAdminToken)) ||
           (usableToken(secrets.globalAdminToken) && credentialMatchesToken(credential, secrets.globalAdminToken));
}

bool looksLikeBrowser(const std::map<std::string, std::string> &queryParams, const std::string &lowerAgent) {
    return stringUtil::toLower(mapGet(queryParams, "icy", "")) != "http" &&
           (contains(lowerAgent, "mozilla") || contains(lowerAgent, "opera"));
}

listenerKind chooseListener(unsigned acceptFlags, const std::string &lowerAgent) {
    const bool v2Port = (acceptFlags & microServer::AF_V2_LISTENERS) != 0;
    return (v2Port && contains(lowerAgent, "tessaran/2.1") && !contains(lowerAgent, "solwenmpeg/5.5"))
               ? listenerKind::v2
               : listenerKind::v1;
}

} // namespace requestDispatch

// ---- The dispatcher state of the front door.

using namespace requestDispatch;

namespace {

void logDebug(const std::string &text) { BRQ_logger::logger::log(BRQ_logger::makeDebugMessage(text)); }

} // namespace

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
    if (isUnwantedAgent()) {
        return sendMessageAndClose(forbiddenResponse);
    }
    return runRoute(lookupPath(m_request.path, m_request.method, m_acceptFlags));
}

void protocol_HTTPStyle::logHeaders() {
    const bool on = debug();
    for (const auto &header : m_request.headers) {
        if (on) {
            const std::string value = header.first == "authorization" ? "***" : httpRequest::logSafeText(header.second);
            logDebug(m_logPrefix + "HTTP Header [" + httpRequest::logSafeText(header.first) + ":" + value + "]");
        }
        if (header.first == "host") {
            m_host = header.second.substr(0, header.second.find(':'));
        }
    }
}

void protocol_HTTPStyle::selectStream() {
    const std::string sp = spPath(m_request.queryParams);
    std::size_t spId = 0;
    if (!sp.empty()) {
        bool noSlash = false;
        spId = streamData::getStreamIdFromPath(sp, noSlash);
    }
    m_selection = requestDispatch::selectStream(querySid(m_request.queryParams), spId);
    const streamConfigMap configs = gConfig.getStreamConfigs(true);
    const auto configured = configs.find(m_selection.sid);
    if (configured != configs.end()) {
        applyConfiguredPath(m_selection, configured->second.m_urlPath);
    }
}

bool protocol_HTTPStyle::isUnwantedAgent() const {
    const std::size_t sid = m_selection.sid;
    const bool relayAllowed =
        gConfig.streamallowrelay_isSet(sid) ? gConfig.streamallowrelay(sid) : gConfig.allowrelay();
    switch (refuseAgent(m_userAgent, relayAllowed)) {
    case agentRefusal::relayNotAllowed:
        BRQ_logger::logger::log(BRQ_logger::makeInfoMessage(m_logPrefix + "Relay not allowed."));
        return true;
    case agentRefusal::streamSaver:
        BRQ_logger::logger::log(BRQ_logger::makeInfoMessage(m_logPrefix + "Stream savers not allowed."));
        return true;
    case agentRefusal::none:
        break;
    }
    return false;
}

timeSliceResult protocol_HTTPStyle::runRoute(route r) {
    switch (r) {
    case route::statusPage:
        return statusPage();
    case route::songHistory:
        return songHistory();
    case route::currentSong:
    case route::nextSong:
    case route::nextSongs:
        return gatedPage(gate::all, 0, false);
    case route::streamArt:
        return gatedPage(gate::all, 0, true);
    case route::stats:
        return gatedPage(gate::stats, 0, true);
    case route::statistics:
        return gatedPage(gate::stats, 1, false);
    case route::summaryLine:
        return summaryLine();
    case route::redirectToIndex:
        return redirect("/index.html");
    case route::streamRequest:
        return streamRequest();
    case route::adminCgi:
        threadedRunner::scheduleRunnable(
            new protocol_admincgi(std::move(m_socket), m_address, m_hostName, m_port, m_request));
        return timeSliceResult::finished();
    case route::home:
        return notYetServed(); // the stream-URL redirect and the summary page are built with the status pages
    case route::robots:
    case route::favicon:
    case route::indexCss:
    case route::crossDomain:
    case route::flashPlayer:
        return notYetServed(); // built-in resources are served once their generators are built
    case route::listenPls:
    case route::listenM3u:
    case route::listenAsx:
    case route::listenQtl:
    case route::listenXspf:
        return notYetServed(); // playlists are served once their generators are built
    case route::setupRunServer:
    case route::setupExit:
    case route::setupConfig:
    case route::setupConfigs:
    case route::setupCollapseIcon:
    case route::setupExpandIcon:
    case route::setupBuilder:
    case route::setupPage:
    case route::setupFiles:
        return notYetServed(); // setup mode pages are served once setup mode is built
    }
    return notYetServed();
}

timeSliceResult protocol_HTTPStyle::statusPage() {
    if (!m_selection.noSid) {
        return notYetServed(); // the stream status page is built with the status pages
    }
    int lastId = 0;
    if (streamData::totalActiveStreams(lastId) == 1 && m_selection.querySid != 0) {
        return redirect("/index.html?sid=" + tos(lastId));
    }
    return notYetServed(); // the server summary page is built with the status pages
}

timeSliceResult protocol_HTTPStyle::songHistory() {
    if (!m_selection.noSid && gConfig.streamSongHistory(m_selection.sid) == 0) {
        return redirect("/index.html?sid=" + tosUnsignedLong(m_selection.sid));
    }
    if (m_selection.noSid) {
        bool noSlash = false;
        m_selection.sid = streamData::getStreamIdFromPath(m_request.path, noSlash);
        m_selection.noSid = false;
    }
    const bool hide = isHidden(gate::all, hideSetting());
    const std::string type = mapGet(m_request.queryParams, "type", "");
    bool adminAuthorised = false;
    bool passOk = false;
    bool authorised = isAuthorisedForStats(m_selection.sid, 0, adminAuthorised, hide, passOk);
    // A password opens the XML and JSON forms of a hidden history, never the HTML page.
    if (hide && authorised && type != "json" && !mapGet(m_request.queryParams, "pass", "").empty()) {
        authorised = type == "xml";
    }
    if (hide && !authorised) {
        return streamNotAvailable();
    }
    return notYetServed(); // the history pages are built with the status pages
}

timeSliceResult protocol_HTTPStyle::gatedPage(gate g, int kind, bool needsSid) {
    const bool hide = isHidden(g, hideSetting());
    bool adminAuthorised = false;
    bool passOk = false;
    const bool authorised = isAuthorisedForStats(m_selection.sid, kind, adminAuthorised, hide, passOk);
    if ((hide && !adminAuthorised && !authorised) || (needsSid && m_selection.noSid)) {
        return streamNotAvailable();
    }
    return notYetServed(); // title, art and statistics feeds are built with their generators
}

timeSliceResult protocol_HTTPStyle::summaryLine() {
    if (m_selection.noSid) {
        bool noSlash = false;
        m_selection.sid = streamData::getStreamIdFromPath(m_request.path, noSlash);
        m_selection.noSid = false;
    }
    return gatedPage(gate::stats, 0, false);
}

timeSliceResult protocol_HTTPStyle::streamRequest() {
    const bool setup = (m_acceptFlags & microServer::AF_SETUP) != 0;
    if (!setup && m_request.path == "/" && looksLikeBrowser(m_request.queryParams, m_userAgent)) {
        return streamNotAvailable();
    }
    bool noSlash = false;
    const std::size_t pathId = streamData::getStreamIdFromPath(m_request.path, noSlash);
    std::size_t sid = pathId != 0 ? pathId : m_selection.sid;
    if (!isClientAllowed(sid, "", true)) {
        return refuseAfterPause();
    }
    if (noSlash && !isMetadataOrTestClient(m_userAgent)) {
        return redirect("/index.html?sid=" + tosUnsignedLong(pathId));
    }
    if ((m_acceptFlags & microServer::AF_V1_LISTENERS) == 0) {
        return closeWithoutAnswer();
    }
    int lastId = 0;
    if (pathId == 0 && streamData::totalActiveStreams(lastId) == 1) {
        sid = static_cast<std::size_t>(lastId);
    }
    return handOverToListener(sid);
}

timeSliceResult protocol_HTTPStyle::handOverToListener(std::size_t sid) {
    if (chooseListener(m_acceptFlags, m_userAgent) == listenerKind::v2) {
        return closeWithoutAnswer(); // v2 listeners are served once their engine is built
    }
    // The listener owns the socket from here on, also when its constructor throws.
    runnable *listener =
        new protocol_corvalune1Client(m_socket.release(), sid, m_hostName, m_address, m_port, m_request);
    threadedRunner::scheduleRunnable(listener);
    return timeSliceResult::finished();
}

timeSliceResult protocol_HTTPStyle::notYetServed() { return sendMessageAndClose(responseTexts::notFoundResponse); }

// The not-available page is built with the status pages; until then such requests get the not-found answer.
timeSliceResult protocol_HTTPStyle::streamNotAvailable() { return notYetServed(); }

timeSliceResult protocol_HTTPStyle::redirect(const std::string &target) {
    return sendMessageAndClose(httpRedirect(target, m_request.gzipAccepted() ? 1 : 0));
}

timeSliceResult protocol_HTTPStyle::closeWithoutAnswer() { return timeSliceResult::finished(); }

std::string protocol_HTTPStyle::hideSetting() const {
    return gConfig.streamHideStats(m_selection.noSid ? 0 : m_selection.sid);
}

// ---- Admission and statistics credentials.

std::string protocol_HTTPStyle::refusalText(std::size_t sid, const std::string &what) const {
    const std::string sidText = " sid=" + tosUnsignedLong(sid) + "] ";
    // The name the listening socket looked up, so that refusing never waits for the resolver.
    if (gConfig.namelookups() && !m_hostName.empty() && m_hostName != m_address) {
        return "[" + m_hostName + " (" + m_address + ")" + sidText + "Host " + what;
    }
    return "[" + m_address + sidText + "IP " + what;
}

bool protocol_HTTPStyle::isClientAllowed(std::size_t sid, const std::string &addressOverride, bool log) {
    const std::string &address = addressOverride.empty() ? m_address : addressOverride;
    const int banListId = gConfig.streambanfile(sid).empty() ? 0 : static_cast<int>(sid);
    const int ripListId = gConfig.streamripfile(sid).empty() ? 0 : static_cast<int>(sid);
    admissionFacts facts;
    facts.banned = banList::find(address, banListId);
    facts.reserved = ripList::find(address, ripListId);
    facts.ripOnly = gConfig.streamriponly_isSet(sid) ? gConfig.streamriponly(sid) : gConfig.riponly();
    facts.loopback = isLoopbackAddress(m_address);
    switch (judgeAdmission(facts)) {
    case admission::allowed:
        return true;
    case admission::notReserved:
        if (log) {
            BRQ_logger::logger::log(
                BRQ_logger::makeWarnMessage(refusalText(sid, "not in reserved list - disconnecting.")));
        }
        return false;
    case admission::banned:
        if (!log) {
            // An administrator signed in may still fetch playlists for a banned address.
            return adminCredentialMatches(mapGet(m_request.headers, "authorization", ""), secretsFor(sid));
        }
        if (m_request.path != "/index.css") {
            BRQ_logger::logger::log(BRQ_logger::makeInfoMessage(refusalText(sid, "in banned list - disconnecting.")));
        }
        return false;
    }
    return false;
}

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

bool protocol_HTTPStyle::isAuthorisedForStats(std::size_t sid, int kind, bool &adminAuthorised, bool hide,
                                              bool &passOk) const {
    const statsSecrets secrets = secretsFor(sid);
    if (adminCredentialMatches(mapGet(m_request.headers, "authorization", ""), secrets)) {
        adminAuthorised = true;
    }
    passOk = false;
    const std::string pass = mapGet(m_request.queryParams, "pass", "");
    if (!hide && pass.empty()) {
        return false;
    }
    passOk = passMatches(pass, kind, secrets);
    return hide && passOk;
}
