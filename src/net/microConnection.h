#pragma once
// The first-request reader: collects the first bytes of a new connection one at a time (never past the end of
// the first request, so the engine reads the rest itself) and hands the socket to the engine that the request
// and the port's accept flags choose (through the registered engine factories), or closes it without a word.
// Ownership: owns the accepted socket until it is handed over; every path closes it exactly once.
// Thread-safety: runs on its runner thread only.

#include <chrono>
#include <ctime>
#include <memory>
#include <string>

#include "net/engineFactories.h"
#include "net/hostResolver.h"
#include "net/runnable.h"
#include "net/socketIO.h"

// The decision on the bytes received so far (called after every byte): pure, for any buffer and accept flags.
// A buffer that begins as a cipher request does waits for its whole frame, even when a byte of its length or
// payload is a line feed; a line counts only once its "\n" has arrived.
firstRequestKind judgeFirstRequest(const std::string &buffer, unsigned acceptFlags);

class microConnection : public runnable {
public:
    // hostLookup: the peer's reverse look-up when name look-ups are on; its name replaces hostName once it has
    // come, and the hand-over waits for it at most a couple of seconds (for an engine that goes on reading the head,
    // never past the head's deadline). streamsOwnPort: as the listening socket's.
    microConnection(socketHandle socket, const std::string &hostName, const std::string &address, int peerPort,
                    int listeningPort, unsigned acceptFlags,
                    std::shared_ptr<const hostResolver::answer> hostLookup = nullptr, bool streamsOwnPort = false);
    ~microConnection() override;

    timeSliceResult timeSlice() override;
    std::string name() const override { return "microConnection"; }

private:
    // Reads and judges what is waiting; returns the kind decided, or incomplete with `wait` filled.
    firstRequestKind readFirstRequest(timeSliceResult &wait);
    // Throws the connection text (logPrefix + text with microserverdebug on, empty otherwise).
    [[noreturn]] void failConnection(bool debug, const std::string &text) const;
    // Ends a connection silent for the inactivity limit or longer (whole seconds).
    void checkInactivity(const socketIOSettings &settings, time_t now) const;
    void handOver(firstRequestKind kind);
    // Whether the hand-over still waits for the reverse look-up (taking its name once it has come).
    bool waitingForHostName();

    std::string m_hostName;
    std::string m_address;
    int m_peerPort;
    socketHandle m_socket;
    std::string m_buffer;
    time_t m_lastActivity;
    time_t m_headDeadline; // the whole first request by then, from the accept
    std::string m_logPrefix;
    int m_listeningPort;
    unsigned m_acceptFlags;
    bool m_streamsOwnPort;
    std::shared_ptr<const hostResolver::answer> m_hostLookup;
    std::chrono::steady_clock::time_point m_lookupDeadline;
    firstRequestKind m_decided = firstRequestKind::incomplete;
};
