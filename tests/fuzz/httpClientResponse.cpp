// The asynchronous HTTP client library's response reader: one request on one connection to a loopback peer that
// answers with the input (status line, header lines, an identity body of known or unknown length or a chunked one
// with trailers) and ends. The request ends once, with a result or an error; a result keeps to the body limit and,
// with a length announced, has exactly that many bytes.
// Input: the bytes the server sends.

#include <cstdlib>
#include <string>

#include "fuzzSupport.h"
#include "loopbackPeer.h"
#include "sliceDriver.h"
#include "unreached/httpClient/httpClientConnection.h"

namespace {

typedef httpClient_Request::connectionMachine connectionMachine;

const size_t kMaxBody = 4096;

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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 65536)
        return 0;
    const fuzzSupport::loopbackListener &l = fuzzSupport::loopbackServer();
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
                    peer = l.acceptOne();
                    if (peer >= 0)
                        fuzzSupport::sendWhatFits(peer, input);
                    return;
                }
                fuzzSupport::dropReceived(peer);
            });
        if (seen.results + seen.errors != 1)
            fuzzSupport::fail("the request did not end exactly once");
        if (peer >= 0)
            fuzzSupport::closeAbruptly(peer);
    }
    return 0;
}
