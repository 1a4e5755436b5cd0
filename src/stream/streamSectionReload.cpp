// The stream-section reload steps of config (declared in config/config.h): they also save, load and open the
// streams' ban lists, reserved lists and W3C logs, so they live with the stream layer that owns those.
#include "stream/streamSectionReload.h"

#include "access/banList.h"
#include "access/ripList.h"
#include "config/config.h"
#include "runtime/logger.h"
#include "stream/w3cLog.h"
#include "util/stringUtil.h"

#include <cstdio>
#include <optional>

namespace {

void logInfo(const std::string &text) { BRQ_logger::logger::log(BRQ_logger::makeInfoMessage(text)); }
void logError(const std::string &text) { BRQ_logger::logger::log(BRQ_logger::makeErrorMessage(text)); }

std::string hexText(unsigned v) {
    char buffer[16];
    std::snprintf(buffer, sizeof(buffer), "%x", v);
    return buffer;
}

// Replaces the running value by now when they differ; true then.
template <typename T> bool replaceIfChanged(streamOption<T> &running, std::size_t s, const T &now) {
    if (running.value(s) == now)
        return false;
    running.set(s, now);
    return true;
}

// Takes the record's value, given or not as the new file gives it, so that a line the file drops falls back to the
// global option as it does at a fresh start; true when the value changed.
template <typename T>
bool takeRecordValue(streamOption<T> &running, const streamOption<T> &fresh, std::size_t s, const T &now) {
    const bool changed = running.value(s) != now;
    running.store(s, now);
    running.mark(s, fresh.isSet(s));
    return changed;
}

// The stream's value exactly as the new file has it (given, or the default and not given); true when it changed.
template <typename T> bool takeAsGiven(streamOption<T> &running, const streamOption<T> &fresh, std::size_t s) {
    const T was = running.value(s);
    if (fresh.hasValue(s)) {
        running.store(s, fresh.value(s));
        running.mark(s, fresh.isSet(s));
    } else {
        running.reset(s);
    }
    return running.value(s) != was;
}

// Compares the value the stream reads now (its own when given, else the global one) with the one the new file
// gives it; a stream that no longer gives the option falls back to the global value, as at a fresh start. A stream
// that dropped its line compares equal from then on, rather than its default against the global value.
template <typename T>
bool applyWithFallback(streamOption<T> &running, const streamOption<T> &fresh, std::size_t s, const T &global) {
    const T was = running.isSet(s) ? running.value(s) : global;
    const T now = fresh.isSet(s) ? fresh.value(s) : global;
    if (was == now)
        return false;
    if (fresh.isSet(s))
        running.set(s, now);
    else
        running.reset(s);
    return true;
}

// A password the stream may drop (the global one then applies) but never set to empty, unless a fallback exists.
bool applyPassword(streamOption<std::string> &running, const streamOption<std::string> &fresh, std::size_t s,
                   const std::string &fallback, const std::string &name) {
    if (!fresh.isSet(s)) {
        // Not given: the global password applies, as at a fresh start.
        const bool changed = !running.value(s).empty();
        running.reset(s);
        return changed;
    }
    const std::string now = fresh.value(s);
    if (running.value(s) == now)
        return false;
    const std::string stored = now.empty() ? fallback : now;
    if (stored.empty()) {
        logError("[CONFIG] '" + name + "' cannot be set to empty. Not applying this change to stream config# " +
                 tosUnsignedLong(s));
        return false;
    }
    running.set(s, stored);
    return true;
}

// Swaps in the load prepared before the configuration lock was taken; reloads are serialised, so the file it read is
// still the one the step takes.
template <typename Prepared> void commitPrepared(std::optional<Prepared> &prepared, int (*commit)(Prepared)) {
    if (!prepared)
        return;
    Prepared taken = std::move(*prepared);
    prepared.reset();
    commit(std::move(taken));
}

// Whether an update of stream s loads the new file's ban or reserved-IP file (see applyListFile).
bool updateLoads(const streamOption<std::string> &running, const streamOption<std::string> &fresh, std::size_t s) {
    const std::string now = fresh.value(s);
    return running.value(s) != now && fresh.isSet(s) && !now.empty();
}

// Whether the stream an added record describes has a ban or reserved-IP file to load.
bool addLoads(const streamOption<std::string> &fresh, std::size_t s) {
    return fresh.isSet(s) && !fresh.value(s).empty();
}

// The stream's own ban or reserved-IP file changed. A stream without one (no line, or an empty name) falls back
// to the global list, so its own entries go; a new file is loaded into the stream's list.
template <typename Prepared>
bool applyListFile(streamOption<std::string> &running, const streamOption<std::string> &fresh, std::size_t s,
                   std::optional<Prepared> &prepared, int (*commit)(Prepared), int (*removeList)(int)) {
    const std::string now = fresh.value(s);
    if (running.value(s) == now)
        return false;
    if (fresh.isSet(s) && !now.empty()) {
        running.set(s, now); // before the swap lets waiting edits go: they save to the new file
        commitPrepared(prepared, commit);
    } else {
        running.reset(s);
        removeList(static_cast<int>(s));
    }
    return true;
}

bool applyW3cLog(config &running, const config &fresh, std::size_t s) {
    const std::string now = fresh.m_streamw3clog.value(s);
    const std::string was = running.m_streamw3clog.value(s);
    if (was == now)
        return false;
    if (!fresh.m_streamw3clog.isSet(s)) {
        running.m_streamw3clog.reset(s);
        w3cLog::close(s);
        return true;
    }
    if (!was.empty())
        w3cLog::close(s);
    // Without a name of its own the stream writes to the global log, which stays as it is.
    if (running.m_w3cenable.value() && !now.empty())
        w3cLog::open(now, s);
    running.m_streamw3clog.set(s, now);
    return true;
}

} // namespace

void streamListLoads::giveUp() {
    if (ban) {
        banList::giveUpLoad(std::move(*ban));
        ban.reset();
    }
    if (rip) {
        ripList::giveUpLoad(std::move(*rip));
        rip.reset();
    }
}

streamListLoads prepareStreamListLoads(const config &running, const config &fresh, std::size_t s, bool added) {
    const bool ban =
        added ? addLoads(fresh.m_streambanfile, s) : updateLoads(running.m_streambanfile, fresh.m_streambanfile, s);
    const bool rip =
        added ? addLoads(fresh.m_streamripfile, s) : updateLoads(running.m_streamripfile, fresh.m_streamripfile, s);
    streamListLoads loads;
    if (ban)
        loads.ban = banList::prepareLoad(fresh.m_streambanfile.value(s), static_cast<int>(s));
    if (rip)
        loads.rip = ripList::prepareLoad(fresh.m_streamripfile.value(s), static_cast<int>(s));
    return loads;
}

void config::removeStreamConfigs(const streamConfig &record) {
    BRQ_namespace::mutexLocker guard(m_lock);
    const std::size_t s = record.m_streamID;
    if (s == 0)
        return;
    const int listId = static_cast<int>(s);
    if (m_w3cenable.value())
        w3cLog::close(s);
    if (m_savebanlistonexit.value() && m_streambanfile.isSet(s) && !m_streambanfile.value(s).empty())
        banList::save(m_streambanfile.value(s), listId);
    if (m_saveriplistonexit.value() && m_streamripfile.isSet(s) && !m_streamripfile.value(s).empty())
        ripList::save(m_streamripfile.value(s), listId);

    m_streamid.reset(s);
    m_streamadminpassword.reset(s);
    m_streamallowpublicrelay.reset(s);
    m_streamallowrelay.reset(s);
    m_streamauthhash.reset(s);
    m_streamautodumptime.reset(s);
    m_streamautodumpusers.reset(s);
    m_streambackupfile.reset(s);
    m_streambanfile.reset(s);
    m_streamintrofile.reset(s);
    m_streamlistenertime.reset(s);
    m_streammaxbitrate.reset(s);
    m_streammaxuser.reset(s);
    m_streampassword.reset(s);
    m_streampath.reset(s);
    m_streampublicserver.reset(s);
    m_streamrelayurl.reset(s);
    m_streambackupurl.reset(s);
    m_streamw3clog.reset(s);
    m_streamripfile.reset(s);
    m_streamriponly.reset(s);
    m_streamsonghistory.reset(s);
    m_streamtesscipherkey.reset(s);
    m_streamid.eraseValue(static_cast<unsigned>(s));

    logInfo("[CONFIG] Removed stream config# " + tosUnsignedLong(s));
}

unsigned config::addStreamConfigs(config &newConfig, const streamConfig &record, streamListLoads *prepared) {
    const std::size_t s = record.m_streamID;
    if (s == 0)
        return 0;
    const config &fresh = newConfig;
    streamListLoads own;
    if (prepared == nullptr)
        own = prepareStreamListLoads(*this, fresh, s, true);
    streamListLoads &loads = prepared != nullptr ? *prepared : own;
    BRQ_namespace::mutexLocker guard(m_lock);
    namespace bit = streamConfigChange;
    unsigned mask = 0;
    auto take = [&mask, s](auto &running, const auto &given, unsigned b) {
        if (takeAsGiven(running, given, s))
            mask |= b;
    };
    // Every setting as the new file gives it, so the stream's credentials and limits are those of a fresh start.
    m_streamid.set(s, static_cast<unsigned>(s));
    take(m_streamauthhash, fresh.m_streamauthhash, bit::authHash);
    take(m_streampath, fresh.m_streampath, bit::urlPath);
    take(m_streamrelayurl, fresh.m_streamrelayurl, bit::relayUrl);
    take(m_streammaxuser, fresh.m_streammaxuser, bit::maxUser);
    take(m_streampassword, fresh.m_streampassword, bit::password);
    take(m_streamadminpassword, fresh.m_streamadminpassword, bit::adminPassword);
    take(m_streampublicserver, fresh.m_streampublicserver, bit::publicServer);
    take(m_streamallowrelay, fresh.m_streamallowrelay, bit::allowRelay);
    take(m_streamallowpublicrelay, fresh.m_streamallowpublicrelay, bit::allowPublicRelay);
    take(m_streamriponly, fresh.m_streamriponly, bit::ripOnly);
    take(m_streamautodumptime, fresh.m_streamautodumptime, bit::autoDumpTime);
    take(m_streamautodumpusers, fresh.m_streamautodumpusers, bit::autoDumpUsers);
    take(m_streamlistenertime, fresh.m_streamlistenertime, bit::listenerTime);
    take(m_streamsonghistory, fresh.m_streamsonghistory, bit::songHistory);
    take(m_streamtesscipherkey, fresh.m_streamtesscipherkey, bit::cipherKey);
    take(m_streamintrofile, fresh.m_streamintrofile, bit::introFile);
    take(m_streambackupfile, fresh.m_streambackupfile, bit::backupFile);
    take(m_streambanfile, fresh.m_streambanfile, bit::banFile);
    take(m_streamripfile, fresh.m_streamripfile, bit::ripFile);
    take(m_streamw3clog, fresh.m_streamw3clog, bit::w3cLog);
    take(m_streammaxbitrate, fresh.m_streammaxbitrate, bit::maxBitrate);
    take(m_streambackupurl, fresh.m_streambackupurl, bit::backupUrl);
    take(m_streamhidestats, fresh.m_streamhidestats, bit::hideStats);
    take(m_streammovedurl, fresh.m_streammovedurl, bit::movedUrl);
    takeAsGiven(m_streamredirecturl, fresh.m_streamredirecturl, s);

    commitPrepared(loads.ban, &banList::commitLoad);
    commitPrepared(loads.rip, &ripList::commitLoad);
    const std::string w3cFile = m_streamw3clog.value(s);
    if (m_w3cenable.value() && m_streamw3clog.isSet(s) && !w3cFile.empty())
        w3cLog::open(w3cFile, s);

    logInfo("[CONFIG] Added stream config# " + tosUnsignedLong(s));
    return mask;
}

unsigned config::updateStreamConfigs(config &newConfig, const streamConfig &record, streamListLoads *prepared) {
    const std::size_t s = record.m_streamID;
    if (s == 0)
        return 0;
    const config &fresh = newConfig;
    streamListLoads own;
    if (prepared == nullptr)
        own = prepareStreamListLoads(*this, fresh, s, false);
    streamListLoads &loads = prepared != nullptr ? *prepared : own;
    BRQ_namespace::mutexLocker guard(m_lock);
    namespace bit = streamConfigChange;
    unsigned mask = 0;
    auto flag = [&mask](bool changed, unsigned b) {
        if (changed)
            mask |= b;
    };

    flag(takeRecordValue(m_streamauthhash, fresh.m_streamauthhash, s, record.m_authHash), bit::authHash);
    flag(takeRecordValue(m_streampath, fresh.m_streampath, s, record.m_urlPath), bit::urlPath);
    flag(takeRecordValue(m_streamrelayurl, fresh.m_streamrelayurl, s, record.m_relayUrl.url()), bit::relayUrl);
    flag(takeRecordValue(m_streambackupurl, fresh.m_streambackupurl, s, record.m_backupUrl.url()), bit::backupUrl);
    flag(takeRecordValue(m_streammaxuser, fresh.m_streammaxuser, s, record.m_maxStreamUser), bit::maxUser);
    flag(takeRecordValue(m_streammaxbitrate, fresh.m_streammaxbitrate, s, record.m_maxStreamBitrate), bit::maxBitrate);

    if (fresh.m_streampublicserver.isSet(s))
        flag(replaceIfChanged(m_streampublicserver, s, fresh.m_streampublicserver.value(s)), bit::publicServer);
    else
        m_streampublicserver.store(s, m_publicserver.value());

    flag(applyWithFallback(m_streamallowrelay, fresh.m_streamallowrelay, s, m_allowrelay.value()), bit::allowRelay);
    flag(applyWithFallback(m_streamallowpublicrelay, fresh.m_streamallowpublicrelay, s, m_allowpublicrelay.value()),
         bit::allowPublicRelay);
    flag(applyWithFallback(m_streamriponly, fresh.m_streamriponly, s, m_riponly.value()), bit::ripOnly);
    flag(applyWithFallback(m_streamautodumptime, fresh.m_streamautodumptime, s, m_autodumptime.value()),
         bit::autoDumpTime);
    flag(applyWithFallback(m_streamautodumpusers, fresh.m_streamautodumpusers, s, m_autodumpusers.value()),
         bit::autoDumpUsers);
    flag(applyWithFallback(m_streamlistenertime, fresh.m_streamlistenertime, s, m_listenertime.value()),
         bit::listenerTime);
    flag(applyWithFallback(m_streamsonghistory, fresh.m_streamsonghistory, s, m_songhistory.value()), bit::songHistory);
    flag(applyWithFallback(m_streamtesscipherkey, fresh.m_streamtesscipherkey, s, m_tesscipherkey.value()),
         bit::cipherKey);

    flag(applyPassword(m_streampassword, fresh.m_streampassword, s, fresh.m_password.value(), "password"),
         bit::password);
    flag(applyPassword(m_streamadminpassword, fresh.m_streamadminpassword, s, std::string(), "adminpassword"),
         bit::adminPassword);
    flag(replaceIfChanged(m_streammovedurl, s, fresh.m_streammovedurl.value(s)), bit::movedUrl);

    flag(applyWithFallback(m_streamintrofile, fresh.m_streamintrofile, s, m_introfile.value()), bit::introFile);
    flag(applyWithFallback(m_streambackupfile, fresh.m_streambackupfile, s, m_backupfile.value()), bit::backupFile);
    flag(
        applyListFile(m_streambanfile, fresh.m_streambanfile, s, loads.ban, &banList::commitLoad, &banList::removeList),
        bit::banFile);
    flag(
        applyListFile(m_streamripfile, fresh.m_streamripfile, s, loads.rip, &ripList::commitLoad, &ripList::removeList),
        bit::ripFile);
    flag(applyW3cLog(*this, fresh, s), bit::w3cLog);
    flag(applyWithFallback(m_streamhidestats, fresh.m_streamhidestats, s, m_hidestats.value()), bit::hideStats);

    if (mask != 0)
        logInfo("[CONFIG] Updates applied to stream config# " + tosUnsignedLong(s) + " [code: 0x" + hexText(mask) +
                "]");
    else
        logInfo("[CONFIG] No updates required for stream config# " + tosUnsignedLong(s));
    return mask;
}
