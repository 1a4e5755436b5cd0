// What the targets of the HTTP client and server libraries share: stepping one of their state machines the way
// their runners do, with the peer's input already sent. The peer's end is shut for writing the first time the machine
// waits, so a machine sees the input in whatever pieces it asks for before it sees the end of the stream.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <sys/socket.h>

#include "fuzzSupport.h"
#include "unreached/stateMachine/fsm.h"
#include "unreached/stateMachine/sliceIO.h"

namespace fuzzSupport {

// Steps machine until finished() holds or the machine is done. between() runs after every step (the peer's part:
// connecting, draining, answering); peer is the peer's socket, -1 while it has none. Once the input has ended, a
// machine must get on by itself: waits that see nothing ready, or more than maxSteps steps, mean it hangs.
template <class Machine>
void runSlices(Machine &machine, const int &peer, const std::function<bool()> &finished,
               const std::function<void()> &between, int maxSteps = 2000) {
    bool shut = false;
    int idleWaits = 0;
    for (int step = 0; step < maxSteps; ++step) {
        trigger t;
        try {
            t = machine.timeSlice();
        } catch (const std::logic_error &e) {
            fail(std::string("logic_error from a step: ") + e.what());
        }
        between();
        if (t.done || finished())
            return;
        if (t.runAgain)
            continue;
        if (!shut && peer >= 0) {
            ::shutdown(peer, SHUT_WR);
            shut = true;
        }
        const int ready = sliceIO::waitForDescriptors(t.readDescriptors, t.writeDescriptors, shut ? 200000 : 50000);
        if (shut && ready == 0 && ++idleWaits > 3)
            fail("the machine waits for more although its input has ended");
        if (ready != 0)
            idleWaits = 0;
    }
    fail("the machine neither finished nor gave up within the steps its input allows");
}

} // namespace fuzzSupport
