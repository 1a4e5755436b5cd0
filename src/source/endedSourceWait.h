#pragma once
// The wait of a new source for its stream while the source of an ended connection still holds it: an encoder run
// once per song, or restarted at once, comes back before the source of its last connection has seen the end and
// given the stream back. The v1 and v2 sources share it; a live source is never waited for, nor taken over, and a
// newcomer whose own peer is gone by the time the stream is free does not take it.
// Thread-safety: one object per engine, used on the engine's runner thread only.

#include <chrono>

#include "net/runnable.h"
#include "stream/streamData.h"

class endedSourceWait {
public:
    // The wait may last until a second from now.
    void start();
    // Before each attempt to attach: true once the wait has begun and the peer of the engine's own socket has shut
    // down or failed since. Such a newcomer ends as a connection that closed, leaving the stream to the next one.
    bool newcomerGone(runnableSocket socket) const;
    // After a refused attach to stream sid: true, with wait filled (the runner's next look, the engine's own socket
    // watched for its peer's end, which calls the engine at once), while the time lasts and no live source holds the
    // stream; false: refuse.
    bool keepWaiting(streamData::streamID_t sid, runnableSocket socket, timeSliceResult &wait);

private:
    std::chrono::steady_clock::time_point m_until;
    bool m_waiting = false;
};
