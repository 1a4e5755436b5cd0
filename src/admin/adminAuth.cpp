/*
 * Maps an admin request to a row (the page or action it asks for) and a stream, and decides
 * whether its credentials open that row. selectRow turns the mode into a row and resolveStream
 * settles the stream id together with noStream, which stays true when the request named no stream.
 * secretsFor collects the passwords and tokens for that id from the configuration, and
 * authenticate weighs the credentials against them, asking rightsFor what the row demands.
 * changesState and isCrossSite answer separate questions that authenticate does not consult.
 * Nothing is stored here between calls.
 */
#include "admin/adminAuth.h"

#include <cstdlib>
#include <vector>

#include "config/basicTokens.h"
#include "config/config.h"
#include "util/stringUtil.h"

namespace adminAuth {

namespace {

struct rowEntry {
    const char *mode;
    row r;
    bool needsArgument; // the parameter named like the mode must be non-empty
    // The method must be exactly "POST"; otherwise selectRow falls back to row::page.
    bool postOnly;
};

// Mode names are compared exactly, including case, and the first match decides. Two names may
// share one row, as createauthhash and updateauthhash do.
const rowEntry kModeTable[] = {
    {"updinfo", row::updinfo, false, false},
    {"kicksrc", row::kicksrc, false, false},
    {"kickdst", row::kickdst, true, false},
    {"viewban", row::viewban, false, false},
    {"bandst", row::bandst, true, false},
    {"banip", row::banip, false, false},
    {"unbandst", row::unbandst, false, false},
    {"viewrip", row::viewrip, false, false},
    {"ripip", row::ripip, false, false},
    {"unripdst", row::unripdst, false, false},
    {"ripdst", row::ripdst, true, false},
    {"resetxml", row::resetxml, false, false},
    {"viewxml", row::viewxml, false, false},
    {"viewjson", row::viewjson, false, false},
    {"clearcache", row::clearcache, false, false},
    {"reservelist", row::reservelist, false, false},
    {"reload", row::reload, false, false},
    {"viewlog", row::viewlog, false, false},
    {"history", row::history, false, false},
    {"art", row::art, false, false},
    {"processing", row::processing, false, false},
    {"manualauthhash", row::manualauthhash, false, false},
    {"createauthhash", row::authhashRequest, false, true},
    {"updateauthhash", row::authhashRequest, false, true},
    {"register", row::registerKey, false, false},
    {"rotate", row::rotate, false, false},
    {"startrelay", row::startrelay, false, false},
    {"bandwidth", row::bandwidth, false, false},
    {"ypstatus", row::ypstatus, false, false},
    {"sources", row::sources, false, false},
};

// A token made from an empty password stands for "no password" and never opens anything.
bool usableToken(const std::string &token) { return !token.empty() && token != basicToken(""); }

// usableToken runs first, so a password that was never set cannot be matched by an empty
// credential.
bool matchesToken(const std::string &given, const std::string &token) {
    return usableToken(token) && credentialMatchesToken(given, token);
}

bool matchesPassword(const std::string &given, const std::string &password) {
    return credentialMatchesToken(given, password); // non-empty on both sides, constant time
}

// A stream value that was set explicitly wins even when it is empty: set to "" with global "x"
// gives "", while unset and empty gives "x".
std::string effectivePassword(bool setForStream, const std::string &streamValue, const std::string &globalValue) {
    return (setForStream || !streamValue.empty()) ? streamValue : globalValue;
}

} // namespace

// Text that does not start with a number gives 0, the same as a missing parameter; "12abc" gives
// 12.
streamID_t sidParameter(const std::map<std::string, std::string> &query) {
    const auto it = query.find("sid");
    if (it == query.end()) {
        return 0;
    }
    // Out-of-range or negative values wrap like the stored 32-bit id; they name no stream and never crash.
    return static_cast<streamID_t>(std::strtol(it->second.c_str(), nullptr, 10));
}

// "live" becomes "/live"; an empty value stays empty instead of turning into "/", so a missing sp
// remains recognisable.
std::string spPath(const std::map<std::string, std::string> &query) {
    const std::string sp = mapGet(query, "sp", "");
    return (sp.empty() || sp[0] == '/') ? sp : "/" + sp;
}

streamChoice resolveStream(streamID_t sidValue, streamID_t spId, int activeCount, int lastActiveId) {
    streamChoice choice;
    if (spId != 0) {
        choice.sid = spId;
        choice.noStream = false;
    } else if (sidValue != 0) {
        choice.sid = sidValue;
        choice.noStream = false;
    }
    // With a single active stream its id is filled in, but noStream stays true, so the rights are
    // still judged as for a request without a stream. Example: both ids 0, activeCount 1 and
    // lastActiveId 3 give sid 3 with noStream true.
    if (choice.noStream && activeCount == 1 && lastActiveId > 0) {
        choice.sid = static_cast<streamID_t>(lastActiveId);
    }
    return choice;
}

row selectRow(const std::string &mode, const std::string &argument, const std::string &method) {
    for (const rowEntry &e : kModeTable) {
        if (mode != e.mode) {
            continue;
        }
        // An unmet condition leads to the summary page, not to an error: "kickdst" with an empty
        // argument gives row::page.
        if ((e.needsArgument && argument.empty()) || (e.postOnly && method != "POST")) {
            return row::page;
        }
        return e.r;
    }
    return row::page;
}

bool isStreamRow(row r) {
    switch (r) {
    case row::kicksrc:
    case row::kickdst:
    case row::viewban:
    case row::bandst:
    case row::banip:
    case row::unbandst:
    case row::viewrip:
    case row::ripip:
    case row::unripdst:
    case row::ripdst:
    case row::resetxml:
    case row::viewxml:
    case row::viewjson:
    case row::history:
    case row::art:
    case row::startrelay:
        return true;
    default:
        return false;
    }
}

// A row not listed here needs stream rights only, which the source password also meets in
// passAccepted. A new server-wide row must therefore be added to the first group.
rights rightsFor(row r, bool noStream) {
    switch (r) {
    case row::clearcache:
    case row::reservelist:
    case row::reload:
    case row::processing:
    case row::manualauthhash:
    case row::authhashRequest:
    case row::registerKey:
    case row::rotate:
    case row::bandwidth:
    case row::ypstatus:
    case row::sources:
        return rights::serverWide;
    case row::viewlog: // the server log without a stream
    case row::page:    // the summary page without a stream
        return noStream ? rights::serverWide : rights::stream;
    default:
        return rights::stream;
    }
}

// Within authenticate this makes a difference for updinfo and viewxml alone, since rightsFor
// already calls the other rows listed here server-wide.
bool isGlobalAdminRow(row r) {
    switch (r) {
    case row::updinfo:
    case row::viewxml:
    case row::registerKey:
    case row::processing:
    case row::manualauthhash:
    case row::authhashRequest:
        return true;
    default:
        return false;
    }
}

secrets secretsFor(streamID_t sid) {
    secrets s;
    s.sourcePassword =
        effectivePassword(gConfig.streampassword_isSet(sid), gConfig.streampassword(sid), gConfig.password());
    s.adminPassword = effectivePassword(gConfig.streamadminpassword_isSet(sid), gConfig.streamadminpassword(sid),
                                        gConfig.adminpassword());
    s.globalSourceToken = passwordToken(0);
    s.globalAdminToken = adminPasswordToken(0);
    s.streamAdminToken = adminPasswordToken(sid);
    return s;
}

// Takes the second word, so "Basic abc" gives "abc"; a header of one word gives an empty token,
// which headerAccepted refuses.
std::string credentialToken(const std::string &authorization) {
    const std::vector<std::string> words = stringUtil::tokenize(authorization, ' ');
    return words.size() >= 2 ? words[1] : std::string();
}

bool credentialsGiven(const std::string &pass, const std::string &authorization) {
    return !pass.empty() || !credentialToken(authorization).empty();
}

// Drops a user name up to the first colon: "user:a:b" gives "a:b". A password that itself holds a
// colon therefore needs a prefix before it.
std::string passText(const std::string &pass) {
    const std::size_t colon = pass.find(':');
    return colon == std::string::npos ? pass : pass.substr(colon + 1);
}

bool passAccepted(const std::string &pass, const secrets &s, rights need) {
    const std::string given = passText(pass);
    // For server-wide rows neither the stream's source password nor the global source token
    // counts.
    const bool sourceCounts = need == rights::stream;
    return (sourceCounts && matchesPassword(given, s.sourcePassword)) || matchesPassword(given, s.adminPassword) ||
           (sourceCounts && matchesToken(given, s.globalSourceToken)) || matchesToken(given, s.globalAdminToken);
}

bool headerAccepted(const std::string &token, const secrets &s, bool globalAdminCounts) {
    if (token.empty()) {
        return false;
    }
    // The checks for an empty adminPassword matter most in the last alternative, which calls
    // credentialMatchesToken directly and so bypasses usableToken.
    return (!s.adminPassword.empty() && matchesToken(token, s.streamAdminToken)) ||
           (globalAdminCounts && matchesToken(token, s.globalAdminToken)) ||
           (!s.adminPassword.empty() && credentialMatchesToken(token, basicToken(s.adminPassword)));
}

bool authenticate(const std::string &pass, const std::string &authorization, const secrets &s, row r, bool noStream) {
    // A non-empty pass decides alone; when it is wrong, the Authorization header is not tried.
    if (!pass.empty()) {
        return passAccepted(pass, s, rightsFor(r, noStream));
    }
    // For kicksrc with a named stream all three tests are false, so the global admin token in the
    // header does not open it; without a named stream it does.
    const bool globalAdminCounts = noStream || isGlobalAdminRow(r) || rightsFor(r, noStream) == rights::serverWide;
    return headerAccepted(credentialToken(authorization), s, globalAdminCounts);
}

bool serverLogAllowed(const std::string &pass, const std::string &authorization, const secrets &s) {
    if (!pass.empty()) {
        return matchesToken(passText(pass), s.globalAdminToken);
    }
    const std::string token = credentialToken(authorization);
    return (!s.adminPassword.empty() && matchesToken(token, s.streamAdminToken)) ||
           matchesToken(token, s.globalAdminToken);
}

// Rows left out count as read-only, so a new row that alters anything has to be listed.
bool changesState(row r, const std::string &argument) {
    switch (r) {
    case row::updinfo:
    case row::kicksrc:
    case row::kickdst:
    case row::bandst:
    case row::banip:
    case row::unbandst:
    case row::ripip:
    case row::unripdst:
    case row::ripdst:
    case row::resetxml:
    case row::clearcache:
    case row::reservelist:
    case row::reload:
    case row::manualauthhash:
    case row::authhashRequest:
    case row::rotate:
    case row::startrelay:
        return true;
    // Registration shows or changes depending on its argument; these three values are the changing
    // ones.
    case row::registerKey:
        return argument == "clear" || argument == "update" || argument == "remove";
    default:
        return false;
    }
}

namespace {

// The lookup is case-sensitive and the callers pass lower-case names, so the map's keys must be
// lower-case.
std::string headerValue(const std::map<std::string, std::string> &headers, const char *name) {
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

// "host:port" of an absolute URL, lower-cased, with the scheme's default port dropped; empty when it has none.
std::string authorityOf(const std::string &url) {
    const std::size_t scheme = url.find("://");
    if (scheme == std::string::npos)
        return std::string();
    const std::string schemeName = stringUtil::toLower(url.substr(0, scheme));
    std::string authority = url.substr(scheme + 3);
    authority = stringUtil::toLower(authority.substr(0, authority.find_first_of("/?#")));
    const std::string defaultPort = schemeName == "https" ? ":443" : ":80";
    if (authority.size() > defaultPort.size() &&
        authority.compare(authority.size() - defaultPort.size(), defaultPort.size(), defaultPort) == 0)
        authority.erase(authority.size() - defaultPort.size());
    return authority;
}

// A Host header carries no scheme, so one is put in front for authorityOf to parse; ":80" is
// dropped as a result.
std::string hostHeaderAuthority(const std::string &host) {
    return host.empty() ? std::string() : authorityOf("http://" + stripWhitespace(host));
}

} // namespace

bool isCrossSite(const std::map<std::string, std::string> &headers) {
    const std::string site = stringUtil::toLower(stripWhitespace(headerValue(headers, "sec-fetch-site")));
    // "same-site" counts as cross-site too. An absent header decides nothing and leaves the answer
    // to the comparison below.
    if (!site.empty() && site != "same-origin" && site != "none")
        return true;
    const std::string host = headerValue(headers, "host");
    std::string from = headerValue(headers, "origin");
    if (from.empty())
        from = headerValue(headers, "referer");
    // Without a Host, or with neither Origin nor Referer, there is nothing to compare and the
    // request is not called cross-site.
    if (host.empty() || from.empty())
        return false;
    const std::string source = authorityOf(stripWhitespace(from));
    const std::string forwarded = hostHeaderAuthority(headerValue(headers, "x-forwarded-host"));
    // An Origin of "null" has no "://" and yields an empty source, which counts as cross-site.
    // Testing that first also keeps it from equalling an absent x-forwarded-host, which is empty
    // as well.
    return source.empty() || (source != hostHeaderAuthority(host) && source != forwarded);
}

} // namespace adminAuth
