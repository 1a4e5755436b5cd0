#include "stream/waitSet.h"

#include "stream/signalPipe.h"
#include "stream/streamRing.h"

void waitSet::waitForData(signalPipe &pipe, uint32_t pos, const ringBuffer &ring) {
    {
        BRQ_namespace::mutexLocker lock(m_lock);
        m_waiters.insert(&pipe);
    }
    if (ring.writePos() == pos)
        return;
    pipe.signal();
    remove(pipe);
}

void waitSet::wakeAll() {
    BRQ_namespace::mutexLocker lock(m_lock);
    for (signalPipe *pipe : m_waiters)
        pipe->signal();
}

void waitSet::remove(signalPipe &pipe) {
    BRQ_namespace::mutexLocker lock(m_lock);
    m_waiters.erase(&pipe);
}

size_t waitSet::count() const {
    BRQ_namespace::mutexLocker lock(m_lock);
    return m_waiters.size();
}
