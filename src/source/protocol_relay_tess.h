#pragma once
// The v2 relay puller: feeds a local stream from an upstream server that answered a relay or backup request in the
// framed Tessaran form. It takes the stream's settings from the response head, checks them against the stream's
// limits (and, as a backup, against the source it replaces), creates or takes over the stream, and reads frames
// into it: audio, pass-through metadata, and cacheable metadata and album art joined from their fragments. When
// the upstream goes away it starts the connector that comes next.
// Ownership: owns the socket (nothing of the response head is left in it) and, once the stream exists, the stream's
// source reference, given back by the destructor or by the backup hand-off.
// Thread-safety: lives on one runner thread; the stream's kill flag and take-over mark are read under its lock
// through the stream's accessors.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "net/runnable.h"
#include "net/socketIO.h"
#include "source/tessPackets.h"
#include "stream/tessStreamConfig.h"

class streamData;

// The settings a v2 response head announces, without the connection.
namespace tessRelayRules {

// The content type: from "tessaran-class-type" (hexadecimal) when it names one, else the "content-type" header.
std::string contentType(const std::map<std::string, std::string> &headers);

// Fills maxPayloadSize and the bitrates of settings from the head (a rate not stated, or stated 0, stays 0: unknown);
// false with the failure text (without the log prefix) when the head lacks a usable maximum message size or states a
// negative bitrate.
bool takeHead(const std::map<std::string, std::string> &headers, tessStreamConfig &settings, std::string &error);

} // namespace tessRelayRules

class protocol_relay_tess : public runnable {
public:
    // path: "" when the request path was "/". lostBitrate / lostContentType: the replaced source in backup mode
    // (0 / "" when unknown or in relay mode).
    protocol_relay_tess(socketHandle socket, const config::streamConfig &record, const std::string &host,
                        const std::string &address, int port, const std::string &path,
                        const std::map<std::string, std::string> &headers, int lostBitrate,
                        const std::string &lostContentType, bool backupMode);
    ~protocol_relay_tess() override;

    timeSliceResult timeSlice() override;
    std::string name() const override { return "protocol_relay_tess"; }

private:
    typedef timeSliceResult (protocol_relay_tess::*state_t)();

    timeSliceResult state_Initial();
    timeSliceResult state_StreamDataGet();
    timeSliceResult state_GetPacket();
    timeSliceResult state_StreamData();
    timeSliceResult state_SendBuffer();
    timeSliceResult state_CloseConnection();
    timeSliceResult state_Fail();

    timeSliceResult sendMessageAndGo(const std::string &text, uint16_t type, state_t next);
    // Logs the refusal, answers it upstream and ends without a new connector.
    timeSliceResult refuse(const std::string &logText, const std::string &reply);
    timeSliceResult handOffToBackup();
    timeSliceResult nextPacket();
    void takeFragment(uint16_t type);
    void storeSourceAgent(const char *header);
    // Gives the stream back: to a source that took it over, else as lost. Logs the disconnect line unless the
    // end was handed on.
    void releaseStream();
    int rate() const;
    int inactivityTimeout() const;
    std::size_t sid() const { return m_streamConfig.m_streamID; }
    const char *mode() const { return m_backupMode ? "backup" : "relay"; }
    bool debug() const;
    void logState(const char *stateName) const;

    socketHandle m_socket;
    config::streamConfig m_streamConfig;
    std::string m_host;
    std::string m_address;
    int m_port;
    std::string m_path;
    std::map<std::string, std::string> m_headers;
    std::string m_logPrefix;
    bool m_backupMode;
    int m_lostSourceBitrate;
    std::string m_lostSourceContentType;
    bool m_endHandled = false;
    std::unique_ptr<uint8_t[]> m_sendBuffer; // one reply frame
    const uint8_t *m_sendPos = nullptr;
    int m_sendRemaining = 0;
    std::vector<uint8_t> m_recvBuffer; // the frame being received, at most one
    int m_framesInARow = 0;            // frames taken since the last wait for the socket
    tessPackets::metadataAssembler m_metadataAssembly;
    bool m_assemblyDropLogged = false;
    streamData *m_stream = nullptr;
    time_t m_lastActivity;
    tessStreamConfig m_tessConfig;
    state_t m_state;
    state_t m_nextState;
};
