#pragma once
// One stream's effective settings (config::streamConfig) and the map of them keyed by stream id. Records are
// copies: changing one changes nothing in the configuration.

#include "config/urlObj.h"

#include <cstddef>
#include <map>
#include <string>

namespace configRecords {

struct streamConfig {
    std::size_t m_streamID = 1;
    std::string m_authHash;
    std::string m_urlPath;
    std::string m_adminPassword;
    urlObj m_relayUrl;
    urlObj m_backupUrl;
    unsigned m_maxStreamUser = 0;
    std::string m_password;
    std::string m_publicServer;
    bool m_allowRelay = true;
    bool m_allowPublicRelay = true;
    int m_maxStreamBitrate = 0;
    int m_portLegacy = -1;
};

} // namespace configRecords

// Ascending by stream id; operator[] inserts the default record for an absent id.
using streamConfigMap = std::map<std::size_t, configRecords::streamConfig>;
