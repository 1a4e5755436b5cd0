#pragma once
// How the front door hands an "/admin.cgi" request to the web administration, which sits above it: through a
// factory the start-up registers. Without one the connection is closed without an answer.
// Thread-safety: registered on the main thread before any socket of a run is scheduled; the entry is atomic.

#include <memory>
#include <string>

#include "listener/httpRequestInfo.h"
#include "net/runnable.h"
#include "net/socketIO.h"

using adminEngineFactory = std::unique_ptr<runnable> (*)(socketHandle socket, const std::string &clientAddress,
                                                         const std::string &clientHost, int clientPort,
                                                         const httpRequestInfo &request);

void registerAdminEngineFactory(adminEngineFactory factory);
// The administration's engine for the request, taking the socket; null (the socket closed) when none is registered.
std::unique_ptr<runnable> makeAdminEngine(socketHandle socket, const std::string &clientAddress,
                                          const std::string &clientHost, int clientPort,
                                          const httpRequestInfo &request);
