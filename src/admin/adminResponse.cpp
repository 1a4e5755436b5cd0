#include "admin/adminResponse.h"

#include <cstdio>

#include "admin/protocol_admincgi.h"
#include "listener/responseTexts.h"
#include "stream/bandwidth.h"
#include "util/gzip.h"

namespace adminResponse {

const char unauthorizedBody[] = "<html><head>Unauthorized<title>Corvalune Administrator</title></head></html>";
const char invalidResourceBody[] =
    "<html><head><title>Corvalune Server</title></head><body>Invalid resource</body></html>";
const char titleUpdatedResponse[] = "HTTP/1.0 200 OK\r\nContent-Length:0\r\nConnection:close\r\n\r\n";

std::string unauthorizedAnswer() { return std::string(responseTexts::adminUnauthorizedHead) + unauthorizedBody; }

std::string invalidResourceAnswer() { return std::string(responseTexts::htmlOkHead) + invalidResourceBody; }

std::string frame(const std::string &head, std::string body, bool acceptsGzip) {
    std::string answer = head;
    if (acceptsGzip && gzipCompress(body)) {
        answer += "Content-Encoding:gzip\r\n";
    }
    answer += "Content-Length:" + std::to_string(body.size()) + "\r\n\r\n";
    return answer + body;
}

std::string intText(int value) { return std::to_string(value); }

std::string hexText(unsigned long value) {
    char text[2 * sizeof(value) + 1];
    std::snprintf(text, sizeof(text), "%lx", value);
    return text;
}

std::string boolText(bool value) { return value ? "1" : "0"; }

std::string elementAt(const std::vector<std::string> &list, std::size_t i) {
    return i < list.size() ? list[i] : std::string();
}

} // namespace adminResponse

// ---- The send states of protocol_admincgi.

timeSliceResult protocol_admincgi::sendBuffer(const std::string &answer) {
    m_outBuffer = answer;
    m_sendCursor = m_outBuffer.data();
    m_sendRemaining = static_cast<int>(m_outBuffer.size());
    bandwidth::add(bandwidth::privatePages, m_outBuffer.size());
    m_state = &protocol_admincgi::state_Send;
    m_nextState = &protocol_admincgi::state_Close;
    timeSliceResult result;
    result.writeSet.insert(m_socket.get());
    return result;
}

timeSliceResult protocol_admincgi::state_Send() {
    timeSliceResult wait;
    if (!sendRestOrWait(m_socket.get(), m_sendCursor, m_sendRemaining, m_startTime, m_logPrefix, wait)) {
        return wait;
    }
    m_state = m_nextState;
    return timeSliceResult::again();
}

timeSliceResult protocol_admincgi::state_Close() { return timeSliceResult::finished(); }
