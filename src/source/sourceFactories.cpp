/*
 * Keeps one atomic slot for each kind of engine and turns a start request into a scheduled
 * runnable. A start loads its slot, lets the factory build the engine and passes it to the
 * runners; an empty slot or a null engine gives false.
 */
#include "source/sourceFactories.h"

#include <atomic>

#include "net/threadedRunner.h"

namespace sourceFactories {

namespace {

std::atomic<relayFactory> relaySlot{nullptr};
std::atomic<backupFactory> backupSlot{nullptr};
std::atomic<pullerFactory> corvalunePullerSlot{nullptr};
std::atomic<pullerFactory> tessaranPullerSlot{nullptr};

// release() gives up ownership before the call, so the engine is no longer held here even when
// scheduling returns false.
bool schedule(std::unique_ptr<runnable> engine) { return engine && threadedRunner::scheduleRunnable(engine.release()); }

} // namespace

void registerFactories(const factories &table) {
    relaySlot.store(table.relay);
    backupSlot.store(table.backup);
    corvalunePullerSlot.store(table.corvalunePuller);
    tessaranPullerSlot.store(table.tessaranPuller);
}

bool startRelay(const config::streamConfig &record, bool restoring, bool waitFirst) {
    // Loaded once, so the pointer tested is the one called even if registerFactories runs in
    // between.
    const relayFactory factory = relaySlot.load();
    return factory && schedule(factory(record, restoring, waitFirst));
}

bool startBackup(const config::streamConfig &record, int lostBitrate, const std::string &lostContentType,
                 bool waitFirst) {
    const backupFactory factory = backupSlot.load();
    return factory && schedule(factory(record, lostBitrate, lostContentType, waitFirst));
}

bool startPuller(bool tessaranUpstream, pullerHandoff &handoff) {
    const pullerFactory factory = (tessaranUpstream ? tessaranPullerSlot : corvalunePullerSlot).load();
    // Without a factory the hand-off is left untouched and its socket stays with the caller.
    return factory && schedule(factory(handoff));
}

} // namespace sourceFactories
