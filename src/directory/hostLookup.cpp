#include "directory/hostLookup.h"

#include <arpa/inet.h>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <sys/eventfd.h>
#include <unistd.h>

#include "util/socketOps.h"

namespace {

const char noDescriptorText[] =
    "[MICROSERVER] Could not create signal pipe [Increase the open files (ulimit -n) limit]";

// One thread resolves every look-up in turn with the blocking resolver. It lives for the rest of the process (it is
// never joined: a hung name server must not hold up the shutdown).
// Thread-safety: m_lock guards m_queue.
class resolverThread : public Tthread<vthread_stub> {
public:
    void queue(const std::shared_ptr<hostLookup> &lookup) {
        BRQ_namespace::mutexLocker lock(m_lock);
        m_queue.push_back(lookup);
        m_wake.signal();
    }

private:
    int threadBody() override {
        for (;;) {
            std::shared_ptr<hostLookup> next;
            {
                BRQ_namespace::mutexLocker lock(m_lock);
                while (m_queue.empty())
                    m_wake.wait(m_lock);
                next = m_queue.front();
                m_queue.pop_front();
            }
            next->complete(socketOps::hostNameToAddress(next->host()));
        }
    }

    BRQ_namespace::mutex m_lock;
    conditionVariable m_wake;
    std::deque<std::shared_ptr<hostLookup>> m_queue;
};

resolverThread &resolver() {
    static resolverThread *thread = nullptr;
    static std::once_flag once;
    std::call_once(once, [] {
        resolverThread *t = new resolverThread();
        t->start();
        thread = t; // left running for the life of the process
    });
    if (!thread)
        throw std::runtime_error("[MICROSERVER] Could not start the name resolver");
    return *thread;
}

bool isDottedQuad(const std::string &host) {
    in_addr a{};
    return ::inet_pton(AF_INET, host.c_str(), &a) == 1;
}

} // namespace

hostLookup::hostLookup(const std::string &host) : m_host(host) {
    m_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_fd < 0)
        throw std::runtime_error(noDescriptorText);
}

hostLookup::~hostLookup() {
    if (m_fd >= 0)
        ::close(m_fd);
}

std::shared_ptr<hostLookup> hostLookup::start(const std::string &host) {
    std::shared_ptr<hostLookup> lookup(new hostLookup(host));
    if (isDottedQuad(host))
        lookup->complete(host.compare(0, 2, "0.") == 0 ? std::string() : host);
    else
        resolver().queue(lookup);
    return lookup;
}

bool hostLookup::done() const {
    BRQ_namespace::mutexLocker lock(m_lock);
    return m_done;
}

std::string hostLookup::address() const {
    BRQ_namespace::mutexLocker lock(m_lock);
    return m_address;
}

void hostLookup::complete(const std::string &address) {
    BRQ_namespace::mutexLocker lock(m_lock);
    if (m_done)
        return;
    m_done = true;
    m_address = address;
    const uint64_t one = 1;
    // One write cannot overflow the counter; done() tells the asker either way.
    const ssize_t written = ::write(m_fd, &one, sizeof(one));
    (void)written;
}
