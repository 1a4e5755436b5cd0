#pragma once
// The refusal of an encoder, shared by the v1 and v2 sources: noted per address like a listener's, so that an encoder
// that asks again the moment it is refused (a mistyped password, a second encoder for a live stream) is answered
// about once a second, with the answer's bytes as ever, and the log keeps its first refusal and then the counts.
// Many connections at once from one address get only a few answers; the rest are closed unanswered (counted).
// Thread-safety: one object per engine, used on the engine's runner thread only; the memory has its own lock.

#include <ctime>
#include <string>

#include "net/refusalMemory.h"
#include "net/runnable.h"

class sourceRefusal {
public:
    // The answers of one address held at once; a password guesser that opens many connections gets no more.
    static constexpr unsigned maxHeldAnswers = 3;

    // Notes the refusal of the encoder at address, reason naming it in the count lines. True when the caller logs
    // the refusal's line (the address's first); else it was counted.
    bool note(const std::string &address, const std::string &logPrefix, const std::string &reason);
    // Before a password is judged: true when the address already has maxHeldAnswers refused logins waiting for
    // their answers; the login is then closed unjudged (counted), so that a guesser who does not wait for answers
    // gets no more passwords judged than one who does.
    bool dropIfBusy(const std::string &address, const std::string &logPrefix);
    // The refusal gets no answer: the connection is closed once the hold is over.
    bool dropped() const { return m_hold.dropped; }
    // True once the answer may go out; else false with wait filled. The hold is the server's own wait, not the
    // encoder's silence: once it is over the connection's last activity is now.
    bool ready(timeSliceResult &wait, time_t &lastActivity) const { return m_hold.ready(wait, lastActivity); }

private:
    heldAnswer m_hold;
};
