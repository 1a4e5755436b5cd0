#include "frame/engineRegistry.h"

#include <memory>

#include "admin/protocol_admincgi.h"
#include "listener/adminHandoff.h"
#include "listener/protocol_FlashPolicyServer.h"
#include "listener/protocol_HTTPStyle.h"
#include "source/protocol_corvaluneSource.h"
#include "source/protocol_tess2Source.h"
#include "net/engineFactories.h"

namespace engineRegistry {

namespace {

std::unique_ptr<runnable> makeFrontDoor(sortedConnection &c) {
    return std::make_unique<protocol_HTTPStyle>(std::move(c.socket), c.hostName, c.address, c.peerPort, c.trimmedLine(),
                                                c.acceptFlags, c.isPostRequest());
}

std::unique_ptr<runnable> makeV1Source(sortedConnection &c) {
    return std::make_unique<protocol_corvaluneSource>(std::move(c.socket), c.hostName, c.address, c.peerPort,
                                                      c.listeningPort, c.trimmedLine());
}

std::unique_ptr<runnable> makeFlashPolicyServer(sortedConnection &c) {
    return std::make_unique<protocol_FlashPolicyServer>(std::move(c.socket), c.hostName, c.address, c.peerPort);
}

std::unique_ptr<runnable> makeAdministration(socketHandle socket, const std::string &clientAddress,
                                             const std::string &clientHost, int clientPort,
                                             const httpRequestInfo &request) {
    return std::make_unique<protocol_admincgi>(std::move(socket), clientAddress, clientHost, clientPort, request);
}

std::unique_ptr<runnable> makeV2Source(sortedConnection &c) {
    return std::make_unique<protocol_tess2Source>(std::move(c.socket), c.hostName, c.address, c.peerPort, c.firstBytes);
}

} // namespace

void registerEngines() {
    registerEngineFactory(firstRequestKind::httpFrontDoor, &makeFrontDoor);
    registerEngineFactory(firstRequestKind::v1Source, &makeV1Source);
    registerEngineFactory(firstRequestKind::flashPolicy, &makeFlashPolicyServer);
    registerEngineFactory(firstRequestKind::v2Source, &makeV2Source);
    registerAdminEngineFactory(&makeAdministration);
}

} // namespace engineRegistry
