// For the listener engines' tests: one engine on a socket pair, stepped as its runner would step it, and the parsed
// request it is handed.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "listener/httpRequestInfo.h"
#include "net/runnable.h"

namespace testPeers {

// One listener engine on one end of a socket pair, stepped as its runner would; the test reads the other end.
template <class Client> class listenerDriver {
public:
    explicit listenerDriver(const httpRequestInfo &request, std::size_t sid = 1) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
            throw std::runtime_error("socketpair");
        ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
        ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
        m_peer = fds[1];
        client.reset(new Client(fds[0], sid, "127.0.0.1", "127.0.0.1", 4000, request));
    }
    ~listenerDriver() {
        client.reset();
        ::close(m_peer);
    }

    // Steps the engine and reads the peer until `want` bytes have arrived, the engine has ended and the peer saw
    // the close, or the limit passes. Returns everything read so far.
    const std::string &pump(std::size_t want, std::chrono::milliseconds limit = std::chrono::milliseconds(2000)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end && received.size() < want && !m_peerClosed) {
            if (client)
                step();
            readPeer(client ? 5 : 50);
        }
        return received;
    }
    bool ended() const { return !client; }
    bool peerClosed() const { return m_peerClosed; }

    std::unique_ptr<Client> client;
    std::string received;
    std::string failure; // text of the exception that ended the engine

private:
    void step() {
        try {
            timeSliceResult r = client->timeSlice();
            for (int i = 0; i < 100 && r.runAgain && !r.done; ++i)
                r = client->timeSlice();
            if (r.done) {
                client.reset();
                return;
            }
            std::vector<pollfd> fds;
            for (int fd : r.readSet)
                fds.push_back({fd, POLLIN, 0});
            for (int fd : r.writeSet)
                fds.push_back({fd, POLLOUT, 0});
            ::poll(fds.data(), fds.size(), 10);
        } catch (const std::exception &e) {
            failure = e.what();
            client.reset();
        }
    }
    void readPeer(int waitMs) {
        pollfd p{m_peer, POLLIN, 0};
        if (::poll(&p, 1, waitMs) <= 0)
            return;
        char buf[65536];
        const ssize_t n = ::recv(m_peer, buf, sizeof(buf), 0);
        if (n > 0)
            received.append(buf, static_cast<std::size_t>(n));
        else if (n == 0)
            m_peerClosed = true;
    }

    int m_peer = -1;
    bool m_peerClosed = false;
};

inline httpRequestInfo request(const std::string &path, const std::map<std::string, std::string> &headers,
                               const std::map<std::string, std::string> &query = {}) {
    httpRequestInfo r;
    r.method = "GET";
    r.path = path;
    r.protocol = "HTTP/1.1";
    r.headers = headers;
    r.queryParams = query;
    return r;
}

} // namespace testPeers
