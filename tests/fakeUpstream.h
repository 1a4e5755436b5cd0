// A tiny upstream server for relay and backup tests, in the test process: answers each connection it accepts with
// the next answer of its script (the last one repeats), after reading the request head, and can then stream a
// counting byte pattern with v1 title blocks every metaint bytes. One connection at a time; every wait is bounded.
#pragma once

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace testPeers {

// The audio byte at position p of the pattern; a run is unbroken when each byte is the one after the previous.
inline uint8_t patternByte(uint64_t p) { return static_cast<uint8_t>(p % 251); }

// A v1 title block for text: length byte in 16-byte units, then the text padded with zero bytes.
inline std::string titleBlock(const std::string &text) {
    const std::size_t units = (text.size() + 15) / 16;
    std::string block(1, static_cast<char>(units));
    block += text;
    block.resize(1 + units * 16, '\0');
    return block;
}

class fakeUpstream {
public:
    struct answer {
        std::string head;        // sent once the request head has come; "{PORT}" stands for the server's own port
        std::string body;        // sent right after the head
        bool stream = false;     // then the pattern, until the peer leaves, dropConnection() or the object ends
        int metaint = 0;         // with stream: a block every metaint audio bytes
        std::string title;       // the blocks' text (StreamTitle='title';), "" for length-0 blocks
        bool holdOpen = false;   // without stream: keep the connection until the peer leaves or dropConnection()
        bool repeatBody = false; // without stream: send the body again and again (paced) while the connection lasts
        int trickleMs = 0;       // > 0: the head goes out one byte at a time, this many milliseconds apart
    };

    explicit fakeUpstream(std::vector<answer> script) : m_script(std::move(script)) {
        // Not inherited by server processes started later, which would hold its connections open.
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        ::bind(m_listen, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        ::listen(m_listen, 8);
        ::getsockname(m_listen, reinterpret_cast<sockaddr *>(&a), &len);
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] { run(); });
    }
    ~fakeUpstream() {
        m_stop = true;
        m_thread.join();
        ::close(m_listen);
    }
    fakeUpstream(const fakeUpstream &) = delete;
    fakeUpstream &operator=(const fakeUpstream &) = delete;

    int port() const { return m_port; }
    std::string url(const std::string &path = "/") const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }

    // Closes the connection being served (a streaming one, or one held open).
    void dropConnection() { m_drop = true; }

    // The request heads received so far, in order.
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_requests;
    }
    bool waitForRequests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> guard(m_lock);
        return m_changed.wait_for(guard, limit, [&] { return m_requests.size() >= n; });
    }
    // The time between the first two requests (zero before the second has come).
    std::chrono::milliseconds firstRetryGap() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_times.size() < 2 ? std::chrono::milliseconds(0)
                                  : std::chrono::duration_cast<std::chrono::milliseconds>(m_times[1] - m_times[0]);
    }
    // What peers sent after their request heads on held-open connections, in order.
    std::string received() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_received;
    }
    // Audio bytes of the pattern sent so far, over all connections.
    uint64_t audioSent() const { return m_audioSent.load(); }

private:
    void run() {
        while (!m_stop) {
            pollfd p{m_listen, POLLIN, 0};
            if (::poll(&p, 1, 20) != 1)
                continue;
            const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            serve(fd);
            ::close(fd);
        }
    }

    void serve(int fd) {
        m_drop = false;
        const timeval sendLimit{2, 0}; // a peer that stops reading must not hold the server thread
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof(sendLimit));
        std::string head;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (head.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < end && !m_stop) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) != 1)
                continue;
            char c;
            if (::recv(fd, &c, 1, 0) != 1)
                break;
            head.push_back(c);
        }
        answer a;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            const std::size_t index = std::min(m_requests.size(), m_script.size() - 1);
            a = m_script[index];
            m_requests.push_back(head);
            m_times.push_back(std::chrono::steady_clock::now());
        }
        m_changed.notify_all();
        for (std::size_t at = a.head.find("{PORT}"); at != std::string::npos; at = a.head.find("{PORT}"))
            a.head.replace(at, 6, std::to_string(m_port));
        if (a.trickleMs > 0 && !trickle(fd, a.head, a.trickleMs))
            return;
        if (!sendAll(fd, (a.trickleMs > 0 ? std::string() : a.head) + a.body))
            return;
        if (a.stream) {
            streamPattern(fd, a);
        } else if (a.repeatBody) {
            repeatBody(fd, a.body);
        } else if (a.holdOpen) {
            holdUntilGone(fd);
        }
    }

    void streamPattern(int fd, const answer &a) {
        const std::string block = titleBlock(a.title.empty() ? "" : "StreamTitle='" + a.title + "';");
        uint64_t sinceBlock = 0;
        while (!m_stop && !m_drop && !peerGone(fd)) {
            std::string chunk;
            while (chunk.size() < 4096) {
                if (a.metaint > 0 && sinceBlock == static_cast<uint64_t>(a.metaint)) {
                    chunk += block;
                    sinceBlock = 0;
                }
                chunk.push_back(static_cast<char>(patternByte(m_position++)));
                ++sinceBlock;
            }
            if (!sendAll(fd, chunk))
                return;
            m_audioSent += 4096;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    void repeatBody(int fd, const std::string &body) {
        for (std::size_t at = 0; !body.empty() && !m_stop && !m_drop && !peerGone(fd); at = (at + 4096) % body.size()) {
            if (!sendAll(fd, body.substr(at, 4096)))
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    bool trickle(int fd, const std::string &text, int gapMs) {
        for (char c : text) {
            if (m_stop || m_drop || peerGone(fd) || !sendAll(fd, std::string(1, c)))
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
        }
        return true;
    }

    // Keeps what the peer sends (replies to the body) until it leaves.
    void holdUntilGone(int fd) {
        while (!m_stop && !m_drop) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 10) != 1)
                continue;
            char buf[4096];
            const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
            if (n <= 0)
                return;
            std::lock_guard<std::mutex> guard(m_lock);
            m_received.append(buf, static_cast<std::size_t>(n));
        }
    }

    static bool peerGone(int fd) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) != 1)
            return false;
        char c;
        return ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK) <= 0;
    }

    static bool sendAll(int fd, const std::string &data) {
        std::size_t sent = 0;
        while (sent < data.size()) {
            const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }

    std::vector<answer> m_script;
    int m_listen = -1;
    int m_port = 0;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_drop{false};
    std::atomic<uint64_t> m_audioSent{0};
    uint64_t m_position = 0; // pattern position, continued over connections
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::string> m_requests;
    std::string m_received;
    std::vector<std::chrono::steady_clock::time_point> m_times;
};

} // namespace testPeers
