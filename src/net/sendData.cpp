#include "net/sendData.h"

#include <cerrno>
#include <sys/socket.h>

#include "config/config.h"
#include "net/socketIO.h"
#include "util/stringUtil.h"

namespace {

// Read once per call: every connection uses stream 1's inactivity limit, whatever stream it serves.
struct sendSettings {
    int inactivityTimeout;
    bool debug;
};

sendSettings currentSettings() { return {gConfig.streamAutoDumpTime(1), gConfig.microserverdebug()}; }

bool isPeerGone(int code) { return code == EPIPE || code == ECONNABORTED || code == ECONNRESET; }

// Failure texts are built only with the debug setting on; otherwise the runner drops the connection silently.
[[noreturn]] void failSend(const sendSettings &settings, const std::string &logPrefix, const std::string &reason) {
    throwRuntimeError(settings.debug ? logPrefix + reason : std::string());
}

// One body for both byte types, so the position is advanced in place even when a failure is thrown.
template <class Byte>
int sendRest(socketOps::tSOCKET s, const Byte *&data, int &count, time_t &lastActivity, const std::string &logPrefix) {
    if (count <= 0) {
        return 0;
    }
    const sendSettings settings = currentSettings();
    const int timeout = settings.inactivityTimeout;
    const time_t now = ::time(nullptr);
    if (timeout > 0 && now - lastActivity >= timeout) {
        failSend(settings, logPrefix,
                 "Timeout waiting to send data (" + std::to_string(now) + " " + std::to_string(lastActivity) + " [" +
                     std::to_string(now - lastActivity) + "] )");
    }
    while (count > 0) {
        const ssize_t sent = ::send(s, data, static_cast<size_t>(count), MSG_NOSIGNAL);
        if (sent == 0) {
            failSend(settings, logPrefix, "Remote socket closed while sending data");
        }
        if (sent < 0) {
            const int code = socketOps::errCode();
            if (code == EAGAIN || code == EWOULDBLOCK) {
                // Without a timeout there is still something to wait for: 0 would read as "all sent".
                return timeout > 0 ? static_cast<int>(lastActivity + timeout - now) : untimedSendWaitSeconds;
            }
            if (isPeerGone(code)) {
                throwRuntimeError(std::string());
            }
            failSend(settings, logPrefix, "Socket error while waiting to send data. " + socketErrorString(code));
        }
        if (sent > count) {
            failSend(settings, logPrefix, "Impossible socket error. Sent more than requested.");
        }
        data += sent;
        count -= static_cast<int>(sent);
        lastActivity = ::time(nullptr);
    }
    return 0;
}

} // namespace

int sendDataBuffer(socketOps::tSOCKET s, const uint8_t *&data, int &count, time_t &lastActivity,
                   const std::string &logPrefix) {
    return sendRest(s, data, count, lastActivity, logPrefix);
}

int sendDataBuffer(socketOps::tSOCKET s, const char *&data, int &count, time_t &lastActivity,
                   const std::string &logPrefix) {
    return sendRest(s, data, count, lastActivity, logPrefix);
}
