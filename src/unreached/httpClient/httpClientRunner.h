#pragma once

// The thread that drives the asynchronous HTTP client's connections: it steps each of them and waits on all their
// descriptors at once, never longer than its current wait. Also the resolution of a host into an endpoint and
// httpGet, the one-call fetch of a plain URL.
// Thread-safety: m_listLock guards m_connections and is held by the runner thread for a whole pass; callers add and
// remove connections through m_gateLock, then m_listLock. m_stopLock guards m_stop. None of these may be called
// from a callback running on the same runner. Callbacks run holding m_listLock, so a lock a callback takes must not
// be held while adding or removing a connection.

#include <sys/time.h>
#include <vector>

#include "runtime/threading.h"
#include "unreached/httpClient/httpClientConnection.h"

class httpClient_Runner : public Tthread<vthread_stub> {
public:
    typedef refCountedTimeSlicer<httpClient_Connection, trigger> connectionMachine;

    // Microseconds, each below 1000000.
    struct selectWait {
        int maximum;
        int minimum;
        int step;
    };

    // A machine is stepped at most this often in a row within one pass.
    static constexpr int maxRepeats = 5;

    explicit httpClient_Runner(const selectWait &wait);
    ~httpClient_Runner() override;

    refPtr<connectionMachine> newConnection(const httpClient_Endpoint &where);
    // Gives the connection a fresh socket and takes it into the list.
    void addConnection(refPtr<connectionMachine> connection);
    // Throws std::logic_error when the connection is not in the list.
    void removeConnection(refPtr<connectionMachine> connection);

    int threadBody() override;
    void operator()();
    // The wait the next pass will use, in microseconds.
    long currentWaitMicroseconds();

private:
    bool stopRequested();
    void pass();

    BRQ_namespace::mutex m_stopLock;
    bool m_stop = false;
    selectWait m_wait;
    timeval m_currentWait;
    std::vector<refPtr<connectionMachine>> m_connections;
    BRQ_namespace::mutex m_listLock;
    BRQ_namespace::mutex m_gateLock;
};

// The host is used as the address when it starts with a digit and holds a dot; otherwise it is looked up.
// Throws "Could not resolve address for " + host.
httpClient_Endpoint resolveHttpEndpoint(const std::string &host, int port);

// GET of an "http://" URL on a runner of its own.
void httpGet(const std::string &url, int &statusCode, std::string &body);
