// Load program: starts the built server on loopback, feeds one stream in real time from an MP3 file through a v1
// source, connects many v1 listeners that ask for metadata, checks every byte they receive, and prints one line.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "icyStreamCheck.h"
#include "listenerSwarm.h"
#include "loadRig.h"

#ifndef CV_BENCH_SERVER
// Runs a real server process under load and turns what the listeners saw into a result line and an
// exit code: 0 for a clean run, 1 for a run with faults, 2 when the set-up fails. runLoad sets the
// order: it writes the configuration, forks the listener processes, starts the server, logs the
// sources in, lets audio build up, probes with one listener and then gives the go. The listener
// processes sit behind pipes: one byte starts them, and their results come back through resultWire
// to be counted by summarise. Server CPU and memory are read around that stretch.
#define CV_BENCH_SERVER "build/cv_dazo2"
#endif
#ifndef CV_BENCH_TONE
#define CV_BENCH_TONE "bench/tone.mp3"
#endif

namespace {

using namespace bench;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Also the exit code for bad options; kept apart from 1, which says that the load ran but not
// cleanly.
constexpr int kSetupFailed = 2;
// The error text in runLoad spells out 15 seconds, so both change together.
constexpr milliseconds kStartLimit{15000};
constexpr milliseconds kPreroll{3000};
constexpr seconds kTitleEvery{10};

struct options {
    std::string server = CV_BENCH_SERVER;
    std::string mp3 = CV_BENCH_TONE;
    unsigned listeners = 1000;
    // 0 stands for all at once. positive refuses 0, so this value can only come from leaving the
    // option out.
    double rate = 0;
    unsigned durationSec = 30;
    unsigned threads = 2;
    unsigned clients = 0; // 0: one per 2,000 listeners
    unsigned kbps = 128;
    unsigned streams = 1;
    bool keep = false;
    bool verbose = false;
    bool selfTest = false;
    bool v2 = false;
    bool help = false;
};

// A failure of the set-up: the message is printed and the program ends with kSetupFailed.
struct setupError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

void usage() {
    std::printf("usage: listener_load [options]\n"
                "  --server PATH     server binary (default %s)\n"
                "  --mp3 PATH        audio fed to the stream (default %s, made with ffmpeg when absent)\n"
                "  --listeners N     listeners, e.g. 1000, 5000, 10000 (default 1000)\n"
                "  --rate R          listener arrivals per second (default: all at once)\n"
                "  --duration S      seconds from the first connect to the end (default 30; 600 for ten minutes)\n"
                "  --clients C       listener processes the listeners are split over (default one per 2,000)\n"
                "  --threads T       listener threads in each of them (default 2)\n"
                "  --kbps K          source bitrate (default 128)\n"
                "  --streams S       streams, each fed by its own v1 source; the listeners spread evenly (default 1)\n"
                "  --keep            keep the scratch folder with the server's configuration and logs\n"
                "  --verbose         print every kind of listener outcome\n"
                "  --v2              v2 (Tessaran) listeners: whole frames, checked frame by frame\n"
                "  --self-test       check the stream parsers and exit\n",
                CV_BENCH_SERVER, CV_BENCH_TONE);
}

// Accepts whole numbers from 1 to 1000000. "12x" fails because end stops at the x, "" gives 0, and
// "-5" wraps to a huge value and fails the upper limit. A null text, from an option at the end of
// the command line, is tested first, so end is not read while it is still null.
unsigned positive(const std::string &name, const char *text) {
    char *end = nullptr;
    unsigned long value = text ? std::strtoul(text, &end, 10) : 0;
    if (!text || *end != '\0' || value == 0 || value > 1000000)
        throw std::invalid_argument(name + " needs a positive whole number");
    return unsigned(value);
}

// The path options need their value in the condition, so "--server" at the end falls through to
// the unknown-or-incomplete error; the number options pass the null on to positive, which throws
// under the option's name. When an option is given twice, the later value wins.
options parseOptions(int argc, char **argv) {
    options o;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        bool takesValue = true;
        if (arg == "--server" && value)
            o.server = value;
        else if (arg == "--mp3" && value)
            o.mp3 = value;
        else if (arg == "--listeners")
            o.listeners = positive(arg, value);
        else if (arg == "--rate")
            o.rate = positive(arg, value);
        else if (arg == "--duration")
            o.durationSec = positive(arg, value);
        else if (arg == "--clients")
            o.clients = positive(arg, value);
        else if (arg == "--threads")
            o.threads = positive(arg, value);
        else if (arg == "--kbps")
            o.kbps = positive(arg, value);
        else if (arg == "--streams")
            o.streams = positive(arg, value);
        else {
            takesValue = false;
            if (arg == "--keep")
                o.keep = true;
            else if (arg == "--verbose")
                o.verbose = true;
            else if (arg == "--self-test")
                o.selfTest = true;
            else if (arg == "--v2")
                o.v2 = true;
            else if (arg == "--help")
                o.help = true;
            else
                throw std::invalid_argument("unknown or incomplete option " + arg);
        }
        if (takesValue)
            ++i;
    }
    return o;
}

void note(const std::string &text) { std::fprintf(stderr, "listener_load: %s\n", text.c_str()); }

// Makes the 60-second 440 Hz tone the first time it is needed.
void makeTone(const std::string &path) {
    struct stat st {};
    if (stat(path.c_str(), &st) == 0)
        return;
    note("making " + path + " with ffmpeg");
    // ffmpeg writes to a side file and rename puts it in place, so an interrupted run can't leave
    // a half-made tone that the stat above would accept next time. The name still ends in .mp3
    // because ffmpeg picks the format from it.
    std::string partial = path + ".part.mp3";
    pid_t pid = fork();
    if (pid == 0) {
        execlp("ffmpeg", "ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
               "sine=frequency=440:duration=60", "-b:a", "128k", partial.c_str(), static_cast<char *>(nullptr));
        // Reached only when execlp fails. _exit ends the child without running the parent's exit
        // handlers, and 127 makes the status test below fail.
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        std::rename(partial.c_str(), path.c_str()) != 0) {
        std::remove(partial.c_str());
        throw setupError("could not make " + path + " with ffmpeg; give an MP3 file with --mp3");
    }
}

std::vector<uint8_t> readBytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.eof() && in.fail())
        throw setupError("cannot read " + path);
    if (bytes.size() < 4096)
        throw setupError(path + " is too short to tell one stream position from another");
    return bytes;
}

void checkDescriptors(unsigned listeners) {
    // Runs before the forks, and resource limits pass to child processes, so one raise serves the
    // listener processes too. The 64 are spare for pipes, files and the like.
    unsigned long limit = raiseDescriptorLimit();
    if (limit < listeners + 64ul)
        throw setupError(std::to_string(listeners) + " listeners need about " + std::to_string(listeners + 64) +
                         " descriptors; the limit is " + std::to_string(limit));
}

// One listener that must get the ICY head and some audio before the swarm is let loose.
void probeListener(int port) {
    int fd = connectLoopback(port, seconds(5));
    if (fd < 0)
        throw setupError("the base port " + std::to_string(port) + " accepts no listener connection");
    sendAll(fd, listenerRequest(), seconds(2));
    // The reply can already run into the audio, so its size is compared with headLength: equal
    // means head only, larger means audio has come.
    std::string reply = readUntil(fd, "\r\n\r\n", kMaxHeadBytes, seconds(10));
    responseHead head;
    bool complete = parseResponseHead(reply, head);
    if (complete && reply.size() == head.headLength)
        reply += readUntil(fd, "\xff", 1, seconds(5)); // wait for the first audio byte
    close(fd);
    if (!complete)
        throw setupError("the server does not serve listeners yet: " +
                         (reply.empty() ? std::string("it closed or stayed silent after the request")
                                        : "it answered \"" + printable(reply.substr(0, 200)) + "\""));
    if (head.statusLine != "ICY 200 OK")
        throw setupError("the server refused the listener: \"" + head.statusLine + "\"");
    if (head.metaInterval <= 0)
        throw setupError("the server's answer to Icy-MetaData:1 holds no icy-metaint");
    if (reply.size() == head.headLength)
        throw setupError("the server sent its head but no audio within 5 seconds");
}

struct summary {
    // The six outcome counts add up to the number of results. broken and movedForward count
    // listeners too, but overlap with the outcomes, while skips and malformed count events.
    unsigned served = 0, broken = 0, movedForward = 0, skips = 0, malformed = 0, refused = 0, closedEarly = 0,
             stalled = 0, unconnected = 0, noAnswer = 0;
    // -1 means that no listener got audio.
    double medianMs = -1, p99Ms = -1, listenerSeconds = 0;
    std::map<std::string, unsigned> kinds; // outcome and detail, for the breakdown
};

// Takes its list by value and sorts the copy. The result is a measured value, not a mean of two:
// of 5 values the median has rank ceil(2.5) = 3, of 50 the 99th percentile has rank ceil(49.5) =
// 50, the largest. The lower limit of 1 keeps p = 0 from indexing below the start. An empty list
// gives -1.
double percentile(std::vector<double> sorted, double p) {
    if (sorted.empty())
        return -1;
    std::sort(sorted.begin(), sorted.end());
    size_t rank = size_t(std::ceil(p / 100.0 * double(sorted.size())));
    return sorted[std::max<size_t>(rank, 1) - 1];
}

const char *outcomeName(listenerOutcome o) {
    switch (o) {
    case listenerOutcome::unconnected:
        return "unconnected";
    case listenerOutcome::noAnswer:
        return "no answer";
    case listenerOutcome::refused:
        return "refused";
    case listenerOutcome::closedEarly:
        return "closed early";
    case listenerOutcome::stalled:
        return "stalled";
    case listenerOutcome::served:
        return "served";
    }
    return "?";
}

summary summarise(const std::vector<listenerResult> &results) {
    summary s;
    std::vector<double> firstAudio;
    for (const listenerResult &r : results) {
        // Indexed by the outcome's number, so the order here has to follow the enum; a new outcome
        // needs an entry here and in outcomeName, and resultWire::get takes served as the highest.
        unsigned *counter[] = {&s.unconnected, &s.noAnswer, &s.refused, &s.closedEarly, &s.stalled, &s.served};
        ++*counter[int(r.outcome)];
        if (r.breaks > 0)
            ++s.broken;
        if (r.skips > 0)
            ++s.movedForward;
        s.skips += r.skips;
        s.malformed += r.malformedBlocks;
        s.listenerSeconds += r.audioSeconds;
        // A negative time marks a listener without audio; leaving it out keeps it from pulling the
        // median down.
        if (r.firstAudioMs >= 0)
            firstAudio.push_back(r.firstAudioMs);
        std::string kind = outcomeName(r.outcome);
        if (!r.detail.empty())
            kind += ": " + r.detail;
        if (r.breaks > 0)
            kind += " (byte run broken)";
        if (r.skips > 0)
            kind += " (moved forward " + std::to_string(r.skips) + "x)";
        if (r.malformedBlocks > 0)
            kind += " (malformed metadata or frame: " + r.firstMalformed + ")";
        ++s.kinds[kind];
    }
    s.medianMs = percentile(firstAudio, 50);
    s.p99Ms = percentile(firstAudio, 99);
    return s;
}

void printBreakdown(const summary &s, bool verbose) {
    if (s.kinds.size() == 1 && s.kinds.begin()->first == "served" && !verbose)
        return;
    for (const auto &kind : s.kinds)
        std::fprintf(stderr, "  %6u  %s\n", kind.second, kind.first.c_str());
}

double ownCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval &t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// The server's CPU time over the second half of the run, and that half's length.
struct secondHalf {
    double cpuSeconds = 0;
    double seconds = 0;
};

std::string resultLine(const options &o, const summary &s, double cpuSeconds, const secondHalf &half, long peakKb) {
    std::ostringstream line;
    // Microseconds of server CPU for one listener over one second: 3 CPU seconds for 1000
    // listeners of 30 s each are 3 / 30000 * 1e6 = 100. Without listener seconds the figure is 0.
    double cpuPerListenerSecond = s.listenerSeconds > 0 ? cpuSeconds / s.listenerSeconds * 1e6 : 0;
    // Every listener served at the end was there for the whole second half.
    const double halfListenerSeconds = double(s.served) * half.seconds;
    const double halfPerListenerSecond = halfListenerSeconds > 0 ? half.cpuSeconds / halfListenerSeconds * 1e6 : 0;
    line << "mode=" << (o.v2 ? "v2" : "v1") << " listeners=" << o.listeners << " served=" << s.served
         << " broken_runs=" << s.broken << " moved_forward=" << s.movedForward << " skips=" << s.skips
         << " malformed_metadata=" << s.malformed << " first_audio_ms_median=" << fixed(s.medianMs, 1)
         << " first_audio_ms_p99=" << fixed(s.p99Ms, 1)
         << " server_cpu_us_per_listener_s=" << fixed(cpuPerListenerSecond, 2)
         << " second_half_server_cpu_us_per_listener_s=" << fixed(halfPerListenerSecond, 2)
         << " server_peak_rss_kb=" << peakKb << " refused=" << s.refused << " closed_early=" << s.closedEarly
         << " stalled=" << s.stalled << " unconnected=" << s.unconnected + s.noAnswer << " duration_s=" << o.durationSec
         << " arrival=" << (o.rate > 0 ? fixed(o.rate, 0) + "/s" : std::string("all")) << " streams=" << o.streams;
    return line.str();
}

// Writes and reads listener results through a pipe, field by field.
class resultWire {
public:
    explicit resultWire(int fd) : m_fd(fd) {}

    // Everything is gathered in m_out and written at the end. Numbers go as 64-bit values in the
    // machine's own byte order, which suits a pipe between two forks of one program. get reads the
    // fields in the same order, so a change in one needs the same change in the other. An object
    // serves one put, as flush leaves m_out filled.
    void put(const std::vector<listenerResult> &results) {
        putNumber(uint64_t(results.size()));
        for (const listenerResult &r : results) {
            putNumber(uint64_t(r.outcome));
            putRaw(&r.firstAudioMs, sizeof r.firstAudioMs);
            putRaw(&r.audioSeconds, sizeof r.audioSeconds);
            putNumber(r.audioBytes);
            putNumber(r.breaks);
            putNumber(r.skips);
            putNumber(r.metadataBlocks);
            putNumber(r.malformedBlocks);
            putText(r.detail);
            putText(r.firstMalformed);
        }
        flush();
    }

    // False when the other end closed early.
    bool get(std::vector<listenerResult> &out) {
        uint64_t count = 0;
        // The limit is the most listeners that positive lets through, so a garbled count can't
        // start a huge loop.
        if (!getNumber(count) || count > 1000000)
            return false;
        for (uint64_t i = 0; i < count; ++i) {
            listenerResult r;
            uint64_t outcome = 0, breaks = 0, skips = 0, blocks = 0, malformed = 0;
            // The outcome is checked against the last enum value because summarise uses it as an
            // array index. On a failure the results read so far stay in out and are still counted.
            if (!getNumber(outcome) || !getRaw(&r.firstAudioMs, sizeof r.firstAudioMs) ||
                !getRaw(&r.audioSeconds, sizeof r.audioSeconds) || !getNumber(r.audioBytes) || !getNumber(breaks) ||
                !getNumber(skips) || !getNumber(blocks) || !getNumber(malformed) || !getText(r.detail) ||
                !getText(r.firstMalformed) || outcome > uint64_t(listenerOutcome::served))
                return false;
            r.outcome = listenerOutcome(outcome);
            r.breaks = unsigned(breaks);
            r.skips = unsigned(skips);
            r.metadataBlocks = unsigned(blocks);
            r.malformedBlocks = unsigned(malformed);
            out.push_back(r);
        }
        return true;
    }

private:
    void putRaw(const void *data, size_t n) {
        const uint8_t *p = static_cast<const uint8_t *>(data);
        m_out.insert(m_out.end(), p, p + n);
    }
    void putNumber(uint64_t v) { putRaw(&v, sizeof v); }
    void putText(const std::string &t) {
        putNumber(t.size());
        putRaw(t.data(), t.size());
    }
    void flush() {
        size_t done = 0;
        while (done < m_out.size()) {
            ssize_t n = write(m_fd, m_out.data() + done, m_out.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            // SIGPIPE is ignored in main, so a closed reading end shows up here as a failed write
            // instead of killing the process.
            if (n <= 0)
                return;
            done += size_t(n);
        }
    }
    bool getRaw(void *data, size_t n) {
        uint8_t *p = static_cast<uint8_t *>(data);
        while (n > 0) {
            // A pipe may hand over fewer bytes than asked for, so this loops until n is reached; 0
            // means the writer has closed.
            ssize_t got = read(m_fd, p, n);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return false;
            p += got;
            n -= size_t(got);
        }
        return true;
    }
    bool getNumber(uint64_t &v) { return getRaw(&v, sizeof v); }
    bool getText(std::string &t) {
        uint64_t n = 0;
        if (!getNumber(n) || n > 65536)
            return false;
        t.resize(n);
        return n == 0 || getRaw(&t[0], n);
    }

    int m_fd;
    std::vector<uint8_t> m_out;
};

// The listener processes: forked before the server and the source thread start, so each is a plain copy of a
// one-threaded program; each waits for the go, runs its share of the swarm and sends its results back. Their CPU
// time is reported beside the server's, so that a saturated client shows.
class clientProcesses {
public:
    clientProcesses(unsigned count, const swarmOptions &base, const referenceBytes &reference) {
        for (unsigned k = 0; k < count; ++k) {
            int go[2], back[2];
            if (pipe(go) != 0)
                throw setupError("cannot make a pipe for the listener processes");
            if (pipe(back) != 0) {
                close(go[0]);
                close(go[1]);
                throw setupError("cannot make a pipe for the listener processes");
            }
            pid_t pid = fork();
            if (pid < 0) {
                for (int fd : {go[0], go[1], back[0], back[1]})
                    close(fd);
                throw setupError("cannot start the listener processes");
            }
            if (pid == 0) {
                close(go[1]);
                close(back[0]);
                // The child inherits the parent's ends of the earlier pipes. Were it to keep a go
                // end open, an earlier process would see end of file only once this one had ended
                // too, and not when the parent closes its copy.
                for (int fd : m_goFds)
                    close(fd);
                for (int fd : m_resultFds)
                    close(fd);
                // _exit leaves without unwinding, so the child doesn't run the destructors of
                // objects it copied from the parent, such as the scratch folder.
                _exit(runChild(k, count, base, reference, go[0], back[1]));
            }
            close(go[0]);
            // With this copy left open, the read in collect would never see end of file after a
            // child dies early.
            close(back[1]);
            m_pids.push_back(pid);
            m_goFds.push_back(go[1]);
            m_resultFds.push_back(back[0]);
        }
    }
    // Closing comes before waiting: a child still held back ends on end of file, and waiting first
    // would hang. After go and collect, the go list is empty and the pids are -1, so there is
    // nothing left to wait for.
    ~clientProcesses() {
        for (int fd : m_goFds)
            close(fd); // a process that never got the go ends
        for (int fd : m_resultFds)
            close(fd);
        for (pid_t pid : m_pids)
            if (pid > 0)
                waitpid(pid, nullptr, 0);
    }

    void go() {
        for (int &fd : m_goFds) {
            const char byte = 'g';
            if (write(fd, &byte, 1) != 1)
                note("a listener process did not take the go");
            close(fd);
        }
        m_goFds.clear();
    }

    // Waits for every process; their CPU seconds, in all and of the busiest one.
    std::vector<listenerResult> collect(double &cpuSum, double &cpuMax) {
        std::vector<listenerResult> results;
        cpuSum = cpuMax = 0;
        for (size_t k = 0; k < m_pids.size(); ++k) {
            resultWire wire(m_resultFds[k]);
            // Results are read before the wait. A child with more data than the pipe holds blocks
            // in write until somebody reads, so waiting for its end first would lock both.
            if (!wire.get(results))
                note("listener process " + std::to_string(k) + " sent no complete results");
            close(m_resultFds[k]);
            m_resultFds[k] = -1;
            rusage usage{};
            int status = 0;
            // wait4 gives the usage of this one child, where getrusage for children would only
            // give a sum.
            if (wait4(m_pids[k], &status, 0, &usage) == m_pids[k]) {
                const double cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
                cpuSum += cpu;
                cpuMax = std::max(cpuMax, cpu);
            }
            m_pids[k] = -1;
        }
        m_resultFds.clear();
        return results;
    }

    static double seconds(const timeval &t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; }

private:
    static int runChild(unsigned k, unsigned count, swarmOptions options, const referenceBytes &reference, int goFd,
                        int resultFd) {
        char byte = 0;
        ssize_t got;
        do
            got = read(goFd, &byte, 1);
        while (got < 0 && errno == EINTR);
        if (got != 1)
            return 0;
        // Counts the listener numbers below the total that leave remainder k when divided by
        // count. With 10 listeners and 3 processes the shares are 12 / 3 = 4, 11 / 3 = 3 and 10 /
        // 3 = 3, together 10. Process 1 then stands for numbers 1, 4 and 7.
        options.listeners = (options.listeners - k + count - 1) / count;
        options.indexFirst = k;
        options.indexStride = count;
        resultWire(resultFd).put(runSwarm(options, reference));
        return 0;
    }

    std::vector<pid_t> m_pids;
    std::vector<int> m_goFds;
    std::vector<int> m_resultFds;
};

int runLoad(const options &o) {
    if (o.streams > o.listeners)
        throw std::invalid_argument("--streams needs at least one listener per stream");
    checkDescriptors(o.listeners + o.streams);
    makeTone(o.mp3);
    const std::vector<uint8_t> audio = readBytes(o.mp3);
    const referenceBytes reference(audio);

    scratchFolder folder;
    serverSettings settings = chooseSettings(o.listeners + 16, o.streams);
    {
        // The inner block closes the file, which flushes it, before the server is started on it.
        std::ofstream conf(folder.file("cv_serv.conf"));
        conf << configText(settings, folder.path());
    }
    swarmOptions swarm;
    swarm.port = settings.basePort;
    swarm.listeners = o.listeners;
    swarm.arrivalsPerSecond = o.rate;
    swarm.threads = o.threads;
    swarm.v2 = o.v2;
    swarm.streams = o.streams;
    swarm.duration = seconds(o.durationSec);
    const unsigned clientCount =
        std::min(o.listeners, o.clients > 0 ? o.clients : std::max(1u, (o.listeners + 1999) / 2000));
    clientProcesses clients(clientCount, swarm, reference);

    note("server " + o.server + " on 127.0.0.1:" + std::to_string(settings.basePort) + ", files in " + folder.path());
    // Declared outside the try block so that the handler can still read its output.
    serverProcess server(o.server, folder);
    try {
        if (!server.waitListening(settings.basePort, kStartLimit))
            throw setupError(server.running() ? "the server did not open its base port within 15 seconds"
                                              : "the server " + server.exitText() + " during start-up");

        // What the server holds before any stream has a source, so that the streams' own memory shows.
        const long bareKb = server.residentKb();
        sourceGroup sources;
        for (unsigned k = 0; k < o.streams; ++k) {
            // Bytes per second: 128 kbps is 16000. positive caps kbps at 1000000, so the product
            // stays within 1e9 and fits an unsigned.
            auto source = std::make_unique<sourceFeeder>(audio, o.kbps * 1000 / 8);
            // The first stream has its own setting, so streamLegacyPorts starts with the second
            // stream.
            const int port = k == 0 ? settings.legacyPort : settings.streamLegacyPorts[k - 1];
            std::string refusal = source->logIn(port, settings.sourcePassword, seconds(5));
            if (!refusal.empty())
                throw setupError("the server refused the source of stream " + std::to_string(k + 1) + ": " + refusal);
            sources.add(std::move(source));
        }
        sources.start();
        std::this_thread::sleep_for(kPreroll);
        unsigned titleCount = 1;
        announceTitle(settings.basePort, settings.sourcePassword, "Load tone " + std::to_string(titleCount));
        probeListener(settings.basePort);

        note("running " + std::to_string(o.listeners) + " listeners for " + std::to_string(o.durationSec) + " s in " +
             std::to_string(clientCount) + " processes");

        const long idleKb = server.residentKb();
        // Taken right before the go, so start-up, preroll and the probe are not charged to the
        // listeners.
        double cpuBefore = server.cpuSeconds();
        clients.go();
        auto nextTitle = std::chrono::steady_clock::now() + kTitleEvery;
        auto end = std::chrono::steady_clock::now() + swarm.duration;
        // The second half of the run, when the listeners have long arrived, shows the cost of serving alone.
        auto half = std::chrono::steady_clock::now() + swarm.duration / 2;
        double cpuAtHalf = -1;
        std::chrono::steady_clock::time_point halfTaken;
        while (std::chrono::steady_clock::now() < end && server.running()) {
            std::this_thread::sleep_for(milliseconds(200));
            if (cpuAtHalf < 0 && std::chrono::steady_clock::now() >= half) {
                cpuAtHalf = server.cpuSeconds();
                // The loop wakes only about every 200 ms, so the sample comes a little late; its
                // true time is kept for the division.
                halfTaken = std::chrono::steady_clock::now();
            }
            if (std::chrono::steady_clock::now() >= nextTitle) {
                announceTitle(settings.basePort, settings.sourcePassword, "Load tone " + std::to_string(++titleCount));
                // Adding to the planned time, not to the current one, keeps the titles from
                // drifting.
                nextTitle += kTitleEvery;
            }
        }
        // Resident memory with every listener still connected, against the idle server with its stream.
        const long fullKb = server.residentKb();
        double clientCpu = 0, busiestClientCpu = 0;
        std::vector<listenerResult> results = clients.collect(clientCpu, busiestClientCpu);
        bool serverAlive = server.running();
        const double cpuAtEnd = server.cpuSeconds();
        double cpuSeconds = cpuAtEnd - cpuBefore;
        secondHalf half2;
        if (cpuAtHalf >= 0) {
            half2.cpuSeconds = cpuAtEnd - cpuAtHalf;
            half2.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - halfTaken).count();
        }
        long peakKb = server.peakResidentKb();
        sources.stop();
        server.stop(seconds(10));

        summary s = summarise(results);
        std::printf("%s\n", resultLine(o, s, cpuSeconds, half2, peakKb).c_str());
        printBreakdown(s, o.verbose);
        // 4000 KB more for 1000 served listeners is 4096 bytes each; the lower limit of 1 avoids a
        // division by zero.
        std::printf("server_idle_rss_kb=%ld server_rss_kb_with_listeners=%ld rss_bytes_per_listener=%s\n", idleKb,
                    fullKb, fixed(double(fullKb - idleKb) * 1024.0 / std::max(1u, s.served), 0).c_str());
        // The memory rule: at most 4 KB per listener and 300 KB per stream above the server without sources.
        const long budgetKb = 4L * long(o.listeners) + 300L * long(o.streams);
        std::printf("server_rss_kb_without_sources=%ld rss_kb_per_stream_without_listeners=%s "
                    "rss_growth_kb=%ld memory_budget_kb=%ld within_budget=%s\n",
                    bareKb, fixed(double(idleKb - bareKb) / o.streams, 0).c_str(), fullKb - bareKb, budgetKb,
                    fullKb - bareKb <= budgetKb ? "yes" : "no");
        // The busiest share sets CPU time against the time its threads had: 48 CPU seconds in 30 s
        // with 2 threads is 48 / 60 = 0.80.
        std::printf("client_processes=%u client_threads_each=%u client_cpu_s=%s busiest_client_cpu_share=%s "
                    "server_cpu_s=%s load_program_cpu_s=%s\n",
                    clientCount, o.threads, fixed(clientCpu, 1).c_str(),
                    fixed(busiestClientCpu / (double(o.durationSec) * o.threads), 2).c_str(),
                    fixed(cpuSeconds, 1).c_str(), fixed(ownCpuSeconds(), 1).c_str());
        note("a busiest client share near 1.00 means its threads were saturated: the listeners set the pace");
        if (!serverAlive)
            note("the server " + server.exitText() + " during the run");
        if (sources.failed() > 0)
            note(std::to_string(sources.failed()) + " source connections failed during the run");
        // Skips are reported but don't spoil a run; a broken byte run or a malformed block does.
        bool clean =
            serverAlive && sources.failed() == 0 && s.served == o.listeners && s.broken == 0 && s.malformed == 0;
        if (!clean || o.keep) {
            folder.keep();
            note("server files kept in " + folder.path());
        }
        return clean ? 0 : 1;
    } catch (const setupError &e) {
        // The set-up errors thrown in the block above come before the go, so the listener
        // processes end as soon as their pipes close. The folder is kept so that the server's logs
        // outlive the run. Errors from before the try block go to main instead.
        note(e.what());
        folder.keep();
        note("server files kept in " + folder.path() + "; last lines:\n" + server.outputTail(8));
        return kSetupFailed;
    }
}

} // namespace

int main(int argc, char **argv) {
    // The setting passes to the forked listener processes. Without it, one write to a closed pipe
    // would end the process before resultWire or go could notice the failure.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        options o = parseOptions(argc, argv);
        if (o.help) {
            usage();
            return 0;
        }
        if (o.selfTest)
            return runSelfTest();
        return runLoad(o);
    } catch (const std::invalid_argument &e) {
        // This handler stands before the one for std::exception, its base class, or the usage text
        // would not be shown for a bad option.
        note(e.what());
        usage();
        return kSetupFailed;
    } catch (const std::exception &e) {
        note(e.what());
        return kSetupFailed;
    }
}
