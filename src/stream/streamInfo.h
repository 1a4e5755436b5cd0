#pragma once
// The public state of one stream as a plain value record, and the connection flags that come with a snapshot.
// Each stream keeps one streamInfo under its own lock; everybody else works on copies made by
// streamData::getStreamInfo. A copy shares nothing with the stream it came from and needs no lock.

#include <cstdint>
#include <ctime>
#include <deque>
#include <string>
#include <vector>

#include "stream/streamData.h"
#include "util/urlUtils.h"

// One played title with the time it started.
struct streamData::songHistoryEntry {
    std::string m_title;
    time_t m_startTime = 0;

    songHistoryEntry() = default;
    songHistoryEntry(const std::string &title, time_t startTime) : m_title(title), m_startTime(startTime) {}
    bool operator==(const songHistoryEntry &o) const { return m_title == o.m_title && m_startTime == o.m_startTime; }
};

struct streamData::streamInfo {
    std::string m_message;     // set by setMessage
    std::string m_streamDJ;    // source login name, or the DJ element of v2 metadata
    std::string m_streamName;  // icy-name, v2 configuration name, TRSN, or the directory's
    std::string m_streamGenre; // icy-genre ("Misc" when a v1 source sends none), or the v2 / directory value
    std::string m_streamURL;
    std::string m_streamVEK;
    std::string m_streamICQ;
    std::string m_streamIRC;
    std::string m_contentType; // normalised MIME type of the audio
    int m_streamBitrate = 0;   // kbit/s
    bool m_streamPublic = false;
    bool m_allowReset = false; // icy-reset; false for v2 sources
    int m_prebuffer = 0;
    int m_maxPayloadSize = 0;     // 16377 for v1 sources
    int m_avgBitrate = 0;         // bit/s
    int m_maxBitrate = 0;         // bit/s
    int m_sourcePort = 0;         // remote port of the source connection
    uint32_t m_maxStreamUser = 0; // the stream's listener limit (streammaxuser), 0 = none
    bool m_allowPublicRelay = true;
    int m_maxStreamBitrate = 0;
    bool m_backupSource = false;  // fed by its backup connector
    int m_sourceVersion = 0;      // 0 v1 source, 1 v2 source
    uint32_t m_dataType = 0x7000; // Tessaran data type: 0x7000 MP3, 0x8003 AAC+, 0x8004 Ogg
    std::string m_relayURL;
    std::string m_backupURL;
    std::string m_sourceAddress;
    std::deque<songHistoryEntry> m_songHistory; // newest first
    std::string m_ypBackupServer;
    std::string m_authHash;
    urlUtils::url m_streamUrlParts; // scheme, host, port, user info, path, query
    std::string m_ypPublicIP;
    std::vector<std::string> m_ypBackupServers;
    std::string m_songURL;
    std::string m_currentSong;
    std::string m_nextSong; // extension/soon of v2 metadata
    std::string m_encoder;  // TENC of v2 metadata
    std::vector<std::string> m_nextSongs;
};

struct streamData::streamExtraInfo {
    bool m_sourceConnected = false; // a source or relay feeds the stream
    int m_ypState = 0;              // 0 private or not listed, 1 listed, 2 listed but the last update failed
    bool m_isRelay = false;         // m_relayURL is not empty
    bool m_isBackup = false;        // m_backupURL is not empty and m_backupSource is set
    int m_ypResponseCode = 0;       // the directory's last response code (public streams only)
};
