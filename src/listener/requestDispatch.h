#pragma once
// The decisions of the front door's dispatcher that depend on the request alone: the path table, the stream a
// request is about, the refusal of unwanted agents, admission against the ban and reserved lists, the gate of
// hidden statistics with its credentials, and the listener class. The engine that acts on them is
// protocol_HTTPStyle (its dispatcher state lives in protocol_HTTPStyleDispatch.cpp).
// Thread-safety: no shared state.

#include <cstddef>
#include <map>
#include <string>

namespace requestDispatch {

// "HTTP/1.1 403 Service Forbidden" with Connection:close and no body.
extern const char forbiddenResponse[];

// What a request path gets, by the first row of the path table whose path and port condition hold.
enum class route {
    robots,
    favicon,
    indexCss,
    statusPage,
    crossDomain,
    flashPlayer,
    songHistory,
    home,
    currentSong,
    nextSong,
    nextSongs,
    streamArt,
    stats,
    statistics,
    adminCgi,
    listenPls,
    listenM3u,
    listenAsx,
    listenQtl,
    listenXspf,
    summaryLine,
    setupRunServer,
    setupExit,
    setupConfig,
    setupConfigs,
    setupCollapseIcon,
    setupExpandIcon,
    setupBuilder,    // "/builder" in setup mode
    setupPage,       // "/setup" in setup mode
    redirectToIndex, // "/builder" or "/setup" outside setup mode
    setupFiles,      // any other path in setup mode
    streamRequest,   // any other path
};

// The path table (exact, case-sensitive paths; acceptFlags of the listening port).
route lookupPath(const std::string &path, const std::string &method, unsigned acceptFlags);

// The stream a request is about.
struct streamSelection {
    std::size_t sid = 1;
    bool noSid = true;  // no stream id of 1 or more named through "sid" or "sp"
    long querySid = -1; // the "sid" parameter's leading number; 0 without digits; -1 when absent
    std::string streamPath = "/";
};

// The "sid" parameter as querySid reads it.
long querySid(const std::map<std::string, std::string> &queryParams);
// The candidate is spId (the id the "sp" parameter maps to, 0 for none) when not 0, else querySid; 2 and above
// name that stream ("/stream/N/"), 1 names stream 1 ("/"), anything else names nothing (stream 1, noSid).
streamSelection selectStream(long querySid, std::size_t spId);
// The configured streampath of the chosen stream replaces the stream path when not empty ("/" put in front when
// missing).
void applyConfiguredPath(streamSelection &selection, const std::string &configuredPath);

// The "sp" parameter as a path: "/" put in front when missing; empty when the parameter is empty or absent.
std::string spPath(const std::map<std::string, std::string> &queryParams);

// Requests refused with 403 before any path is looked at.
enum class agentRefusal { none, relayNotAllowed, streamSaver };
agentRefusal refuseAgent(const std::string &lowerAgent, bool relayAllowed);

// Admission of one client to one stream. Reserved clients always pass; then riponly refuses everybody else, and the
// ban list refuses the banned; loopback clients pass both refusals.
struct admissionFacts {
    bool banned = false;
    bool reserved = false;
    bool ripOnly = false;
    bool loopback = false; // 127.0.0.1 or 127.0.1.1
};
enum class admission { allowed, notReserved, banned };
admission judgeAdmission(const admissionFacts &facts);
bool isLoopbackAddress(const std::string &address);

// Hidden statistics: gate "all" hides when the setting is "all"; gate "stats" when it is "stats" or "all".
enum class gate { all, stats };
bool isHidden(gate g, const std::string &hideSetting);

// The secrets a statistics request is checked against. A token is the Basic credential of "admin:" + password;
// one derived from an empty password never matches, nor does an empty secret.
struct statsSecrets {
    std::string sourcePassword; // of the stream, else the global password
    std::string adminPassword;  // of the stream, else the global admin password
    std::string globalSourceToken;
    std::string globalAdminToken;
    std::string streamAdminToken;
};
// Whether "pass" (the text after its first ":" when it has one) equals a candidate: for kind 0 the source
// password, for both kinds the admin password, and the two global tokens. Compared in constant time.
bool passMatches(const std::string &pass, int kind, const statsSecrets &secrets);
// Whether the Authorization header ("Basic" and the credential, split at blanks) carries the admin token of the
// stream or the global one. A Referer grants nothing.
bool adminCredentialMatches(const std::string &authorization, const statsSecrets &secrets);

// A browser: the "icy" parameter is not "http" (any case) and the agent names Mozilla or Opera.
bool looksLikeBrowser(const std::map<std::string, std::string> &queryParams, const std::string &lowerAgent);

// Which listener serves a stream request: v2 only on a port that takes v2 listeners, for an agent that speaks it.
enum class listenerKind { v1, v2 };
listenerKind chooseListener(unsigned acceptFlags, const std::string &lowerAgent);

} // namespace requestDispatch
