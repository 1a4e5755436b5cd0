#pragma once
// In-memory copies of the resources the server reads or builds once and then serves: a body, its gzip copy
// (empty when gzip would not make it smaller), their response heads and the time of the first full answer.
// Thread-safety: every member takes m_lock; callers always get copies, so a clear never pulls text from under a
// reader, and concurrent first requests see exactly one fill.

#include <ctime>
#include <functional>
#include <mutex>
#include <string>

struct servedResource {
    std::string body;
    std::string gzipBody;
    std::string header;
    std::string gzipHeader;
    time_t time = 0;
};

class servedResourceCache {
public:
    servedResource get() const;

    // Returns the cached entry; when its body is empty, runs build() first (under the lock, so a concurrent first
    // caller waits for this fill instead of filling again) and caches the result unless its body is empty.
    servedResource getOrFill(const std::function<servedResource()> &build);

    // Sets the time stamp to now when it is still 0; returns the stamp.
    time_t stampIfUnset(time_t now);

    // Empties every member; the next getOrFill builds again.
    void clear();

private:
    mutable std::mutex m_lock;
    servedResource m_entry;
};

// gzipCompress of the text when that is smaller, else empty text.
std::string gzipIfSmaller(const std::string &text);
