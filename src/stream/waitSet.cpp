#include "stream/waitSet.h"

#include "stream/signalPipe.h"
#include "stream/streamRing.h"

void waitSet::waitForData(signalPipe &pipe, uint32_t pos, const ringBuffer &ring, uint32_t enough) {
    if (enough == 0)
        enough = 1;
    pipe.arm(); // on the listener's own thread, so the wake-up rides on its runner's shared descriptor
    {
        BRQ_namespace::mutexLocker lock(m_lock);
        m_waiters[&pipe] = waiter{pos, enough};
    }
    if (ring.writePos() - pos < enough)
        return;
    pipe.signal();
    remove(pipe);
}

void waitSet::wakeAll() {
    BRQ_namespace::mutexLocker lock(m_lock);
    for (const auto &entry : m_waiters)
        entry.first->signal();
}

void waitSet::wakeReady(uint32_t writePos) {
    BRQ_namespace::mutexLocker lock(m_lock);
    for (const auto &entry : m_waiters)
        if (writePos - entry.second.pos >= entry.second.enough)
            entry.first->signal();
}

void waitSet::remove(signalPipe &pipe) {
    BRQ_namespace::mutexLocker lock(m_lock);
    m_waiters.erase(&pipe);
}

size_t waitSet::count() const {
    BRQ_namespace::mutexLocker lock(m_lock);
    return m_waiters.size();
}
