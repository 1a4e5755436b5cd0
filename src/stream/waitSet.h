#pragma once
// The readers of one ring that wait for data, by their wake-up pipes (a stream owns one per ring).
// The set holds the pipes without owning them: a listener leaves with remove() before it destroys its pipe.
// Thread-safety: m_lock guards m_waiters; it is never held together with a ring's lock, and is taken before a
// pipe's own lock.

#include "frame/threading.h"

#include <cstdint>
#include <map>

class ringBuffer;
class signalPipe;

class waitSet {
public:
    // Signals pipe at once when ring holds at least enough bytes beyond pos (and drops it from the set); otherwise
    // keeps it in the set until a wake-up. The pipe joins the set before the ring is looked at, so a write that
    // lands in between still wakes it. A reader that asks for more than one byte is woken less often and sends in
    // larger pieces; it bounds its own delay with a timeout.
    void waitForData(signalPipe &pipe, uint32_t pos, const ringBuffer &ring, uint32_t enough = 1);
    // Signals every waiting pipe; they stay in the set.
    void wakeAll();
    // After a write that ended at writePos: signals every waiting pipe whose reader has its bytes; they stay in the
    // set.
    void wakeReady(uint32_t writePos);
    void remove(signalPipe &pipe);
    size_t count() const;

private:
    mutable BRQ_namespace::mutex m_lock;
    struct waiter {
        uint32_t pos;
        uint32_t enough;
    };
    std::map<signalPipe *, waiter> m_waiters;
};
