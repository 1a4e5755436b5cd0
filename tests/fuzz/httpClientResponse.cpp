// The asynchronous HTTP client library's response reader: one request on one connection to a loopback peer that
// answers with the input (status line, header lines, an identity body of known or unknown length or a chunked one
// with trailers) and ends. The request ends once, with a result or an error; a result keeps to the body limit and,
// with a length announced, has exactly that many bytes.
// Input: the bytes the server sends.

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "fuzzSupport.h"
#include "sliceDriver.h"
#include "unreached/httpClient/httpClientConnection.h"
#include "util/stringUtil.h"

namespace {

typedef httpClient_Request::connectionMachine connectionMachine;

const size_t kMaxBody = 4096;

// A listening socket on a kernel-chosen loopback port, made once.
struct loopbackListener {
    int fd = -1;
    int port = 0;
    loopbackListener() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length) != 0)
            fuzzSupport::fail("cannot listen on loopback");
        port = ntohs(a.sin_port);
    }
};

const loopbackListener &server() {
    static const loopbackListener *l = new loopbackListener;
    return *l;
}

struct outcomes {
    int results = 0;
    int errors = 0;
};

void onResult(refPtr<httpClient_Request>, refPtr<httpClient_RequestResponseEntry> e, void *user) {
    ++static_cast<outcomes *>(user)->results;
    if (e->m_body.size() > kMaxBody)
        fuzzSupport::fail("a body beyond the limit was taken");
    const httpClient_HeaderMap &h = e->m_headers;
    const auto encoding = findHeaderNoCase(h, "Transfer-Encoding");
    const auto length = findHeaderNoCase(h, "Content-Length");
    if (encoding == h.end() && length != h.end() &&
        e->m_body.size() != static_cast<size_t>(std::strtoll(length->second.c_str(), nullptr, 10)))
        fuzzSupport::fail("a body of another length than the one announced was taken");
}

void onError(refPtr<httpClient_Request>, const std::string &, void *user) { ++static_cast<outcomes *>(user)->errors; }

void onStatus(refPtr<httpClient_Request>, const std::string &, void *) {}

// Closes with a reset, so that no connection of the run lingers in TIME_WAIT.
void closeAbruptly(int fd) {
    const linger abrupt{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abrupt, sizeof abrupt);
    ::close(fd);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 65536)
        return 0;
    const loopbackListener &l = server();
    const std::string input(reinterpret_cast<const char *>(data), size);
    const httpClient_Endpoint where{"127.0.0.1", "127.0.0.1", l.port};
    outcomes seen;
    int peer = -1;
    {
        refPtr<connectionMachine> connection(new connectionMachine(&httpClient_Connection::startState, where));
        refPtr<httpClient_Request> request(httpClient_Request::create(where, "GET", "/p"));
        request->m_timeoutMs = 0;
        request->m_maxResponseBody = kMaxBody;
        connection->queueRequest(request, onResult, onError, onStatus, &seen);
        fuzzSupport::runSlices(
            *connection, peer, [&] { return seen.results + seen.errors > 0; },
            [&] {
                if (peer < 0) {
                    peer = ::accept4(l.fd, nullptr, nullptr, SOCK_NONBLOCK);
                    if (peer >= 0)
                        fuzzSupport::sendWhatFits(peer, input);
                    return;
                }
                char drop[4096];
                while (::recv(peer, drop, sizeof drop, MSG_DONTWAIT) > 0) {
                }
            });
        if (seen.results + seen.errors != 1)
            fuzzSupport::fail("the request did not end exactly once");
        if (peer >= 0)
            closeAbruptly(peer);
    }
    return 0;
}
