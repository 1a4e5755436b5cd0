/*
 * Sends one policy text as a small state machine: each timeSlice() runs the function m_state
 * points to, and that function picks the next one. state_Prepare fetches the text and queues it
 * through sendMessageAndClose, which waits until the socket can be written. state_Send then runs
 * until the text is out and moves on to m_nextState, by then state_Close, which ends the run.
 */
#include "listener/protocol_FlashPolicyServer.h"

#include <climits>

#include "config/config.h"
#include "config/responseTexts.h"
#include "runtime/logger.h"
#include "net/bandwidth.h"

protocol_FlashPolicyServer::protocol_FlashPolicyServer(socketHandle socket, const std::string &hostName,
                                                       const std::string &address,
                                                       int /*port: the policy text is the same on every port*/)
    : m_socket(std::move(socket)), m_hostName(hostName), m_address(address), m_logPrefix(dstLogString(hostName)),
      m_lastActivity(::time(nullptr)), m_state(&protocol_FlashPolicyServer::state_Prepare),
      m_nextState(&protocol_FlashPolicyServer::state_Close) {
    debugLine(m_logPrefix);
}

protocol_FlashPolicyServer::~protocol_FlashPolicyServer() { debugLine("~protocol_FlashPolicyServer"); }

void protocol_FlashPolicyServer::debugLine(const std::string &text) const {
    if (gConfig.flashpolicyserverdebug())
        BRQ_logger::logger::log(BRQ_logger::makeDebugMessage(text));
}

timeSliceResult protocol_FlashPolicyServer::timeSlice() {
    debugLine("timeSlice");
    return (this->*m_state)();
}

timeSliceResult protocol_FlashPolicyServer::state_Prepare() {
    debugLine("state_Prepare");
    return sendPolicyText();
}

timeSliceResult protocol_FlashPolicyServer::sendPolicyText() {
    // With no policy configured the peer gets the not-found answer rather than an empty one.
    const std::string policy = gConfig.getCrossDomainPolicy();
    return sendMessageAndClose(policy.empty() ? std::string(responseTexts::notFoundResponse) : policy);
}

timeSliceResult protocol_FlashPolicyServer::sendMessageAndClose(const std::string &text) {
    m_outText = text;
    // Points into m_outText, so that string must stay unchanged until state_Send is through.
    m_outPos = m_outText.data();
    m_outRemaining =
        m_outText.size() > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(m_outText.size());
    // Counted in full when queued, even if the peer leaves before the end.
    bandwidth::add(bandwidth::flashPolicySent, m_outText.size());
    m_state = &protocol_FlashPolicyServer::state_Send;
    m_nextState = &protocol_FlashPolicyServer::state_Close;
    return timeSliceResult::waitWrite(m_socket.get(), currentSocketIOSettings().inactivityTimeout);
}

timeSliceResult protocol_FlashPolicyServer::state_Send() {
    debugLine("state_Send");
    timeSliceResult wait;
    // While text is left, m_state stays as it is, so the next slice resumes here.
    if (!sendRestOrWait(m_socket.get(), m_outPos, m_outRemaining, m_lastActivity, m_logPrefix, wait))
        return wait;
    m_state = m_nextState;
    return timeSliceResult::again();
}

timeSliceResult protocol_FlashPolicyServer::state_Close() {
    debugLine("state_Close");
    return timeSliceResult::finished();
}
