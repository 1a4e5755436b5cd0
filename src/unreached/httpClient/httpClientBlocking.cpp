// The blocking calls of the HTTP client: queue a request, wait for its outcome on the caller's thread.

#include "unreached/httpClient/httpClientRunner.h"
#include "util/stringUtil.h"

// Has no time limit of its own: it returns or throws when the connection's callbacks push a
// response or a final error, so something else must be driving the connection while this thread
// sleeps.
void httpClient_Request::waitForCompletion(refPtr<httpClient_RequestResponseEntry> &entry,
                                           refPtr<connectionMachine> connection) {
    // queueRequest takes a counted pointer, so the request must itself be held by one, as httpGet
    // does.
    refPtr<httpClient_Request> self(this);
    connection->queueRequest(self);
    for (;;) {
        // One wake-up may find several entries or none, so the queue is drained until popResponse
        // gives null before waiting again.
        m_responseReady.wait();
        // Progress reports and errors that are retried come as status entries and are passed over.
        for (refPtr<httpClient_RequestResponseEntry> e = popResponse(); e; e = popResponse()) {
            // Set before the kind is looked at, so after a throw the caller's entry is the error
            // entry.
            entry = e;
            if (e->m_kind == httpClient_RequestResponseEntry::error)
                throwRuntimeError(e->m_text);
            if (e->m_kind == httpClient_RequestResponseEntry::response)
                return;
        }
    }
}

// The outputs are assigned after the wait has succeeded; when it throws they keep their old
// values.
void httpClient_Request::getResponse(std::string &protocol, int &statusCode, httpClient_HeaderMap &headers,
                                     std::string &body, refPtr<connectionMachine> connection) {
    refPtr<httpClient_RequestResponseEntry> entry;
    waitForCompletion(entry, connection);
    protocol = entry->m_protocol;
    statusCode = entry->m_statusCode;
    headers = entry->m_headers;
    body = entry->m_body;
}

void httpClient_Request::getStatusAndBody(int &statusCode, std::string &body, refPtr<connectionMachine> connection) {
    refPtr<httpClient_RequestResponseEntry> entry;
    waitForCompletion(entry, connection);
    statusCode = entry->m_statusCode;
    body = entry->m_body;
}

void httpClient_Request::getBody(std::string &body, refPtr<connectionMachine> connection) {
    refPtr<httpClient_RequestResponseEntry> entry;
    waitForCompletion(entry, connection);
    body = entry->m_body;
}

namespace {

// Runs one get call on a connection of its own, which is removed again whatever happens.
template <class Call> void onOwnConnection(httpClient_Request &request, httpClient_Runner &runner, Call call) {
    // The endpoint is taken from the request's own URL because queueing compares host and port
    // with the connection's. This runs before the try, when there is no connection to remove yet.
    const httpClient_Endpoint where = resolveHttpEndpoint(request.m_url.host, stringUtil::stoi(request.m_url.port));
    refPtr<httpClient_Request::connectionMachine> connection = runner.newConnection(where);
    try {
        call(connection);
    } catch (...) {
        // The failure goes on to the caller unchanged once the connection is out of the runner.
        runner.removeConnection(connection);
        throw;
    }
    runner.removeConnection(connection);
}

// The runner settings of the one-off calls, in microseconds.
const httpClient_Runner::selectWait onceWait = {1000, 100, 100};

} // namespace

void httpClient_Request::execute(std::string &protocol, int &statusCode, httpClient_HeaderMap &headers,
                                 std::string &body, httpClient_Runner &runner) {
    // Capturing by reference works because the lambda runs before onOwnConnection returns.
    onOwnConnection(*this, runner,
                    [&](refPtr<connectionMachine> c) { getResponse(protocol, statusCode, headers, body, c); });
}

void httpClient_Request::executeForStatusAndBody(int &statusCode, std::string &body, httpClient_Runner &runner) {
    onOwnConnection(*this, runner, [&](refPtr<connectionMachine> c) { getStatusAndBody(statusCode, body, c); });
}

void httpClient_Request::executeForBody(std::string &body, httpClient_Runner &runner) {
    onOwnConnection(*this, runner, [&](refPtr<connectionMachine> c) { getBody(body, c); });
}

// Hands over the whole entry, for callers who want more than the single fields. On a failure it
// refers to the error entry.
void httpClient_Request::executeForResponseEntry(refPtr<httpClient_RequestResponseEntry> &entry,
                                                 httpClient_Runner &runner) {
    onOwnConnection(*this, runner, [&](refPtr<connectionMachine> c) { waitForCompletion(entry, c); });
}

void httpClient_Request::executeOnce(std::string &protocol, int &statusCode, httpClient_HeaderMap &headers,
                                     std::string &body) {
    // The runner lives for this one call and is destroyed on return and on a throw alike.
    httpClient_Runner runner(onceWait);
    execute(protocol, statusCode, headers, body, runner);
}

void httpClient_Request::executeOnceForStatusAndBody(int &statusCode, std::string &body) {
    httpClient_Runner runner(onceWait);
    executeForStatusAndBody(statusCode, body, runner);
}

void httpClient_Request::executeOnceForBody(std::string &body) {
    httpClient_Runner runner(onceWait);
    executeForBody(body, runner);
}

void httpClient_Request::executeOnceForResponseEntry(refPtr<httpClient_RequestResponseEntry> &entry) {
    httpClient_Runner runner(onceWait);
    executeForResponseEntry(entry, runner);
}

void httpGet(const std::string &url, int &statusCode, std::string &body) {
    const std::string prefix = "http://";
    if (url.compare(0, prefix.size(), prefix) != 0)
        throwRuntimeError("Not an http url");
    std::string rest = url.substr(prefix.size());
    if (rest.find('/') == std::string::npos)
        rest += "/";
    const size_t slash = rest.find('/');
    std::string host = rest.substr(0, slash);
    const std::string path = rest.substr(slash);
    int port = 80;
    const size_t colon = host.find(':');
    if (colon != std::string::npos) {
        // The port must be read before the erase, which cuts it off the host.
        port = stringUtil::stoi(host.substr(colon + 1));
        host.erase(colon);
    }
    if (host.empty())
        throwRuntimeError("Address is blank");
    refPtr<httpClient_Request> request(new httpClient_Request(host, port, path));
    request->executeOnceForStatusAndBody(statusCode, body);
}
