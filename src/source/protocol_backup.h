#pragma once
// The backup connector: dials a stream's backup URL for a stream that lost its source and hands the connection to a
// relay puller in backup mode. After each failed dial it switches between the backup URL and the relay URL, so that
// it can also bring a relay back (the puller then runs in relay mode). It keeps retrying only while the stream's
// relay state is 1.
// Ownership and threads: see relayConnector.

#include <string>

#include "source/relayConnector.h"

class protocol_backup : public relayConnector {
public:
    // lostBitrate (bit/s) and lostContentType describe the lost source (0 and "" when unknown); the puller compares
    // them with the backup's. Leaves the relay state alone. waitFirst: see relayConnector.
    protocol_backup(const config::streamConfig &record, int lostBitrate, const std::string &lostContentType,
                    bool waitFirst = false);
    ~protocol_backup() override;

    timeSliceResult timeSlice() override;
    std::string name() const override { return "protocol_backup"; }

private:
    config::urlObj &dialledUrl() override { return m_config.m_backupUrl; }
    std::string urlOptionName() const override;
    std::string configuredUrl() const override;
    std::string userAgent() const override;
    timeSliceResult state_Initial() override;
    timeSliceResult state_Connect() override;
    timeSliceResult responseFailure(const std::string &text) override;
    timeSliceResult afterFailure(const std::string &text) override;
    void dialFailed() override { m_tryRelaySource = !m_tryRelaySource; }
    std::string failureDebugSuffix() const override;
    void pullerArgs(int &lostBitrate, std::string &lostContentType, bool &backupMode) const override;

    // The URL in use leads back to the relay source itself.
    bool isRelaySource() const;

    const int m_lostSourceBitrate;
    const std::string m_lostSourceContentType;
    bool m_tryRelaySource = false;
};
