#include "net/refusalMemory.h"

#include <algorithm>

constexpr std::chrono::seconds refusalMemory::holdTime;
constexpr std::chrono::seconds refusalMemory::noteInterval;

refusalMemory::refusalMemory(std::size_t capacity) : m_capacity(capacity < 1 ? 1 : capacity) {}

refusalMemory &refusalMemory::global() {
    static refusalMemory memory;
    return memory;
}

std::string refusalMemory::noteText(const std::string &prefix, unsigned long count, clock::duration over) {
    const long long seconds = std::max<long long>(1, std::chrono::duration_cast<std::chrono::seconds>(over).count());
    return prefix + std::to_string(count) + (count == 1 ? " more refusal" : " more refusals") +
           " of this address in the last " + std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

refusalMemory::verdict refusalMemory::refuse(const refusal &r, clock::time_point now) {
    std::vector<note> notes;
    verdict v;
    {
        BRQ_namespace::mutexLocker guard(m_lock);
        forgetQuiet(now, notes);
        auto it = m_entries.find(r.address);
        if (it == m_entries.end()) {
            if (m_entries.size() >= m_capacity)
                forget(m_entries.find(m_byAge.front()), now, notes);
            it = m_entries.emplace(r.address, entry()).first;
            it->second.age = m_byAge.insert(m_byAge.end(), r.address);
            it->second.lastAnswer = now - holdTime;
        } else {
            m_byAge.splice(m_byAge.end(), m_byAge, it->second.age);
        }
        entry &e = it->second;
        const bool hold = r.alwaysHold || now < e.lastAnswer + holdTime;
        v.answerAt = hold ? now + holdTime : now;
        if (hold && r.maxHeld > 0) {
            e.heldDue.erase(
                std::remove_if(e.heldDue.begin(), e.heldDue.end(), [&](clock::time_point due) { return due <= now; }),
                e.heldDue.end());
            v.drop = e.heldDue.size() >= r.maxHeld;
            if (!v.drop)
                e.heldDue.push_back(v.answerAt);
        }
        e.lastSeen = now;
        e.lastAnswer = std::max(e.lastAnswer, v.answerAt);
        if (r.level && !e.level) {
            // The first refusal of this address with a line of its own.
            v.logLine = true;
            e.level = r.level;
            e.windowStart = now;
        } else if (r.level) {
            ++e.unlogged;
            e.level = r.level;
            e.logPrefix = r.logPrefix;
            if (now - e.windowStart >= noteInterval) {
                notes.push_back(note{e.level, noteText(e.logPrefix, e.unlogged, now - e.windowStart)});
                e.unlogged = 0;
                e.windowStart = now;
            }
        }
    }
    post(notes);
    return v;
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
        if (now - it->second.lastSeen < noteInterval || now < it->second.lastAnswer)
            return;
        forget(it, now, notes);
    }
}

void refusalMemory::forget(std::unordered_map<std::string, entry>::iterator it, clock::time_point now,
                           std::vector<note> &notes) {
    const entry &e = it->second;
    if (e.unlogged > 0)
        notes.push_back(note{e.level, noteText(e.logPrefix, e.unlogged, now - e.windowStart)});
    m_byAge.erase(e.age);
    m_entries.erase(it);
}

void refusalMemory::reset() {
    BRQ_namespace::mutexLocker guard(m_lock);
    m_entries.clear();
    m_byAge.clear();
}

std::size_t refusalMemory::size() {
    BRQ_namespace::mutexLocker guard(m_lock);
    return m_entries.size();
}

bool heldAnswer::note(const refusalMemory::refusal &r) {
    const refusalMemory::verdict v = refusalMemory::global().refuse(r, refusalMemory::clock::now());
    due = v.answerAt;
    dropped = v.drop;
    return v.logLine;
}

bool heldAnswer::ready(timeSliceResult &wait) const {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(due - refusalMemory::clock::now());
    if (left.count() <= 0)
        return true;
    wait = timeSliceResult::after(left);
    return false;
}

bool heldAnswer::ready(timeSliceResult &wait, time_t &lastActivity) const {
    if (!ready(wait))
        return false;
    lastActivity = ::time(nullptr);
    return true;
}
