// The HTTP front door's reader: the first line as the first-request sorter hands it over, the rest (header lines,
// a POST body) read by the engine from a socket pair, then its dispatch; and the request helpers on their own.
// Input: the bytes a client sends.

#include <stdexcept>
#include <string>

#include "fuzzSupport.h"
#include "listener/httpRequestInfo.h"
#include "listener/protocol_HTTPStyle.h"
#include "net/microServer.h"

namespace {

void checkHelpers(const std::string &text) {
    const std::string safe = httpRequest::logSafeText(text);
    for (unsigned char c : safe)
        if (c < 0x20 || c == 0x7F)
            fuzzSupport::fail("logSafeText left a control byte");
    httpRequestInfo request;
    try {
        const std::string query = httpRequest::parseRequestLine(text, request, "[fuzz] ");
        if (text.find(query) == std::string::npos)
            fuzzSupport::fail("the query string is not part of the request line");
    } catch (const std::runtime_error &) {
    }
    httpRequest::parseQuery(text);
    request.headers["accept-encoding"] = text;
    httpRequest::parseAcceptEncoding(request);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 65536)
        return 0;
    const std::string input(reinterpret_cast<const char *>(data), size);
    checkHelpers(input);

    const size_t lineEnd = input.find('\n');
    if (lineEnd == std::string::npos)
        return 0; // the sorter hands over complete lines only
    const std::string firstLine = input.substr(0, lineEnd + 1);
    const bool post = firstLine.compare(0, 5, "POST ") == 0;
    if (!post && firstLine.compare(0, 4, "GET ") != 0)
        return 0; // other lines never reach the front door
    fuzzSupport::socketPair pair;
    pair.sendAndShut(input.substr(lineEnd + 1));
    const unsigned flags = microServer::AF_PUBLIC | microServer::AF_V1_LISTENERS | microServer::AF_V2_LISTENERS;
    protocol_HTTPStyle engine(std::move(pair.engineEnd), "10.0.0.5", "10.0.0.5", 4321, firstLine, flags, post,
                              headDeadlineFromNow());
    fuzzSupport::runEngine(engine, pair);
    return 0;
}
