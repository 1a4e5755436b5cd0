#pragma once
// The register of connected listeners: admission against the server-wide and per-stream limits (a reserved
// newcomer may push out one listener that is not reserved), the per-stream peak and hit figures, and one record per
// admitted listener for the pages, feeds, directory reports and kicks.
// Thread-safety: one mutex per register guards all of it, including its log lines. Lock order: the register's mutex
// comes before the stream registry's and a stream's own lock; admission reads the stream's limit before taking its
// mutex, so the two are never nested here. Never call in while holding a stream or registry lock. The logger's lock
// is taken last.

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "runtime/threading.h"
#include "stream/streamData.h"

namespace stats {
class listenerRegister;
}

// The listener as the statistics see it: the second base of both listener classes. The statistics never call or
// delete it; they set its kicked flag (from any thread) and key its record by its uid.
// Its destructor may take the statistics lock: destroy it without holding a stream or registry lock.
class clientProtocol {
public:
    clientProtocol();
    virtual ~clientProtocol(); // gives back a service-agent slot the listener still holds
    clientProtocol(const clientProtocol &) = delete;
    clientProtocol &operator=(const clientProtocol &) = delete;

    // Unique process-wide id, from 1 up, never 0; what the administration shows and kicks by.
    uint32_t uid() const { return m_uid; }

    // Set by the statistics to end the listener; the listener checks it on each step.
    std::atomic<bool> kicked{false};
    // Called by the statistics right after setting kicked, so that a listener waiting for audio takes its next step
    // now. Any thread, under the statistics lock: it may take only a lock of its own.
    virtual void wakeUp() {}

private:
    friend class stats::listenerRegister;
    const uint32_t m_uid;
    std::atomic<stats::listenerRegister *> m_agentSlotOwner{nullptr};
};

namespace stats {

typedef streamData::streamID_t streamID_t;

// Record of one admitted listener. A copy's `client` must not be used once the listener has gone.
struct clientData {
    time_t connectTime = 0;
    bool reportedSession = false; // counted by a directory report as having lasted more than 300 seconds
    bool reportedConnect = false; // counted by a directory report as a new connection
    std::string hostName;         // the address when no name was looked up
    std::string ipAddress;        // compared exactly by unique counts, kicks by address and reserved marks
    int port = 0;
    std::string userAgent; // "**EMPTY**" for an empty agent
    clientProtocol *client = nullptr;
    bool reserved = false;
    uint32_t uid = 0;
    bool kicked = false;
    int clientType = 0; // the listener service's classification bits
};

// Strictly-less comparison of connect times.
bool clientConnectTimeLess(const clientData &a, const clientData &b);

// Figures of one stream. `clients` is keyed by uid, so table order is ascending uid.
struct streamStats {
    uint32_t peakListeners = 0;
    uint32_t totalHits = 0; // admission attempts since start or the last reset
    std::map<uint32_t, clientData> clients;
};

// What admission reads from outside: the limits, the debug switch and the clock.
struct environment {
    std::function<unsigned()> serverMaxUser;           // maxuser, 32 when unset
    std::function<unsigned(streamID_t)> streamMaxUser; // the stream's own limit, 0 = none
    std::function<bool()> debug;                       // statsdebug
    std::function<time_t()> now;
};
// The configuration, the stream registry and the wall clock.
environment liveEnvironment();

// Open connections of the product's own service agents (metadata puller, directory tester, message sender) are
// kept out of every count, but capped: per address and in all.
constexpr int maxServiceAgentsPerAddress = 4;
constexpr int maxServiceAgents = 32;

class listenerRegister {
public:
    explicit listenerRegister(environment env = liveEnvironment());
    ~listenerRegister();
    listenerRegister(const listenerRegister &) = delete;
    listenerRegister &operator=(const listenerRegister &) = delete;

    // 1 admitted, 0 refused. A service agent gets no record and no hit; the caller then does not call
    // removeClient (its slot is given back when its clientProtocol is destroyed).
    int addClient(streamID_t sid, clientProtocol *client, const std::string &hostName, const std::string &ipAddress,
                  int port, const std::string &userAgent, bool reserved, int clientType);
    // Drops the listener's record; the server-wide total falls only when a record was dropped.
    void removeClient(streamID_t sid, clientProtocol *client);

    // Outputs are 0 for a stream without an entry. With mark set, what is reported is marked as reported.
    void getStats(streamID_t sid, int &listeners, int &avgListenTime, int &newSessions, int &newConnects,
                  int &peakListeners, int &uniqueListeners, int &totalHits, bool mark);
    // Appends a copy of every record of the stream, then sorts the whole vector by connect time.
    void getClientData(streamID_t sid, std::vector<clientData> &out);
    int getTotalUniqueListeners();
    // The server-wide number of records.
    int totalListeners();
    // The number of records of the stream.
    int listenerCount(streamID_t sid);

    // Marks one listener that is neither reserved nor kicked: of sid, else (anyStream) of the first stream that has
    // one. True when one was marked.
    bool kickNonReservedClient(streamID_t sid, bool anyStream);
    void kickClientById(streamID_t sid, uint32_t uid);
    void kickClientByHost(streamID_t sid, const std::string &ipAddress);
    void kickAllClients(streamID_t sid);
    // sid 0: every stream.
    void updateReservedStatus(streamID_t sid, const std::string &ipAddress, bool reserved);
    void resetPeak(streamID_t sid);

    // "#1:12,#2:3,Total: 15" over every stream entry; empty when the sum of peaks is 0.
    std::string peakNumbersText();
    // Logs "[STATS] Peak numbers: " and the text, unless the text is empty.
    void logPeakNumbers();

private:
    friend class ::clientProtocol;

    // Requires: caller holds m_lock.
    bool kickNextClient(streamID_t sid, bool anyStream);
    bool kickFirstCandidate(streamStats &s);
    int admitServiceAgent(clientProtocol *client, const std::string &ipAddress);
    bool releaseServiceAgent(clientProtocol *client);
    void logTotal();

    // Taken by a dying clientProtocol.
    void serviceAgentGone(clientProtocol *client);

    const environment m_env;
    BRQ_namespace::mutex m_lock;
    std::map<streamID_t, streamStats> m_streams;
    int m_total = 0;
    std::map<clientProtocol *, std::string> m_serviceAgents; // holder -> address
};

// The process-wide register, built on first use.
listenerRegister &globalRegister();

// The process-wide register's operations.
int addClient(streamID_t sid, clientProtocol *client, const std::string &hostName, const std::string &ipAddress,
              int port, const std::string &userAgent, bool reserved, int clientType);
void removeClient(streamID_t sid, clientProtocol *client);
void getStats(streamID_t sid, int &listeners, int &avgListenTime, int &newSessions, int &newConnects,
              int &peakListeners, int &uniqueListeners, int &totalHits, bool mark);
void getClientData(streamID_t sid, std::vector<clientData> &out);
int listenerCount(streamID_t sid);
int getTotalUniqueListeners();
bool kickNonReservedClient(streamID_t sid, bool anyStream);
void kickClientById(streamID_t sid, uint32_t uid);
void kickClientByHost(streamID_t sid, const std::string &ipAddress);
void kickAllClients(streamID_t sid);
void updateReservedStatus(streamID_t sid, const std::string &ipAddress, bool reserved);
void resetPeak(streamID_t sid);
void logPeakNumbers();

} // namespace stats
