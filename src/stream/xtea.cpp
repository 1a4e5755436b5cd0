#include "stream/xtea.h"

#include <cstdio>

namespace {

constexpr uint32_t DELTA = 0x9E3779B9;
constexpr int CYCLES = 32;
constexpr size_t BLOCK_HEX = 16;
constexpr size_t WORD_HEX = 8;

// The four key words from the first 16 bytes of the key text, zero padded, each read big-endian.
void keyWords(const std::string &key, uint32_t k[4]) {
    for (size_t i = 0; i < 16; ++i) {
        const uint32_t byte = i < key.size() ? static_cast<unsigned char>(key[i]) : 0;
        k[i / 4] = (i % 4 == 0 ? 0 : k[i / 4] << 8) | byte;
    }
}

// Reads one group of 8 hex characters as "%8x" does (white space and "0x" accepted, stops at a non-digit);
// a group with no digit leaves word unchanged.
void readWord(const std::string &group, uint32_t &word) {
    unsigned int value = 0;
    if (std::sscanf(group.c_str(), "%8x", &value) == 1)
        word = value;
}

// The word's big-endian bytes up to its first zero byte.
void appendWord(uint32_t word, std::string &out) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        const char c = static_cast<char>((word >> shift) & 0xFF);
        if (c == 0)
            return;
        out += c;
    }
}

} // namespace

void xtea::decipherBlock(uint32_t v[2], const uint32_t k[4]) {
    uint32_t v0 = v[0], v1 = v[1], sum = DELTA * CYCLES;
    for (int i = 0; i < CYCLES; ++i) {
        v1 -= (((v0 << 4) ^ (v0 >> 5)) + v0) ^ (sum + k[(sum >> 11) & 3]);
        sum -= DELTA;
        v0 -= (((v1 << 4) ^ (v1 >> 5)) + v1) ^ (sum + k[sum & 3]);
    }
    v[0] = v0;
    v[1] = v1;
}

void xtea::encipherBlock(uint32_t v[2], const uint32_t k[4]) {
    uint32_t v0 = v[0], v1 = v[1], sum = 0;
    for (int i = 0; i < CYCLES; ++i) {
        v0 += (((v1 << 4) ^ (v1 >> 5)) + v1) ^ (sum + k[sum & 3]);
        sum += DELTA;
        v1 += (((v0 << 4) ^ (v0 >> 5)) + v0) ^ (sum + k[(sum >> 11) & 3]);
    }
    v[0] = v0;
    v[1] = v1;
}

std::string xteaDecipherHex(const std::string &hex, const std::string &key) {
    uint32_t k[4];
    keyWords(key, k);
    std::string text = hex;
    text.append((BLOCK_HEX - text.size() % BLOCK_HEX) % BLOCK_HEX, '0');

    std::string out;
    uint32_t v[2] = {0, 0};
    for (size_t at = 0; at < text.size(); at += BLOCK_HEX) {
        readWord(text.substr(at, WORD_HEX), v[0]);
        readWord(text.substr(at + WORD_HEX, WORD_HEX), v[1]);
        xtea::decipherBlock(v, k); // in place: a word left unread keeps what the previous block gave it
        appendWord(v[0], out);
        appendWord(v[1], out);
    }
    return out;
}
