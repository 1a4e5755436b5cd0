/*
 * Builds configurations from short texts and checks the per-stream records they give out. Each
 * text goes through a scratch file and config::load(), so parsing, the order of the lines and the
 * merging with server-wide values are tested together. The same records can be had as a map of all
 * streams, as narrower selections, or singly through an out parameter, and the last test holds
 * these against each other. Apart from the configs, the process-wide legacySourcePort is the one
 * state that a test changes.
 */
#include "config/config.h"

#include "configTestSupport.h"

#include <gtest/gtest.h>

using configTest::scratchDir;
using configTest::writeFile;

namespace {

// A configuration read from the given file text.
std::unique_ptr<config> loaded(const std::string &text) {
    scratchDir dir;
    writeFile(dir.file("c.conf"), text);
    auto c = std::make_unique<config>();
    c->load(dir.file("c.conf"), true);
    return c;
}

std::vector<std::size_t> keys(const streamConfigMap &m) {
    std::vector<std::size_t> k;
    for (const auto &kv : m)
        k.push_back(kv.first);
    return k;
}

} // namespace

TEST(StreamConfigViews, OneStreamWithAndWithoutGlobalFallbacks) {
    auto c = loaded("password=src\nadminpassword=adm\nallowrelay=0\nmaxbitrate=128000\npublicserver=never\n"
                    "streampath_3=/x\nstreammaxuser_3=50\n");
    const streamConfigMap with = c->getStreamConfigs(true);
    ASSERT_EQ(keys(with), std::vector<std::size_t>{3});
    const config::streamConfig &w = with.at(3);
    EXPECT_EQ(w.m_streamID, 3u);
    EXPECT_EQ(w.m_urlPath, "/x");
    EXPECT_EQ(w.m_password, "src");
    EXPECT_EQ(w.m_adminPassword, "adm");
    EXPECT_FALSE(w.m_allowRelay);
    EXPECT_TRUE(w.m_allowPublicRelay);
    EXPECT_EQ(w.m_maxStreamBitrate, 128000);
    EXPECT_EQ(w.m_publicServer, "never");
    EXPECT_EQ(w.m_maxStreamUser, 0u); // above maxuser (32)
    EXPECT_EQ(w.m_relayUrl.port(), 0);

    // Copied, so the record doesn't depend on the lifetime of the map that at() looked into.
    const config::streamConfig wo = c->getStreamConfigs(false).at(3);
    EXPECT_EQ(wo.m_password, "");
    EXPECT_EQ(wo.m_adminPassword, "");
    EXPECT_TRUE(wo.m_allowRelay);
    EXPECT_EQ(wo.m_maxStreamBitrate, 0);
    EXPECT_EQ(wo.m_publicServer, "");
    // The cap by maxuser belongs to the fallbacks: the same 50 that came out as 0 above is passed
    // on unchanged here.
    EXPECT_EQ(wo.m_maxStreamUser, 50u);
}

// Server-wide settings such as portbase and relayserver don't create a stream. A line without a
// number suffix, such as streampath, addresses stream 1.
TEST(StreamConfigViews, StreamOneAppearsOnlyWhenALineAddressedIt) {
    EXPECT_TRUE(loaded("portbase=9000\n")->getStreamConfigs(true).empty());
    EXPECT_TRUE(loaded("relayserver=10.0.0.1\n")->getStreamConfigs(true).empty());
    auto c = loaded("streampath=/one\n");
    const streamConfigMap m = c->getStreamConfigs(true);
    ASSERT_EQ(keys(m), std::vector<std::size_t>{1});
    EXPECT_EQ(m.at(1).m_urlPath, "/one");
    EXPECT_EQ(m.at(1).m_publicServer, "default");
}

// The order of the lines matters. With streamid=2 last, the path is found under 2 and key 1
// remains with an empty path; with streamid=2 first, the only record is 1 and it holds the path.
TEST(StreamConfigViews, StreamIdIsBothIndexAndKey) {
    auto a = loaded("streampath=/x\nstreamid=2\n");
    const streamConfigMap m = a->getStreamConfigs(true);
    ASSERT_EQ(keys(m), (std::vector<std::size_t>{1, 2}));
    EXPECT_EQ(m.at(2).m_urlPath, "/x");
    EXPECT_EQ(m.at(1).m_urlPath, "");

    auto b = loaded("streamid=2\nstreampath=/x\n");
    const streamConfigMap n = b->getStreamConfigs(true);
    ASSERT_EQ(keys(n), std::vector<std::size_t>{1});
    EXPECT_EQ(n.at(1).m_urlPath, "/x");
}

TEST(StreamConfigViews, OwnLegacyPortEqualToTheServersIsDroppedWithFallbacks) {
    auto c = loaded("streamportlegacy_2=8001\n");
    // Set after the load, since the comparison is made when a view is requested: one loaded config
    // answers -1 now and 8001 once this is back at -1.
    legacySourcePort = 8001;
    EXPECT_EQ(c->getStreamConfigs(true).at(2).m_portLegacy, -1);
    EXPECT_EQ(c->getStreamConfigs(false).at(2).m_portLegacy, 8001);
    legacySourcePort = -1;
    EXPECT_EQ(c->getStreamConfigs(true).at(2).m_portLegacy, 8001);
}

TEST(StreamConfigViews, NarrowViewsPickBackupAndRelayStreams) {
    auto c = loaded("streampath_2=/two\nstreambackupurl_3=http://b.example:9000/s\nstreamrelayurl_4=r.example\n"
                    "streamrelayurl_5=http://r5.example/x\n");
    // Empty both for a stream that has no backup URL (2) and for one that doesn't exist (9).
    EXPECT_TRUE(c->getStreamConfig(2).empty());
    EXPECT_TRUE(c->getStreamConfig(9).empty());
    const auto backup = c->getStreamConfig(3);
    ASSERT_EQ(backup.size(), 1u);
    EXPECT_EQ(backup[0].m_backupUrl.server(), "b.example");
    EXPECT_EQ(backup[0].m_backupUrl.port(), 9000);
    EXPECT_EQ(backup[0].m_backupUrl.path(), "/s");

    const auto relays = c->getStreamConfigList();
    ASSERT_EQ(relays.size(), 2u);
    EXPECT_EQ(relays[0].m_streamID, 4u);
    EXPECT_EQ(relays[0].m_relayUrl.server(), "r.example");
    EXPECT_EQ(relays[0].m_relayUrl.path(), "/");
    EXPECT_EQ(relays[1].m_streamID, 5u);
}

TEST(StreamConfigViews, DefaultRecordMatchesAnUnconfiguredStream) {
    streamConfigMap m;
    // operator[] builds the record without passing the key on, so its ID is the default 1, not 7.
    const config::streamConfig &r = m[7];
    EXPECT_EQ(r.m_streamID, 1u);
    EXPECT_TRUE(r.m_authHash.empty() && r.m_urlPath.empty() && r.m_password.empty());
    EXPECT_EQ(r.m_relayUrl.port(), 0);
    EXPECT_EQ(r.m_maxStreamUser, 0u);
    EXPECT_TRUE(r.m_allowRelay && r.m_allowPublicRelay);
    EXPECT_EQ(r.m_maxStreamBitrate, 0);
    EXPECT_EQ(r.m_portLegacy, -1);
}

TEST(StreamConfigViews, OneStreamsRecordAndThePathsAreWhatTheWholeViewHolds) {
    const char *const texts[] = {
        "streampath_3=/x\nstreammaxuser_3=50\npassword=src\n",
        "streampath=/x\nstreamid=2\n",
        "streamid=2\nstreampath=/x\n",
        "streamid_2=5\nstreampath_5=/five\nstreamid_5=5\nstreampath_2=/two\nstreambackupurl_5=http://h:1/\n",
        "portbase=9000\n",
    };
    for (const char *text : texts) {
        SCOPED_TRACE(text);
        auto c = loaded(text);
        const std::map<std::size_t, std::string> paths = c->getStreamPaths();
        ASSERT_EQ(paths.size(), c->getStreamConfigs(true).size());
        for (const auto &kv : c->getStreamConfigs(true))
            EXPECT_EQ(paths.at(kv.first), kv.second.m_urlPath);
        for (bool fallback : {true, false}) {
            const streamConfigMap all = c->getStreamConfigs(fallback);
            // Runs over the ids in the texts (1, 2, 3 and 5) and over unused ones such as 0, so
            // that misses are compared too.
            for (std::size_t sid = 0; sid < 7; ++sid) {
                // Fresh for each id, so that values from an earlier hit can't pass for this one's.
                config::streamConfig one;
                const auto held = all.find(sid);
                ASSERT_EQ(c->findStreamConfig(sid, fallback, one), held != all.end()) << sid;
                if (held == all.end())
                    continue;
                EXPECT_EQ(one.m_streamID, held->second.m_streamID);
                EXPECT_EQ(one.m_urlPath, held->second.m_urlPath);
                EXPECT_EQ(one.m_password, held->second.m_password);
                EXPECT_EQ(one.m_maxStreamUser, held->second.m_maxStreamUser);
                EXPECT_EQ(one.m_backupUrl.url(), held->second.m_backupUrl.url());
            }
        }
    }
}
