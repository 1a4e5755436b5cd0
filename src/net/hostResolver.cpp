#include "net/hostResolver.h"

#include <arpa/inet.h>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "util/socketOps.h"

namespace hostResolver {

namespace {

// Enough that one slow name server does not hold up every other look-up.
constexpr std::size_t kWorkers = 2;

std::string systemForward(const std::string &host) { return socketOps::hostNameToAddress(host); }

std::string systemReverse(const std::string &address) {
    std::string name;
    return socketOps::addressToHostName(address, 0, name) == 0 ? name : std::string();
}

struct request {
    std::string text;
    bool forward;
    std::shared_ptr<answer> reply;
};

class resolverService {
public:
    ~resolverService() { stop(); }

    std::shared_ptr<const answer> submit(const std::string &text, bool forward) {
        auto reply = std::make_shared<answer>();
        std::unique_lock<std::mutex> guard(m_lock);
        if (m_stopped) {
            reply->done.store(true, std::memory_order_release);
            return reply;
        }
        m_queue.push_back(request{text, forward, reply});
        if (m_workers.size() < kWorkers && m_idle == 0)
            m_workers.emplace_back([this] { work(); });
        guard.unlock();
        m_wake.notify_one();
        return reply;
    }

    void setLookups(lookupFunction forward, lookupFunction backward) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_forward = forward ? forward : &systemForward;
        m_reverse = backward ? backward : &systemReverse;
    }

    void stop() {
        std::vector<std::thread> workers;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_stopped = true;
            for (request &r : m_queue)
                r.reply->done.store(true, std::memory_order_release);
            m_queue.clear();
            workers.swap(m_workers);
        }
        m_wake.notify_all();
        for (std::thread &t : workers)
            t.join();
        std::lock_guard<std::mutex> guard(m_lock);
        m_stopped = false; // a later run (after setup mode, or in tests) starts workers anew
    }

private:
    void work() {
        std::unique_lock<std::mutex> guard(m_lock);
        for (;;) {
            ++m_idle;
            m_wake.wait(guard, [this] { return m_stopped || !m_queue.empty(); });
            --m_idle;
            if (m_stopped)
                return;
            request next = std::move(m_queue.front());
            m_queue.pop_front();
            const lookupFunction lookup = next.forward ? m_forward : m_reverse;
            guard.unlock();
            next.reply->result = lookup(next.text);
            next.reply->done.store(true, std::memory_order_release);
            guard.lock();
        }
    }

    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<request> m_queue;
    std::vector<std::thread> m_workers;
    std::size_t m_idle = 0;
    bool m_stopped = false;
    lookupFunction m_forward = &systemForward;
    lookupFunction m_reverse = &systemReverse;
};

resolverService &service() {
    static resolverService s;
    return s;
}

bool isDottedAddress(const std::string &text) {
    in_addr parsed{};
    return ::inet_pton(AF_INET, text.c_str(), &parsed) == 1;
}

} // namespace

std::shared_ptr<const answer> resolve(const std::string &host) {
    if (isDottedAddress(host)) {
        auto reply = std::make_shared<answer>();
        reply->result = host;
        reply->done.store(true, std::memory_order_release);
        return reply;
    }
    return service().submit(host, true);
}

std::shared_ptr<const answer> reverse(const std::string &address) { return service().submit(address, false); }

void setLookupFunctions(lookupFunction forward, lookupFunction backward) { service().setLookups(forward, backward); }

void shutdown() { service().stop(); }

} // namespace hostResolver
