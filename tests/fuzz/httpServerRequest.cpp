// The embedded HTTP server library's request reader: one accepted connection reading requests (line, headers, an
// identity or chunked body with trailers) under small limits, answered through each kind of handler (text, file,
// callback, queued, socket, the default one), until it closes. What a handler is given must keep to the limits.
// Input: the bytes a client sends.

#include <string>
#include <unistd.h>

#include "fuzzSupport.h"
#include "loopbackPeer.h"
#include "sliceDriver.h"
#include "unreached/httpServer/httpServerConnection.h"
#include "unreached/httpServer/httpServerListener.h"

namespace {

typedef refCountedTimeSlicer<httpServer_Connection, trigger> connectionMachine;

httpServer_Limits smallLimits() {
    httpServer_Limits limits;
    limits.maxLineLength = 512;
    limits.maxHeaderCount = 16;
    limits.maxBodyLength = 4096;
    limits.idleTimeoutMs = 0;
    return limits;
}

void checkRequest(const httpServer_RequestEntry &r) {
    const httpServer_Limits limits = smallLimits();
    if (r.m_path.empty() || r.m_path[0] != '/')
        fuzzSupport::fail("a handler was given a path that does not start with /");
    if (r.m_headers.size() > limits.maxHeaderCount)
        fuzzSupport::fail("a handler was given more header lines than the limit");
    for (const auto &h : r.m_headers)
        for (char c : h.first)
            if (c >= 'A' && c <= 'Z')
                fuzzSupport::fail("a header name was not lower-cased");
    if (r.hasHeader("transfer-encoding") && r.m_body.size() > limits.maxBodyLength)
        fuzzSupport::fail("a chunked body beyond the limit was taken");
}

int answeringCallback(refPtr<httpServer_RequestEntry> &r) {
    checkRequest(*r);
    r->m_response = httpServerSuccessResponse("text/plain", r->m_body);
    return 1;
}

void socketTaker(refPtr<httpServer_RequestEntry> &r, socketOps::tSOCKET s) {
    checkRequest(*r);
    ::close(s);
}

httpServer_SocketListener &listener() {
    static httpServer_SocketListener *l = [] {
        // Never destroyed: it has no socket of its own, and the exit handlers may still run connections' ends.
        httpServer_SocketListener *made = new httpServer_SocketListener(0, "127.0.0.1", {}, {});
        made->setLimits(smallLimits());
        made->setDefaultCallbackHandler(answeringCallback, nullptr);
        made->addTextHandler("/text", "text/plain", "hello");
        made->addFileHandler("/file", "text/plain", fuzzSupport::scratch().write("page.txt", "file body"));
        made->addFileHandler("/missing", "text/plain", fuzzSupport::scratch().file("absent.txt"));
        made->addQueuedHandler("/queued", nullptr);
        made->addSocketHandler("/socket", socketTaker, nullptr);
        return made;
    }();
    return *l;
}

// The application's side of the queued handler: every waiting request is answered at once.
void answerQueued() {
    while (refPtr<httpServer_RequestEntry> r = listener().nextRequest()) {
        checkRequest(*r);
        r->setResponse(r->m_body.data(), r->m_body.size(), "text/plain");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 65536)
        return 0;
    httpServer_SocketListener &l = listener();
    fuzzSupport::socketPair pair;
    fuzzSupport::sendWhatFits(pair.peer, std::string(reinterpret_cast<const char *>(data), size));
    {
        refPtr<connectionMachine> connection(
            new connectionMachine(&httpServer_Connection::startState, pair.engineEnd.release(), l));
        fuzzSupport::runSlices(
            *connection, pair.peer, [] { return false; },
            [&] {
                pair.drain();
                answerQueued();
            });
    }
    answerQueued();
    return 0;
}
