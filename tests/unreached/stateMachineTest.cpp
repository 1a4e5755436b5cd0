/*
 * Drives a two-state machine whose handlers write every message they receive into a log, then
 * compares that log with the expected order. On a timeSlice, stateA asks for stateB from inside
 * its own handler, which shows where the exit and enter messages fall. The log and the destruction
 * count belong to the test, so both can still be read after the last refPtr has deleted the
 * machine.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "unreached/stateMachine/fsm.h"

namespace {

// Records every message its states receive, and counts its own destruction.
class recorder {
public:
    // The values end up in the log text: "A2" is stateA getting timeSlice, "B1" is stateB getting
    // enter.
    enum message_t { exit = 0, enter = 1, timeSlice = 2 };

    recorder(std::vector<std::string> &log, int &destroyed) : m_log(log), m_destroyed(destroyed) {}
    ~recorder() { ++m_destroyed; }

    trigger stateA(const message_t &m) {
        m_log.push_back("A" + std::to_string(m));
        trigger t;
        if (m == timeSlice) {
            // The exit and enter messages are delivered inside this call, so "A0" and "B1" are
            // logged before "A returns".
            fsmOf<recorder, trigger>(*this).setNextState(&recorder::stateB);
            m_log.push_back("A returns");
            t.runAgain = true;
        }
        return t;
    }
    trigger stateB(const message_t &m) {
        m_log.push_back("B" + std::to_string(m));
        trigger t;
        if (m == timeSlice) {
            fsmOf<recorder, trigger>(*this).setNextState(&recorder::stateB);
            // The 7 is only a marker to find again in the returned trigger; no descriptor is
            // opened.
            t.readDescriptors.push_back(7);
        }
        return t;
    }

private:
    std::vector<std::string> &m_log;
    int &m_destroyed;
};

typedef refCountedTimeSlicer<recorder, trigger> recorderMachine;

} // namespace

TEST(StateMachine, SwitchSendsExitThenEnterBeforeReturningTheCallersTrigger) {
    std::vector<std::string> log;
    int destroyed = 0;
    refPtr<recorderMachine> machine(new recorderMachine(&recorder::stateA, log, destroyed));
    trigger first = machine->timeSlice();
    EXPECT_TRUE(first.runAgain);
    EXPECT_EQ(log, (std::vector<std::string>{"A2", "A0", "B1", "A returns"}));

    // Moving to the current state sends nothing.
    log.clear();
    trigger second = machine->timeSlice();
    EXPECT_EQ(log, (std::vector<std::string>{"B2"}));
    EXPECT_EQ(second.readDescriptors, std::vector<int>{7});
    EXPECT_FALSE(second.runAgain);
}

TEST(StateMachine, InitialStateGetsNoEnterAndDeletionSendsNoExit) {
    std::vector<std::string> log;
    int destroyed = 0;
    recorderMachine *raw = new recorderMachine(&recorder::stateB, log, destroyed);
    // A new machine starts at zero, so the first refPtr makes it 1, and leaving the block deletes
    // it.
    EXPECT_EQ(raw->referenceCount(), 0);
    {
        refPtr<recorderMachine> holder(raw);
        EXPECT_EQ(raw->referenceCount(), 1);
    }
    EXPECT_EQ(destroyed, 1);
    EXPECT_TRUE(log.empty());
}

TEST(RefPtr, CountsFollowCopiesAssignmentsAndReleases) {
    std::vector<std::string> log;
    int destroyed = 0;
    recorderMachine *raw = new recorderMachine(&recorder::stateA, log, destroyed);
    refPtr<recorderMachine> a(raw);
    refPtr<recorderMachine> b(a);
    EXPECT_EQ(raw->referenceCount(), 2);
    a = a;
    a = b;
    EXPECT_EQ(raw->referenceCount(), 2);
    EXPECT_TRUE(a == b);

    refPtr<recorderMachine> empty;
    refPtr<recorderMachine> nullHeld(static_cast<recorderMachine *>(nullptr));
    empty = nullHeld;
    EXPECT_FALSE(empty);
    empty.release();

    // Assigning an empty holder gives up b's reference, 2 to 1, and the machine lives on until a
    // releases it.
    b = empty;
    EXPECT_EQ(raw->referenceCount(), 1);
    EXPECT_EQ(destroyed, 0);
    a.release();
    EXPECT_EQ(destroyed, 1);
    EXPECT_FALSE(a);
}
