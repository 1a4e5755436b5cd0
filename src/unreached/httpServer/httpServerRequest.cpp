/*
 * Builds the complete response texts of the embedded HTTP server and carries a finished answer
 * from an application thread to the runner. setResponse wraps the bytes in a 200 reply and then
 * calls signalResponseReady, which sets the event and writes one byte to the record's pipe, so
 * m_response must be complete before that call. Each record owns its pipe from construction to
 * destruction.
 */
#include "unreached/httpServer/httpServerRequest.h"

#include <unistd.h>

#include "unreached/stateMachine/sliceIO.h"
#include "util/stringUtil.h"

const std::string httpServer404StatusLine = "HTTP/1.0 404 Resource Not Found\r\n";
const std::string httpServer404Page =
    "<html><head><title>Not Found</title></head><body>Resource Not Found (Hostrix)</body></html>";

std::string httpServerSuccessResponse(const std::string &contentType, const std::string &body) {
    return "HTTP/1.1 200 OK\r\nContent-Type:" + contentType + "\r\nContent-Length:" + tosUnsignedLong(body.size()) +
           "\r\n\r\n" + body;
}

std::string httpServerNotFoundResponse() {
    return httpServer404StatusLine +
           "Content-Type:text/html;charset=utf-8\r\nContent-Length:" + tosUnsignedLong(httpServer404Page.size()) +
           "\r\n\r\n" + httpServer404Page;
}

httpServer_RequestEntry::httpServer_RequestEntry() {
    if (!sliceIO::makePipe(m_responsePipe))
        throwRuntimeError(std::string("httpServer_RequestEntry") + " error creating response pipe");
}

httpServer_RequestEntry::~httpServer_RequestEntry() { sliceIO::closePipe(m_responsePipe); }

const std::string &httpServer_RequestEntry::header(const std::string &name) const {
    // Returned by reference for a missing name, so it has to outlive the call.
    static const std::string empty;
    auto it = m_headers.find(name);
    return it == m_headers.end() ? empty : it->second;
}

bool httpServer_RequestEntry::hasHeader(const std::string &name) const { return m_headers.count(name) != 0; }

void httpServer_RequestEntry::setResponse(const char *data, size_t length, const std::string &contentType) {
    m_response = httpServerSuccessResponse(contentType, std::string(data, length));
    signalResponseReady();
}

void httpServer_RequestEntry::signalResponseReady() {
    // Set before the byte is written, so a thread woken by the pipe already finds the event set.
    m_responseReady.set();
    const char wake = 1;
    // A full pipe already holds a wake-up, so a short write loses nothing.
    (void)!::write(m_responsePipe[1], &wake, 1);
}
