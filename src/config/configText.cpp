/*
 * Stateless string helpers that split paths, fill in dollar signs and reduce file names to
 * comparable identities; only the last consults the file system.
 */
#include "config/configText.h"

#include "util/stringUtil.h"

#include <cstdlib>
#include <memory>

namespace configText {

bool caseInsensitiveEqual(const std::string &a, const std::string &b) {
    return stringUtil::toLower(a) == stringUtil::toLower(b);
}

std::string upToLastOf(const std::string &text, const std::string &set) {
    if (text.empty() || set.empty())
        return std::string();
    const std::size_t pos = text.find_last_of(set);
    // For "/etc/cv/a.conf" and the set "/" the last slash is at index 7, so eight characters are
    // kept.
    return pos == std::string::npos ? std::string() : text.substr(0, pos + 1);
}

std::string filePath(const std::string &path) { return upToLastOf(path, "/"); }

std::string afterLast(const std::string &text, const std::string &needle) {
    const std::size_t pos = text.rfind(needle);
    return pos == std::string::npos ? std::string() : text.substr(pos + 1);
}

std::string substituteDollar(const std::string &value, const std::string &substitution) {
    if (substitution == "$")
        return value;
    std::string out;
    for (char c : value) {
        if (c == '$')
            out += substitution;
        else
            out += c;
    }
    return out;
}

std::string fileIdentity(const std::string &file) {
    // With a null buffer realpath allocates its result by malloc, so free has to release it; on
    // failure it returns null and the name is used unresolved.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(file.c_str(), nullptr), &std::free);
    return resolved ? std::string(resolved.get()) : file;
}

} // namespace configText
