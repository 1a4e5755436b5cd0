#pragma once
// Name look-ups that keep the network threads free: the resolving runs on a few resolver threads shared by the
// process, and the asker waits (in a state, with a timeout of its own) for the look-up's descriptor to become
// readable before it reads the answer. Dotted addresses are answered at once, without the thread.
// Ownership: the asker and the resolver thread share each look-up, so an asker may give up or be deleted while its
// look-up still runs; the descriptor closes with the last owner.
// Thread-safety: m_lock guards m_done and m_address; the descriptor is written once, by whoever completes it.

#include <memory>
#include <string>

#include "runtime/threading.h"

class hostLookup {
public:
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

    // Called by the resolver: stores the answer and makes the descriptor readable.
    void complete(const std::string &address);

private:
    explicit hostLookup(const std::string &host);

    const std::string m_host;
    int m_fd = -1;
    mutable BRQ_namespace::mutex m_lock;
    bool m_done = false;
    std::string m_address;
};
