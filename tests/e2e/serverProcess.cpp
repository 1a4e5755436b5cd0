/*
 * Runs a server binary as a child process for tests and talks to it over pipes and loopback
 * sockets. Output reaches the two text buffers solely through pump, so the waiting methods call it
 * in short turns between looking for text, an exit or a deadline. waitExit and reapIfEnded record
 * the exit status when they collect the child, and signalling, waiting and destruction consult
 * that record. portsToOpen turns a configuration into a port list of the kind waitUntilListening
 * takes. The free functions at the end connect, send and read with plain descriptors that the
 * caller closes.
 */
#include "serverProcess.h"
#include "heldPort.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace e2e {

namespace {

using clock = std::chrono::steady_clock;

// A sanitizer build's server reports to its standard error and may go on or exit like any other failure; the report
// fails the test that started it.
void failOnSanitizerReport(const std::string &errText) {
    // Stops at the first mark found, so a report with several marks adds one failure. ADD_FAILURE
    // records the failure without returning or throwing, which lets the destructor call this.
    for (const char *mark :
         {"runtime error: ", "ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer"}) {
        if (errText.find(mark) != std::string::npos) {
            ADD_FAILURE() << "the server reported: " << mark << "\n" << errText;
            return;
        }
    }
}

// The error_code overload reports a failed removal through its argument instead of throwing, which
// matters because a destructor calls this.
void removeTree(const std::string &path) {
    std::error_code ignored; // leaving a scratch folder behind is harmless
    std::filesystem::remove_all(path, ignored);
}

// Whether the console says that the server listens on the port, or that it could not open it.
bool portSettled(const std::string &console, int port) {
    const std::string listening = "[MICROSERVER] Listening for ";
    const std::string onPort = " on port " + std::to_string(port);
    // A console can hold several listening lines, so each one is tried until its end matches the
    // port. Comparing at the end of the line keeps port 800 from matching a line that ends in "on
    // port 8000".
    for (std::size_t at = console.find(listening); at != std::string::npos; at = console.find(listening, at + 1)) {
        const std::size_t lineEnd = std::min(console.find('\n', at), console.size());
        if (lineEnd - at >= onPort.size() && console.compare(lineEnd - onPort.size(), onPort.size(), onPort) == 0)
            return true;
    }
    // The word after the number does the same job here: "port 800 because" is not found in "port
    // 8000 because".
    return console.find("[MICROSERVER] Error opening port " + std::to_string(port) + " because") != std::string::npos;
}

std::vector<int> unsettledPorts(const std::vector<int> &ports, const std::string &console) {
    std::vector<int> left;
    for (int port : ports)
        if (!portSettled(console, port))
            left.push_back(port);
    return left;
}

// Keeps failure messages short: a console of 5000 characters comes back as "..." and its last
// 4000.
std::string consoleTail(const std::string &console) {
    constexpr std::size_t shown = 4000;
    return console.size() > shown ? "..." + console.substr(console.size() - shown) : console;
}

// Carriage returns count as blanks, so files with CRLF line ends parse alike. For " a b \r" the
// first kept index is 1 and the last 3, giving the 3 characters "a b"; text of blanks alone gives
// "".
std::string trimmed(const std::string &text) {
    const std::size_t from = text.find_first_not_of(" \t\r");
    if (from == std::string::npos)
        return "";
    return text.substr(from, text.find_last_not_of(" \t\r") - from + 1);
}

// The configuration's option lines as lower-cased names and their values; a later line for a name wins.
std::map<std::string, std::string> optionLines(const std::string &configText) {
    std::map<std::string, std::string> options;
    std::istringstream in(configText);
    std::string line;
    while (std::getline(in, line)) {
        const std::string text = trimmed(line);
        // Splits at the first equals sign, so a value may contain further ones: "PortBase = 9000"
        // is stored as portbase with "9000". Blank lines, lines starting with #, ; or [, and lines
        // without an equals sign are passed over.
        const std::size_t sep = text.find('=');
        if (text.empty() || text[0] == '#' || text[0] == ';' || text[0] == '[' || sep == std::string::npos)
            continue;
        std::string name = trimmed(text.substr(0, sep));
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        options[name] = trimmed(text.substr(sep + 1));
    }
    return options;
}

// std::stoi throws on text that does not start with a number and on values outside int; both give
// the fallback, as does empty text. Trailing characters are ignored, so "8000abc" gives 8000.
int number(const std::string &text, int otherwise) {
    try {
        return text.empty() ? otherwise : std::stoi(text);
    } catch (const std::exception &) {
        return otherwise;
    }
}

} // namespace

scratchDir::scratchDir() {
    // A writable array, because mkdtemp replaces the X characters in place with the name it
    // created.
    char tmpl[] = "/tmp/cv_dazo2_e2e_XXXXXX";
    if (!::mkdtemp(tmpl))
        throw std::runtime_error("mkdtemp failed");
    m_path = tmpl;
}

scratchDir::~scratchDir() { removeTree(m_path); }

void scratchDir::write(const std::string &name, const std::string &content) const {
    std::ofstream f(file(name), std::ios::binary);
    f << content;
}

// A file that cannot be opened reads as an empty string, so callers cannot tell it from an empty
// file.
std::string scratchDir::read(const std::string &name) const {
    std::ifstream f(file(name), std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

int freePort() { return heldPorts::heldPort(); }

serverProcess::serverProcess(const std::vector<std::string> &args, const std::string &workDir, void (*inChild)()) {
    int in[2], out[2], err[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0 || ::pipe(err) != 0)
        throw std::runtime_error("pipe failed");
    m_pid = ::fork();
    if (m_pid < 0)
        throw std::runtime_error("fork failed");
    if (m_pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        // The child must drop its copy of in[1] in particular: while any write end stays open, its
        // standard input would not reach end of file after closeStdin.
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
            ::close(fd);
        // Failures in the child leave through _exit with 127, so the forked copy does not run the
        // test program's exit handlers or flush its inherited buffers. The parent sees 127 from
        // waitExit.
        if (!workDir.empty() && ::chdir(workDir.c_str()) != 0)
            ::_exit(127);
        // The hook runs after the redirection and the change of folder but before the program is
        // replaced, so what it prints lands in the pipes.
        if (inChild)
            inChild();
        // execv takes pointers to writable characters and a closing null pointer. The strings
        // behind them, binary and copy, must stay alive and unchanged until the call.
        std::vector<char *> argv;
        std::string binary = CV_DAZO2_BINARY;
        argv.push_back(binary.data());
        std::vector<std::string> copy = args;
        for (auto &a : copy)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(binary.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // The parent keeps the opposite ends to the child's. Both output ends are made non-blocking,
    // which pump depends on.
    m_in = in[1];
    m_out = out[0];
    m_err = err[0];
    ::fcntl(m_out, F_SETFL, O_NONBLOCK);
    ::fcntl(m_err, F_SETFL, O_NONBLOCK);
}

// Collects the remaining error text first so that the sanitizer check sees it, then kills a child
// not yet collected and waits for it, which leaves no zombie behind.
serverProcess::~serverProcess() {
    if (m_err >= 0)
        pump(0);
    failOnSanitizerReport(m_errText);
    if (!m_exited && m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
    for (int fd : {m_in, m_out, m_err})
        if (fd >= 0)
            ::close(fd);
}

// Once the child has been collected the system may give its process id to another process, so no
// signal is sent after that.
void serverProcess::signal(int sig) const {
    if (!m_exited)
        ::kill(m_pid, sig);
}

void serverProcess::writeStdin(const std::string &text) const {
    if (m_in >= 0 && ::write(m_in, text.data(), text.size()) < 0) {
        // the process may already have stopped reading; the test sees that in its output
    }
}

void serverProcess::closeStdin() {
    if (m_in >= 0)
        ::close(m_in);
    // The -1 makes a second call, a later writeStdin and the destructor skip the closed
    // descriptor.
    m_in = -1;
}

// Waits up to waitMs for either pipe to have something, then empties whichever is ready; 0 just
// takes what is already there.
void serverProcess::pump(int waitMs) {
    pollfd fds[2] = {{m_out, POLLIN, 0}, {m_err, POLLIN, 0}};
    if (::poll(fds, 2, waitMs) <= 0)
        return;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
        // POLLHUP counts too, since a pipe whose writer has gone can still hold unread output.
        if (!(fds[i].revents & (POLLIN | POLLHUP)))
            continue;
        ssize_t n;
        // Reads until the pipe is empty. This ends only because the descriptors are non-blocking:
        // an empty pipe returns -1 where a blocking one would hang.
        while ((n = ::read(fds[i].fd, buf, sizeof(buf))) > 0)
            (i == 0 ? m_outText : m_errText).append(buf, static_cast<size_t>(n));
    }
}

// Returns the exit code, -1 if a signal ended the child, or -2 if it is still running at the
// limit. After a first success, later calls return the same result from the stored status.
int serverProcess::waitExit(std::chrono::milliseconds limit) {
    auto end = clock::now() + limit;
    while (!m_exited) {
        int status = 0;
        pid_t r = ::waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid) {
            m_exited = true;
            m_status = status;
            break;
        }
        if (clock::now() >= end)
            return -2;
        // Draining while waiting is needed: a child that fills a pipe would block on its write and
        // never exit.
        pump(20);
    }
    pump(0);
    pump(0);
    return WIFEXITED(m_status) ? WEXITSTATUS(m_status) : -1;
}

// Checks without blocking. Once the child is collected, waitpid must not be asked for it again, so
// later calls merely drain the pipes and return true.
bool serverProcess::reapIfEnded() {
    if (!m_exited) {
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) != m_pid)
            return false;
        m_exited = true;
        m_status = status;
    }
    pump(0);
    return true;
}

bool serverProcess::waitFor(const std::string &text, const std::string &where, std::chrono::milliseconds limit) {
    auto end = clock::now() + limit;
    // A reference, so that text appended by pump is visible to the search. Any value of where
    // other than "out" selects the error text.
    const std::string &buf = where == "out" ? m_outText : m_errText;
    while (buf.find(text) == std::string::npos) {
        if (clock::now() >= end)
            return false;
        pump(20);
        // reapIfEnded drains the pipes after the exit, so the last words of a child that just
        // ended are still searched.
        if (!m_exited && reapIfEnded())
            return buf.find(text) != std::string::npos;
    }
    return true;
}

bool serverProcess::waitForOutput(const std::string &text, std::chrono::milliseconds limit) {
    return waitFor(text, "out", limit);
}

bool serverProcess::waitForError(const std::string &text, std::chrono::milliseconds limit) {
    return waitFor(text, "err", limit);
}

// Returns an empty string once each port is settled, else a message naming the ports left. A port
// the server reported it could not open counts as settled too, so success does not prove that all
// of them accept connections.
std::string serverProcess::waitUntilListening(const std::vector<int> &ports, std::chrono::milliseconds limit) {
    const auto end = clock::now() + limit;
    std::vector<int> missing;
    for (;;) {
        missing = unsettledPorts(ports, m_outText + m_errText);
        if (missing.empty())
            return "";
        // Tested after the search, so output drained by reapIfEnded at the child's exit still gets
        // one look.
        if (m_exited || clock::now() >= end)
            break;
        pump(20);
        reapIfEnded();
    }
    std::string why = m_exited ? "the server ended before it listened on port"
                               : "the server did not listen within " + std::to_string(limit.count()) + " ms on port";
    for (std::size_t i = 0; i < missing.size(); ++i)
        why += (i ? ", " : " ") + std::to_string(missing[i]);
    return why + "; the end of its console:\n" + consoleTail(m_outText + m_errText);
}

const std::string &serverProcess::out() {
    pump(0);
    return m_outText;
}

const std::string &serverProcess::err() {
    pump(0);
    return m_errText;
}

// An empty configuration gives 8000 and 8001. With portbase=9000 and portlegacy=0 the result is
// 9000 alone, because -1 asks for the port after the base while 0 and other negatives add none.
std::vector<int> portsToOpen(const std::string &configText) {
    const std::map<std::string, std::string> options = optionLines(configText);
    auto option = [&](const std::string &name, int otherwise) {
        const auto it = options.find(name);
        return it == options.end() ? otherwise : number(it->second, otherwise);
    };
    const int base = option("portbase", 8000);
    const int legacy = option("portlegacy", -1);
    std::vector<int> ports{base};
    if (legacy == -1)
        ports.push_back(base + 1);
    else if (legacy >= 1)
        ports.push_back(legacy);
    const std::string streamPort = "streamportlegacy_";
    // Any option whose name starts with this prefix adds its port, whatever follows the
    // underscore; values below 1 or not numeric are skipped.
    for (const auto &o : options)
        if (o.first.rfind(streamPort, 0) == 0 && number(o.second, -1) >= 1)
            ports.push_back(number(o.second, -1));
    const int flash = option("flashpolicyserverport", -1);
    if (flash >= 1)
        ports.push_back(flash);
    return ports;
}

// Returns 0 or an errno value. The socket is non-blocking only during the attempt, so that poll
// can enforce the deadline, and gets its former flags back afterwards. The caller still owns fd.
int connectBefore(int fd, int port, clock::time_point end) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return errno;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    int error = ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0 ? 0 : errno;
    // An interrupted connect carries on in the background like one in progress, so both wait for
    // the socket to become writable rather than calling connect again.
    while (error == EINPROGRESS || error == EINTR) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock::now()).count();
        pollfd p{fd, POLLOUT, 0};
        // A deadline already past becomes a wait of 0, since a negative value would make poll wait
        // without limit.
        const int ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left)));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0) {
            error = ready == 0 ? ETIMEDOUT : errno;
            break;
        }
        socklen_t size = sizeof(error);
        // Writable means finished, not successful. SO_ERROR overwrites error with the outcome, and
        // 0 or a real failure ends the loop.
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
            error = errno;
    }
    if (::fcntl(fd, F_SETFL, flags) != 0 && error == 0)
        error = errno;
    return error;
}

int connectLoopback(int port, std::chrono::milliseconds limit) {
    const auto start = clock::now();
    const auto end = start + limit;
    // Each attempt may run until at least one second after the start, even with a smaller limit.
    // With a limit of 100 ms, no new attempt starts after 100 ms, but one under way may last until
    // 1000 ms.
    const auto attemptEnd = std::max(end, start + std::chrono::milliseconds(1000));
    for (;;) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd >= 0 && connectBefore(fd, port, attemptEnd) == 0)
            return fd;
        // Every retry uses a fresh socket, so the failed one is closed first. On success the
        // caller receives the descriptor and must close it.
        if (fd >= 0)
            ::close(fd);
        if (clock::now() >= end)
            return -1;
        ::usleep(20000);
    }
}

bool sendAudio(int fd, const std::string &bytes, const encoderWrites &how,
               std::chrono::steady_clock::time_point &nextPiece) {
    // how.piece must be above zero, as it is the step of the loop. The last piece may be shorter.
    // nextPiece belongs to the caller, so the pacing carries over from one call to the next.
    for (std::size_t at = 0; at < bytes.size(); at += how.piece) {
        std::this_thread::sleep_until(nextPiece);
        // Paced from the later of the due time and now, so that a caller that paused sends no burst to catch up.
        nextPiece = std::max(nextPiece, std::chrono::steady_clock::now()) + how.every;
        if (!sendAll(fd, bytes.substr(at, how.piece)))
            return false;
    }
    return true;
}

bool sendAll(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        // MSG_NOSIGNAL turns a connection closed by the peer into an error return, where SIGPIPE
        // would by default end the test program. send may take just part of the text, so the loop
        // continues from done.
        ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Returns whatever arrived, whether the text was found, the time ran out or the peer closed, so
// the caller must check the result. It may also hold bytes past the text.
std::string readUntil(int fd, const std::string &text, std::chrono::milliseconds limit) {
    auto end = clock::now() + limit;
    std::string got;
    char buf[4096];
    // Searches all that was gathered, so a text split across two reads is still found.
    while (got.find(text) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock::now()).count();
        if (left <= 0)
            break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0)
            break;
        ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n <= 0)
            break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

double serverProcess::cpuSeconds() const {
    std::ifstream in("/proc/" + std::to_string(m_pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The fields after the program's name, which may hold blanks: state is the 3rd, utime and stime the 14th and 15th.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Counting starts at 3 because the text before it, up to the last closing parenthesis, was cut
    // off.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            utime = std::stoull(field);
        if (i == 15)
            stime = std::stoull(field);
    }
    // The fields count clock ticks: 150 user and 50 system ticks at 100 per second give 2.0
    // seconds.
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

} // namespace e2e
