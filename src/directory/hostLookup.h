#pragma once
// Name look-ups that keep the network threads free: the resolving runs on a few resolver threads shared by the
// process, and the asker waits (in a state, with a timeout of its own) for the look-up's descriptor to become
// readable before it reads the answer. Dotted addresses are answered at once, without the thread. The queue is
// bounded, and a look-up whose asker has gone before its turn is never made.
// Ownership: the asker and the resolver thread share each look-up, so an asker may give up or be deleted while its
// look-up still runs; the descriptor closes with the last owner.
// Thread-safety: m_lock guards m_done, m_refused and m_address; the descriptor is written once, by whoever completes
// it.

#include <cstddef>
#include <memory>
#include <string>

#include "runtime/threading.h"

class hostLookup {
public:
    // Resolver threads, and look-ups that may wait for one; one more is refused at once.
    static constexpr int maxThreads = 4;
    static constexpr std::size_t queueLimit = 32;

    // Starts resolving host. Throws std::runtime_error "[MICROSERVER] Could not create signal pipe [Increase the
    // open files (ulimit -n) limit]" when no descriptor can be made, or the thread base's text when a resolver
    // thread cannot start.
    static std::shared_ptr<hostLookup> start(const std::string &host);

    ~hostLookup();
    hostLookup(const hostLookup &) = delete;
    hostLookup &operator=(const hostLookup &) = delete;

    // Readable once the look-up is done; for the asker's read set.
    int readFd() const { return m_fd; }
    bool done() const;
    // The first IPv4 address as a dotted quad; empty while not done or when the name did not resolve.
    std::string address() const;
    const std::string &host() const { return m_host; }
    // Done at once without a look-up, because too many were waiting.
    bool refused() const;

    // Replaces the blocking look-up (tests make it slow); null restores the system's.
    static void setLookupFunction(std::string (*lookup)(const std::string &host));

    // Called by the resolver: stores the answer and makes the descriptor readable.
    void complete(const std::string &address);
    void refuse();

private:
    explicit hostLookup(const std::string &host);

    const std::string m_host;
    int m_fd = -1;
    mutable BRQ_namespace::mutex m_lock;
    bool m_done = false;
    bool m_refused = false;
    std::string m_address;
};
