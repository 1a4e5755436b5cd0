#pragma once
// Shared by the log tests: a full disk, as the process sees it, for as long as the object lives (writes past the
// limit fail with EFBIG instead of raising SIGXFSZ), and text that does not compress.

#include <csignal>
#include <cstdint>
#include <string>
#include <sys/resource.h>

namespace logTest {

class fileSizeLimit {
public:
    explicit fileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &m_saved);
        m_previous = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = m_saved;
        small.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &small);
    }
    ~fileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &m_saved);
        std::signal(SIGXFSZ, m_previous);
    }
    fileSizeLimit(const fileSizeLimit &) = delete;
    fileSizeLimit &operator=(const fileSizeLimit &) = delete;

private:
    struct rlimit m_saved {};
    void (*m_previous)(int) = SIG_DFL;
};

// Printable bytes from a fixed pseudo-random sequence: gzip barely shrinks them.
inline std::string incompressibleText(std::size_t size) {
    std::string text;
    uint32_t x = 12345;
    while (text.size() < size) {
        x = x * 1103515245u + 12345u;
        text += static_cast<char>(' ' + (x >> 16) % 94);
    }
    return text;
}

} // namespace logTest
