#pragma once
// Decipher of the v2 source login's user name and password (XTEA, 32 cycles, big-endian words).

#include <cstdint>
#include <string>

// Deciphers hex text under the key text (its first 16 bytes, zero padded) and returns the plain bytes: each
// 32-bit word gives its big-endian bytes up to its first zero byte. The text is padded with '0' to a multiple of
// 16 characters; a group of 8 that holds no hex digit keeps the value its word had after the previous block.
// Never fails.
std::string xteaDecipherHex(const std::string &hex, const std::string &key);

namespace xtea {
// One 64-bit block (v[0], v[1]) under the key words k[0..3].
void decipherBlock(uint32_t v[2], const uint32_t k[4]);
void encipherBlock(uint32_t v[2], const uint32_t k[4]);
} // namespace xtea
