#pragma once
// Serves one stream to one v1 (ICY / HTTP 200) listener: attaches to the stream, asks the statistics for a slot,
// answers with the head (or a refusal or redirect), sends the intro file, then the raw audio of the stream's v1 ring
// with an in-band title block every metaint bytes, looping the backup file while the stream has no source.
// Ownership: created by the HTTP front door, which hands over the socket and schedules it; owned by its runner.
// The intro and backup audio are shared read-only copies, held for as long as they are played.
// Thread-safety: see corvaluneListener.

#include <chrono>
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

class protocol_corvalune1Client : public corvaluneListener<protocol_corvalune1Client> {
public:
    // See corvaluneListener for the socket, the stream id and what the constructor throws.
    protocol_corvalune1Client(socketOps::tSOCKET socket, std::size_t streamId, const std::string &hostName,
                              const std::string &address, int port, const httpRequestInfo &request);
    // Leaves the statistics and the stream, writes the last W3C line, closes the socket. Takes the statistics and
    // registry locks: never destroy a listener while holding a stream or registry lock.
    ~protocol_corvalune1Client() override;

    std::string name() const override { return "protocol_corvalune1Client"; }

    // For tests and log lines.
    bool httpForm() const { return m_httpForm; }
    bool wantMetadata() const { return m_wantMetadata; }
    int clientTypeBits() const { return m_clientType; }

private:
    timeSliceResult state_AttachToStream();
    timeSliceResult state_InitiateStream();
    timeSliceResult state_SendIntro();
    timeSliceResult state_Stream();
    timeSliceResult state_SendBackupFile();

    bool debug() const override;
    timeSliceResult streamNotAvailable(bool streamExists) override;
    timeSliceResult rejectOrRedirect(int kind, const std::string &url) override;

    // Steps shared by the states above.
    timeSliceResult queueText(const std::string &text, stateFn next);
    timeSliceResult sendFileData(const std::vector<uint8_t> &data, std::size_t &pos, stateFn self);
    timeSliceResult sendBatch();
    // Audio up to the last batch boundary the ring's writer has passed (0 at the live edge), at most a batch.
    std::size_t completeBatchBytes() const;
    void fillBatch(std::size_t maxAudio);
    timeSliceResult waitForWriting() const;
    timeSliceResult waitForWritingUntilTimeout(time_t now) const;
    void checkInactivity(time_t now) const;
    // The title block for text (the single byte 0 when it repeats the last), with its bookkeeping done.
    std::vector<uint8_t> nextMetadataBlock(const std::string &text);
    void sendMetadata(const std::string &text);
    // The listener has been sent the block that starts text: ends the access-log line of the title before.
    void noteTitleSent(const std::string &text);
    bool atMetadataBoundary() const { return m_wantMetadata && m_bytesSinceMetadata >= (uint32_t)m_metaInterval; }
    std::size_t cutAtMetadataBoundary(std::size_t n) const;
    void countSent(std::size_t audioBytes, time_t now);
    std::size_t sendAudio(const uint8_t *data, std::size_t n);
    uint32_t resetReadPtr();
    void resetW3CCounters();
    void logW3C();
    void buildOkHead();
    std::string v1MetadataAtReadPos();
    void noteServiceMessage(const std::string &lowerAgent);

    time_t m_w3cStartTime;
    uint64_t m_w3cBytes = 0;    // audio bytes since m_w3cStartTime
    uint64_t m_totalBytes = 0;  // audio bytes in all
    std::string m_lastMetadata; // text of the last title block built
    std::string m_sentTitle;    // text of the title whose audio is going out now, for the access log
    std::string m_redirectText;

    // What is used of the request.
    std::string m_path;
    std::map<std::string, std::string> m_queryParams;

    std::string m_headerText;
    std::vector<uint8_t> m_metadataBlock;
    uint32_t m_readPos = 0;
    bool m_httpForm = false;
    bool m_wantMetadata = true;
    int m_metaInterval = 8192;
    uint32_t m_bytesSinceMetadata = 0;

    // Shared, never modified; the stream replaces its files whole, so a copy being played stays intact.
    std::shared_ptr<const std::vector<uint8_t>> m_introData;
    std::size_t m_introPos = 0;
    std::shared_ptr<const std::vector<uint8_t>> m_backupData;
    std::size_t m_backupPos = 0;

    // Audio and title blocks copied out of the ring and not yet taken by the socket.
    audioBatch m_batch;
    // Waiting at the live edge for a whole batch.
    listenerSteps::liveEdgeWait m_liveEdge;
};
