#pragma once
// One stream of the server and the registry that owns every stream.
//
// A stream object carries the audio of one stream id in two rings (raw bytes for v1 listeners, Tessaran frames for
// v2 listeners), its titles and album art by ring position, its song history, its intro and backup files and its
// directory listing. Objects are created and destroyed by the registry only (the static members): a source gets a
// counted reference from createStreamV1/createStreamV2 and gives it back with streamSourceLost; every other user
// takes one with accessStream/accessStreamWithSource and gives it back exactly once with releaseStream. A replaced
// stream lives on in the dead pool, killed, until its last reader has left.
//
// Locks, in this order: the listener statistics lock, the registry lock, a stream's m_lock, then (each alone) a
// ring's lock, a wait set's lock, the metadata and art locks, the configuration's locks and the directory client's;
// a pipe's own lock and the logger's come last. The relay-state lock comes after the registry lock. The ring, wait
// and metadata paths never take m_lock; the directory hooks hold m_lock while they look at the v1 ring and titles.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "runtime/threading.h"
#include "stream/positionHistory.h"
#include "stream/specialFile.h"
#include "stream/streamRing.h"
#include "stream/waitSet.h"
#include "util/urlUtils.h"

class signalPipe;
struct tessStreamConfig;

class streamData {
public:
    typedef uint32_t streamID_t;
    // Header name (lower case, e.g. "icy-br") -> value, as a v1 source or v1 relay collected them.
    typedef std::map<std::string, std::string> httpHeaderMap_t;

    struct songHistoryEntry; // defined in stream/streamInfo.h
    struct streamInfo;       // defined in stream/streamInfo.h
    struct streamExtraInfo;  // defined in stream/streamInfo.h

    // The v1 title valid from a v1 ring position on: the in-band text ("StreamTitle='...';") and, for v2 metadata,
    // the document's extension content for the directory. Both empty when no title is known there.
    struct v1MetadataRecord {
        std::string text;
        std::string ypXml;
    };
    // Ready Tessaran frames valid from a v2 ring position on.
    typedef std::vector<uint8_t> packets_t;

    // Per-id relay state shared with the relay and backup connectors and the administration.
    enum relayState { RELAY_CLEARED = 0, RELAY_ACTIVE = 1, RELAY_STOPPED = 2 };

    // The server-wide directory announcement; nothing fills it, so it stays false and empty.
    struct globalYPStatus {
        bool m_updateAvailable = false;
        bool m_messageAvailable = false;
        std::string m_version;
        std::string m_url;
        std::string m_log;
    };

    // Album-art kinds for clearCachedArtwork.
    enum artKind { STREAM_ART = 0, PLAYING_ART = 1 };

    // ---------------------------------------------------------------- registry (all take the registry lock)

    // Attach-or-replace for a v2 source or v2 relay: the stream of sid with one reference and its source marked
    // connected, or null when sid already has a source (always null for a backup source then). A stream replaced
    // because the source differs from its last one is logged (INFO, after logPrefix): what differs and how many
    // listeners that closes. Takes the statistics lock, then the registry lock: call with neither held.
    // sourceSocket (when >= 0) is registered as with setSourceSocket under the same registry lock as the attach, so
    // that no one sees the stream held by a source whose connection it cannot look at.
    static streamData *createStreamV2(const std::string &logPrefix, streamID_t sid, const std::string &djName,
                                      const std::string &authhash, const tessStreamConfig &settings,
                                      const std::string &sourceAddress, int sourcePort, const urlUtils::url &streamUrl,
                                      const std::string &relayUrl, const std::string &backupUrl, unsigned maxUsers,
                                      int streamMaxBitrate, bool allowPublicRelay, bool isBackup,
                                      int sourceSocket = -1);
    // The same for a v1 source or v1 relay, from its header map.
    static streamData *createStreamV1(const std::string &logPrefix, streamID_t sid, const std::string &djName,
                                      const std::string &authhash, const httpHeaderMap_t &headers,
                                      const std::string &sourceAddress, int sourcePort, const urlUtils::url &streamUrl,
                                      const std::string &relayUrl, const std::string &backupUrl, unsigned maxUsers,
                                      int streamMaxBitrate, bool allowPublicRelay, bool isBackup,
                                      int sourceSocket = -1);

    // The active stream of sid with a reference taken, or null.
    static streamData *accessStream(streamID_t sid);
    // As accessStream; sourceConnected is set only when a stream is returned.
    static streamData *accessStreamWithSource(streamID_t sid, bool &sourceConnected);
    // Gives back a reference of accessStream/accessStreamWithSource; the last one destroys the object (unless it is
    // kept for its backup source). A stream without a reference count throws std::logic_error logPrefix + "Fatal
    // internal error. Stream reference counts corrupted".
    static void releaseStream(const std::string &logPrefix, streamData *stream);
    // Gives back the source's reference and marks the stream as without source (autodumpusers then kills it).
    static void streamSourceLost(const std::string &logPrefix, streamData *stream);
    // A relay or backup puller gives its reference back. The take-over mark is read under the registry lock, where
    // a primary source sets it: when set, the mark is reset, only the puller's own registration (socket) is cleared
    // and the reference released, leaving the primary's registration and listeners as they are, and true is
    // returned; otherwise as streamSourceLost, and false.
    static bool pullerStreamBack(const std::string &logPrefix, streamData *stream, int socket);

    // Whether the active stream of sid has a source whose connection is still there: false for no stream, one
    // without a source, and one whose source's peer has shut down or failed but which has not yet given the stream
    // back, so that a refused new source may wait for that moment instead of being refused.
    static bool heldByLiveSource(streamID_t sid);

    // Stops the source of sid (administration kick, reload): the active stream goes to the dead pool.
    static void killSource(streamID_t sid);
    // Kills every stream (shutdown, forced reload); each is destroyed at its last release.
    static void killAllStreams();
    // Moves the active stream of sid, if any, to the dead pool.
    static void moveToDeadPool(streamID_t sid);

    // Copies the public state of stream sid into info and fills extra; for an id without a stream only the
    // connection flags of extra are cleared (info and the response code are left as given). True when the stream
    // exists. Takes the registry lock, then the stream's lock. Never throws.
    static bool getStreamInfo(streamID_t sid, streamInfo &info, streamExtraInfo &extra);
    // The stream's own listener limit (0 = none, or no such stream), read without copying the whole record.
    static unsigned getStreamMaxUser(streamID_t sid);

    // Active streams whose source is connected; lastId receives the highest such id (untouched when none exist).
    static int totalActiveStreams(int &lastId);
    // id -> id for every active stream.
    static std::map<int, int> getStreamIds();
    // Live objects, the dead pool included.
    static std::size_t totalStreams();
    // The n-th active id (from 0) in ascending order; 0 past the end.
    static streamID_t getStreamIdFromIndex(std::size_t n);
    // The stream a request path asks for (configured streampaths first, then /stream/N/, else 1). noSlash is set
    // when the text after "/stream/" holds no "/".
    static streamID_t getStreamIdFromPath(const std::string &path, bool &noSlash);
    static std::string getContentType(streamID_t sid);
    static bool hasRelayUrl(streamID_t sid);
    static bool isSourceConnected(const streamData *stream);
    static bool isSourceConnectedById(streamID_t sid);
    static time_t getStreamStartTime(streamID_t sid);
    // The relay state of sid; 0 with noEntry set when none is recorded.
    static int getStreamIdState(streamID_t sid, bool &noEntry);
    static void setStreamIdState(streamID_t sid, int state);
    // The directory ids of the active stream's listing, 0 when none.
    static int getYPServerId(streamID_t sid);
    static int getYPStnId(streamID_t sid);
    static bool getGlobalYPStatus(globalYPStatus &status);
    // Applies an edited or reloaded stream configuration: a changed key or path re-lists the stream.
    static void updateStreamConfig(streamID_t sid, const std::string &authhash, const std::string &path,
                                   unsigned maxUsers, int streamMaxBitrate);

    // ---------------------------------------------------------------- one stream

    streamID_t ID() const { return m_ID; }
    // Killed: the stream has left the registry; its source, pullers and listeners end when they see it.
    bool isKilled() const { return m_kill.load(); }
    // The socket of the source feeding the stream: a kill shuts it down (never closes it, the source owns it), so
    // a source waiting for bytes that do not come is woken and ends at once. Cleared when the source gives the
    // stream back (streamSourceLost), before it closes the socket.
    void setSourceSocket(int fd);
    // Whether the registered source socket's peer has shut down or failed; false when none is registered.
    bool sourceSocketEnded() const;
    // Clears the registration only while it is fd: a puller that gives back a stream another source has taken
    // over must not clear that source's socket.
    void clearSourceSocket(int fd);
    // 2 after a primary source took the stream over from a backup source, else 0 (read and reset by pullers).
    int getTakeover() const;
    void setTakeover(int value);
    bool isPublic() const;
    // The effective id: 0 once killed.
    streamID_t effectiveID() const { return m_kill.load() ? 0 : m_ID; }

    // Rings: listeners copy with ringBuffer::read from a position taken from the start rule.
    const ringBuffer &v1Ring() const { return *m_v1Ring; }
    const ringBuffer &v2Ring() const { return *m_v2Ring; }
    uint32_t getClientStartPositionV1() const { return m_v1Ring->clientStartPosition(); }
    uint32_t getClientStartPositionV2() const { return m_v2Ring->clientStartPosition(); }
    // Signals pipe at once when data beyond pos is ready, else keeps it in the wait set until the next write.
    void waitForDataV1(signalPipe &pipe, uint32_t pos, uint32_t enough = 1) {
        m_v1Waiters.waitForData(pipe, pos, *m_v1Ring, enough);
    }
    // Returns the phase the reader was given (see waitSet::waitForBatches).
    uint32_t waitForV1Batches(signalPipe &pipe, uint32_t pos, uint32_t batch, uint32_t phase = 0) {
        return m_v1Waiters.waitForBatches(pipe, pos, *m_v1Ring, batch, phase);
    }
    void waitForDataV2(signalPipe &pipe, uint32_t pos) { m_v2Waiters.waitForData(pipe, pos, *m_v2Ring); }
    // Returns the phase the reader was given (see waitSet::waitForBatches).
    uint32_t waitForV2Batches(signalPipe &pipe, uint32_t pos, uint32_t batch, uint32_t phase = 0) {
        return m_v2Waiters.waitForBatches(pipe, pos, *m_v2Ring, batch, phase);
    }
    // Requires: called before the listener destroys its pipe.
    void removeV1Reader(signalPipe &pipe) { m_v1Waiters.remove(pipe); }
    // Wakes every reader waiting on either ring.
    void wakeReaders();
    void removeV2Reader(signalPipe &pipe) { m_v2Waiters.remove(pipe); }

    // Writers. Requires: the stream's one source or puller.
    // Raw audio: into the v1 ring and, framed, into the v2 ring; then the directory check.
    void writeV1SourceData(const uint8_t *data, std::size_t length);
    // One Tessaran data frame: its payload into the v1 ring, the frame into the v2 ring; then the directory check.
    void writeV2Data(const std::vector<uint8_t> &frame);
    // Pass-through frames into the v2 ring only.
    void writeV2PacketsExt(const std::vector<uint8_t> &frames);
    // The content type a v2 source names by its first audio frame when it announced none.
    void setContentType(const std::string &contentType);
    // How the stream frames its audio: the largest payload (1..16377) and the Tessaran data type.
    void framingSettings(std::size_t &maxPayload, uint16_t &dataType) const;

    // Titles and art.
    // A v1 title with its URL (administration, v1 relay).
    void setTitle(const std::string &title, const std::string &url);
    // A complete cacheable metadata item (0x3000..0x4FFF) of a v2 source or relay.
    void addV2XmlMetadata(uint16_t type, const std::vector<uint8_t> &payload);
    v1MetadataRecord getV1MetadataAt(uint32_t v1Pos) const;
    packets_t getV2MetadataAt(uint32_t v2Pos) const;
    packets_t getStreamAlbumArtAt(uint32_t v2Pos) const;
    packets_t getPlayingAlbumArtAt(uint32_t v2Pos) const;
    // The title a new v1 listener starts with.
    std::string getCurrentTitle() const;
    void clearCachedMetadata();
    void clearCachedArtwork(int kind);
    // The newest image of a kind, as bytes and type (0 jpeg, 1 png, 2 bmp, 3 gif); empty when none.
    void getStreamArt(std::vector<uint8_t> &data, int &type) const;
    void getPlayingArt(std::vector<uint8_t> &data, int &type) const;
    void updateSongHistorySize();
    void setDJ(const std::string &dj);
    void setSourceAgent(const std::string &agent, bool force);
    void setMessage(const std::string &message);

    // The intro and backup files (listeners take shared copies of their content).
    specialFile &introFile() { return m_introFile; }
    specialFile &backupFile() { return m_backupFile; }

    // Directory hooks.
    // Lists the stream when it may be listed. Requires: caller holds m_lock (addToYPLocked takes it).
    void addToYP();
    void addToYPLocked();
    // The periodic report, after every audio write.
    void ypUpdate();
    // Takes the listing's details into the stream; 2 when the client reports a problem, else the listing state.
    int updateYPInfo(int &flag, int &statusCode);
    bool refreshYPInfo(int &flag, int &statusCode);
    void removeFromYP();
    // The listing key (0: not listed) and the stream's directory key.
    unsigned ypHandle() const;
    std::string authhash() const;

    // Builds the v1 in-band text of a title: "StreamTitle='" + title + "';" and, with a URL, "StreamUrl='" + url
    // + "';".
    static std::string v1MetadataText(const std::string &title, const std::string &url);
    // The text without CR, LF and NUL (source texts that end up in response headers).
    static std::string headerSafe(const std::string &text);
    // The title inside a v1 in-band text, trimmed; empty when the markers are missing.
    static std::string titleFromV1Text(const std::string &text);
    // The ring size for a stream of that bitrate (kbit/s) under the buffer options.
    static uint32_t ringSizeFor(int bitrate, const std::string &logPrefix);

private:
    ~streamData();
    streamData(const streamData &) = delete;
    streamData &operator=(const streamData &) = delete;

    // Settings of the arguments a source hands over, common to both forms.
    struct sourceArgs {
        std::string djName;
        std::string authhash;
        std::string sourceAddress;
        int sourcePort;
        const urlUtils::url *streamUrl;
        std::string relayUrl;
        std::string backupUrl;
        unsigned maxUsers;
        int streamMaxBitrate;
        bool allowPublicRelay;
        bool isBackup;
        int sourceSocket;
    };
    struct registry;
    static registry &reg();
    // The directory handle of the active stream of sid, 0 when there is none.
    static unsigned activeYPHandle(streamID_t sid);

    // Builds the object from its first source (v2 when v2Settings is given, else v1). Requires: the registry lock.
    streamData(streamID_t sid, const tessStreamConfig *v2Settings, const httpHeaderMap_t *v1Headers,
               const sourceArgs &a);

    // Source setup (takes m_lock).
    void setupV1Source(const httpHeaderMap_t &headers, const sourceArgs &a);
    void setupV2Source(const tessStreamConfig &settings, const sourceArgs &a);
    // Requires: caller holds m_lock.
    void setupCommon(const sourceArgs &a);
    void finishSetup();
    void setupBuffers(const std::string &logPrefix);
    // One thing that differs between the stream's last source and a new one: its name, the new value and the last
    // one, as logged.
    struct sourceChange {
        std::string what;
        std::string now;
        std::string before;
    };
    // Whether the new source is the same as the last one, which keeps the stream and its listeners; what differs
    // is put in changes.
    bool isSameSourceV1(const httpHeaderMap_t &headers, std::vector<sourceChange> &changes) const;
    bool isSameSourceV2(const tessStreamConfig &settings, std::vector<sourceChange> &changes) const;
    // The line that says why the stream restarts and how many listeners that closes.
    static std::string restartText(const std::vector<sourceChange> &changes, int listeners);

    // createStreamV1/createStreamV2 (one of v2 and v1 given): takes the registry lock; a stream restarted for an
    // unlike source is logged with what differs and how many listeners it closes.
    static streamData *attachSource(const std::string &logPrefix, streamID_t sid, const tessStreamConfig *v2,
                                    const httpHeaderMap_t *v1, const sourceArgs &a);
    // Registry internals. Requires: caller holds the registry lock.
    // restartedFor receives what differs when the stream of sid was replaced for an unlike source.
    static streamData *createStream(const std::string &logPrefix, streamID_t sid, const tessStreamConfig *v2,
                                    const httpHeaderMap_t *v1, const sourceArgs &a,
                                    std::vector<sourceChange> &restartedFor);
    static streamData *newStream(const std::string &logPrefix, streamID_t sid, const tessStreamConfig *v2,
                                 const httpHeaderMap_t *v1, const sourceArgs &a);
    static void resetupStream(streamData *s, const tessStreamConfig *v2, const httpHeaderMap_t *v1,
                              const sourceArgs &a);
    static int backupFlag(streamID_t sid);
    static void moveToDeadPoolLocked(streamID_t sid);
    // True when the release destroyed the object.
    static bool releaseLocked(const std::string &logPrefix, streamData *stream);
    static void sourceLostLocked(const std::string &logPrefix, streamData *stream);
    static void setStreamIdStateLocked(streamID_t sid, int state);
    static void eraseStreamIdState(streamID_t sid);
    static void eraseStreamIdStateUnlessActive(streamID_t sid);
    static void destroyLocked(streamData *s);
    static void destroyIfUnheld(streamData *s);
    void kill();

    // Ring writes.
    void writeV1Data(const uint8_t *data, std::size_t length);
    void writeV2FromV1Data(const uint8_t *data, std::size_t length);
    void writeV1FromV2Packet(const std::vector<uint8_t> &frame);
    void writeV2Packets(const std::vector<uint8_t> &frames);
    bool writePendingV2Metadata(); // true when frames were written

    // Titles.
    void addV1Metadata(const v1MetadataRecord &record);
    // Caches frames as the newest v2 metadata (history and pending for the next audio write).
    void addV2MetadataFrames(const packets_t &frames);
    void addV2Document(const std::string &doc);
    void addAlbumArt(uint16_t type, const std::vector<uint8_t> &payload);
    packets_t metadataFrames(const std::string &doc, uint16_t type, std::size_t maxPayload) const;
    // Requires: caller holds m_lock.
    void pushSongHistory(const std::string &title);
    void trimSongHistory();
    std::size_t songHistoryLimit() const;
    // The v1 record a new listener would start with, and its title.
    v1MetadataRecord currentV1Record() const;

    // Directory internals. Requires: caller holds m_lock (applyStreamConfig takes it; the registry lock is held).
    bool createAuthhashFirst();
    void takeAuthhashAnswer(const std::string &body);
    void removeFromYPLocked();
    int updateYPInfoLocked(int &flag, int &statusCode, int &state);
    void applyStreamConfig(const std::string &authhash, const std::string &path, unsigned maxUsers,
                           int streamMaxBitrate);
    std::string directoryMetadata(const v1MetadataRecord &record, const std::string &title, bool alwaysTitle) const;

    mutable BRQ_namespace::mutex m_lock; // guards m_info, the directory members, m_takeover, m_sourceSocket and the
                                         // raw images
    std::unique_ptr<streamInfo> m_info;
    const streamID_t m_ID;
    std::atomic<bool> m_kill{false}; // written under the registry lock and m_lock
    time_t m_lastYPReportTime;
    int m_ypReportInterval = 0;
    std::string m_lastYPTitle;
    unsigned m_ypHandle = 0;
    int m_authhashState = 0; // automatic key creation: 0 none, 1 requested, 2 finished
    int m_takeover = 0;
    int m_sourceSocket = -1; // guarded by m_lock

    specialFile m_introFile;
    specialFile m_backupFile;

    // Allocated by setupBuffers, never null afterwards, never resized.
    std::unique_ptr<ringBuffer> m_v1Ring;
    std::unique_ptr<ringBuffer> m_v2Ring;

    mutable BRQ_namespace::mutex m_v1MetadataLock;
    positionHistory<v1MetadataRecord> m_v1Metadata;
    mutable BRQ_namespace::mutex m_v2MetadataLock;
    positionHistory<packets_t> m_v2Metadata;
    packets_t m_pendingV2Metadata; // frames of the newest document, put into the v2 ring before the next audio
    mutable BRQ_namespace::mutex m_streamArtLock;
    positionHistory<packets_t> m_streamArtHistory;
    packets_t m_streamArtPackets;
    mutable BRQ_namespace::mutex m_playingArtLock;
    positionHistory<packets_t> m_playingArtHistory;
    packets_t m_playingArtPackets;
    std::vector<uint8_t> m_streamArtData; // guarded by m_lock
    std::vector<uint8_t> m_playingArtData;
    int m_streamArtType = 0;
    int m_playingArtType = 0;

    waitSet m_v1Waiters;
    waitSet m_v2Waiters;
};
