// A directory service stand-in for the tests: an HTTP/1.1 server on a kernel-chosen loopback port that records every
// request and answers each with what the test's script returns (a complete answer, a slow one, one cut off in the
// middle, or an endless body). Connections are kept open between requests until the client closes them.
// Thread-safety: m_lock guards the records, the script and the connection count; one thread per connection.
#pragma once

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fakeDir {

// One request as read off the connection. A header that comes twice keeps its last value.
struct recordedRequest {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers; // keys lower-cased
    std::string body;
    int connection = 0;                       // which connection carried it (1, 2, ...)
    std::chrono::steady_clock::time_point at; // when it had fully arrived
};

// What serve() does after one request, in this order: wait, send the bytes, send filler, close.
// Nothing checks the bytes, so a script can announce a Content-Length of 50 and send only 5.
struct reply {
    std::string bytes;       // sent as they are
    int delayMs = 0;         // wait before sending
    bool closeAfter = false; // close the connection once sent
    bool endless = false;    // after bytes, keep sending until the client goes away
};

// A complete answer with a Content-Length.
inline reply answer(const std::string &body, const std::string &status = "200 OK", const std::string &headers = "") {
    // The extra headers go in front of Content-Length unchanged, so each must bring its own line
    // end.
    reply r;
    r.bytes =
        "HTTP/1.1 " + status + "\r\n" + headers + "Content-Length:" + std::to_string(body.size()) + "\r\n\r\n" + body;
    return r;
}

// The directory's answer to a successful add.
inline std::string addAnswer(const std::string &id, const std::string &extra = "") {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?><yp version=\"2\"><resp><status><statuscode>200</statuscode>"
           "</status><updatefreq>1</updatefreq><id>" +
           id + "</id><stnid>77</stnid><station><name>Listed Name</name><genre>Rock</genre></station>" + extra +
           "</resp></yp>";
}

// serve() sends this too when no script is set.
inline std::string okAnswer() {
    return "<?xml version=\"1.0\"?><yp version=\"2\"><resp><status><statuscode>200</statuscode></status>"
           "<updatefreq>1</updatefreq></resp></yp>";
}

// An acceptor thread takes connections and gives each a thread running serve(), which reads
// requests, records them and answers by script. Their waits are cut into slices of at most 50 ms
// so that m_stop is noticed soon.
class server {
public:
    using script = std::function<reply(const recordedRequest &)>;

    explicit server(script s = nullptr) : m_script(s) {
        m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        // The zeroed port makes bind() pick a free one, which getsockname() then reads back.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listen, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        socklen_t len = sizeof(a);
        ::getsockname(m_listen, reinterpret_cast<sockaddr *>(&a), &len);
        m_port = ntohs(a.sin_port);
        ::listen(m_listen, 16);
        // Started last, because the thread uses the listening socket; by then the socket listens,
        // so a client may connect as soon as the constructor returns.
        m_acceptor = std::thread([this] { acceptLoop(); });
    }
    ~server() {
        m_stop = true;
        // The acceptor goes first: it alone adds to m_connections, so after this join the vector
        // can be walked without a lock.
        m_acceptor.join();
        for (std::thread &t : m_connections)
            t.join();
        ::close(m_listen);
    }
    server(const server &) = delete;
    server &operator=(const server &) = delete;

    int port() const { return m_port; }
    // Takes effect with the next request recorded; an answer being worked out keeps the script it
    // started with.
    void setScript(script s) {
        std::lock_guard<std::mutex> g(m_lock);
        m_script = s;
    }
    std::vector<recordedRequest> requests() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_requests;
    }
    int connections() {
        std::lock_guard<std::mutex> g(m_lock);
        // Counts connections accepted so far, including closed ones.
        return m_connectionCount;
    }
    // Waits until at least n requests have come; false after the limit.
    bool waitForRequests(std::size_t n, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (requests().size() >= n)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return requests().size() >= n;
    }

private:
    void acceptLoop() {
        while (!m_stop) {
            pollfd p{m_listen, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const int fd = ::accept(m_listen, nullptr, nullptr);
            if (fd < 0)
                continue;
            int number;
            {
                std::lock_guard<std::mutex> g(m_lock);
                number = ++m_connectionCount;
            }
            // fd and number are captured by value, since they end with this round of the loop.
            m_connections.emplace_back([this, fd, number] { serve(fd, number); });
        }
    }

    // Reads until the buffer holds `until` or the client closes; false on close or stop.
    bool readMore(int fd, std::string &buffer) {
        while (!m_stop) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            char chunk[4096];
            const ssize_t got = ::recv(fd, chunk, sizeof(chunk), 0);
            // Zero means the client closed, a negative value an error; both end the connection.
            if (got <= 0)
                return false;
            buffer.append(chunk, static_cast<std::size_t>(got));
            return true;
        }
        return false;
    }

    static std::string lower(std::string s) {
        for (char &c : s)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        return s;
    }

    // Takes one request off the front of buffer, reading more as needed. Bytes beyond it stay in
    // buffer for the next call, so the caller must keep the same buffer for the whole connection.
    // False if the client closes or the server stops before the request is complete.
    bool readRequest(int fd, std::string &buffer, recordedRequest &r) {
        std::size_t end;
        while ((end = buffer.find("\r\n\r\n")) == std::string::npos)
            if (!readMore(fd, buffer))
                return false;
        const std::string head = buffer.substr(0, end);
        buffer.erase(0, end + 4);
        std::size_t lineEnd = head.find("\r\n");
        const std::string requestLine = head.substr(0, lineEnd);
        const std::size_t s1 = requestLine.find(' ');
        const std::size_t s2 = requestLine.find(' ', s1 + 1);
        r.method = requestLine.substr(0, s1);
        // For "POST /p HTTP/1.1" the spaces are at 4 and 7, so this takes two characters from 5:
        // "/p".
        r.path = requestLine.substr(s1 + 1, s2 - s1 - 1);
        while (lineEnd != std::string::npos) {
            const std::size_t start = lineEnd + 2;
            // npos here means the last header line, which runs to the end of head and ends the
            // loop.
            lineEnd = head.find("\r\n", start);
            const std::string line =
                head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
            const std::size_t colon = line.find(':');
            if (colon == std::string::npos)
                continue;
            std::string value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
                value.erase(0, 1);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
                value.pop_back();
            r.headers[lower(line.substr(0, colon))] = value;
        }
        // Without Content-Length the body is taken as empty.
        const std::size_t length = std::stoul(r.headers.count("content-length") ? r.headers["content-length"] : "0");
        while (buffer.size() < length)
            if (!readMore(fd, buffer))
                return false;
        r.body = buffer.substr(0, length);
        buffer.erase(0, length);
        return true;
    }

    void serve(int fd, int number) {
        std::string buffer;
        recordedRequest r;
        while (!m_stop && readRequest(fd, buffer, r)) {
            r.connection = number;
            r.at = std::chrono::steady_clock::now();
            script s;
            {
                std::lock_guard<std::mutex> g(m_lock);
                // Recorded before the answer is sent, so waitForRequests() can return while the
                // client is still waiting.
                m_requests.push_back(r);
                s = m_script;
            }
            // Runs outside the lock, so a script may itself call requests() or take its time
            // without holding up other connections.
            const reply out = s ? s(r) : answer(okAnswer());
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(out.delayMs);
            while (!m_stop && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ::send(fd, out.bytes.data(), out.bytes.size(), MSG_NOSIGNAL);
            if (out.endless) {
                const std::string filler(4096, 'x');
                while (!m_stop) {
                    pollfd p{fd, POLLOUT, 0};
                    if (::poll(&p, 1, 50) <= 0)
                        continue;
                    // MSG_DONTWAIT keeps a full socket buffer from blocking the thread where it
                    // could not see m_stop; it shows as EAGAIN and leads back to poll(). Other
                    // errors mean the client has gone. MSG_NOSIGNAL stops a closed peer from
                    // raising SIGPIPE in the test process.
                    if (::send(fd, filler.data(), filler.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN &&
                        errno != EWOULDBLOCK)
                        break;
                }
            }
            if (out.closeAfter || out.endless)
                break;
            // readRequest() only adds headers, so without this those of the previous request would
            // still be there.
            r = recordedRequest();
        }
        ::close(fd);
    }

    int m_listen = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_acceptor;
    std::vector<std::thread> m_connections; // written by the acceptor only
    std::mutex m_lock;
    script m_script;
    std::vector<recordedRequest> m_requests;
    int m_connectionCount = 0;
};

} // namespace fakeDir
