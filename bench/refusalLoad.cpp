// Refusal load program: starts the built server on loopback with no source, and lets N players, each from its own
// loopback address (127.x.y.z), ask for the stream and ask again the moment they are answered. Prints per N the
// answers per address per second, how many came within half a second of the same player's last, the log lines the
// server wrote, and the server's processor time in all and per refusal.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "loadRig.h"

#ifndef CV_BENCH_SERVER
#define CV_BENCH_SERVER "build/cv_dazo2"
#endif

namespace {

using namespace bench;
using clock_type = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kSetupFailed = 2;
constexpr milliseconds kStartLimit{15000};
// Players one process drives; the rest go to further processes, so that none needs more descriptors than it has.
constexpr unsigned kPlayersPerProcess = 5000;
const char kRequest[] = "GET /stream/1/ HTTP/1.0\r\nUser-Agent: Looper/1.0\r\n\r\n";

struct options {
    std::string server = CV_BENCH_SERVER;
    std::vector<unsigned> players{1000, 6000, 20000};
    unsigned warmupSec = 3;
    unsigned durationSec = 10;
    bool keep = false;
    bool help = false;
};

void usage() {
    std::printf("usage: refusal_load [options]\n"
                "  --server PATH     server binary (default %s)\n"
                "  --players LIST    players per run, comma separated (default 1000,6000,20000)\n"
                "  --warmup S        seconds of looping before the measured span (default 3)\n"
                "  --duration S      measured seconds (default 10)\n"
                "  --keep            keep the scratch folders with the server's configuration and logs\n",
                CV_BENCH_SERVER);
}

unsigned positive(const std::string &name, const std::string &text) {
    char *end = nullptr;
    const unsigned long value = std::strtoul(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || value == 0 || value > 1000000)
        throw std::invalid_argument(name + " needs positive whole numbers");
    return unsigned(value);
}

options parseOptions(int argc, char **argv) {
    options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const std::string value = i + 1 < argc ? argv[i + 1] : "";
        if (arg == "--help") {
            o.help = true;
            continue;
        }
        if (arg == "--keep") {
            o.keep = true;
            continue;
        }
        if (value.empty())
            throw std::invalid_argument("unknown or incomplete option " + arg);
        ++i;
        if (arg == "--server") {
            o.server = value;
        } else if (arg == "--players") {
            o.players.clear();
            std::istringstream list(value);
            for (std::string n; std::getline(list, n, ',');)
                o.players.push_back(positive(arg, n));
        } else if (arg == "--warmup") {
            o.warmupSec = positive(arg, value);
        } else if (arg == "--duration") {
            o.durationSec = positive(arg, value);
        } else {
            throw std::invalid_argument("unknown option " + arg);
        }
    }
    return o;
}

void note(const std::string &text) { std::fprintf(stderr, "refusal_load: %s\n", text.c_str()); }

// The player's own source address: 127.x.y.z, z never 0 or 255.
in_addr_t playerAddress(unsigned player) {
    const unsigned x = 10 + player / (254 * 256);
    const unsigned y = (player / 254) % 256;
    const unsigned z = 1 + player % 254;
    return htonl((127u << 24) | (x << 16) | (y << 8) | z);
}

// What one process of players saw within the measured span.
struct tally {
    unsigned long long answers = 0;      // refusals with bytes, read to their close
    unsigned long long bareCloses = 0;   // closed without a byte
    unsigned long long quick = 0;        // answers within half a second of the same player's previous one
    unsigned long long failures = 0;     // connects refused or reset
    unsigned long long maxPerPlayer = 0; // the most answers one player got
};

struct player {
    unsigned index = 0;
    int fd = -1;
    std::size_t sent = 0;
    bool gotBytes = false;
    clock_type::time_point lastAnswer{};
    unsigned long long answers = 0;
};

class playerLoop {
public:
    playerLoop(int port, unsigned first, unsigned count, clock_type::time_point from, clock_type::time_point to)
        : m_port(port), m_from(from), m_to(to), m_players(count) {
        m_epoll = ::epoll_create1(0);
        for (unsigned i = 0; i < count; ++i)
            m_players[i].index = first + i;
    }

    tally run() {
        for (player &p : m_players)
            ask(p);
        epoll_event events[256];
        while (clock_type::now() < m_to) {
            const int n = ::epoll_wait(m_epoll, events, 256, 100);
            for (int k = 0; k < n; ++k)
                step(m_players[events[k].data.u32], events[k].events);
        }
        for (const player &p : m_players)
            m_tally.maxPerPlayer = std::max(m_tally.maxPerPlayer, p.answers);
        return m_tally;
    }

private:
    bool measuring(clock_type::time_point t) const { return t >= m_from && t < m_to; }

    void ask(player &p) {
        p.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (p.fd < 0)
            throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
        sockaddr_in own{};
        own.sin_family = AF_INET;
        own.sin_addr.s_addr = playerAddress(p.index);
        // The port is the connect's to choose, among those bound on no address, so no server's port is taken.
        const int one = 1;
        ::setsockopt(p.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof(one));
        if (::bind(p.fd, reinterpret_cast<sockaddr *>(&own), sizeof(own)) != 0)
            throw std::runtime_error(std::string("bind: ") + std::strerror(errno));
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(static_cast<uint16_t>(m_port));
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(p.fd, reinterpret_cast<sockaddr *>(&server), sizeof(server)) != 0 && errno != EINPROGRESS)
            throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
        p.sent = 0;
        p.gotBytes = false;
        epoll_event ev{};
        ev.events = EPOLLOUT;
        ev.data.u32 = static_cast<uint32_t>(&p - m_players.data());
        ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, p.fd, &ev);
    }

    void step(player &p, uint32_t what) {
        if (p.sent < sizeof(kRequest) - 1) {
            const ssize_t n = ::send(p.fd, kRequest + p.sent, sizeof(kRequest) - 1 - p.sent, MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN)
                return end(p, true);
            if (n > 0)
                p.sent += static_cast<std::size_t>(n);
            if (p.sent == sizeof(kRequest) - 1) {
                epoll_event ev{};
                ev.events = EPOLLIN;
                ev.data.u32 = static_cast<uint32_t>(&p - m_players.data());
                ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, p.fd, &ev);
            }
            return;
        }
        (void)what;
        char buf[4096];
        for (;;) {
            const ssize_t n = ::recv(p.fd, buf, sizeof(buf), 0);
            if (n > 0) {
                p.gotBytes = true;
                continue;
            }
            if (n == 0)
                return end(p, false);
            if (errno == EAGAIN)
                return;
            return end(p, true);
        }
    }

    void end(player &p, bool failed) {
        ::close(p.fd);
        const clock_type::time_point now = clock_type::now();
        if (measuring(now)) {
            if (failed) {
                ++m_tally.failures;
            } else if (!p.gotBytes) {
                ++m_tally.bareCloses;
            } else {
                ++m_tally.answers;
                ++p.answers;
                if (now - p.lastAnswer < milliseconds(500))
                    ++m_tally.quick;
            }
        }
        if (!failed && p.gotBytes)
            p.lastAnswer = now;
        ask(p);
    }

    int m_port;
    clock_type::time_point m_from, m_to;
    std::vector<player> m_players;
    int m_epoll = -1;
    tally m_tally;
};

std::size_t lineCount(const std::string &file) {
    std::ifstream in(file);
    return static_cast<std::size_t>(
        std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
}

// Runs the players of one process in a child; its tally comes back through the pipe.
pid_t startPlayers(int port, unsigned first, unsigned count, clock_type::time_point from, clock_type::time_point to,
                   int &readEnd) {
    int fds[2];
    if (::pipe(fds) != 0)
        throw std::runtime_error("pipe failed");
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        int code = 0;
        tally t;
        try {
            t = playerLoop(port, first, count, from, to).run();
        } catch (const std::exception &e) {
            note(e.what());
            code = 1;
        }
        const ssize_t written = ::write(fds[1], &t, sizeof(t));
        ::_exit(written == static_cast<ssize_t>(sizeof(t)) ? code : 1);
    }
    ::close(fds[1]);
    readEnd = fds[0];
    return pid;
}

int runOnce(const options &o, unsigned players) {
    scratchFolder folder;
    if (o.keep)
        folder.keep();
    const serverSettings settings = chooseSettings(32);
    {
        std::ofstream conf(folder.file("cv_serv.conf"));
        conf << configText(settings, folder.path());
    }
    serverProcess server(o.server, folder);
    if (!server.waitListening(settings.basePort, kStartLimit)) {
        note("the server did not start: " + server.outputTail(20));
        return kSetupFailed;
    }
    const std::string log = folder.file("cv_serv.log");
    const std::size_t linesAtStart = lineCount(log);
    const double cpuAtStart = server.cpuSeconds();

    const clock_type::time_point from = clock_type::now() + std::chrono::seconds(o.warmupSec);
    const clock_type::time_point to = from + std::chrono::seconds(o.durationSec);
    std::vector<pid_t> children;
    std::vector<int> results;
    for (unsigned first = 0; first < players; first += kPlayersPerProcess) {
        int readEnd = -1;
        children.push_back(
            startPlayers(settings.basePort, first, std::min(kPlayersPerProcess, players - first), from, to, readEnd));
        results.push_back(readEnd);
    }
    std::this_thread::sleep_until(from);
    const double cpuFrom = server.cpuSeconds();
    const std::size_t linesFrom = lineCount(log);
    std::this_thread::sleep_until(to);
    const double cpuTo = server.cpuSeconds();
    const std::size_t linesTo = lineCount(log);

    tally all;
    bool playersFailed = false;
    for (std::size_t k = 0; k < children.size(); ++k) {
        tally t;
        playersFailed |= ::read(results[k], &t, sizeof(t)) != static_cast<ssize_t>(sizeof(t));
        ::close(results[k]);
        int status = 0;
        ::waitpid(children[k], &status, 0);
        playersFailed |= !WIFEXITED(status) || WEXITSTATUS(status) != 0;
        all.answers += t.answers;
        all.bareCloses += t.bareCloses;
        all.quick += t.quick;
        all.failures += t.failures;
        all.maxPerPlayer = std::max(all.maxPerPlayer, t.maxPerPlayer);
    }
    const bool alive = server.running();
    server.stop(milliseconds(5000));

    const double seconds = o.durationSec;
    const double cpu = cpuTo - cpuFrom;
    std::printf("players=%u answers/address/s=%.3f max/address/s=%.2f quick=%.1f%% bare_closes=%llu failures=%llu "
                "log_lines_run=%zu log_lines_span=%zu server_cpu_span=%.2fs (%.2f cores) cpu/refusal=%.1fus%s\n",
                players, all.answers / seconds / players, all.maxPerPlayer / seconds,
                all.answers ? 100.0 * all.quick / all.answers : 0.0, all.bareCloses, all.failures,
                linesTo - linesAtStart, linesTo - linesFrom, cpu, cpu / seconds,
                all.answers ? 1e6 * cpu / all.answers : 0.0, alive ? "" : " SERVER_ENDED");
    (void)cpuAtStart;
    std::fflush(stdout);
    return playersFailed || !alive ? 1 : 0;
}

} // namespace

int main(int argc, char **argv) {
    std::signal(SIGPIPE, SIG_IGN);
    try {
        const options o = parseOptions(argc, argv);
        if (o.help) {
            usage();
            return 0;
        }
        raiseDescriptorLimit();
        int result = 0;
        for (unsigned n : o.players)
            result |= runOnce(o, n);
        return result;
    } catch (const std::invalid_argument &e) {
        note(e.what());
        usage();
        return kSetupFailed;
    } catch (const std::exception &e) {
        note(e.what());
        return kSetupFailed;
    }
}
