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
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "icyStreamCheck.h"
#include "listenerSwarm.h"
#include "loadRig.h"

#ifndef CV_BENCH_SERVER
#define CV_BENCH_SERVER "build/cv_dazo2"
#endif
#ifndef CV_BENCH_TONE
#define CV_BENCH_TONE "bench/tone.mp3"
#endif

namespace {

using namespace bench;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kSetupFailed = 2;
constexpr milliseconds kStartLimit{15000};
constexpr milliseconds kPreroll{3000};
constexpr seconds kTitleEvery{10};

struct options {
    std::string server = CV_BENCH_SERVER;
    std::string mp3 = CV_BENCH_TONE;
    unsigned listeners = 1000;
    double rate = 0;
    unsigned durationSec = 30;
    unsigned threads = 4;
    unsigned kbps = 128;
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
                "  --duration S      seconds from the first connect to the end (default 30)\n"
                "  --threads T       listener threads (default 4)\n"
                "  --kbps K          source bitrate (default 128)\n"
                "  --keep            keep the scratch folder with the server's configuration and logs\n"
                "  --verbose         print every kind of listener outcome\n"
                "  --v2              v2 (Tessaran) listeners: whole frames, checked frame by frame\n"
                "  --self-test       check the stream parsers and exit\n",
                CV_BENCH_SERVER, CV_BENCH_TONE);
}

unsigned positive(const std::string &name, const char *text) {
    char *end = nullptr;
    unsigned long value = text ? std::strtoul(text, &end, 10) : 0;
    if (!text || *end != '\0' || value == 0 || value > 1000000)
        throw std::invalid_argument(name + " needs a positive whole number");
    return unsigned(value);
}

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
        else if (arg == "--threads")
            o.threads = positive(arg, value);
        else if (arg == "--kbps")
            o.kbps = positive(arg, value);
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
    std::string partial = path + ".part.mp3";
    pid_t pid = fork();
    if (pid == 0) {
        execlp("ffmpeg", "ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
               "sine=frequency=440:duration=60", "-b:a", "128k", partial.c_str(), static_cast<char *>(nullptr));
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
    unsigned served = 0, broken = 0, malformed = 0, refused = 0, closedEarly = 0, stalled = 0, unconnected = 0,
             noAnswer = 0;
    double medianMs = -1, p99Ms = -1, listenerSeconds = 0;
    std::map<std::string, unsigned> kinds; // outcome and detail, for the breakdown
};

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
        unsigned *counter[] = {&s.unconnected, &s.noAnswer, &s.refused, &s.closedEarly, &s.stalled, &s.served};
        ++*counter[int(r.outcome)];
        if (r.breaks > 0)
            ++s.broken;
        s.malformed += r.malformedBlocks;
        s.listenerSeconds += r.audioSeconds;
        if (r.firstAudioMs >= 0)
            firstAudio.push_back(r.firstAudioMs);
        std::string kind = outcomeName(r.outcome);
        if (!r.detail.empty())
            kind += ": " + r.detail;
        if (r.breaks > 0)
            kind += " (byte run broken)";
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
    double cpuPerListenerSecond = s.listenerSeconds > 0 ? cpuSeconds / s.listenerSeconds * 1e6 : 0;
    // Every listener served at the end was there for the whole second half.
    const double halfListenerSeconds = double(s.served) * half.seconds;
    const double halfPerListenerSecond = halfListenerSeconds > 0 ? half.cpuSeconds / halfListenerSeconds * 1e6 : 0;
    line << "mode=" << (o.v2 ? "v2" : "v1") << " listeners=" << o.listeners << " served=" << s.served
         << " broken_runs=" << s.broken << " malformed_metadata=" << s.malformed
         << " first_audio_ms_median=" << fixed(s.medianMs, 1) << " first_audio_ms_p99=" << fixed(s.p99Ms, 1)
         << " server_cpu_us_per_listener_s=" << fixed(cpuPerListenerSecond, 2)
         << " second_half_server_cpu_us_per_listener_s=" << fixed(halfPerListenerSecond, 2)
         << " server_peak_rss_kb=" << peakKb << " refused=" << s.refused << " closed_early=" << s.closedEarly
         << " stalled=" << s.stalled << " unconnected=" << s.unconnected + s.noAnswer << " duration_s=" << o.durationSec
         << " arrival=" << (o.rate > 0 ? fixed(o.rate, 0) + "/s" : std::string("all"));
    return line.str();
}

int runLoad(const options &o) {
    checkDescriptors(o.listeners);
    makeTone(o.mp3);
    const std::vector<uint8_t> audio = readBytes(o.mp3);
    const referenceBytes reference(audio);

    scratchFolder folder;
    serverSettings settings = chooseSettings(o.listeners + 16);
    {
        std::ofstream conf(folder.file("cv_serv.conf"));
        conf << configText(settings, folder.path());
    }
    note("server " + o.server + " on 127.0.0.1:" + std::to_string(settings.basePort) + ", files in " + folder.path());
    serverProcess server(o.server, folder);
    try {
        if (!server.waitListening(settings.basePort, kStartLimit))
            throw setupError(server.running() ? "the server did not open its base port within 15 seconds"
                                              : "the server " + server.exitText() + " during start-up");

        sourceFeeder source(audio, o.kbps * 1000 / 8);
        std::string refusal = source.logIn(settings.legacyPort, settings.sourcePassword, seconds(5));
        if (!refusal.empty())
            throw setupError("the server refused the source: " + refusal);
        source.start();
        std::this_thread::sleep_for(kPreroll);
        unsigned titleCount = 1;
        announceTitle(settings.basePort, settings.sourcePassword, "Load tone " + std::to_string(titleCount));
        probeListener(settings.basePort);

        swarmOptions swarm;
        swarm.port = settings.basePort;
        swarm.listeners = o.listeners;
        swarm.arrivalsPerSecond = o.rate;
        swarm.threads = o.threads;
        swarm.v2 = o.v2;
        swarm.duration = seconds(o.durationSec);
        note("running " + std::to_string(o.listeners) + " listeners for " + std::to_string(o.durationSec) + " s");

        double cpuBefore = server.cpuSeconds();
        std::vector<listenerResult> results;
        std::thread swarmThread([&] { results = runSwarm(swarm, reference); });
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
                halfTaken = std::chrono::steady_clock::now();
            }
            if (std::chrono::steady_clock::now() >= nextTitle) {
                announceTitle(settings.basePort, settings.sourcePassword, "Load tone " + std::to_string(++titleCount));
                nextTitle += kTitleEvery;
            }
        }
        swarmThread.join();
        bool serverAlive = server.running();
        const double cpuAtEnd = server.cpuSeconds();
        double cpuSeconds = cpuAtEnd - cpuBefore;
        secondHalf half2;
        if (cpuAtHalf >= 0) {
            half2.cpuSeconds = cpuAtEnd - cpuAtHalf;
            half2.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - halfTaken).count();
        }
        long peakKb = server.peakResidentKb();
        source.stop();
        server.stop(seconds(10));

        summary s = summarise(results);
        std::printf("%s\n", resultLine(o, s, cpuSeconds, half2, peakKb).c_str());
        printBreakdown(s, o.verbose);
        note("own CPU time " + fixed(ownCpuSeconds(), 1) + " s (when near the run time, the listeners set the pace)");
        if (!serverAlive)
            note("the server " + server.exitText() + " during the run");
        if (source.failed())
            note("the source connection failed during the run");
        bool clean = serverAlive && !source.failed() && s.served == o.listeners && s.broken == 0 && s.malformed == 0;
        if (!clean || o.keep) {
            folder.keep();
            note("server files kept in " + folder.path());
        }
        return clean ? 0 : 1;
    } catch (const setupError &e) {
        note(e.what());
        folder.keep();
        note("server files kept in " + folder.path() + "; last lines:\n" + server.outputTail(8));
        return kSetupFailed;
    }
}

} // namespace

int main(int argc, char **argv) {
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
        note(e.what());
        usage();
        return kSetupFailed;
    } catch (const std::exception &e) {
        note(e.what());
        return kSetupFailed;
    }
}
