#include "source/endedSourceWait.h"

#include "net/threadedRunner.h"

namespace {

// Such a source sees its end within a look, or at once, unless its network thread is held up.
constexpr std::chrono::milliseconds endedSourceLimit{1000};

} // namespace

void endedSourceWait::start() { m_until = std::chrono::steady_clock::now() + endedSourceLimit; }

bool endedSourceWait::keepWaiting(streamData::streamID_t sid, runnableSocket socket, timeSliceResult &wait) const {
    // A stream given back between the refusal and this check is taken at the next look.
    if (std::chrono::steady_clock::now() >= m_until || streamData::heldByLiveSource(sid))
        return false;
    wait = threadedRunner::untilNextLook();
    wait.hangUpWatch = socket;
    return true;
}
