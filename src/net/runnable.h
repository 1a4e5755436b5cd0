#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <string>

#include "util/socketOps.h"

// The contract between a connection engine and the network runner that drives it.
// A runnable is created with new and handed to threadedRunner::scheduleRunnable; from then on the
// runner owns it: it calls timeSlice on its own thread only and deletes the object when a step
// reports done, when a step throws, or when the runner ends. Destruction closes what the object owns.

using runnableSocket = socketOps::tSOCKET;

// What one step asks of its runner. A fresh result waits for nothing and is not done.
struct timeSliceResult {
    std::set<runnableSocket> readSet;  // wait for readability
    std::set<runnableSocket> writeSet; // wait for writability
    bool done = false;                 // finished for good: the runner deletes the runnable
    int timeoutSec = 0;                // relative timeout; 0 s 0 us (or negative) = readiness only
    int timeoutUsec = 0;
    bool runAgain = false; // call timeSlice again at once, before the next runnable
    // With a wait on the runner's shared listener wake-up (or on nothing) and nothing else: the runnable has
    // nothing to do until this flag is set or the timeout passes, so the runner need not call it before then.
    const std::atomic<bool> *wakeFlag = nullptr;
    // Whatever else it waits for, call the runnable as soon as the peer of this socket shuts down or fails, so a
    // departed peer is seen at once. It must be the runnable's own socket, open for as long as it is named here;
    // naming it step after step costs the runner nothing.
    runnableSocket hangUpWatch = -1;

    // The timeout counts only when it is strictly positive.
    bool hasTimeout() const { return timeoutSec > 0 || (timeoutSec == 0 && timeoutUsec > 0); }
    // Sets the timeout to wait, split into its seconds and microseconds.
    void setTimeout(std::chrono::microseconds wait) {
        timeoutSec = static_cast<int>(wait.count() / 1000000);
        timeoutUsec = static_cast<int>(wait.count() % 1000000);
    }

    static timeSliceResult again() {
        timeSliceResult r;
        r.runAgain = true;
        return r;
    }
    static timeSliceResult finished() {
        timeSliceResult r;
        r.done = true;
        return r;
    }
    // Wait for nothing but the time, at least a microsecond (a zero timeout would mean no timeout at all).
    static timeSliceResult after(std::chrono::microseconds wait) {
        timeSliceResult r;
        r.setTimeout(std::max(wait, std::chrono::microseconds(1)));
        return r;
    }
    // Wait until `s` is readable (or writable), at most `seconds` when that is positive.
    static timeSliceResult waitRead(runnableSocket s, int seconds) {
        timeSliceResult r;
        r.readSet.insert(s);
        r.timeoutSec = seconds > 0 ? seconds : 0;
        return r;
    }
    static timeSliceResult waitWrite(runnableSocket s, int seconds) {
        timeSliceResult r;
        r.writeSet.insert(s);
        r.timeoutSec = seconds > 0 ? seconds : 0;
        return r;
    }
};

// Base of every work object on a network runner. Engines keep their steps as member functions
// `state_Xxx` in m_state / m_nextState and call the current one from timeSlice. A step never blocks:
// it returns again(), a wait on its socket with the seconds left, or finished().
class runnable {
public:
    runnable() = default;
    runnable(const runnable &) = delete;
    runnable &operator=(const runnable &) = delete;
    virtual ~runnable();

    // One step. A std::exception thrown here ends the runnable (its text, when not empty, is logged).
    virtual timeSliceResult timeSlice() = 0;
    // The class name, for log lines only.
    virtual std::string name() const = 0;
};
