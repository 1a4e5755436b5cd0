/*
 * Opens many loopback connections to a streaming server and records how far each one got and
 * whether its audio arrived intact. runSwarm builds the listeners, deals them out to threads and
 * collects the results after joining them. In a thread, one epoll loop moves a listener from
 * waiting through connecting, requesting and head to audio, and finish() can end it at any of
 * these steps. Received bytes pass from readFrom to takeHeadBytes until the head is complete, and
 * then to a demuxer that calls back into the listener. settle() completes the results at the
 * deadline.
 */
#include "listenerSwarm.h"
#include "tessStreamCheck.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace bench {

namespace {

using clock_type = std::chrono::steady_clock;

constexpr size_t kReadBuffer = 65536;
constexpr int kReadsPerEvent = 4; // bounded so one busy listener cannot starve the others of its thread
// Limits how long starting listeners keeps the loop from reading: 250 listeners due at once are
// started in four passes of 64, 64, 64 and 58.
constexpr unsigned kConnectsPerPass = 64;

double millisBetween(clock_type::time_point from, clock_type::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// One listener's connection and checks; touched only by the thread that owns it.
class listenerConn : public icyDemuxer::events, public tessDemuxer::events {
public:
    enum class step { waiting, connecting, requesting, head, audio, finished };

    explicit listenerConn(const referenceBytes &reference) : m_checker(reference) {}

    step m_step = step::waiting;
    int m_fd = -1;
    // m_now is set before a listener's work begins and stamps whatever happens during it, so
    // events from one epoll_wait share one time and the demuxer callbacks need no clock.
    clock_type::time_point m_due, m_connectStart, m_firstAudio, m_lastAudio, m_end, m_now;
    bool m_gotAudio = false;
    size_t m_requestSent = 0;
    std::string m_request;
    std::string m_head;
    // Created once the head is accepted; the v2 option decides which of the two pointers is set,
    // and feed() relies on one being there.
    std::unique_ptr<icyDemuxer> m_demux;
    std::unique_ptr<tessDemuxer> m_tessDemux; // v2 listeners
    byteRunChecker m_checker;
    listenerResult m_result;

    void onAudio(const uint8_t *data, size_t len) override {
        // An empty piece must not start the first-audio time or count as a sign of life.
        if (len == 0)
            return;
        if (!m_gotAudio) {
            m_gotAudio = true;
            m_firstAudio = m_now;
        }
        m_lastAudio = m_now;
        m_result.audioBytes += len;
        m_checker.feed(data, len);
    }

    void onOtherFrame(uint16_t) override { ++m_result.metadataBlocks; }
    void onBrokenFrame(const std::string &reason) override {
        // Tests the count before the increment, so the first fault's text is kept and later ones
        // are just counted.
        if (m_result.malformedBlocks++ == 0)
            m_result.firstMalformed = reason;
    }

    void feed(const uint8_t *data, size_t len) {
        if (m_tessDemux)
            m_tessDemux->feed(data, len, *this);
        else
            m_demux->feed(data, len, *this);
    }

    void onMetadata(const uint8_t *body, size_t len) override {
        ++m_result.metadataBlocks;
        std::string fault = metadataBlockFault(body, len);
        if (fault.empty())
            return;
        if (m_result.malformedBlocks++ == 0)
            m_result.firstMalformed = fault;
    }
};

class swarmThread {
public:
    // The list must be sorted by due time, because connectDue stops at the first listener that is
    // not due. The options are held by reference and have to outlive the thread.
    swarmThread(const swarmOptions &options, std::vector<listenerConn *> mine, clock_type::time_point start)
        : m_options(options), m_mine(std::move(mine)), m_deadline(start + options.duration), m_buffer(kReadBuffer) {}

    void run();

private:
    void connectDue(clock_type::time_point now);
    void startConnect(listenerConn &c, clock_type::time_point now);
    void handle(listenerConn &c, uint32_t events, clock_type::time_point now);
    void sendRequest(listenerConn &c);
    void readFrom(listenerConn &c);
    void takeHeadBytes(listenerConn &c, const uint8_t *data, size_t len);
    void finish(listenerConn &c, listenerOutcome outcome, const std::string &detail);
    void settle(listenerConn &c, clock_type::time_point now);
    int waitMillis(clock_type::time_point now) const;
    void watch(listenerConn &c, uint32_t events, int op);

    const swarmOptions &m_options;
    std::vector<listenerConn *> m_mine;
    size_t m_next = 0; // first listener not yet started
    clock_type::time_point m_deadline;
    std::vector<uint8_t> m_buffer;
    int m_epoll = -1;
};

std::string requestText(bool v2, unsigned stream) {
    return "GET /stream/" + std::to_string(stream) + "/ HTTP/1.0\r\n" +
           (v2 ? "User-Agent: Tessaran/2.1 LoadListener\r\n\r\n" : "Icy-MetaData:1\r\n\r\n");
}

void swarmThread::run() {
    m_epoll = epoll_create1(EPOLL_CLOEXEC);
    epoll_event events[256];
    for (auto now = clock_type::now(); now < m_deadline; now = clock_type::now()) {
        connectDue(now);
        int n = epoll_wait(m_epoll, events, 256, waitMillis(now));
        now = clock_type::now();
        for (int i = 0; i < n; ++i)
            handle(*static_cast<listenerConn *>(events[i].data.ptr), events[i].events, now);
    }
    // One end time serves the whole share, so the time spent closing earlier sockets does not make
    // later listeners look stalled.
    auto end = clock_type::now();
    for (listenerConn *c : m_mine)
        settle(*c, end);
    close(m_epoll);
}

int swarmThread::waitMillis(clock_type::time_point now) const {
    auto until = m_deadline;
    if (m_next < m_mine.size())
        until = std::min(until, m_mine[m_next]->m_due);
    double ms = millisBetween(now, until);
    // Adding 1 rounds up: 0.4 ms left becomes a wait of 1 ms, where plain truncation would give 0
    // and spin. Listeners left over by the per-pass limit are already overdue, so the wait is 0
    // and the next pass follows at once.
    return ms <= 0 ? 0 : int(std::min(ms + 1, 50.0));
}

void swarmThread::connectDue(clock_type::time_point now) {
    for (unsigned started = 0; started < kConnectsPerPass && m_next < m_mine.size(); ++started) {
        listenerConn &c = *m_mine[m_next];
        if (c.m_due > now)
            return;
        ++m_next;
        startConnect(c, now);
    }
}

void swarmThread::startConnect(listenerConn &c, clock_type::time_point now) {
    c.m_connectStart = now;
    c.m_now = now;
    c.m_fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.m_fd < 0) {
        finish(c, listenerOutcome::unconnected, std::string("socket: ") + std::strerror(errno));
        return;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(m_options.port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(c.m_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
        c.m_step = listenerConn::step::requesting;
    } else if (errno == EINPROGRESS) {
        c.m_step = listenerConn::step::connecting;
    } else {
        finish(c, listenerOutcome::unconnected, std::string("connect: ") + std::strerror(errno));
        return;
    }
    // EPOLLOUT serves both cases: it reports the end of a pending connect and, on a connected
    // socket, room for the request.
    watch(c, EPOLLOUT, EPOLL_CTL_ADD);
}

void swarmThread::watch(listenerConn &c, uint32_t events, int op) {
    epoll_event ev{};
    ev.events = events;
    // epoll hands this pointer back with the event, so the listener must stay at its address;
    // runSwarm gives each its own allocation.
    ev.data.ptr = &c;
    if (epoll_ctl(m_epoll, op, c.m_fd, &ev) != 0)
        finish(c, listenerOutcome::unconnected, std::string("epoll_ctl: ") + std::strerror(errno));
}

void swarmThread::handle(listenerConn &c, uint32_t events, clock_type::time_point now) {
    c.m_now = now;
    if (c.m_step == listenerConn::step::connecting) {
        // Readiness tells that the connect has ended, not how; SO_ERROR holds the result, 0 for
        // success.
        int error = 0;
        socklen_t len = sizeof error;
        getsockopt(c.m_fd, SOL_SOCKET, SO_ERROR, &error, &len);
        if (error != 0) {
            finish(c, listenerOutcome::unconnected, std::string("connect: ") + std::strerror(error));
            return;
        }
        c.m_step = listenerConn::step::requesting;
    }
    if (c.m_step == listenerConn::step::requesting) {
        sendRequest(c);
        return;
    }
    if (events & (EPOLLIN | EPOLLHUP | EPOLLERR))
        readFrom(c);
}

void swarmThread::sendRequest(listenerConn &c) {
    const std::string &request = c.m_request;
    ssize_t n = send(c.m_fd, request.data() + c.m_requestSent, request.size() - c.m_requestSent, MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
        finish(c, listenerOutcome::closedEarly, std::string("send: ") + std::strerror(errno));
        return;
    }
    if (n > 0)
        c.m_requestSent += size_t(n);
    if (c.m_requestSent == request.size()) {
        c.m_step = listenerConn::step::head;
        // The socket stays writable while the listener waits for its answer, so keeping EPOLLOUT
        // would wake the loop without end.
        watch(c, EPOLLIN, EPOLL_CTL_MOD);
    }
}

void swarmThread::readFrom(listenerConn &c) {
    // takeHeadBytes may finish the listener and close its socket, so the step is checked before
    // another recv.
    for (int reads = 0; reads < kReadsPerEvent && c.m_step != listenerConn::step::finished; ++reads) {
        ssize_t n = recv(c.m_fd, m_buffer.data(), m_buffer.size(), 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return;
        if (n < 0) {
            finish(c, listenerOutcome::closedEarly, std::string("recv: ") + std::strerror(errno));
            return;
        }
        if (n == 0) {
            // A close before the head is complete is judged by what came: no bytes count as
            // closedEarly, a partial head as refused with its first 80 bytes in the detail.
            if (c.m_step == listenerConn::step::head)
                finish(c, c.m_head.empty() ? listenerOutcome::closedEarly : listenerOutcome::refused,
                       c.m_head.empty() ? "closed without an answer" : "incomplete head: " + c.m_head.substr(0, 80));
            else
                finish(c, listenerOutcome::closedEarly, "closed by the server");
            return;
        }
        if (c.m_step == listenerConn::step::head)
            takeHeadBytes(c, m_buffer.data(), size_t(n));
        else
            c.feed(m_buffer.data(), size_t(n));
        if (size_t(n) < m_buffer.size())
            return; // drained; level-triggered epoll reports the next arrival
    }
}

void swarmThread::takeHeadBytes(listenerConn &c, const uint8_t *data, size_t len) {
    c.m_head.append(reinterpret_cast<const char *>(data), len);
    responseHead head;
    if (!parseResponseHead(c.m_head, head)) {
        // Checked after parsing, so a complete head is accepted even when audio behind it takes
        // the text past the limit.
        if (c.m_head.size() >= kMaxHeadBytes)
            finish(c, listenerOutcome::refused,
                   "no end of the head within " + std::to_string(kMaxHeadBytes) + " bytes");
        return;
    }
    if (m_options.v2) {
        if (head.statusLine != "HTTP/1.1 200 OK" ||
            c.m_head.find("\r\nContent-Type:misc/tessaran\r\n") == std::string::npos) {
            finish(c, listenerOutcome::refused, head.statusLine);
            return;
        }
        c.m_tessDemux.reset(new tessDemuxer);
    } else {
        if (head.statusLine != "ICY 200 OK") {
            finish(c, listenerOutcome::refused, head.statusLine);
            return;
        }
        // Without a positive interval the demuxer could not tell where audio ends and a metadata
        // block begins.
        if (head.metaInterval <= 0) {
            finish(c, listenerOutcome::refused, "no icy-metaint in the answer to Icy-MetaData:1");
            return;
        }
        c.m_demux.reset(new icyDemuxer(unsigned(head.metaInterval)));
    }
    c.m_step = listenerConn::step::audio;
    // The last recv can hold audio behind the head. With 1460 bytes collected and a headLength of
    // 200, the other 1260 go to the demuxer; dropping them would lose audio and shift the metadata
    // positions. They are copied out before m_head is cleared.
    std::string rest = c.m_head.substr(head.headLength);
    c.m_head.clear();
    c.feed(reinterpret_cast<const uint8_t *>(rest.data()), rest.size());
}

void swarmThread::finish(listenerConn &c, listenerOutcome outcome, const std::string &detail) {
    c.m_result.outcome = outcome;
    c.m_result.detail = detail;
    c.m_end = c.m_now;
    if (c.m_fd >= 0) {
        epoll_ctl(m_epoll, EPOLL_CTL_DEL, c.m_fd, nullptr);
        // Closed with a reset, so that thousands of listeners leave no loopback ports in TIME_WAIT behind them for
        // the other programs of the machine.
        const linger reset{1, 0};
        setsockopt(c.m_fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        close(c.m_fd);
        c.m_fd = -1;
    }
    c.m_step = listenerConn::step::finished;
}

// Turns what a listener reached by the end of the run into its result.
void swarmThread::settle(listenerConn &c, clock_type::time_point now) {
    c.m_now = now;
    switch (c.m_step) {
    case listenerConn::step::waiting:
        finish(c, listenerOutcome::unconnected, "not started before the end");
        break;
    case listenerConn::step::connecting:
        finish(c, listenerOutcome::unconnected, "connect not completed");
        break;
    case listenerConn::step::requesting:
    case listenerConn::step::head:
        finish(c, listenerOutcome::noAnswer, "no complete head");
        break;
    case listenerConn::step::audio:
        // With a limit of 5000 ms, audio last seen 4999 ms before the end counts as served, and at
        // 5000 ms as stalled. m_gotAudio is tested first because m_lastAudio means nothing without
        // audio.
        if (c.m_gotAudio && now - c.m_lastAudio < m_options.stallLimit)
            finish(c, listenerOutcome::served, "");
        else
            finish(c, listenerOutcome::stalled, c.m_gotAudio ? "audio stopped" : "no audio after the head");
        break;
    // Keeps the outcome and end time set during the run; the figures below are still filled in.
    case listenerConn::step::finished:
        break;
    }
    listenerResult &r = c.m_result;
    if (c.m_gotAudio) {
        r.firstAudioMs = millisBetween(c.m_connectStart, c.m_firstAudio);
        r.audioSeconds = std::chrono::duration<double>(c.m_end - c.m_firstAudio).count();
    }
    r.breaks = c.m_checker.breaks();
    r.skips = c.m_checker.skips();
    r.anchored = c.m_checker.bytesMatched() > 0;
}

} // namespace

std::string listenerRequest(bool v2, unsigned stream) { return requestText(v2, stream); }

std::vector<listenerResult> runSwarm(const swarmOptions &options, const referenceBytes &reference) {
    const unsigned threadCount = std::max(1u, std::min(options.threads, options.listeners));
    auto start = clock_type::now() + std::chrono::milliseconds(50);
    std::vector<std::unique_ptr<listenerConn>> conns;
    std::vector<std::vector<listenerConn *>> shares(threadCount);
    for (unsigned i = 0; i < options.listeners; ++i) {
        conns.emplace_back(new listenerConn(reference));
        // Computed in double so that large indexes do not wrap. With indexFirst 1, indexStride 4
        // and i at 2 the number is 9: at 100 arrivals per second it is due 90 ms after start, and
        // with 3 streams it asks for stream 9 % 3 + 1 = 1.
        const double number = double(options.indexFirst) + double(i) * options.indexStride;
        double offset = options.arrivalsPerSecond > 0 ? number / options.arrivalsPerSecond : 0;
        conns.back()->m_request = requestText(options.v2, unsigned(number) % std::max(1u, options.streams) + 1);
        conns.back()->m_due =
            start + std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(offset));
        // Dealing in turn keeps each share ordered by due time, as connectDue needs, and spreads
        // the arrivals over the threads.
        shares[i % threadCount].push_back(conns.back().get());
    }
    std::vector<std::unique_ptr<swarmThread>> workers;
    std::vector<std::thread> threads;
    for (auto &share : shares)
        workers.emplace_back(new swarmThread(options, share, start));
    // The lambda refers to an element of workers, so that vector is complete before the first
    // thread starts and stays unchanged until the joins.
    for (auto &worker : workers)
        threads.emplace_back([&worker] { worker->run(); });
    for (std::thread &t : threads)
        t.join();
    std::vector<listenerResult> results;
    for (auto &c : conns)
        results.push_back(c->m_result);
    return results;
}

} // namespace bench
