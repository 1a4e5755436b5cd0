#include "source/sourceRules.h"

#include "config/config.h"
#include "net/tessFrame.h"
#include "util/stringUtil.h"

namespace sourceRules {

std::string backupContentType(const std::map<std::string, std::string> &headers) {
    std::string type = mapGet(headers, "content-type", "");
    if (type.empty() || type == "mp3" || type == "audio/mp3") {
        type = "audio/mpeg";
    }
    if (type == "audio/aac") {
        type = "audio/aacp";
    }
    return type;
}

int bitrateLimit(std::size_t sid) {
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
