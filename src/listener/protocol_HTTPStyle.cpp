#include "listener/protocol_HTTPStyle.h"

#include <climits>
#include <stdexcept>

#include "config/config.h"
#include "net/bandwidth.h"
#include "runtime/logger.h"
#include "util/stringUtil.h"

protocol_HTTPStyle::protocol_HTTPStyle(socketHandle socket, const std::string &hostName, const std::string &address,
                                       int port, const std::string &requestLine, unsigned acceptFlags, bool post,
                                       time_t headDeadline)
    : m_socket(std::move(socket)), m_hostName(hostName), m_address(address), m_port(port),
      m_logPrefix(dstLogString(hostName)), m_requestLine(stripWhitespace(requestLine)), m_postState(post ? 1 : 0),
      m_acceptFlags(acceptFlags), m_lastActivity(::time(nullptr)), m_headDeadline(headDeadline),
      m_state(&protocol_HTTPStyle::state_Initial), m_nextState(&protocol_HTTPStyle::state_Initial) {}

protocol_HTTPStyle::~protocol_HTTPStyle() = default;

timeSliceResult protocol_HTTPStyle::timeSlice() { return (this->*m_state)(); }

bool protocol_HTTPStyle::debug() const { return gConfig.httpstyledebug(); }

// The head's lines are read before its deadline is looked at: a head that has come in time is answered even when
// the hand-over itself came at the deadline; one that must still be waited for is cut there, and so is one whose
// lines keep coming past the deadline's second.
timeSliceResult protocol_HTTPStyle::state_Initial() {
    m_state = &protocol_HTTPStyle::state_GetLine;
    m_nextState = &protocol_HTTPStyle::state_GetHeaders;
    return timeSliceResult::again();
}

timeSliceResult protocol_HTTPStyle::state_GetLine() {
    const int seconds = getLineWithTimeout(m_socket.get(), m_line, m_lastActivity, m_logPrefix);
    if (seconds == 0 || (m_postState == 2 && bodyComplete())) {
        m_state = m_nextState;
        return timeSliceResult::again();
    }
    // With a timeout, so that a client that never sends its headers is still dropped on an idle server.
    return timeSliceResult::waitRead(m_socket.get(), secondsWithinHead(m_headDeadline, seconds, m_logPrefix));
}

// A header line is only complete with its line feed (a line split over two packets stays one line); a body often
// comes without one, so it is complete once Content-Length bytes are in, or, without that header, once something
// arrived and no more is ready.
bool protocol_HTTPStyle::bodyComplete() const {
    const auto length = m_request.headers.find("content-length");
    if (length == m_request.headers.end()) {
        return !m_line.empty();
    }
    const int expected = stringUtil::stoi(length->second);
    return expected <= 0 || m_line.size() >= static_cast<std::size_t>(expected);
}

void protocol_HTTPStyle::checkHeaderLineCount() const {
    // Distinct keys count (a repeated key only replaces its value, and the head's deadline ends an endless head);
    // so do continuation lines, each of which makes a stored value longer, so the head stays bounded.
    if (m_request.headers.size() + m_continuationLines >= gConfig.maxheaderlinecount()) {
        throw std::runtime_error(m_logPrefix + "Max HTTP header lines exceeded");
    }
}

timeSliceResult protocol_HTTPStyle::state_GetHeaders() {
    m_lastActivity = ::time(nullptr);
    checkHeaderLineCount();
    if (m_postState == 1 && (m_line == "\n" || m_line == "\r" || m_line == "\r\n")) {
        m_postState = 2;
        m_line.clear();
        // An announced empty body leaves nothing to wait for.
        return bodyComplete() ? dispatch() : nextLine();
    }
    if (m_postState == 2) {
        m_request.postBody = m_line;
        m_line.clear();
        return dispatch();
    }
    const std::string line = stripWhitespace(m_line);
    if (line.empty()) {
        return dispatch();
    }
    storeHeaderLine(line);
    return nextLine();
}

timeSliceResult protocol_HTTPStyle::dispatch() {
    m_state = &protocol_HTTPStyle::state_DetermineAction;
    return timeSliceResult::again();
}

void protocol_HTTPStyle::storeHeaderLine(const std::string &line) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos && m_postState == 0 && !m_lastKey.empty()) {
        ++m_continuationLines;
        if (debug()) {
            BRQ_logger::logger::log(BRQ_logger::makeDebugMessage(
                m_logPrefix + "Appending HTTP header string to previous key [" + httpRequest::logSafeText(line) + "]"));
        }
        m_request.headers[stringUtil::toLower(m_lastKey)] += line;
        return;
    }
    if (colon == std::string::npos && debug()) {
        BRQ_logger::logger::log(BRQ_logger::makeDebugMessage(m_logPrefix + "Bad HTTP header string [" +
                                                             httpRequest::logSafeText(line) + "]"));
    }
    const std::string key = colon == std::string::npos ? line : stripWhitespace(line.substr(0, colon));
    const std::string value = colon == std::string::npos ? line : stripWhitespace(line.substr(colon + 1));
    m_lastKey = key;
    if (key.empty()) {
        throw std::runtime_error(m_logPrefix + "Connection rejected. Bad HTTP header string [" +
                                 httpRequest::logSafeText(line) + "]");
    }
    m_request.headers[stringUtil::toLower(key)] = value;
}

// A wait per line gives the runner back to the others, and the deadline is looked at per line: a peer whose lines
// never stop coming would otherwise never meet it. A line read in the deadline's own second is still taken, as the
// hand-over may come at the deadline with the whole head there; a wait from that second ends a second later, and
// a head still missing then is cut by the read that follows.
timeSliceResult protocol_HTTPStyle::nextLine() {
    m_nextState = &protocol_HTTPStyle::state_GetHeaders;
    m_state = &protocol_HTTPStyle::state_GetLine;
    m_line.clear();
    const int seconds = ::time(nullptr) == m_headDeadline ? 1 : secondsWithinHead(m_headDeadline, 0, m_logPrefix);
    return timeSliceResult::waitRead(m_socket.get(), seconds);
}

timeSliceResult protocol_HTTPStyle::sendMessageAndClose(const std::string &text) {
    m_outText = text;
    m_outPos = m_outText.data();
    m_outRemaining =
        m_outText.size() > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(m_outText.size());
    bandwidth::add(bandwidth::publicPages, m_outText.size());
    m_state = &protocol_HTTPStyle::state_Send;
    m_nextState = &protocol_HTTPStyle::state_Close;
    return timeSliceResult::waitWrite(m_socket.get(), currentSocketIOSettings().inactivityTimeout);
}

timeSliceResult protocol_HTTPStyle::state_Send() {
    timeSliceResult wait;
    if (!sendRestOrWait(m_socket.get(), m_outPos, m_outRemaining, m_lastActivity, m_logPrefix, wait)) {
        return wait;
    }
    m_state = m_nextState;
    return timeSliceResult::again();
}

timeSliceResult protocol_HTTPStyle::state_Close() { return timeSliceResult::finished(); }

timeSliceResult protocol_HTTPStyle::refuseAfterPause() { return holdThenSend(requestDispatch::forbiddenResponse); }

bool protocol_HTTPStyle::noteRefusal(const std::string &prefix, const std::string &reason,
                                     refusalMemory::lineMaker level, bool alwaysHold) {
    return m_hold.note({m_address, prefix, level, alwaysHold, reason, 0});
}

timeSliceResult protocol_HTTPStyle::holdThenSend(const std::string &text) {
    m_heldText = text;
    m_state = &protocol_HTTPStyle::state_HoldAnswer;
    return state_HoldAnswer();
}

// A timed wait on no socket: the runner keeps serving everybody else meanwhile.
timeSliceResult protocol_HTTPStyle::state_HoldAnswer() {
    timeSliceResult wait;
    if (!m_hold.ready(wait, m_lastActivity)) {
        return wait;
    }
    return sendMessageAndClose(m_heldText);
}
