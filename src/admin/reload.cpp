#include "admin/reload.h"

#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "access/addressLookup.h"
#include "access/ripList.h"
#include "config/config.h"
#include "config/optionTable.h"
#include "config/versionInfo.h"
#include "net/threadedRunner.h"
#include "runtime/logger.h"
#include "source/protocol_relay.h"
#include "stream/streamData.h"
#include "stream/streamSectionReload.h"
#include "util/globalUtils.h"
#include "util/socketOps.h"
#include "util/stringUtil.h"

namespace {

using streamConfig = config::streamConfig;

// Serialises every reload of the configuration and of the reserved lists, whichever thread asks.
std::mutex reloadLock;

// The reloads' apply section, which a reload enters to change the running state and only while it is open. The
// shutdown closes it for good and waits for a reload inside to leave. Reloads are serialised, so one at most is inside.
struct applyGate {
    std::mutex lock;
    std::condition_variable left;
    bool inside = false; // guarded by lock
    bool closed = false; // guarded by lock
};
applyGate gate;

// A reload's stay in the apply section, entered when the section is open and the server does not stop.
class applySection {
public:
    applySection() {
        std::lock_guard<std::mutex> guard(gate.lock);
        m_open = !gate.closed && getKillFlag() == 0;
        gate.inside = m_open;
    }
    ~applySection() {
        if (!m_open)
            return;
        std::lock_guard<std::mutex> guard(gate.lock);
        gate.inside = false;
        gate.left.notify_all();
    }
    applySection(const applySection &) = delete;
    applySection &operator=(const applySection &) = delete;

    bool open() const { return m_open; }

private:
    bool m_open = false;
};

void info(const std::string &text) { BRQ_logger::logger::log(BRQ_logger::makeInfoMessage(text)); }
void warn(const std::string &text) { BRQ_logger::logger::log(BRQ_logger::makeWarnMessage(text)); }
void error(const std::string &text) { BRQ_logger::logger::log(BRQ_logger::makeErrorMessage(text)); }
void configInfo(const std::string &text) { info(config::logPrefix() + text); }

// Per-stream bits that cost an active stream its source whatever it carries, and those that do only when it
// carries a relay URL.
constexpr unsigned kSourceBits = streamConfigChange::relayUrl | streamConfigChange::password |
                                 streamConfigChange::publicServer | streamConfigChange::movedUrl |
                                 streamConfigChange::backupUrl | streamConfigChange::backupFile |
                                 streamConfigChange::introFile | streamConfigChange::cipherKey;
constexpr unsigned kRelayPermissionBits = streamConfigChange::allowRelay | streamConfigChange::allowPublicRelay;

// What a reload reads and looks up before it applies anything: the list loads of each stream it adds or updates,
// and the public address a changed destip gives.
struct preparedReload {
    std::map<std::size_t, streamListLoads> lists;
    bool destinationChanged = false;
    std::string destination; // destip as it is stored
    std::string address;     // the public address it gives

    void giveUp() {
        for (auto &kv : lists)
            kv.second.giveUp();
    }
};

struct reloadRun {
    config &live;
    config &fresh;
    bool force;
    preparedReload &prepared;
    int result = 0;
    bool publicServerChanged = false;
    std::vector<streamConfig> relayStarts;
    std::set<std::string> takenGlobals; // compared or copied; every other global keeps running as it started
};

std::string textOf(const config &c, const std::string &name) { return c.optionRegistry().at(name).get(0); }

// The new value of a global option the reload takes.
std::string freshText(reloadRun &run, const char *name) {
    run.takenGlobals.insert(name);
    return textOf(run.fresh, name);
}

// Stores the new value of a global option when it differs; true then.
bool takeIfChanged(reloadRun &run, const char *name) {
    const std::string now = freshText(run, name);
    if (textOf(run.live, name) == now)
        return false;
    run.live.setOptionByName(name, now);
    return true;
}

bool isActive(std::size_t sid) {
    streamData *stream = streamData::accessStream(sid);
    if (stream == nullptr)
        return false;
    streamData::releaseStream(config::logPrefix(), stream);
    return true;
}

void trimSongHistory(std::size_t sid) {
    streamData *stream = streamData::accessStream(sid);
    if (stream == nullptr)
        return;
    stream->updateSongHistorySize();
    streamData::releaseStream(config::logPrefix(), stream);
}

std::string bitrateText(int bps) { return bps > 0 ? std::to_string(bps) + "bps" : "unlimited"; }

void applyLimits(reloadRun &run) {
    const unsigned oldUsers = run.live.maxuser();
    if (takeIfChanged(run, "maxuser"))
        configInfo("Changing server maxuser from " + std::to_string(oldUsers) + " to " +
                   std::to_string(run.live.maxuser()));
    const int oldBitrate = run.live.maxbitrate();
    const int newBitrate = optionText::toInt(freshText(run, "maxbitrate"));
    if (oldBitrate != newBitrate) {
        configInfo("Changing server maxbitrate from " + bitrateText(oldBitrate) + " to " + bitrateText(newBitrate));
        run.live.setOptionByName("maxbitrate", std::to_string(newBitrate));
    }
    if (textOf(run.live, "publicserver") != freshText(run, "publicserver")) {
        configInfo("Changing state of publicserver - killing sources as applicable");
        takeIfChanged(run, "publicserver");
        run.publicServerChanged = true;
    }
    for (const char *name :
         {"hidestats", "redirecturl", "riponly", "autoauthhash", "relayreconnecttime", "relayconnectretries"})
        takeIfChanged(run, name);
}

// The host's own name resolved, as the start-up finds it when destip names no address. The look-up gives up at the
// stop (it throws addressLookup::givenUp), and runs on a thread of its own that may outlive the process's objects.
std::string ownAddress() {
    char name[64] = {};
    if (::gethostname(name, sizeof(name) - 1) != 0)
        return std::string();
    const addressLookup::lookedUp answer = addressLookup::lookUp(name);
    if (!answer.resolved.empty() || answer.address == INADDR_NONE)
        return answer.resolved;
    const std::string usual = addressLookup::otherForm(answer); // a name that is a dotted address written otherwise
    return usual.empty() ? answer.text : usual;
}

void prepareDestination(config &live, const config &fresh, preparedReload &prepared) {
    prepared.destination = stripWhitespace(stringUtil::toLower(textOf(fresh, "destip")));
    prepared.destinationChanged = live.destip() != prepared.destination;
    if (!prepared.destinationChanged)
        return;
    prepared.address = prepared.destination == "any" ? std::string() : prepared.destination;
    if (prepared.address.empty())
        prepared.address = ownAddress();
}

void applyDestination(reloadRun &run) {
    run.takenGlobals.insert("destip");
    if (!run.prepared.destinationChanged)
        return;
    run.live.setOptionByName("destip", run.prepared.destination);
    setPublicHost(run.prepared.address);
}

std::string directoryUrl(const config &c) {
    return "http://" + c.ypaddr() + ":" + std::to_string(c.ypport()) + c.yppath();
}

void applyDirectoryEndpoint(reloadRun &run) {
    const std::string before = directoryUrl(run.live);
    bool changed = false;
    for (const char *name : {"ypaddr", "ypport", "yppath"})
        changed = takeIfChanged(run, name) || changed;
    if (changed)
        configInfo("Changing YP details from " + before + " to " + directoryUrl(run.fresh));
}

void copyDebugSwitches(reloadRun &run) {
    for (const char *name :
         {"yp2debug", "corvalunesourcedebug", "tess2sourcedebug", "corvalune1clientdebug", "corvalune2clientdebug",
          "relaycorvalunedebug", "relaytessdebug", "relaydebug", "streamdatadebug", "httpstyledebug", "statsdebug",
          "microserverdebug", "threadrunnerdebug", "rtmpclientdebug", "flashpolicyserverdebug"})
        run.live.setOptionByName(name, freshText(run, name));
}

void applyGlobals(reloadRun &run) {
    configInfo("Processing global configuration settings...");
    run.live.setStreamOneConfigured(run.fresh.streamOneConfigured());
    applyLimits(run);
    takeIfChanged(run, "autodumptime");
    takeIfChanged(run, "namelookups");
    applyDestination(run);
    applyDirectoryEndpoint(run);
    copyDebugSwitches(run);
    configInfo("Processed global configuration settings.");
    if (takeIfChanged(run, "password") && isActive(1)) {
        configInfo("Killing all stream sources due to change of relay options.");
        streamData::killAllStreams();
        run.result = 1;
    }
}

void removeStream(reloadRun &run, const streamConfig &record) {
    if (isActive(record.m_streamID)) {
        streamData::killSource(record.m_streamID);
        run.result = 1;
    }
    run.live.removeStreamConfigs(record);
}

// An updated stream with a source: it loses the source when a change concerns it, else takes the new settings.
void checkSource(reloadRun &run, const streamConfig &record, unsigned bits) {
    const std::size_t sid = record.m_streamID;
    const bool lose = run.publicServerChanged || run.force || (bits & kSourceBits) != 0 ||
                      ((bits & kRelayPermissionBits) != 0 && streamData::hasRelayUrl(sid));
    if (lose) {
        streamData::killSource(sid);
        run.result = 1;
        if (!record.m_relayUrl.url().empty() && !streamData::isSourceConnectedById(sid) &&
            run.live.streammovedurl(sid).empty())
            run.relayStarts.push_back(record);
    } else {
        streamData::updateStreamConfig(sid, record.m_authHash, record.m_urlPath, record.m_maxStreamUser,
                                       record.m_maxStreamBitrate);
    }
}

// A stream that ran without a section of its own may be running now: it is checked as an updated one is, against
// the defaults it ran with, so it takes the new limits or loses its source.
void addStream(reloadRun &run, const streamConfig &record) {
    const unsigned bits = run.live.addStreamConfigs(run.fresh, record, &run.prepared.lists[record.m_streamID]);
    run.result = 1;
    if (isActive(record.m_streamID))
        checkSource(run, record, bits);
    else if (!record.m_relayUrl.url().empty())
        run.relayStarts.push_back(record);
}

void updateStream(reloadRun &run, const streamConfig &record, const streamConfig &before) {
    const std::size_t sid = record.m_streamID;
    const unsigned bits = run.live.updateStreamConfigs(run.fresh, record, &run.prepared.lists[sid]);
    if (isActive(sid)) {
        checkSource(run, record, bits);
    } else {
        bool noEntry = false;
        if (streamData::getStreamIdState(sid, noEntry) == 1 && record.m_relayUrl.url().empty())
            streamData::setStreamIdState(sid, 2);
        const bool relayChanged =
            record.m_relayUrl.url() != before.m_relayUrl.url() || (bits & streamConfigChange::movedUrl) != 0;
        if (relayChanged && !record.m_relayUrl.url().empty()) {
            run.relayStarts.push_back(record);
            run.result = 1;
        }
    }
    if (bits & streamConfigChange::songHistory)
        trimSongHistory(sid);
}

// The list loads of the streams applyStreams adds or updates, each as its step would prepare it.
void prepareStreamLists(config &live, config &fresh, preparedReload &prepared) {
    const streamConfigMap old = live.getStreamConfigs(false);
    for (const auto &kv : fresh.getStreamConfigs(false)) {
        const std::size_t sid = kv.first;
        if (sid != 0)
            prepared.lists[sid] = prepareStreamListLoads(live, fresh, sid, old.count(sid) == 0);
    }
}

// The slow part of a reload (name look-ups, list files), done before it applies anything. A look-up given up at
// the stop leaves its part unprepared; the stop then gives the whole reload up.
void prepareReload(config &live, config &fresh, preparedReload &prepared) {
    try {
        prepareDestination(live, fresh, prepared);
    } catch (const addressLookup::givenUp &e) {
        error(e.what());
    }
    prepareStreamLists(live, fresh, prepared);
}

// Each stream id is decided on its own: ids only the old file had are removed, ids only the new one has are
// added, the others updated.
void applyStreams(reloadRun &run) {
    const streamConfigMap fresh = run.fresh.getStreamConfigs(false);
    const streamConfigMap old = run.live.getStreamConfigs(false);
    if (fresh.size() > old.size() && old.size() == 1 && isActive(1)) {
        configInfo("Forcing stream source disconnect due to addition of stream config(s).");
        streamData::killAllStreams();
        run.result = 1;
    }
    for (const auto &kv : old)
        if (fresh.count(kv.first) == 0)
            removeStream(run, kv.second);
    for (const auto &kv : fresh) {
        const auto was = old.find(kv.first);
        if (was == old.end())
            addStream(run, kv.second);
        else
            updateStream(run, kv.second, was->second);
    }
}

void applyRequiredConfigs(reloadRun &run) {
    if (!takeIfChanged(run, "requirestreamconfigs") || !run.live.requirestreamconfigs())
        return;
    const streamConfigMap known = run.live.getStreamConfigs(false);
    for (std::size_t i = 0;; ++i) {
        const std::size_t sid = streamData::getStreamIdFromIndex(i);
        if (sid == 0)
            break;
        if (known.count(sid) == 0 && isActive(sid)) {
            configInfo("Killing source for stream#" + std::to_string(sid) +
                       " as it is not in the known stream config(s).");
            streamData::killSource(sid);
            run.result = 1;
        }
    }
}

// A forced reload disconnects every source: also those of streams no stream section names (stream 1 of a file
// without sections among them), which the per-stream pass never reaches.
void dropEveryRemainingSource(reloadRun &run) {
    std::vector<std::size_t> connected;
    for (std::size_t i = 0;; ++i) {
        const std::size_t sid = streamData::getStreamIdFromIndex(i);
        if (sid == 0)
            break;
        if (streamData::isSourceConnectedById(sid))
            connected.push_back(sid);
    }
    for (std::size_t sid : connected) {
        streamData::killSource(sid);
        run.result = 1;
    }
}

void startRelays(reloadRun &run) {
    const std::vector<streamConfig> records = run.force ? run.live.getStreamConfigList() : run.relayStarts;
    for (const streamConfig &record : records)
        startRelayForStreamConfig(record);
}

void warnNextStart(const std::string &option) {
    warn(config::logPrefix() + "The new value of `" + option + "' takes effect at the next start.");
}

// The reader's own directives shaped the reading of the new file itself.
bool isReaderDirective(const std::string &name) { return name == "include" || name == "unique"; }

// A global option as a start with these texts runs with it: without an admin password of its own the
// administration takes the source password.
template <class TextOf> std::string startValue(const TextOf &textOf, const std::string &name) {
    const std::string text = textOf(name);
    return name == "adminpassword" && text.empty() ? textOf("password") : text;
}

std::string runningStartValue(const config &c, const std::string &name) {
    return startValue([&](const std::string &n) { return textOf(c, n); }, name);
}

// As the last file read (at the start or the last reload) gave it, not as the run may have changed it since.
std::string readStartValue(const config &c, const std::string &name) {
    return startValue([&](const std::string &n) { return c.readText(n, 0); }, name);
}

// The port options of the new file that a start would refuse, by option name as files write it.
std::set<std::string> refusedPortOptions(const config &fresh) {
    std::set<std::string> names;
    for (const config::portProblem &problem : fresh.portProblems())
        names.insert(problem.option);
    return names;
}

// A change is told once: a value the previous file gave as well was told of then (or needs no telling).
void warnOfKeptGlobals(const reloadRun &run, const std::set<std::string> &refused) {
    for (const std::string &name : optionTable::globalOptionNames()) {
        if (run.takenGlobals.count(name) != 0 || isReaderDirective(name) || refused.count(name) != 0)
            continue;
        const std::string now = runningStartValue(run.fresh, name);
        if (runningStartValue(run.live, name) != now && readStartValue(run.live, name) != now)
            warnNextStart(name);
    }
}

// Per-stream options a reload leaves as they run: a stream's own source port, the redirect of an updated stream,
// and what a removed stream keeps (its moved URL and hidden pages too). Each is read as the running code reads it,
// so a value the reload did take compares equal.
struct keptStreamOption {
    const char *name;
    std::string (*read)(const config &c, std::size_t sid);
};
const keptStreamOption kKeptStreamOptions[] = {
    {"streamhidestats", [](const config &c, std::size_t sid) { return c.streamHideStats(sid); }},
    {"streamredirecturl", [](const config &c, std::size_t sid) { return c.streamredirecturl(sid); }},
    {"streammovedurl", [](const config &c, std::size_t sid) { return c.streammovedurl(sid); }},
    {"streamportlegacy", [](const config &c, std::size_t sid) { return std::to_string(c.streamportlegacy(sid)); }},
};

// The stream ids either configuration holds a kept option for, ascending.
std::set<std::size_t> keptOptionIds(const reloadRun &run) {
    std::set<std::size_t> ids;
    for (const keptStreamOption &kept : kKeptStreamOptions)
        for (const config *c : {&run.live, &run.fresh})
            for (std::size_t sid : c->optionRegistry().at(kept.name).option->storedIds())
                ids.insert(sid);
    return ids;
}

void warnOfKeptStreamOptions(const reloadRun &run, const std::set<std::string> &refused) {
    for (std::size_t sid : keptOptionIds(run))
        for (const keptStreamOption &kept : kKeptStreamOptions) {
            const std::string option = std::string(kept.name) + "_" + std::to_string(sid);
            if (refused.count(option) == 0 && kept.read(run.live, sid) != kept.read(run.fresh, sid) &&
                run.live.readText(kept.name, sid) != run.fresh.readText(kept.name, sid))
                warnNextStart(option);
        }
}

// The new file's port values that a start would refuse, each told once.
void warnOfRefusedPorts(const reloadRun &run) {
    std::set<std::string> told;
    for (const config::portProblem &problem : run.live.portProblems())
        told.insert(problem.text);
    for (const config::portProblem &problem : run.fresh.portProblems())
        if (told.count(problem.text) == 0)
            warn(problem.text + " - the next start will refuse it.");
}

// What the reader noted of the new file (unknown names, lines it could not read), as a start posts it; the notes
// the last file read gave as well were posted then.
void postReaderNotes(const config &fresh) {
    const std::vector<std::string> before = gConfig.pendingLogMessages();
    const std::set<std::string> told(before.begin(), before.end());
    for (const std::string &text : fresh.pendingLogMessages())
        if (told.count(text) == 0)
            warn(text);
}

std::string unreadableText(const std::string &file, int reason) {
    const std::string why = reason != 0 ? "': " + socketOps::errMsg(reason) : "'";
    return config::logPrefix() + "Unable to read `" + file + why + " - reload aborted";
}

int reloadConfigLocked(bool force) {
    const std::string file = gConfig.confFileName();
    info("");
    configInfo("Starting stream config reload from `" + file + "'");
    config fresh;
    if (!fresh.load(file, true)) {
        error(unreadableText(file, fresh.lastLoadError()));
        return 0;
    }
    postReaderNotes(fresh);
    if (fresh.password().empty() && fresh.adminpassword().empty()) {
        error(config::logPrefix() + "You must specify a password for `adminpassword' and `password'. Reload of `" +
              file + "' aborted");
        return 0;
    }
    preparedReload prepared;
    prepareReload(gConfig, fresh, prepared);
    const applySection section;
    if (!section.open()) {
        prepared.giveUp();
        error(config::logPrefix() + "Reload of `" + file + "' given up as the server stops");
        return 0;
    }
    reloadRun run{gConfig, fresh, force, prepared, 0, false, {}, {}};
    applyGlobals(run);
    applyStreams(run);
    applyRequiredConfigs(run);
    if (force)
        dropEveryRemainingSource(run);
    gConfig.setupPasswords(gConfig.getStreamConfigs(false));
    startRelays(run);
    const std::set<std::string> refused = refusedPortOptions(fresh);
    warnOfRefusedPorts(run);
    warnOfKeptGlobals(run, refused);
    warnOfKeptStreamOptions(run, refused);
    gConfig.takeReadRecord(fresh);
    configInfo("Completed stream config reload from `" + file + "'.");
    info("");
    return run.result;
}

// One list read and looked up, then swapped in inside the apply section; given up when the server stops. The
// load's result: 0 when given up.
int loadReserved(const std::string &fileName, int listId) {
    ripList::preparedLoad load = ripList::prepareLoad(fileName, listId);
    const applySection section;
    if (section.open())
        return ripList::commitLoad(std::move(load));
    ripList::giveUpLoad(std::move(load));
    return 0;
}

void reloadReservedListsLocked() {
    // A global list that could not be read counts as not attempted: the default file need not exist.
    int loaded = loadReserved(gConfig.ripfile(), 0);
    int tried = loaded;
    for (const auto &kv : gConfig.getStreamConfigs(true)) {
        const std::size_t sid = kv.first;
        if (!gConfig.streamripfile_isSet(sid))
            continue;
        // An empty name is an attempt too: the list logs its own "No sid=N rip file" error.
        ++tried;
        loaded += loadReserved(gConfig.streamripfile(sid), static_cast<int>(sid));
    }
    const char *text = tried == 0        ? "[RIP] No reserved lists reloaded."
                       : loaded == tried ? "[RIP] Reloaded all reserved list(s)."
                                         : "[RIP] Partially reloaded reserved list(s) - check error messages above.";
    info(text);
}

} // namespace

int reloadConfig(bool force) {
    std::lock_guard<std::mutex> guard(reloadLock);
    return reloadConfigLocked(force);
}

void reloadReservedLists() {
    std::lock_guard<std::mutex> guard(reloadLock);
    reloadReservedListsLocked();
}

void startRelayForStreamConfig(const config::streamConfig &record) {
    bool noEntry = false;
    const int state = streamData::getStreamIdState(record.m_streamID, noEntry);
    if (state == 2)
        streamData::setStreamIdState(record.m_streamID, 1);
    else if (state == 0)
        threadedRunner::scheduleRunnable(new protocol_relay(record, false));
}

void closeReloads(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> guard(gate.lock);
    if (gate.closed)
        return;
    gate.closed = true;
    // Past the bound a reload stuck in its apply section (a slow disk) goes on; every later one changes nothing.
    gate.left.wait_until(guard, deadline, [] { return !gate.inside; });
}

void openReloads() {
    std::lock_guard<std::mutex> guard(gate.lock);
    gate.closed = false;
}

bool tryReloadConfig(bool force, int &result) {
    std::unique_lock<std::mutex> guard(reloadLock, std::try_to_lock);
    if (!guard.owns_lock())
        return false;
    result = reloadConfigLocked(force);
    return true;
}

bool tryReloadReservedLists() {
    std::unique_lock<std::mutex> guard(reloadLock, std::try_to_lock);
    if (!guard.owns_lock())
        return false;
    reloadReservedListsLocked();
    return true;
}
