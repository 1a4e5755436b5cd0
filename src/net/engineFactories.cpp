/*
 * Keeps one atomic factory pointer per request kind, written by registration and read at each
 * hand-over.
 */
#include "net/engineFactories.h"

#include <atomic>

#include "util/stringUtil.h"

namespace {

// Relies on refused being the last enumerator; a kind added after it would index past the table.
constexpr std::size_t kKinds = static_cast<std::size_t>(firstRequestKind::refused) + 1;

std::atomic<engineFactory> &slot(firstRequestKind kind) {
    static std::atomic<engineFactory> table[kKinds] = {};
    return table[static_cast<std::size_t>(kind)];
}

} // namespace

std::string sortedConnection::trimmedLine() const { return stripWhitespace(firstBytes); }

bool sortedConnection::isPostRequest() const { return firstBytes.compare(0, 4, "POST") == 0; }

void registerEngineFactory(firstRequestKind kind, engineFactory factory) { slot(kind).store(factory); }

std::unique_ptr<runnable> makeEngineFor(firstRequestKind kind, sortedConnection &connection) {
    // Loaded once, so the null test and the call see the same pointer.
    const engineFactory factory = slot(kind).load();
    return factory ? factory(connection) : nullptr;
}
