#pragma once

// The HTTP Basic credential tokens derived from the passwords, and (in config.h, defined in streamReload.cpp) the
// reload steps that carry a freshly read configuration's stream sections into the running one:
// config::removeStreamConfigs, config::addStreamConfigs, config::updateStreamConfigs and config::setupPasswords.
//
// A token is the Base64 text of "admin:" + password, so it always begins "YWRtaW46". The maps are keyed by stream
// id; key 0 holds the tokens of the global password and adminpassword.
//
// Thread-safety: setupPasswords builds both maps aside and publishes them together under a leaf lock; readers get
// an immutable snapshot that stays valid however many reloads follow, so nobody reads a map while it is rebuilt.

#include <cstddef>
#include <map>
#include <memory>
#include <string>

using basicTokenMap = std::map<std::size_t, std::string>;

// The Base64 text of "admin:" + password (the empty password gives "YWRtaW46").
std::string basicToken(const std::string &password);

// Snapshots of the maps as the last config::setupPasswords published them (empty before the first). Never null.
std::shared_ptr<const basicTokenMap> passwordTokens();
std::shared_ptr<const basicTokenMap> adminPasswordTokens();

// The entry of sid, or "" when the map has none (a missing entry counts as empty).
std::string passwordToken(std::size_t sid);
std::string adminPasswordToken(std::size_t sid);

// Whether credential is non-empty and equal, in constant time, to a non-empty token.
bool credentialMatchesToken(const std::string &credential, const std::string &token);

// Replaces both maps at once (config::setupPasswords publishes through it).
void publishBasicTokens(basicTokenMap source, basicTokenMap admin);

// The bits of config::updateStreamConfigs's change mask, one per stream setting.
namespace streamConfigChange {
constexpr unsigned authHash = 0x1;           // streamauthhash
constexpr unsigned urlPath = 0x2;            // streampath
constexpr unsigned relayUrl = 0x4;           // streamrelayurl
constexpr unsigned maxUser = 0x8;            // streammaxuser
constexpr unsigned password = 0x10;          // streampassword
constexpr unsigned adminPassword = 0x20;     // streamadminpassword
constexpr unsigned publicServer = 0x40;      // streampublicserver, only when the new file sets it
constexpr unsigned allowRelay = 0x80;        // streamallowrelay
constexpr unsigned allowPublicRelay = 0x100; // streamallowpublicrelay
constexpr unsigned ripOnly = 0x200;          // streamriponly
constexpr unsigned autoDumpTime = 0x400;     // streamautodumptime
constexpr unsigned autoDumpUsers = 0x800;    // streamautodumpusers
constexpr unsigned listenerTime = 0x1000;    // streamlistenertime
constexpr unsigned songHistory = 0x2000;     // streamsonghistory
constexpr unsigned cipherKey = 0x4000;       // streamtesscipherkey
constexpr unsigned introFile = 0x8000;       // streamintrofile
constexpr unsigned backupFile = 0x10000;     // streambackupfile
constexpr unsigned banFile = 0x20000;        // streambanfile
constexpr unsigned ripFile = 0x40000;        // streamripfile
constexpr unsigned w3cLog = 0x80000;         // streamw3clog
constexpr unsigned maxBitrate = 0x100000;    // streammaxbitrate
constexpr unsigned backupUrl = 0x200000;     // streambackupurl
constexpr unsigned hideStats = 0x400000;     // streamhidestats
constexpr unsigned movedUrl = 0x800000;      // streammovedurl
} // namespace streamConfigChange
