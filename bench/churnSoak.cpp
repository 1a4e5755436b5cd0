// Churn soak: starts the built server on loopback and, for a long run, lets v1 listeners come and go at random (some
// reading slowly, some stopping mid-stream, some resetting their connection), reconnects the encoder every few
// minutes, changes the title every few seconds, fetches administration and public pages and reloads the
// configuration by signal. It prints the server's descriptors and resident memory at the start and at the end, and
// every listener's audio continuity by kind of listener.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "icyStreamCheck.h"
#include "listenerSwarm.h"
#include "loadRig.h"

#ifndef CV_BENCH_SERVER
// These default paths are relative, so with them the program has to be started from the folder
// that holds build and bench.
#define CV_BENCH_SERVER "build/cv_dazo2"
#endif
#ifndef CV_BENCH_TONE
#define CV_BENCH_TONE "bench/tone.mp3"
#endif

namespace {

using namespace bench;
using clock_type = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Exit status for bad options, a server that did not start, or an exception. A finished run
// returns 0 when clean and 1 when it found a fault.
constexpr int kSetupFailed = 2;

// usage() repeats the numbers below as plain text, so a changed default has to be changed there
// too.
struct options {
    std::string server = CV_BENCH_SERVER;
    std::string mp3 = CV_BENCH_TONE;
    unsigned durationSec = 3600;
    unsigned listeners = 40; // connected at any moment, each one leaving and coming back at random
    unsigned encoderEverySec = 180;
    unsigned titleEverySec = 5;
    unsigned reloadEverySec = 60;
    unsigned kbps = 128;
    bool keep = false;
    bool help = false;
};

void usage() {
    std::printf("usage: churn_soak [options]\n"
                "  --server PATH        server binary (default %s)\n"
                "  --mp3 PATH           audio fed to the stream (default %s, made by listener_load)\n"
                "  --duration S         seconds of churn (default 3600)\n"
                "  --listeners N        listeners connected at any moment (default 40)\n"
                "  --encoder-every S    the encoder leaves and logs in again every S seconds (default 180)\n"
                "  --title-every S      a new title every S seconds (default 5)\n"
                "  --reload-every S     SIGUSR1 (configuration reload) every S seconds (default 60)\n"
                "  --kbps K             source bitrate (default 128)\n"
                "  --keep               keep the scratch folder with the server's configuration and logs\n",
                CV_BENCH_SERVER, CV_BENCH_TONE);
}

// strtoul leaves end at the first character it could not use, so 10s is refused, and so are 0 and
// an empty argument. -5 wraps to a huge number and fails the upper limit. text is null when the
// option was the last argument; that test comes first because end is then still null.
unsigned positive(const std::string &name, const char *text) {
    char *end = nullptr;
    const unsigned long value = text ? std::strtoul(text, &end, 10) : 0;
    if (!text || *end != '\0' || value == 0 || value > 1000000)
        throw std::invalid_argument(name + " needs a positive whole number");
    return unsigned(value);
}

options parseOptions(int argc, char **argv) {
    options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        // The numeric options share one path: the chain yields the field to fill, or null when arg
        // is not one of them. A repeated option overwrites its earlier value.
        unsigned *number = arg == "--duration"        ? &o.durationSec
                           : arg == "--listeners"     ? &o.listeners
                           : arg == "--encoder-every" ? &o.encoderEverySec
                           : arg == "--title-every"   ? &o.titleEverySec
                           : arg == "--reload-every"  ? &o.reloadEverySec
                           : arg == "--kbps"          ? &o.kbps
                                                      : nullptr;
        // The extra ++i steps over the value just used. --server or --mp3 as the last argument has
        // no value and falls through to the error at the end.
        if (number) {
            *number = positive(arg, value);
            ++i;
        } else if ((arg == "--server" || arg == "--mp3") && value) {
            (arg == "--server" ? o.server : o.mp3) = value;
            ++i;
        } else if (arg == "--keep") {
            o.keep = true;
        } else if (arg == "--help") {
            o.help = true;
        } else {
            throw std::invalid_argument("unknown or incomplete option " + arg);
        }
    }
    return o;
}

void note(const std::string &text) { std::fprintf(stderr, "churn_soak: %s\n", text.c_str()); }

// A file that cannot be opened gives an empty vector, so the size test covers a missing file as
// well as a short one. It also keeps the encoder's modulo by the audio's size away from zero.
std::vector<uint8_t> readBytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 4096)
        throw std::runtime_error("cannot read " + path +
                                 " (run build/bench/listener_load once to make the tone, "
                                 "or give an MP3 file with --mp3)");
    return bytes;
}

// ---------------------------------------------------------------- the server's resources

unsigned openDescriptors(pid_t pid) {
    // Stays 0 when the folder cannot be opened, for example because the process is gone, so a 0
    // has to be read together with server.running().
    unsigned n = 0;
    if (DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (const dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                ++n;
        closedir(d);
    }
    return n;
}

// In a line such as "VmRSS: 5120 kB" strtol skips the blanks after the six matched characters and
// stops at the unit. The result is -1 when the file or the line is missing.
long residentKb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, 6, "VmRSS:") == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// ---------------------------------------------------------------- listeners

enum class behaviour { steady, slow, stopsMidStream, resets };
const char *behaviourName(behaviour b) {
    switch (b) {
    case behaviour::steady:
        return "steady";
    case behaviour::slow:
        return "slow";
    case behaviour::stopsMidStream:
        return "stops mid-stream";
    case behaviour::resets:
        return "resets";
    }
    return "?";
}

// The encoder's sessions: a listener whose connection spans the change from one session to the next hears the new
// session's audio from its own start, which its byte run cannot tell from a break.
class encoderSessions {
public:
    // The main loop calls this while listener threads ask changedDuring(), hence the lock.
    void changed() {
        std::lock_guard<std::mutex> g(m_lock);
        m_changes.push_back(clock_type::now());
    }
    // For a connection from 10.0 s to 20.0 s, a change at 9.2 s counts because 9.2 + 1 is past 10,
    // and one at 20.9 s counts because it is within 21; one at 21.5 s does not.
    bool changedDuring(clock_type::time_point from, clock_type::time_point to) {
        std::lock_guard<std::mutex> g(m_lock);
        // A second of slack on both sides: the server learns of the change a little after the encoder makes it.
        for (auto t : m_changes)
            if (t + seconds(1) >= from && t <= to + seconds(1))
                return true;
        return false;
    }

private:
    std::mutex m_lock;
    std::vector<clock_type::time_point> m_changes;
};

// Sums for one kind of listener. broken and brokenByEncoder count connections with at least one
// break, not the breaks themselves. served, refused and failed need not add up to connections,
// because a connection may end before a whole head has arrived.
struct connectionTally {
    unsigned connections = 0, served = 0, refused = 0, failed = 0, broken = 0, brokenByEncoder = 0, malformedBlocks = 0;
    uint64_t audioBytes = 0;
};

// Joins the demuxer to the checker: audio is passed on without the metadata between, so a block
// spliced in at the right place leaves the byte run unbroken. Metadata is checked for its form and
// then dropped; an empty block passes.
class metadataSink : public icyDemuxer::events {
public:
    explicit metadataSink(byteRunChecker &checker) : m_checker(checker) {}
    void onAudio(const uint8_t *data, size_t len) override { m_checker.feed(data, len); }
    void onMetadata(const uint8_t *body, size_t len) override {
        if (!metadataBlockFault(body, len).empty())
            ++malformed;
    }
    unsigned malformed = 0;

private:
    byteRunChecker &m_checker;
};

struct listenerPlan {
    behaviour kind;
    milliseconds lifetime;
};

// The thresholds give steady 55 picks in 100 and the other kinds 15 each: 60 is slow, 84 stops
// mid-stream, 85 resets. Lifetimes run from half a second to 20 seconds. Swapping the two draws
// would change the plans a given seed produces.
listenerPlan planFor(std::mt19937 &random) {
    const int pick = std::uniform_int_distribution<int>(0, 99)(random);
    const behaviour kind = pick < 55   ? behaviour::steady
                           : pick < 70 ? behaviour::slow
                           : pick < 85 ? behaviour::stopsMidStream
                                       : behaviour::resets;
    return {kind, milliseconds(std::uniform_int_distribution<int>(500, 20000)(random))};
}

// One connection: what it received and whether its audio ran unbroken.
struct connectionResult {
    bool served = false, refused = false, failed = false;
    unsigned breaks = 0, malformed = 0;
    uint64_t bytes = 0;
};

// Gathers bytes until the head is complete, then passes the rest through the demuxer until the
// lifetime ends or the connection closes. demuxer doubles as the state: null means the head is
// still being read. The reference is shared with other listener threads, while checker and sink
// belong to this connection.
connectionResult listenOnce(int port, const listenerPlan &plan, const referenceBytes &reference) {
    connectionResult r;
    const int fd = connectLoopback(port, seconds(2));
    if (fd < 0) {
        r.failed = true;
        return r;
    }
    // Brings recv back after 200 ms without data so that the loop can look at the clock; otherwise
    // a silent server would hold the thread past the end of its lifetime.
    timeval wait{0, 200000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    if (!sendAll(fd, listenerRequest(), seconds(2))) {
        close(fd);
        r.failed = true;
        return r;
    }
    const auto end = clock_type::now() + plan.lifetime;
    // One that stops mid-stream reads for half its time, then reads nothing until it closes.
    const auto stopReading = plan.kind == behaviour::stopsMidStream ? clock_type::now() + plan.lifetime / 2 : end;
    std::string head;
    responseHead parsed;
    byteRunChecker checker(reference);
    metadataSink sink(checker);
    std::unique_ptr<icyDemuxer> demuxer;
    uint8_t buffer[16384];
    while (clock_type::now() < end) {
        // Applies once the head is done; until then even this kind goes on reading. The socket
        // stays open meanwhile, so the unread audio piles up on the connection.
        if (demuxer && clock_type::now() >= stopReading) {
            std::this_thread::sleep_for(milliseconds(100));
            continue;
        }
        // 512 bytes every 100 ms is about a third of the 16000 bytes a second that a 128 kbit/s
        // stream brings. The head is still read at full size.
        const size_t want = plan.kind == behaviour::slow && demuxer ? 512 : sizeof buffer;
        const ssize_t n = recv(fd, buffer, want, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            break;
        // What is left here is a timeout or an interrupted call. A negative n must not reach the
        // casts to size_t below.
        if (n < 0)
            continue;
        if (!demuxer) {
            head.append(reinterpret_cast<char *>(buffer), size_t(n));
            if (!parseResponseHead(head, parsed)) {
                if (head.size() > kMaxHeadBytes)
                    break;
                continue;
            }
            // Without a usable metaint the demuxer could not find the metadata blocks, so such an
            // answer counts as refused even when its status line is right.
            if (parsed.statusLine != "ICY 200 OK" || parsed.metaInterval <= 0) {
                r.refused = true;
                break;
            }
            r.served = true;
            demuxer = std::make_unique<icyDemuxer>(unsigned(parsed.metaInterval));
            // The piece that completed the head may already hold audio. Dropping it would shift
            // the count to the first length byte, and audio would then be read as metadata.
            const std::string rest = head.substr(parsed.headLength);
            demuxer->feed(reinterpret_cast<const uint8_t *>(rest.data()), rest.size(), sink);
        } else {
            demuxer->feed(buffer, size_t(n), sink);
        }
        if (plan.kind == behaviour::slow)
            std::this_thread::sleep_for(milliseconds(100)); // about 5 KB/s: far behind the stream
    }
    // Linger switched on with a time of 0 makes close() discard unsent data and send a reset in
    // place of the normal close.
    if (plan.kind == behaviour::resets) {
        const linger hard{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    close(fd);
    // The checker has already taken clean jumps forward out of this count and keeps them as skips,
    // which are not reported here.
    r.breaks = checker.breaks();
    r.malformed = sink.malformed;
    r.bytes = checker.bytesMatched();
    return r;
}

class listenerCrowd {
public:
    listenerCrowd(int port, const referenceBytes &reference, encoderSessions &sessions)
        : m_port(port), m_reference(reference), m_sessions(sessions) {}

    // Blocks until the last thread has returned, so runSoak gives it a thread of its own. Each
    // thread is one place in the crowd and fills it with one connection after another.
    void run(unsigned count, clock_type::time_point end) {
        std::vector<std::thread> threads;
        for (unsigned i = 0; i < count; ++i)
            threads.emplace_back([this, i, end] { loop(i, end); });
        for (auto &t : threads)
            t.join();
    }
    // Returns a copy, so the caller can walk through it without holding the lock.
    std::map<behaviour, connectionTally> tallies() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_tallies;
    }

private:
    void loop(unsigned seed, clock_type::time_point end) {
        // Seeding by the place's number makes the places differ from each other, while a place
        // draws the same sequence of plans in the next run.
        std::mt19937 random(seed * 7919u + 17u);
        while (clock_type::now() < end) {
            listenerPlan plan = planFor(random);
            // Makes the last connection end with the run: with 3 s left, a lifetime of 12 s
            // becomes 3 s.
            plan.lifetime = std::min(plan.lifetime, std::chrono::duration_cast<milliseconds>(end - clock_type::now()));
            // Taken before connecting, so that the window given to changedDuring() covers the
            // whole connection.
            const auto started = clock_type::now();
            const connectionResult r = listenOnce(m_port, plan, m_reference);
            const bool encoderChanged = m_sessions.changedDuring(started, clock_type::now());
            record(plan.kind, r, encoderChanged);
            if (!r.served)
                std::this_thread::sleep_for(milliseconds(200)); // no source for the moment: come back soon
        }
    }
    void record(behaviour kind, const connectionResult &r, bool encoderChanged) {
        std::lock_guard<std::mutex> g(m_lock);
        connectionTally &t = m_tallies[kind];
        ++t.connections;
        t.served += r.served;
        t.refused += r.refused;
        t.failed += r.failed;
        if (r.breaks > 0)
            ++(encoderChanged ? t.brokenByEncoder : t.broken);
        t.malformedBlocks += r.malformed;
        t.audioBytes += r.bytes;
    }

    int m_port;
    const referenceBytes &m_reference;
    encoderSessions &m_sessions;
    std::mutex m_lock;
    std::map<behaviour, connectionTally> m_tallies;
};

// ---------------------------------------------------------------- pages

std::string base64(const std::string &text) {
    static const char *digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Three bytes form 24 bits, cut into four digits of six bits: "Man" becomes "TWFu". Missing
    // bytes count as 0 and their digits are replaced by =, so "Ma" becomes "TWE=". The uint8_t
    // casts keep bytes above 127 from turning negative.
    for (size_t i = 0; i < text.size(); i += 3) {
        const unsigned n = (uint8_t(text[i]) << 16) | (i + 1 < text.size() ? uint8_t(text[i + 1]) << 8 : 0) |
                           (i + 2 < text.size() ? uint8_t(text[i + 2]) : 0);
        out += digits[(n >> 18) & 63];
        out += digits[(n >> 12) & 63];
        out += i + 1 < text.size() ? digits[(n >> 6) & 63] : '=';
        out += i + 2 < text.size() ? digits[n & 63] : '=';
    }
    return out;
}

// Fetches one page (the answer is read to its end and dropped); false when the server did not answer at all.
bool fetchPage(int port, const std::string &path, const std::string &adminPassword) {
    const int fd = connectLoopback(port, seconds(2));
    if (fd < 0)
        return false;
    // The credentials go along with public pages too. The result of the send is not looked at,
    // because got decides in the end.
    sendAll(fd,
            "GET " + path + " HTTP/1.0\r\nUser-Agent: Mozilla/5.0 churn_soak\r\nAuthorization: Basic " +
                base64("admin:" + adminPassword) + "\r\n\r\n",
            seconds(2));
    timeval wait{0, 200000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    // A connection that the server holds open is given up after 3 seconds. Whatever came until
    // then counts as an answer, with no look at its status.
    const auto limit = clock_type::now() + seconds(3);
    size_t got = 0;
    char buffer[16384];
    while (clock_type::now() < limit) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            break;
        got += n > 0 ? size_t(n) : 0;
    }
    close(fd);
    return got > 0;
}

// The page thread draws from this list with equal chances and takes the range from std::size, so a
// new path needs no other change.
const char *const kPages[] = {"/admin.cgi?sid=1&mode=viewxml",
                              "/admin.cgi?sid=1&mode=viewjson",
                              "/admin.cgi",
                              "/admin.cgi?sid=1",
                              "/admin.cgi?mode=bandwidth",
                              "/admin.cgi?sid=1&mode=history",
                              "/index.html",
                              "/index.html?sid=1",
                              "/stats?sid=1",
                              "/7.html?sid=1",
                              "/played.html?sid=1",
                              "/statistics",
                              "/listen.pls?sid=1"};

// ---------------------------------------------------------------- the run

struct figures {
    // The page thread writes pages and unansweredPages, the main thread the other fields. They
    // need no lock because no field is shared while the threads run, and the totals are read after
    // the joins.
    unsigned fdStart = 0, fdEnd = 0;
    // -1 marks a reading that failed or was not taken; rssWarmKb keeps it when the server ends
    // before the warm-up is over.
    long rssStartKb = -1, rssWarmKb = -1, rssEndKb = -1, rssIdleEndKb = -1;
    unsigned encoderSessions = 0, encoderLogInFailures = 0, titles = 0, pages = 0, unansweredPages = 0, reloads = 0;
};

// The encoder: each session logs in (retrying for a few seconds while the server still holds the old one) and goes
// on with the source's bytes where the last session stopped, so a listener's audio runs on across the change.
class encoder {
public:
    // audio and settings are held by reference and have to outlive the encoder.
    encoder(const std::vector<uint8_t> &audio, unsigned kbps, const serverSettings &settings)
        : m_audio(audio), m_kbps(kbps), m_settings(settings) {}
    ~encoder() { stop(); }

    void start(figures &f) {
        // Puts the byte at m_offset first: with an offset of 3, ABCDE goes out as DEABC. m_session
        // already has the size of m_audio, so the copy fits.
        std::rotate_copy(m_audio.begin(), m_audio.begin() + std::ptrdiff_t(m_offset), m_audio.end(), m_session.begin());
        // An empty answer from logIn() means success. If all twenty attempts fail, the pauses
        // alone come to 10 s, and the main loop stands still meanwhile.
        for (int attempt = 0; attempt < 20; ++attempt) {
            m_source = std::make_unique<sourceFeeder>(m_session, m_kbps * 1000 / 8);
            if (m_source->logIn(m_settings.legacyPort, m_settings.sourcePassword, seconds(3)).empty()) {
                m_source->start();
                ++f.encoderSessions;
                return;
            }
            ++f.encoderLogInFailures;
            std::this_thread::sleep_for(milliseconds(500));
        }
        throw std::runtime_error("the encoder could not log in again");
    }
    void stop() {
        if (!m_source)
            return;
        // The count is read after the source has stopped and before reset() destroys it. It may
        // exceed the audio's length: offset 30000 plus 250000 bytes sent, with 100000 bytes of
        // audio, gives a new offset of 80000.
        m_source->stop();
        m_offset = (m_offset + m_source->bytesSent()) % m_audio.size();
        m_source.reset();
    }

private:
    const std::vector<uint8_t> &m_audio;
    unsigned m_kbps;
    const serverSettings &m_settings;
    // Copied from m_audio, which has to stay declared above it because members are initialized in
    // declaration order.
    std::vector<uint8_t> m_session = m_audio; // the bytes of the running session: the audio from m_offset on
    size_t m_offset = 0;
    std::unique_ptr<sourceFeeder> m_source;
};

int runSoak(const options &o) {
    const std::vector<uint8_t> audio = readBytes(o.mp3);
    const referenceBytes reference(audio);
    raiseDescriptorLimit();
    scratchFolder folder;
    const serverSettings settings = chooseSettings(o.listeners + 16);
    std::ofstream(folder.file("cv_serv.conf")) << configText(settings, folder.path());
    note("server " + o.server + " on 127.0.0.1:" + std::to_string(settings.basePort) + ", files in " + folder.path());
    serverProcess server(o.server, folder);
    if (!server.waitListening(settings.basePort, seconds(15))) {
        note("the server did not start: " + server.outputTail(8));
        folder.keep();
        return kSetupFailed;
    }
    figures f;
    encoderSessions sessions;
    encoder source(audio, o.kbps, settings);
    source.start(f);
    // Lets the encoder settle before the baseline. fdEnd is taken before source.stop(), so both
    // descriptor counts are made with the encoder in place.
    std::this_thread::sleep_for(seconds(3));
    f.fdStart = openDescriptors(server.pid());
    f.rssStartKb = residentKb(server.pid());

    const auto start = clock_type::now();
    const auto end = start + seconds(o.durationSec);
    // A tenth of the run but at most 5 minutes: 3600 s gives 360, cut to 300, while 600 s gives
    // 60.
    const auto warm = start + std::min(seconds(o.durationSec / 10), seconds(300));
    listenerCrowd crowd(settings.basePort, reference, sessions);
    std::thread crowdThread([&] { crowd.run(o.listeners, end); });
    std::thread pageThread([&] {
        std::mt19937 random(99);
        while (clock_type::now() < end) {
            const char *page = kPages[std::uniform_int_distribution<size_t>(0, std::size(kPages) - 1)(random)];
            f.unansweredPages += !fetchPage(settings.basePort, page, settings.adminPassword);
            ++f.pages;
            std::this_thread::sleep_for(milliseconds(500));
        }
    });

    // The first title is due at once, the other events after one full interval. Due times move on
    // by the interval and not from the current time, so titles missed while the encoder logs in
    // are made up, one per pass of the loop.
    auto nextTitle = start, nextReload = start + seconds(o.reloadEverySec),
         nextEncoder = start + seconds(o.encoderEverySec);
    bool warmTaken = false;
    while (clock_type::now() < end && server.running()) {
        std::this_thread::sleep_for(milliseconds(100));
        const auto now = clock_type::now();
        if (now >= nextTitle) {
            announceTitle(settings.basePort, settings.sourcePassword, "Churn title " + std::to_string(++f.titles));
            nextTitle += seconds(o.titleEverySec);
        }
        if (now >= nextReload) {
            kill(server.pid(), SIGUSR1);
            ++f.reloads;
            nextReload += seconds(o.reloadEverySec);
        }
        if (now >= nextEncoder) {
            // The change is noted on both sides of the log-in, because retries can put the end of
            // the old session and the start of the new one further apart than the slack in
            // changedDuring().
            source.stop();
            sessions.changed();
            source.start(f);
            sessions.changed();
            nextEncoder += seconds(o.encoderEverySec);
        }
        if (!warmTaken && now >= warm) {
            f.rssWarmKb = residentKb(server.pid());
            warmTaken = true;
        }
    }
    f.rssEndKb = residentKb(server.pid());
    crowdThread.join();
    pageThread.join();
    std::this_thread::sleep_for(seconds(3)); // every listener gone: what is left open is the server's own
    // Asked before server.stop(), after which a healthy server would look like a dead one.
    const bool alive = server.running();
    f.fdEnd = openDescriptors(server.pid());
    f.rssIdleEndKb = residentKb(server.pid());
    source.stop();
    server.stop(seconds(10));

    std::printf("duration_s=%u listeners_at_once=%u fd_start=%u fd_end=%u rss_start_kb=%ld rss_warm_kb=%ld "
                "rss_end_kb=%ld rss_idle_end_kb=%ld encoder_sessions=%u encoder_login_retries=%u titles=%u "
                "pages=%u unanswered_pages=%u reloads=%u server_alive=%d\n",
                o.durationSec, o.listeners, f.fdStart, f.fdEnd, f.rssStartKb, f.rssWarmKb, f.rssEndKb, f.rssIdleEndKb,
                f.encoderSessions, f.encoderLogInFailures, f.titles, f.pages, f.unansweredPages, f.reloads,
                alive ? 1 : 0);
    // Memory is printed but not judged, and refused, failed or unanswered requests do not fail the
    // run. What does is a dead server, more descriptors than at the start, malformed metadata, or
    // a break that neither the listener's own lag nor an encoder change explains.
    bool clean = alive && f.fdEnd <= f.fdStart;
    for (const auto &entry : crowd.tallies()) {
        const connectionTally &t = entry.second;
        std::printf("  %-16s connections=%u served=%u refused=%u failed=%u broken=%u broken_across_encoder_change=%u "
                    "malformed_metadata=%u audio_mb=%.1f\n",
                    behaviourName(entry.first), t.connections, t.served, t.refused, t.failed, t.broken,
                    t.brokenByEncoder, t.malformedBlocks, double(t.audioBytes) / 1e6);
        // Slow listeners and those that stop reading fall behind the stream by their own doing.
        const bool mayBreak = entry.first == behaviour::slow || entry.first == behaviour::stopsMidStream;
        clean = clean && t.malformedBlocks == 0 && (mayBreak || t.broken == 0);
    }
    if (!alive)
        note("the server " + server.exitText() + " during the run");
    // A run with a fault keeps the folder even without --keep, so that the server's logs can be
    // looked into.
    if (!clean || o.keep) {
        folder.keep();
        note("server files kept in " + folder.path());
    }
    return clean ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
    // Writing to a socket the server has closed would otherwise end the whole program; with the
    // signal ignored the write fails with an error.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        const options o = parseOptions(argc, argv);
        if (o.help) {
            usage();
            return 0;
        }
        return runSoak(o);
    } catch (const std::invalid_argument &e) {
        // This handler has to stand before the one for std::exception, a base class that would
        // take bad options too and leave out the usage text.
        note(e.what());
        usage();
        return kSetupFailed;
    } catch (const std::exception &e) {
        note(e.what());
        return kSetupFailed;
    }
}
