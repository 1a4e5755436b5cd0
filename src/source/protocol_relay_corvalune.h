#pragma once
// The v1 relay puller: feeds a local stream from an upstream server that answered a relay or backup request in the
// ICY or HTTP form. It checks the answer against the stream's limits (and, as a backup, against the source it
// replaces), creates or takes over the stream, copies the audio into it, takes the in-band titles out every
// icy-metaint bytes, and when the upstream goes away starts the connector that comes next.
// Ownership: owns the socket (nothing of the response head is left in it) and, once the stream exists, the stream's
// source reference, given back by the destructor or by the backup hand-off.
// Thread-safety: lives on one runner thread; the stream's kill flag and take-over mark are read under its lock
// through the stream's accessors.

#include <cstddef>
#include <ctime>
#include <map>
#include <string>

#include "config/config.h"
#include "net/runnable.h"
#include "net/socketIO.h"

class streamData;

// What a v1 in-band metadata block says, without the connection.
namespace corvaluneRelayRules {

struct metadataBlock {
    bool titleFound = false;
    bool urlFound = false;
    bool malformed = false; // a field without its closing "';"
    std::string title;
    std::string url;
};
// The "StreamTitle='...';" and "StreamUrl='...';" fields of a block (zero padding and all).
metadataBlock parseMetadataBlock(const std::string &block);

// The icy-metaint of a response head; 0 (no in-band metadata) when missing, not a number, zero or negative.
int metaInterval(const std::map<std::string, std::string> &headers);

} // namespace corvaluneRelayRules

class protocol_relay_corvalune : public runnable {
public:
    // path: "" when the request path was "/". lostBitrate / lostContentType: the replaced source in backup mode
    // (0 / "" when unknown or in relay mode).
    protocol_relay_corvalune(socketHandle socket, const config::streamConfig &record, const std::string &host,
                             const std::string &address, int port, const std::string &path,
                             const std::map<std::string, std::string> &headers, int lostBitrate,
                             const std::string &lostContentType, bool backupMode);
    ~protocol_relay_corvalune() override;

    timeSliceResult timeSlice() override;
    std::string name() const override { return "protocol_relay_corvalune"; }

private:
    typedef timeSliceResult (protocol_relay_corvalune::*state_t)();

    timeSliceResult state_Initial();
    timeSliceResult state_GetStreamData();
    timeSliceResult state_GetMetadata();
    timeSliceResult state_Fail();
    timeSliceResult state_CloseConnection();

    // Logs the refusal and ends without a new connector.
    timeSliceResult refuse(const std::string &text);
    timeSliceResult handOffToBackup();
    void applyMetadata();
    void storeSourceAgent(const char *header);
    // Gives the stream back: to a source that took it over, else as lost. Logs the disconnect line unless the
    // end was handed on.
    void releaseStream();
    std::size_t sid() const { return m_streamConfig.m_streamID; }
    const char *mode() const { return m_backupMode ? "backup" : "relay"; }
    void logState(const char *stateName) const;
    // The connection texts are filled only with relaycorvalunedebug on.
    [[noreturn]] void failData(const std::string &text) const;
    void checkInactivity(time_t now, int limit) const;

    socketHandle m_socket;
    config::streamConfig m_streamConfig;
    std::string m_host;
    std::string m_address;
    int m_port;
    std::string m_path;
    std::map<std::string, std::string> m_headers;
    int m_lostSourceBitrate;
    std::string m_lostSourceContentType;
    int m_metaInterval = 0;
    int m_bytesSinceMetadata = 0;
    int m_metadataRemaining = -1;
    std::string m_metadataBuffer;
    streamData *m_stream = nullptr;
    time_t m_lastActivity;
    std::string m_logString;
    bool m_backupMode;
    bool m_endHandled = false;
    state_t m_state;
};
