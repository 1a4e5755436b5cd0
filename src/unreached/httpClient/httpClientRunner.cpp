/*
 * Runs the HTTP client's connections on one thread. operator() repeats pass(), which steps each
 * connection in m_connections, drops the finished ones and then waits on the descriptors the
 * others asked for. Callers change the list between passes: they take m_gateLock before
 * m_listLock, and the runner goes through the same gate after each pass, so it cannot keep
 * retaking m_listLock ahead of them. resolveHttpEndpoint() stands apart and turns a host and port
 * into an endpoint.
 */
#include "unreached/httpClient/httpClientRunner.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <stdexcept>

#include "unreached/stateMachine/sliceIO.h"
#include "util/stringUtil.h"

// The thread starts in the body, when the locks, the list and the wait it uses are already
// constructed.
httpClient_Runner::httpClient_Runner(const selectWait &wait) : m_wait(wait), m_currentWait{0, wait.minimum} { start(); }

httpClient_Runner::~httpClient_Runner() {
    {
        // The inner scope frees m_stopLock before join(). Held across it, the runner would block
        // in stopRequested() and never end.
        BRQ_namespace::mutexLocker l(m_stopLock);
        m_stop = true;
    }
    join();
    m_connections.clear();
}

int httpClient_Runner::threadBody() {
    (*this)();
    return 0;
}

bool httpClient_Runner::stopRequested() {
    BRQ_namespace::mutexLocker l(m_stopLock);
    return m_stop;
}

long httpClient_Runner::currentWaitMicroseconds() {
    BRQ_namespace::mutexLocker gate(m_gateLock);
    BRQ_namespace::mutexLocker l(m_listLock);
    return long(m_currentWait.tv_sec) * 1000000 + long(m_currentWait.tv_usec);
}

void httpClient_Runner::pass() {
    std::vector<int> readSet, writeSet;
    std::vector<size_t> finished;
    for (size_t i = 0; i < m_connections.size(); ++i) {
        for (int repeat = 0; repeat < maxRepeats; ++repeat) {
            trigger t = m_connections[i]->timeSlice();
            if (t.done) {
                finished.push_back(i);
                break;
            }
            if (!t.runAgain) {
                readSet.insert(readSet.end(), t.readDescriptors.begin(), t.readDescriptors.end());
                writeSet.insert(writeSet.end(), t.writeDescriptors.begin(), t.writeDescriptors.end());
                break;
            }
        }
    }
    // Erased from the back so that the remaining indexes stay valid: with 1 and 3 finished,
    // erasing 1 first would move 3 to 2.
    for (auto it = finished.rbegin(); it != finished.rend(); ++it)
        m_connections.erase(m_connections.begin() + long(*it));
    // Always a bounded wait, so a machine that used up its repeats is stepped again soon.
    const long waitUs = long(m_currentWait.tv_sec) * 1000000 + long(m_currentWait.tv_usec);
    // With minimum 1000, step 5000 and maximum 20000, a time-out makes the next wait 5000 and any
    // other result puts it back to 1000.
    const int ready = sliceIO::waitForDescriptors(readSet, writeSet, waitUs);
    // After a time-out nothing of the wait is left, so the next one is the step (within the maximum).
    const long next = ready == 0 ? std::min<long>(m_wait.step, m_wait.maximum) : m_wait.minimum;
    m_currentWait.tv_sec = 0;
    m_currentWait.tv_usec = next;
}

void httpClient_Runner::operator()() {
    while (!stopRequested()) {
        m_listLock.lock();
        try {
            pass();
        } catch (...) {
            m_listLock.unlock();
            throw;
        }
        m_listLock.unlock();
        // Let a waiting adder or remover in before the next pass.
        { BRQ_namespace::mutexLocker gate(m_gateLock); }
        { BRQ_namespace::mutexLocker l(m_listLock); }
    }
}

refPtr<httpClient_Runner::connectionMachine> httpClient_Runner::newConnection(const httpClient_Endpoint &where) {
    refPtr<connectionMachine> connection(new connectionMachine(&httpClient_Connection::startState, where));
    addConnection(connection);
    return connection;
}

void httpClient_Runner::addConnection(refPtr<connectionMachine> connection) {
    BRQ_namespace::mutexLocker gate(m_gateLock);
    BRQ_namespace::mutexLocker l(m_listLock);
    // Done before the push, so that a throw here leaves the list as it was.
    connection->resetSocket();
    m_connections.push_back(connection);
}

// A connection that finished by itself was already taken out by pass(), so removing it afterwards
// ends in the throw.
void httpClient_Runner::removeConnection(refPtr<connectionMachine> connection) {
    BRQ_namespace::mutexLocker gate(m_gateLock);
    BRQ_namespace::mutexLocker l(m_listLock);
    for (auto it = m_connections.begin(); it != m_connections.end(); ++it) {
        if (*it == connection) {
            (*it)->closeSocket();
            m_connections.erase(it);
            return;
        }
    }
    throw std::logic_error(std::string("void httpClient_Runner::removeConnection(refPtr<refCountedTimeSlicer<"
                                       "httpClient_Connection, trigger> >)") +
                           " Connection for " + connection->host() + ":" + tos(connection->port()) + " does not exist");
}

httpClient_Endpoint resolveHttpEndpoint(const std::string &host, int port) {
    httpClient_Endpoint where;
    where.host = host;
    where.port = port;
    if (host.find('.') != std::string::npos && !host.empty() && host[0] >= '0' && host[0] <= '9') {
        where.address = host;
        return where;
    }
    // The entry found points into this buffer, so it must live until the address is copied. ERANGE
    // means it was too small: 1024 bytes, then 2048 and so on.
    std::vector<char> work(1024);
    hostent entry, *result = nullptr;
    int lookupError = 0;
    int rc;
    while ((rc = gethostbyname_r(host.c_str(), &entry, work.data(), work.size(), &result, &lookupError)) == ERANGE)
        work.resize(work.size() * 2);
    // A name that is not found can leave rc at 0 with a null result. The family is checked because
    // the copy below takes a 4-byte IPv4 address.
    if (rc != 0 || !result || !result->h_addr_list || !result->h_addr_list[0] || result->h_addrtype != AF_INET)
        throwRuntimeError("Could not resolve address for " + host);
    in_addr address;
    std::memcpy(&address, result->h_addr_list[0], sizeof address);
    where.address = inet_ntoa(address);
    return where;
}
