// The directory client's instance, its static operations and the listing requests.
#include "directory/yp2.h"

#include <exception>
#include <stdexcept>

#include "config/config.h"
#include "net/bandwidth.h"
#include "runtime/logger.h"
#include "util/globalUtils.h"
#include "util/logSafeText.h"
#include "util/stringUtil.h"

namespace {

// The instance registry: the static operations hold the lock for their whole run.
BRQ_namespace::mutex &instanceLock() {
    // A function-local static is built on first use, so a caller running during static
    // initialisation still finds a constructed mutex. Locks nest in one order: this one, then the
    // instance's m_dataLock, then webClient's m_lock inside queueOrReplaceRequest. Taking them in
    // another order could deadlock.
    static BRQ_namespace::mutex lock;
    return lock;
}
// Null before the client is constructed and after it is destroyed; the static operations that go
// through it test for that first.
yp2 *instance = nullptr; // guarded by instanceLock()

void logError(const std::string &text) { BRQ_logger::logger::log(BRQ_logger::makeErrorMessage(text)); }
void logDebug(const std::string &text) { BRQ_logger::logger::log(BRQ_logger::makeDebugMessage(text)); }

bool debug() { return gConfig.yp2debug(); }

std::string keyText(unsigned key) { return "key=" + tosUnsignedLong(key); }

// The streams' interface, forwarding to the static operations.
class yp2Link : public directoryLink {
public:
    addResult add(unsigned key, const std::string &authhash, unsigned streamId, int bitrate,
                  const urlUtils::url &publicUrl, unsigned long maxListeners, const std::string &mimeType,
                  const std::string &relayUrl, const std::string &metadata, const std::string &sourceAgent,
                  int authhashState) override {
        return yp2::add(key, authhash, streamId, bitrate, publicUrl, maxListeners, mimeType, relayUrl, metadata,
                        sourceAgent, authhashState);
    }
    updateResult update(unsigned key, const std::string &authhash, unsigned long listeners, long avgListenTime,
                        unsigned long newSessions, unsigned long connects, const urlUtils::url &publicUrl,
                        const std::string &metadata, const std::string &sourceAgent) override {
        return yp2::update(key, authhash, listeners, avgListenTime, newSessions, connects, publicUrl, metadata,
                           sourceAgent);
    }
    void remove(unsigned key, const std::string &authhash, const urlUtils::url &publicUrl) override {
        yp2::remove(key, authhash, publicUrl);
    }
    int getStreamStatus(unsigned key, streamInfo &info, int &flag, int &code) override {
        return yp2::getStreamStatus(key, info, flag, code);
    }
    int getStreamServerId(unsigned key) override { return yp2::getStreamServerId(key); }
    int getStreamStnId(unsigned key) override { return yp2::getStreamStnId(key); }
    void runAuthHashAction(const std::string &tempId, int cmd, const std::string &path,
                           const std::map<std::string, std::string> &fields) override {
        yp2::runAuthHashAction(tempId, cmd, path, fields);
    }
    bool getAuthHashActionResult(const std::string &tempId, authHashActionResult &result, bool erase) override {
        return yp2::getAuthHashActionResult(tempId, result, erase);
    }
    std::size_t queueSize() override { return yp2::queueSize(); }
    std::string developerKey() override { return yp2::developerKey(); }
};

} // namespace

const char yp2::unreachableText[] = "The Directory could not be reached. Please try again later.";

yp2::yp2() : webClient("[YP] ", maxAnswerBytes) {
    // Held to the end of the constructor, so no static operation can reach the instance between
    // its registration and the setting of m_keyCounter.
    BRQ_namespace::mutexLocker lock(instanceLock());
    // Starting at 200 makes getStreamStatus report flag 0 until something else sets an error.
    m_lastStatus = 200;
    m_error = false;
    m_authhashWarned = false;
    instance = this;
    // Keys start at 1 because pvt_add takes key 0 as a request for a new key.
    m_keyCounter = 1;
}

yp2::~yp2() {
    // Waits for a static operation in progress to finish, since those hold this lock for their
    // whole run; later ones find null.
    BRQ_namespace::mutexLocker lock(instanceLock());
    // If a newer instance has registered itself meanwhile, destroying the older one must not
    // unregister it.
    if (instance == this)
        instance = nullptr;
}

directoryLink &yp2::link() {
    // The link has no state and looks up the instance on each call, so one shared object serves
    // all streams and the reference stays usable before the client exists and after it is gone.
    static yp2Link theLink;
    return theLink;
}

std::string yp2::developerKey() { return gConfig.ypdevkey(); }

std::size_t yp2::queueSize() {
    BRQ_namespace::mutexLocker lock(instanceLock());
    // The qualification is needed: the static yp2::queueSize hides the base method, and a plain
    // call would come back here and lock the same mutex again.
    return instance ? instance->webClient::queueSize() : 0;
}

// ---- queueing

webClient::request yp2::listingRequest(unsigned key, int cmd, const std::string &document, bool forwarded) const {
    webClient::request r;
    r.method = 1;
    // Address and path are read from the configuration for each request; pvt_update relies on this
    // to redirect a stored add to the current directory address.
    r.host = gConfig.ypaddr();
    r.port = gConfig.ypport();
    r.path = gConfig.yppath();
    r.contentType = "text/xml; charset=utf-8";
    r.body.assign(document.begin(), document.end());
    // key and cmd together are what queueOrReplaceRequest matches on, so a newer update of a
    // stream takes the place of its waiting update but leaves a waiting remove alone.
    r.key = static_cast<int>(key);
    r.cmd = cmd;
    if (forwarded) {
        // Trimmed and lower-cased before the test, so " ANY " counts as "any" and leaves
        // forwardedFor empty; other values are passed on in this normalised form.
        const std::string destination = stripWhitespace(stringUtil::toLower(gConfig.destip()));
        if (destination != "any")
            r.forwardedFor = destination;
    }
    return r;
}

void yp2::queueListing(const webClient::request &r) {
    // Traffic is counted on queueing, not on sending, so a request that merely replaces a waiting
    // one is counted too.
    const uint64_t size = requestSize(r);
    if (size != 0)
        bandwidth::add(bandwidth::ypSent, size);
    queueOrReplaceRequest(r);
}

int yp2::resendInterval(int &slot) {
    // A negative slot means "not read yet". The setting is read once and then kept, so a later
    // change of yptimeout does not alter a slot already filled. Adds and updates have a slot each.
    if (slot < 0)
        slot = gConfig.yptimeout();
    return slot;
}

// ---- add

yp2::addResult yp2::add(unsigned key, const std::string &authhash, unsigned streamId, int bitrate,
                        const urlUtils::url &publicUrl, unsigned long maxListeners, const std::string &mimeType,
                        const std::string &relayUrl, const std::string &metadata, const std::string &sourceAgent,
                        int authhashState) {
    BRQ_namespace::mutexLocker lock(instanceLock());
    if (!instance)
        return addResult();
    const std::string n = tosUnsignedLong(streamId);
    if (authhash.empty()) {
        // One flag serves all streams and both messages: after stream 1 is reported for an empty
        // authhash, stream 2 with an invalid one stays silent, until an add with a valid authhash
        // clears the flag.
        if (!instance->m_authhashWarned) {
            instance->m_authhashWarned = true;
            logError(authhashState == 2 ? "[YP] Manual authhash creation for stream #" + n +
                                              " is required. Aborting registering the stream in the Directory."
                                        : "[YP] No authhash specified for stream #" + n +
                                              ". Aborting registering the stream in the Directory.");
        }
        return addResult();
    }
    if (!isValidAuthhash(authhash)) {
        if (!instance->m_authhashWarned) {
            instance->m_authhashWarned = true;
            logError("[YP] Invalid authhash specified for stream #" + n +
                     ". Aborting registering the stream in the Directory.");
        }
        return addResult();
    }
    instance->m_authhashWarned = false;
    // With the kill flag set no new listing is started; update and remove have no such test here.
    if (getKillFlag())
        return addResult();
    return instance->pvt_add(key, authhash, streamId, bitrate, publicUrl, maxListeners, mimeType, relayUrl, metadata,
                             sourceAgent);
}

yp2::addResult yp2::pvt_add(unsigned key, const std::string &authhash, unsigned streamId, int bitrate,
                            const urlUtils::url &publicUrl, unsigned long maxListeners, const std::string &mimeType,
                            const std::string &relayUrl, const std::string &metadata, const std::string &sourceAgent) {
    // Held until return, so code that takes m_dataLock cannot see the add queued while the entry
    // still shows its old state.
    BRQ_namespace::mutexLocker lock(m_dataLock);
    if (key == 0) {
        key = m_keyCounter++;
        // When the counter wraps round to 0 it moves on to 1, as key 0 must stay free to mean
        // "allot one".
        if (m_keyCounter == 0)
            m_keyCounter = 1;
    }
    // Must be determined before m_serverMap[key] below, which inserts the entry if it is missing.
    const bool fresh = m_serverMap.find(key) == m_serverMap.end();
    if (debug() && fresh)
        logDebug("[YP] pvt_add No entry for " + keyText(key));
    serverMapEntry &entry = m_serverMap[key];
    // Only a new entry takes the configured interval; an existing one keeps its value, which
    // pvt_update hands back to the caller.
    if (fresh)
        entry.listing.updateInterval = gConfig.ypreportinterval();
    entry.authhash = authhash;
    entry.key = key;
    entry.streamId = streamId;

    addResult result;
    result.key = key;
    const time_t now = ::time(nullptr);
    // States 0 and 5 send at once and state 3 only after a wait. In states 1, 2 and 4 nothing is
    // queued, and the caller just gets the key back.
    bool send = entry.state == 0 || entry.state == 5;
    if (entry.state == 3) {
        // The clock has been set back. Restarting the wait keeps it from lasting until the clock
        // catches up: with addTime 1000, now 400 and an interval of 30, the add goes out from 430
        // instead of 1030.
        if (now < entry.addTime)
            entry.addTime = now;
        else
            send = now - entry.addTime >= resendInterval(m_addResendInterval);
    }
    if (!send)
        return result;

    const std::string document =
        addDocument(publicUrl, streamId, bitrate, mimeType, maxListeners, authhash, sourceAgent, relayUrl, metadata);
    const webClient::request r = listingRequest(key, CMD_ADD, document, true);
    if (debug())
        logDebug("[YP] pvt_add add for " + keyText(key) + " [" + tos(entry.attempts) + "]\n" + logSafe::text(document));
    queueListing(r);
    ++entry.attempts;
    entry.state = 1;
    entry.addTime = now;
    // Kept whole so that pvt_update can send the add again without the stream's bitrate, MIME type
    // and relay URL, which it is not given.
    entry.lastAdd = r;
    result.queued = true;
    return result;
}

// ---- update

yp2::updateResult yp2::update(unsigned key, const std::string &authhash, unsigned long listeners, long avgListenTime,
                              unsigned long newSessions, unsigned long connects, const urlUtils::url &publicUrl,
                              const std::string &metadata, const std::string &sourceAgent) {
    BRQ_namespace::mutexLocker lock(instanceLock());
    updateResult result;
    // Set before anything can fail, so the caller gets a usable interval even with no instance or
    // after an exception.
    result.interval = gConfig.ypreportinterval();
    if (!instance)
        return result;
    try {
        return instance->pvt_update(key, authhash, listeners, avgListenTime, newSessions, connects, publicUrl, metadata,
                                    sourceAgent);
    } catch (const std::exception &e) {
        logError("[YP] " + logSafe::text(e.what()));
    }
    return result;
}

// In state 2 this queues an update. In other states there is no listing to update, so it repeats
// the stored add once the resend interval has passed since the last one.
yp2::updateResult yp2::pvt_update(unsigned key, const std::string &authhash, unsigned long listeners,
                                  long avgListenTime, unsigned long newSessions, unsigned long connects,
                                  const urlUtils::url &publicUrl, const std::string &metadata,
                                  const std::string &sourceAgent) {
    BRQ_namespace::mutexLocker lock(m_dataLock);
    const auto found = m_serverMap.find(key);
    // Unlike pvt_add, an unknown key does not create an entry; the exception is logged by update,
    // which then returns the configured interval with nothing queued.
    if (found == m_serverMap.end())
        throw std::runtime_error("Internal error. " + keyText(key) + " does not exist in server map.");
    serverMapEntry &entry = found->second;
    updateResult result;
    result.interval = entry.listing.updateInterval;
    if (entry.state == 2) {
        if (entry.serverId.empty())
            throw std::runtime_error("Internal error. serverID for " + keyText(key) + " is empty.");
        const std::string document = updateDocument(publicUrl, entry.streamId, entry.serverId, authhash, sourceAgent,
                                                    listeners, avgListenTime, newSessions, connects, metadata);
        if (debug())
            logDebug("[YP] pvt_update " + keyText(key) + "\n" + logSafe::text(document));
        queueListing(listingRequest(key, CMD_UPDATE, document, true));
        result.queued = true;
        return result;
    }
    const time_t now = ::time(nullptr);
    // With addTime 1000 and an interval of 30, a call at 1020 queues nothing and one at 1030
    // repeats the add.
    if (now - entry.addTime < resendInterval(m_updateResendInterval))
        return result;
    if (debug())
        logDebug("[YP] pvt_update add still pending for " + keyText(key) + " [" + tos(entry.state) + "] [" +
                 tos(entry.attempts) + "]");
    webClient::request again = entry.lastAdd;
    // Built only for its current address, path and forwarding; its empty document is dropped and
    // the stored add's body is sent again.
    const webClient::request fresh = listingRequest(key, CMD_ADD, "", true);
    again.host = fresh.host;
    again.port = fresh.port;
    again.path = fresh.path;
    if (!fresh.forwardedFor.empty())
        again.forwardedFor = fresh.forwardedFor;
    // The copy starts with a full set of webClient attempts, whatever the stored request had used
    // up.
    again.retryCount = 0;
    entry.state = 1;
    entry.addTime = now;
    ++entry.attempts;
    // Stored after the address is refreshed, so the next repeat starts from what was last queued.
    entry.lastAdd = again;
    queueListing(again);
    // Interval 0 marks a repeated add; the other returns give the entry's own interval.
    result.interval = 0;
    result.queued = true;
    return result;
}

// ---- remove

void yp2::remove(unsigned key, const std::string &authhash, const urlUtils::url &publicUrl) {
    BRQ_namespace::mutexLocker lock(instanceLock());
    if (!instance)
        return;
    try {
        instance->pvt_remove(key, authhash, publicUrl);
    } catch (const std::exception &e) {
        logError("[YP] " + logSafe::text(e.what()));
    }
}

// Requires m_dataLock, as it reads the entry. It leaves the entry's state alone, and the request
// carries no forwardedFor, unlike adds and updates.
void yp2::queueRemove(const serverMapEntry &entry, const std::string &port, const std::string &authhash) {
    const std::string document = removeDocument(port, entry.serverId, authhash);
    if (debug())
        logDebug("[YP] pvt_queue_remove " + keyText(entry.key) + "\n" + logSafe::text(document));
    queueListing(listingRequest(entry.key, CMD_REMOVE, document, false));
}

void yp2::pvt_remove(unsigned key, const std::string &authhash, const urlUtils::url &publicUrl) {
    BRQ_namespace::mutexLocker lock(m_dataLock);
    const auto found = m_serverMap.find(key);
    if (found == m_serverMap.end())
        throw std::runtime_error("Internal error. " + keyText(key) + " does not exist in server map.");
    serverMapEntry &entry = found->second;
    switch (entry.state) {
    case 1:
        // The add is still pending, so the entry is marked with state 4 and kept instead of being
        // erased, and no remove is queued yet.
        entry.state = 4;
        return;
    case 2:
        if (entry.serverId.empty())
            throw std::runtime_error("Internal error. serverID for " + keyText(key) + " is empty.");
        if (debug())
            logDebug("[YP] Sending remove for " + keyText(key) + " state=" + tos(entry.state) +
                     " serverId=" + entry.serverId + " title=" + entry.listing.name + " genre=" + entry.listing.genre);
        // The entry stays in the map in state 2; only the request is queued here.
        queueRemove(entry, publicUrl.port, authhash);
        return;
    case 0:
    case 3:
    case 5:
        if (debug())
            logDebug("[YP] pvt_remove erasing map entry for key=" + tosUnsignedLong(key));
        // Only the local entry goes; nothing is sent to the directory. Both found and entry are
        // invalid afterwards, so the message above comes first and the method returns at once.
        m_serverMap.erase(found);
        return;
    default:
        // State 4 lands here too, so a second remove while the first is still waiting ends as a
        // logged error.
        throw std::runtime_error("pvt_remove Internal error. Bad state");
    }
}

// ---- reads

int yp2::getStreamStatus(unsigned key, streamInfo &info, int &flag, int &code) {
    BRQ_namespace::mutexLocker lock(instanceLock());
    // Without an instance, info, flag and code keep whatever the caller put in them.
    if (!instance)
        return 0;
    BRQ_namespace::mutexLocker data(instance->m_dataLock);
    const auto found = instance->m_serverMap.find(key);
    const int state = found == instance->m_serverMap.end() ? 0 : found->second.state;
    // Other states leave info unchanged. A state of 2 or 5 also proves that found points at an
    // entry, since a missing one reads as 0.
    if (state == 2 || state == 5)
        info = found->second.listing;
    // The stream's own state 5 outranks the client-wide error: with a last status of 505, a stream
    // in state 5 gets flag 2 and one in state 2 gets flag 1.
    if (state == 5)
        flag = 2;
    else
        flag = instance->m_error || instance->m_lastStatus == 505 ? 1 : 0;
    // The last status belongs to the client as a whole, not to this stream.
    code = instance->m_lastStatus;
    return state;
}

int yp2::getStreamServerId(unsigned key) {
    BRQ_namespace::mutexLocker lock(instanceLock());
    if (!instance)
        return 0;
    BRQ_namespace::mutexLocker data(instance->m_dataLock);
    const auto found = instance->m_serverMap.find(key);
    // 0 is returned both for a missing entry and for a missing instance, so callers cannot tell
    // the two apart.
    return found == instance->m_serverMap.end() ? 0 : stringUtil::stoi(found->second.serverId);
}

int yp2::getStreamStnId(unsigned key) {
    BRQ_namespace::mutexLocker lock(instanceLock());
    if (!instance)
        return 0;
    BRQ_namespace::mutexLocker data(instance->m_dataLock);
    const auto found = instance->m_serverMap.find(key);
    return found == instance->m_serverMap.end() ? 0 : stringUtil::stoi(found->second.stnId);
}

// ---- directory-key actions

void yp2::runAuthHashAction(const std::string &tempId, int cmd, const std::string &path,
                            const std::map<std::string, std::string> &fields) {
    BRQ_namespace::mutexLocker lock(instanceLock());
    // A call with no tempId or no fields is dropped without a message; getAuthHashActionResult
    // likewise answers false for an empty tempId.
    if (!instance || tempId.empty() || fields.empty())
        return;
    try {
        instance->pvt_runAuthHashAction(tempId, cmd, path, fields);
    } catch (const std::exception &e) {
        logError("[YP] " + logSafe::text(e.what()));
    }
}

bool yp2::getAuthHashActionResult(const std::string &tempId, authHashActionResult &result, bool erase) {
    BRQ_namespace::mutexLocker lock(instanceLock());
    if (!instance || tempId.empty())
        return false;
    return instance->takeAuthHashActionResult(tempId, result, erase);
}
