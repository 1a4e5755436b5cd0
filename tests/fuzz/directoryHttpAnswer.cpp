// The directory client's HTTP reader: one queued request to a loopback peer that answers every connection with the
// input (status line, header lines, an identity body of known or unknown length or a chunked one with trailers, or a
// redirect, followed only back to the peer) and ends. The request must come to an end: an answer handed over, or
// the request given up after its retries. An answer is a 200 within the body limit and, with a length announced and
// no chunks, has exactly that many bytes.
// Input: the bytes the directory sends; "$PORT" in them stands for the peer's port (so that a redirect can lead back).

#include <algorithm>
#include <cstdlib>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/config.h"
#include "directory/webClient.h"
#include "fuzzSupport.h"
#include "loopbackPeer.h"
#include "util/globalUtils.h"
#include "util/stringUtil.h"

namespace {

const std::size_t kMaxBody = 4096;

class answerTaker : public webClient {
public:
    explicit answerTaker(int port) : webClient("[FUZZ] ", kMaxBody), m_port(port) {}
    std::string name() const override { return "answerTaker"; }
    int answers = 0;
    int givenUp = 0;

protected:
    void gotResponse(const request &, const response &answer) override {
        ++answers;
        if (answer.code != 200)
            fuzzSupport::fail("an answer other than 200 was handed over");
        if (answer.body.size() > kMaxBody)
            fuzzSupport::fail("a body beyond the limit was taken");
        const auto length = answer.headers.find("content-length");
        const auto encoding = answer.headers.find("transfer-encoding");
        const bool chunked = encoding != answer.headers.end() && encoding->second.find("chunked") != std::string::npos;
        if (length != answer.headers.end() && !chunked &&
            answer.body.size() != static_cast<std::size_t>(std::strtoull(length->second.c_str(), nullptr, 10)))
            fuzzSupport::fail("a body of another length than the one announced was taken");
    }
    void gotFailure(const request &, bool over) override { givenUp += over ? 1 : 0; }
    bool mayFollowRedirect(const request &, const std::string &host, int port) const override {
        return host == "127.0.0.1" && port == m_port;
    }

private:
    const int m_port;
};

// Every connection the client opens gets the input and the end of the stream at once.
struct peers {
    std::vector<int> fds;
    void serve(const fuzzSupport::loopbackListener &l, const std::string &input) {
        for (int fd; (fd = l.acceptOne()) >= 0;) {
            fuzzSupport::sendWhatFits(fd, input);
            ::shutdown(fd, SHUT_WR);
            fds.push_back(fd);
        }
        for (int fd : fds)
            fuzzSupport::dropReceived(fd);
    }
    ~peers() {
        for (int fd : fds)
            fuzzSupport::closeAbruptly(fd);
    }
};

// Waits for what the step asked for (the listening socket too, as a connect may still be on its way).
int waitFor(const timeSliceResult &r, int listenFd) {
    std::vector<pollfd> wanted{{listenFd, POLLIN, 0}};
    for (int fd : r.readSet)
        wanted.push_back({fd, POLLIN, 0});
    for (int fd : r.writeSet)
        wanted.push_back({fd, POLLOUT, 0});
    return ::poll(wanted.data(), wanted.size(), 200);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 65536)
        return 0;
    static const bool configured = [] {
        gConfig.resetAll();
        setKillFlag(0);
        gConfig.m_yptimeout.set(0); // no waits between attempts
        gConfig.m_ypmaxretries.set(2);
        gConfig.m_maxheaderlinecount.set(16u);
        return true;
    }();
    (void)configured;
    const fuzzSupport::loopbackListener &l = fuzzSupport::loopbackServer();
    std::string input(reinterpret_cast<const char *>(data), size);
    for (std::size_t at; (at = input.find("$PORT")) != std::string::npos;)
        input.replace(at, 5, std::to_string(l.port));
    peers connections;
    {
        answerTaker client(l.port);
        webClient::request r;
        r.method = 1;
        r.host = "127.0.0.1";
        r.port = l.port;
        r.path = "/yp2";
        r.body.assign(5, 'x');
        client.queueRequest(r);
        // A few steps per line, on every connection the redirects and retries may open.
        const long lines = static_cast<long>(std::count(input.begin(), input.end(), '\n'));
        const long maxSteps = (gConfig.maxhttpredirects() + 2) * gConfig.ypmaxretries() * (3 * lines + 100);
        int idle = 0;
        for (long step = 0;; ++step) {
            if (step > maxSteps)
                fuzzSupport::fail("the request neither ended nor was given up within the steps its input allows");
            timeSliceResult result;
            try {
                result = client.timeSlice();
            } catch (const std::exception &e) {
                fuzzSupport::fail(std::string("a step let an exception out: ") + e.what());
            }
            connections.serve(l, input);
            if (client.answers + client.givenUp > 0 || result.done)
                break;
            if (result.runAgain)
                continue;
            if (waitFor(result, l.fd) == 0 && ++idle > 5)
                fuzzSupport::fail("the client waits although every input has ended");
        }
        if (client.answers + client.givenUp != 1)
            fuzzSupport::fail("the request did not end exactly once");
    }
    return 0;
}
