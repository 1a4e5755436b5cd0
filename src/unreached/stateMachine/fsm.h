#pragma once

// State machines whose states are member functions of their owner class T, stepped one time slice at a time by a
// runner thread of the HTTP client or server library. T declares message_t (values exit 0, enter 1, timeSlice 2)
// and exists only as the base of an fsm<T, trigger>; its states reach setNextState through that fsm.
// Thread-safety: none of its own; only the runner thread that steps a machine changes its state.

#include <vector>

#include "unreached/stateMachine/refCount.h"

// What one step asks of its runner.
struct trigger {
    bool done = false;     // drop the machine
    bool runAgain = false; // step it again at once
    std::vector<int> readDescriptors;
    std::vector<int> writeDescriptors;
};

template <class T, class TRIGGER> class fsm : public T {
public:
    typedef typename T::message_t message_t;
    typedef TRIGGER (T::*state_t)(const message_t &);

    // The initial state receives no enter.
    template <class... Args> explicit fsm(state_t initial, Args &&...args) : T(args...), m_state(initial) {}

    // Leaving a state sends it exit and entering the new one sends enter, both before this returns; their triggers
    // are discarded. Moving to the current state does nothing.
    void setNextState(state_t next) {
        if (next == m_state)
            return;
        const message_t leave = T::exit;
        (this->*m_state)(leave);
        m_state = next;
        const message_t arrive = T::enter;
        (this->*m_state)(arrive);
    }

    TRIGGER timeSlice() {
        const message_t step = T::timeSlice;
        return (this->*m_state)(step);
    }

    // Sends a message of the owner's own (such as a listener's stop) to the current state.
    TRIGGER deliver(const message_t &m) { return (this->*m_state)(m); }

    state_t currentState() const { return m_state; }

private:
    state_t m_state;
};

// The reference-counted machine a runner holds through refPtr; deleting it sends no message to its state.
template <class T, class TRIGGER> class refCountedTimeSlicer : public fsm<T, TRIGGER>, public refCountBaseMT {
public:
    template <class... Args>
    explicit refCountedTimeSlicer(typename fsm<T, TRIGGER>::state_t initial, Args &&...args)
        : fsm<T, TRIGGER>(initial, args...) {}
};

// How a state of T reaches the fsm that wraps its object.
template <class T, class TRIGGER> inline fsm<T, TRIGGER> &fsmOf(T &owner) {
    return static_cast<fsm<T, TRIGGER> &>(owner);
}
