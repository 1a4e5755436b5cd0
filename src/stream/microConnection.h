#pragma once
// The first-request reader: collects the first bytes of a new connection one at a time (never past the end of
// the first request, so the engine reads the rest itself) and hands the socket to the engine that the request
// and the port's accept flags choose, or closes it without a word.
// Ownership: owns the accepted socket until it is handed over; every path closes it exactly once.
// Thread-safety: runs on its runner thread only.

#include <ctime>
#include <memory>
#include <string>

#include "stream/runnable.h"
#include "stream/socketIO.h"

// Which engine a first request goes to.
enum class firstRequestKind {
    incomplete,    // wait for more bytes
    v2Source,      // a complete Tessaran cipher request
    httpFrontDoor, // a "GET " or "POST " line
    v1Source,      // any other line: the v1 source password
    flashPolicy,   // "<policy-file-request/>"
    refused,       // a kind the port does not take: close silently
};

// The decision on the bytes received so far (called after every byte): pure, for any buffer and accept flags.
// A buffer that begins as a cipher request does waits for its whole frame, even when a byte of its length or
// payload is a line feed; a line counts only once its "\n" has arrived.
firstRequestKind judgeFirstRequest(const std::string &buffer, unsigned acceptFlags);

class microConnection : public runnable {
public:
    microConnection(socketHandle socket, const std::string &hostName, const std::string &address, int peerPort,
                    int listeningPort, unsigned acceptFlags);
    ~microConnection() override;

    timeSliceResult timeSlice() override;
    std::string name() const override { return "microConnection"; }

private:
    // The engine for a decided kind, taking the socket (left invalid when taken). Null for a kind that nobody
    // serves here; the caller then closes the connection. An engine takes the socket as a socketHandle (by value
    // or rvalue), so a constructor that throws still closes it exactly once.
    std::unique_ptr<runnable> makeEngine(firstRequestKind kind, socketHandle &socket);
    // Reads and judges what is waiting; returns the kind decided, or incomplete with `wait` filled.
    firstRequestKind readFirstRequest(timeSliceResult &wait);
    // Throws the connection text (logPrefix + text with microserverdebug on, empty otherwise).
    [[noreturn]] void failConnection(bool debug, const std::string &text) const;
    void handOver(firstRequestKind kind);
    // What the engines are given: the line with white space removed at both ends (the HTTP request line, or the
    // v1 source password without its "\r\n"), and whether it is a POST. The v2 source gets m_buffer whole.
    std::string trimmedLine() const;
    bool isPostRequest() const;

    std::string m_hostName;
    std::string m_address;
    int m_peerPort;
    socketHandle m_socket;
    std::string m_buffer;
    time_t m_lastActivity;
    std::string m_logPrefix;
    int m_listeningPort;
    unsigned m_acceptFlags;
};
