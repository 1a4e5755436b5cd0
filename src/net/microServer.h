#pragma once
// A listening TCP socket as a runnable: accepts pending connections and hands each new socket to a
// microConnection, which decides by the first request which engine takes it.
// Ownership: owns the listening socket (closed in the destructor); an accepted socket passes to the
// microConnection at once. Thread-safety: runs on its runner thread; only the accept flags may be changed from
// another thread (updateFlags, at start-up), so they are atomic.

#include <atomic>
#include <chrono>
#include <string>

#include "net/runnable.h"
#include "net/socketIO.h"

class microServer : public runnable {
public:
    // What a listening port takes. The HTTP front door tests the page and listener bits itself.
    enum acceptFlags : unsigned {
        AF_PUBLIC = 0x01,       // public pages
        AF_V1_LISTENERS = 0x02, // v1 listeners (stream requests)
        AF_V2_LISTENERS = 0x04, // v2 listeners; only taken together with AF_V1_LISTENERS
        AF_V1_SOURCES = 0x08,   // v1 sources (a password line)
        AF_V2_SOURCES = 0x10,   // v2 sources (a Tessaran cipher request)
        AF_FLASH = 0x40,        // marks the Flash policy port; the policy request is answered on every port
        AF_SETUP = 0x80,        // setup mode pages
        AF_HTTP_MASK = AF_PUBLIC | AF_V1_LISTENERS | AF_V2_LISTENERS | AF_SETUP,
    };
    // Only choose the announcement text of a listening socket.
    enum logFlags : unsigned {
        LF_CLIENTS = 0x1,
        LF_LEGACY_SOURCES = 0x2,
        LF_FLASH = 0x4,
        LF_SOURCES = 0x8,
    };

    // Listen backlog and accepts per time slice: large enough that a burst of listeners is neither refused by
    // the kernel nor left waiting behind one accept per pass, small enough that one port cannot starve a runner.
    static constexpr int listenBacklog = 4096; // the kernel caps it at net.core.somaxconn
    static constexpr int maxAcceptsPerSlice = 64;
    // Pauses before accepting again after running out of descriptors, and after a failing accept (logged each time).
    static constexpr int acceptPauseMs = 250;
    static constexpr int acceptFailurePauseMs = 1000;

    // Opens the port at once (openPort); a failure propagates and no object is made. An empty bind address
    // listens on all addresses; port 0 lets the kernel choose (port() then tells which). streamsOwnPort: the port
    // is a stream's own v1 source port, which only a stream that claims it may take (its connections say so).
    microServer(const std::string &bindAddress, int port, unsigned acceptFlags, unsigned logFlags,
                bool streamsOwnPort = false);
    ~microServer() override;

    timeSliceResult timeSlice() override;
    std::string name() const override { return "microServer"; }

    // New accept flags for connections accepted from now on, and the socket announced again.
    void updateFlags(unsigned acceptFlags, unsigned logFlags);

    int port() const { return m_port; }
    const std::string &bindAddress() const { return m_bindAddress; }
    unsigned getAcceptFlags() const { return m_acceptFlags.load(); }

    // "Listening for ... on port " + port, chosen by the first matching rule of the log flags.
    static std::string listeningText(unsigned logFlags, int port);

private:
    // Throws "[MICROSERVER] Error opening port " + port + " because " + lower-cased reason.
    void openPort(unsigned logFlags);
    void logListening(unsigned logFlags) const;
    enum class acceptOutcome { accepted, nothingPending, outOfDescriptors };
    acceptOutcome acceptConnection();
    timeSliceResult pauseAccepting(int milliseconds);

    socketHandle m_socket;
    std::string m_bindAddress;
    int m_port;
    std::atomic<unsigned> m_acceptFlags;
    const bool m_streamsOwnPort;
    std::chrono::steady_clock::time_point m_resumeAt{}; // no accepts before this (descriptor shortage)
};
