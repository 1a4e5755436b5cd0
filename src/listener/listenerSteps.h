#pragma once
// Steps shared by the v1 and v2 listeners: the user agent as both keep it, the listening-time limit, one send of
// stream bytes with its failure texts, the inactivity check, and the live-edge wait with which a caught-up
// listener takes its audio in whole batches of about a second, woken together with the others of its stream.
// Thread-safety: each listener calls them on its own runner thread with its own state.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <string>

#include "listener/audioBatch.h"
#include "net/runnable.h"
#include "net/signalPipe.h"
#include "runtime/logger.h"
#include "stream/stats.h"
#include "stream/streamData.h"
#include "util/socketOps.h"

namespace listenerSteps {

// The "user-agent" header with non-ASCII code points as "?" and control bytes other than tab, CR and LF removed.
std::string normalisedUserAgent(const std::map<std::string, std::string> &headers);

// The guards every listener step starts with, in this order: kicked ("Kicked", or "Listener time exceeded." when
// the limit has passed too), the listening-time limit, a killed stream (without a line). True when the listener
// ends now. The limit is read at most once a second (checkedAt keeps when), as it is whole minutes.
bool endsNow(const clientProtocol &client, streamData::streamID_t sid, time_t connectTime, time_t &checkedAt,
             const streamData *stream, const std::string &logPrefix);

// What a listener does as it goes, after its closing line: it leaves the statistics (when counted), then the stream
// (removeReader takes it out of its ring's waiters, then the reference is given back and the W3C line written).
// A failure on the way is logged; stream is left null.
void leaveStream(clientProtocol &client, bool statsCounted, streamData::streamID_t sid, streamData *&stream,
                 const std::string &logPrefix, const std::function<void(streamData &)> &removeReader,
                 const std::function<void()> &logW3C);
// The closing line of a listener of protocol version 1 or 2 (logged when logclients is on and it was not refused
// quietly).
std::string closedLine(int version, time_t connectTime, uint64_t bytes, const std::string &agent, uint64_t uid);

// A copy of the stream's public state (empty when it has none).
streamData::streamInfo streamSnapshot(streamData::streamID_t sid);

// The log lines of a refused or redirected listener of protocol version 1 or 2, when logclients is on: kind 0 full
// (ERROR), 1 full and sent to the directory's backup server, 2 moved (WARN).
void logRejection(int version, int kind, const std::string &target, const std::string &logPrefix,
                  const std::string &agent);
// The level of the line logRejection logs for kind.
BRQ_logger::message (*rejectionLevel(int kind))(const std::string &);
// The ERROR line of a listener of a stream without source, when logclients is on.
void logUnavailable(int version, bool streamPublic, const std::string &logPrefix, const std::string &agent);

// The send step of a listener's texts: true when all is out, else false with wait filled. A refused (quiet)
// listener that stops reading ends without a line.
bool sendTextOrWait(socketOps::tSOCKET s, const uint8_t *&data, int &count, time_t &lastActivity,
                    const std::string &logPrefix, bool quiet, timeSliceResult &wait);

// The listening-time limit (streamlistenertime of the stream when set, else listenertime; minutes, 0 = none) has
// passed since connectTime.
bool listenerTimeExceeded(streamData::streamID_t sid, time_t connectTime, time_t now);

// One send of stream bytes: how many the socket took, 0 when it would block. A closed peer or a socket error
// throws; the texts (after logPrefix) only with fillTexts, never for a broken pipe or a reset.
std::size_t sendStreamBytes(socketOps::tSOCKET s, const uint8_t *data, std::size_t n, bool fillTexts,
                            const std::string &logPrefix);

// The same for a batch: one gathered send of the batch's first limit unsent bytes.
std::size_t sendBatchBytes(socketOps::tSOCKET s, const audioBatch &batch, std::size_t limit, bool fillTexts,
                           const std::string &logPrefix);

// Throws the send-timeout text (only with fillTexts, else empty) once limit seconds passed without a byte taken.
void failIfInactive(int limit, time_t lastActivity, time_t now, bool fillTexts, const std::string &logPrefix);

// The batch of a caught-up listener: the largest power of two up to one and a half seconds of audio at kbps,
// between 1 KB and 16 KB and at most an eighth of the ring.
uint32_t liveEdgeBatchFor(int kbps, uint32_t ringSize);

// Bytes from pos up to the last multiple of batch plus phase the ring's writer has passed (0 when it passed none),
// at most cap.
std::size_t completeBatchBytes(const ringBuffer &ring, uint32_t pos, uint32_t batch, std::size_t cap,
                               uint32_t phase = 0);

// A caught-up listener's wait at the live edge: until its wake-up (the ring passed the next multiple of its batch)
// or a deadline that bounds the delay when the audio comes slower than announced.
class liveEdgeWait {
public:
    static constexpr std::chrono::milliseconds delay{1500};

    uint32_t batch = 1;    // a power of two
    uint32_t phase = 0;    // below batch: where within the batch this listener's wake-ups fall (from the wait set)
    bool joined = false;   // in the stream's batch waiters, where it stays until it leaves the stream
    bool caughtUp = false; // has waited here once: from then on it takes whole batches

    bool waiting() const { return m_waiting; }
    // Starts the wait; the pipe's descriptor never changes once chosen. The runner watches the listener's socket
    // meanwhile, so a peer that goes is seen at once rather than at the next batch.
    timeSliceResult begin(signalPipe &pipe, socketOps::tSOCKET socket);
    // Keeps waiting until signalled or the deadline; then ends the wait and asks to run again. Called before
    // either, it looks at the socket: a peer that has gone throws (quietly, as a reset found by a send does); one
    // that only shut its sending side ends the wait, so what has come goes out now.
    timeSliceResult wait(signalPipe &pipe);
    // True once after a wait that ended by its deadline: the listener then takes whatever has come.
    bool takeExpired();

private:
    timeSliceResult next(signalPipe &pipe);
    void checkPeer();

    bool m_waiting = false;
    bool m_expired = false;
    socketOps::tSOCKET m_socket = -1;
    std::chrono::steady_clock::time_point m_deadline;
    int m_fd = -1;
};

} // namespace listenerSteps
