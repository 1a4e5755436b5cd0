// Outside programs run by the end-to-end tests (encoders, players, browsers): a check that one is installed, a
// child process with its input from a file and its output into another, and a test tone made by ffmpeg.
#pragma once

#include "serverProcess.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace e2e {

using namespace std::chrono_literals;

inline bool installed(const std::string &program) {
    const char *path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (std::size_t from = 0; from <= dirs.size();) {
        std::size_t to = dirs.find(':', from);
        if (to == std::string::npos)
            to = dirs.size();
        if (::access((dirs.substr(from, to - from) + "/" + program).c_str(), X_OK) == 0)
            return true;
        from = to + 1;
    }
    return false;
}

// A program run with its standard input from a file and its output (both streams) into another; killed and reaped
// on destruction when it still runs.
class childProgram {
public:
    childProgram(const std::vector<std::string> &args, const std::string &input, const std::string &output)
        : m_output(output) {
        m_pid = ::fork();
        if (m_pid == 0) {
            const int in = ::open(input.c_str(), O_RDONLY);
            const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (in < 0 || out < 0)
                ::_exit(127);
            ::dup2(in, 0);
            ::dup2(out, 1);
            ::dup2(out, 2);
            std::vector<std::string> copy = args;
            std::vector<char *> argv;
            for (std::string &a : copy)
                argv.push_back(&a[0]);
            argv.push_back(nullptr);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
    }
    ~childProgram() {
        if (m_pid > 0 && !m_ended) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    childProgram(const childProgram &) = delete;
    childProgram &operator=(const childProgram &) = delete;

    // The exit status, -1 when killed by a signal, -2 when still running at the limit.
    int waitExit(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!m_ended && m_pid > 0) {
            if (::waitpid(m_pid, &m_status, WNOHANG) == m_pid) {
                m_ended = true;
                break;
            }
            if (std::chrono::steady_clock::now() >= end)
                return -2;
            ::usleep(20000);
        }
        return m_pid > 0 && WIFEXITED(m_status) ? WEXITSTATUS(m_status) : -1;
    }
    std::string output(const scratchDir &dir) const { return dir.read(m_output.substr(dir.path().size() + 1)); }

private:
    std::string m_output;
    pid_t m_pid = -1;
    bool m_ended = false;
    int m_status = 0;
};

// The command line of libshout's `shout` feeding stdin to the server at basePort in the ICY (v1) form; shout adds one
// to the port it is given, the legacy source port.
inline std::vector<std::string> shoutIcy(int basePort, const std::string &password, const std::string &station) {
    return {"shout",
            "--proto",
            "icy",
            "--usage",
            "audio",
            "--format",
            "mp3",
            "-H",
            "127.0.0.1",
            "-P",
            std::to_string(basePort),
            "--pass",
            password,
            "--station-name",
            station};
}

// A tone at 128 kbit/s (by default twenty seconds of 440 Hz as tone.mp3), made by ffmpeg in the scratch folder;
// empty when that failed.
inline std::string makeMp3(const scratchDir &dir, const std::string &name = "tone.mp3", int seconds = 20,
                           int frequency = 440) {
    childProgram ffmpeg({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                         "sine=frequency=" + std::to_string(frequency) + ":duration=" + std::to_string(seconds), "-b:a",
                         "128k", dir.file(name)},
                        "/dev/null", dir.file("ffmpeg.out"));
    if (ffmpeg.waitExit(30000ms) != 0)
        return "";
    return dir.read(name);
}

} // namespace e2e
