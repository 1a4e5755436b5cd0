#pragma once
// Per-address memory of the refusals the front door and the listeners answered lately, so that a client that asks
// again the moment it is refused costs about one answer a second and the log keeps its first refusal and then one
// counted note per interval instead of a line per request.
// Bounded: an address quiet for a whole note interval is forgotten, and beyond the cap the address quiet longest
// goes first (either way its count, when it has one, is logged as it goes).
// Thread-safety: m_lock guards every member; it is taken with no other lock held, and log lines are posted after it
// is released.

#include <chrono>
#include <cstddef>
#include <ctime>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

#include "net/runnable.h"
#include "runtime/logger.h"
#include "runtime/threading.h"

class refusalMemory {
public:
    using clock = std::chrono::steady_clock;
    using lineMaker = BRQ_logger::message (*)(const std::string &);

    // A refusal within this long after the previous answer to the same address is held back this long.
    static constexpr std::chrono::seconds holdTime{1};
    // After an address's first refusal line, at most one note per interval counts the refusals not logged.
    static constexpr std::chrono::seconds noteInterval{30};
    static constexpr std::size_t defaultCapacity = 4096;

    explicit refusalMemory(std::size_t capacity = defaultCapacity);
    refusalMemory(const refusalMemory &) = delete;
    refusalMemory &operator=(const refusalMemory &) = delete;

    struct refusal {
        std::string address;       // the peer's address: what is remembered
        std::string logPrefix;     // begins the note, as it begins the refusal's own line
        lineMaker level = nullptr; // the level of the refusal's line; nullptr when it is not logged at all
        bool alwaysHold = false;   // held back even when it is the first (banned, not reserved)
        // What the address is refused for, as its count lines name it (e.g. "Bad password").
        std::string reason;
        // At most this many answers of the address held at once (0: no bound); one more is dropped: closed
        // without an answer and counted, so that many connections at once from one address still get few answers.
        unsigned maxHeld = 0;
    };
    struct verdict {
        clock::time_point answerAt; // when the answer goes out: now, or after the hold
        bool logLine = false;       // the caller logs the refusal's own line (else it was counted)
        bool drop = false;          // close without an answer (beyond maxHeld held answers; counted, never logged)
    };
    // Records a refusal at now and says when to answer it and whether to log its line. Posts the notes that fall
    // due meanwhile (this address's when its interval has passed, and those of addresses forgotten now).
    verdict refuse(const refusal &r, clock::time_point now);
    // Forgets the addresses quiet for a whole interval, logging their counts, so that the count of a client that
    // stopped asking is not left until someone else is refused. The main loop calls it every cycle.
    void sweep(clock::time_point now);

    // Forgets every address without logging their counts (tests).
    void reset();
    std::size_t size();

    // The note for count refusals not logged over the given time (whole seconds, at least 1): prefix + "N more
    // refusals of this address in the last S seconds", in the singular where N or S is 1.
    static std::string noteText(const std::string &prefix, unsigned long count, clock::duration over);

    // The one memory of the server.
    static refusalMemory &global();

private:
    struct entry {
        clock::time_point lastSeen;
        clock::time_point lastAnswer;  // the latest answer given or due
        clock::time_point windowStart; // of the current note interval
        unsigned long unlogged = 0;    // refusals in the interval without a line
        std::string logPrefix;         // of the latest unlogged one
        lineMaker level = nullptr;
        std::list<std::string>::iterator age;   // place in m_byAge
        std::vector<clock::time_point> heldDue; // due times of the held answers of bounded refusals
    };
    struct note {
        lineMaker level;
        std::string text;
    };

    // Requires: caller holds m_lock.
    void forgetQuiet(clock::time_point now, std::vector<note> &notes);
    void forget(std::unordered_map<std::string, entry>::iterator it, clock::time_point now, std::vector<note> &notes);
    static void post(const std::vector<note> &notes);

    BRQ_namespace::mutex m_lock;
    std::size_t m_capacity;
    std::unordered_map<std::string, entry> m_entries;
    std::list<std::string> m_byAge; // addresses, the one refused longest ago first
};

// An answer held back until its time: a timed wait on no socket, so that the runner serves everyone else meanwhile
// and calls the holder again when the answer is due.
struct heldAnswer {
    refusalMemory::clock::time_point due{};
    bool dropped = false; // the refusal gets no answer at all: the caller closes at once

    // Records the refusal now in the server's memory and holds the answer until it may go out. True when the
    // caller logs the refusal's own line.
    bool note(const refusalMemory::refusal &r);
    // True once the answer is due; else false with wait filled with the time left.
    bool ready(timeSliceResult &wait) const;
    // The same for a connection with an inactivity limit: once due, its last activity is now, since the hold is
    // the server's own wait, not the peer's silence, and the held answer goes out whole whatever the limit.
    bool ready(timeSliceResult &wait, time_t &lastActivity) const;
};
