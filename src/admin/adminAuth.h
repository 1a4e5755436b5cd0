#pragma once
// The decisions of an admin.cgi request that depend on its texts and the configured secrets alone: which stream it
// is about, which row of the mode table runs, and whether its credentials are good enough for that row.
// Rights: a stream's source password (password form only) opens that stream's own stream modes; the server-wide
// modes need an admin password or admin token. A Referer grants nothing. Secrets are compared in constant time.
// Thread-safety: no shared state; secretsFor reads the configuration and the token maps under their own locks.

#include <cstdint>
#include <map>
#include <string>

namespace adminAuth {

using streamID_t = uint32_t;

// ---- Stream resolution.

struct streamChoice {
    streamID_t sid = 1;
    bool noStream = true; // a server-level request: no stream named
};

// The "sid" query value as the intake reads it: strtol base 10 (a non-number gives 0); 0 when absent.
streamID_t sidParameter(const std::map<std::string, std::string> &query);
// The "sp" value as a path ("/" put in front when missing); empty when absent or empty.
std::string spPath(const std::map<std::string, std::string> &query);
// spId: the stream the "sp" path maps to (0: no "sp" or no match). With no stream named and exactly one stream
// with a connected source (activeCount, lastActiveId), sid becomes that stream; noStream stays set.
streamChoice resolveStream(streamID_t sidValue, streamID_t spId, int activeCount, int lastActiveId);

// ---- The mode table, in its order of testing.

enum class row {
    updinfo,
    kicksrc,
    kickdst,
    viewban,
    bandst,
    banip,
    unbandst,
    viewrip,
    ripip,
    unripdst,
    ripdst,
    resetxml,
    viewxml,
    viewjson,
    clearcache,
    reservelist,
    reload,
    viewlog,
    history,
    art,
    processing,
    manualauthhash,
    authhashRequest, // "createauthhash" or "updateauthhash" sent with POST
    registerKey,
    rotate,
    startrelay,
    bandwidth,
    ypstatus,
    sources,
    page, // anything else: the summary page without a stream, else the stream page
};

// The row a request runs: mode, the value of the parameter named like the mode, the method.
row selectRow(const std::string &mode, const std::string &argument, const std::string &method);
// Rows marked "stream mode": without a stream they redirect to "/index.html".
bool isStreamRow(row r);

enum class rights {
    stream,     // the stream's own modes: its source password (password form) is enough
    serverWide, // admin password or admin token only
};
rights rightsFor(row r, bool noStream);

// ---- Credentials.

struct secrets {
    std::string sourcePassword;    // of the stream when set for it and non-empty, else the global one
    std::string adminPassword;     // likewise with streamadminpassword and adminpassword
    std::string globalSourceToken; // Basic token of the global password (key 0)
    std::string globalAdminToken;  // of the global adminpassword (key 0)
    std::string streamAdminToken;  // of the stream (missing: empty)
};
secrets secretsFor(streamID_t sid);

// The credential of an "authorization" value: its second blank-separated word; empty with fewer than two.
std::string credentialToken(const std::string &authorization);
// Whether a request offers credentials at all (a "pass" or a credential token): a refusal without them is a
// browser's first ask, which prompts for them, and no failed login.
bool credentialsGiven(const std::string &pass, const std::string &authorization);
// What the password form compares: the text after the first ":" when there is one.
std::string passText(const std::string &pass);

// Password form ("pass" non-empty), in this order: source password of the stream (stream rights only), admin
// password of the stream, global source token (stream rights only), global admin token.
bool passAccepted(const std::string &pass, const secrets &s, rights need);
// Header form: the stream's admin token (only while the stream has an admin password, so a token that fell back
// to a source password never counts); the global admin token when globalAdminCounts; "admin:" + the stream's admin
// password.
bool headerAccepted(const std::string &token, const secrets &s, bool globalAdminCounts);
// Rows whose links on the server-level pages carry a stream id: the global admin's Basic credential opens them
// whatever the Referer says.
bool isGlobalAdminRow(row r);

// The whole check: password form when "pass" is non-empty, else the header form (the global admin token counting
// without a stream, for server-wide rights and for the global-admin rows); neither: refused.
bool authenticate(const std::string &pass, const std::string &authorization, const secrets &s, row r, bool noStream);

// Server-wide credentials for the server log: the global admin token in the password form; in the header form the
// stream's or the global admin token.
bool serverLogAllowed(const std::string &pass, const std::string &authorization, const secrets &s);

// ---- Cross-site requests. Browsers resend Basic credentials by themselves, so a page on another site could fire
// the state-changing modes; requests authenticated by the header form are held to where they come from.

// Whether a row changes server state; argument: the value of the parameter named like the mode.
bool changesState(row r, const std::string &argument);
// Whether the headers (lower-case names) show another site: a Sec-Fetch-Site other than "same-origin" or "none",
// or a Host together with an Origin (else a Referer) whose host and port match neither the Host nor the
// X-Forwarded-Host. Requests that carry none of these (encoders, scripts) are not cross-site.
bool isCrossSite(const std::map<std::string, std::string> &headers);

} // namespace adminAuth
