// The first-request sorter: the pure judge on every prefix of the input, and the reader on a socket pair, which must
// hand over exactly the bytes the judge decided on and leave the rest in the socket.
// Input: one byte of accept flags, then the connection's first bytes.

#include <cstring>
#include <string>
#include <sys/socket.h>

#include "fuzzSupport.h"
#include "net/microConnection.h"
#include "net/microServer.h"
#include "net/tessFrame.h"

namespace {

// Each input is sorted twice and the two outcomes are compared. First judgeFirstRequest sees a
// prefix that grows until it decides, and checkDecision tests that decision against the bytes.
// Then a microConnection reads the same input from a socket pair, and the capture factories record
// in lastHandOver what it passes on. That record is shared by all runs in the process, so it is
// reset before each reader starts.
struct handed {
    bool called = false;
    firstRequestKind kind = firstRequestKind::incomplete;
    std::string firstBytes;
    std::string rest;
} lastHandOver;

// Stops at the end of the stream (0) or when nothing is waiting (-1). The whole input is sent
// before the reader runs, so one pass gets what is left.
std::string readRest(int fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT)) > 0)
        out.append(buf, static_cast<size_t>(n));
    return out;
}

// A factory receives only the connection, so the kind it was registered under comes in as the
// template argument. The socket is drained here, while the connection still holds it.
template <firstRequestKind K> std::unique_ptr<runnable> capture(sortedConnection &c) {
    lastHandOver.called = true;
    lastHandOver.kind = K;
    lastHandOver.firstBytes = c.firstBytes;
    lastHandOver.rest = readRest(c.socket.get());
    return nullptr;
}

bool startsWith(const std::string &s, const char *prefix) { return s.compare(0, std::strlen(prefix), prefix) == 0; }

// What a decision says about the bytes it was made on.
void checkDecision(firstRequestKind kind, const std::string &bytes, unsigned flags) {
    switch (kind) {
    case firstRequestKind::v2Source:
        // The size test must come first, because the sync byte and the payload length are read
        // from the header. The length must match exactly: a payload of 10 needs 10 + OVERHEAD
        // bytes, not one more.
        if (!(flags & microServer::AF_V2_SOURCES) || bytes.size() < tessFrame::HEADER_SIZE ||
            static_cast<uint8_t>(bytes[0]) != tessFrame::SYNC_BYTE ||
            bytes.size() !=
                tessFrame::payloadLength(reinterpret_cast<const uint8_t *>(bytes.data())) + tessFrame::OVERHEAD)
            fuzzSupport::fail("v2 source on bytes that are not one whole cipher request");
        break;
    case firstRequestKind::httpFrontDoor:
        if (!(flags & microServer::AF_HTTP_MASK) || bytes.back() != '\n' ||
            !(startsWith(bytes, "GET ") || startsWith(bytes, "POST ")))
            fuzzSupport::fail("front door on bytes that are not a GET or POST line");
        break;
    case firstRequestKind::v1Source:
        if (!(flags & microServer::AF_V1_SOURCES) || bytes.back() != '\n')
            fuzzSupport::fail("v1 source on bytes that are not a line");
        break;
    case firstRequestKind::flashPolicy:
        if (!startsWith(bytes, "<policy-file-request/>"))
            fuzzSupport::fail("policy server without the policy request");
        break;
    // Incomplete and refused claim nothing about the bytes. Empty input stays incomplete and lands
    // here, so back() above never sees an empty string.
    default:
        break;
    }
}

void registerCaptures() {
    static bool done = false;
    if (done)
        return;
    done = true;
    registerEngineFactory(firstRequestKind::v2Source, capture<firstRequestKind::v2Source>);
    registerEngineFactory(firstRequestKind::httpFrontDoor, capture<firstRequestKind::httpFrontDoor>);
    registerEngineFactory(firstRequestKind::v1Source, capture<firstRequestKind::v1Source>);
    registerEngineFactory(firstRequestKind::flashPolicy, capture<firstRequestKind::flashPolicy>);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 65536)
        return 0;
    registerCaptures();
    const unsigned flags = data[0];
    const std::string input(reinterpret_cast<const char *>(data + 1), size - 1);

    // The judge is called after every byte; the first decision counts.
    firstRequestKind kind = firstRequestKind::incomplete;
    size_t decidedAt = 0;
    std::string prefix;
    // Leaves the shortest decided prefix: for "GET /\n\nabc" taken as front door, that is the
    // first six bytes, and "\nabc" must stay in the socket.
    while (decidedAt < input.size() && kind == firstRequestKind::incomplete) {
        prefix.push_back(input[decidedAt++]);
        kind = judgeFirstRequest(prefix, flags);
    }
    checkDecision(kind, prefix, flags);

    fuzzSupport::socketPair pair;
    pair.sendAndShut(input);
    lastHandOver = handed();
    microConnection reader(std::move(pair.engineEnd), "host", "10.0.0.5", 4321, 8000, flags);
    fuzzSupport::runEngine(reader, pair);

    // The judge is given no line limit, but the reader must keep to one: a prefix of exactly
    // maxLineSize is handed over, one byte more is not.
    const bool withinLine = prefix.size() <= static_cast<size_t>(currentSocketIOSettings().maxLineSize);
    const bool handedKind = kind != firstRequestKind::incomplete && kind != firstRequestKind::refused;
    if (lastHandOver.called != (handedKind && withinLine))
        fuzzSupport::fail("the reader's hand-over differs from the judge's decision");
    if (lastHandOver.called && (lastHandOver.kind != kind || lastHandOver.firstBytes != prefix ||
                                lastHandOver.rest != input.substr(prefix.size())))
        fuzzSupport::fail("the reader handed over other bytes than the judge decided on, or took more");
    return 0;
}
