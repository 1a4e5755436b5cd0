// For tests that run the relay and backup connectors: while an object of this kind lives, the source engines
// create each other through the factories the start-up registers; when it goes, the table is empty again, as a
// test process starts.
#pragma once

#include "frame/engineRegistry.h"
#include "source/sourceFactories.h"

namespace testPeers {

class sourceEnginesRegistered {
public:
    sourceEnginesRegistered() { engineRegistry::registerSourceEngines(); }
    ~sourceEnginesRegistered() { sourceFactories::registerFactories({}); }
    sourceEnginesRegistered(const sourceEnginesRegistered &) = delete;
    sourceEnginesRegistered &operator=(const sourceEnginesRegistered &) = delete;
};

} // namespace testPeers
