/*
 * Runs the locks, events, condition variable, thread class and read-write lock against real
 * threads and a steady clock. The usual pattern is that the test's thread holds or sets an object,
 * a second thread acts on it, and the returned value or elapsed time is compared. Results cross
 * threads through atomics or are read after a join. Short sleeps let the other thread reach its
 * blocking call first, and time bounds leave slack for scheduling.
 */
#include "runtime/threading.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <stdexcept>
#include <thread>

#include "runtime/logger.h"

namespace {

using clock_type = std::chrono::steady_clock;

long msSince(clock_type::time_point t0) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t0).count());
}

// A thread class whose body runs a given function.
class lambdaThread : public Tthread<vthread_stub> {
public:
    explicit lambdaThread(std::function<int()> body) : m_body(std::move(body)) {}
    // The join has to happen here: once this destructor ends, m_body is destroyed, and a body
    // still running would be calling a dead function object.
    ~lambdaThread() override { join(); }
    int threadBody() override { return m_body(); }

private:
    std::function<int()> m_body;
};

// Asks from a fresh thread, because a try by the owner itself would say nothing about other
// threads. A try that succeeds is undone in that same thread, since a mutex must be unlocked by
// its owner, so the check leaves m as it was.
bool heldElsewhere(BRQ_namespace::mutex &m) {
    bool held = false;
    std::thread t([&] {
        held = !m.timedLock(0);
        if (!held)
            m.unlock();
    });
    t.join();
    return held;
}

} // namespace

TEST(Mutex_TimedLock, ShortAndNegativeWaitsFailWithoutTrying) {
    BRQ_namespace::mutex m;
    // The mutex is free, so a refusal can only come from the length of the wait. With one try per
    // 100 ms, 99 leaves room for none. The second check shows that the refusal did not leave the
    // mutex locked.
    for (int ms : {50, 99, 1, -5}) {
        EXPECT_FALSE(m.timedLock(ms)) << ms;
        EXPECT_FALSE(heldElsewhere(m)) << ms;
    }
}

TEST(Mutex_TimedLock, ZeroOnFreeMutexHoldsIt) {
    BRQ_namespace::mutex m;
    ASSERT_TRUE(m.timedLock(0));
    EXPECT_TRUE(heldElsewhere(m));
    m.unlock();
    EXPECT_FALSE(heldElsewhere(m));
}

TEST(Mutex_TimedLock, BusyMutexGivesUpAfterItsTriesAndTakesAReleasedOne) {
    BRQ_namespace::mutex m;
    m.lock();
    std::atomic<bool> gotIt{true};
    long waited = 0;
    std::thread t([&] {
        const auto t0 = clock_type::now();
        gotIt = m.timedLock(250); // two tries, 100 ms apart
        waited = msSince(t0);
    });
    t.join();
    EXPECT_FALSE(gotIt);
    // 250 ms gives two tries with 100 ms each, so about 200 ms pass; 190 allows for rounding.
    EXPECT_GE(waited, 190);

    std::thread taker([&] {
        gotIt = m.timedLock(5000);
        if (gotIt)
            m.unlock();
    });
    // The taker makes its first try while the mutex is still held, so its success must come from a
    // later try after the unlock.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    m.unlock();
    taker.join();
    EXPECT_TRUE(gotIt);
}

TEST(Event_Reset, AutoResetPollConsumesSignalManualResetKeepsIt) {
    event autoEv(false);
    event manualEv(true);
    EXPECT_FALSE(autoEv.timedWait(0));
    autoEv.set();
    autoEv.set(); // a flag, not a counter
    EXPECT_TRUE(autoEv.timedWait(0));
    EXPECT_FALSE(autoEv.timedWait(0));
    EXPECT_FALSE(autoEv.timedWait(100));

    manualEv.set();
    // Returns only because the earlier set() is remembered; the polls after it show that neither
    // kind of wait uses up a manual event.
    manualEv.wait();
    EXPECT_TRUE(manualEv.timedWait(0));
    EXPECT_TRUE(manualEv.timedWait(100));
    manualEv.reset();
    EXPECT_FALSE(manualEv.timedWait(0));
}

TEST(Event_Wait, SetFromAnotherThreadWakesEveryWaiterOfManualEvent) {
    event ev(true);
    std::atomic<int> woken{0};
    std::thread a([&] { woken += ev.timedWait(5000) ? 1 : 0; });
    std::thread b([&] { woken += ev.timedWait(5000) ? 1 : 0; });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ev.set();
    a.join();
    b.join();
    EXPECT_EQ(woken, 2);
}

TEST(Event_Wait, AutoEventSetOnceWakesOneOfTwoWaiters) {
    event ev(false);
    std::atomic<int> woken{0};
    // One waiter has to time out, so the limit is kept short: the woken one adds 1, the other adds
    // 0 after 1.5 seconds.
    auto waiter = [&] { woken += ev.timedWait(1500) ? 1 : 0; };
    std::thread a(waiter), b(waiter);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ev.set();
    a.join();
    b.join();
    EXPECT_EQ(woken, 1);
}

TEST(WaitForMultipleObjects, LowestSignalledIndexWinsAndOthersKeepTheirSignal) {
    event e1(false), e2(false), e3(false);
    Win32SyncObject *list[] = {&e1, &e2, &e3};
    EXPECT_EQ(waitForMultipleObjects(3, list, false, 0), 0);
    EXPECT_EQ(waitForMultipleObjects(3, list, false, -2), 0);
    e1.set();
    e3.set();
    // The result is the position in the list counted from 1, and 0 means nothing was signalled.
    // With e1 and e3 set, the calls give 1, then 3, then 0: the first call must leave e3's signal
    // alone.
    EXPECT_EQ(waitForMultipleObjects(3, list, false, 1), 1);
    EXPECT_EQ(waitForMultipleObjects(3, list, false, 1), 3);
    EXPECT_EQ(waitForMultipleObjects(3, list, false, 1), 0);
}

TEST(WaitForMultipleObjects, ManualEventAnswersEveryCallUntilLowerIndexIsSet) {
    event e1(false), e2(true);
    Win32SyncObject *list[] = {&e1, &e2};
    e2.set();
    EXPECT_EQ(waitForMultipleObjects(2, list, false, 1), 2);
    EXPECT_EQ(waitForMultipleObjects(2, list, false, 1), 2);
    e1.set();
    EXPECT_EQ(waitForMultipleObjects(2, list, false, 1), 1);
    EXPECT_EQ(waitForMultipleObjects(2, list, false, 1), 2);
}

TEST(WaitForMultipleObjects, WaitAllNeedsEveryObjectAndPassesBoundTheWait) {
    event e1(false), e2(false);
    Win32SyncObject *list[] = {&e1, &e2};
    e1.set();
    const auto t0 = clock_type::now();
    EXPECT_EQ(waitForMultipleObjects(2, list, true, 20), 0);
    EXPECT_GE(msSince(t0), 20);

    // Set again so that the next wait starts alike whether or not the failed one used up e1's
    // signal.
    e1.set();
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        e2.set();
    });
    EXPECT_EQ(waitForMultipleObjects(2, list, true, 5000), 1);
    setter.join();
}

TEST(WaitForMultipleObjects, EventsAreLookedAtWhenOneIsSetNotEveryMillisecond) {
    // An idle main loop waits over its events for a second at a time: polling them each millisecond kept a core
    // busy for nothing.
    struct countedEvent : event {
        countedEvent() : event(false) {}
        bool timedWait(int ms) override {
            ++looks;
            return event::timedWait(ms);
        }
        std::atomic<int> looks{0};
    } first, second;
    Win32SyncObject *list[] = {&first, &second};
    EXPECT_EQ(waitForMultipleObjects(2, list, false, 200), 0);
    // A look every millisecond would count about 200 here; 20 leaves room for a few extra
    // wake-ups.
    EXPECT_LE(first.looks.load(), 20) << "polled instead of waiting";

    first.looks = 0;
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        second.set();
    });
    EXPECT_EQ(waitForMultipleObjects(2, list, false, 5000), 2);
    setter.join();
    EXPECT_LE(first.looks.load(), 20);
}

TEST(WaitForMultipleObjects, ObjectThatThrowsGivesMinusOne) {
    struct throwing : Win32SyncObject {
        void wait() override {}
        bool timedWait(int) override { throw std::runtime_error("x"); }
    } bad;
    Win32SyncObject *list[] = {&bad};
    // An exception from the object becomes -1, which keeps it apart from the 0 of a timeout.
    EXPECT_EQ(waitForMultipleObjects(1, list, false, 1), -1);
    EXPECT_EQ(waitForSingleObject(&bad, 0), -1);
}

TEST(ConditionVariable, TimedWaitTimesOutWithinItsWholeSecondWindow) {
    BRQ_namespace::mutex m;
    conditionVariable cv;
    BRQ_namespace::mutexLocker guard(m);
    const auto t0 = clock_type::now();
    EXPECT_FALSE(cv.timedWait(m, 1500));
    const long waited = msSince(t0);
    // A wait of 1500 ms may end up to a second early, so about 500 to 1500 ms is accepted, with
    // some slack at both ends.
    EXPECT_GE(waited, 490);
    EXPECT_LE(waited, 1600);
}

TEST(ConditionVariable, SignalWakesTheWaiter) {
    BRQ_namespace::mutex m;
    conditionVariable cv;
    bool ready = false;
    bool woken = true;
    std::thread waiter([&] {
        BRQ_namespace::mutexLocker guard(m);
        // A condition variable may wake without a signal, so ready is checked again under the
        // mutex. A timeout clears woken and ends the loop. If the signal comes before this thread
        // waits, ready is already true and no wait happens.
        while (!ready && woken)
            woken = cv.timedWait(m, 5000);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    {
        BRQ_namespace::mutexLocker guard(m);
        ready = true;
        cv.signal();
    }
    waiter.join();
    EXPECT_TRUE(ready);
    EXPECT_TRUE(woken);
}

TEST(Tthread, StartTwiceThrowsAndDestructionWaitsForTheBody) {
    std::atomic<bool> finished{false};
    event release(true);
    {
        lambdaThread t([&] {
            release.timedWait(5000);
            // Delays the flag past release.set(), so a destructor that did not wait for the body
            // would leave finished false.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            finished = true;
            return 0;
        });
        EXPECT_FALSE(t.started());
        t.start();
        EXPECT_TRUE(t.started());
        try {
            t.start();
            ADD_FAILURE() << "second start did not throw";
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), "thread::start() - Already exists");
        }
        release.set();
    }
    EXPECT_TRUE(finished);
}

TEST(Tthread, NeverStartedThreadIsDestroyedWithoutJoining) {
    lambdaThread t([] { return 0; });
    EXPECT_FALSE(t.started());
    t.join();
    EXPECT_FALSE(t.started());
}

TEST(Tthread, ExceptionInBodyEndsOnlyThatThreadAndIsReportedOnStderr) {
    BRQ_logger::stopLogger(); // no logger: the report goes to standard error
    struct Case {
        std::function<int()> body;
        const char *want;
    } cases[] = {
        {[]() -> int { throw std::runtime_error("boom"); }, "[THREAD] Thread ended by an uncaught exception: boom\n"},
        {[]() -> int { throw 42; }, "[THREAD] Thread ended by an uncaught exception: Unknown exception\n"},
    };
    for (const auto &c : cases) {
        testing::internal::CaptureStderr();
        {
            lambdaThread t(c.body);
            t.start();
            t.join();
            EXPECT_FALSE(t.started());
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.want);
    }
}

TEST(Tthread, BodyRunsWithServiceSignalsBlocked) {
    std::atomic<bool> allBlocked{false};
    lambdaThread t([&] {
        sigset_t current;
        // With a null new set the call changes nothing and only reads the mask. It runs inside the
        // body because each thread has its own mask.
        pthread_sigmask(SIG_BLOCK, nullptr, &current);
        bool all = true;
        for (int sig : {SIGPIPE, SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGTSTP, SIGCHLD, SIGWINCH, SIGUSR1, SIGUSR2})
            all = all && sigismember(&current, sig) == 1;
        allBlocked = all;
        return 0;
    });
    t.start();
    t.join();
    EXPECT_TRUE(allBlocked);
}

TEST(RwLock, WriterWaitsForReadersAndExcludesThem) {
    rwLock rw;
    std::atomic<int> stage{0};
    event writerIn(true);
    std::thread writer;
    {
        rwLock::readGuard r1(rw);
        writer = std::thread([&] {
            rwLock::writeGuard w(rw);
            stage = 1;
            writerIn.set();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            stage = 2;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(stage, 0);
    }
    // Makes sure the writer is inside before the next reader asks; otherwise that reader could get
    // in first and see 0. Reading 1 afterwards would mean it shared the lock with the writer,
    // which stays in for 50 ms between the two stages.
    ASSERT_TRUE(writerIn.timedWait(5000));
    {
        rwLock::readGuard r2(rw);
        EXPECT_EQ(stage, 2);
    }
    writer.join();
}
