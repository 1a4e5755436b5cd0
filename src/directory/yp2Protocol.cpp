// What the directory client sends (the listing documents) and what it does with the answers.
#include <exception>
#include <memory>
#include <stdexcept>

#include "config/config.h"
#include "config/versionInfo.h"
#include "directory/directoryInput.h"
#include "directory/yp2.h"
#include "net/bandwidth.h"
#include "runtime/logger.h"
#include "util/globalUtils.h"
#include "util/logSafeText.h"
#include "util/stringUtil.h"
#include "util/xmlTree.h"

namespace {

void logError(const std::string &text) { BRQ_logger::logger::log(BRQ_logger::makeErrorMessage(text)); }
void logWarn(const std::string &text) { BRQ_logger::logger::log(BRQ_logger::makeWarnMessage(text)); }
void logInfo(const std::string &text) { BRQ_logger::logger::log(BRQ_logger::makeInfoMessage(text)); }
void logDebug(const std::string &text) { BRQ_logger::logger::log(BRQ_logger::makeDebugMessage(text)); }

bool debug() { return gConfig.yp2debug(); }

std::string keyText(int key) { return "key=" + tosUnsignedLong(static_cast<unsigned>(key)); }

const char docHead[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?><yp version=\"2\">";

// A path in the public address wins. Otherwise ids 0 and 1 give "/", and id 3 gives "/stream/3/".
// The add and update documents both take their path from here and so agree on it.
std::string listingPath(const urlUtils::url &publicUrl, unsigned streamId) {
    if (!publicUrl.path.empty())
        return publicUrl.path;
    return streamId <= 1 ? "/" : "/stream/" + tosUnsignedLong(streamId) + "/";
}

std::string sourceText(const std::string &agent) { return escapeXML(agent.empty() ? "Legacy / Unknown" : agent); }

// A parsed answer and the lookups on it; a missing document reads as every element absent.
struct answerDoc {
    std::unique_ptr<xmlNode> root;
    const xmlNode *node(const std::string &path) const { return xmlNode::findNode(root.get(), path); }
    bool has(const std::string &path) const { return node(path) != nullptr; }
    std::string value(const std::string &path, const std::string &def = "") const {
        return xmlNode::findValue(root.get(), path, def);
    }
    // A directory text as it may be stored.
    std::string text(const std::string &path, const std::string &def = "") const {
        return directoryInput::withoutControlBytes(value(path, def));
    }
};

// Parses the body; false (with the parser's text) when it is not XML.
bool parseAnswer(const webClient::response &answer, answerDoc &doc, std::string &error) {
    try {
        doc.root = xmlNode::parse(reinterpret_cast<const char *>(answer.body.data()), answer.body.size());
        return true;
    } catch (const std::exception &e) {
        error = e.what();
        return false;
    }
}

// The " missing" ending is also a marker: response_add looks for it in the exception text and then
// skips the general error line, leaving the one built from the error element. response_update has
// the same test, so rewording the ending here can change what gets logged.
[[noreturn]] void missing(const std::string &path) { throw std::runtime_error(path + " missing"); }

std::string required(const answerDoc &doc, const std::string &path) {
    if (!doc.has(path))
        missing(path);
    return doc.text(path);
}

// A listing id is stored only as digits; anything else counts as missing.
std::string requiredId(const answerDoc &doc, const std::string &path) {
    const std::string id = directoryInput::digits(stripWhitespace(required(doc, path)));
    if (id.empty())
        missing(path);
    return id;
}

std::vector<std::string> backupServers(const answerDoc &doc) {
    std::vector<std::string> list;
    for (const xmlNode *n : xmlNode::findNodes(doc.root.get(), "/yp/resp/backupservers/server")) {
        const std::string address = directoryInput::serverAddress(n->text());
        if (!address.empty())
            list.push_back(address);
    }
    return list;
}

// The updatefreq element, required in every successful add or update answer.
int updateFrequency(const answerDoc &doc) {
    // response_update goes on after a body that is not XML, with root null and the status taken as
    // 200. This throw is what turns such an answer into a failed update.
    if (!doc.root)
        throw std::runtime_error("node NULL");
    return stringUtil::stoi(required(doc, "/yp/resp/updatefreq"));
}

} // namespace

// ---- documents

std::string yp2::addDocument(const urlUtils::url &publicUrl, unsigned streamId, int bitrate,
                             const std::string &mimeType, unsigned long maxListeners, const std::string &authhash,
                             const std::string &sourceAgent, const std::string &relayUrl, const std::string &metadata) {
    // The metadata goes in as it stands, so it must already be XML; escaping it here would turn
    // its elements into plain text. The mime type, path, key, source and relay address are escaped
    // here and must come in raw, or they would be escaped twice. An empty relay address or
    // metadata leaves its element out.
    std::string d = std::string(docHead) + "<cmd op=\"add\" seq=\"1\"><url><protocol>" +
                    (publicUrl.scheme.empty() ? std::string("http") : publicUrl.scheme) + "</protocol><port>" +
                    publicUrl.port + "</port><path>" + escapeXML(listingPath(publicUrl, streamId)) +
                    "</path></url><bitrate>" + tos(bitrate) + "</bitrate><mimetype>" + escapeXML(mimeType) +
                    "</mimetype><maxclients>" + tosUnsignedLong(maxListeners) + "</maxclients><authhash>" +
                    escapeXML(authhash) + "</authhash><source>" + sourceText(sourceAgent) + "</source><osva>" +
                    getVersionString() + "/" + versionInfo::platform + "</osva>";
    if (!relayUrl.empty())
        d += "<relayurl>" + escapeXML(relayUrl) + "</relayurl>";
    if (!metadata.empty())
        d += "<metadata>" + metadata + "</metadata>";
    return d + "</cmd></yp>";
}

std::string yp2::updateDocument(const urlUtils::url &publicUrl, unsigned streamId, const std::string &serverId,
                                const std::string &authhash, const std::string &sourceAgent, unsigned long listeners,
                                long avgListenTime, unsigned long newSessions, unsigned long connects,
                                const std::string &metadata) {
    return std::string(docHead) + "<cmd op=\"update\" seq=\"1\"><url><port>" + publicUrl.port + "</port><path>" +
           escapeXML(listingPath(publicUrl, streamId)) + "</path></url><id>" + serverId + "</id><authhash>" +
           escapeXML(authhash) + "</authhash><source>" + sourceText(sourceAgent) + "</source><stats><listeners>" +
           tosUnsignedLong(listeners) + "</listeners><avglistentime>" + tosLong(avgListenTime) +
           "</avglistentime><newsessions>" + tosUnsignedLong(newSessions) + "</newsessions><connects>" +
           tosUnsignedLong(connects) + "</connects></stats><metadata>" + metadata + "</metadata></cmd></yp>";
}

std::string yp2::removeDocument(const std::string &port, const std::string &serverId, const std::string &authhash) {
    return std::string(docHead) + "<cmd op=\"remove\" seq=\"1\"><url><port>" + port + "</port></url><id>" +
           escapeXML(serverId) + "</id><authhash>" + escapeXML(authhash) + "</authhash></cmd></yp>";
}

uint64_t yp2::requestSize(const webClient::request &r) {
    uint64_t n = r.contentType.size() + r.host.size() + 64 + serverAgentText.size() + r.body.size() +
                 (r.method == 1 ? 4 : 3) + r.body.size();
    bool first = true;
    // The query counts in its encoded form: a=1 together with an empty b adds 5, as in a=1&b. The
    // first pair has no separator, and an empty value has no equals sign.
    for (const auto &kv : r.query) {
        n += urlUtils::urlEncode(kv.first).size() + (first ? 0 : 1);
        if (!kv.second.empty())
            n += 1 + urlUtils::urlEncode(kv.second).size();
        first = false;
    }
    if (!r.forwardedFor.empty())
        n += 18 + r.forwardedFor.size();
    if (r.keepAlive)
        n += 23;
    if (r.method == 1 && r.body.empty())
        n += 48;
    else if (!r.contentType.empty())
        n += 15 + r.contentType.size();
    return n;
}

// ---- redirects

bool yp2::mayFollowRedirect(const request &, const std::string &host, int) const {
    // The form carries the developer key: it may only go on to the directory's own host.
    return stringUtil::toLower(host) == stringUtil::toLower(stripWhitespace(gConfig.ypaddr()));
}

// ---- answers

void yp2::gotResponse(const request &r, const response &answer) {
    // The lock covers the whole dispatch, so the response_ methods may use both maps and the
    // status fields without locking. An exception thrown by one of them releases it and goes on to
    // the caller.
    BRQ_namespace::mutexLocker lock(m_dataLock);
    m_error = false;
    if (debug())
        logDebug("[YP] gotResponse Request " + keyText(r.key) + " cmd=" + tos(r.cmd) + "\nResponse body=[\n" +
                 logSafe::text(std::string(answer.body.begin(), answer.body.end())) + "]\nResponse code=[" +
                 tos(answer.code) + "]");
    uint64_t size = answer.body.size();
    for (const auto &kv : answer.headers)
        size += kv.first.size() + kv.second.size() + 2;
    if (size != 0)
        bandwidth::add(bandwidth::ypRecv, size);
    switch (r.cmd) {
    case CMD_ADD:
        response_add(r, answer);
        break;
    case CMD_REMOVE:
        response_remove(r, answer);
        break;
    case CMD_UPDATE:
        response_update(r, answer);
        break;
    case CMD_CREATE_KEY:
    case CMD_CHECK_KEY:
    case CMD_UPDATE_KEY:
    case CMD_REMOVE_KEY:
        response_authHash(r, answer);
        break;
    default:
        logError("[YP] Internal error. Unknown cmd value in response (" + tos(r.cmd) + ")");
    }
}

// Requires: caller holds m_dataLock. Settles an add. As used here, state 1 is an add waiting for
// its answer, 2 listed, 3 a failed add, 4 a remove asked for while the add was pending, and 5 a
// failed update. The checks below throw on the first thing wrong, and the one catch block then
// moves the entry to 3, or erases it when it was in 4.
void yp2::response_add(const request &r, const response &answer) {
    const auto found = m_serverMap.find(static_cast<unsigned>(r.key));
    if (found == m_serverMap.end())
        throw std::runtime_error("Internal error in response_add serverMap entry missing for " + keyText(r.key));
    serverMapEntry &entry = found->second;
    const std::string n = tosUnsignedLong(entry.streamId);
    answerDoc doc;
    try {
        std::string parseError;
        if (!parseAnswer(answer, doc, parseError))
            throw std::runtime_error(parseError);
        // An absent status code reads as 200. An answer that carries just an error element
        // therefore passes the test for 200, fails at the absent updatefreq, and has its error
        // element read in the catch block.
        const int code = stringUtil::stoi(doc.value("/yp/resp/status/statuscode", "200"));
        const std::string statusText = doc.text("/yp/resp/status/statustext");
        if (code == 200 && entry.state == 4) {
            if (!getKillFlag())
                logWarn("[YP] Remove called while add was pending. Re-issuing remove. " + keyText(r.key));
            // The remove needs the id that the directory gives in this answer, so it can be sent
            // no sooner. The entry is kept once the remove is queued, because response_remove
            // throws when it finds none for the key; that method or a given-up remove erases it.
            entry.serverId = directoryInput::digits(stripWhitespace(doc.value("/yp/resp/id")));
            if (!entry.serverId.empty())
                queueRemove(entry, "", entry.authhash);
            return;
        }
        if (code != 200)
            throw std::runtime_error("Add error. " + keyText(r.key) + " code=" + tos(code) + " text=" + statusText);
        streamInfo &l = entry.listing;
        l.updateInterval = updateFrequency(doc);
        // A first listing takes the optional values even when they are empty; response_update
        // instead keeps the old text or address when the new one is empty.
        l.backupServer = directoryInput::serverAddress(doc.value("/yp/resp/backupserver"));
        l.backupServers = backupServers(doc);
        l.publicIp = directoryInput::serverAddress(doc.value("/yp/resp/publicip"));
        l.name = required(doc, "/yp/resp/station/name");
        l.genre = required(doc, "/yp/resp/station/genre");
        l.url = doc.text("/yp/resp/station/url");
        l.irc = doc.text("/yp/resp/station/irc");
        l.icq = doc.text("/yp/resp/station/icq");
        l.vek = doc.text("/yp/resp/station/vek");
        entry.serverId = requiredId(doc, "/yp/resp/id");
        entry.stnId = requiredId(doc, "/yp/resp/stnid");
        entry.attempts = 0;
        m_lastStatus = 200;
        m_lastErrorMessage.clear();
        m_lastErrorDetail.clear();
        // Set only after the required elements have been read. A throw before this line leads to
        // state 3, so an entry listed here has digits in both serverId and stnId.
        entry.state = 2;
        logInfo("[YP] Stream #" + n + " will be listed in the Directory.");
        logInfo("[YP] Note: It usually takes up to 10 minutes for streams to appear in the Directory search results.");
        // The announcement is optional: an absent element keeps the text from an earlier answer,
        // while one that is present but empty clears it.
        if (doc.has("/yp/resp/ver"))
            m_ver = doc.text("/yp/resp/ver");
        if (doc.has("/yp/resp/url"))
            m_url = doc.text("/yp/resp/url");
        if (doc.has("/yp/resp/log"))
            m_log = doc.text("/yp/resp/log");
    } catch (const std::exception &e) {
        const std::string text = e.what();
        if (text.find(" missing") == std::string::npos)
            logError("[YP] " + directoryInput::withoutControlBytes(text));
        // The add counts as failed, so no remove is sent and the entry goes. After the erase the
        // entry reference is dead, which is why this branch returns before the state is set below.
        if (entry.state == 4) {
            m_serverMap.erase(found);
            logWarn("[YP] Remove called while add was pending. Deleting serverMap entry " + keyText(r.key));
            return;
        }
        entry.state = 3;
        // Without an error code, as with a body that is not XML or an answer that merely lacks a
        // required element, the status becomes 400. With a code of 505 the log says ignored
        // instead of failed, but the entry is in state 3 all the same.
        const std::string codeText = doc.text("/yp/resp/error/code", "400");
        m_lastStatus = stringUtil::stoi(codeText);
        m_lastErrorMessage = doc.text("/yp/resp/error/message");
        m_lastErrorDetail = doc.text("/yp/resp/error/messagedetail");
        logError("[YP] Stream #" + n + " connection attempt " + (m_lastStatus == 505 ? "ignored" : "failed") +
                 ". YP2 error code is " + codeText + " [" + m_lastErrorMessage + "]");
        if (!m_lastErrorDetail.empty())
            logError("[YP] " + m_lastErrorDetail);
    }
}

void yp2::response_remove(const request &r, const response &answer) {
    const auto found = m_serverMap.find(static_cast<unsigned>(r.key));
    if (found == m_serverMap.end())
        throw std::runtime_error("Internal error in response_remove serverMap entry missing for " + keyText(r.key));
    // Copied out now, because the erase below ends the entry while the later log lines still need
    // the number.
    const std::string n = tosUnsignedLong(found->second.streamId);
    if (debug())
        logDebug("[YP] response_remove Erasing serverMap entry for " + keyText(r.key));
    // The entry goes before the answer is judged: even an unreadable or refusing answer ends the
    // listing on this side, and the refusal is then only logged.
    m_serverMap.erase(found);
    answerDoc doc;
    std::string parseError;
    if (!parseAnswer(answer, doc, parseError)) {
        logError("[YP] " + parseError);
        return;
    }
    const int code = stringUtil::stoi(doc.value("/yp/resp/status/statuscode", "200"));
    if (code != 200) {
        logError("[YP] remove error. " + keyText(r.key) + " code=" + tos(code) +
                 " text=" + doc.text("/yp/resp/status/statustext"));
        return;
    }
    // A second way of refusing: the status code is 200 or absent, and the error element decides.
    // An absent error code reads as 0 and counts as success, as does 399; 400 fails.
    if (stringUtil::stoi(doc.value("/yp/resp/error/code", "0")) >= 400) {
        logError("[YP] De-listing stream #" + n + " failed. YP2 error code is " + doc.text("/yp/resp/error/code") +
                 " [" + doc.text("/yp/resp/error/message") + "]");
        const std::string detail = doc.text("/yp/resp/error/messagedetail");
        if (!detail.empty())
            logError("[YP] " + detail);
        return;
    }
    logInfo("[YP] Stream #" + n + " should now be de-listed from the Directory.");
}

void yp2::response_update(const request &r, const response &answer) {
    const auto found = m_serverMap.find(static_cast<unsigned>(r.key));
    // An update answer can arrive after the entry was removed or left state 2. It is dropped, so
    // that it can't alter an entry on its way out or one that has already failed.
    if (found == m_serverMap.end() || found->second.state != 2)
        return;
    serverMapEntry &entry = found->second;
    const std::string n = tosUnsignedLong(entry.streamId);
    m_lastStatus = 200;
    m_lastErrorMessage.clear();
    m_lastErrorDetail.clear();
    answerDoc doc;
    std::string parseError;
    parseAnswer(answer, doc, parseError); // a body that is not XML counts as status 200 without elements
    const int code = stringUtil::stoi(doc.value("/yp/resp/status/statuscode", "200"));
    try {
        if (code != 200)
            throw std::runtime_error("Update error. " + keyText(r.key) + " code=" + tos(code) +
                                     " msg=" + doc.text("/yp/resp/status/statustext"));
        streamInfo &l = entry.listing;
        l.updateInterval = updateFrequency(doc);
        // The update answer may leave texts and addresses out, and what is stored then stays. The
        // backup server list below is different: it is replaced as a whole, so an answer without
        // servers empties it.
        const std::string backup = directoryInput::serverAddress(doc.value("/yp/resp/backupserver"));
        if (!backup.empty())
            l.backupServer = backup;
        l.backupServers = backupServers(doc);
        const std::string publicIp = directoryInput::serverAddress(doc.value("/yp/resp/publicip"));
        if (!publicIp.empty())
            l.publicIp = publicIp;
        const struct {
            const char *path;
            std::string *into;
        } texts[] = {{"/yp/resp/station/name", &l.name}, {"/yp/resp/station/genre", &l.genre},
                     {"/yp/resp/station/url", &l.url},   {"/yp/resp/station/irc", &l.irc},
                     {"/yp/resp/station/icq", &l.icq},   {"/yp/resp/station/vek", &l.vek}};
        for (const auto &t : texts) {
            const std::string v = doc.text(t.path);
            if (!v.empty())
                *t.into = v;
        }
        logInfo("[YP] Updating listing details for stream #" + n + " succeeded.");
        if (doc.has("/yp/resp/ver"))
            m_ver = doc.text("/yp/resp/ver");
        if (doc.has("/yp/resp/url"))
            m_url = doc.text("/yp/resp/url");
        if (doc.has("/yp/resp/log"))
            m_log = doc.text("/yp/resp/log");
    } catch (const std::exception &e) {
        // Reached with status 200 when updatefreq was absent or the body was not XML. For a body
        // that is not XML the error texts come out empty, m_lastStatus becomes 400 and the entry
        // ends in state 5.
        if (code == 200) {
            m_lastErrorMessage = doc.text("/yp/resp/error/message");
            m_lastErrorDetail = doc.text("/yp/resp/error/messagedetail");
            const std::string codeText = doc.text("/yp/resp/error/code");
            logError("[YP] Updating listing details for stream #" + n + " failed. YP2 error code is " + codeText +
                     " [" + m_lastErrorMessage + "]");
            m_lastStatus = stringUtil::stoi(doc.text("/yp/resp/error/code", "400"));
            if (!m_lastErrorDetail.empty())
                logError("[YP] " + m_lastErrorDetail);
        } else {
            const std::string text = e.what();
            if (text.find(" missing") == std::string::npos)
                logError("[YP] " + directoryInput::withoutControlBytes(text));
        }
        // Both kinds of failure end here. From then on response_update drops answers for this
        // entry and response_authHash passes it over, as both act on state 2 only.
        entry.state = 5;
    }
}

// ---- failures

void yp2::gotFailure(const request &r, bool givenUp) {
    BRQ_namespace::mutexLocker lock(m_dataLock);
    if (debug())
        logDebug("[YP] gotFailure Request " + keyText(r.key) + " cmd=" + tos(r.cmd));
    switch (r.cmd) {
    case CMD_ADD:
    case CMD_REMOVE:
    case CMD_UPDATE:
        failedListingRequest(r, givenUp);
        break;
    case CMD_CREATE_KEY:
    case CMD_CHECK_KEY:
    case CMD_UPDATE_KEY:
    case CMD_REMOVE_KEY:
        // While retries go on the result stays as it is, and a collector sees no change. On giving
        // up, a pending one becomes final with 503, which also starts the 300 seconds until it is
        // dropped.
        if (givenUp) {
            const auto found = m_authResults.find(r.key);
            // A code other than 0 means that an answer is already stored, as when
            // response_authHash kept the body and then threw on parsing it, and the request was
            // sent again. That answer stays and is not replaced by the 503.
            if (found != m_authResults.end() && found->second.result.httpCode == 0) {
                found->second.result.httpCode = unreachableCode;
                found->second.result.body = unreachableText;
                found->second.finishedAt = ::time(nullptr);
            }
        }
        break;
    default:
        logError("[YP] Internal error. Unknown cmd value in failure ( " + tos(r.cmd) + ")");
    }
}

void yp2::failedListingRequest(const request &r, bool givenUp) {
    // Requires: caller holds m_dataLock. The error is noted even when the request will be tried
    // again. The next answer of any command clears m_error in gotResponse, but a remove or key
    // answer leaves m_lastStatus at -1.
    m_lastStatus = -1;
    m_error = true;
    if (!givenUp)
        return;
    // A request given up gets no answer: an entry that waited for one to go away goes now, and an add that waited
    // for one is failed, so that a reconnecting source's new add or a remove can settle it.
    const auto found = m_serverMap.find(static_cast<unsigned>(r.key));
    if (found == m_serverMap.end())
        return;
    serverMapEntry &entry = found->second;
    // An update given up matches neither branch, so its entry keeps its state. After the erase the
    // entry reference is dead, so nothing may use it below this chain.
    if (r.cmd == CMD_REMOVE || (r.cmd == CMD_ADD && entry.state == 4))
        m_serverMap.erase(found);
    else if (r.cmd == CMD_ADD && entry.state == 1)
        entry.state = 3;
}
