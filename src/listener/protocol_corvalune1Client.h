#pragma once
// Serves one stream to one v1 (ICY / HTTP 200) listener: attaches to the stream, asks the statistics for a slot,
// answers with the head (or a refusal or redirect), sends the intro file, then the raw audio of the stream's v1 ring
// with an in-band title block every metaint bytes, looping the backup file while the stream has no source.
// Ownership: created by the HTTP front door, which hands over the socket and schedules it; owned by its runner.
// The intro and backup audio are shared read-only copies, held for as long as they are played.
// Thread-safety: every member is touched on the runner's thread only, except the kicked flag (atomic, set by the
// statistics) and m_signalPipe (signalled by stream writers under its own lock).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "listener/audioBatch.h"
#include "listener/listenerSteps.h"
#include "net/runnable.h"
#include "net/signalPipe.h"
#include "net/socketIO.h"
#include "stream/stats.h"
#include "stream/streamData.h"

struct httpRequestInfo;

class protocol_corvalune1Client : public runnable, public clientProtocol {
public:
    // Takes ownership of the socket (closed here even when the constructor throws). A stream id below 1 becomes 1.
    // Throws std::runtime_error "[MICROSERVER] Could not create signal pipe [Increase the open files (ulimit -n)
    // limit]" when no wake-up pipe can be made.
    protocol_corvalune1Client(socketOps::tSOCKET socket, std::size_t streamId, const std::string &hostName,
                              const std::string &address, int port, const httpRequestInfo &request);
    // Leaves the statistics and the stream, writes the last W3C line, closes the socket. Takes the statistics and
    // registry locks: never destroy a listener while holding a stream or registry lock.
    ~protocol_corvalune1Client() override;

    timeSliceResult timeSlice() override;
    // A kick ends the wait at the live edge, so the listener leaves now rather than at its deadline.
    void wakeUp() override { m_signalPipe.signal(); }
    std::string name() const override { return "protocol_corvalune1Client"; }

    // For tests and log lines.
    bool httpForm() const { return m_httpForm; }
    bool wantMetadata() const { return m_wantMetadata; }
    int clientTypeBits() const { return m_clientType; }

private:
    typedef timeSliceResult (protocol_corvalune1Client::*stateFn)();

    timeSliceResult state_AttachToStream();
    timeSliceResult state_SendBuffer();
    timeSliceResult state_InitiateStream();
    timeSliceResult state_SendIntro();
    timeSliceResult state_Stream();
    timeSliceResult state_SendBackupFile();
    timeSliceResult state_Close();

    // Steps shared by the states above.
    timeSliceResult streamNotAvailable(bool streamExists);
    timeSliceResult rejectOrRedirect(int kind, const std::string &url);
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
    streamData::streamInfo streamSnapshot() const;
    void noteServiceMessage(const std::string &lowerAgent);
    int inactivityLimit() const;
    bool debug() const;
    bool logClients() const;

    // Declared first so that a constructor that throws after taking the socket still closes it.
    socketHandle m_socket;
    signalPipe m_signalPipe;
    std::string m_hostName;
    std::string m_address;
    int m_port;
    std::string m_logPrefix;
    std::string m_userAgent; // normalised; empty until attached
    std::string m_lowerAgent;

    const uint8_t *m_outPos = nullptr; // unsent rest of m_headerText, m_redirectText or m_metadataBlock
    int m_outRemaining = 0;
    time_t m_lastActivity;
    time_t m_connectTime;
    time_t m_w3cStartTime;
    uint64_t m_w3cBytes = 0;    // audio bytes since m_w3cStartTime
    uint64_t m_totalBytes = 0;  // audio bytes in all
    std::string m_lastMetadata; // text of the last title block built
    std::string m_sentTitle;    // text of the title whose audio is going out now, for the access log
    std::string m_redirectText;

    // What is used of the request.
    std::string m_path;
    std::map<std::string, std::string> m_queryParams;
    std::map<std::string, std::string> m_headers;

    std::string m_headerText;
    std::vector<uint8_t> m_metadataBlock;
    streamData::streamID_t m_streamID;
    int m_clientType = 0;
    uint32_t m_readPos = 0;
    bool m_statsCounted = false;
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
    time_t m_listenerTimeCheckedAt = 0;

    bool m_quietClose = false;
    stateFn m_state;
    stateFn m_nextState;
    streamData *m_stream = nullptr; // counted reference from the registry
};
