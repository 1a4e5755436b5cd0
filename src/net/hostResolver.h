#pragma once
// Name look-ups off the network threads. A network engine asks for a look-up and gets a shared answer that it
// checks on its later steps (with a timeout of its own); the answer outlives an engine deleted while it waits, so
// the resolver never writes into a gone engine. Dotted addresses are answered at once without a look-up.
// Thread-safety: every function may be called from any thread; m_lock (in the .cpp) is a leaf lock. The answer's
// texts are written before `done` is set and read only after it is seen set.

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

namespace hostResolver {

struct answer {
    std::atomic<bool> done{false};
    std::string result;   // the dotted address (forward) or the host name (reverse); empty when the look-up failed
    bool refused = false; // too many look-ups were waiting: none was made
};

// Look-ups that may wait at once, each kind on its own workers; one more is refused at once.
constexpr std::size_t forwardQueueLimit = 64;
constexpr std::size_t reverseQueueLimit = 256;

// Forward: the dotted address of the first IPv4 result for host, or empty. Reverse: the name of a dotted address,
// or empty.
using lookupFunction = std::string (*)(const std::string &text);

// A look-up that finds its queue full is answered at once, refused (a refused forward look-up is logged); one whose
// answer nobody holds any more when its turn comes is never made.
std::shared_ptr<const answer> resolve(const std::string &host);
std::shared_ptr<const answer> reverse(const std::string &address);

// Replaces the look-ups (tests make them slow or scripted); null restores the system's.
void setLookupFunctions(lookupFunction forward, lookupFunction backward);

// Ends the resolver threads (requests pending or made meanwhile are answered empty) and joins the idle ones; one in
// a look-up is not waited for, and answers its look-up when it ends. A later request starts them anew. Called at
// shutdown.
void shutdown();

} // namespace hostResolver
