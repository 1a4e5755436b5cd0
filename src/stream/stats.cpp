/*
 * Admits listeners against the server and stream limits, keeps a record of each, and derives
 * counts, peaks and kick choices from those records. addClient gives a metadata or test client a
 * separate slot and other clients a record in their stream; removeClient takes back whichever was
 * given. One lock covers the records, the slots and the total, while limits and time are read
 * through m_env before it is taken. The free functions at the end forward to one process-wide
 * register.
 */
#include "stream/stats.h"

#include <algorithm>
#include <set>

#include "config/config.h"
#include "runtime/logger.h"
#include "util/globalUtils.h"
#include "util/stringUtil.h"

namespace {

// Hands out numbers from 1 up; after 4294967295 the counter becomes 0, which is passed over, so
// the next one is 1.
uint32_t nextListenerUid() {
    static std::atomic<uint32_t> counter{0};
    uint32_t uid;
    do {
        uid = ++counter;
    } while (uid == 0); // after a wrap
    return uid;
}

// Caller holds m_lock. Nothing is erased here, so a kicked listener still counts towards limits
// and totals until removeClient runs for it. The flag is set before the wake-up so that the woken
// client can see it.
void markKicked(stats::clientData &record) {
    record.kicked = true;
    record.client->kicked = true;
    record.client->wakeUp();
}

} // namespace

clientProtocol::clientProtocol() : m_uid(nextListenerUid()) {}

clientProtocol::~clientProtocol() {
    // Gives back an agent slot still held. A listener's record is not touched here, so
    // removeClient has to run before the object goes, since the record keeps a pointer to it.
    if (stats::listenerRegister *owner = m_agentSlotOwner.load())
        owner->serviceAgentGone(this);
}

namespace stats {

bool clientConnectTimeLess(const clientData &a, const clientData &b) { return a.connectTime < b.connectTime; }

listenerRegister::listenerRegister(environment env) : m_env(std::move(env)) {}

listenerRegister::~listenerRegister() {
    // Clients may outlive the register; clearing their owner keeps their destructors from calling
    // into it afterwards.
    BRQ_namespace::mutexLocker lock(m_lock);
    for (auto &agent : m_serviceAgents)
        agent.first->m_agentSlotOwner = nullptr;
}

int listenerRegister::addClient(streamID_t sid, clientProtocol *client, const std::string &hostName,
                                const std::string &ipAddress, int port, const std::string &userAgent, bool reserved,
                                int clientType) {
    // Read outside the lock so that the register's lock is never held while the stream's is taken.
    const unsigned serverLimit = m_env.serverMaxUser();
    const unsigned ownLimit = m_env.streamMaxUser(sid);
    // An own limit of 0 means none is set, and a larger one cannot raise the server's: with a
    // server limit of 100, own limits of 30, 0 and 200 give 30, 100 and 100.
    const unsigned streamLimit = (ownLimit != 0 && ownLimit < serverLimit) ? ownLimit : serverLimit;
    const bool debug = m_env.debug();
    const time_t now = m_env.now();

    BRQ_namespace::mutexLocker lock(m_lock);
    if (isMetadataOrTestClient(stringUtil::toLower(userAgent)))
        return admitServiceAgent(client, ipAddress);

    streamStats &s = m_streams[sid];
    // Counted before the limits are checked, so a refused attempt is a hit too.
    ++s.totalHits;

    const unsigned current = static_cast<unsigned>(s.clients.size());
    const bool fits = current < streamLimit && static_cast<unsigned>(m_total) < serverLimit;
    if (!fits) {
        if (!reserved)
            return 0;
        const auto reservedCount =
            std::count_if(s.clients.begin(), s.clients.end(), [](const auto &entry) { return entry.second.reserved; });
        // With 10 listeners, all reserved, nobody here can make way and the newcomer is refused;
        // with 9 reserved it goes on. An empty stream on a full server gives 0 >= 0 and is refused
        // too, before other streams are searched.
        if (static_cast<unsigned>(reservedCount) >= current)
            return 0;
        // The kicked listener keeps its record until it is removed, so a stream at 10 of 10 stands
        // at 11 for a while. The one kicked may belong to another stream if this one has no
        // candidate left.
        if (!kickNextClient(sid, true))
            return 0;
    }

    clientData record;
    record.connectTime = now;
    record.hostName = hostName;
    record.ipAddress = ipAddress;
    record.port = port;
    record.userAgent = userAgent.empty() ? "**EMPTY**" : userAgent;
    record.client = client;
    record.reserved = reserved;
    record.uid = client->uid();
    record.clientType = clientType;
    s.clients[record.uid] = record;
    s.peakListeners = std::max(s.peakListeners, static_cast<uint32_t>(s.clients.size()));
    ++m_total;
    if (debug)
        logTotal();
    return 1;
}

void listenerRegister::removeClient(streamID_t sid, clientProtocol *client) {
    const bool debug = m_env.debug();
    BRQ_namespace::mutexLocker lock(m_lock);
    if (releaseServiceAgent(client))
        return;
    streamStats &s = m_streams[sid];
    // Nothing erased means the client has no record here, so the total must not drop.
    if (s.clients.erase(client->uid()) == 0)
        return;
    --m_total;
    if (debug)
        logTotal();
}

void listenerRegister::getStats(streamID_t sid, int &listeners, int &avgListenTime, int &newSessions, int &newConnects,
                                int &peakListeners, int &uniqueListeners, int &totalHits, bool mark) {
    listeners = avgListenTime = newSessions = newConnects = peakListeners = uniqueListeners = totalHits = 0;
    const time_t now = m_env.now();
    BRQ_namespace::mutexLocker lock(m_lock);
    auto it = m_streams.find(sid);
    if (it == m_streams.end())
        return;
    streamStats &s = it->second;

    int64_t listenedSum = 0;
    std::set<std::string> addresses;
    for (auto &entry : s.clients) {
        clientData &c = entry.second;
        listenedSum += static_cast<int64_t>(now - c.connectTime);
        addresses.insert(c.ipAddress);
        // A connection becomes a session after more than 300 seconds: 300 does not count, 301
        // does. With mark set each record is reported once; without it the same records count
        // again next time.
        if (!c.reportedSession && now - c.connectTime > 300) {
            ++newSessions;
            if (mark)
                c.reportedSession = true;
        }
        if (!c.reportedConnect) {
            ++newConnects;
            if (mark)
                c.reportedConnect = true;
        }
    }
    listeners = static_cast<int>(s.clients.size());
    // Whole seconds, rounded down: 100 and 201 seconds give 150.
    avgListenTime = listeners ? static_cast<int>(listenedSum / listeners) : 0;
    peakListeners = static_cast<int>(s.peakListeners);
    uniqueListeners = static_cast<int>(addresses.size());
    totalHits = static_cast<int>(s.totalHits);
}

// Appends copies to out, then sorts the whole vector by connect time, including entries it already
// held. The sort needs no lock, as it works on the copies.
void listenerRegister::getClientData(streamID_t sid, std::vector<clientData> &out) {
    {
        BRQ_namespace::mutexLocker lock(m_lock);
        auto it = m_streams.find(sid);
        if (it != m_streams.end()) {
            for (const auto &entry : it->second.clients)
                out.push_back(entry.second);
        }
    }
    std::sort(out.begin(), out.end(), clientConnectTimeLess);
}

// One set spans all streams, so an address listening to two streams counts once here but once in
// each stream's getStats.
int listenerRegister::getTotalUniqueListeners() {
    BRQ_namespace::mutexLocker lock(m_lock);
    std::set<std::string> addresses;
    for (const auto &stream : m_streams) {
        for (const auto &entry : stream.second.clients)
            addresses.insert(entry.second.ipAddress);
    }
    return static_cast<int>(addresses.size());
}

int listenerRegister::totalListeners() {
    BRQ_namespace::mutexLocker lock(m_lock);
    return m_total;
}

int listenerRegister::listenerCount(streamID_t sid) {
    BRQ_namespace::mutexLocker lock(m_lock);
    const auto it = m_streams.find(sid);
    return it == m_streams.end() ? 0 : static_cast<int>(it->second.clients.size());
}

// Caller holds m_lock. Skipping those already kicked makes repeated calls reach different
// listeners while the earlier ones are still leaving.
bool listenerRegister::kickFirstCandidate(streamStats &s) {
    for (auto &entry : s.clients) {
        clientData &c = entry.second;
        if (!c.reserved && !c.kicked) {
            markKicked(c);
            return true;
        }
    }
    return false;
}

// Caller holds m_lock; addClient already has it and so calls this directly, not through
// kickNonReservedClient. The given stream is tried before the others.
bool listenerRegister::kickNextClient(streamID_t sid, bool anyStream) {
    auto it = m_streams.find(sid);
    if (it != m_streams.end() && kickFirstCandidate(it->second))
        return true;
    if (!anyStream)
        return false;
    for (auto &stream : m_streams) {
        if (kickFirstCandidate(stream.second))
            return true;
    }
    return false;
}

bool listenerRegister::kickNonReservedClient(streamID_t sid, bool anyStream) {
    BRQ_namespace::mutexLocker lock(m_lock);
    return kickNextClient(sid, anyStream);
}

void listenerRegister::kickClientById(streamID_t sid, uint32_t uid) {
    BRQ_namespace::mutexLocker lock(m_lock);
    auto it = m_streams.find(sid);
    if (it == m_streams.end())
        return;
    auto record = it->second.clients.find(uid);
    if (record != it->second.clients.end())
        markKicked(record->second);
}

void listenerRegister::kickClientByHost(streamID_t sid, const std::string &ipAddress) {
    BRQ_namespace::mutexLocker lock(m_lock);
    auto it = m_streams.find(sid);
    if (it == m_streams.end())
        return;
    for (auto &entry : it->second.clients) {
        if (entry.second.ipAddress == ipAddress)
            markKicked(entry.second);
    }
}

void listenerRegister::kickAllClients(streamID_t sid) {
    BRQ_namespace::mutexLocker lock(m_lock);
    auto it = m_streams.find(sid);
    if (it == m_streams.end())
        return;
    for (auto &entry : it->second.clients)
        markKicked(entry.second);
}

void listenerRegister::updateReservedStatus(streamID_t sid, const std::string &ipAddress, bool reserved) {
    BRQ_namespace::mutexLocker lock(m_lock);
    for (auto &stream : m_streams) {
        // A sid of 0 matches every stream.
        if (sid != 0 && stream.first != sid)
            continue;
        for (auto &entry : stream.second.clients) {
            if (entry.second.ipAddress == ipAddress)
                entry.second.reserved = reserved;
        }
    }
}

void listenerRegister::resetPeak(streamID_t sid) {
    BRQ_namespace::mutexLocker lock(m_lock);
    auto it = m_streams.find(sid);
    if (it == m_streams.end())
        return;
    // Listeners still connected belong to the new period, so peak and hits restart at their count:
    // with 12 present both become 12, not 0.
    const auto current = static_cast<uint32_t>(it->second.clients.size());
    it->second.peakListeners = current;
    it->second.totalHits = current;
}

// Peaks of 12 and 30 on streams 1 and 2 give "#1:12,#2:30,Total: 42". A stream with peak 0 is
// still listed unless the sum is 0; then the text is empty and logPeakNumbers writes nothing.
std::string listenerRegister::peakNumbersText() {
    BRQ_namespace::mutexLocker lock(m_lock);
    std::string text;
    uint64_t sum = 0;
    for (const auto &stream : m_streams) {
        text += (text.empty() ? "#" : ",#") + std::to_string(stream.first) + ":" +
                std::to_string(stream.second.peakListeners);
        sum += stream.second.peakListeners;
    }
    return sum == 0 ? std::string() : text + ",Total: " + std::to_string(sum);
}

void listenerRegister::logPeakNumbers() {
    const std::string text = peakNumbersText();
    if (!text.empty())
        BRQ_logger::logger::log(BRQ_logger::makeInfoMessage("[STATS] Peak numbers: " + text));
}

// Caller holds m_lock. A client that already has a slot is let in again without using a second
// one, even at the limits.
int listenerRegister::admitServiceAgent(clientProtocol *client, const std::string &ipAddress) {
    if (m_serviceAgents.count(client))
        return 1;
    const auto fromAddress = std::count_if(m_serviceAgents.begin(), m_serviceAgents.end(),
                                           [&](const auto &agent) { return agent.second == ipAddress; });
    if (fromAddress >= maxServiceAgentsPerAddress || m_serviceAgents.size() >= static_cast<size_t>(maxServiceAgents))
        return 0;
    m_serviceAgents[client] = ipAddress;
    client->m_agentSlotOwner = this;
    return 1;
}

bool listenerRegister::releaseServiceAgent(clientProtocol *client) {
    if (m_serviceAgents.erase(client) == 0)
        return false;
    client->m_agentSlotOwner = nullptr;
    return true;
}

// Called from the client's destructor, which does not hold the lock. If the slot was released in
// the meantime, the erase finds nothing.
void listenerRegister::serviceAgentGone(clientProtocol *client) {
    BRQ_namespace::mutexLocker lock(m_lock);
    releaseServiceAgent(client);
}

void listenerRegister::logTotal() {
    BRQ_logger::logger::log(BRQ_logger::makeDebugMessage("[STATS] System wide client total now " + tos(m_total)));
}

// ---------------------------------------------------------------------------------------------------------------

environment liveEnvironment() {
    // The settings are asked for on each call, not copied here, so the register works with the
    // values of the moment.
    environment env;
    env.serverMaxUser = []() { return gConfig.maxuser(); };
    env.streamMaxUser = [](streamID_t sid) { return streamData::getStreamMaxUser(sid); };
    env.debug = []() { return gConfig.statsdebug(); };
    env.now = []() { return ::time(nullptr); };
    return env;
}

listenerRegister &globalRegister() {
    static listenerRegister instance;
    return instance;
}

int addClient(streamID_t sid, clientProtocol *client, const std::string &hostName, const std::string &ipAddress,
              int port, const std::string &userAgent, bool reserved, int clientType) {
    return globalRegister().addClient(sid, client, hostName, ipAddress, port, userAgent, reserved, clientType);
}
void removeClient(streamID_t sid, clientProtocol *client) { globalRegister().removeClient(sid, client); }
void getStats(streamID_t sid, int &listeners, int &avgListenTime, int &newSessions, int &newConnects,
              int &peakListeners, int &uniqueListeners, int &totalHits, bool mark) {
    globalRegister().getStats(sid, listeners, avgListenTime, newSessions, newConnects, peakListeners, uniqueListeners,
                              totalHits, mark);
}
void getClientData(streamID_t sid, std::vector<clientData> &out) { globalRegister().getClientData(sid, out); }
int listenerCount(streamID_t sid) { return globalRegister().listenerCount(sid); }
int getTotalUniqueListeners() { return globalRegister().getTotalUniqueListeners(); }
bool kickNonReservedClient(streamID_t sid, bool anyStream) {
    return globalRegister().kickNonReservedClient(sid, anyStream);
}
void kickClientById(streamID_t sid, uint32_t uid) { globalRegister().kickClientById(sid, uid); }
void kickClientByHost(streamID_t sid, const std::string &ipAddress) {
    globalRegister().kickClientByHost(sid, ipAddress);
}
void kickAllClients(streamID_t sid) { globalRegister().kickAllClients(sid); }
void updateReservedStatus(streamID_t sid, const std::string &ipAddress, bool reserved) {
    globalRegister().updateReservedStatus(sid, ipAddress, reserved);
}
void resetPeak(streamID_t sid) { globalRegister().resetPeak(sid); }
void logPeakNumbers() { globalRegister().logPeakNumbers(); }

} // namespace stats
