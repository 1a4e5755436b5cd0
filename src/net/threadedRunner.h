#pragma once

// A network thread. It keeps every descriptor its runnables wait for in one epoll set from step to step and calls,
// each pass, only the runnables that are ready: a descriptor of theirs is ready, their timeout has passed, their
// wake flag was set, they wait on the wake-up its listeners share and that was written, or they wait for nothing
// (those are called on every pass). New runnables are called on the pass after they are added. So a pass costs
// the runnables that have work, not all of them, and a listener waiting at the live edge costs nothing until its
// flag, its deadline or its peer's hang-up.
// Ownership: a runner owns the runnables it accepted and deletes them (on its own thread while it runs) when they
// report done, when their step throws, or when it ends.
// Thread-safety: m_lock guards m_signalled, m_stop, m_ended and the three runnable sets; the active set is written
// only by the runner's own thread, under m_lock. The runner set has its own lock, taken before any runner's lock.
// The flags posted for the runner have their own lock, taken after a listener's wake-up lock; the ready set is the
// runner thread's own.

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "net/runnable.h"
#include "runtime/threading.h"

class threadedRunner : public Tthread<vthread_stub> {
public:
    // Creates the wake-up pipe (throws "[MICROSERVER] Could not create signal pipe [Increase the open files
    // (ulimit -n) limit]") and joins the runner set. The creator starts the thread with start().
    threadedRunner();
    // Leaves the runner set, stops and joins the thread, deletes every runnable still held, closes the pipe.
    ~threadedRunner() override;

    // Hands a runnable to this runner: true when taken (ownership passes); false for null, a stopping or
    // ended runner (ownership stays with the caller). It becomes active at the end of the current pass.
    bool addRunnable(runnable *r);
    // The same for a whole set, all or nothing.
    bool addRunnables(const std::set<runnable *> &rs);
    // Queues an active runnable for deletion at the end of the pass; false when it is not active here
    // (a runnable still waiting to be added cannot be removed).
    bool removeRunnable(runnable *r);
    // Offers the runnable to removeRunnable of each runner in set order until one accepts.
    static void removeRunnableAnywhere(runnable *r);

    // Load: runnables to add plus active minus those queued for removal (0 at least).
    unsigned getRunnableCount();
    int threadNumber() const { return m_threadNumber; }

    // With true: refuse new runnables and end after the current pass. Wakes the runner.
    void stop(bool on);
    // Deletes every runnable to add and every active runnable.
    void deleteAllRunnables();

    // The one way to hand a new runnable to the network threads: to the least-loaded runner (the first in set
    // order on a tie), else to any runner that takes it. Ownership always passes: when no runner takes it, the
    // runnable is deleted here (closing its socket) and the result is false.
    static bool scheduleRunnable(runnable *r);

    // The listeners signalled since the runner last looked, each by its place on the runner and its flag: the
    // runner calls those listeners without looking at the flags of all the others.
    struct postedFlag {
        uint32_t entry;
        const std::atomic<bool> *flag;
    };
    struct flagInbox {
        BRQ_namespace::mutex lock;
        std::vector<postedFlag> flags;
    };

    // The wake-up shared by the listeners of the runner whose thread calls this (-1 on any other thread), with the
    // place of the runnable whose step calls it. A listener's wake-up makes it readable; the runner drains it after
    // each wait and calls the listeners whose flags were posted, and every runnable that waits for the descriptor
    // itself. One descriptor per runner instead of one per listener.
    struct listenerWake {
        int fd = -1;
        std::atomic<bool> *pending = nullptr;
        flagInbox *inbox = nullptr;
        uint32_t entry = UINT32_MAX;
        // Writes the descriptor unless a write is pending since the runner last drained it: one write per pass,
        // not one per listener. Any thread.
        void wake() const;
        // Tells the runner that the flag of the runnable at entry was set, without waking it: it is called if it
        // waits for that flag. So a listener takes its wake-up in a step of its own. Any thread.
        void post(const std::atomic<bool> *flag) const;
    };
    static listenerWake currentListenerWake();
    // A wait until the runners' next look at their posted flags: a runnable whose input may wait a few tens of
    // milliseconds asks for it instead of the readiness of its socket, and is served in the same wake-up as the
    // other such runnables and the batch listeners of its runner rather than in one of its own per arrival. With
    // looks above 1 it skips the looks before the one it names.
    static timeSliceResult untilNextLook(unsigned looks = 1);
    // On a runner's thread, in a step: whether the step was called because the peer of the runnable's hang-up watch
    // shut down or failed (whatever else was due), so it reads on to its end instead of waiting for a later look.
    static bool peerEnded();

    // The runner loop: 0 after an orderly stop, 1 when an exception ended it. Either way the runner then leaves
    // the runner set, takes nothing more and deletes every runnable it still holds.
    int threadBody() override;

private:
    struct readySet; // the epoll set, the entries and what is ready: the runner thread's own

    void runPass();
    void runOne(uint32_t id, long long nowUsec);
    // True when it did not wait, as work was already queued.
    bool waitForEvents();
    // End-of-pass bookkeeping; returns the stop flag.
    bool endPass();
    void retire();
    // Requires: caller holds m_lock.
    void wakeLocked();
    void drainWakeupLocked();
    unsigned loadLocked() const;

    BRQ_namespace::mutex m_lock;
    bool m_signalled = false;
    int m_wakeRead = -1;
    int m_wakeWrite = -1;
    int m_listenerWake = -1; // eventfd, written by stream writers, drained by this runner's thread only
    std::atomic<bool> m_listenerWakePending{false};
    flagInbox m_inbox;
    bool m_stop = false;
    bool m_ended = false;
    std::set<runnable *> m_toAdd;
    std::set<runnable *> m_toRemove;
    std::set<runnable *> m_active;
    // Changed by the runner's thread only, outside m_lock, except by deleteAllRunnables once the loop has ended.
    std::unique_ptr<readySet> m_ready;
    int m_threadNumber = 0;
};

// Where the runner's debug switch (threadrunnerdebug) is read; nullptr restores the configuration.
using threadRunnerDebugSource = bool (*)();
void setThreadRunnerDebugSource(threadRunnerDebugSource source);
