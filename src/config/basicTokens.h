#pragma once

// The HTTP Basic credential tokens derived from the passwords; config::setupPasswords (declared in config.h,
// defined in basicTokens.cpp) rebuilds them.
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
