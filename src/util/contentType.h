#pragma once
// The content-type rule that the sources, the relay pullers and the streams apply alike, kept low so that each
// reaches it without including the others. Stateless; safe on any thread.

#include <string>

// A content type as sources name it, in the form listeners and the directory expect: "mp3" and "audio/mp3" read
// as "audio/mpeg", "audio/aac" as "audio/aacp", any other as it is.
std::string normaliseContentType(const std::string &type);
