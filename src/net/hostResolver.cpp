#include "net/hostResolver.h"

#include <algorithm>
#include <arpa/inet.h>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "runtime/logger.h"
#include "util/logSafeText.h"
#include "util/socketOps.h"

namespace hostResolver {

namespace {

// Enough that one slow name server does not hold up every other look-up of its kind.
constexpr std::size_t kWorkers = 2;

std::string systemForward(const std::string &host) { return socketOps::hostNameToAddress(host); }

std::string systemReverse(const std::string &address) {
    std::string name;
    return socketOps::addressToHostName(address, 0, name) == 0 ? name : std::string();
}

void markDone(answer &reply) { reply.done.store(true, std::memory_order_release); }

// The asker holds the only strong reference: a look-up whose asker has gone is dropped unmade.
struct request {
    std::string text;
    std::weak_ptr<answer> reply;
};

// One kind of look-up: its bounded queue and its own workers. A stop joins the idle workers and leaves those in a
// look-up to end by themselves (a name server may take many seconds), so each worker belongs to one generation and
// leaves once a stop has ended it.
// Thread-safety: m_lock guards every member.
class resolverService {
public:
    resolverService(std::size_t limit, lookupFunction systemLookup) : m_limit(limit), m_system(systemLookup) {
        m_lookup = systemLookup;
    }

    std::shared_ptr<const answer> submit(const std::string &text) {
        auto reply = std::make_shared<answer>();
        std::unique_lock<std::mutex> guard(m_lock);
        if (m_stopped) {
            markDone(*reply);
            return reply;
        }
        if (m_queue.size() >= m_limit)
            dropAbandoned();
        if (m_queue.size() >= m_limit) {
            reply->refused = true;
            markDone(*reply);
            return reply;
        }
        m_queue.push_back(request{text, reply});
        if (m_workers.size() < kWorkers && m_idle == 0)
            m_workers.emplace_back([this, generation = m_generation] { work(generation); });
        guard.unlock();
        m_wake.notify_one();
        return reply;
    }

    void setLookup(lookupFunction lookup) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_lookup = lookup ? lookup : m_system;
    }

    void stop() {
        std::vector<std::thread> workers;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_stopped = true;
            ++m_generation;
            for (request &r : m_queue)
                if (const std::shared_ptr<answer> reply = r.reply.lock())
                    markDone(*reply);
            m_queue.clear();
            for (std::thread &t : m_workers) {
                if (m_busy.count(t.get_id()) != 0)
                    t.detach();
                else
                    workers.push_back(std::move(t));
            }
            m_workers.clear();
        }
        m_wake.notify_all();
        for (std::thread &t : workers)
            t.join();
        std::lock_guard<std::mutex> guard(m_lock);
        m_stopped = false; // a later run (after setup mode, or in tests) starts workers anew
    }

private:
    // Requires: m_lock held.
    void dropAbandoned() {
        m_queue.erase(
            std::remove_if(m_queue.begin(), m_queue.end(), [](const request &r) { return r.reply.expired(); }),
            m_queue.end());
    }

    void work(unsigned generation) {
        std::unique_lock<std::mutex> guard(m_lock);
        for (;;) {
            ++m_idle;
            m_wake.wait(guard, [&] { return m_stopped || m_generation != generation || !m_queue.empty(); });
            --m_idle;
            if (m_stopped || m_generation != generation)
                return;
            const std::shared_ptr<answer> reply = m_queue.front().reply.lock();
            const std::string text = std::move(m_queue.front().text);
            m_queue.pop_front();
            if (!reply)
                continue;
            const lookupFunction lookup = m_lookup;
            m_busy.insert(std::this_thread::get_id());
            guard.unlock();
            reply->result = lookup(text);
            markDone(*reply);
            guard.lock();
            m_busy.erase(std::this_thread::get_id());
        }
    }

    const std::size_t m_limit;
    const lookupFunction m_system;
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<request> m_queue;
    std::vector<std::thread> m_workers;
    std::set<std::thread::id> m_busy; // workers in a look-up
    unsigned m_generation = 0;
    std::size_t m_idle = 0;
    bool m_stopped = false;
    lookupFunction m_lookup;
};

// Relay and backup look-ups never wait behind the reverse look-ups of accepted connections. Never destroyed: a
// worker left in its look-up at the stop may end it after the exit has begun.
resolverService &forwardService() {
    static resolverService &s = *new resolverService(forwardQueueLimit, &systemForward);
    return s;
}

resolverService &reverseService() {
    static resolverService &s = *new resolverService(reverseQueueLimit, &systemReverse);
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
    std::shared_ptr<const answer> reply = forwardService().submit(host);
    if (reply->refused)
        BRQ_logger::logger::log(BRQ_logger::makeWarnMessage("[RESOLVER] Too many look-ups waiting: the look-up of `" +
                                                            logSafe::text(host) + "' was refused"));
    return reply;
}

std::shared_ptr<const answer> reverse(const std::string &address) { return reverseService().submit(address); }

void setLookupFunctions(lookupFunction forward, lookupFunction backward) {
    forwardService().setLookup(forward);
    reverseService().setLookup(backward);
}

void shutdown() {
    forwardService().stop();
    reverseService().stop();
}

} // namespace hostResolver
