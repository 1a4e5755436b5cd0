#include "directory/hostLookup.h"

#include <algorithm>
#include <arpa/inet.h>
#include <deque>
#include <stdexcept>
#include <sys/eventfd.h>
#include <unistd.h>

#include "util/socketOps.h"

namespace {

const char noDescriptorText[] =
    "[MICROSERVER] Could not create signal pipe [Increase the open files (ulimit -n) limit]";

using lookupFunction = std::string (*)(const std::string &host);

std::string systemLookup(const std::string &host) { return socketOps::hostNameToAddress(host); }

// A few threads resolve the look-ups in turn with the blocking resolver, so that one name server that does not answer
// holds up at most one of them. A thread starts when a look-up finds none idle; they live for the rest of the process
// (never joined: a hung name server must not hold up the shutdown). The queue holds no look-up alive: one whose asker
// has gone is skipped.
// Thread-safety: m_lock guards m_queue, m_threads, m_idle and m_lookup.
class resolverPool {
public:
    // False when the queue is full even without the look-ups nobody waits for any more.
    bool queue(const std::shared_ptr<hostLookup> &lookup) {
        BRQ_namespace::mutexLocker lock(m_lock);
        if (m_queue.size() >= hostLookup::queueLimit)
            m_queue.erase(std::remove_if(m_queue.begin(), m_queue.end(),
                                         [](const std::weak_ptr<hostLookup> &l) { return l.expired(); }),
                          m_queue.end());
        if (m_queue.size() >= hostLookup::queueLimit)
            return false;
        m_queue.push_back(lookup);
        // Idle threads count until they have taken a look-up, so a burst needs the comparison with the queue.
        if (m_queue.size() > static_cast<std::size_t>(m_idle) && m_threads < hostLookup::maxThreads) {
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
        return true;
    }

    void setLookup(lookupFunction lookup) {
        BRQ_namespace::mutexLocker lock(m_lock);
        m_lookup = lookup ? lookup : &systemLookup;
    }

private:
    class worker : public Tthread<vthread_stub> {
    public:
        explicit worker(resolverPool &pool) : m_pool(pool) {}

    private:
        int threadBody() override {
            for (;;) {
                lookupFunction lookup = nullptr;
                const std::shared_ptr<hostLookup> next = m_pool.take(lookup);
                if (next)
                    next->complete(lookup(next->host()));
                m_pool.finished();
            }
        }
        resolverPool &m_pool;
    };

    // The next look-up somebody still waits for, or null.
    std::shared_ptr<hostLookup> take(lookupFunction &lookup) {
        BRQ_namespace::mutexLocker lock(m_lock);
        while (m_queue.empty())
            m_wake.wait(m_lock);
        std::shared_ptr<hostLookup> next = m_queue.front().lock();
        m_queue.pop_front();
        --m_idle;
        lookup = m_lookup;
        return next;
    }
    void finished() {
        BRQ_namespace::mutexLocker lock(m_lock);
        ++m_idle;
    }

    BRQ_namespace::mutex m_lock;
    conditionVariable m_wake;
    std::deque<std::weak_ptr<hostLookup>> m_queue;
    int m_threads = 0;
    int m_idle = 0;
    lookupFunction m_lookup = &systemLookup;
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
    else if (!resolver().queue(lookup))
        lookup->refuse();
    return lookup;
}

void hostLookup::setLookupFunction(std::string (*lookup)(const std::string &host)) { resolver().setLookup(lookup); }

bool hostLookup::refused() const {
    BRQ_namespace::mutexLocker lock(m_lock);
    return m_refused;
}

void hostLookup::refuse() {
    {
        BRQ_namespace::mutexLocker lock(m_lock);
        m_refused = true;
    }
    complete("");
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
