// Setup mode always listens on port 8000, whatever the configuration says: tests that start it take this lock so
// that two of them never race for the port. The lock is an flock on a file under /tmp, released on destruction.
#pragma once

#include <chrono>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace e2e {

class port8000Lock {
public:
    explicit port8000Lock(std::chrono::milliseconds limit = std::chrono::milliseconds(60000)) {
        m_fd = ::open("/tmp/cv_dazo2-port8000.lock", O_RDWR | O_CREAT, 0666);
        const auto end = std::chrono::steady_clock::now() + limit;
        while (m_fd >= 0 && !m_held && std::chrono::steady_clock::now() < end) {
            m_held = ::flock(m_fd, LOCK_EX | LOCK_NB) == 0;
            if (!m_held)
                ::usleep(50000);
        }
    }
    ~port8000Lock() {
        if (m_fd >= 0)
            ::close(m_fd); // releases the lock
    }
    port8000Lock(const port8000Lock &) = delete;
    port8000Lock &operator=(const port8000Lock &) = delete;

    bool held() const { return m_held; }

private:
    int m_fd = -1;
    bool m_held = false;
};

} // namespace e2e
