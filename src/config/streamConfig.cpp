/*
 * Assembles the effective settings of each stream from the per-stream options, optionally filling
 * gaps from the global ones. streamIndexesLocked decides which records exist and in what order,
 * and buildStreamConfig makes one record. The public lookups take m_lock around both steps, so a
 * result never mixes two states of the configuration. The last two methods filter such records by
 * backup or relay URL and take no lock of their own, since the methods they call do.
 */
#include "config/streamConfig.h"

#include "config/config.h"

// The callers here hold m_lock. Without the global fallback, an unset option keeps the fixed
// default given to valueOr.
config::streamConfig config::buildStreamConfig(std::size_t a, bool withGlobalFallback) const {
    streamConfig r;
    r.m_maxStreamUser = m_streammaxuser.valueOr(a, 0);
    // A stream limit above the global one is replaced by 0, not cut to the global value: with
    // maxuser 32, a limit of 50 becomes 0 and 20 stays 20.
    if (withGlobalFallback && r.m_maxStreamUser > m_maxuser.value())
        r.m_maxStreamUser = 0;

    r.m_maxStreamBitrate = m_streammaxbitrate.valueOr(a, 0);
    r.m_allowRelay = m_streamallowrelay.valueOr(a, true);
    r.m_allowPublicRelay = m_streamallowpublicrelay.valueOr(a, true);
    if (withGlobalFallback) {
        // These three test isSet rather than the value, so an explicit 0 or false in the stream
        // section is kept and does not fall back to the global option.
        if (!m_streammaxbitrate.isSet(a))
            r.m_maxStreamBitrate = m_maxbitrate.value();
        if (!m_streamallowrelay.isSet(a))
            r.m_allowRelay = m_allowrelay.value();
        if (!m_streamallowpublicrelay.isSet(a))
            r.m_allowPublicRelay = m_allowpublicrelay.value();
    }

    r.m_adminPassword = m_streamadminpassword.valueOr(a, std::string());
    r.m_password = m_streampassword.valueOr(a, std::string());
    r.m_publicServer = m_streampublicserver.valueOr(a, std::string());
    if (withGlobalFallback) {
        // Here emptiness decides, so a stream text that is set but empty also takes the global
        // value.
        if (r.m_adminPassword.empty())
            r.m_adminPassword = m_adminpassword.value();
        if (r.m_password.empty())
            r.m_password = m_password.value();
        if (r.m_publicServer.empty())
            r.m_publicServer = m_publicserver.value();
    }

    r.m_portLegacy = m_streamportlegacy.valueOr(a, -1);
    // A stream port equal to the server-wide legacy source port is reported as -1, the same as
    // unset.
    if (withGlobalFallback && r.m_portLegacy == legacySourcePort.load())
        r.m_portLegacy = -1;

    r.m_streamID = m_streamid.valueOr(a, 1);
    r.m_authHash = m_streamauthhash.valueOr(a, std::string());
    r.m_urlPath = m_streampath.valueOr(a, std::string());
    r.m_relayUrl = urlObj(m_streamrelayurl.valueOr(a, std::string()));
    r.m_backupUrl = urlObj(m_streambackupurl.valueOr(a, std::string()));
    return r;
}

// The caller must hold m_lock. Value 1 is included only when m_streamOneConfigured is set, whether
// it was written or stands for a gap.
std::vector<std::size_t> config::streamIndexesLocked() const {
    std::vector<std::size_t> indexes;
    auto add = [&](std::size_t a) {
        if (a != 1 || m_streamOneConfigured)
            indexes.push_back(a);
    };
    // The streamid values act as if held at every index up to the highest one, unwritten indexes holding the
    // default 1. Each run of unwritten indexes therefore yields the record of value 1 once, in its place.
    std::size_t next = 0;
    for (const auto &entry : m_streamid.entries()) {
        // With that flag set, entries 2:5 and 3:7 give 1, 5, 7: the gap before index 2 adds one 1,
        // and index 3 follows directly, so it adds none.
        if (entry.first > next)
            add(1);
        add(entry.second);
        next = entry.first + 1;
    }
    return indexes;
}

streamConfigMap config::getStreamConfigs(bool withGlobalFallback) {
    BRQ_namespace::mutexLocker guard(m_lock);
    streamConfigMap map;
    for (std::size_t a : streamIndexesLocked()) {
        streamConfig r = buildStreamConfig(a, withGlobalFallback);
        // When two records share an id, the later one overwrites the earlier.
        map[r.m_streamID] = r;
    }
    return map;
}

std::map<std::size_t, std::string> config::getStreamPaths() {
    BRQ_namespace::mutexLocker guard(m_lock);
    std::map<std::size_t, std::string> paths;
    for (std::size_t a : streamIndexesLocked())
        paths[static_cast<std::size_t>(m_streamid.valueOr(a, 1))] = m_streampath.valueOr(a, std::string());
    return paths;
}

bool config::findStreamConfig(std::size_t sid, bool withGlobalFallback, streamConfig &out) {
    BRQ_namespace::mutexLocker guard(m_lock);
    const std::vector<std::size_t> indexes = streamIndexesLocked();
    // Searching backwards finds the last record with this id, the one that would also win in
    // getStreamConfigs. On failure out is left untouched.
    for (auto a = indexes.rbegin(); a != indexes.rend(); ++a)
        if (static_cast<std::size_t>(m_streamid.valueOr(*a, 1)) == sid) {
            out = buildStreamConfig(*a, withGlobalFallback);
            return true;
        }
    return false;
}

// Gives at most one record, and none when the stream is unknown or has no backup URL.
std::vector<config::streamConfig> config::getStreamConfig(std::size_t sid) {
    streamConfig r;
    if (!findStreamConfig(sid, true, r) || r.m_backupUrl.url().empty())
        return {};
    return {r};
}

std::vector<config::streamConfig> config::getStreamConfigList() {
    std::vector<streamConfig> out;
    for (const auto &kv : getStreamConfigs(true))
        if (!kv.second.m_relayUrl.url().empty())
            out.push_back(kv.second);
    return out;
}
