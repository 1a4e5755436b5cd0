#include "fuzzSupport.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <netdb.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include "config/config.h"

// No name is looked up while fuzzing: the readers of host names would send every input's names to the resolver.
// Dotted addresses never get here (the readers parse them first), so every name simply does not resolve.
extern "C" int getaddrinfo(const char *, const char *, const struct addrinfo *, struct addrinfo **res) {
    if (res)
        *res = nullptr;
    return EAI_NONAME;
}

namespace fuzzSupport {

void fail(const std::string &what) {
    std::fprintf(stderr, "fuzz property failed: %s\n", what.c_str());
    std::abort();
}

std::vector<std::string> split(const uint8_t *data, size_t size, char separator, size_t parts) {
    std::vector<std::string> out(1);
    for (size_t i = 0; i < size; ++i) {
        const char c = static_cast<char>(data[i]);
        if (c == separator && out.size() < parts)
            out.emplace_back();
        else
            out.back().push_back(c);
    }
    return out;
}

scratchFolder::scratchFolder() {
    char tmpl[] = "/tmp/cv_dazo2_fuzz_XXXXXX";
    if (!::mkdtemp(tmpl))
        fail("mkdtemp");
    m_path = tmpl;
    std::atexit([] { std::filesystem::remove_all(scratch().path()); });
}

std::string scratchFolder::write(const std::string &name, const std::string &content) const {
    const std::string path = file(name);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out)
        fail("cannot write " + path);
    return path;
}

void scratchFolder::clear() const {
    for (const auto &entry : std::filesystem::directory_iterator(m_path))
        std::filesystem::remove_all(entry.path());
}

const scratchFolder &scratch() {
    static const scratchFolder *folder = new scratchFolder; // never destroyed: the exit handler still needs it
    return *folder;
}

void loadConfigOnce(const std::string &fileName, const std::string &text) {
    static bool done = false;
    if (done)
        return;
    done = true;
    gConfig.resetAll();
    if (!gConfig.load(scratch().write(fileName, text), true))
        fail("configuration not loaded");
}

socketPair::socketPair() {
    int fds[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        fail("socketpair");
    ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    engineEnd = socketHandle(fds[0]);
    peer = fds[1];
}

socketPair::~socketPair() {
    if (peer >= 0)
        ::close(peer);
}

void socketPair::sendAndShut(const std::string &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(peer, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            break; // the pair's buffer is full: the rest is cut off, as a peer that stopped early
        done += static_cast<size_t>(n);
    }
    ::shutdown(peer, SHUT_WR);
}

void socketPair::drain() {
    char buf[4096];
    while (::recv(peer, buf, sizeof(buf), MSG_DONTWAIT) > 0) {
    }
}

bool runEngine(runnable &engine, socketPair &pair, int maxSteps) {
    for (int step = 0; step < maxSteps; ++step) {
        timeSliceResult r;
        try {
            r = engine.timeSlice();
        } catch (const std::logic_error &e) {
            fail(std::string("logic_error from a step: ") + e.what());
        } catch (const std::exception &) {
            return true; // the engine's way of ending a connection
        }
        pair.drain();
        if (r.done)
            return true;
    }
    return false;
}

} // namespace fuzzSupport
