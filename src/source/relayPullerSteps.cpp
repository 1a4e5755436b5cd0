/*
 * Ends a puller's hold on its stream and decides which connector runs next. Both ways of giving
 * the stream up clear the caller's pointer before any other code sees the stream, so the reference
 * goes back once. The follow-up engine is then created through sourceFactories from the stream's
 * record, not from the puller itself.
 */
#include "source/relayPullerSteps.h"

#include <atomic>

#include "config/versionInfo.h"
#include "net/threadedRunner.h"
#include "source/engineLog.h"
#include "source/sourceFactories.h"
#include "stream/streamData.h"
#include "util/logSafeText.h"

namespace relayPullerSteps {

namespace {

std::atomic<giveBackHook> g_giveBackHook{nullptr};

} // namespace

void setGiveBackHook(giveBackHook hook) { g_giveBackHook.store(hook); }

void giveStreamBack(streamData *&stream, int socket, const std::string &logPrefix, const char *source, const char *mode,
                    bool endHandled) {
    if (!stream) {
        return;
    }
    // With the caller's pointer already null, a second call, or one after handOffToBackup, returns
    // at the top: nothing is released twice and no second line is logged.
    streamData *held = stream;
    stream = nullptr;
    if (const giveBackHook hook = g_giveBackHook.load())
        hook(held);
    // Decided under the registry lock: a primary source may take the stream over up to that moment.
    const bool takenOver = streamData::pullerStreamBack(logPrefix, held, socket);
    // endHandled silences only this line; the stream has been given back by now either way.
    if (!endHandled) {
        engineLog::info(logPrefix + "Disconnected from " + source + " " + mode +
                        (takenOver ? " - original source connected." : "."));
    }
}

void handOffToBackup(streamData *&stream, const std::string &logPrefix, const char *source,
                     const config::streamConfig &backupRecord, int bitrate, const std::string &contentType) {
    // A null stream skips only the release; the log line and the backup start still follow. The
    // release comes first, so the stream is already reported lost when the backup connector is
    // scheduled.
    if (stream) {
        streamData *held = stream;
        stream = nullptr;
        streamData::streamSourceLost(logPrefix, held);
    }
    engineLog::info(logPrefix + source + " relay disconnected - trying source backup.");
    sourceFactories::startBackup(backupRecord, bitrate, contentType);
}

void startNextConnector(const config::streamConfig &record, bool backupMode, int bitrate,
                        const std::string &contentType, bool restoring) {
    // bitrate and contentType reach only a backup connector, restoring only a relay connector. The
    // last true is waitFirst in both calls.
    if (backupMode) {
        sourceFactories::startBackup(record, bitrate, contentType, true);
    } else {
        sourceFactories::startRelay(record, restoring, true);
    }
}

void restoreRelayBeside(const config::streamConfig &record) {
    if (streamData::hasRelayUrl(static_cast<streamData::streamID_t>(record.m_streamID))) {
        sourceFactories::startRelay(record, true);
    }
}

urlUtils::url listenerUrl(const config::streamConfig &record) {
    urlUtils::url u;
    u.scheme = "http";
    u.port = std::to_string(publicPort.load());
    u.path = record.m_urlPath;
    return u;
}

std::string currentAuthhash(std::size_t sid) { return gConfig.getStreamConfigs(true)[sid].m_authHash; }

void logFailure(const std::exception &e) {
    if (*e.what())
        engineLog::error(logSafe::text(e.what()));
}

// A null stream does not count as gone, so pullerStep still runs the current state after the
// puller has given its stream back.
bool streamGone(const streamData *stream, bool backupMode) {
    return stream && (stream->isKilled() || (backupMode && stream->getTakeover() == 2));
}

} // namespace relayPullerSteps
