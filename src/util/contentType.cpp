/*
 * Rewrites three exact, case-sensitive spellings of content types; "Audio/MP3" passes unchanged.
 */
#include "util/contentType.h"

std::string normaliseContentType(const std::string &type) {
    if (type == "mp3" || type == "audio/mp3")
        return "audio/mpeg";
    if (type == "audio/aac")
        return "audio/aacp";
    return type;
}
