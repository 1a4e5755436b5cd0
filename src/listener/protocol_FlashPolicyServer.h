#pragma once
// Answers a Flash player's "<policy-file-request/>" (already read by the first-request reader) with the server's
// cross-domain policy and closes the connection. Never reads from the socket.
// Ownership: owns the socket (closed by the destructor). Thread-safety: runs on its runner thread only.

#include <ctime>
#include <string>

#include "net/runnable.h"
#include "net/socketIO.h"

class protocol_FlashPolicyServer : public runnable {
public:
    protocol_FlashPolicyServer(socketHandle socket, const std::string &hostName, const std::string &address, int port);
    ~protocol_FlashPolicyServer() override;

    timeSliceResult timeSlice() override;
    std::string name() const override { return "protocol_FlashPolicyServer"; }

private:
    typedef timeSliceResult (protocol_FlashPolicyServer::*stateFn)();

    timeSliceResult state_Prepare();
    timeSliceResult state_Send();
    timeSliceResult state_Close();
    timeSliceResult sendPolicyText();
    timeSliceResult sendMessageAndClose(const std::string &text);
    void debugLine(const std::string &text) const;

    socketHandle m_socket;
    std::string m_hostName;
    std::string m_address;
    std::string m_logPrefix;
    const char *m_outPos = nullptr;
    int m_outRemaining = 0;
    std::string m_outText;
    time_t m_lastActivity;
    stateFn m_state;
    stateFn m_nextState;
};
