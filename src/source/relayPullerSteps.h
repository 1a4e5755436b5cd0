#pragma once
// The steps the v1 and v2 relay pullers share: how a puller gives its stream back, hands a lost upstream to the
// backup connector, starts the connector that follows a failure, and builds the stream's listener URL.
// Thread-safety: called on the puller's runner thread; the stream operations take their own locks.

#include <exception>
#include <string>

#include "config/config.h"
#include "net/runnable.h"
#include "util/urlUtils.h"

class streamData;

namespace relayPullerSteps {

// Gives the puller's reference back and clears stream: to a source that took the stream over (take-over mark
// reset), else as a lost source, decided under the registry lock (streamData::pullerStreamBack). Unless endHandled,
// then logs logPrefix + "Disconnected from " + source + " " + mode + (" - original source connected." after a
// take-over, else "."). socket is the puller's own, registered with the stream so that a kick wakes it; the
// registration goes before the puller closes it.
void giveStreamBack(streamData *&stream, int socket, const std::string &logPrefix, const char *source, const char *mode,
                    bool endHandled);
// For tests: called by giveStreamBack with the stream it is about to give back, before the registry is asked, so
// that a test can put a take-over into that moment. Null (the default) calls nothing.
using giveBackHook = void (*)(streamData *stream);
void setGiveBackHook(giveBackHook hook);

// The upstream of a relay closed cleanly while the stream has a backup URL: the stream is released as lost,
// logPrefix + source + " relay disconnected - trying source backup." is logged and the backup connector started.
void handOffToBackup(streamData *&stream, const std::string &logPrefix, const char *source,
                     const config::streamConfig &backupRecord, int bitrate, const std::string &contentType);

// After a failure: a backup connector (backup mode) or a relay connector, waiting relayreconnecttime first.
void startNextConnector(const config::streamConfig &record, bool backupMode, int bitrate,
                        const std::string &contentType, bool restoring);

// A puller now serving a backup: when the stream has a relay URL, a relay connector runs beside it so that the
// relay can take the stream back once its upstream answers again.
void restoreRelayBeside(const config::streamConfig &record);

// The stream's own listener URL: scheme "http", the public port, the configured stream path.
urlUtils::url listenerUrl(const config::streamConfig &record);

// The stream's directory key in the current configuration.
std::string currentAuthhash(std::size_t sid);

// The ERROR line of a failed puller step, when its text is not empty.
void logFailure(const std::exception &e);

// Whether a puller ends now: its stream was killed or, in backup mode, taken back by the original source.
bool streamGone(const streamData *stream, bool backupMode);

// One step of a puller: finished once streamGone; a step that throws is logged (when its text is not empty) and
// the puller goes on in failState, whose connector waits relayreconnecttime itself, so it may run at once.
template <class Puller>
timeSliceResult pullerStep(Puller &puller, const streamData *stream, bool backupMode,
                           timeSliceResult (Puller::*&state)(), timeSliceResult (Puller::*failState)()) {
    if (streamGone(stream, backupMode))
        return timeSliceResult::finished();
    try {
        return (puller.*state)();
    } catch (const std::exception &e) {
        logFailure(e);
        state = failState;
        return timeSliceResult::again();
    }
}

} // namespace relayPullerSteps
