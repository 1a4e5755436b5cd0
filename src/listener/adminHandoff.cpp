/*
 * Keeps one atomic factory pointer and uses it to turn a socket and its request into an
 * administration engine.
 */
#include "listener/adminHandoff.h"

#include <atomic>

namespace {

std::atomic<adminEngineFactory> registered{nullptr};

} // namespace

void registerAdminEngineFactory(adminEngineFactory factory) { registered.store(factory); }

std::unique_ptr<runnable> makeAdminEngine(socketHandle socket, const std::string &clientAddress,
                                          const std::string &clientHost, int clientPort,
                                          const httpRequestInfo &request) {
    // Loaded once, so the null test and the call use the same pointer.
    const adminEngineFactory factory = registered.load();
    return factory ? factory(std::move(socket), clientAddress, clientHost, clientPort, request) : nullptr;
}
