#pragma once
// Base64 (RFC 4648, standard alphabet, "=" padding) as used for HTTP Basic credentials.

#include <string>

// The Base64 text of the bytes of data, of any length (embedded NUL bytes included).
std::string base64Encode(const std::string &data);
