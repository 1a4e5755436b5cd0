#pragma once
// Per-address memory of the refusals the front door and the listeners answered lately, so that a client that asks
// again the moment it is refused costs about one answer a second and the log keeps its first refusal and then one
// counted note per interval instead of a line per request.
// Each kind of refusal of an address (its log prefix, which names the stream, and its reason) has its own first line
// and counts; the hold is the address's, whatever it is refused for.
// Bounded: an address quiet for a whole note interval is forgotten (its counts logged as it goes), and as many
// addresses are remembered as the server has descriptors for, up to a cap. Full of addresses refused within the
// interval, it forgets none of them to make room: a refusal of an address it cannot remember is held and counted on
// one line per interval, so that more looping players than it remembers still cost about an answer a second each.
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
    // After the first line of a kind of refusal of an address, at most one note per interval counts the refusals of
    // that kind not logged.
    static constexpr std::chrono::seconds noteInterval{30};
    // The fewest and the most addresses remembered, whatever the descriptors.
    static constexpr std::size_t defaultCapacity = 4096;
    static constexpr std::size_t maxCapacity = 65536;
    // Kinds counted apart for one address; one more takes the place of the one refused longest ago.
    static constexpr std::size_t maxKinds = 8;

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
        bool drop = false;          // close without an answer at answerAt (beyond maxHeld held; counted, never logged)
    };
    // Records a refusal at now and says when to answer it and whether to log its line. Posts the notes that fall
    // due meanwhile (this address's when its interval has passed, and those of addresses forgotten now).
    verdict refuse(const refusal &r, clock::time_point now);
    // For a login not yet judged: when the address has r.maxHeld answers of refusals held now, counts it as a refusal
    // dropped (closed without an answer) and says true, recording nothing otherwise. A guesser that takes a moment's
    // silence for a refusal then learns nothing from the logins beyond those few, as they are never judged.
    bool dropIfBusy(const refusal &r, clock::time_point now);
    // Forgets the addresses quiet for a whole interval, logging their counts, so that the count of a client that
    // stopped asking is not left until someone else is refused. The main loop calls it every cycle.
    void sweep(clock::time_point now);

    // Forgets every address without logging their counts (tests).
    void reset();
    std::size_t size();

    // The note for count refusals not logged over the given time (whole seconds, at least 1): prefix + "N more
    // refusals of this address (reason) in the last S seconds" (without the reason when it is empty), in the
    // singular where N or S is 1, and ", D of them closed without an answer" when some were dropped.
    static std::string noteText(const std::string &prefix, const std::string &reason, unsigned long count,
                                unsigned long dropped, clock::duration over);
    // How many addresses a server with this many descriptors remembers: one per descriptor, within the bounds.
    static std::size_t capacityFor(unsigned long descriptors);

    // The one memory of the server.
    static refusalMemory &global();

private:
    // One kind of refusal of an address.
    struct kind {
        std::string logPrefix;
        std::string reason;
        lineMaker level = nullptr;
        clock::time_point lineAt; // its previous line: its first, or its latest count
        clock::time_point lastAt; // its latest refusal
        unsigned long unlogged = 0;
        unsigned long dropped = 0; // of the unlogged, closed without an answer
    };
    struct entry {
        clock::time_point lastSeen;
        clock::time_point lastAnswer;           // the latest answer given or due
        std::list<std::string>::iterator age;   // place in m_byAge
        std::vector<clock::time_point> heldDue; // due times of the held answers of bounded refusals
        std::vector<kind> kinds;                // in the order of their first refusal
    };
    // The refusals of addresses not remembered while the memory was full, counted together.
    struct overflow {
        clock::time_point first;
        clock::time_point last;
        unsigned long count = 0;
        unsigned long dropped = 0;
        std::vector<clock::time_point> heldDue; // one bound for all of them
    };
    struct note {
        lineMaker level;
        std::string text;
    };

    // Requires: caller holds m_lock.
    void forgetQuiet(clock::time_point now, std::vector<note> &notes);
    void forget(std::unordered_map<std::string, entry>::iterator it, std::vector<note> &notes);
    verdict refuseUnremembered(const refusal &r, clock::time_point now);
    static bool count(entry &e, const refusal &r, bool dropped, clock::time_point now, std::vector<note> &notes);
    static void settle(entry &e, clock::time_point now, std::vector<note> &notes);
    static void noteCount(kind &k, clock::time_point now, std::vector<note> &notes);
    // Forgets the held answers due by now; how many are still waiting.
    static std::size_t waiting(std::vector<clock::time_point> &held, clock::time_point now);
    // True when the answer is dropped: held already holds max answers not yet due at now (else it holds this one).
    static bool beyondBound(std::vector<clock::time_point> &held, unsigned max, clock::time_point now,
                            clock::time_point due);
    static void post(const std::vector<note> &notes);

    BRQ_namespace::mutex m_lock;
    std::size_t m_capacity;
    std::unordered_map<std::string, entry> m_entries;
    std::list<std::string> m_byAge; // addresses, the one refused longest ago first
    overflow m_overflow;
};

// An answer held back until its time: a timed wait on no socket, so that the runner serves everyone else meanwhile
// and calls the holder again when the answer is due.
struct heldAnswer {
    refusalMemory::clock::time_point due{};
    bool dropped = false; // the refusal gets no answer: the caller closes once due, not at once, so that a client
                          // reconnecting at once gains nothing

    // Before a login is judged: true, with dropped set and due a hold away, when the address already has r.maxHeld
    // refused logins waiting for their answers (the login is then closed unjudged, counted under r.reason).
    bool dropIfBusy(const refusalMemory::refusal &r);
    // Records the refusal now in the server's memory and holds the answer until it may go out. True when the
    // caller logs the refusal's own line.
    bool note(const refusalMemory::refusal &r);
    // True once the answer is due; else false with wait filled with the time left.
    bool ready(timeSliceResult &wait) const;
    // The same for a connection with an inactivity limit: once due, its last activity is now, since the hold is
    // the server's own wait, not the peer's silence, and the held answer goes out whole whatever the limit.
    bool ready(timeSliceResult &wait, time_t &lastActivity) const;
};
