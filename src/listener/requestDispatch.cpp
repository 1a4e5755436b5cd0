/*
 * Turns the facts of an HTTP request into decisions, returned as plain values for the caller to
 * act on; nothing here sends, logs or keeps state between calls. lookupPath matches the path
 * against kPathTable under the port's accept flags, and a path it does not settle becomes a stream
 * request or a setup file. For streams, selectStream picks the id and a default path, which
 * applyConfiguredPath may then replace, so it has to run second. The remaining functions judge
 * agents, addresses and credentials and choose the listener protocol. Agent strings must arrive in
 * lower case, because the word searches are case-sensitive.
 */
#include "listener/requestDispatch.h"

#include "config/basicTokens.h"
#include "config/config.h"
#include "config/responseTexts.h"
#include "runtime/logger.h"
#include "listener/protocol_corvalune1Client.h"
#include "access/banList.h"
#include "access/ripList.h"
#include "net/microServer.h"
#include "net/threadedRunner.h"
#include "stream/streamData.h"
#include "util/globalUtils.h"
#include "util/stringUtil.h"

namespace requestDispatch {

// A complete answer as it stands: the blank line ends the head and no body follows.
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

// Paths are compared whole and case-sensitively, and each appears once, so the order of rows does
// not affect the result. Some paths share a route, such as /streamart and /playingart, so code
// behind that route has to look at the path again to tell them apart.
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

// The flags are separate bits, so a port may be public and in setup mode at once and satisfy both
// kinds of row. A row that does not apply counts as no match: GET /config on a setup port falls
// through to lookupPath's default.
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
            // On a port outside setup mode, /setup and /builder still match but lead to the index
            // page, so they are not mistaken for stream paths.
            return (row.when == condition::any && !setup) ? route::redirectToIndex : row.to;
        }
    }
    // The setup flag decides here even when the port is public too: an unmatched path then names a
    // setup file, otherwise a stream.
    return setup ? route::setupFiles : route::streamRequest;
}

// Returns -1 when there is no sid parameter, which keeps a missing id distinct from an explicit 0.
long querySid(const std::map<std::string, std::string> &queryParams) {
    const auto sid = queryParams.find("sid");
    return sid == queryParams.end() ? -1 : stringUtil::stoi(sid->second);
}

// Adds the leading slash if it is missing: "live" becomes "/live", while "/live" stays as it is.
// An empty value stays empty, so the caller can still tell that no path was given.
std::string spPath(const std::map<std::string, std::string> &queryParams) {
    const std::string sp = mapGet(queryParams, "sp", "");
    return (sp.empty() || sp[0] == '/') ? sp : "/" + sp;
}

// A stream id found through the sp path wins over the sid parameter: with spId 3 and sid 5 the
// selection has sid 3 and path "/stream/3/", while querySid still records 5. An spId of 0 means
// none was found.
streamSelection selectStream(long querySidValue, std::size_t spId) {
    streamSelection selection;
    selection.querySid = querySidValue;
    const long candidate = spId != 0 ? static_cast<long>(spId) : querySidValue;
    if (candidate >= 2) {
        selection.sid = static_cast<std::size_t>(candidate);
        selection.noSid = false;
        // Id 1 only clears noSid and keeps the default sid and path of streamSelection; 0 and
        // negative values leave all the defaults but querySid.
        selection.streamPath = "/stream/" + std::to_string(candidate) + "/";
    } else if (candidate == 1) {
        selection.noSid = false;
    }
    return selection;
}

// An empty setting keeps the path chosen by selectStream; anything else replaces it, with a
// leading slash added where needed.
void applyConfiguredPath(streamSelection &selection, const std::string &configuredPath) {
    if (!configuredPath.empty()) {
        selection.streamPath = configuredPath[0] == '/' ? configuredPath : "/" + configuredPath;
    }
}

// The relay test comes first, so a Corvalune agent that may not relay gets that reason even if its
// name also contains one of the words below.
agentRefusal refuseAgent(const std::string &lowerAgent, bool relayAllowed) {
    if (isCorvaluneAgent(lowerAgent) && !relayAllowed) {
        return agentRefusal::relayNotAllowed;
    }
    if (contains(lowerAgent, "rip") || contains(lowerAgent, "copy")) {
        return agentRefusal::streamSaver;
    }
    return agentRefusal::none;
}

// A reserved or loopback client is admitted whatever the other facts say. Otherwise either ripOnly
// or banned is enough to refuse, and if both hold the reason given is notReserved.
admission judgeAdmission(const admissionFacts &facts) {
    if (facts.reserved || (!facts.ripOnly && !facts.banned) || facts.loopback) {
        return admission::allowed;
    }
    return facts.ripOnly ? admission::notReserved : admission::banned;
}

// Compares text, so the address must come in plain dotted form without a port.
bool isLoopbackAddress(const std::string &address) { return address == "127.0.0.1" || address == "127.0.1.1"; }

// The setting "all" hides every gate, "stats" hides only the stats gate, and other values hide
// nothing.
bool isHidden(gate g, const std::string &hideSetting) {
    return hideSetting == "all" || (g == gate::stats && hideSetting == "stats");
}

// Drops everything up to the first colon, so "dj:secret" is judged as "secret" and "dj:a:b" as
// "a:b"; text without a colon is used whole. The stream's source password counts only for kind 0,
// while the admin password and the global tokens count for each kind.
bool passMatches(const std::string &pass, int kind, const statsSecrets &secrets) {
    const std::size_t colon = pass.find(':');
    const std::string given = colon == std::string::npos ? pass : pass.substr(colon + 1);
    return (kind == 0 && credentialMatchesToken(given, secrets.sourcePassword)) ||
           credentialMatchesToken(given, secrets.adminPassword) ||
           (usableToken(secrets.globalSourceToken) && credentialMatchesToken(given, secrets.globalSourceToken)) ||
           (usableToken(secrets.globalAdminToken) && credentialMatchesToken(given, secrets.globalAdminToken));
}

// Expects a scheme word followed by the credential, as in an HTTP Authorization header, and judges
// the second word. A header with fewer than two words, an empty one included, is refused before
// words[1] is read.
bool adminCredentialMatches(const std::string &authorization, const statsSecrets &secrets) {
    const std::vector<std::string> words = stringUtil::tokenize(authorization, ' ');
    if (words.size() < 2) {
        return false;
    }
    const std::string &credential = words[1];
    return (usableToken(secrets.streamAdminToken) && credentialMatchesToken(credential, secrets.streamAdminToken)) ||
           (usableToken(secrets.globalAdminToken) && credentialMatchesToken(credential, secrets.globalAdminToken));
}

// An icy=http parameter, in either case, overrides the agent test, so a browser's player can ask
// for the stream and not be treated as a page visitor.
bool looksLikeBrowser(const std::map<std::string, std::string> &queryParams, const std::string &lowerAgent) {
    return stringUtil::toLower(mapGet(queryParams, "icy", "")) != "http" &&
           (contains(lowerAgent, "mozilla") || contains(lowerAgent, "opera"));
}

// The v2 protocol needs both a port that accepts v2 listeners and an agent naming tessaran/2.1.
// Agents that also name solwenmpeg/5.5 get v1, as does everyone else, so v1 is the fallback in
// each doubtful case.
listenerKind chooseListener(unsigned acceptFlags, const std::string &lowerAgent) {
    const bool v2Port = (acceptFlags & microServer::AF_V2_LISTENERS) != 0;
    return (v2Port && contains(lowerAgent, "tessaran/2.1") && !contains(lowerAgent, "solwenmpeg/5.5"))
               ? listenerKind::v2
               : listenerKind::v1;
}

} // namespace requestDispatch
