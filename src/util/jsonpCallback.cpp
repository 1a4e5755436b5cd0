/*
 * Checks a callback name byte by byte against an ASCII allow-list and adds the call wrapper only
 * when the name passes.
 */
#include "util/jsonpCallback.h"

namespace {

bool isLeadByte(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '$'; }

bool isFollowByte(char c) { return isLeadByte(c) || (c >= '0' && c <= '9') || c == '.'; }

} // namespace

bool isSafeJsonpCallback(const std::string &name) {
    // The empty test must come first, since name[0] is examined last.
    if (name.empty() || name.size() > 64 || !isLeadByte(name[0]))
        return false;
    for (std::size_t i = 1; i < name.size(); ++i)
        if (!isFollowByte(name[i]))
            return false;
    return true;
}

std::string jsonpWrap(const std::string &name, const std::string &body) {
    return isSafeJsonpCallback(name) ? name + "(" + body + ")" : body;
}
