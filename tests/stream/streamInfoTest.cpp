/*
 * Fixes three things about a stream's record: the values it starts with, that a copy has its own
 * data, and what a request for a stream that does not exist writes to the caller's objects. The
 * records are plain members that a test sets directly, with no stream behind them.
 */
#include "stream/streamInfo.h"

#include <gtest/gtest.h>

// Both records are const and have no initializer, so each value checked here comes from the type
// itself. The data type 0x7000 and the permission for public relays are the two that do not start
// as empty, zero or false.
TEST(StreamInfo, DefaultRecord) {
    const streamData::streamInfo i;
    EXPECT_EQ(i.m_dataType, 0x7000u);
    EXPECT_TRUE(i.m_allowPublicRelay);
    // Pointers avoid copying each string just to look at it.
    for (const std::string *text : {&i.m_message,
                                    &i.m_streamDJ,
                                    &i.m_streamName,
                                    &i.m_streamGenre,
                                    &i.m_streamURL,
                                    &i.m_streamVEK,
                                    &i.m_streamICQ,
                                    &i.m_streamIRC,
                                    &i.m_contentType,
                                    &i.m_relayURL,
                                    &i.m_backupURL,
                                    &i.m_sourceAddress,
                                    &i.m_ypBackupServer,
                                    &i.m_authHash,
                                    &i.m_ypPublicIP,
                                    &i.m_songURL,
                                    &i.m_currentSong,
                                    &i.m_nextSong,
                                    &i.m_encoder,
                                    &i.m_streamUrlParts.scheme,
                                    &i.m_streamUrlParts.host,
                                    &i.m_streamUrlParts.port,
                                    &i.m_streamUrlParts.userInfo,
                                    &i.m_streamUrlParts.path})
        EXPECT_TRUE(text->empty());
    for (int number : {i.m_streamBitrate, i.m_prebuffer, i.m_maxPayloadSize, i.m_avgBitrate, i.m_maxBitrate,
                       i.m_sourcePort, i.m_maxStreamBitrate, i.m_sourceVersion})
        EXPECT_EQ(number, 0);
    EXPECT_EQ(i.m_maxStreamUser, 0u);
    EXPECT_FALSE(i.m_streamPublic || i.m_allowReset || i.m_backupSource);
    EXPECT_TRUE(i.m_songHistory.empty() && i.m_ypBackupServers.empty() && i.m_nextSongs.empty() &&
                i.m_streamUrlParts.query.empty());

    const streamData::streamExtraInfo x;
    EXPECT_FALSE(x.m_sourceConnected || x.m_isRelay || x.m_isBackup);
    EXPECT_EQ(x.m_ypState, 0);
    EXPECT_EQ(x.m_ypResponseCode, 0);
}

// Changes the copy in a list, a vector and a nested part, then checks that the original still has
// its old values. Assignment to an existing record is checked as well as construction.
TEST(StreamInfo, CopySharesNothingWithItsSource) {
    streamData::streamInfo own;
    for (int n = 0; n < 5; ++n)
        own.m_songHistory.emplace_back("song " + std::to_string(n), 1000 + n);
    own.m_nextSongs = {"a", "b"};
    own.m_streamUrlParts.path = "/stream/1/";
    own.m_maxStreamUser = 7;

    streamData::streamInfo copy = own;
    ASSERT_EQ(copy.m_songHistory, own.m_songHistory);
    // With song 0 gone, the copy's front is song 1. That is why the title is checked at index 1 of
    // the original, the entry a shared list would have changed.
    copy.m_songHistory.pop_front();
    copy.m_songHistory.front().m_title = "changed";
    copy.m_nextSongs.clear();
    copy.m_streamUrlParts.path = "/x";
    EXPECT_EQ(own.m_songHistory.size(), 5u);
    EXPECT_EQ(own.m_songHistory[1].m_title, "song 1");
    EXPECT_EQ(own.m_nextSongs.size(), 2u);
    EXPECT_EQ(own.m_streamUrlParts.path, "/stream/1/");

    // Here the target already exists, so this goes through the assignment operator.
    streamData::streamInfo assigned;
    assigned = own;
    EXPECT_EQ(assigned.m_songHistory, own.m_songHistory);
    EXPECT_EQ(assigned.m_maxStreamUser, 7u);
}

// For an unknown stream the three flags and the state are cleared, while the response code and the
// whole info record keep what the caller had.
TEST(StreamInfo, SnapshotOfAStreamThatDoesNotExist) {
    streamData::streamInfo info;
    info.m_streamName = "caller's";
    streamData::streamExtraInfo extra;
    // Set to values other than the defaults, so the checks can tell a reset from a call that did
    // nothing.
    extra.m_sourceConnected = extra.m_isRelay = extra.m_isBackup = true;
    extra.m_ypState = 2;
    extra.m_ypResponseCode = 505;
    streamData::getStreamInfo(1, info, extra);
    EXPECT_FALSE(extra.m_sourceConnected || extra.m_isRelay || extra.m_isBackup);
    EXPECT_EQ(extra.m_ypState, 0);
    EXPECT_EQ(extra.m_ypResponseCode, 505);
    EXPECT_EQ(info.m_streamName, "caller's");
    // 0 is also the answer for a stream that does not exist, so it cannot be used to find out
    // whether there is one.
    EXPECT_EQ(streamData::getStreamMaxUser(1), 0u);
}
