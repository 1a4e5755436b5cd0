#pragma once

// Thin wrappers over the IPv4 TCP socket calls. Plain forms return -1 and leave errno; forms ending in THROW throw
// std::runtime_error whose text ends with the system's error text. Addresses are dotted quads, ports host order.
// Thread-safety: no state and no locks; safe on any thread.

#include <cstddef>
#include <string>

namespace socketOps {

typedef int tSOCKET;
constexpr tSOCKET cINVALID_SOCKET = -1;

struct endpoint {
    std::string m_address; // dotted quad; empty means any address for a bind
    int m_port = 0;

    endpoint() = default;
    endpoint(const std::string &address, int port) : m_address(address), m_port(port) {}
    // address + ":" + port, e.g. "10.0.0.1:8000".
    std::string toString() const;
};

// Error texts.
int errCode();
// strerror text of code; "error code " + code when the system has none.
std::string errMsg(int code);
std::string lastErrMsg();

// Creating, configuring and closing.
tSOCKET createTCPSocketTHROW();
int setNonblock(tSOCKET s, bool on);
int setNonblockTHROW(tSOCKET s, bool on);
// Shuts down both directions, then closes.
int closeTCPSocket(tSOCKET s);
// Closes a valid socket and sets it to cINVALID_SOCKET; -1 when it was already invalid.
int forgetTCPSocket(tSOCKET &s);

// Server side.
// An empty address binds to any address; other texts must be dotted quads (names are not resolved).
int bindTHROW(tSOCKET s, int port, const std::string &address);
int bindEndpointTHROW(tSOCKET s, const endpoint &where);
int listenTHROW(tSOCKET s, int backlog);
// With nonBlocking set, would-block, aborted, protocol error, interrupted and out-of-descriptors give -1 without a
// throw, so the listening socket just tries again later.
tSOCKET acceptTHROW(tSOCKET s, std::string &address, int &port, bool nonBlocking);
tSOCKET acceptEndpointTHROW(tSOCKET s, endpoint &peer, bool nonBlocking);
tSOCKET acceptEndpoint(tSOCKET s, endpoint &peer);
int getsocknameTHROW(tSOCKET s, std::string &address, int &port);
int getsocknameEndpointTHROW(tSOCKET s, endpoint &local);

// Client side.
// A text that is not a dotted quad becomes 255.255.255.255: callers resolve names first.
int connect(tSOCKET s, const std::string &address, int port);
int connectTHROW(tSOCKET s, const std::string &address, int port);
int connectEndpointTHROW(tSOCKET s, const endpoint &where);
// Checks a connect in progress without waiting: 0 failed (errorText set), 1 still connecting, 2 connected.
// Works for any descriptor number.
int connectProbe(tSOCKET s, std::string &errorText);

// Addresses and names.
// Clears address and port first; 0 or -1.
int getpeername(tSOCKET s, std::string &address, int &port);
int getpeernameTHROW(tSOCKET s, std::string &address, int &port);
int getpeernameEndpointTHROW(tSOCKET s, endpoint &peer);
// Dotted address of the first IPv4 result, empty when the lookup fails or yields an address starting with "0.".
std::string hostNameToAddress(const std::string &hostName, int port = 0);
std::string hostNameToAddressTHROW(const std::string &hostName, int port = 0);
// Reverse lookup into name; returns the resolver's status, 0 for success.
int addressToHostName(const std::string &address, int port, std::string &name);
int addressToHostNameTHROW(const std::string &address, int port, std::string &name);
int addressToHostNameEndpoint(const endpoint &where, std::string &name);
int addressToHostNameEndpointTHROW(const endpoint &where, std::string &name);

// Bytes to send and how many of them are already out.
struct sendBufferRecord {
    std::string m_data;
    size_t m_sent = 0;
};
// Sends the unsent tail: 1 once everything is out, 0 when the socket would block. Throws "Socket error " + errno
// or "Connection closed by peer".
int sendBuffer(tSOCKET s, sendBufferRecord &buffer);

// Looks without waiting: true when the peer has shut down its sending side, hung up or failed (a peer that sends no
// more has ended, whatever it still reads).
bool peerHasShutDown(tSOCKET s);

} // namespace socketOps
