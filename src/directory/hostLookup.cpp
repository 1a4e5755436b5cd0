#include "directory/hostLookup.h"

#include <arpa/inet.h>
#include <deque>
#include <stdexcept>
#include <sys/eventfd.h>
#include <unistd.h>

#include "util/socketOps.h"

namespace {

const char noDescriptorText[] =
    "[MICROSERVER] Could not create signal pipe [Increase the open files (ulimit -n) limit]";

// A few threads resolve the look-ups in turn with the blocking resolver, so that one name server that does not answer
// holds up at most one of them. A thread starts when a look-up finds none idle; they live for the rest of the process
// (never joined: a hung name server must not hold up the shutdown).
// Thread-safety: m_lock guards m_queue, m_threads and m_idle.
class resolverPool {
public:
    static constexpr int maxThreads = 4;

    void queue(const std::shared_ptr<hostLookup> &lookup) {
        BRQ_namespace::mutexLocker lock(m_lock);
        m_queue.push_back(lookup);
        if (m_idle == 0 && m_threads < maxThreads) {
            worker *w = new worker(*this); // left running for the life of the process
            try {
                w->start();
            } catch (...) {
                delete w;
                throw;
            }
            ++m_threads;
            ++m_idle;
        }
        m_wake.signal();
    }

private:
    class worker : public Tthread<vthread_stub> {
    public:
        explicit worker(resolverPool &pool) : m_pool(pool) {}

    private:
        int threadBody() override {
            for (;;) {
                const std::shared_ptr<hostLookup> next = m_pool.take();
                next->complete(socketOps::hostNameToAddress(next->host()));
                m_pool.finished();
            }
        }
        resolverPool &m_pool;
    };

    std::shared_ptr<hostLookup> take() {
        BRQ_namespace::mutexLocker lock(m_lock);
        while (m_queue.empty())
            m_wake.wait(m_lock);
        std::shared_ptr<hostLookup> next = m_queue.front();
        m_queue.pop_front();
        --m_idle;
        return next;
    }
    void finished() {
        BRQ_namespace::mutexLocker lock(m_lock);
        ++m_idle;
    }

    BRQ_namespace::mutex m_lock;
    conditionVariable m_wake;
    std::deque<std::shared_ptr<hostLookup>> m_queue;
    int m_threads = 0;
    int m_idle = 0;
};

resolverPool &resolver() {
    static resolverPool *pool = new resolverPool(); // outlives every thread that uses it
    return *pool;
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
