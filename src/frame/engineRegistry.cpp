/*
 * Binds the lower layers to the concrete engines. Each small factory turns a sorted connection, an
 * administration request, a stream record or a puller hand-off into one engine and returns it as a
 * runnable. The register functions only hand over the factories' addresses; no engine is built
 * until a factory is called through its table.
 */
#include "frame/engineRegistry.h"

#include <memory>

#include "admin/protocol_admincgi.h"
#include "listener/adminHandoff.h"
#include "listener/protocol_FlashPolicyServer.h"
#include "listener/protocol_HTTPStyle.h"
#include "net/engineFactories.h"
#include "source/protocol_backup.h"
#include "source/protocol_corvaluneSource.h"
#include "source/protocol_relay.h"
#include "source/protocol_relay_corvalune.h"
#include "source/protocol_relay_tess.h"
#include "source/protocol_tess2Source.h"
#include "source/sourceFactories.h"

namespace engineRegistry {

namespace {

// std::move is only a cast here: the socket can leave c no earlier than inside the constructor
// call, after c.trimmedLine() and c.isPostRequest() have been evaluated.
std::unique_ptr<runnable> makeFrontDoor(sortedConnection &c) {
    return std::make_unique<protocol_HTTPStyle>(std::move(c.socket), c.hostName, c.address, c.peerPort, c.trimmedLine(),
                                                c.acceptFlags, c.isPostRequest(), c.headDeadline);
}

std::unique_ptr<runnable> makeV1Source(sortedConnection &c) {
    return std::make_unique<protocol_corvaluneSource>(std::move(c.socket), c.hostName, c.address, c.peerPort,
                                                      c.listeningPort, c.trimmedLine(), c.streamsOwnPort);
}

std::unique_ptr<runnable> makeFlashPolicyServer(sortedConnection &c) {
    return std::make_unique<protocol_FlashPolicyServer>(std::move(c.socket), c.hostName, c.address, c.peerPort);
}

// The address comes before the host name here, the reverse of the connection factories above. Both
// are strings, so swapping them would still compile.
std::unique_ptr<runnable> makeAdministration(socketHandle socket, const std::string &clientAddress,
                                             const std::string &clientHost, int clientPort,
                                             const httpRequestInfo &request) {
    return std::make_unique<protocol_admincgi>(std::move(socket), clientAddress, clientHost, clientPort, request);
}

// Hands over c.firstBytes where the front door and v1 factories pass c.trimmedLine().
std::unique_ptr<runnable> makeV2Source(sortedConnection &c) {
    return std::make_unique<protocol_tess2Source>(std::move(c.socket), c.hostName, c.address, c.peerPort, c.firstBytes,
                                                  c.headDeadline);
}

std::unique_ptr<runnable> makeRelay(const config::streamConfig &record, bool restoring, bool waitFirst) {
    return std::make_unique<protocol_relay>(record, restoring, waitFirst);
}

std::unique_ptr<runnable> makeBackup(const config::streamConfig &record, int lostBitrate,
                                     const std::string &lostContentType, bool waitFirst) {
    return std::make_unique<protocol_backup>(record, lostBitrate, lostContentType, waitFirst);
}

// One template serves both puller engines, so their constructors must accept the same arguments in
// the same order. The socket is moved out of the hand-off; the other fields are passed as they
// stand.
template <class Puller> std::unique_ptr<runnable> makePuller(sourceFactories::pullerHandoff &h) {
    return std::make_unique<Puller>(std::move(h.socket), h.record, h.host, h.address, h.port, h.path, h.headers,
                                    h.lostBitrate, h.lostContentType, h.backupMode);
}

} // namespace

void registerSourceEngines() {
    sourceFactories::factories table;
    table.relay = &makeRelay;
    table.backup = &makeBackup;
    table.corvalunePuller = &makePuller<protocol_relay_corvalune>;
    table.tessaranPuller = &makePuller<protocol_relay_tess>;
    sourceFactories::registerFactories(table);
}

// run() calls this before its first pass, so the tables are filled before a pass starts network
// threads.
void registerEngines() {
    registerEngineFactory(firstRequestKind::httpFrontDoor, &makeFrontDoor);
    registerEngineFactory(firstRequestKind::v1Source, &makeV1Source);
    registerEngineFactory(firstRequestKind::flashPolicy, &makeFlashPolicyServer);
    registerEngineFactory(firstRequestKind::v2Source, &makeV2Source);
    registerAdminEngineFactory(&makeAdministration);
    registerSourceEngines();
}

} // namespace engineRegistry
