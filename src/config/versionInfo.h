#pragma once
// The program's version and the texts derived from it, kept in one place.

#include <atomic>
#include <ctime>
#include <string>

namespace versionInfo {

// The four version numbers, in the order they are written.
constexpr int major = 2;
constexpr int minor = 6;
constexpr int patch = 1;
constexpr int build = 28;

// The platform tag shown beside the version.
constexpr const char *platform = "armv6(rpi)";

// The build date as "Mmm d yyyy" (single blanks, no leading zero), from the compiler's date.
std::string buildDate();

} // namespace versionInfo

// The version text: the four numbers joined by "." ("2.6.1.28"). Built once; thread-safe.
std::string getVersionString();

// The v2 server agent prefix; serverAgentText is it followed by the version text.
extern const std::string serverAgentPrefix;
// Filled once by the start-up before any network thread runs, then only read.
extern std::string serverAgentText;

// The address the server announces (destip, else the host's own address). Written by the start-up and by a
// configuration reload while network threads read it, so it is kept behind a leaf lock.
std::string publicHost();
void setPublicHost(const std::string &address);
// The port the server announces: publicport when set and not -1, else the base port. 0 before the start-up.
extern std::atomic<int> publicPort;

// When the run began (seconds since the epoch); set at the start of the run sequence and kept across the pass that
// follows setup mode. Written by the main thread before any network thread runs, then only read.
extern time_t serverStartTime;
