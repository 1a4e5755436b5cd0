#pragma once
// Serves one stream to one v2 (Tessaran) listener: attaches to the stream, asks the statistics for a slot,
// answers with the framed-protocol head (or a refusal or redirect), sends the cached metadata and album-art frames
// valid where it starts, the intro frames, then the frames of the stream's v2 ring, always whole, looping the
// backup frames while the stream has no source.
// Ownership: created by the HTTP front door, which hands over the socket and schedules it; owned by its runner.
// The intro and backup frames are shared read-only copies, held for as long as they are played.
// Thread-safety: see corvaluneListener.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "listener/audioBatch.h"
#include "listener/corvaluneListener.h"
#include "listener/listenerSteps.h"
#include "stream/streamData.h"

struct httpRequestInfo;

class protocol_corvalune2Client : public corvaluneListener<protocol_corvalune2Client> {
public:
    // See corvaluneListener for the socket and the stream id.
    protocol_corvalune2Client(socketOps::tSOCKET socket, std::size_t streamId, const std::string &hostName,
                              const std::string &address, int port, const httpRequestInfo &request);
    // Leaves the statistics and the stream, writes the last W3C line, closes the socket. Takes the statistics and
    // registry locks: never destroy a listener while holding a stream or registry lock.
    ~protocol_corvalune2Client() override;

    std::string name() const override { return "protocol_corvalune2Client"; }

    // The length of the whole frames at the start of n bytes (frames are read by their length fields).
    static std::size_t wholeFramesLength(const uint8_t *data, std::size_t n);
    // The title of the XML metadata carried by cached metadata frames (fragment payloads joined), for the access
    // log; empty when there is none or it does not read.
    static std::string titleOfMetadataFrames(const std::vector<uint8_t> &frames);

private:
    timeSliceResult state_AttachToStream();
    timeSliceResult state_InitiateStream();
    timeSliceResult state_SendCachedMetadata();
    timeSliceResult state_SendCachedStreamAlbumArt();
    timeSliceResult state_SendCachedPlayingAlbumArt();
    timeSliceResult state_SendIntro();
    timeSliceResult state_Stream();
    timeSliceResult state_SendBackupFile();

    bool debug() const override;
    timeSliceResult streamNotAvailable(bool streamExists) override;
    timeSliceResult rejectOrRedirect(int kind, const std::string &url) override;

    timeSliceResult queueText(const std::string &text, stateFn next);
    timeSliceResult queueCached(streamData::packets_t frames, stateFn state);
    // The cached frames still to go: false with wait filled while some are left.
    bool cachedSent(timeSliceResult &wait);
    timeSliceResult afterStreamArt();
    timeSliceResult introOrStream();
    timeSliceResult sendFileData(const std::vector<uint8_t> &data, std::size_t &pos);
    timeSliceResult sendBatch();
    void fillBatch(std::size_t maxBytes);
    std::size_t completeBatchBytes() const;
    void noteMetadataAtReadPos();
    timeSliceResult waitForWriting() const;
    void checkInactivity(time_t now) const;
    void countSent(std::size_t bytes, time_t now);
    uint32_t resetReadPtr();
    void resetW3CCounters();
    void logW3C();
    void loadIntroFile();
    void buildOkHead();

    time_t m_w3cStartTime;
    uint64_t m_w3cBytes = 0;
    uint64_t m_totalBytes = 0;
    std::vector<uint8_t> m_lastMetadataFrames; // the metadata frames valid where the listener last looked
    std::string m_redirectText;
    std::string m_headerText;
    streamData::packets_t m_cachedFrames;
    uint32_t m_readPos = 0;
    std::shared_ptr<const std::vector<uint8_t>> m_introData;
    std::size_t m_introPos = 0;
    std::shared_ptr<const std::vector<uint8_t>> m_backupData;
    std::size_t m_backupPos = 0;

    // Whole frames copied out of the ring and not yet taken by the socket.
    audioBatch m_batch;
    listenerSteps::liveEdgeWait m_liveEdge;
};
