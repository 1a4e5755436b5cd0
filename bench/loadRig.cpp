/*
 * Provides what a load run needs around a server: a temporary folder, free loopback ports, the
 * configuration text, the server as a child process with its CPU and memory figures, and audio
 * sources fed at a steady rate. Order matters: the settings from chooseSettings go into
 * configText, cv_serv.conf must be in the scratch folder before serverProcess is built, and a
 * source logs in before it is fed. sourceFeeder and sourceGroup share one pacing rule, sendDue,
 * which compares the bytes sent with those due by the clock. The socket helpers take time limits,
 * so a silent peer cannot hang a run.
 */
#include "loadRig.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace bench {

namespace {

using clock_type = std::chrono::steady_clock;

int millisLeft(clock_type::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count();
    // Clamped at 0 because poll takes a negative timeout as no limit.
    return int(std::max<long long>(0, left));
}

// Waits for the events on fd until the deadline; false on timeout.
bool waitFor(int fd, short events, clock_type::time_point deadline) {
    // A signal restarts the poll with the time that is left. True can also mean an error or
    // hang-up on the descriptor, which the caller's next socket call then reports.
    for (;;) {
        pollfd p{fd, events, 0};
        int n = poll(&p, 1, millisLeft(deadline));
        if (n > 0)
            return true;
        if (n == 0 || errno != EINTR)
            return false;
    }
}

sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// Binds a socket to 127.0.0.1:port (0: the kernel picks); the descriptor and the port, or -1.
int bindLoopback(int port, int &boundPort) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in addr = loopback(port);
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        close(fd);
        return -1;
    }
    boundPort = ntohs(addr.sin_port);
    return fd;
}

std::string randomHex(size_t digits) {
    std::random_device device;
    std::string out;
    while (out.size() < digits)
        out += "0123456789abcdef"[device() % 16];
    return out;
}

// A file that cannot be opened gives an empty string, which the /proc readers below turn into 0 or
// -1.
std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

} // namespace

scratchFolder::scratchFolder() {
    char pattern[] = "/tmp/cv_dazo2-load-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so the pattern has to be a writable
    // array.
    if (!mkdtemp(pattern))
        throw std::runtime_error(std::string("cannot create a scratch folder: ") + std::strerror(errno));
    m_path = pattern;
}

scratchFolder::~scratchFolder() {
    if (m_keep)
        return;
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

serverSettings chooseSettings(unsigned maxUsers, unsigned streams) {
    serverSettings s;
    s.maxUsers = maxUsers;
    for (int attempt = 0; attempt < 50 && s.basePort == 0; ++attempt) {
        int base = 0, neighbour = 0;
        int baseFd = bindLoopback(0, base);
        // The two ports must be adjacent: if the kernel picks 40000, the legacy port has to be
        // 40001, and 65535 has no neighbour. Both sockets stay bound while the directory port is
        // picked, so the three differ. basePort stays 0 until all three are found, which makes the
        // loop try again.
        int neighbourFd = baseFd >= 0 && base < 65535 ? bindLoopback(base + 1, neighbour) : -1;
        if (neighbourFd >= 0) {
            int directoryFd = bindLoopback(0, s.directoryPort);
            if (directoryFd >= 0) {
                s.basePort = base;
                s.legacyPort = base + 1;
                close(directoryFd);
            }
            close(neighbourFd);
        }
        if (baseFd >= 0)
            close(baseFd);
    }
    if (s.basePort == 0)
        throw std::runtime_error("no free pair of loopback ports found");
    // Held open until all are chosen, so that each is a different port.
    std::vector<int> held;
    for (unsigned k = 1; k < streams; ++k) {
        int port = 0;
        int fd = bindLoopback(0, port);
        if (fd < 0)
            break;
        held.push_back(fd);
        s.streamLegacyPorts.push_back(port);
    }
    for (int fd : held)
        close(fd);
    if (s.streamLegacyPorts.size() + 1 < streams)
        throw std::runtime_error("not enough free loopback ports for " + std::to_string(streams) + " streams");
    s.sourcePassword = "src-" + randomHex(16);
    s.adminPassword = "adm-" + randomHex(16);
    return s;
}

std::string configText(const serverSettings &s, const std::string &folder) {
    std::ostringstream out;
    out << "; Written by the listener load program for one run.\n"
        << "portbase=" << s.basePort << "\n"
        << "portlegacy=" << s.legacyPort << "\n"
        << "srcip=127.0.0.1\n"
        << "destip=127.0.0.1\n"
        << "password=" << s.sourcePassword << "\n"
        << "adminpassword=" << s.adminPassword << "\n"
        << "maxuser=" << s.maxUsers << "\n"
        << "screenlog=0\n"
        << "logfile=" << folder << "/cv_serv.log\n"
        << "w3clog=" << folder << "/cv_w3c.log\n"
        << "banfile=" << folder << "/cv_serv.ban\n"
        << "ripfile=" << folder << "/cv_serv.rip\n"
        << "publicserver=never\n"
        << "ypaddr=127.0.0.1\n"
        << "ypport=" << s.directoryPort << "\n";
    if (!s.streamLegacyPorts.empty())
        out << "streamid_1=1\n";
    // Entry 0 belongs to stream 2, hence the offset: a first entry of 40010 gives streamid_2=2 and
    // streamportlegacy_2=40010. Stream 1 uses portlegacy.
    for (size_t k = 0; k < s.streamLegacyPorts.size(); ++k)
        out << "streamid_" << k + 2 << "=" << k + 2 << "\nstreamportlegacy_" << k + 2 << "=" << s.streamLegacyPorts[k]
            << "\n";
    return out.str();
}

// Raises the soft limit to the hard one and returns the soft limit then in force, or 0 if it
// cannot be read. Child processes inherit it, so it has to run before the server starts to help
// the server too.
unsigned long raiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
        getrlimit(RLIMIT_NOFILE, &limit);
    }
    return limit.rlim_cur == RLIM_INFINITY ? ULONG_MAX : (unsigned long)limit.rlim_cur;
}

serverProcess::serverProcess(const std::string &binary, const scratchFolder &folder) : m_folder(folder.path()) {
    // Made absolute before the fork, because the child changes its directory and a relative path
    // would then be looked up in the scratch folder.
    std::string program = std::filesystem::absolute(binary).string();
    if (access(program.c_str(), X_OK) != 0)
        throw std::runtime_error("the server binary " + program + " cannot be run: " + std::strerror(errno));
    std::string output = folder.file("server.out");
    m_pid = fork();
    if (m_pid < 0)
        throw std::runtime_error(std::string("fork failed: ") + std::strerror(errno));
    if (m_pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // _exit ends the child without running the parent's exit handlers or flushing copies of
        // its buffers. Status 126 marks a failed setup, 127 a failed exec.
        if (in < 0 || out < 0 || chdir(m_folder.c_str()) != 0)
            _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        // An ignored SIGPIPE would survive the exec, so the default is restored for the server.
        signal(SIGPIPE, SIG_DFL);
        execl(program.c_str(), program.c_str(), "cv_serv.conf", static_cast<char *>(nullptr));
        _exit(127);
    }
}

serverProcess::~serverProcess() { stop(std::chrono::seconds(10)); }

bool serverProcess::running() {
    if (m_exited)
        return false;
    // This collects the exit status, after which the pid may be given to another process; m_exited
    // keeps it from being waited for or signalled again.
    if (waitpid(m_pid, &m_status, WNOHANG) == m_pid)
        m_exited = true;
    return !m_exited;
}

std::string serverProcess::exitText() const {
    if (WIFSIGNALED(m_status))
        return "was killed by signal " + std::to_string(WTERMSIG(m_status));
    return "exited with status " + std::to_string(WEXITSTATUS(m_status));
}

bool serverProcess::waitListening(int port, std::chrono::milliseconds limit) {
    auto deadline = clock_type::now() + limit;
    // Ends early when the server has exited, so a failed start is not waited out to the limit.
    while (clock_type::now() < deadline && running()) {
        int fd = connectLoopback(port, std::chrono::milliseconds(200));
        if (fd >= 0) {
            close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

void serverProcess::stop(std::chrono::milliseconds limit) {
    // A pid of 0 or below would make kill address a group of processes instead of the server.
    if (m_pid <= 0 || !running())
        return;
    kill(m_pid, SIGTERM);
    auto deadline = clock_type::now() + limit;
    while (running() && clock_type::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The second stage, for a server that outlasts the limit after SIGTERM. SIGKILL cannot be
    // caught, so the wait that follows has no time limit of its own.
    if (running()) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, &m_status, 0);
        m_exited = true;
    }
}

// Reads the /proc entry, which is gone once the exit has been collected. The result is then 0, so
// the figure has to be taken before stop().
double serverProcess::cpuSeconds() const {
    std::string stat = readFile("/proc/" + std::to_string(m_pid) + "/stat");
    // The command stands in parentheses and may itself hold spaces and parentheses, so fields are
    // counted from the last closing one; paren + 2 is where the state begins.
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos)
        return 0;
    std::istringstream fields(stat.substr(paren + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // After the command come state (field 3) and so on; utime and stime are fields 14 and 15.
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index == 14)
            utime = std::stoull(field);
        if (index == 15)
            stime = std::stoull(field);
    }
    // Both times are in clock ticks: 180 user and 70 system ticks at 100 per second give 2.5
    // seconds.
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

namespace {

// Finds the line that begins with field. For "VmRSS:   5120 kB" strtol skips the blanks and stops
// at the unit, giving 5120; without such a line the result is -1.
long statusKb(pid_t pid, const char *field) {
    std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
    const size_t n = std::strlen(field);
    for (std::string line; std::getline(status, line);)
        if (line.compare(0, n, field) == 0)
            return std::strtol(line.c_str() + n, nullptr, 10);
    return -1;
}

} // namespace

long serverProcess::peakResidentKb() const { return statusKb(m_pid, "VmHWM:"); }

long serverProcess::residentKb() const { return statusKb(m_pid, "VmRSS:"); }

// The limit covers both files together, read in this order. With lines at 3, two lines in
// server.out and five in cv_serv.log, what remains is the last three of the log.
std::string serverProcess::outputTail(size_t lines) const {
    std::deque<std::string> tail;
    for (const char *name : {"/server.out", "/cv_serv.log"}) {
        std::istringstream in(readFile(m_folder + name));
        for (std::string line; std::getline(in, line);) {
            tail.push_back(std::string(name + 1) + ": " + line);
            if (tail.size() > lines)
                tail.pop_front();
        }
    }
    std::string out;
    for (const std::string &line : tail)
        out += "    " + line + "\n";
    return out;
}

sourceFeeder::sourceFeeder(const std::vector<uint8_t> &bytes, unsigned bytesPerSecond)
    : m_bytes(bytes), m_rate(bytesPerSecond) {}

// The thread has to end before the descriptor is closed, or it could send on a closed or reused
// one.
sourceFeeder::~sourceFeeder() {
    stop();
    if (m_fd >= 0)
        close(m_fd);
}

// Returns an empty string on success and otherwise a description of the failure. It must succeed
// before start() or sendDue(), which send on m_fd.
std::string sourceFeeder::logIn(int port, const std::string &password, std::chrono::milliseconds limit) {
    const std::string accepted = "OK2\r\nicy-caps:11\r\n\r\n";
    m_fd = connectLoopback(port, limit);
    if (m_fd < 0)
        return "the legacy source port " + std::to_string(port) + " accepts no connection";
    if (!sendAll(m_fd, password + "\r\n", limit))
        return "the password line could not be sent";
    std::string reply = readUntil(m_fd, "\r\n\r\n", 1024, limit);
    if (reply != accepted)
        return reply.empty() ? "no answer to the password line" : "it answered \"" + printable(reply) + "\"";
    // The bit rate is announced in kilobits: 16000 bytes per second become icy-br:128.
    const std::string headers = "icy-name:cv_dazo2 listener load\r\nicy-genre:Test\r\nicy-url:http://127.0.0.1/\r\n"
                                "icy-pub:0\r\nicy-br:" +
                                std::to_string(m_rate * 8 / 1000) + "\r\ncontent-type:audio/mpeg\r\n\r\n";
    if (!sendAll(m_fd, headers, limit))
        return "the connection closed while the icy headers were sent";
    return "";
}

void sourceFeeder::start() {
    m_thread = std::thread([this] { feed(); });
}

void sourceFeeder::stop() {
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
}

void sourceFeeder::feed() {
    // Paced against the clock from the start, so a late wake-up is made good by the next send, never lost.
    auto start = clock_type::now();
    while (!m_stop && sendDue(std::chrono::duration<double>(clock_type::now() - start).count()))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// At 16000 bytes per second and 0.5 s, 8000 bytes are due; with 7680 sent, 320 go out. A call
// sends at most 16384 bytes, so a backlog is worked off over several calls. A failure is final.
// m_sent and m_offset advance here, so a feeder is driven by its own thread or by a sourceGroup,
// not by both.
bool sourceFeeder::sendDue(double elapsedSeconds) {
    if (m_failed)
        return false;
    uint64_t due = uint64_t(elapsedSeconds * m_rate);
    if (due > m_sent && !sendSome(std::min<uint64_t>(due - m_sent, 16384)))
        m_failed = true;
    return !m_failed;
}

sourceGroup::~sourceGroup() { stop(); }

void sourceGroup::start() {
    m_thread = std::thread([this] {
        auto start = clock_type::now();
        std::vector<bool> failed(m_sources.size(), false);
        while (!m_stop) {
            // One elapsed time serves the whole round. A source whose send has to wait holds up
            // the others, which catch up later because their due bytes follow the clock.
            double elapsed = std::chrono::duration<double>(clock_type::now() - start).count();
            for (size_t k = 0; k < m_sources.size(); ++k)
                if (!failed[k] && !m_sources[k]->sendDue(elapsed)) {
                    failed[k] = true;
                    ++m_failed;
                }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
}

void sourceGroup::stop() {
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
}

bool sourceFeeder::sendSome(size_t len) {
    auto deadline = clock_type::now() + std::chrono::seconds(5);
    while (len > 0) {
        // The bytes are played in a loop: with 1000 of them, m_offset at 900 and len at 300, the
        // first piece is 100 bytes, then the offset wraps to 0 and 200 follow.
        size_t piece = std::min(len, m_bytes.size() - m_offset);
        // connectLoopback returns a blocking socket, so MSG_DONTWAIT is what leaves the waiting to
        // waitFor, within the 5 seconds given to the whole call.
        ssize_t n = send(m_fd, m_bytes.data() + m_offset, piece, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            m_offset = (m_offset + size_t(n)) % m_bytes.size();
            m_sent += uint64_t(n);
            len -= size_t(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!waitFor(m_fd, POLLOUT, deadline))
                return false;
        } else {
            return false;
        }
    }
    return true;
}

void announceTitle(int port, const std::string &password, const std::string &title) {
    int fd = connectLoopback(port, std::chrono::seconds(1));
    if (fd < 0)
        return;
    std::string song;
    for (char c : title)
        song += c == ' ' ? std::string("+") : std::string(1, c);
    sendAll(fd,
            "GET /admin.cgi?sid=1&pass=" + password + "&mode=updinfo&song=" + song +
                " HTTP/1.0\r\nUser-Agent:cv_dazo2-listener-load\r\n\r\n",
            std::chrono::seconds(1));
    // Waits up to a second for the end of the answer's head, so the connection is not closed while
    // the request is still being handled.
    readUntil(fd, "\r\n\r\n", 4096, std::chrono::seconds(1));
    close(fd);
}

int connectLoopback(int port, std::chrono::milliseconds limit) {
    auto deadline = clock_type::now() + limit;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in addr = loopback(port);
    int error = 0;
    socklen_t len = sizeof error;
    // The non-blocking connect lets the limit apply. EINPROGRESS means it is under way; once the
    // socket is writable, SO_ERROR tells whether it succeeded.
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 &&
        (errno != EINPROGRESS || !waitFor(fd, POLLOUT, deadline) ||
         getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0)) {
        close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

bool sendAll(int fd, const std::string &text, std::chrono::milliseconds limit) {
    auto deadline = clock_type::now() + limit;
    for (size_t sent = 0; sent < text.size();) {
        if (!waitFor(fd, POLLOUT, deadline))
            return false;
        ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        if (n > 0)
            sent += size_t(n);
    }
    return true;
}

// Returns what arrived even after a timeout, a close or an error, so the caller has to check for
// the text itself. Bytes behind the text may be included, up to max in total.
std::string readUntil(int fd, const std::string &text, size_t max, std::chrono::milliseconds limit) {
    auto deadline = clock_type::now() + limit;
    std::string got;
    char buffer[1024];
    while (got.find(text) == std::string::npos && got.size() < max && waitFor(fd, POLLIN, deadline)) {
        ssize_t n = recv(fd, buffer, std::min(sizeof buffer, max - got.size()), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            break;
        if (n > 0)
            got.append(buffer, size_t(n));
    }
    return got;
}

std::string printable(const std::string &bytes) {
    std::string out;
    // unsigned char keeps bytes above 127 positive, so 0xff prints as \xff and not as a
    // sign-extended number. A backslash in the input is passed through as it is.
    for (unsigned char c : bytes) {
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else if (c < 32 || c > 126) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else
            out += char(c);
    }
    return out;
}

} // namespace bench
