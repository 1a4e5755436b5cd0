#pragma once
// The relay connector: dials the upstream server named by a stream's relay URL and hands the connection to a relay
// puller, which feeds the stream from then on. A failed attempt passes the stream to the backup connector (for an
// unusable answer, when the stream has a backup URL) or is retried after relayreconnecttime, while the stream's
// relay state stays 1 and relayconnectretries allows.
// Ownership and threads: see relayConnector.

#include "source/relayConnector.h"

class protocol_relay : public relayConnector {
public:
    // Sets the stream id's relay state to 1. restoring changes only the wording of the connect message; waitFirst:
    // see relayConnector.
    protocol_relay(const config::streamConfig &record, bool restoring, bool waitFirst = false);
    ~protocol_relay() override;

    timeSliceResult timeSlice() override;
    std::string name() const override { return "protocol_relay"; }

private:
    config::urlObj &dialledUrl() override { return m_config.m_relayUrl; }
    std::string urlOptionName() const override { return "streamrelayurl"; }
    std::string configuredUrl() const override { return gConfig.streamrelayurl(sid()); }
    std::string userAgent() const override;
    timeSliceResult state_Initial() override;
    timeSliceResult state_Connect() override;
    timeSliceResult responseFailure(const std::string &text) override;
    timeSliceResult afterFailure(const std::string &text) override;
    void pullerArgs(int &lostBitrate, std::string &lostContentType, bool &backupMode) const override;

    timeSliceResult abort();

    const bool m_restoring;
};
