// Runs tests/e2e/adminPageCheck.py on pages of a running server: parsed with html5lib or rendered by headless
// Chromium, with the admin's Basic credentials. Bounded: a checker that does not end in time is killed.
#pragma once

#include <chrono>
#include <csignal>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace e2e {

// Runs the page checker; its output, with the exit status in status (-1: did not end in time). seen, when given, is
// called on this thread with the output so far each time more of it comes, so that a test can act on a note.
inline std::string runChecker(const std::string &mode, int port, const std::string &pages, int &status,
                              const std::function<void(const std::string &)> &seen = nullptr) {
    int out[2];
    if (::pipe(out) != 0)
        return "no pipe";
    const std::string script = std::string(CV_SOURCE_DIR) + "/tests/e2e/adminPageCheck.py";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        ::close(out[0]);
        const std::string portText = std::to_string(port);
        // Debian's own interpreter: the parser and the browser driver are its packages.
        ::execl("/usr/bin/python3", "python3", script.c_str(), mode.c_str(), portText.c_str(), "admin", "admin",
                pages.c_str(), static_cast<char *>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    status = -1;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    bool open = true;
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{out[0], POLLIN, 0};
        if (open && ::poll(&p, 1, 100) > 0) {
            char buf[4096];
            const ssize_t n = ::read(out[0], buf, sizeof(buf));
            if (n <= 0)
                open = false;
            else
                text.append(buf, static_cast<std::size_t>(n));
            if (n > 0 && seen)
                seen(text);
        } else if (!open) {
            ::usleep(20000);
        }
        int raw = 0;
        if (::waitpid(pid, &raw, WNOHANG) == pid) {
            status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
            break;
        }
    }
    if (status == -1) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    ::close(out[0]);
    return text;
}

} // namespace e2e
