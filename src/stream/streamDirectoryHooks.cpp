// A stream's own directory listing: listing, automatic key creation, periodic reports, details and removal.
#include <exception>
#include <map>
#include <stdexcept>

#include "config/config.h"
#include "runtime/logger.h"
#include "stream/directoryLink.h"
#include "stream/stats.h"
#include "stream/streamData.h"
#include "stream/streamInfo.h"
#include "util/logSafeText.h"
#include "util/stringUtil.h"
#include "util/xmlTree.h"

namespace {

// Takes finished text, so callers build the whole line first.
void warn(const std::string &text) { BRQ_logger::logger::log(BRQ_logger::makeWarnMessage(text)); }

// Key creation is on unless the configuration switches it off: a missing setting counts as on, and
// only an explicit 0 disables it.
bool autoAuthhashEnabled() { return !gConfig.m_autoauthhash.given() || gConfig.autoauthhash() != 0; }

} // namespace

// Chooses what the directory is told about the current title. The record's own XML wins over the
// plain title. With neither, alwaysTitle decides: addToYP passes false and gets an empty string,
// while ypUpdate passes true and gets an empty title element.
std::string streamData::directoryMetadata(const v1MetadataRecord &record, const std::string &title,
                                          bool alwaysTitle) const {
    if (!record.ypXml.empty())
        return stripWhitespace(record.ypXml);
    if (title.empty() && !alwaysTitle)
        return "";
    // The title is free text going into XML, so characters such as & must be escaped to keep the
    // element well formed.
    return "<title seq=\"1\">" + escapeXML(title) + "</title>";
}

// Reads the key service's answer to the creation request. Requires: caller holds m_lock.
void streamData::takeAuthhashAnswer(const std::string &body) {
    const std::string id = tos(m_ID);
    std::unique_ptr<xmlNode> root = xmlNode::parseStdString(body);
    // The body carries its own status, separate from the HTTP code that createAuthhashFirst has
    // already checked. A missing statusCode reads as 0 and so counts as a refusal.
    const int status = stringUtil::stoi(xmlNode::findValue(root.get(), "/response/statusCode", "0"));
    if (status == 200) {
        const std::string key = xmlNode::findValue(root.get(), "/response/data/authhash", "");
        // The key becomes a configuration line: take nothing but a well-formed one.
        if (!directoryLink::isValidAuthhash(key))
            throw std::runtime_error("The Directory answered with an invalid authhash");
        bool keyWritten = false, streamIdSeen = false;
        // A failed save only changes the log line; the key is still put to use below.
        if (gConfig.rewriteFile(m_ID, gConfig.confFileName(), key, true, keyWritten, streamIdSeen))
            BRQ_logger::logger::log(
                BRQ_logger::makeInfoMessage("[CONFIG] Created authhash for stream #" + id + " [saved " + key + "]"));
        else
            warn("[CONFIG] Created authhash for stream #" + id + " [unable to save " + key + "]");
        // From here createAuthhashFirst returns false for this stream, and the next addToYP lists
        // it with this key.
        m_info->m_authHash = key;
        return;
    }
    warn("[YP] Unable to automatically create an authhash for stream #" + id);
    warn("[YP] Error code is " + tos(status) + " [" + xmlNode::findValue(root.get(), "/response/statusText", "") + "]");
    const std::string detail = xmlNode::findValue(root.get(), "/response/statusDetailText", "");
    if (!detail.empty())
        warn("[YP] Detailed error message is: " + detail);
}

// True when the listing has to wait for the key being created. Requires: caller holds m_lock.
bool streamData::createAuthhashFirst() {
    // m_authhashState runs from 0 (nothing requested) through 1 (request sent) to 2 (finished,
    // with or without a key). State 2 lets the listing go ahead even if no key was obtained, so a
    // refusal can't hold it up forever.
    if (!autoAuthhashEnabled() || !m_info->m_authHash.empty() || m_authhashState == 2)
        return false;
    const std::string id = tos(m_ID);
    if (m_authhashState == 0) {
        m_authhashState = 1;
        const std::map<std::string, std::string> fields = {{"osva", "1"},
                                                           {"k", directoryLink::current().developerKey()},
                                                           {"stationname", m_info->m_streamName},
                                                           {"genre", m_info->m_streamGenre},
                                                           {"website", m_info->m_streamURL}};
        directoryLink::current().runAuthHashAction(id, directoryLink::CREATE_AUTHHASH, "/createauthhash", fields);
        return true;
    }
    directoryLink::authHashActionResult result;
    // With no result to be had for this id, the attempt ends. This call still returns true, so the
    // listing itself starts at the next one.
    if (!directoryLink::current().getAuthHashActionResult(id, result, false)) {
        m_authhashState = 2;
        return true;
    }
    if (result.httpCode == 0)
        return true; // no answer yet: ask again next time
    if (result.httpCode != 200) {
        warn("[YP] Unable to automatically create an authhash for stream #" + id);
        warn("[YP] YP2 error code is " + tos(result.httpCode) + " [" + result.body + "]");
        m_authhashState = 2;
        return true;
    }
    try {
        takeAuthhashAnswer(result.body);
        directoryLink::current().getAuthHashActionResult(id, result, true);
    } catch (const std::exception &e) {
        warn("[YP] Unable to automatically create an authhash for stream #" + id);
        warn("[YP] " + logSafe::text(e.what()));
    }
    // Reached after success, refusal and exception alike, so the request is not sent again.
    m_authhashState = 2;
    return true;
}

// Requires: caller holds m_lock. A non-zero m_ypHandle means the stream is already listed, which
// makes repeated calls harmless.
void streamData::addToYP() {
    if (isKilled() || m_ID == 0 || !m_info->m_streamPublic || m_ypHandle != 0)
        return;
    if (createAuthhashFirst())
        return;
    const v1MetadataRecord record = currentV1Record();
    const std::string title = titleFromV1Text(record.text);
    const unsigned serverMax = gConfig.maxuser();
    // The stream's limit counts only if set and below the server's. With a server limit of 512, a
    // stream limit of 100 gives 100, while 0 or 800 gives 512.
    const unsigned maxListeners =
        m_info->m_maxStreamUser != 0 && m_info->m_maxStreamUser < serverMax ? m_info->m_maxStreamUser : serverMax;
    const directoryLink::addResult r =
        directoryLink::current().add(0, m_info->m_authHash, m_ID, m_info->m_avgBitrate, m_info->m_streamUrlParts,
                                     maxListeners, m_info->m_contentType, m_info->m_relayURL,
                                     directoryMetadata(record, title, false), m_info->m_encoder, m_authhashState);
    m_ypHandle = r.key;
    // Forgetting the last title makes a non-empty one look changed, so ypUpdate can report it
    // without waiting for the full report interval.
    if (r.queued)
        m_lastYPTitle.clear();
    // The configured interval is only a starting value; ypUpdate replaces it with the one each
    // update returns.
    if (m_ypReportInterval == 0)
        m_ypReportInterval = gConfig.ypreportinterval();
}

// Here the suffix means that the method takes m_lock itself, whereas updateYPInfoLocked and
// removeFromYPLocked expect the caller to hold it.
void streamData::addToYPLocked() {
    BRQ_namespace::mutexLocker lock(m_lock);
    addToYP();
}

void streamData::ypUpdate() {
    const time_t now = ::time(nullptr);
    BRQ_namespace::mutexLocker lock(m_lock);
    if (!m_info->m_streamPublic || isKilled() || m_ID == 0)
        return;
    // This minimum gap holds even for a new title, and also limits attempts to add the stream.
    if (now - m_lastYPReportTime < gConfig.ypminreportinterval())
        return;
    if (m_ypHandle == 0) {
        addToYP();
        if (m_ypHandle == 0)
            return;
    }
    const v1MetadataRecord record = currentV1Record();
    const std::string title = titleFromV1Text(record.text);
    // With a minimum of 30 s and a report interval of 600 s, a title that changed is sent after 45
    // s, but an unchanged one waits until 600 s have passed.
    if (title == m_lastYPTitle && now - m_lastYPReportTime < m_ypReportInterval)
        return;

    // The statistics take the registry and stream locks under their own: never call them holding m_lock.
    int listeners = 0, avgTime = 0, newSessions = 0, connects = 0, peak = 0, unique = 0, hits = 0;
    m_lock.unlock();
    try {
        stats::getStats(m_ID, listeners, avgTime, newSessions, connects, peak, unique, hits, true);
    } catch (...) {
        // The locker releases m_lock when the scope is left, so the mutex must be held again
        // before the exception passes on.
        m_lock.lock();
        throw;
    }
    m_lock.lock();
    if (isKilled() || m_ypHandle == 0)
        return; // removed while the lock was given up
    const directoryLink::updateResult r = directoryLink::current().update(
        m_ypHandle, m_info->m_authHash, listeners, avgTime, newSessions, connects, m_info->m_streamUrlParts,
        directoryMetadata(record, title, true), m_info->m_encoder);
    m_ypReportInterval = r.interval;
    // Time and title advance only for a queued update; otherwise the next call tries again. The
    // title stored is the one read before the lock was given up, so a change made meanwhile still
    // shows as new.
    if (r.queued) {
        m_lastYPReportTime = now;
        m_lastYPTitle = title;
    }
}

// Requires: caller holds m_lock. Returns 2 whenever flag is non-zero, while state keeps the
// directory's own answer.
int streamData::updateYPInfoLocked(int &flag, int &statusCode, int &state) {
    directoryLink::streamInfo listing;
    state = directoryLink::current().getStreamStatus(m_ypHandle, listing, flag, statusCode);
    // In any other state the listing is ignored and the stream keeps its present values.
    if (state == directoryLink::LISTED) {
        streamInfo &i = *m_info;
        i.m_streamName = headerSafe(listing.name);
        i.m_streamGenre = headerSafe(listing.genre);
        i.m_streamURL = headerSafe(listing.url);
        i.m_streamIRC = listing.irc;
        i.m_streamICQ = listing.icq;
        i.m_streamVEK = listing.vek;
        i.m_ypBackupServer = listing.backupServer;
        i.m_ypBackupServers = listing.backupServers;
        i.m_ypPublicIP = listing.publicIp;
    }
    return flag != 0 ? 2 : state;
}

int streamData::updateYPInfo(int &flag, int &statusCode) {
    BRQ_namespace::mutexLocker lock(m_lock);
    int state = 0;
    return updateYPInfoLocked(flag, statusCode, state);
}

bool streamData::refreshYPInfo(int &flag, int &statusCode) { return updateYPInfo(flag, statusCode) == 2; }

// Requires: caller holds m_lock. Clearing the handle turns a second call into a no-op and lets
// addToYP list the stream again.
void streamData::removeFromYPLocked() {
    if (isKilled() || m_ID == 0 || !m_info->m_streamPublic || m_ypHandle == 0)
        return;
    directoryLink::current().remove(m_ypHandle, m_info->m_authHash, m_info->m_streamUrlParts);
    m_ypHandle = 0;
}

void streamData::removeFromYP() {
    BRQ_namespace::mutexLocker lock(m_lock);
    removeFromYPLocked();
}

void streamData::applyStreamConfig(const std::string &authhash, const std::string &path, unsigned maxUsers,
                                   int streamMaxBitrate) {
    BRQ_namespace::mutexLocker lock(m_lock);
    streamInfo &i = *m_info;
    const bool keyChanged = authhash != i.m_authHash;
    const std::string defaultPath = m_ID < 2 ? "/" : "/stream/" + std::to_string(m_ID) + "/";
    // An empty path or the default one is no change: for stream 1 the default is "/", for stream 3
    // it is "/stream/3/".
    const bool pathChanged = !path.empty() && path != i.m_streamUrlParts.path && path != defaultPath;
    const bool relist = keyChanged || pathChanged;
    // Must come before the new key is stored, because the removal is sent with the old one.
    if (relist && !i.m_authHash.empty())
        removeFromYPLocked();
    i.m_authHash = authhash;
    i.m_maxStreamBitrate = streamMaxBitrate;
    i.m_maxStreamUser = maxUsers;
    // Runs last, since addToYP reads the key and listener limit just stored.
    if (relist && !authhash.empty())
        addToYP();
}
