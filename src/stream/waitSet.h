#pragma once
// The readers of one ring that wait for data, by their wake-up pipes (a stream owns one per ring).
// The set holds the pipes without owning them: a listener leaves with remove() before it destroys its pipe.
// Thread-safety: m_lock guards m_waiters; it is never held together with a ring's lock, and is taken before a
// pipe's own lock.

#include "frame/threading.h"

#include <cstdint>
#include <set>

class ringBuffer;
class signalPipe;

class waitSet {
public:
    // Signals pipe at once when ring holds data beyond pos (and drops it from the set); otherwise keeps it in the
    // set until the next wakeAll. The pipe joins the set before the ring is looked at, so a write that lands in
    // between still wakes it.
    void waitForData(signalPipe &pipe, uint32_t pos, const ringBuffer &ring);
    // Signals every waiting pipe; they stay in the set.
    void wakeAll();
    void remove(signalPipe &pipe);
    size_t count() const;

private:
    mutable BRQ_namespace::mutex m_lock;
    std::set<signalPipe *> m_waiters;
};
