#include "source/endedSourceWait.h"

#include "net/threadedRunner.h"
#include "util/socketOps.h"

namespace {

// Such a source sees its end within a look, or at once, unless its network thread is held up.
constexpr std::chrono::milliseconds endedSourceLimit{1000};

} // namespace

void endedSourceWait::start() {
    m_until = std::chrono::steady_clock::now() + endedSourceLimit;
    m_waiting = false;
}

bool endedSourceWait::newcomerGone(runnableSocket socket) const {
    // Before any wait a newcomer that has already closed still takes a free stream: what it sent is its audio.
    if (!m_waiting)
        return false;
    // An encoder that shut only its sending side sends no audio any more: it has ended as well.
    return socketOps::peerHasShutDown(socket);
}

bool endedSourceWait::keepWaiting(streamData::streamID_t sid, runnableSocket socket, timeSliceResult &wait) {
    // A stream given back between the refusal and this check is taken at the next look.
    if (std::chrono::steady_clock::now() >= m_until || streamData::heldByLiveSource(sid))
        return false;
    m_waiting = true;
    wait = threadedRunner::untilNextLook();
    wait.hangUpWatch = socket;
    return true;
}
