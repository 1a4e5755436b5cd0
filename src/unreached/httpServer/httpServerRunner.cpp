/*
 * Runs the thread of the embedded HTTP server, which steps each listener in turn and then waits on
 * the descriptors they gave back. The loop holds m_listenerMutex for a whole pass, wait included,
 * so other threads reach the list through gatePass, which first wakes the wait with a byte in
 * m_unlockPipe. Destruction writes to m_donePipe and sets m_stop; the loop then ends and stopPhase
 * keeps passing until no listener is left or the grace has run out. Both pipes exist before the
 * thread starts and are closed after it is joined.
 */
#include "unreached/httpServer/httpServerRunner.h"

#include <stdexcept>
#include <unistd.h>

#include "unreached/stateMachine/sliceIO.h"
#include "util/stringUtil.h"

namespace {

const char *const addSignature =
    "void httpServer_Runner::addListener(refPtr<refCountedTimeSlicer<httpServer_SocketListener, trigger> >)";
const char *const removeSignature =
    "void httpServer_Runner::removeListener(refPtr<refCountedTimeSlicer<httpServer_SocketListener, trigger> >)";
const char *const removeByEndpointSignature = "void httpServer_Runner::removeListener(const socketOps::endpoint&)";

std::string listenerText(const char *signature, const socketOps::endpoint &where, const char *what) {
    return std::string(signature) + " - " + " Listener for " + where.m_address + ":" + tos(where.m_port) + what;
}

} // namespace

bool httpServerEndpointEquals(const socketOps::endpoint &a, const socketOps::endpoint &b) {
    return a.m_address == b.m_address && a.m_port == b.m_port;
}

httpServer_Runner::httpServer_Runner(int32_t shutdownGraceUs) : m_shutdownGraceUs(shutdownGraceUs) {
    if (!sliceIO::makePipe(m_donePipe))
        throwRuntimeError(std::string("httpServer_Runner") + " error creating 'done' pipe");
    if (!sliceIO::makePipe(m_unlockPipe)) {
        sliceIO::closePipe(m_donePipe);
        throwRuntimeError(std::string("httpServer_Runner") + " error creating 'unlock' pipe");
    }
    // A throwing constructor gets no destructor call, so both pipes are closed here before the
    // error goes on.
    try {
        start();
    } catch (...) {
        sliceIO::closePipe(m_donePipe);
        sliceIO::closePipe(m_unlockPipe);
        throw;
    }
}

httpServer_Runner::~httpServer_Runner() {
    // The byte is not read back, so the pipe stays readable and a wait begun before m_stop is set
    // still returns.
    const char wake = 1;
    (void)!::write(m_donePipe[1], &wake, 1);
    {
        BRQ_namespace::mutexLocker l(m_stopMutex);
        m_stop = true;
    }
    join();
    sliceIO::closePipe(m_donePipe);
    sliceIO::closePipe(m_unlockPipe);
    m_listeners.clear();
}

int httpServer_Runner::threadBody() {
    (*this)();
    return 0;
}

bool httpServer_Runner::stopRequested() {
    BRQ_namespace::mutexLocker l(m_stopMutex);
    return m_stop;
}

bool httpServer_Runner::pass() {
    std::vector<int> readSet{m_donePipe[0], m_unlockPipe[0]};
    std::vector<int> writeSet;
    bool busy = false;
    std::vector<size_t> finished;
    for (size_t i = 0; i < m_listeners.size(); ++i) {
        httpServer_SocketListener &owner = *m_listeners[i];
        for (int repeat = 0;; ++repeat) {
            trigger t = m_listeners[i]->timeSlice();
            busy = busy || owner.connectionsBusy();
            if (t.done) {
                finished.push_back(i);
                break;
            }
            if (!t.runAgain) {
                readSet.insert(readSet.end(), t.readDescriptors.begin(), t.readDescriptors.end());
                writeSet.insert(writeSet.end(), t.writeDescriptors.begin(), t.writeDescriptors.end());
                break;
            }
            // The last trigger still asked to run again, so its descriptors were not collected;
            // the short wait brings the next pass within 10 ms instead of 250 ms.
            if (repeat + 1 >= httpServer_SocketListener::maxRepeats) {
                busy = true;
                break;
            }
        }
    }
    // Indices were gathered in rising order; erasing from the highest down keeps the lower ones
    // valid.
    for (auto it = finished.rbegin(); it != finished.rend(); ++it)
        m_listeners.erase(m_listeners.begin() + long(*it));
    sliceIO::waitForDescriptors(readSet, writeSet, busy ? busyWaitMicroseconds : passTickMicroseconds);
    return !m_listeners.empty();
}

void httpServer_Runner::operator()() {
    while (!stopRequested()) {
        m_listenerMutex.lock();
        try {
            pass();
        } catch (...) {
            // An error leaves the loop without stopPhase; the mutex is released first so that
            // threads waiting in gatePass are not stuck.
            m_listenerMutex.unlock();
            throw;
        }
        m_listenerMutex.unlock();
        // Let a waiting adder or remover in before the next pass.
        { BRQ_namespace::mutexLocker gate(m_gateMutex); }
        { BRQ_namespace::mutexLocker l(m_listenerMutex); }
    }
    stopPhase();
}

void httpServer_Runner::stopPhase() {
    {
        BRQ_namespace::mutexLocker l(m_listenerMutex);
        // Walks backwards, so an erase does not shift the listeners still to be visited.
        for (size_t i = m_listeners.size(); i-- > 0;)
            if (m_listeners[i]->deliver(httpServer_SocketListener::stop).done)
                m_listeners.erase(m_listeners.begin() + long(i));
    }
    uint32_t start = sliceIO::nowMilliseconds();
    for (;;) {
        const uint32_t now = sliceIO::nowMilliseconds();
        // If the counter falls below start, the grace is counted afresh.
        if (now < start)
            start = now;
        // Microseconds become whole milliseconds: 2500000 gives 2500, while 0 to 999 give 0, so
        // that no pass is made.
        if (now - start >= uint32_t(m_shutdownGraceUs) / 1000)
            return;
        BRQ_namespace::mutexLocker l(m_listenerMutex);
        if (!pass())
            return;
    }
}

// Members are initialised in declaration order: the comma expression wakes the pass before the
// gate is locked, and the list mutex follows once the pass lets go of it. The runner's loop locks
// the gate between passes, so holding it keeps the next pass from starting first. The byte read
// below balances the one written, so later waits are not cut short.
httpServer_Runner::gatePass::gatePass(httpServer_Runner &runner)
    : m_runner(runner), m_gate((runner.wakePass(), runner.m_gateMutex)), m_list(runner.m_listenerMutex) {
    char wake;
    (void)!::read(m_runner.m_unlockPipe[0], &wake, 1);
}

void httpServer_Runner::wakePass() {
    const char wake = 1;
    (void)!::write(m_unlockPipe[1], &wake, 1);
}

refPtr<httpServer_Runner::listenerMachine> httpServer_Runner::newListener(const socketOps::endpoint &where,
                                                                          const endpointList &whiteList,
                                                                          const endpointList &blackList) {
    refPtr<listenerMachine> listener(
        new listenerMachine(&httpServer_SocketListener::startState, where, whiteList, blackList));
    addListener(listener);
    return listener;
}

void httpServer_Runner::addListener(refPtr<listenerMachine> listener) {
    gatePass entry(*this);
    for (const auto &present : m_listeners)
        if (httpServerEndpointEquals(present->endpoint(), listener->endpoint()))
            throw std::logic_error(listenerText(addSignature, listener->endpoint(), " already exists"));
    // Opened after the duplicate check and before the listener enters the list, so a throw from
    // either leaves the list unchanged.
    listener->resetSocket();
    m_listeners.push_back(listener);
}

void httpServer_Runner::removeListener(refPtr<listenerMachine> listener) {
    gatePass entry(*this);
    for (auto it = m_listeners.begin(); it != m_listeners.end(); ++it) {
        if (*it == listener) {
            (*it)->closeSocket();
            m_listeners.erase(it);
            return;
        }
    }
    throw std::logic_error(listenerText(removeSignature, listener->endpoint(), " does not exist"));
}

void httpServer_Runner::removeListener(const socketOps::endpoint &where) {
    gatePass entry(*this);
    for (auto it = m_listeners.begin(); it != m_listeners.end(); ++it) {
        if (httpServerEndpointEquals((*it)->endpoint(), where)) {
            (*it)->closeSocket();
            m_listeners.erase(it);
            return;
        }
    }
    throw std::logic_error(listenerText(removeByEndpointSignature, where, " does not exist"));
}

// Even a query needs the gate, since the runner may hold the list for a full 250 ms wait.
bool httpServer_Runner::hasListener(const socketOps::endpoint &where) {
    gatePass entry(*this);
    for (const auto &present : m_listeners)
        if (httpServerEndpointEquals(present->endpoint(), where))
            return true;
    return false;
}
