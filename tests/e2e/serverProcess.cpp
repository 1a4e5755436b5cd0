#include "serverProcess.h"
#include "heldPort.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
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
    for (const char *mark :
         {"runtime error: ", "ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer"}) {
        if (errText.find(mark) != std::string::npos) {
            ADD_FAILURE() << "the server reported: " << mark << "\n" << errText;
            return;
        }
    }
}

void removeTree(const std::string &path) {
    std::error_code ignored; // leaving a scratch folder behind is harmless
    std::filesystem::remove_all(path, ignored);
}

} // namespace

scratchDir::scratchDir() {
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
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
            ::close(fd);
        if (!workDir.empty() && ::chdir(workDir.c_str()) != 0)
            ::_exit(127);
        if (inChild)
            inChild();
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
    m_in = in[1];
    m_out = out[0];
    m_err = err[0];
    ::fcntl(m_out, F_SETFL, O_NONBLOCK);
    ::fcntl(m_err, F_SETFL, O_NONBLOCK);
}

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
    m_in = -1;
}

void serverProcess::pump(int waitMs) {
    pollfd fds[2] = {{m_out, POLLIN, 0}, {m_err, POLLIN, 0}};
    if (::poll(fds, 2, waitMs) <= 0)
        return;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP)))
            continue;
        ssize_t n;
        while ((n = ::read(fds[i].fd, buf, sizeof(buf))) > 0)
            (i == 0 ? m_outText : m_errText).append(buf, static_cast<size_t>(n));
    }
}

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
        pump(20);
    }
    pump(0);
    pump(0);
    return WIFEXITED(m_status) ? WEXITSTATUS(m_status) : -1;
}

bool serverProcess::waitFor(const std::string &text, const std::string &where, std::chrono::milliseconds limit) {
    auto end = clock::now() + limit;
    const std::string &buf = where == "out" ? m_outText : m_errText;
    while (buf.find(text) == std::string::npos) {
        if (clock::now() >= end)
            return false;
        pump(20);
        if (!m_exited) {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_exited = true;
                m_status = status;
                pump(0);
                return buf.find(text) != std::string::npos;
            }
        }
    }
    return true;
}

bool serverProcess::waitForOutput(const std::string &text, std::chrono::milliseconds limit) {
    return waitFor(text, "out", limit);
}

bool serverProcess::waitForError(const std::string &text, std::chrono::milliseconds limit) {
    return waitFor(text, "err", limit);
}

const std::string &serverProcess::out() {
    pump(0);
    return m_outText;
}

const std::string &serverProcess::err() {
    pump(0);
    return m_errText;
}

int connectLoopback(int port, std::chrono::milliseconds limit) {
    auto end = clock::now() + limit;
    for (;;) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0)
            return fd;
        ::close(fd);
        if (clock::now() >= end)
            return -1;
        ::usleep(20000);
    }
}

bool sendAudio(int fd, const std::string &bytes, const encoderWrites &how,
               std::chrono::steady_clock::time_point &nextPiece) {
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
        ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string readUntil(int fd, const std::string &text, std::chrono::milliseconds limit) {
    auto end = clock::now() + limit;
    std::string got;
    char buf[4096];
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

} // namespace e2e
