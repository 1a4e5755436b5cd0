/*
 * Wraps the IPv4 socket and resolver calls so that callers deal in dotted text, host-order ports
 * and either errno or exceptions. Addresses go into the system's form through makeAddress and come
 * back through readAddress, while both forward lookups share resolveFirst. Many throwing forms
 * call a plain one and turn its failure into text through fail. Errors travel in errno, so it has
 * to be read before another call can overwrite it. A non-blocking client calls connect, repeats
 * connectProbe until it stops returning 1, then sends through sendBuffer, whose record carries the
 * progress between calls.
 */
#include "util/socketOps.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// strerror_r comes in a GNU and an XSI form; these two overloads take whichever the library provides.
[[maybe_unused]] const char *errorText(int result, const char *buffer) { return result == 0 ? buffer : nullptr; }
// The GNU form may return a fixed string and leave the buffer untouched, so the returned pointer
// is the text to use.
[[maybe_unused]] const char *errorText(const char *result, const char *) { return result; }

// Empty text becomes INADDR_ANY, which suits a bind; connect replaces it afterwards. inet_addr
// yields INADDR_NONE for text it cannot parse, so a bad address shows up only when the system call
// is made.
sockaddr_in makeAddress(const std::string &address, int port) {
    sockaddr_in sin;
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    sin.sin_addr.s_addr = address.empty() ? htonl(INADDR_ANY) : inet_addr(address.c_str());
    return sin;
}

void readAddress(const sockaddr_in &sin, std::string &address, int &port) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &sin.sin_addr, text, sizeof(text));
    address = text;
    port = ntohs(sin.sin_port);
}

[[noreturn]] void fail(const std::string &text) { throw std::runtime_error(text); }

// Port 0 means no service: the empty text makes resolveFirst hand a null service to getaddrinfo.
std::string portText(int port) { return port ? std::to_string(port) : std::string(); }

// Outcomes of a non-blocking accept that only mean "try again later".
bool isRetryableAcceptError(int code) {
    return code == EAGAIN || code == EWOULDBLOCK || code == ECONNABORTED || code == EPROTO || code == EINTR ||
           code == EMFILE;
}

// First IPv4 result of a forward lookup; status as getaddrinfo gives it.
int resolveFirst(const std::string &hostName, int port, std::string &address) {
    addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    // Restricting the lookup to IPv4 is what makes the cast to sockaddr_in below valid.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_CANONNAME;
    const std::string service = portText(port);
    addrinfo *results = nullptr;
    int status = ::getaddrinfo(hostName.c_str(), service.empty() ? nullptr : service.c_str(), &hints, &results);
    if (status == 0) {
        int ignoredPort = 0;
        // Cleared only after a successful lookup; on failure the caller's address keeps its old
        // value and no result list is freed.
        address.clear();
        if (results && results->ai_addr) {
            readAddress(*reinterpret_cast<const sockaddr_in *>(results->ai_addr), address, ignoredPort);
        }
        ::freeaddrinfo(results);
    }
    return status;
}

} // namespace

namespace socketOps {

std::string endpoint::toString() const { return m_address + ":" + std::to_string(m_port); }

int errCode() { return errno; }

// Works with either strerror_r form through errorText; a null or empty text falls back to the
// number, so the result is never empty.
std::string errMsg(int code) {
    char buffer[256] = {};
    const char *text = errorText(strerror_r(code, buffer, sizeof(buffer)), buffer);
    if (text == nullptr || *text == '\0') {
        return "error code " + std::to_string(code);
    }
    return text;
}

std::string lastErrMsg() { return errMsg(errCode()); }

tSOCKET createTCPSocketTHROW() {
    tSOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s == cINVALID_SOCKET) {
        fail("socketOps::createTCPSocketTHROW() - Could not create socket because " + lastErrMsg());
    }
    return s;
}

int setNonblock(tSOCKET s, bool on) {
    int flags = ::fcntl(s, F_GETFL, 0);
    if (flags == -1) {
        return -1;
    }
    // The flags read above are kept and only O_NONBLOCK changes; writing the bit alone would clear
    // the descriptor's other status flags.
    flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return ::fcntl(s, F_SETFL, flags) == -1 ? -1 : 0;
}

int setNonblockTHROW(tSOCKET s, bool on) {
    if (setNonblock(s, on) == -1) {
        fail("socketOps::setNonblockTHROW() - Could not get socket flags because " + lastErrMsg());
    }
    return 0;
}

// The result is that of close alone. shutdown fails on a socket that is not connected, and this is
// ignored so that the descriptor is still closed.
int closeTCPSocket(tSOCKET s) {
    ::shutdown(s, SHUT_RDWR);
    return ::close(s);
}

// Takes the socket by reference so that a repeated call returns -1 instead of closing a descriptor
// number the system may have given out again.
int forgetTCPSocket(tSOCKET &s) {
    if (s == cINVALID_SOCKET) {
        return -1;
    }
    int result = closeTCPSocket(s);
    // Reset even when close reports an error, so the old number is not used again.
    s = cINVALID_SOCKET;
    return result;
}

int bindTHROW(tSOCKET s, int port, const std::string &address) {
    sockaddr_in sin = makeAddress(address, port);
    if (::bind(s, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) == -1) {
        // Fetched before the message is put together, because the string work could change errno.
        const std::string reason = lastErrMsg();
        fail("Could not bind to " + (address.empty() ? std::string() : address + ":") + std::to_string(port) +
             " because " + reason);
    }
    return 0;
}

int bindEndpointTHROW(tSOCKET s, const endpoint &where) {
    sockaddr_in sin = makeAddress(where.m_address, where.m_port);
    if (::bind(s, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) == -1) {
        const std::string reason = lastErrMsg();
        fail("Could not bind to " + where.toString() + " because " + reason);
    }
    return 0;
}

int listenTHROW(tSOCKET s, int backlog) {
    if (::listen(s, backlog) == -1) {
        fail("Could not call listen() on socket because " + lastErrMsg());
    }
    return 0;
}

// Writes address and port only when a connection was accepted; on -1 or a throw they keep their
// earlier values.
tSOCKET acceptTHROW(tSOCKET s, std::string &address, int &port, bool nonBlocking) {
    sockaddr_in sin;
    socklen_t length = sizeof(sin);
    tSOCKET accepted = ::accept(s, reinterpret_cast<sockaddr *>(&sin), &length);
    if (accepted != cINVALID_SOCKET) {
        readAddress(sin, address, port);
        return accepted;
    }
    // Saved at once so that the retry test and the message judge the same error.
    const int code = errCode();
    // For a blocking listener every failure throws, including the codes that count as retryable
    // below.
    if (!nonBlocking) {
        fail(errMsg(code));
    }
    if (isRetryableAcceptError(code)) {
        return cINVALID_SOCKET;
    }
    fail("Could not call accept() on socket because " + errMsg(code));
}

tSOCKET acceptEndpointTHROW(tSOCKET s, endpoint &peer, bool nonBlocking) {
    return acceptTHROW(s, peer.m_address, peer.m_port, nonBlocking);
}

// The form without exceptions: on cINVALID_SOCKET peer is unchanged and errno tells the caller
// why.
tSOCKET acceptEndpoint(tSOCKET s, endpoint &peer) {
    sockaddr_in sin;
    socklen_t length = sizeof(sin);
    tSOCKET accepted = ::accept(s, reinterpret_cast<sockaddr *>(&sin), &length);
    if (accepted != cINVALID_SOCKET) {
        readAddress(sin, peer.m_address, peer.m_port);
    }
    return accepted;
}

// After a bind to port 0 this is how to learn which port the system chose.
int getsocknameTHROW(tSOCKET s, std::string &address, int &port) {
    sockaddr_in sin;
    socklen_t length = sizeof(sin);
    if (::getsockname(s, reinterpret_cast<sockaddr *>(&sin), &length) == -1) {
        fail(lastErrMsg());
    }
    readAddress(sin, address, port);
    return 0;
}

int getsocknameEndpointTHROW(tSOCKET s, endpoint &local) { return getsocknameTHROW(s, local.m_address, local.m_port); }

// On a non-blocking socket -1 with errno EINPROGRESS means the attempt has started; connectProbe
// then reports how it ends.
int connect(tSOCKET s, const std::string &address, int port) {
    sockaddr_in sin = makeAddress(address, port);
    if (address.empty()) {
        sin.sin_addr.s_addr = INADDR_NONE; // an empty text is no address to connect to
    }
    return ::connect(s, reinterpret_cast<sockaddr *>(&sin), sizeof(sin));
}

// Any -1 from connect throws, EINPROGRESS included, so a connect that is to be polled goes through
// the plain form.
int connectTHROW(tSOCKET s, const std::string &address, int port) {
    if (connect(s, address, port) == -1) {
        const std::string reason = lastErrMsg();
        fail("Could not connect to " + address + ":" + std::to_string(port) + " because " + reason);
    }
    return 0;
}

int connectEndpointTHROW(tSOCKET s, const endpoint &where) { return connectTHROW(s, where.m_address, where.m_port); }

int connectProbe(tSOCKET s, std::string &errorText) {
    try {
        // poll rather than select: descriptors of any number are fine. POLLPRI stands for select's exception set;
        // a refused connect shows up as readable/writable with a pending error, as it does for select.
        pollfd watched = {s, POLLIN | POLLOUT | POLLPRI, 0};
        // A timeout of 0 returns at once; a result of 0 means no event yet, so the connect is
        // still under way.
        int ready = ::poll(&watched, 1, 0);
        if (ready == 0) {
            return 1;
        }
        if (ready < 0) {
            errorText = lastErrMsg();
            return 0;
        }
        // POLLNVAL marks a descriptor that is not open, for which getsockopt would have no connect
        // result to give.
        if (watched.revents & (POLLPRI | POLLNVAL)) {
            errorText = "Connection failure.";
            return 0;
        }
        if (watched.revents & (POLLIN | POLLOUT | POLLERR | POLLHUP)) {
            int pending = 0;
            socklen_t length = sizeof(pending);
            // Being writable does not prove success, so SO_ERROR decides. Reading it also clears
            // the pending error, so the outcome must be taken from this call and not from a second
            // probe.
            if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &pending, &length) == -1) {
                errorText = lastErrMsg();
                return 0;
            }
            if (pending == 0) {
                return 2;
            }
            errorText = errMsg(pending);
            return 0;
        }
    } catch (...) {
        // Only the building of a text can throw; fall through to the generic answer.
    }
    // Reached when poll reported none of the tested events or when building a text threw.
    errorText = "Impossible connection failure.";
    return 0;
}

int getpeername(tSOCKET s, std::string &address, int &port) {
    address.clear();
    port = 0;
    sockaddr_in sin;
    socklen_t length = sizeof(sin);
    if (::getpeername(s, reinterpret_cast<sockaddr *>(&sin), &length) == -1) {
        return -1;
    }
    readAddress(sin, address, port);
    return 0;
}

int getpeernameTHROW(tSOCKET s, std::string &address, int &port) {
    if (getpeername(s, address, port) == -1) {
        fail(lastErrMsg());
    }
    return 0;
}

int getpeernameEndpointTHROW(tSOCKET s, endpoint &peer) { return getpeernameTHROW(s, peer.m_address, peer.m_port); }

std::string hostNameToAddress(const std::string &hostName, int port) {
    std::string address;
    if (resolveFirst(hostName, port, address) != 0 || address.compare(0, 2, "0.") == 0) {
        return std::string();
    }
    return address;
}

std::string hostNameToAddressTHROW(const std::string &hostName, int port) {
    std::string address;
    int status = resolveFirst(hostName, port, address);
    if (status != 0) {
        fail(gai_strerror(status));
    }
    // A lookup can succeed and still leave the address empty, so this is tested apart from the
    // status.
    if (address.empty() || address.compare(0, 2, "0.") == 0) {
        fail("No usable address for " + hostName);
    }
    return address;
}

// Parses the address with getaddrinfo, then asks getnameinfo for the name. If the first step
// fails, name is left as it was; if the second fails, it is emptied.
int addressToHostName(const std::string &address, int port, std::string &name) {
    const std::string service = std::to_string(port);
    addrinfo *results = nullptr;
    int status = ::getaddrinfo(address.c_str(), service.c_str(), nullptr, &results);
    if (status != 0) {
        return status;
    }
    char host[1025] = {};
    // With flags 0 an address that has no name comes back as its numeric text with status 0, so
    // success does not prove that a name exists. The last byte of the zeroed buffer stays out of
    // reach as terminator.
    status = ::getnameinfo(results->ai_addr, results->ai_addrlen, host, sizeof(host) - 1, nullptr, 0, 0);
    ::freeaddrinfo(results);
    name = status == 0 ? std::string(host) : std::string();
    return status;
}

int addressToHostNameTHROW(const std::string &address, int port, std::string &name) {
    int status = addressToHostName(address, port, name);
    if (status != 0) {
        fail(gai_strerror(status));
    }
    return 0;
}

int addressToHostNameEndpoint(const endpoint &where, std::string &name) {
    return addressToHostName(where.m_address, where.m_port, name);
}

int addressToHostNameEndpointTHROW(const endpoint &where, std::string &name) {
    return addressToHostNameTHROW(where.m_address, where.m_port, name);
}

// m_sent survives between calls: if 6 of 10 bytes go out before the socket would block, the result
// is 0 and the next call starts at byte 6. An empty or finished record gives 1 without a system
// call.
int sendBuffer(tSOCKET s, sendBufferRecord &buffer) {
    while (buffer.m_sent < buffer.m_data.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
        // SIGPIPE could end the process.
        ssize_t sent =
            ::send(s, buffer.m_data.data() + buffer.m_sent, buffer.m_data.size() - buffer.m_sent, MSG_NOSIGNAL);
        if (sent < 0) {
            const int code = errCode();
            if (code == EAGAIN || code == EWOULDBLOCK) {
                return 0;
            }
            fail("Socket error " + std::to_string(code));
        }
        if (sent == 0) {
            fail("Connection closed by peer");
        }
        buffer.m_sent += static_cast<size_t>(sent);
    }
    return 1;
}

// POLLHUP and POLLERR are reported without being requested, so only POLLRDHUP is asked for. No
// event, or a failing poll, gives false.
bool peerHasShutDown(tSOCKET s) {
    pollfd p{s, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

} // namespace socketOps
