/*
 * Exercises the threaded runner with scripted runnables and judges it by a journal that those
 * runnables write on the runner's thread and the test reads on its own. A test wraps a lambda in a
 * probe, hands the probe to a runner or to the static scheduler, and blocks on a journal entry
 * with a bounded wait. The timeSliceResult that the lambda returns decides what the runner waits
 * for next: a timeout, a descriptor, a wake flag, a peer's hang-up, another call at once, or
 * deletion. Sleeps mostly give the runner time to make a call it should not make, after which the
 * journal is checked for its absence.
 */
#include "net/threadedRunner.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "net/signalPipe.h"
#include "runtime/logCapture.h"
#include "runtime/logger.h"

namespace {

using namespace std::chrono_literals;

// What the runnables did, in order, seen from any thread.
class journal {
public:
    // Notifies all waiters, because each one looks for an event of its own and a single wake-up
    // could go to the wrong one.
    void add(const std::string &event) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_events.push_back(event);
        m_changed.notify_all();
    }
    // Compares whole entries, so "A:1" is not found in "A:10".
    bool has(const std::string &event) {
        std::lock_guard<std::mutex> guard(m_lock);
        return std::find(m_events.begin(), m_events.end(), event) != m_events.end();
    }
    // Bounded wait, so that a fault fails the test instead of hanging it.
    bool waitFor(const std::string &event) {
        // The predicate is checked before the first wait as well, so an event added before this
        // call is found too. The result is false once 10 seconds pass without it.
        std::unique_lock<std::mutex> guard(m_lock);
        return m_changed.wait_for(guard, 10s,
                                  [&] { return std::find(m_events.begin(), m_events.end(), event) != m_events.end(); });
    }
    // The colon belongs to the compared prefix: for id "A" the first two characters must be "A:",
    // so entries of a runnable called "AB" stay out.
    std::vector<std::string> eventsOf(const std::string &id) {
        std::lock_guard<std::mutex> guard(m_lock);
        std::vector<std::string> out;
        for (const std::string &e : m_events) {
            if (e.compare(0, id.size() + 1, id + ":") == 0) {
                out.push_back(e);
            }
        }
        return out;
    }
    // Hands out a copy, so the caller can walk it without the lock while the runner goes on
    // adding.
    std::vector<std::string> all() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_events;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::string> m_events;
};

// A runnable whose steps the test scripts; it notes each call ("id:n") and its deletion ("id:deleted").
class probe : public runnable {
public:
    using step = std::function<timeSliceResult(int call)>;
    // Keeps a reference to the journal, which must therefore outlive the probe and so also the
    // runner that holds the probe.
    probe(journal &j, std::string id, step s) : m_journal(j), m_id(std::move(id)), m_step(std::move(s)) {}
    ~probe() override { m_journal.add(m_id + ":deleted"); }
    timeSliceResult timeSlice() override {
        // The entry is written before the step runs. A test that has seen "A:1" can't assume that
        // the first step has finished, while a step that throws still leaves its entry behind.
        ++m_calls;
        m_journal.add(m_id + ":" + std::to_string(m_calls));
        return m_step(m_calls);
    }
    std::string name() const override { return "probe"; }

private:
    journal &m_journal;
    std::string m_id;
    step m_step;
    int m_calls = 0;
};

// A default result asks for no timeout and names no descriptor, so such a probe gives the runner
// no reason to start a pass.
timeSliceResult idle(int) { return timeSliceResult(); }

// Asks to be called again after a timeout in microseconds; every(50000) is 50 ms.
timeSliceResult every(int usec) {
    timeSliceResult r;
    r.timeoutUsec = usec;
    return r;
}

class RunnerTest : public ::testing::Test {
protected:
    // The debug source is global to the process, so it is cleared here or the next test would log
    // debug lines that its exact log comparison does not expect.
    void TearDown() override { setThreadRunnerDebugSource(nullptr); }
    // Every line logged so far; stops the logger first so that nothing is still queued.
    std::vector<std::string> loggedLines() { return m_log.lines(); }

    // As a fixture member it outlives the runners, which are locals of the test body, so probes
    // deleted by a runner's destructor can still write to it.
    journal events;

private:
    logCapture m_log;
};

// Passed by address as the debug source by the tests that expect DEBUG lines.
bool debugOn() { return true; }

TEST_F(RunnerTest, Runner_WakesAtOnceForNewRunnableAndOtherwiseWaitsForReadinessOnly) {
    threadedRunner runner;
    runner.start();
    ASSERT_TRUE(threadedRunner::scheduleRunnable(new probe(events, "A", idle)));
    ASSERT_TRUE(events.waitFor("A:1"));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ((std::vector<std::string>{"A:1"}), events.eventsOf("A")); // no timeout asked: no pass of its own
    // Neither probe asks for a timeout, so a second call of A can come only from the pass that
    // adding B sets off.
    ASSERT_TRUE(threadedRunner::scheduleRunnable(new probe(events, "B", idle)));
    EXPECT_TRUE(events.waitFor("A:2")); // the wake-up pipe ended the wait
    EXPECT_TRUE(events.waitFor("B:1"));
}

TEST_F(RunnerTest, Runner_WaitsForTheSmallestTimeoutAndIgnoresInvalidDescriptors) {
    threadedRunner runner;
    runner.start();
    ASSERT_TRUE(threadedRunner::scheduleRunnable(new probe(events, "slow", [](int) {
        timeSliceResult r;
        r.timeoutSec = 60;
        return r;
    })));
    // Five calls need four waits of 50 ms, about 200 ms in all and far inside the 10 second bound.
    // The -1 entries go into both sets on each call, so the runner has to pass over them in each
    // wait without failing or spinning off the runnable.
    ASSERT_TRUE(threadedRunner::scheduleRunnable(new probe(events, "fast", [](int) {
        timeSliceResult r = every(50000);
        r.readSet.insert(-1);
        r.writeSet.insert(-1);
        return r;
    })));
    // Waiting for the largest timeout would take a minute per pass.
    EXPECT_TRUE(events.waitFor("fast:5"));
}

TEST_F(RunnerTest, Runner_RunAgainCallsTheSameRunnableBeforeTheNext) {
    threadedRunner runner;
    // Calls 1 to 3 ask to run again and call 4 does not, which gives four calls in a row.
    auto againThrice = [](int call) { return call <= 3 ? timeSliceResult::again() : timeSliceResult(); };
    // Both are added before the start, so B is already waiting its turn while A repeats.
    ASSERT_TRUE(runner.addRunnables({new probe(events, "A", againThrice), new probe(events, "B", idle)}));
    runner.start();
    ASSERT_TRUE(events.waitFor("A:4"));
    ASSERT_TRUE(events.waitFor("B:1"));
    const std::vector<std::string> all = events.all();
    const auto first = std::find(all.begin(), all.end(), "A:1");
    // Guards the range built below: if "A:1" were missing the distance would be 0, and first + 4
    // would run past the end.
    ASSERT_LE(4, all.end() - first);
    EXPECT_EQ((std::vector<std::string>{"A:1", "A:2", "A:3", "A:4"}), std::vector<std::string>(first, first + 4));
    EXPECT_EQ((std::vector<std::string>{"A:1", "A:2", "A:3", "A:4"}), events.eventsOf("A"));
}

TEST_F(RunnerTest, Runner_DoneRunnableIsDeletedOnceAndNeverCalledAgain) {
    threadedRunner runner;
    runner.start();
    ASSERT_TRUE(threadedRunner::scheduleRunnable(new probe(events, "A", [](int) {
        timeSliceResult r = timeSliceResult::finished();
        r.runAgain = true; // done wins
        return r;
    })));
    ASSERT_TRUE(events.waitFor("A:deleted"));
    EXPECT_EQ((std::vector<std::string>{"A:1", "A:deleted"}), events.eventsOf("A"));
    // Checked as soon as the destructor's entry is visible, so the count must no longer include a
    // runnable whose deletion has been noted.
    EXPECT_EQ(0u, runner.getRunnableCount());
}

TEST_F(RunnerTest, Runner_StandardExceptionDropsOnlyThatRunnableAndLogsItsText) {
    threadedRunner runner;
    runner.start();
    // Keeps making passes every 20 ms, to show that the loop outlives the exceptions of its
    // neighbours.
    ASSERT_TRUE(threadedRunner::scheduleRunnable(new probe(events, "steady", [](int) { return every(20000); })));
    ASSERT_TRUE(threadedRunner::scheduleRunnable(new probe(events, "loud", [](int) -> timeSliceResult {
        throw std::runtime_error("[SRC 10.1.1.1 sid=1] Stream Moved");
    })));
    ASSERT_TRUE(threadedRunner::scheduleRunnable(
        new probe(events, "quiet", [](int) -> timeSliceResult { throw std::runtime_error(""); })));
    ASSERT_TRUE(events.waitFor("loud:deleted"));
    ASSERT_TRUE(events.waitFor("quiet:deleted"));
    // While steady is held, its number of entries equals its last call number. With 3 seen, the
    // next line waits for "steady:5", which is two calls made after both others were dropped.
    const auto seen = events.eventsOf("steady").size();
    ASSERT_TRUE(events.waitFor("steady:" + std::to_string(seen + 2)));
    EXPECT_EQ((std::vector<std::string>{"loud:1", "loud:deleted"}), events.eventsOf("loud"));
    // The whole log is compared, so the exception's text must appear once, unchanged, behind the
    // level.
    EXPECT_EQ((std::vector<std::string>{"ERROR [SRC 10.1.1.1 sid=1] Stream Moved"}), loggedLines());
}

TEST_F(RunnerTest, Runner_UnknownExceptionEndsLoopAndRunnerLeavesScheduling) {
    threadedRunner runner;
    runner.start();
    ASSERT_TRUE(threadedRunner::scheduleRunnable(new probe(events, "bystander", idle)));
    ASSERT_TRUE(events.waitFor("bystander:1"));
    // An int is not a std::exception, so the runner has no text to log and gives up its loop,
    // taking the innocent bystander with it.
    ASSERT_TRUE(threadedRunner::scheduleRunnable(new probe(events, "bad", [](int) -> timeSliceResult { throw 7; })));
    ASSERT_TRUE(events.waitFor("bad:deleted"));
    ASSERT_TRUE(events.waitFor("bystander:deleted"));
    // Runs right after the bystander's deletion is noted, so the runner must have left scheduling
    // before it deletes what it held. The scheduler deletes a runnable it can't place, hence the
    // "late:deleted" entry without any call.
    EXPECT_FALSE(threadedRunner::scheduleRunnable(new probe(events, "late", idle)));
    EXPECT_EQ((std::vector<std::string>{"late:deleted"}), events.eventsOf("late"));
    // On the stack on purpose: unlike the static scheduler, a refusing addRunnable leaves
    // ownership with the caller, and a delete here would hit a local object.
    probe spare(events, "spare", idle);
    EXPECT_FALSE(runner.addRunnable(&spare));
    EXPECT_EQ((std::vector<std::string>{"ERROR [THREADRUNNER] Unknown exception"}), loggedLines());
}

TEST_F(RunnerTest, Scheduling_PicksLeastLoadedRunnerFirstInSetOrder) {
    setThreadRunnerDebugSource(&debugOn);
    std::vector<std::unique_ptr<threadedRunner>> runners;
    // Runners take part in scheduling from construction on. These are never started, so their
    // counts move only when the test adds something.
    for (int i = 0; i < 3; ++i) {
        runners.push_back(std::make_unique<threadedRunner>());
    }
    // The set walks runners by object identity.
    std::sort(runners.begin(), runners.end(), [](const auto &a, const auto &b) { return a.get() < b.get(); });
    // Runners 1 and 2 tie at one runnable each and the earlier wins, so the counts go from 2, 1, 1
    // to 2, 2, 1.
    const int loads[] = {2, 1, 1};
    for (int i = 0; i < 3; ++i) {
        for (int n = 0; n < loads[i]; ++n) {
            ASSERT_TRUE(runners[i]->addRunnable(new probe(events, "r" + std::to_string(i), idle)));
        }
    }
    ASSERT_TRUE(threadedRunner::scheduleRunnable(new probe(events, "new", idle)));
    EXPECT_EQ(2u, runners[0]->getRunnableCount());
    EXPECT_EQ(2u, runners[1]->getRunnableCount());
    EXPECT_EQ(1u, runners[2]->getRunnableCount());

    // One load line per runner in the sorted order, with the loads as they were before the choice,
    // then the line that names the chosen one. The thread numbers are read from the runners, since
    // address order need not follow creation order, and they must be read before the runners are
    // cleared.
    std::vector<std::string> want;
    for (int i = 0; i < 3; ++i) {
        want.push_back("DEBUG [THREADRUNNER] Thread " + std::to_string(runners[i]->threadNumber()) +
                       " amt=" + std::to_string(loads[i]));
    }
    want.push_back("DEBUG [THREADRUNNER] Adding probe to thread " + std::to_string(runners[1]->threadNumber()));
    runners.clear(); // never started: destruction still deletes what they held
    for (const char *id : {"r0", "r1", "r2", "new"}) {
        EXPECT_TRUE(events.has(std::string(id) + ":deleted")) << id;
    }
    const std::vector<std::string> lines = loggedLines();
    // Other lines may come earlier in the log, but from the first load line on the four must
    // follow one another without a gap.
    const auto first = std::find(lines.begin(), lines.end(), want[0]);
    ASSERT_LE(4, lines.end() - first);
    EXPECT_EQ(want, std::vector<std::string>(first, first + 4));
}

TEST_F(RunnerTest, Scheduling_WithNoRunnerDeletesTheRunnableAndFails) {
    setThreadRunnerDebugSource(&debugOn);
    // No runner exists here, so the deletion happens inside the call itself and the journal can be
    // read at once without a wait.
    EXPECT_FALSE(threadedRunner::scheduleRunnable(new probe(events, "orphan", idle)));
    EXPECT_EQ((std::vector<std::string>{"orphan:deleted"}), events.eventsOf("orphan"));
    EXPECT_EQ((std::vector<std::string>{"DEBUG [THREADRUNNER] Schedule failure, trying any thread"}), loggedLines());
}

TEST_F(RunnerTest, Runner_StopRefusesNewRunnablesAndDeletesEverythingHeld) {
    threadedRunner runner;
    runner.start();
    ASSERT_TRUE(runner.addRunnable(new probe(events, "active", idle)));
    ASSERT_TRUE(events.waitFor("active:1"));
    // May or may not get a call before the stop, so only its deletion is checked below.
    ASSERT_TRUE(runner.addRunnable(new probe(events, "pending", idle)));
    runner.stop(true);
    // Lives on the stack because a refused runnable stays with the caller. Its empty journal shows
    // that it was neither called nor deleted.
    probe refused(events, "refused", idle);
    EXPECT_FALSE(runner.addRunnable(&refused));
    EXPECT_TRUE(events.waitFor("active:deleted"));
    EXPECT_TRUE(events.waitFor("pending:deleted"));
    EXPECT_TRUE(events.eventsOf("refused").empty());
}

TEST_F(RunnerTest, RemoveRunnable_OnlyActiveRunnablesCanBeRemoved) {
    threadedRunner runner;
    // The runner owns the probe once it is added; this pointer serves only to name it and must not
    // be used after the removal.
    probe *waiting = new probe(events, "A", idle);
    ASSERT_TRUE(runner.addRunnable(waiting));
    EXPECT_FALSE(runner.removeRunnable(waiting)); // still to be added
    EXPECT_EQ(1u, runner.getRunnableCount());
    runner.start();
    // The first call proves that the runnable has moved from the waiting ones to the active ones,
    // which is what makes its removal possible.
    ASSERT_TRUE(events.waitFor("A:1"));
    threadedRunner::removeRunnableAnywhere(waiting);
    EXPECT_TRUE(events.waitFor("A:deleted"));
    EXPECT_EQ((std::vector<std::string>{"A:1", "A:deleted"}), events.eventsOf("A"));
}

TEST_F(RunnerTest, Runner_WakesOnReadinessOfDescriptorsAboveTheSelectLimit) {
    rlimit limit{};
    ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &limit));
    // select handles descriptors below 1024 on Linux. The test uses 1500, so the soft limit must
    // be above that, and 2048 leaves room.
    const rlim_t wanted = 2048;
    if (limit.rlim_cur < wanted) {
        // An ordinary process can't raise its soft limit past the hard one, so the test is skipped
        // instead of failing.
        if (limit.rlim_max < wanted) {
            GTEST_SKIP() << "descriptor limit below " << wanted;
        }
        limit.rlim_cur = wanted;
        ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &limit));
    }
    int fds[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    const int high = 1500;
    // Moves one end of the pair to the high number. The low original is closed next, leaving the
    // high one as the sole descriptor for that end.
    ASSERT_EQ(high, ::dup2(fds[0], high));
    ::close(fds[0]);

    threadedRunner runner;
    runner.start();
    ASSERT_TRUE(threadedRunner::scheduleRunnable(new probe(events, "high", [high](int call) {
        if (call == 1) {
            return timeSliceResult::waitRead(high, 0);
        }
        char byte = 0;
        EXPECT_EQ(1, ::recv(high, &byte, 1, 0));
        return timeSliceResult::finished();
    })));
    ASSERT_TRUE(events.waitFor("high:1"));
    // Nothing has been sent yet, so a second call in this time would mean that the wait ended
    // without readiness.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ((std::vector<std::string>{"high:1"}), events.eventsOf("high"));
    ASSERT_EQ(1, ::send(fds[1], "x", 1, 0));
    EXPECT_TRUE(events.waitFor("high:deleted"));
    EXPECT_EQ((std::vector<std::string>{"high:1", "high:2", "high:deleted"}), events.eventsOf("high"));
    ::close(high);
    ::close(fds[1]);
}

TEST(RunnerConstruction, NoDescriptorForTheWakeupPipeGivesTheOperatorHint) {
    rlimit saved{};
    ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &saved));
    // dup returns the lowest free number. If 0 to 4 are open it returns 5, and a limit of 5 then
    // allows just 0 to 4, so the next descriptor is refused.
    const int lowestFree = ::dup(0);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowestFree); // every descriptor below the limit is taken
    ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &tight));
    std::string text = "<no throw>";
    try {
        threadedRunner runner;
    } catch (const std::runtime_error &e) {
        text = e.what();
    }
    // Restored before the text is compared, so that a failed check does not leave the rest of the
    // process without descriptors.
    ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &saved));
    EXPECT_EQ("[MICROSERVER] Could not create signal pipe [Increase the open files (ulimit -n) limit]", text);
    // The constructor threw, so no destructor ran. The half-built runner must not have stayed
    // registered, or scheduling would find it.
    EXPECT_FALSE(threadedRunner::scheduleRunnable(nullptr));
}

} // namespace

TEST_F(RunnerTest, Runner_ListenerWakeUpOnTheSharedDescriptorReachesTheWaitingRunnable) {
    // A listener armed on a runner costs no descriptor of its own: its wake-up is the runner's shared one.
    journal j;
    signalPipe pipe;
    // Starts at -2 because -1 is what currentListenerWake gives off a runner's thread; a value
    // that was never stored can't be taken for that answer.
    std::atomic<int> armedFd{-2};
    std::atomic<int> sharedFd{-2};
    threadedRunner runner;
    runner.start();
    ASSERT_TRUE(runner.addRunnable(new probe(j, "listener", [&](int call) {
        if (call == 1) {
            // Armed inside the step, and so on the runner's thread, which is what ties the pipe to
            // the runner's shared descriptor.
            pipe.arm();
            armedFd = pipe.readFd();
            sharedFd = threadedRunner::currentListenerWake().fd;
            // Added after both numbers are stored, so the test thread finds them set once it sees
            // this entry.
            j.add("armed");
            return timeSliceResult::waitRead(pipe.readFd(), 0); // no timeout: only the wake-up can call it again
        }
        // The descriptor is shared, so its readiness alone does not prove that this pipe was
        // signalled. The step asks the pipe and goes back to waiting if not.
        if (!pipe.signalled())
            return timeSliceResult::waitRead(pipe.readFd(), 0);
        pipe.consume();
        j.add("woken");
        return timeSliceResult::finished();
    })));
    ASSERT_TRUE(j.waitFor("armed"));
    EXPECT_GE(sharedFd.load(), 0);
    EXPECT_EQ(armedFd.load(), sharedFd.load());
    EXPECT_EQ(threadedRunner::currentListenerWake().fd, -1); // not on a runner's thread here
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(j.has("woken"));
    pipe.signal(); // from another thread, as a stream writer does
    EXPECT_TRUE(j.waitFor("woken"));
    EXPECT_TRUE(j.waitFor("listener:deleted"));
}

TEST_F(RunnerTest, Runner_ListenerWaitingForItsFlagIsNotCalledUntilTheFlagOrItsTimeout) {
    // A busy neighbour makes passes every 10 ms; the parked listeners are called only for their own reasons.
    signalPipe pipe;
    std::atomic<bool> stopBusy{false};
    threadedRunner runner;
    runner.start();
    // Builds a step that arms the pipe on its first call and then waits for the flag. The timeout
    // is captured by value because the parameter is gone by the time the step runs.
    auto parked = [&](int timeoutMs) {
        return [&pipe, timeoutMs](int call) {
            if (call == 1)
                pipe.arm();
            timeSliceResult r = timeSliceResult::waitRead(pipe.readFd(), 0);
            r.timeoutUsec = timeoutMs * 1000;
            r.wakeFlag = pipe.flag();
            return r;
        };
    };
    ASSERT_TRUE(runner.addRunnable(new probe(events, "flag", parked(0))));      // no timeout: the flag only
    ASSERT_TRUE(runner.addRunnable(new probe(events, "timeout", [&](int call) { // its own flag is never set
        // Static, so the flag outlives the runner, which holds on to its address between passes.
        static std::atomic<bool> never{false};
        timeSliceResult r = every(300000);
        r.wakeFlag = &never;
        (void)call;
        return r;
    })));
    ASSERT_TRUE(runner.addRunnable(
        new probe(events, "busy", [&](int) { return stopBusy ? timeSliceResult::finished() : every(10000); })));
    // Twenty calls 10 ms apart take about 190 ms. By then the 300 ms timer has normally not run
    // out, so "timeout" has had its first call, or two on a slow machine.
    ASSERT_TRUE(events.waitFor("busy:20"));
    EXPECT_EQ(events.eventsOf("flag").size(), 1u) << "called on the passes of its neighbour";
    const std::size_t timeoutCalls = events.eventsOf("timeout").size();
    EXPECT_GE(timeoutCalls, 1u);
    EXPECT_LE(timeoutCalls, 2u) << "a 300 ms timeout over about 200 ms of passes";
    EXPECT_TRUE(events.waitFor("timeout:3")) << "its timeout still calls it";
    pipe.signal();
    EXPECT_TRUE(events.waitFor("flag:2"));
    stopBusy = true;
}

TEST_F(RunnerTest, Runner_DeferredSignalSetsTheFlagAndWakesTheRunnerOnlyWhenAsked) {
    journal j;
    signalPipe pipe;
    threadedRunner runner;
    runner.start();
    // The step returns a wait on the descriptor and sets no wakeFlag, so the flag alone does not
    // get it called; the test depends on that between the deferred signal and the wake-up.
    ASSERT_TRUE(runner.addRunnable(new probe(j, "listener", [&](int call) {
        if (call == 1) {
            pipe.arm();
            j.add("armed"); // the probe's own entry comes before this call, so the test waits for this one
        }
        if (!pipe.signalled())
            return timeSliceResult::waitRead(pipe.readFd(), 0);
        j.add("woken");
        return timeSliceResult::finished();
    })));
    ASSERT_TRUE(j.waitFor("armed"));
    // A pass that finds work goes round once more and takes the posted flags: let the runner settle in its wait
    // first, so that only a wake-up could reach the probe.
    std::this_thread::sleep_for(100ms);
    // Sets the flag now and hands the wake-up to the caller, who owes the runner a call of wake().
    // That lets a caller do other work first.
    const threadedRunner::listenerWake wake = pipe.signalDeferred();
    EXPECT_TRUE(pipe.signalled());
    EXPECT_GE(wake.fd, 0);
    EXPECT_LT(pipe.signalDeferred().fd, 0) << "a second signal has no wake-up left to give";
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(j.has("woken")) << "the runner was woken before the caller asked";
    wake.wake();
    EXPECT_TRUE(j.waitFor("woken"));

    signalPipe own; // off a runner: its own descriptor is written at once, nothing is left to the caller
    // A negative descriptor means that there is nothing left to wake.
    EXPECT_LT(own.signalDeferred().fd, 0);
    // Polled with a zero timeout, so the descriptor must be readable already when signalDeferred
    // returns.
    pollfd p{own.readFd(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 1);
}

TEST_F(RunnerTest, Runner_FlagSetWithoutAWakeUpIsTakenAtTheRunnersNextLook) {
    // Stream writers set the flags of batch listeners without waking their runners: with many streams a wake-up per
    // flag cost more than the sends. The runner must still find the flag on its own.
    journal j;
    signalPipe pipe;
    threadedRunner runner;
    runner.start();
    ASSERT_TRUE(runner.addRunnable(new probe(j, "listener", [&](int call) {
        if (call == 1) {
            pipe.arm();
            j.add("armed");
        }
        // Tested before waiting again, so that a flag set before this point is acted on rather
        // than slept through.
        if (pipe.signalled()) {
            j.add("woken");
            return timeSliceResult::finished();
        }
        timeSliceResult r = timeSliceResult::waitRead(pipe.readFd(), 0);
        // Naming the flag is what lets the runner find it by looking. The result has no timeout
        // and the wake-up is thrown away below, so nothing else would bring the second call.
        r.wakeFlag = pipe.flag();
        return r;
    })));
    ASSERT_TRUE(j.waitFor("armed"));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(j.eventsOf("listener").size(), 1u) << "the looks call nobody whose flag is not set";
    (void)pipe.signalDeferred(); // the wake-up it hands back is dropped
    EXPECT_TRUE(j.waitFor("woken"));
}

namespace {

// Owns both ends of a connected pair. An end of -1 is skipped on destruction, so a test that
// closes one itself must store -1; otherwise the number would be closed twice, by then perhaps
// belonging to another descriptor.
struct socketPair {
    int fds[2] = {-1, -1};
    socketPair() { EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds)); }
    ~socketPair() {
        for (int fd : fds)
            if (fd >= 0)
                ::close(fd);
    }
};

// A neighbour that makes a pass every 10 ms until told to finish.
probe *busyNeighbour(journal &j, std::atomic<bool> &stop) {
    // The step refers to the caller's flag, which must outlive the runner. Whoever adds the probe
    // to a runner passes ownership on.
    return new probe(j, "busy", [&stop](int) { return stop ? timeSliceResult::finished() : every(10000); });
}

} // namespace

TEST_F(RunnerTest, Runner_RunnableWaitingForItsDescriptorIsCalledOnlyWhenItIsReady) {
    socketPair pair;
    std::atomic<bool> stopBusy{false};
    threadedRunner runner;
    runner.start();
    const int fd = pair.fds[0];
    ASSERT_TRUE(runner.addRunnable(new probe(events, "reader", [fd](int call) {
        // Ends on its second call whatever the cause, so one call too early would show up as a
        // missing or premature entry.
        return call == 1 ? timeSliceResult::waitRead(fd, 0) : timeSliceResult::finished();
    })));
    ASSERT_TRUE(runner.addRunnable(busyNeighbour(events, stopBusy)));
    ASSERT_TRUE(events.waitFor("busy:20"));
    EXPECT_EQ((std::vector<std::string>{"reader:1"}), events.eventsOf("reader")) << "called on its neighbour's passes";
    ASSERT_EQ(1, ::send(pair.fds[1], "x", 1, 0));
    EXPECT_TRUE(events.waitFor("reader:deleted"));
    stopBusy = true;
}

TEST_F(RunnerTest, Runner_HangUpWatchCallsTheRunnableOnceWhenItsPeerGoesWhateverElseItWaitsFor) {
    struct peerCase {
        const char *what;
        std::function<void(int)> act;
    };
    const std::vector<peerCase> cases = {
        {"shuts its sending side", [](int fd) { ::shutdown(fd, SHUT_WR); }},
        {"closes", [](int fd) { ::close(fd); }},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        // A fresh journal per case, so call numbers start from 1 again.
        journal j;
        socketPair pair;
        std::atomic<bool> stopBusy{false};
        threadedRunner runner;
        runner.start();
        const int own = pair.fds[0];
        ASSERT_TRUE(runner.addRunnable(new probe(j, "watcher", [own](int) {
            timeSliceResult r;
            r.timeoutSec = 60; // only the hang-up can call it in time
            // Set again on each return, so the watch is still asked for after the hang-up was
            // reported. The runner has to remember that it has already told this runnable.
            r.hangUpWatch = own;
            return r;
        })));
        ASSERT_TRUE(runner.addRunnable(busyNeighbour(j, stopBusy)));
        ASSERT_TRUE(j.waitFor("busy:5"));
        EXPECT_EQ(1u, j.eventsOf("watcher").size());
        cases[i].act(pair.fds[1]);
        // The second case has closed this end, so the pair must not close it again.
        if (i == 1)
            pair.fds[1] = -1;
        EXPECT_TRUE(j.waitFor("watcher:2"));
        const std::size_t seen = j.eventsOf("busy").size();
        // Fifteen more passes of the neighbour, about 150 ms. A closed peer stays closed, so a
        // runner that reported the state instead of the change would call the watcher on each of
        // them.
        ASSERT_TRUE(j.waitFor("busy:" + std::to_string(seen + 15)));
        EXPECT_EQ(2u, j.eventsOf("watcher").size()) << "called again on each pass after the hang-up";
        stopBusy = true;
    }
}

// A wait for the next look ends at the look itself, even when the pass had run a while before the step asked.
TEST_F(RunnerTest, Runner_WaitUntilTheNextLookEndsAtTheLookHoweverLongThePassRan) {
    using clock = std::chrono::steady_clock;
    // Position within the 50 ms grid on which the looks fall: 1,234,567 us gives 34,567, that is
    // 34.6 ms after a look.
    auto phaseUsec = [] {
        return std::chrono::duration_cast<std::chrono::microseconds>(clock::now().time_since_epoch()).count() % 50000;
    };
    // A loaded machine may hand the runner's thread the processor late (after its wake-up, or between the pass's
    // start and the step), which spoils one measurement; a wait counted from the wrong clock is 20 ms off every try.
    constexpr int tries = 5;
    std::vector<long long> seen;
    // Stops at the first try that lands within 5 ms of a look, and after five tries at the latest.
    // The last measurement is therefore the one that decides.
    for (int t = 0; t < tries && (seen.empty() || seen.back() >= 5000); ++t) {
        std::atomic<long long> calledAt{-1};
        bool asked = false;
        const std::string id = "looker" + std::to_string(t);
        threadedRunner runner; // after what its runnable uses, so that it ends first
        runner.start();
        ASSERT_TRUE(runner.addRunnable(new probe(events, id, [&](int) {
            if (asked) {
                calledAt = phaseUsec();
                return timeSliceResult::finished();
            }
            // Starts the measurement only 1 to 5 ms after a look, retrying every 300 us until it
            // falls in that window, so that the long step below ends well before the next look.
            if (phaseUsec() < 1000 || phaseUsec() > 5000) {
                timeSliceResult soon;
                soon.timeoutUsec = 300;
                return soon;
            }
            // From 3000 us after a look the step ends near 23,000, with 27,000 left to the next
            // one. Counted from the pass's start, those 27,000 would end at 30,000, which is 20 ms
            // early.
            std::this_thread::sleep_for(20ms); // a long pass before the wait is asked for
            asked = true;
            return threadedRunner::untilNextLook();
        })));
        ASSERT_TRUE(events.waitFor(id + ":deleted"));
        seen.push_back(calledAt.load());
    }
    std::string tried;
    for (long long at : seen)
        tried += " " + std::to_string(at);
    // Called just after a look (epoll waits whole milliseconds), not 20 ms before it.
    EXPECT_LT(seen.back(), 5000) << "called this many us after a look, in each try:" << tried;
}

// A runnable read at intervals learns in its step that it was called for its peer's end, so it can read on to it.
TEST_F(RunnerTest, Runner_StepKnowsItWasCalledForItsPeersEndAndNotForItsTimerOrData) {
    socketPair pair;
    threadedRunner runner;
    runner.start();
    const int own = pair.fds[0];
    ASSERT_TRUE(runner.addRunnable(new probe(events, "watcher", [&](int call) {
        // Records the answer with the call number inside the step, the one place where the runner
        // can tell a reason for the call.
        events.add("peerEnded=" + std::to_string(call) + ":" + (threadedRunner::peerEnded() ? "yes" : "no"));
        timeSliceResult r;
        r.timeoutUsec = 20000;
        r.hangUpWatch = own;
        return r;
    })));
    ASSERT_TRUE(events.waitFor("peerEnded=3:no")) << "called by its timer";
    ASSERT_EQ(1, ::send(pair.fds[1], "x", 1, 0)); // data alone is no end
    // The byte is never read, so these later calls run with data pending and must still answer no.
    ASSERT_TRUE(events.waitFor("peerEnded=6:no"));
    ::shutdown(pair.fds[1], SHUT_WR);
    // Which call learns of the end depends on timing, so the journal is searched for any "yes",
    // for about a second at most.
    std::string ended;
    for (int wait = 0; wait < 500 && ended.empty(); ++wait) {
        for (const std::string &e : events.all())
            if (e.compare(0, 10, "peerEnded=") == 0 && e.find(":yes") != std::string::npos)
                ended = e;
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_FALSE(ended.empty()) << "never told of its peer's end";
    // The prefix "peerEnded=" is 10 characters long and stoi stops at the colon: "peerEnded=9:yes"
    // gives 9, and the next line waits for "peerEnded=11:no".
    const int call = std::stoi(ended.substr(10));
    EXPECT_TRUE(events.waitFor("peerEnded=" + std::to_string(call + 2) + ":no")) << "told only once";
    EXPECT_FALSE(threadedRunner::peerEnded()) << "nothing to tell outside a step";
}

TEST_F(RunnerTest, Runner_DescriptorClosedAndOpenedAgainUnderTheSameNumberIsStillWatched) {
    socketPair first;
    socketPair second;
    // The first pair keeps this number and closes it at the end, by which time it stands for the
    // duplicate of the second socket. The second pair still closes its own descriptor.
    const int number = first.fds[0];
    threadedRunner runner;
    runner.start();
    ASSERT_TRUE(runner.addRunnable(new probe(events, "reader", [&](int call) {
        if (call == 2) {
            // The old socket goes and the new one takes its number, within one step.
            ::close(number);
            // Closing the old socket drops it from epoll's set. A runner that compared only
            // numbers would see no change, would not register the new socket and would never hear
            // from it.
            EXPECT_EQ(number, ::dup2(second.fds[0], number));
            events.add("reopened"); // the probe notes its call before the step runs
        }
        return call <= 2 ? timeSliceResult::waitRead(number, 0) : timeSliceResult::finished();
    })));
    ASSERT_TRUE(events.waitFor("reader:1"));
    ASSERT_EQ(1, ::send(first.fds[1], "x", 1, 0));
    ASSERT_TRUE(events.waitFor("reopened"));
    std::this_thread::sleep_for(50ms);
    // The unread byte went with the old socket and the new one is still empty, so a third call
    // here would rest on stale readiness.
    EXPECT_FALSE(events.has("reader:3"));
    ASSERT_EQ(1, ::send(second.fds[1], "y", 1, 0));
    EXPECT_TRUE(events.waitFor("reader:deleted"));
}

TEST_F(RunnerTest, Runner_RunnablesWaitingForTheSameDescriptorAreEachCalled) {
    socketPair pair;
    threadedRunner runner;
    runner.start();
    const int fd = pair.fds[0];
    // Neither reader takes the byte, so the descriptor stays readable and the order of the two
    // calls does not matter.
    auto reader = [fd](int call) { return call == 1 ? timeSliceResult::waitRead(fd, 0) : timeSliceResult::finished(); };
    ASSERT_TRUE(runner.addRunnables({new probe(events, "A", reader), new probe(events, "B", reader)}));
    ASSERT_TRUE(events.waitFor("A:1"));
    ASSERT_TRUE(events.waitFor("B:1"));
    // The entries waited for above precede the steps' returns, but a byte that arrives before a
    // wait begins is still there when it does, so it can't be missed.
    ASSERT_EQ(1, ::send(pair.fds[1], "x", 1, 0));
    EXPECT_TRUE(events.waitFor("A:deleted"));
    EXPECT_TRUE(events.waitFor("B:deleted"));
}
