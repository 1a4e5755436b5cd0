#pragma once
// Text operations of the configuration code (file folders, extensions, case-blind comparison).

#include <string>

namespace configText {

// Equal after ASCII lower-casing.
bool caseInsensitiveEqual(const std::string &a, const std::string &b);
// The text up to and including the last character that belongs to the set; "" when none does or either is empty.
std::string upToLastOf(const std::string &text, const std::string &set);
// The folder of a path with its trailing "/", or "".
std::string filePath(const std::string &path);
// The text after the first character of the needle's last occurrence; "" when the needle does not occur.
std::string afterLast(const std::string &text, const std::string &needle);

// Every "$" of value replaced by substitution (text put in is not searched again); unchanged when it is "$".
std::string substituteDollar(const std::string &value, const std::string &substitution);
// Identity of a file for include guards: its resolved path when it exists, else the name as given.
std::string fileIdentity(const std::string &file);

} // namespace configText
