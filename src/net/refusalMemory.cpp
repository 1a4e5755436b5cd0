/*
 * Decides when a refused client gets its answer, whether its refusal is logged, and whether the
 * connection is closed unanswered. A refusal first clears out quiet addresses, then finds or
 * creates its address's entry, sets the hold and counts itself under its kind; when there is no
 * room it goes to the shared overflow instead. m_entries and m_byAge must always change together,
 * since each entry holds its own place in the list. Log notes are collected under the lock and
 * posted after it. heldAnswer applies the verdict to one connection's wait.
 */
#include "net/refusalMemory.h"

#include <algorithm>
#include <climits>

#include <sys/resource.h>

constexpr std::chrono::seconds refusalMemory::holdTime;
constexpr std::chrono::seconds refusalMemory::noteInterval;

namespace {

// A failed query gives 0, which capacityFor raises to the default, and an unlimited one gives
// ULONG_MAX, which it cuts to the cap.
unsigned long descriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    return limit.rlim_cur == RLIM_INFINITY ? ULONG_MAX : static_cast<unsigned long>(limit.rlim_cur);
}

std::string plural(unsigned long n, const char *one, const char *many) {
    return std::to_string(n) + (n == 1 ? one : many);
}

// The cast cuts fractions off: 2.9 s gives 2, and 0.4 s would give 0 but is raised to 1.
long long wholeSeconds(refusalMemory::clock::duration over) {
    return std::max<long long>(1, std::chrono::duration_cast<std::chrono::seconds>(over).count());
}

} // namespace

refusalMemory::refusalMemory(std::size_t capacity) : m_capacity(capacity < 1 ? 1 : capacity) {}

refusalMemory &refusalMemory::global() {
    // The limit is read once, at the first call; raising the descriptor limit later does not
    // enlarge the memory.
    static refusalMemory memory(capacityFor(descriptorLimit()));
    return memory;
}

// For example, 1024 descriptors give 4096 addresses, 10000 give 10000 and 1000000 give 65536.
std::size_t refusalMemory::capacityFor(unsigned long descriptors) {
    return std::min<std::size_t>(maxCapacity, std::max<std::size_t>(defaultCapacity, descriptors));
}

std::string refusalMemory::noteText(const std::string &prefix, const std::string &reason, unsigned long count,
                                    unsigned long dropped, clock::duration over) {
    std::string text = prefix + plural(count, " more refusal", " more refusals") + " of this address";
    if (!reason.empty())
        text += " (" + reason + ")";
    text += " in the last " + plural(static_cast<unsigned long>(wholeSeconds(over)), " second", " seconds");
    if (dropped > 0)
        text += ", " + std::to_string(dropped) + " of them closed without an answer";
    return text;
}

refusalMemory::verdict refusalMemory::refuse(const refusal &r, clock::time_point now) {
    std::vector<note> notes;
    verdict v;
    {
        BRQ_namespace::mutexLocker guard(m_lock);
        // Done before the look-up, as it may free room for a new address, or forget this very one,
        // which then starts afresh.
        forgetQuiet(now, notes);
        auto it = m_entries.find(r.address);
        if (it == m_entries.end() && m_entries.size() >= m_capacity) {
            v = refuseUnremembered(r, now);
        } else {
            if (it == m_entries.end()) {
                it = m_entries.emplace(r.address, entry()).first;
                it->second.age = m_byAge.insert(m_byAge.end(), r.address);
                // Dates the previous answer just far enough back that the hold test below fails,
                // so a first refusal is answered at once unless alwaysHold is set.
                it->second.lastAnswer = now - holdTime;
            } else {
                // splice moves the node without invalidating the iterator kept in the entry.
                m_byAge.splice(m_byAge.end(), m_byAge, it->second.age);
            }
            entry &e = it->second;
            // The hold counts from the last answer given or due. Refused at 0 s, an address is
            // answered at once; at 0.4 s it is held until 1.4 s; at 2 s it is held again, until 3
            // s, because 2 is less than 1.4 + 1.
            const bool hold = r.alwaysHold || now < e.lastAnswer + holdTime;
            v.answerAt = hold ? now + holdTime : now;
            // Answers that go out at once, and refusals without a bound, take no place in heldDue.
            v.drop = hold && r.maxHeld > 0 && beyondBound(e.heldDue, r.maxHeld, now, v.answerAt);
            e.lastSeen = now;
            // Callers read the clock before taking the lock, so a thread may arrive here with a
            // slightly older now; max keeps the time from moving back.
            e.lastAnswer = std::max(e.lastAnswer, v.answerAt);
            if (r.level)
                v.logLine = count(e, r, v.drop, now, notes);
        }
    }
    post(notes);
    return v;
}

bool refusalMemory::dropIfBusy(const refusal &r, clock::time_point now) {
    std::vector<note> notes;
    {
        BRQ_namespace::mutexLocker guard(m_lock);
        const auto it = m_entries.find(r.address);
        if (it == m_entries.end() || r.maxHeld == 0)
            return false;
        entry &e = it->second;
        // Unlike refuse, a drop here neither adds to heldDue nor moves lastAnswer, so repeated
        // attempts do not prolong the busy state.
        if (waiting(e.heldDue, now) < r.maxHeld)
            return false;
        m_byAge.splice(m_byAge.end(), m_byAge, e.age);
        e.lastSeen = now;
        if (r.level)
            count(e, r, true, now, notes);
    }
    post(notes);
    return true;
}

// Held like a refusal of an address answered lately, since the memory cannot tell, and counted with the others.
refusalMemory::verdict refusalMemory::refuseUnremembered(const refusal &r, clock::time_point now) {
    verdict v;
    v.answerAt = now + holdTime;
    // The held list is shared by all unremembered addresses, so with a maxHeld of 4 the fifth
    // answer waiting among them is dropped, whichever address it is for.
    v.drop = r.maxHeld > 0 && beyondBound(m_overflow.heldDue, r.maxHeld, now, v.answerAt);
    if (r.level) {
        if (m_overflow.count == 0)
            m_overflow.first = now;
        m_overflow.last = now;
        ++m_overflow.count;
        m_overflow.dropped += v.drop ? 1 : 0;
    }
    return v;
}

std::size_t refusalMemory::waiting(std::vector<clock::time_point> &held, clock::time_point now) {
    // An answer due exactly now no longer counts as waiting.
    held.erase(std::remove_if(held.begin(), held.end(), [&](clock::time_point d) { return d <= now; }), held.end());
    return held.size();
}

bool refusalMemory::beyondBound(std::vector<clock::time_point> &held, unsigned max, clock::time_point now,
                                clock::time_point due) {
    if (waiting(held, now) >= max)
        return true;
    held.push_back(due);
    return false;
}

// Counts the refusal under its kind; true when it is the first of its kind, whose line the caller logs.
bool refusalMemory::count(entry &e, const refusal &r, bool dropped, clock::time_point now, std::vector<note> &notes) {
    auto k = std::find_if(e.kinds.begin(), e.kinds.end(),
                          [&](const kind &x) { return x.logPrefix == r.logPrefix && x.reason == r.reason; });
    bool first = false;
    if (k == e.kinds.end()) {
        if (e.kinds.size() >= maxKinds) {
            const auto oldest = std::min_element(e.kinds.begin(), e.kinds.end(),
                                                 [](const kind &a, const kind &b) { return a.lastAt < b.lastAt; });
            // The count is noted before the kind is erased, or its unlogged refusals would vanish
            // from the log.
            noteCount(*oldest, now, notes);
            e.kinds.erase(oldest);
        }
        e.kinds.push_back(kind{r.logPrefix, r.reason, r.level, now, now, 0, 0});
        // The iterator is taken anew because push_back may have moved the vector's storage.
        k = e.kinds.end() - 1;
        // A dropped refusal is never logged: it is the kind's first count instead.
        first = !dropped;
    }
    if (!first) {
        ++k->unlogged;
        k->dropped += dropped ? 1 : 0;
        k->lastAt = now;
        k->level = r.level;
    }
    // Comes last, as it may erase kinds and invalidate k, and so that a note includes this
    // refusal. With refusals at 0, 10, 20 and 31 s, the first gets its own line and the last
    // brings a note of 3 more in 31 seconds.
    settle(e, now, notes);
    return first;
}

// Logs the counts whose interval has passed, and forgets the kinds quiet for a whole interval.
void refusalMemory::settle(entry &e, clock::time_point now, std::vector<note> &notes) {
    for (auto k = e.kinds.begin(); k != e.kinds.end();) {
        if (now - k->lineAt >= noteInterval)
            noteCount(*k, now, notes);
        // A kind erased here gets a line of its own again if it returns.
        k = now - k->lastAt >= noteInterval ? e.kinds.erase(k) : k + 1;
    }
}

void refusalMemory::noteCount(kind &k, clock::time_point now, std::vector<note> &notes) {
    if (k.unlogged == 0)
        return;
    // The time told runs from the previous line to the latest refusal, not to now, so the silence
    // after it is left out.
    notes.push_back(note{k.level, noteText(k.logPrefix, k.reason, k.unlogged, k.dropped, k.lastAt - k.lineAt)});
    k.unlogged = 0;
    k.dropped = 0;
    k.lineAt = now;
}

void refusalMemory::sweep(clock::time_point now) {
    std::vector<note> notes;
    {
        BRQ_namespace::mutexLocker guard(m_lock);
        forgetQuiet(now, notes);
    }
    post(notes);
}

void refusalMemory::post(const std::vector<note> &notes) {
    for (const note &n : notes)
        BRQ_logger::logger::log(n.level(n.text));
}

void refusalMemory::forgetQuiet(clock::time_point now, std::vector<note> &notes) {
    while (!m_byAge.empty()) {
        const auto it = m_entries.find(m_byAge.front());
        // The list runs from the longest quiet address, so the first one still recent ends the
        // search. An address whose answer is not yet due is kept too.
        if (now - it->second.lastSeen < noteInterval || now < it->second.lastAnswer)
            break;
        forget(it, notes);
    }
    if (m_overflow.count > 0 && now - m_overflow.first >= noteInterval) {
        std::string text =
            "[MICROSERVER] " + plural(m_overflow.count, " refusal", " refusals") + " of addresses beyond the " +
            std::to_string(m_capacity) + " remembered, held without a line, in the last " +
            plural(static_cast<unsigned long>(wholeSeconds(m_overflow.last - m_overflow.first)), " second", " seconds");
        if (m_overflow.dropped > 0)
            text += ", " + std::to_string(m_overflow.dropped) + " of them closed without an answer";
        notes.push_back(note{&BRQ_logger::makeWarnMessage, text});
        // heldDue stays, since those answers may still be waiting; `first` is set again by the
        // next refusal counted.
        m_overflow.count = 0;
        m_overflow.dropped = 0;
    }
}

void refusalMemory::forget(std::unordered_map<std::string, entry>::iterator it, std::vector<note> &notes) {
    for (kind &k : it->second.kinds)
        noteCount(k, k.lineAt, notes);
    // The list node goes first, because its iterator lives in the entry erased next.
    m_byAge.erase(it->second.age);
    m_entries.erase(it);
}

void refusalMemory::reset() {
    BRQ_namespace::mutexLocker guard(m_lock);
    m_entries.clear();
    m_byAge.clear();
    m_overflow = overflow();
}

std::size_t refusalMemory::size() {
    BRQ_namespace::mutexLocker guard(m_lock);
    return m_entries.size();
}

bool heldAnswer::dropIfBusy(const refusalMemory::refusal &r) {
    const refusalMemory::clock::time_point now = refusalMemory::clock::now();
    dropped = refusalMemory::global().dropIfBusy(r, now);
    // `due` is left alone when the address is not busy, as the login is then judged and note sets
    // it if refused.
    if (dropped)
        due = now + refusalMemory::holdTime;
    return dropped;
}

bool heldAnswer::note(const refusalMemory::refusal &r) {
    const refusalMemory::verdict v = refusalMemory::global().refuse(r, refusalMemory::clock::now());
    due = v.answerAt;
    dropped = v.drop;
    return v.logLine;
}

bool heldAnswer::ready(timeSliceResult &wait) const {
    // Rounding down to microseconds means a smaller remainder counts as due, rather than asking
    // for a wait of zero.
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(due - refusalMemory::clock::now());
    if (left.count() <= 0)
        return true;
    wait = timeSliceResult::after(left);
    return false;
}

bool heldAnswer::ready(timeSliceResult &wait, time_t &lastActivity) const {
    if (!ready(wait))
        return false;
    // While the answer is still held, lastActivity stays unchanged, so the caller must not apply
    // its inactivity limit before this returns true.
    lastActivity = ::time(nullptr);
    return true;
}
