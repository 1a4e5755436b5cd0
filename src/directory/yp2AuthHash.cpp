// Directory-key actions: one form POST each, its result kept under the caller's temporary id until collected.
#include <memory>

#include "config/config.h"
#include "directory/directoryInput.h"
#include "directory/yp2.h"
#include "runtime/logger.h"
#include "util/stringUtil.h"
#include "util/xmlTree.h"

// Requires: caller holds m_dataLock. Pending results have finishedAt 0 and stay however old they
// are. With the limit of 300 seconds, a result finished at 1000 survives a call at 1299 and goes
// at 1300. A finish time later than now means that the clock was set back; such a result goes at
// once, as its age can't be told.
void yp2::pruneResults(time_t now) {
    for (auto it = m_authResults.begin(); it != m_authResults.end();) {
        const time_t finished = it->second.finishedAt;
        if (finished != 0 && (now < finished || now - finished >= uncollectedResultSeconds))
            it = m_authResults.erase(it);
        else
            ++it;
    }
}

void yp2::expireResults(time_t now) {
    BRQ_namespace::mutexLocker lock(m_dataLock);
    pruneResults(now);
}

void yp2::pvt_runAuthHashAction(const std::string &tempId, int cmd, const std::string &path,
                                const std::map<std::string, std::string> &fields) {
    BRQ_namespace::mutexLocker lock(m_dataLock);
    pruneResults(::time(nullptr));
    const int id = stringUtil::stoi(tempId);
    storedResult &stored = m_authResults[id];
    // A reused id starts over: the old result is cleared and finishedAt is 0 again. The entry has
    // to be there before an answer comes, because response_authHash and gotFailure drop an outcome
    // whose id has no entry.
    stored = storedResult();
    stored.result.cmd = cmd;

    webClient::request r;
    r.method = 1;
    r.host = gConfig.ypaddr();
    r.port = gConfig.ypport();
    r.path = path;
    r.query = fields;
    r.key = id;
    r.cmd = cmd;
    if (gConfig.yp2debug())
        BRQ_logger::logger::log(BRQ_logger::makeDebugMessage(
            "[YP] pvt_runAuthHashAction Request key=" + tosUnsignedLong(static_cast<unsigned>(id)) +
            " cmd=" + tos(cmd)));
    queueListing(r);
}

// Returns true for a pending entry as well, so true alone does not mean that the directory has
// answered. Erasing a pending entry discards the later answer, which then finds no entry.
bool yp2::takeAuthHashActionResult(const std::string &tempId, authHashActionResult &result, bool erase) {
    BRQ_namespace::mutexLocker lock(m_dataLock);
    pruneResults(::time(nullptr));
    const auto found = m_authResults.find(stringUtil::stoi(tempId));
    if (found == m_authResults.end())
        return false;
    result = found->second.result;
    if (erase)
        m_authResults.erase(found);
    return true;
}

// Requires: caller holds m_dataLock.
void yp2::response_authHash(const request &r, const response &answer) {
    const auto found = m_authResults.find(r.key);
    if (found == m_authResults.end())
        return;
    storedResult &stored = found->second;
    // Stored before the body is parsed, so the raw answer can be collected even when the parse
    // below throws.
    stored.result.body.assign(answer.body.begin(), answer.body.end());
    stored.result.httpCode = answer.code;
    stored.finishedAt = ::time(nullptr);
    if (r.cmd != CMD_UPDATE_KEY)
        return;
    // Throws on a body that is not XML: the update is then sent again.
    const std::unique_ptr<xmlNode> root = xmlNode::parseStdString(stored.result.body);
    const int status = stringUtil::stoi(xmlNode::findValue(root.get(), "/response/statusCode", "200"));
    if (status != 200)
        return;
    const std::string key = xmlNode::findValue(root.get(), "/response/data/authhash", "");
    if (key.empty()) {
        stored.result.detailsNotUpdated = true;
        return;
    }
    if (!isValidAuthhash(key))
        return;
    const struct {
        const char *path;
        std::string streamInfo::*field;
    } details[] = {{"/response/data/stationname", &streamInfo::name},
                   {"/response/data/genre", &streamInfo::genre},
                   {"/response/data/website", &streamInfo::url}};
    // Several streams may share one key, so the loop goes on after a match. An element that is
    // absent or empty leaves the listing's old text in place.
    for (auto &kv : m_serverMap) {
        serverMapEntry &entry = kv.second;
        if (entry.state != 2 || entry.authhash != key)
            continue;
        for (const auto &d : details) {
            const std::string v = directoryInput::withoutControlBytes(xmlNode::findValue(root.get(), d.path, ""));
            if (!v.empty())
                entry.listing.*d.field = v;
        }
    }
}
