// The stream registry: which object serves each stream id, who holds references, the dead pool, the per-id relay
// state and the request-path map.
#include <set>
#include <stdexcept>
#include <sys/socket.h>

#include "config/config.h"
#include "runtime/logger.h"
#include "stream/directoryLink.h"
#include "stream/sourceHostName.h"
#include "stream/stats.h"
#include "stream/streamData.h"

#include "stream/streamInfo.h"
#include "util/globalUtils.h"
#include "util/socketOps.h"
#include "util/stringUtil.h"

// Keeps the process-wide table of which object serves each stream id and deletes objects once
// nobody holds them. A source comes in through attachSource, where createStream makes, reuses or
// replaces an object and counts a reference for it. Other users take references with accessStream
// and give them back with releaseStream. An object that loses its id while still held stays in
// allStreams as part of the dead pool until its last release. The registry lock is taken first,
// and idStateLock or a stream's m_lock inside it; destroyLocked, moveToDeadPoolLocked,
// releaseLocked and sourceLostLocked expect the registry lock to be held already.
struct streamData::registry {
    BRQ_namespace::mutex lock; // guards every member but idStates
    std::map<streamID_t, streamData *> streamsById;
    std::set<streamData *> allStreams; // the active objects and the dead pool
    std::map<streamID_t, time_t> startTimes;
    // An entry exists from newStream until destroyLocked, so a missing one marks a pointer the
    // registry does not know. A connected source counts as one holder.
    std::map<const streamData *, int32_t> refCounts;
    std::map<const streamData *, bool> sourceConnected;
    globalYPStatus ypStatus;

    BRQ_namespace::mutex idStateLock; // after lock; guards idStates
    std::map<streamID_t, int> idStates;

    streamData *active(streamID_t sid) const {
        // Uses find because indexing the map would insert a null stream for each unknown id, and
        // the index look-ups would then count it.
        auto it = streamsById.find(sid);
        return it == streamsById.end() ? nullptr : it->second;
    }
    bool connected(const streamData *s) const {
        auto it = sourceConnected.find(s);
        return it != sourceConnected.end() && it->second;
    }
};

// Never destroyed: network threads may still release streams while the process exits.
streamData::registry &streamData::reg() {
    // C++ initialises a local static once even when several threads arrive together, so the first
    // use needs no lock.
    static registry *r = new registry;
    return *r;
}

namespace {

void debugLog(const std::string &text) {
    if (gConfig.streamdatadebug())
        BRQ_logger::logger::log(BRQ_logger::makeDebugMessage(text));
}

} // namespace

// ---------------------------------------------------------------- relay state

void streamData::setStreamIdStateLocked(streamID_t sid, int state) {
    // Takes idStateLock itself and does not need the registry lock, though createStream calls it
    // with that held. Taking the registry lock while holding idStateLock would reverse the order
    // and could deadlock.
    registry &r = reg();
    BRQ_namespace::mutexLocker lock(r.idStateLock);
    r.idStates[sid] = state;
}

void streamData::eraseStreamIdState(streamID_t sid) {
    registry &r = reg();
    BRQ_namespace::mutexLocker lock(r.idStateLock);
    r.idStates.erase(sid);
}

void streamData::eraseStreamIdStateUnlessActive(streamID_t sid) {
    registry &r = reg();
    BRQ_namespace::mutexLocker lock(r.idStateLock);
    auto it = r.idStates.find(sid);
    // A relay connector waiting to retry owns the active state and clears it itself when it gives up; only a kick
    // (which sets the stopped state) ends it.
    if (it != r.idStates.end() && it->second != RELAY_ACTIVE)
        r.idStates.erase(it);
}

int streamData::getStreamIdState(streamID_t sid, bool &noEntry) {
    registry &r = reg();
    BRQ_namespace::mutexLocker lock(r.idStateLock);
    auto it = r.idStates.find(sid);
    // Tells an id without an entry apart from one whose stored state happens to be 0, since both
    // return 0.
    noEntry = it == r.idStates.end();
    return noEntry ? 0 : it->second;
}

void streamData::setStreamIdState(streamID_t sid, int state) { setStreamIdStateLocked(sid, state); }

// ---------------------------------------------------------------- attach or replace

int streamData::backupFlag(streamID_t sid) {
    const streamData *s = reg().active(sid);
    if (!s)
        return 0;
    BRQ_namespace::mutexLocker lock(s->m_lock);
    return !s->m_info->m_backupURL.empty() && s->m_info->m_backupSource ? 1 : 0;
}

streamData *streamData::newStream(const std::string &logPrefix, streamID_t sid, const tessStreamConfig *v2,
                                  const httpHeaderMap_t *v1, const sourceArgs &a) {
    registry &r = reg();
    streamData *s = new streamData(sid, v2, v1, a);
    // The id must have no active object at this point: the assignment would overwrite its pointer,
    // and the old object would stay behind without being killed.
    r.streamsById[sid] = s;
    r.allStreams.insert(s);
    r.startTimes[sid] = ::time(nullptr);
    // The first reference belongs to the source being attached and is given back when that source
    // is lost.
    r.refCounts[s] = 1;
    r.sourceConnected[s] = true;
    // A stream pulled from a relay or a backup is marked active for its connector; a source that
    // connects by itself leaves the state cleared.
    setStreamIdStateLocked(sid, !a.relayUrl.empty() || a.isBackup ? RELAY_ACTIVE : RELAY_CLEARED);
    debugLog(logPrefix + "Creating new stream for ID " + std::to_string(sid));
    return s;
}

void streamData::resetupStream(streamData *s, const tessStreamConfig *v2, const httpHeaderMap_t *v1,
                               const sourceArgs &a) {
    registry &r = reg();
    // Exactly one of v2 and v1 is set, and v1 is dereferenced without a test when v2 is null.
    if (v2)
        s->setupV2Source(*v2, a);
    else
        s->setupV1Source(*v1, a);
    r.startTimes[s->m_ID] = ::time(nullptr);
    r.sourceConnected[s] = true;
    // The new source's reference. An object kept at count 0 for its backup goes to 1 here; one
    // with two listeners goes to 3.
    ++r.refCounts[s];
}

// Runs under the registry lock. An unknown id gets a new object; one without a source is reused or
// replaced; one with a source accepts only a primary taking over from a backup. Null means the
// newcomer is refused.
streamData *streamData::createStream(const std::string &logPrefix, streamID_t sid, const tessStreamConfig *v2,
                                     const httpHeaderMap_t *v1, const sourceArgs &a,
                                     std::vector<sourceChange> &restartedFor) {
    registry &r = reg();
    streamData *s = r.active(sid);
    if (!s)
        return newStream(logPrefix, sid, v2, v1, a);

    if (!r.connected(s)) {
        std::vector<sourceChange> changes;
        // A matching source takes over the existing object, so its listeners stay attached.
        // Otherwise the differences are collected in changes.
        if (v2 ? s->isSameSourceV2(*v2, changes) : s->isSameSourceV1(*v1, changes)) {
            resetupStream(s, v2, v1, a);
            return s;
        }
        // A stream that has a backup URL and is not on its backup now keeps its object, and
        // thereby its listeners, even though the source differs.
        if (!a.backupUrl.empty() && backupFlag(sid) == 0) {
            resetupStream(s, v2, v1, a);
            setStreamIdStateLocked(sid, !a.relayUrl.empty() || a.isBackup ? RELAY_ACTIVE : RELAY_CLEARED);
            return s;
        }
        debugLog(logPrefix + "Source has changed. Moving old stream " + std::to_string(sid) +
                 " to dead pool and creating a new one.");
        // Must come before newStream, which claims the same id. Listeners on the old object see
        // its kill flag and release it in their own time.
        moveToDeadPoolLocked(sid);
        // A filled list tells attachSource that a restart took place and has to be logged once the
        // lock is released.
        restartedFor = std::move(changes);
        return newStream(logPrefix, sid, v2, v1, a);
    }

    // A backup does not displace a source that is still connected.
    if (a.isBackup)
        return nullptr;
    if (backupFlag(sid) == 1) {
        // The primary source is back: the backup puller sees the mark and ends.
        s->setTakeover(2);
        sourceArgs primary = a;
        primary.isBackup = false;
        // Adds the primary's reference while the backup puller still has its own. With three
        // listeners the count goes from 4 to 5, and back to 4 when the puller leaves through
        // pullerStreamBack.
        resetupStream(s, v2, v1, primary);
        setStreamIdStateLocked(sid, a.relayUrl.empty() ? RELAY_CLEARED : RELAY_ACTIVE);
        return s;
    }
    return nullptr;
}

streamData *streamData::createStreamV2(const std::string &logPrefix, streamID_t sid, const std::string &djName,
                                       const std::string &authhash, const tessStreamConfig &settings,
                                       const std::string &sourceAddress, int sourcePort, const urlUtils::url &streamUrl,
                                       const std::string &relayUrl, const std::string &backupUrl, unsigned maxUsers,
                                       int streamMaxBitrate, bool allowPublicRelay, bool isBackup, int sourceSocket) {
    // Filled by position, so the order must match the fields of sourceArgs; two swapped strings
    // would still compile. The URL is held as a pointer and must outlive the call.
    const sourceArgs a{djName,    authhash, sourceAddress,    sourcePort,       &streamUrl, relayUrl,
                       backupUrl, maxUsers, streamMaxBitrate, allowPublicRelay, isBackup,   sourceSocket};
    return attachSource(logPrefix, sid, &settings, nullptr, a);
}

streamData *streamData::createStreamV1(const std::string &logPrefix, streamID_t sid, const std::string &djName,
                                       const std::string &authhash, const httpHeaderMap_t &headers,
                                       const std::string &sourceAddress, int sourcePort, const urlUtils::url &streamUrl,
                                       const std::string &relayUrl, const std::string &backupUrl, unsigned maxUsers,
                                       int streamMaxBitrate, bool allowPublicRelay, bool isBackup, int sourceSocket) {
    const sourceArgs a{djName,    authhash, sourceAddress,    sourcePort,       &streamUrl, relayUrl,
                       backupUrl, maxUsers, streamMaxBitrate, allowPublicRelay, isBackup,   sourceSocket};
    return attachSource(logPrefix, sid, nullptr, &headers, a);
}

streamData *streamData::attachSource(const std::string &logPrefix, streamID_t sid, const tessStreamConfig *v2,
                                     const httpHeaderMap_t *v1, const sourceArgs &a) {
    // Counted before the registry lock, whose order puts the statistics first: until the attach a stream without
    // its source lets no new listener in, so these are the listeners a restart closes.
    const int listeners = stats::listenerCount(sid);
    std::vector<sourceChange> restartedFor;
    streamData *s = nullptr;
    {
        BRQ_namespace::mutexLocker lock(reg().lock);
        s = createStream(logPrefix, sid, v2, v1, a, restartedFor);
        // Registered under the same registry lock as the attach, so a kick through killSource
        // cannot slip in between and miss the socket.
        if (s && a.sourceSocket >= 0)
            s->setSourceSocket(a.sourceSocket);
    }
    if (!restartedFor.empty())
        BRQ_logger::logger::log(BRQ_logger::makeInfoMessage(logPrefix + restartText(restartedFor, listeners)));
    // Relayed and backup sources are left out, as their host name is not looked up here.
    if (s && a.relayUrl.empty() && !a.isBackup)
        sourceHostName::resolveLater(sid, a.sourceAddress); // the pages show the name; looked up once, off this thread
    return s;
}

// Why a new source restarts its stream, which closes the listeners of the last one: players that do not retry stay
// silent, so the operator learns what to make the two encoders agree on.
std::string streamData::restartText(const std::vector<sourceChange> &changes, int listeners) {
    std::string text = "The new source differs from the last one in ";
    for (std::size_t n = 0; n < changes.size(); ++n) {
        // Puts " and " before the last item and ", " before the others: for three changes, n = 1
        // adds a comma and n = 2 adds "and", giving "a, b and c".
        if (n > 0)
            text += n + 1 == changes.size() ? " and " : ", ";
        text += changes[n].what + " (" + changes[n].now + ", was " + changes[n].before + ")";
    }
    text += ": the stream restarts";
    if (listeners == 0)
        return text + "; it had no listeners.";
    if (listeners == 1)
        return text + " and its 1 listener is closed.";
    return text + " and its " + std::to_string(listeners) + " listeners are closed.";
}

// ---------------------------------------------------------------- references and the dead pool

streamData *streamData::accessStream(streamID_t sid) {
    registry &r = reg();
    BRQ_namespace::mutexLocker lock(r.lock);
    streamData *s = r.active(sid);
    // The count is raised under the lock that found the object, so it cannot be deleted before the
    // caller has it. Each non-null result needs one releaseStream.
    if (s)
        ++r.refCounts[s];
    return s;
}

streamData *streamData::accessStreamWithSource(streamID_t sid, bool &sourceConnected) {
    registry &r = reg();
    BRQ_namespace::mutexLocker lock(r.lock);
    streamData *s = r.active(sid);
    if (s) {
        ++r.refCounts[s];
        // Set only when a stream is found; for a null result the caller's variable keeps its
        // value.
        sourceConnected = r.connected(s);
    }
    return s;
}

void streamData::kill() {
    {
        BRQ_namespace::mutexLocker lock(m_lock);
        removeFromYPLocked();
        // Set under m_lock, so setSourceSocket either registered its socket before this or sees
        // the flag afterwards.
        m_kill = true;
        // Shut down, not closed: the source's blocked reads and writes return, while the
        // descriptor remains the source's to close.
        if (m_sourceSocket >= 0)
            ::shutdown(m_sourceSocket, SHUT_RDWR);
    }
    wakeReaders();
}

void streamData::setSourceSocket(int fd) {
    BRQ_namespace::mutexLocker lock(m_lock);
    m_sourceSocket = fd;
    // Catches a stream killed before its socket was registered, when kill had nothing to shut
    // down.
    if (fd >= 0 && m_kill.load())
        ::shutdown(fd, SHUT_RDWR);
}

bool streamData::sourceSocketEnded() const {
    BRQ_namespace::mutexLocker lock(m_lock);
    if (m_sourceSocket < 0)
        return false;
    // The registration is cleared before the source closes the socket, so the number is still its own here.
    return socketOps::peerHasShutDown(m_sourceSocket);
}

bool streamData::heldByLiveSource(streamID_t sid) {
    registry &r = reg();
    BRQ_namespace::mutexLocker lock(r.lock);
    const streamData *s = r.active(sid);
    // Without an active object the result is false. A source whose peer has already shut down no
    // longer counts as live, even if its loss has not been reported yet.
    return s && r.connected(s) && !s->sourceSocketEnded();
}

void streamData::clearSourceSocket(int fd) {
    BRQ_namespace::mutexLocker lock(m_lock);
    // Clears only the caller's own registration, since a source that took over may have put its
    // socket here in the meantime.
    if (m_sourceSocket == fd)
        m_sourceSocket = -1;
}

void streamData::wakeReaders() {
    // Listeners waiting for audio see the change now rather than at their deadline.
    m_v1Waiters.wakeAll();
    m_v2Waiters.wakeAll();
}

// Removes the object from the bookkeeping before deleting it. It does not touch streamsById, so
// callers must first make sure that no id leads to the object.
void streamData::destroyLocked(streamData *s) {
    registry &r = reg();
    r.refCounts.erase(s);
    r.sourceConnected.erase(s);
    r.allStreams.erase(s);
    delete s;
}

void streamData::destroyIfUnheld(streamData *s) {
    // A stream kept at count 0 for its backup source has no holder left to release it.
    auto it = reg().refCounts.find(s);
    if (it != reg().refCounts.end() && it->second <= 0)
        destroyLocked(s);
}

void streamData::moveToDeadPoolLocked(streamID_t sid) {
    registry &r = reg();
    streamData *s = r.active(sid);
    if (!s)
        return;
    // Killed while still registered, so its source and waiting listeners are told to stop before
    // the id becomes free for another object.
    s->kill();
    eraseStreamIdState(s->m_ID);
    r.startTimes.erase(s->m_ID);
    r.streamsById.erase(sid);
    // Deletes the object now if its count is 0. Otherwise it stays in allStreams, and the last
    // releaseLocked deletes it.
    destroyIfUnheld(s);
}

void streamData::moveToDeadPool(streamID_t sid) {
    BRQ_namespace::mutexLocker lock(reg().lock);
    moveToDeadPoolLocked(sid);
}

// Returns true only when the object has been deleted, after which the caller must not touch it.
// False means it is still held or is being kept for its backup.
bool streamData::releaseLocked(const std::string &logPrefix, streamData *stream) {
    registry &r = reg();
    // Looked up before the object is touched: without an entry it may not be a live stream at all.
    auto it = r.refCounts.find(stream);
    if (it == r.refCounts.end())
        throw std::logic_error(logPrefix + "Fatal internal error. Stream reference counts corrupted");
    // Read while the object certainly exists, as it is needed for clean-up and logging after the
    // deletion.
    const streamID_t id = stream->effectiveID();
    if (--it->second > 0)
        return false;
    if (getKillFlag() == 0 && backupFlag(id) == 1)
        return false; // kept for its backup source until a source attaches or it is replaced
    if (id != 0) {
        // An object from the dead pool may have a successor under the same id, whose entry must
        // stay.
        if (r.active(id) == stream)
            r.streamsById.erase(id);
        r.startTimes.erase(id);
        eraseStreamIdStateUnlessActive(id);
    }
    destroyLocked(stream);
    if (id != 0)
        debugLog(logPrefix + "Cleaning up stream ID " + std::to_string(id));
    return true;
}

void streamData::releaseStream(const std::string &logPrefix, streamData *stream) {
    BRQ_namespace::mutexLocker lock(reg().lock);
    releaseLocked(logPrefix, stream);
}

void streamData::streamSourceLost(const std::string &logPrefix, streamData *stream) {
    BRQ_namespace::mutexLocker lock(reg().lock);
    sourceLostLocked(logPrefix, stream);
}

bool streamData::pullerStreamBack(const std::string &logPrefix, streamData *stream, int socket) {
    registry &r = reg();
    BRQ_namespace::mutexLocker lock(r.lock);
    // The count is checked first, so getTakeover is not called on an unknown pointer;
    // releaseLocked then throws for it. A mark of 0 means no primary took over, so this is an
    // ordinary source loss.
    if (r.refCounts.count(stream) == 0 || stream->getTakeover() == 0) {
        sourceLostLocked(logPrefix, stream);
        return false;
    }
    stream->setTakeover(0);
    stream->clearSourceSocket(socket);
    // Drops only the puller's reference. The connected flag stays true because the primary is
    // already feeding the stream.
    releaseLocked(logPrefix, stream);
    return true;
}

void streamData::sourceLostLocked(const std::string &logPrefix, streamData *stream) {
    registry &r = reg();
    const bool known = r.refCounts.count(stream) != 0;
    const streamID_t id = known ? stream->effectiveID() : 0;
    // Done before the source closes its socket; otherwise a later kill could shut down an
    // unrelated connection that was given the same descriptor number.
    if (known)
        stream->setSourceSocket(-1);
    // When this was the last reference the object is gone, so nothing below may run.
    if (releaseLocked(logPrefix, stream))
        return;
    r.sourceConnected[stream] = false;
    stream->wakeReaders(); // their backup file, or their end, begins now
    if (id == 0)
        return;
    bool dump;
    // A setting for this stream takes precedence over the server-wide one. When neither is given,
    // the listeners stay and wait for the source to return.
    if (gConfig.streamautodumpusers_isSet(id))
        dump = gConfig.streamautodumpusers(id);
    else if (gConfig.m_autodumpusers.given())
        dump = gConfig.autodumpusers();
    else
        return;
    if (!dump)
        return;
    // The listeners see the kill and end; the relay state stays for the connectors.
    if (r.active(id) == stream)
        r.streamsById.erase(id);
    r.startTimes.erase(id);
    stream->kill();
    // Needed for an object that survived the release at count 0 for its backup; with listeners
    // left, their last release deletes it.
    destroyIfUnheld(stream);
}

void streamData::killSource(streamID_t sid) {
    registry &r = reg();
    BRQ_namespace::mutexLocker lock(r.lock);
    {
        BRQ_namespace::mutexLocker stateLock(r.idStateLock);
        auto it = r.idStates.find(sid);
        // Only an active state becomes stopped. The mark outlasts this call when the id has no
        // active object; otherwise moveToDeadPoolLocked erases the entry.
        if (it != r.idStates.end() && it->second == RELAY_ACTIVE)
            it->second = RELAY_STOPPED;
    }
    moveToDeadPoolLocked(sid);
}

void streamData::killAllStreams() {
    registry &r = reg();
    BRQ_namespace::mutexLocker lock(r.lock);
    // A copy, because destroyIfUnheld erases from allStreams and would invalidate an iterator
    // running over the set itself.
    const std::vector<streamData *> all(r.allStreams.begin(), r.allStreams.end());
    for (streamData *s : all)
        s->kill();
    // Emptied before any object is deleted, so no id can lead to a deleted one.
    r.streamsById.clear();
    for (streamData *s : all)
        destroyIfUnheld(s);
}

// ---------------------------------------------------------------- snapshots and look-ups

bool streamData::getStreamInfo(streamID_t sid, streamInfo &info, streamExtraInfo &extra) {
    registry &r = reg();
    BRQ_namespace::mutexLocker lock(r.lock);
    extra.m_ypState = 0;
    streamData *s = r.active(sid);
    if (!s) {
        // The extra fields are set even when the stream is missing, while info is left untouched,
        // so callers must check the result before reading it.
        extra.m_sourceConnected = false;
        extra.m_isRelay = false;
        extra.m_isBackup = false;
        return false;
    }
    extra.m_sourceConnected = r.connected(s);
    bool isPublic;
    {
        BRQ_namespace::mutexLocker streamLock(s->m_lock);
        extra.m_isRelay = !s->m_info->m_relayURL.empty();
        extra.m_isBackup = !s->m_info->m_backupURL.empty() && s->m_info->m_backupSource;
        isPublic = s->m_info->m_streamPublic;
    }
    if (isPublic) {
        int flag = 0, code = 0, state = 0;
        {
            BRQ_namespace::mutexLocker streamLock(s->m_lock);
            s->updateYPInfoLocked(flag, code, state);
        }
        // Flag 2 gives 2 and flag 1 gives 0, whatever the state. With other flags the result is 1
        // for a listed stream and 0 otherwise.
        extra.m_ypState = flag == 2 ? 2 : flag == 1 ? 0 : state == directoryLink::LISTED ? 1 : 0;
        extra.m_ypResponseCode = code;
    }
    BRQ_namespace::mutexLocker streamLock(s->m_lock);
    // Copied after the directory update, so the snapshot includes whatever that changed in the
    // stream info.
    info = *s->m_info;
    return true;
}

unsigned streamData::getStreamMaxUser(streamID_t sid) {
    registry &r = reg();
    BRQ_namespace::mutexLocker lock(r.lock);
    const streamData *s = r.active(sid);
    if (!s)
        return 0;
    BRQ_namespace::mutexLocker streamLock(s->m_lock);
    return s->m_info->m_maxStreamUser;
}

std::size_t streamData::totalStreams() {
    registry &r = reg();
    BRQ_namespace::mutexLocker lock(r.lock);
    // Counts the dead pool as well, so it can exceed the number of ids in use.
    return r.allStreams.size();
}

streamData::streamID_t streamData::getStreamIdFromIndex(std::size_t n) {
    registry &r = reg();
    BRQ_namespace::mutexLocker lock(r.lock);
    // 0 marks the end for the loops below. Positions follow ascending id order and shift when a
    // stream comes or goes between calls.
    if (n >= r.streamsById.size())
        return 0;
    auto it = r.streamsById.begin();
    std::advance(it, n);
    return it->first;
}

int streamData::totalActiveStreams(int &lastId) {
    if (totalStreams() == 0)
        return 0;
    int count = 0;
    for (std::size_t i = 0;; ++i) {
        const streamID_t id = getStreamIdFromIndex(i);
        if (id == 0)
            break;
        if (isSourceConnectedById(id)) {
            ++count;
            // Ends up as the highest connected id met, since ids come in ascending order. With
            // none connected the caller's value is unchanged.
            lastId = static_cast<int>(id);
        }
    }
    return count;
}

std::map<int, int> streamData::getStreamIds() {
    std::map<int, int> ids;
    if (totalStreams() == 0)
        return ids;
    for (std::size_t i = 0;; ++i) {
        const streamID_t id = getStreamIdFromIndex(i);
        if (id == 0)
            break;
        // Key and value are the same: ids 1 and 4 give 1 to 1 and 4 to 4.
        ids[static_cast<int>(id)] = static_cast<int>(id);
    }
    return ids;
}

namespace {

// The number at the front of text, or 0 when it does not begin with a digit.
streamData::streamID_t leadingNumber(const std::string &text) {
    if (text.empty() || text[0] < '0' || text[0] > '9')
        return 0;
    return static_cast<streamData::streamID_t>(stringUtil::stoi(text));
}

streamData::streamID_t numberAfterStream(const std::string &path, bool &noSlash) {
    const std::string rest = path.substr(8); // the length of "/stream/", wherever it was found
    // "/stream/3/x" leaves "3/x" and yields 3; "/stream/3" also yields 3 but sets noSlash. The
    // flag is not reset here, so callers start it at false.
    if (rest.find('/') == std::string::npos)
        noSlash = true;
    return leadingNumber(rest);
}

bool matchesStreamPath(const std::string &path, const std::string &streamPath) {
    if (path == streamPath)
        return true;
    if (streamPath.empty() || path.compare(0, streamPath.size(), streamPath) != 0 || path.size() == streamPath.size())
        return false;
    // The prefix must end at a separator: "/live" matches "/live/x" and "/live;x" but not
    // "/liver".
    const char next = path[streamPath.size()];
    return next == ';' || next == '/';
}

} // namespace

streamData::streamID_t streamData::getStreamIdFromPath(const std::string &path, bool &noSlash) {
    const bool hasStreamForm = path.find("/stream/") != std::string::npos;
    const std::map<std::size_t, std::string> paths = gConfig.getStreamPaths();
    if (paths.empty()) {
        if (path == "/" || !hasStreamForm)
            return 1;
        return numberAfterStream(path, noSlash);
    }
    streamID_t answer = 1;
    for (const auto &kv : paths) {
        // A configured path wins over the number in it: with "/stream/5" assigned to id 2, that
        // request gives 2.
        if (matchesStreamPath(path, kv.second))
            return static_cast<streamID_t>(kv.first);
        if (path == "/")
            return 1;
        if (hasStreamForm)
            answer = numberAfterStream(path, noSlash);
    }
    return answer;
}

std::string streamData::getContentType(streamID_t sid) {
    registry &r = reg();
    BRQ_namespace::mutexLocker lock(r.lock);
    const streamData *s = r.active(sid);
    if (!s)
        return "";
    BRQ_namespace::mutexLocker streamLock(s->m_lock);
    return s->m_info->m_contentType;
}

bool streamData::hasRelayUrl(streamID_t sid) {
    registry &r = reg();
    BRQ_namespace::mutexLocker lock(r.lock);
    const streamData *s = r.active(sid);
    if (!s)
        return false;
    BRQ_namespace::mutexLocker streamLock(s->m_lock);
    return !s->m_info->m_relayURL.empty();
}

bool streamData::isSourceConnected(const streamData *stream) {
    registry &r = reg();
    BRQ_namespace::mutexLocker lock(r.lock);
    // The pointer serves only as a map key and is not dereferenced, so one the registry no longer
    // knows gives false.
    return r.connected(stream);
}

bool streamData::isSourceConnectedById(streamID_t sid) {
    registry &r = reg();
    BRQ_namespace::mutexLocker lock(r.lock);
    const streamData *s = r.active(sid);
    return s && r.connected(s);
}

time_t streamData::getStreamStartTime(streamID_t sid) {
    registry &r = reg();
    BRQ_namespace::mutexLocker lock(r.lock);
    auto it = r.startTimes.find(sid);
    return it == r.startTimes.end() ? 0 : it->second;
}

// The directory client is asked outside the registry lock.
unsigned streamData::activeYPHandle(streamID_t sid) {
    registry &r = reg();
    BRQ_namespace::mutexLocker lock(r.lock);
    const streamData *s = r.active(sid);
    // Returns the handle by value, so callers can use it after the registry lock is released. 0
    // stands for no stream or no listing, and they then skip the directory.
    return s ? s->ypHandle() : 0;
}

int streamData::getYPServerId(streamID_t sid) {
    const unsigned handle = activeYPHandle(sid);
    return handle ? directoryLink::current().getStreamServerId(handle) : 0;
}

int streamData::getYPStnId(streamID_t sid) {
    const unsigned handle = activeYPHandle(sid);
    return handle ? directoryLink::current().getStreamStnId(handle) : 0;
}

void streamData::updateStreamConfig(streamID_t sid, const std::string &authhash, const std::string &path,
                                    unsigned maxUsers, int streamMaxBitrate) {
    registry &r = reg();
    BRQ_namespace::mutexLocker lock(r.lock);
    // An id without an active object is ignored. The registry lock is held throughout, so the
    // object cannot be deleted during the update.
    if (streamData *s = r.active(sid))
        s->applyStreamConfig(authhash, path, maxUsers, streamMaxBitrate);
}

bool streamData::getGlobalYPStatus(globalYPStatus &status) {
    registry &r = reg();
    BRQ_namespace::mutexLocker lock(r.lock);
    status = r.ypStatus;
    // Answers from the copy just made, so the result agrees with the status handed to the caller.
    return status.m_updateAvailable;
}
