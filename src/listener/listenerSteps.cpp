/*
 * Carries a listener from its guards through sending and waiting to its departure. The sending
 * steps report an end by exception, where an empty text means that there is nothing to log. A
 * listener at the live edge sizes its batch with liveEdgeBatchFor, measures what is complete with
 * completeBatchBytes, and sleeps in liveEdgeWait until the ring wakes it or the deadline passes.
 * Apart from that class, whose state belongs to one listener, the functions work on what they are
 * handed and on the configuration.
 */
#include "listener/listenerSteps.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>

#include "config/config.h"
#include "net/socketIO.h"
#include "runtime/logger.h"
#include "stream/metadata.h"
#include "stream/stats.h"
#include "stream/streamInfo.h"
#include "stream/streamRing.h"
#include "util/uniString.h"

namespace listenerSteps {

namespace {

// Both bounds are powers of two, and the batch only doubles or halves between them, so it stays
// one; completeBatchBytes masks with batch - 1 and relies on that.
constexpr uint32_t liveEdgeBatchMax = 16384;
constexpr uint32_t liveEdgeBatchMin = 1024;

} // namespace

std::string normalisedUserAgent(const std::map<std::string, std::string> &headers) {
    const auto agent = headers.find("user-agent");
    return latin1ToUTF8(uniString::utf8::toANSI(agent == headers.end() ? "" : agent->second, 0));
}

bool endsNow(const clientProtocol &client, streamData::streamID_t sid, time_t connectTime, time_t &checkedAt,
             const streamData *stream, const std::string &logPrefix) {
    const time_t now = ::time(nullptr);
    bool exceeded = false;
    // The result is not remembered: a second call within the same second skips the limit and can
    // return false, so the caller has to act on the first true.
    if (now != checkedAt) {
        checkedAt = now;
        exceeded = listenerTimeExceeded(sid, connectTime, now);
    }
    if (client.kicked || exceeded) {
        const char *why = exceeded ? "Listener time exceeded." : "Kicked";
        BRQ_logger::logger::log(BRQ_logger::makeInfoMessage(logPrefix + why));
        return true;
    }
    return stream && stream->isKilled();
}

void leaveStream(clientProtocol &client, bool statsCounted, streamData::streamID_t sid, streamData *&stream,
                 const std::string &logPrefix, const std::function<void(streamData &)> &removeReader,
                 const std::function<void()> &logW3C) {
    // Done before the null check, so a counted listener that holds no stream still leaves the
    // statistics.
    if (statsCounted)
        stats::removeClient(sid, &client);
    if (!stream)
        return;
    try {
        // The reader goes first, while the reference still held covers the access to the stream.
        removeReader(*stream);
        streamData::releaseStream(logPrefix, stream);
    } catch (const std::exception &e) {
        BRQ_logger::logger::log(BRQ_logger::makeErrorMessage(e.what()));
    }
    // Cleared after a failure too, so a further call stops at the null check and does not write
    // the W3C line twice.
    stream = nullptr;
    logW3C();
}

std::string closedLine(int version, time_t connectTime, uint64_t bytes, const std::string &agent, uint64_t uid) {
    // The two versions' lines have always differed by one blank.
    return "Corvalune " + std::to_string(version) + " client connection closed (" +
           std::to_string(static_cast<long long>(::time(nullptr) - connectTime)) + " seconds)" +
           (version == 2 ? "  " : " ") + "[Bytes: " + std::to_string(bytes) + "] Agent: `" + agent +
           "', UID: " + std::to_string(uid);
}

streamData::streamInfo streamSnapshot(streamData::streamID_t sid) {
    streamData::streamInfo info;
    streamData::streamExtraInfo extra;
    streamData::getStreamInfo(sid, info, extra);
    return info;
}

// Returns a pointer to one of the two message makers, which logRejection calls at once with the
// finished text. Kind 0 gives an error, any other value a warning.
BRQ_logger::message (*rejectionLevel(int kind))(const std::string &) {
    return kind == 0 ? &BRQ_logger::makeErrorMessage : &BRQ_logger::makeWarnMessage;
}

void logRejection(int version, int kind, const std::string &target, const std::string &logPrefix,
                  const std::string &agent) {
    if (!gConfig.logclients())
        return;
    const std::string head = logPrefix + "Corvalune " + std::to_string(version) + " client connection rejected. ";
    const std::string tail = ". Agent: `" + agent + "'";
    const std::string what = kind == 1   ? "Max users reached. Redirecting to " + target
                             : kind == 2 ? "Stream has moved. Redirecting to " + target
                                         : std::string("Max users reached");
    BRQ_logger::logger::log(rejectionLevel(kind)(head + what + tail));
}

void logUnavailable(int version, bool streamPublic, const std::string &logPrefix, const std::string &agent) {
    if (!gConfig.logclients())
        return;
    const std::string reason = streamPublic ? "waiting on a Directory response" : "there is no source connected";
    BRQ_logger::logger::log(BRQ_logger::makeErrorMessage(logPrefix + "Corvalune " + std::to_string(version) +
                                                         " client connection rejected. Stream not available as " +
                                                         reason + ". Agent: `" + agent + "'"));
}

bool sendTextOrWait(socketOps::tSOCKET s, const uint8_t *&data, int &count, time_t &lastActivity,
                    const std::string &logPrefix, bool quiet, timeSliceResult &wait) {
    try {
        return sendRestOrWait(s, data, count, lastActivity, logPrefix, wait);
    } catch (const std::runtime_error &e) {
        // The timeout is told from other failures only by this phrase, so rewording it where it is
        // thrown would let the text through for quiet listeners. Everything else is rethrown
        // unchanged.
        if (quiet && std::string(e.what()).find("Timeout waiting to send data") != std::string::npos)
            throw std::runtime_error("");
        throw;
    }
}

bool listenerTimeExceeded(streamData::streamID_t sid, time_t connectTime, time_t now) {
    // A value set for the stream wins even when it is 0, which lifts the general limit for that
    // stream.
    const unsigned minutes =
        gConfig.streamlistenertime_isSet(sid) ? gConfig.streamlistenertime(sid) : gConfig.listenertime();
    // The comparison is strict: with a limit of 1 minute, 60 seconds still pass and 61 do not.
    return minutes > 0 && now - connectTime > static_cast<time_t>(minutes) * 60;
}

namespace {

// Shared by both kinds of send; it reads errno, so it must be given the result directly, with no
// other call in between.
std::size_t sentOrThrow(ssize_t sent, bool fillTexts, const std::string &logPrefix) {
    if (sent > 0)
        return static_cast<std::size_t>(sent);
    // Sending zero bytes would also return 0 and be taken for a closed peer, so there must be
    // something to send.
    if (sent == 0)
        throw std::runtime_error(fillTexts ? logPrefix + "Remote socket closed while sending data." : "");
    // Copied at once, because building the texts below may change errno.
    const int e = errno;
    // Nothing was taken but the connection still stands; the caller gets 0 and can try again.
    if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR)
        return 0;
    if (e == EPIPE || e == ECONNABORTED || e == ECONNRESET)
        throw std::runtime_error("");
    throw std::runtime_error(fillTexts ? logPrefix + "Socket error while waiting to send data. " + socketErrorString(e)
                                       : "");
}

} // namespace

std::size_t sendStreamBytes(socketOps::tSOCKET s, const uint8_t *data, std::size_t n, bool fillTexts,
                            const std::string &logPrefix) {
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE; without it, SIGPIPE would by default
    // end the whole process.
    return sentOrThrow(::send(s, data, n, MSG_NOSIGNAL), fillTexts, logPrefix);
}

std::size_t sendBatchBytes(socketOps::tSOCKET s, const audioBatch &batch, std::size_t limit, bool fillTexts,
                           const std::string &logPrefix) {
    // A batch of a second holds a few pieces of audio and a title block between each two.
    iovec iov[32];
    msghdr message{};
    message.msg_iov = iov;
    // gather is told the length of iov, so the two numbers 32 must change together.
    message.msg_iovlen = static_cast<std::size_t>(batch.gather(iov, 32, limit));
    return sentOrThrow(::sendmsg(s, &message, MSG_NOSIGNAL), fillTexts, logPrefix);
}

void failIfInactive(int limit, time_t lastActivity, time_t now, bool fillTexts, const std::string &logPrefix) {
    // A limit of 0 or less switches the check off.
    if (limit <= 0 || now - lastActivity < limit)
        return;
    if (!fillTexts)
        throw std::runtime_error("");
    throw std::runtime_error(logPrefix + "Timeout waiting to send data (" + std::to_string(now) + " " +
                             std::to_string(lastActivity) + " [" + std::to_string(now - lastActivity) + "] )");
}

uint32_t liveEdgeBatchFor(int kbps, uint32_t ringSize) {
    // At 128 kbps this is 24000 bytes, which gives a batch of 16384; at 64 kbps it is 12000, which
    // gives 8192. An unknown rate takes the maximum. The 64-bit cast keeps the product from
    // overflowing.
    const uint64_t upTo = kbps > 0 ? static_cast<uint64_t>(kbps) * 1000 / 8 * 3 / 2 : liveEdgeBatchMax;
    uint32_t batch = liveEdgeBatchMin;
    while (batch < liveEdgeBatchMax && batch * 2ull <= upTo)
        batch *= 2;
    // The ring's share outranks the minimum: a ring of 65536 lowers 16384 to 8192, and a very
    // small ring can push the batch below 1024, though not below 1.
    while (batch > 1 && batch > ringSize / 8)
        batch /= 2;
    return batch;
}

std::size_t completeBatchBytes(const ringBuffer &ring, uint32_t pos, uint32_t batch, std::size_t cap, uint32_t phase) {
    const uint32_t ready = ring.available(pos);
    // Between 1 and batch, never 0: a position right on a boundary needs a full batch. Unsigned
    // wrap-around of pos - phase does no harm, since a power of two divides the counter's range.
    const uint32_t toBoundary = batch - ((pos - phase) & (batch - 1));
    if (ready < toBoundary)
        return 0;
    // With batch 4096, phase 0, pos 5000 and 8000 bytes ready, toBoundary is 3192 and one more
    // whole batch fits, giving 7288, which ends at 12288, three times 4096. A smaller cap may end
    // the piece off a boundary.
    const uint32_t upToLastBoundary = toBoundary + ((ready - toBoundary) & ~(batch - 1));
    return std::min<std::size_t>(upToLastBoundary, cap);
}

timeSliceResult liveEdgeWait::begin(signalPipe &pipe, socketOps::tSOCKET socket) {
    caughtUp = true;
    m_waiting = true;
    m_deadline = std::chrono::steady_clock::now() + delay;
    m_fd = pipe.readFd();
    m_socket = socket;
    // If the pipe is already signalled, this ends the wait at once instead of sleeping.
    return next(pipe);
}

timeSliceResult liveEdgeWait::wait(signalPipe &pipe) {
    if (!pipe.signalled() && std::chrono::steady_clock::now() < m_deadline)
        checkPeer();
    return next(pipe);
}

void liveEdgeWait::checkPeer() {
    // Called with neither its wake-up nor its deadline: the runner may have seen the peer go.
    if (m_socket < 0)
        return;
    pollfd p{m_socket, POLLRDHUP, 0};
    // The zero timeout makes this a look, not a wait. POLLHUP and POLLERR are reported without
    // being asked for, POLLRDHUP only because it is requested.
    if (::poll(&p, 1, 0) != 1)
        return;
    // Tested first, because a connection that is fully down can report POLLRDHUP as well.
    if (p.revents & (POLLHUP | POLLERR))
        throw std::runtime_error(""); // gone, as a reset found by a send
    // Only its sending side is shut: what has come goes out now, and a peer that has gone answers it with a reset.
    if (p.revents & POLLRDHUP)
        m_deadline = std::chrono::steady_clock::now();
}

timeSliceResult liveEdgeWait::next(signalPipe &pipe) {
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(m_deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || pipe.signalled()) {
        m_waiting = false;
        // The deadline counts even when the signal came too; only a wake-up ahead of it leaves
        // this false.
        m_expired = left.count() <= 0;
        return timeSliceResult::again();
    }
    timeSliceResult r = timeSliceResult::waitRead(m_fd, 0);
    r.wakeFlag = pipe.flag();
    r.hangUpWatch = m_socket;
    // Only the time that remains is set, so repeated waits do not push the deadline back.
    r.setTimeout(left);
    return r;
}

bool liveEdgeWait::takeExpired() {
    const bool expired = m_expired;
    m_expired = false;
    return expired;
}

} // namespace listenerSteps
