#pragma once

// The embedded HTTP server's thread: it steps every listener (and through them every connection) and waits on all
// their descriptors at once. Construct it, add listeners with newListener, register handlers on them; destroying
// the runner stops it, letting requests in progress finish within the shutdown grace.
// Thread-safety: m_listenerMutex guards m_listeners and is held by the runner thread for a whole pass; other
// threads change the list through the gate (m_gateMutex, then m_listenerMutex) after waking the pass through
// m_unlockPipe. m_stopMutex guards m_stop.

#include <cstdint>
#include <vector>

#include "runtime/threading.h"
#include "unreached/httpServer/httpServerListener.h"

class httpServer_Runner : public Tthread<vthread_stub> {
public:
    typedef refCountedTimeSlicer<httpServer_SocketListener, trigger> listenerMachine;
    typedef httpServer_SocketListener::endpointList endpointList;

    // The longest a pass waits when nothing is ready, so that idle limits are checked and failed listeners retried.
    static constexpr long passTickMicroseconds = 250000;
    // The wait after a pass in which a machine used up its repeats.
    static constexpr long busyWaitMicroseconds = 10000;

    // Throws "httpServer_Runner error creating 'done' pipe" (or 'unlock'), or the thread start's error.
    explicit httpServer_Runner(int32_t shutdownGraceUs);
    ~httpServer_Runner() override;

    refPtr<listenerMachine> newListener(const socketOps::endpoint &where, const endpointList &whiteList,
                                        const endpointList &blackList);
    // Opens the listener's socket; refuses an endpoint already registered.
    void addListener(refPtr<listenerMachine> listener);
    void removeListener(refPtr<listenerMachine> listener);
    void removeListener(const socketOps::endpoint &where);
    bool hasListener(const socketOps::endpoint &where);

    int threadBody() override;
    void operator()();

private:
    bool stopRequested();
    // One pass over the listeners and the wait; false when no listener remains.
    bool pass();
    void stopPhase();
    void wakePass();

    // Another thread's way in: wakes the pass, then holds the gate and the listener list until it goes.
    class gatePass {
    public:
        explicit gatePass(httpServer_Runner &runner);

    private:
        httpServer_Runner &m_runner;
        BRQ_namespace::mutexLocker m_gate;
        BRQ_namespace::mutexLocker m_list;
    };

    int m_donePipe[2] = {-1, -1};
    int m_unlockPipe[2] = {-1, -1};
    BRQ_namespace::mutex m_stopMutex;
    bool m_stop = false;
    BRQ_namespace::mutex m_listenerMutex;
    BRQ_namespace::mutex m_gateMutex;
    std::vector<refPtr<listenerMachine>> m_listeners;
    int32_t m_shutdownGraceUs;
};

bool httpServerEndpointEquals(const socketOps::endpoint &a, const socketOps::endpoint &b);
