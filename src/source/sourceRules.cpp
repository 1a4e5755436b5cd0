/*
 * Looks up settings that a stream may override, falling back to the server-wide value, and turns
 * headers or frame types into MIME names; it keeps no state of its own and asks the global
 * configuration on each call.
 */
#include "source/sourceRules.h"

#include "config/config.h"
#include "net/tessFrame.h"
#include "util/contentType.h"
#include "util/stringUtil.h"

namespace sourceRules {

std::string backupContentType(const std::map<std::string, std::string> &headers) {
    const std::string type = mapGet(headers, "content-type", "");
    return type.empty() ? "audio/mpeg" : normaliseContentType(type);
}

std::string expectedPassword(std::size_t sid) {
    const std::string own = gConfig.streampassword_isSet(sid) ? gConfig.streampassword(sid) : std::string();
    return own.empty() ? gConfig.password() : own;
}

int bitrateLimit(std::size_t sid) {
    // A stream value of 0 does not lift the limit: with 0 here and 128000 in maxbitrate the result
    // is 128000.
    if (gConfig.streammaxbitrate_isSet(sid) && gConfig.streammaxbitrate(sid) != 0) {
        return gConfig.streammaxbitrate(sid);
    }
    return gConfig.maxbitrate();
}

std::string mimeTypeForDataType(uint16_t type) {
    switch (type) {
    case tessFrame::MSG_DATA_MPEG:
        return "audio/mpeg";
    case tessFrame::MSG_DATA_AACP_ALT:
    case tessFrame::MSG_DATA_AACP:
        return "audio/aacp";
    case tessFrame::MSG_DATA_OGG:
        return "audio/ogg";
    default:
        return "";
    }
}

} // namespace sourceRules
