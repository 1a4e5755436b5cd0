#include "frame/signalThread.h"

#include <csignal>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <unistd.h>

#include "frame/commandVerbs.h"

namespace {

event *const allEvents[] = {&stopEvent, &sighupEvent, &sigwinchEvent, &sigusr1Event, &sigusr2Event};

// As in the server: the service signals are blocked in every thread, so only the signal thread's sigwait takes a
// signal sent to the process.
class SignalThreadTest : public testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(blockServiceSignals(), 0); }
    void SetUp() override {
        clearEvents();
        m_thread.start();
    }
    void TearDown() override {
        m_thread.stop();
        clearEvents();
    }
    static void clearEvents() {
        for (event *e : allEvents) {
            e->reset();
        }
    }
    // The events that are set now, by index in allEvents; auto-reset ones are consumed.
    static std::string setEvents() {
        std::string s;
        for (size_t i = 0; i < sizeof(allEvents) / sizeof(allEvents[0]); ++i)
            if (waitForSingleObject(allEvents[i], 0) == 1)
                s += std::to_string(i);
        return s;
    }

    signalThread m_thread;
};

TEST_F(SignalThreadTest, EachServiceSignalSetsItsEvent) {
    struct Case {
        int sig;
        event *want;
        const char *name;
    } cases[] = {{SIGHUP, &sighupEvent, "SIGHUP"},    {SIGWINCH, &sigwinchEvent, "SIGWINCH"},
                 {SIGUSR1, &sigusr1Event, "SIGUSR1"}, {SIGUSR2, &sigusr2Event, "SIGUSR2"},
                 {SIGINT, &stopEvent, "SIGINT"},      {SIGQUIT, &stopEvent, "SIGQUIT"},
                 {SIGTERM, &stopEvent, "SIGTERM"},    {SIGTSTP, &stopEvent, "SIGTSTP"}};
    for (const Case &c : cases) {
        ASSERT_EQ(::kill(::getpid(), c.sig), 0);
        EXPECT_TRUE(c.want->timedWait(5000)) << c.name;
        // The thread goes on after a stop signal; a later one (after the run reset stopEvent) is heard too.
        stopEvent.reset();
        EXPECT_EQ(setEvents(), "") << c.name;
        EXPECT_TRUE(m_thread.started()) << c.name;
    }
}

TEST_F(SignalThreadTest, SigpipeAndSigchldAreDropped) {
    ASSERT_EQ(::kill(::getpid(), SIGPIPE), 0);
    ASSERT_EQ(::kill(::getpid(), SIGCHLD), 0);
    // SIGWINCH has the higher number, so sigwait hands it over after the two before it.
    ASSERT_EQ(::kill(::getpid(), SIGWINCH), 0);
    ASSERT_TRUE(sigwinchEvent.timedWait(5000));
    EXPECT_EQ(setEvents(), "");
}

TEST_F(SignalThreadTest, TwoDeliveriesBeforeAPollCountOnce) {
    ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
    ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
    ASSERT_EQ(::kill(::getpid(), SIGWINCH), 0);
    ASSERT_TRUE(sigwinchEvent.timedWait(5000));
    EXPECT_EQ(setEvents(), "1");
}

TEST_F(SignalThreadTest, StopEndsTheThreadAndLeavesStopEventSet) {
    m_thread.stop();
    EXPECT_FALSE(m_thread.started());
    EXPECT_EQ(setEvents(), "0");
}

TEST_F(SignalThreadTest, SecondStartIsRefused) {
    try {
        m_thread.start();
        FAIL() << "no exception";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "thread::start() - Already exists");
    }
    EXPECT_TRUE(m_thread.started());
}

} // namespace
