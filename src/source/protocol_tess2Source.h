#pragma once
// The v2 source engine: serves one encoder speaking the framed Tessaran protocol. It answers the cipher key
// request, checks the enciphered login, takes the configuration packets into a tessStreamConfig, creates or takes
// over the stream on standby, and then feeds the stream with audio frames, pass-through frames, metadata and
// album art (joined from their fragments) and intro or backup files sent over the connection.
// Ownership: owns the socket (closed by the destructor) and, once the stream exists, the stream's source
// reference (given back as lost by the destructor or by the backup hand-off).
// Thread-safety: lives on one runner thread; holds no lock across steps.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "config/streamConfig.h"
#include "net/runnable.h"
#include "net/socketIO.h"
#include "source/endedSourceWait.h"
#include "source/sourceRefusal.h"
#include "source/tessPackets.h"
#include "stream/tessStreamConfig.h"
#include "util/urlUtils.h"

class streamData;

// The checks of the v2 login and configuration packets, without the connection, so they can be judged alone.
namespace tess2SourceRules {

// The login payload split at its first three ':' (missing fields are flagged).
struct loginFields {
    bool hasVersion = false, hasStreamId = false, hasUserId = false;
    std::string version; // trimmed
    std::string streamId;
    std::string userHex;
    std::string passwordHex; // everything after the third ':'
};
loginFields splitLogin(const std::string &payload);

// A decimal stream id: leading white space and a sign allowed, saturating at 2147483647 (and -2147483648); 0
// when no digit comes.
long long parseStreamId(const std::string &text);

// The deciphered user id as it may be logged and shown: cut at its first NUL, control bytes removed.
std::string cleanUserId(const std::string &deciphered);

// The two numbers of a "a:b" payload (base-10, as strtol reads them); false without ':'.
bool twoNumbers(const std::string &payload, long &first, long &second);

// The payload size a 0x1008 packet asks for: the larger of the two, taken only within 256..16377.
bool acceptablePayloadSize(long first, long second, long &chosen);

// The announced intro or backup size, judged against the limit: false for a negative size or one above it.
bool specialFileSizeAllowed(long long size, uint64_t limit);

// What the unfinished intro and backup transfers of all v2 sources may hold together, by their announced sizes;
// never less than one file at the per-file limit.
constexpr uint64_t unfinishedSpecialFilesBudget = 64000000;
uint64_t unfinishedSpecialFilesLimit(uint64_t perFileLimit);

// One transfer's share of that budget: taken when the transfer starts, given back when it completes, is replaced
// or its source ends (the destructor), so that many sources at once cannot hold more than the budget in all.
// Thread-safety: the process-wide total is atomic; one share belongs to one engine.
class specialFileShare {
public:
    specialFileShare() = default;
    ~specialFileShare() { release(); }
    specialFileShare(const specialFileShare &) = delete;
    specialFileShare &operator=(const specialFileShare &) = delete;

    // Gives back the share held, then takes `size` bytes when they fit within `limit` in all; false (holding
    // nothing) when they do not.
    bool take(uint64_t size, uint64_t limit);
    void release();
    // The bytes held by every share of the process.
    static uint64_t heldInAll();

private:
    uint64_t m_size = 0;
};

} // namespace tess2SourceRules

class protocol_tess2Source : public runnable {
public:
    // Takes over the socket; firstBytes is the cipher request frame the first-request reader collected, and
    // headDeadline the time by which the login and configuration are complete, set at the accept.
    // Throws std::runtime_error prefix + "Initial data packet too large (" + count + ")" beyond 16384 bytes.
    protocol_tess2Source(socketHandle socket, const std::string &hostName, const std::string &address, int port,
                         const std::string &firstBytes, time_t headDeadline);
    ~protocol_tess2Source() override;

    timeSliceResult timeSlice() override;
    std::string name() const override { return "protocol_tess2Source"; }

private:
    typedef timeSliceResult (protocol_tess2Source::*state_t)();

    timeSliceResult state_GetPacket();
    timeSliceResult state_SendCrypto();
    timeSliceResult state_ConfirmPasswordGet();
    timeSliceResult state_ConfirmPassword();
    timeSliceResult state_StreamConfigurationGet();
    timeSliceResult state_StreamConfiguration();
    timeSliceResult state_AttachToStream();
    timeSliceResult state_StreamDataGet();
    timeSliceResult state_StreamData();
    timeSliceResult state_SendBuffer();
    timeSliceResult state_CloseConnection();

    void logState(const char *stateName) const;
    timeSliceResult sendMessageAndGo(const std::string &text, uint16_t type, state_t next);
    // Marks the end as handled, logs the refusal when it is its address's first (else it is counted), and replies
    // once its hold is over, then closes. reason names it in the address's count lines; without one, the reply does.
    timeSliceResult refuse(const std::string &logText, const std::string &reply, uint16_t type,
                           const char *reason = nullptr);
    timeSliceResult state_HoldAnswer();
    // The start line, once: with the login's verdict, or at the end of a connection that had none.
    void logStart();
    timeSliceResult getPacket(state_t next);
    int waitWithinHead(int seconds) const;
    int inactivityTimeout() const;
    // A clean close of the encoder: with a backup URL configured the stream is given up for the backup.
    void handOffToBackup();

    // Login.
    timeSliceResult checkLogin(const std::string &payload);
    timeSliceResult denyLogin(bool givenEmpty);
    // Configuration.
    timeSliceResult configureBitrate(const std::string &payload, uint16_t type);
    timeSliceResult configureBufferSizes(const std::string &payload, uint16_t type);
    timeSliceResult configurePayloadSize(const std::string &payload, uint16_t type);
    timeSliceResult configurationFailure(const std::string &logText, const std::string &reply, uint16_t type);
    timeSliceResult standby();
    // What the stream's creation needs, read once before any wait: the stream's record and URL.
    void prepareStream();
    timeSliceResult createStream();
    // Data.
    timeSliceResult nextPacket();
    void takeAudio(uint16_t type);
    void takeFragment(uint16_t type);
    void logCompleteMessage(uint16_t type, const tessPackets::metadataAssembler::result &r) const;
    timeSliceResult startSpecialFile(const std::string &payload, uint16_t type);
    // "NAK:Size Error", the error "Bad special file size " + size + ". " + why, and no transfer.
    timeSliceResult refuseSpecialFileSize(uint16_t type, uint64_t size, const std::string &why);
    void takeSpecialFileData();
    void replaceSpecialFile(const std::vector<uint8_t> &bytes);
    bool streamKilled() const;

    socketHandle m_socket;
    std::string m_srcHostName;
    std::string m_srcAddress;
    int m_srcPort;
    std::string m_srcLogString;
    std::unique_ptr<uint8_t[]> m_sendBuffer; // one reply frame
    const uint8_t *m_sendPos = nullptr;
    int m_sendRemaining = 0;
    std::vector<uint8_t> m_recvBuffer; // the frame being received, at most one
    time_t m_lastActivity;
    time_t m_headDeadline; // login and configuration complete by then (no stream yet), from the accept
    streamData *m_stream = nullptr;
    int m_nakCount = 0;
    std::string m_protocolVersion;
    uint32_t m_streamID = 0;
    std::string m_userID;
    std::string m_password;
    tessStreamConfig m_tessConfig;
    endedSourceWait m_attachWait;
    sourceRefusal m_refusal;
    bool m_startLogged = false;
    configRecords::streamConfig m_streamConfig; // the stream's record at the standby
    urlUtils::url m_streamUrl;
    std::string m_cipherKey;
    bool m_flushMetadataPending = false;
    tessPackets::metadataAssembler m_metadataAssembly;
    bool m_assemblyDropLogged = false;
    std::string m_specialFileName;                         // "intro" or "backup" of the transfer in progress
    uint64_t m_specialFileRemaining = 0;                   // bytes still expected; 0: no transfer
    std::vector<uint8_t> m_specialFileData;                // grows by what arrives, never by what was announced
    tess2SourceRules::specialFileShare m_specialFileShare; // the announced size, held while the transfer runs
    bool m_endHandled = false;
    state_t m_state;
    state_t m_nextState;
};
