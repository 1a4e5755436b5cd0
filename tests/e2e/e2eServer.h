// A running server for end-to-end tests of listeners and encoders: kernel-chosen ports with the legacy source port
// right above the base port (where ICY encoders look for it), every file in its scratch folder, and loopback
// clients that may speak from any 127.x address. Built once every port it opens listens; every wait is bounded.
#pragma once

#include "heldPort.h"
#include "serverProcess.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace e2e {

constexpr std::chrono::milliseconds waitLimit{10000};

// A held kernel-chosen port whose next port is held too.
inline int freePortPair() { return heldPorts::heldPortPair(); }

// The server binary with a scratch configuration: password "secret", admin password "admin", the ban and
// reserved-IP lists in the files "banfile" and "ripfile" of the scratch folder.
class e2eServer {
public:
    // `extra` are further option lines; `files` are written into the scratch folder before the start.
    explicit e2eServer(const std::vector<std::string> &extra, const std::map<std::string, std::string> &files = {}) {
        for (const auto &f : files)
            dir.write(f.first, f.second);
        std::string text = "portbase=" + std::to_string(basePort) + "\nportlegacy=" + std::to_string(legacyPort) +
                           "\npassword=secret\nadminpassword=admin\nlogfile=" + dir.file("cv_serv.log") +
                           "\nw3clog=" + dir.file("w3c.log") + "\nbanfile=" + dir.file("banfile") +
                           "\nripfile=" + dir.file("ripfile") + "\n";
        for (const std::string &line : extra)
            text += line + "\n";
        dir.write("cv_serv.conf", text);
        process.reset(new serverProcess({"cv_serv.conf"}, dir.path()));
        // Outside programs try once: the server must listen before the test hands them its address.
        const std::string notListening = process->waitUntilListening(portsToOpen(text), waitLimit);
        if (!notListening.empty())
            ADD_FAILURE() << notListening;
        // Without one of these the server ends or goes on without it; every connection to it would be refused.
        for (int port : {basePort, legacyPort})
            if (console().find("[MICROSERVER] Error opening port " + std::to_string(port) + " because") !=
                std::string::npos)
                ADD_FAILURE() << "the server could not open port " << port << ", held for it:\n" << console();
    }
    ~e2eServer() {
        process->signal(SIGTERM);
        process->waitExit(waitLimit);
    }
    e2eServer(const e2eServer &) = delete;
    e2eServer &operator=(const e2eServer &) = delete;

    std::string console() { return process->out() + process->err(); }

    // Waits until standard output or standard error holds the text.
    bool waitForLine(const std::string &text, std::chrono::milliseconds limit = waitLimit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end)
            if (process->waitForOutput(text, std::chrono::milliseconds(50)) ||
                process->waitForError(text, std::chrono::milliseconds(50)))
                return true;
        return false;
    }

    std::string streamUrl() const { return "http://127.0.0.1:" + std::to_string(basePort) + "/stream/1/"; }

    scratchDir dir;
    int basePort = freePortPair();
    int legacyPort = basePort + 1;
    std::unique_ptr<serverProcess> process;
};

// A TCP connection from a chosen loopback address to 127.0.0.1; closes on destruction.
class clientConnection {
public:
    // receiveBuffer > 0 shrinks the socket's receive buffer before connecting (a player that holds little). Retries
    // until the limit, each handshake waited for no longer: fd stays -1, with connectError saying why, when none
    // succeeded.
    explicit clientConnection(int port, const std::string &localAddress = "127.0.0.1", int receiveBuffer = 0,
                              std::chrono::milliseconds limit = waitLimit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (fd < 0 && std::chrono::steady_clock::now() < end) {
            fd = tryConnect(port, localAddress, receiveBuffer, end);
            if (fd < 0)
                ::usleep(20000);
        }
    }
    ~clientConnection() { close(); }
    clientConnection(const clientConnection &) = delete;
    clientConnection &operator=(const clientConnection &) = delete;

    void close() {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    void noDelay() const {
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    }
    bool send(const std::string &text) const { return sendAll(fd, text); }
    // An encoder's audio, written as a real encoder writes it (or at the pace the test asks for), its pace kept from
    // one call to the next.
    bool sendAudio(const std::string &bytes, const encoderWrites &how = realEncoderWrites) {
        return e2e::sendAudio(fd, bytes, how, m_nextPiece);
    }
    std::string readUntil(const std::string &text, std::chrono::milliseconds limit = waitLimit) const {
        return e2e::readUntil(fd, text, limit);
    }
    // Reads until at least n bytes have come, the peer closes or the limit passes.
    std::string readBytes(std::size_t n, std::chrono::milliseconds limit = waitLimit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        std::string got;
        while (got.size() < n && !closed) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                break;
            char buf[65536];
            const std::size_t want = std::min(sizeof(buf), n - got.size());
            const ssize_t r = ::recv(fd, buf, want, 0);
            if (r <= 0)
                closed = true;
            else
                got.append(buf, static_cast<std::size_t>(r));
        }
        return got;
    }
    // Everything until the peer closes or the limit passes.
    std::string readToClose(std::chrono::milliseconds limit = waitLimit) {
        return readBytes(static_cast<std::size_t>(-1) / 2, limit);
    }
    // Whether a byte (or the close) is waiting right now.
    bool readable() const {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }

    int fd = -1;
    bool closed = false;
    int connectError = 0; // why the last attempt failed; 0 once connected

private:
    std::chrono::steady_clock::time_point m_nextPiece{};
    int tryConnect(int port, const std::string &localAddress, int receiveBuffer,
                   std::chrono::steady_clock::time_point end) {
        // Not inherited by a server started later, which would keep the connection open after the test closes it.
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0) {
            connectError = errno;
            return -1;
        }
        if (receiveBuffer > 0)
            ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
        errno = 0;
        const bool bound = heldPorts::bindClientAddress(s, localAddress.c_str());
        connectError = bound ? connectBefore(s, port, end) : errno != 0 ? errno : EINVAL;
        if (connectError != 0) {
            ::close(s);
            return -1;
        }
        return s;
    }
};

const char kEncoderAccepted[] = "OK2\r\nicy-caps:11\r\n\r\n";

// An encoder logged in on the legacy port of stream 1 that has sent its header lines (ending with the empty line).
inline std::unique_ptr<clientConnection> loginEncoder(const e2eServer &server, const std::string &headers) {
    std::unique_ptr<clientConnection> encoder(new clientConnection(server.legacyPort));
    if (!encoder->send("secret\r\n") || encoder->readUntil(kEncoderAccepted) != kEncoderAccepted ||
        !encoder->send(headers))
        return nullptr;
    return encoder;
}

// Waits until stream sid has a source, as its summary line says (bounded). The source's login line comes before its
// header lines are read, and a player asking in between is refused: a test that plays right after it waits here.
inline bool waitForSource(const e2eServer &server, int sid = 1) {
    const std::string request = "GET /7.html?sid=" + std::to_string(sid) + " HTTP/1.0\r\n\r\n";
    const auto end = std::chrono::steady_clock::now() + waitLimit;
    while (std::chrono::steady_clock::now() < end) {
        clientConnection page(server.basePort);
        const std::string answer = page.send(request) ? page.readToClose(std::chrono::milliseconds(2000)) : "";
        const std::size_t body = answer.find("<body>");
        const std::size_t comma = answer.find(',', body);
        if (body != std::string::npos && comma != std::string::npos && answer.compare(comma, 3, ",1,") == 0)
            return true;
        ::usleep(20000);
    }
    return false;
}

// A player's request for stream 1.
inline std::string listenerRequest(const std::string &headers = "") {
    return "GET /stream/1/ HTTP/1.0\r\nUser-Agent: TestPlayer/1.0\r\n" + headers + "\r\n";
}

} // namespace e2e
