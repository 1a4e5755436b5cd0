#pragma once
// The rules that the sources and the relay pullers apply alike: which content type a backup is asked for, the
// password and bitrate limit of a stream, and the content type of a framed audio type. They live apart from the engines
// so that a puller can use them without including a source engine. Thread-safety: bitrateLimit reads the configuration
// through its own locks; the others are pure.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace sourceRules {

// The content type a backup source is asked for: the "content-type" header, with "", "mp3" and "audio/mp3" read
// as "audio/mpeg" and "audio/aac" as "audio/aacp".
std::string backupContentType(const std::map<std::string, std::string> &headers);

// The password a source of stream sid must give: its own streampassword when set and not empty, else password.
std::string expectedPassword(std::size_t sid);

// The bitrate limit of a stream in bit/s: streammaxbitrate when set for it and not 0, else maxbitrate (0: none).
int bitrateLimit(std::size_t sid);

// The content type an audio frame type stands for; empty for types without one.
std::string mimeTypeForDataType(uint16_t type);

} // namespace sourceRules
