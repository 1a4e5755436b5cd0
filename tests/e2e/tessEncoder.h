// A small v2 (Tessaran) encoder for the tests, written from the protocol alone and sharing no code with the
// server: frames, its own XTEA encipher for the login, the configuration packets, audio frames, metadata
// fragments and intro/backup transfers, and a v2 player's frame reader. Every read is bounded in time.
#pragma once

#include "../heldPort.h" // also included from the fuzz targets, which have no tests folder on their path

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace tess {

// One frame: 0x5A, 0x00, type and length big-endian, payload, 0x00.
inline std::string frame(uint16_t type, const std::string &payload) {
    std::string f;
    f += '\x5A';
    f += '\0';
    f += static_cast<char>(type >> 8);
    f += static_cast<char>(type & 0xFF);
    f += static_cast<char>((payload.size() >> 8) & 0xFF);
    f += static_cast<char>(payload.size() & 0xFF);
    f += payload;
    f += '\0';
    return f;
}

// A reply text as the server sends it: the text and its terminating NUL.
inline std::string replyFrame(uint16_t type, const std::string &text) {
    return frame(type, text + std::string(1, '\0'));
}

inline uint16_t be16(const std::string &s, std::size_t at) {
    return static_cast<uint16_t>((static_cast<uint8_t>(s[at]) << 8) | static_cast<uint8_t>(s[at + 1]));
}

// XTEA (64-bit blocks, 128-bit key, 32 cycles) encipher of one block.
inline void xteaEncipher(uint32_t v[2], const uint32_t k[4]) {
    uint32_t v0 = v[0], v1 = v[1], sum = 0;
    const uint32_t delta = 0x9E3779B9;
    for (int i = 0; i < 32; ++i) {
        v0 += (((v1 << 4) ^ (v1 >> 5)) + v1) ^ (sum + k[sum & 3]);
        sum += delta;
        v1 += (((v0 << 4) ^ (v0 >> 5)) + v0) ^ (sum + k[(sum >> 11) & 3]);
    }
    v[0] = v0;
    v[1] = v1;
}

// The login's hex form of a text: the bytes zero-padded to whole 8-byte blocks, each block enciphered under the
// key (its first 16 bytes, zero-padded; big-endian words) and written as 16 lower-case hex digits.
inline std::string encipherHex(const std::string &plain, const std::string &key) {
    uint32_t k[4] = {0, 0, 0, 0};
    for (std::size_t i = 0; i < 16 && i < key.size(); ++i)
        k[i / 4] |= static_cast<uint32_t>(static_cast<uint8_t>(key[i])) << (24 - 8 * (i % 4));
    std::string padded = plain;
    padded.resize((plain.size() + 7) / 8 * 8, '\0');
    std::string hex;
    for (std::size_t at = 0; at < padded.size(); at += 8) {
        uint32_t v[2] = {0, 0};
        for (std::size_t i = 0; i < 8; ++i)
            v[i / 4] |= static_cast<uint32_t>(static_cast<uint8_t>(padded[at + i])) << (24 - 8 * (i % 4));
        xteaEncipher(v, k);
        char text[17];
        std::snprintf(text, sizeof text, "%08x%08x", v[0], v[1]);
        hex += text;
    }
    return hex;
}

// The fragments of a cacheable message: each payload is id, span, index (from 1) and up to maxPayload - 6 bytes.
inline std::vector<std::string> fragments(uint16_t type, uint16_t id, const std::string &message,
                                          std::size_t maxPayload = 16377) {
    const std::size_t piece = maxPayload - 6;
    const std::size_t span = std::max<std::size_t>(1, (message.size() + piece - 1) / piece);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < span; ++i) {
        std::string p;
        for (uint16_t v : {id, static_cast<uint16_t>(span), static_cast<uint16_t>(i + 1)}) {
            p += static_cast<char>(v >> 8);
            p += static_cast<char>(v & 0xFF);
        }
        p += message.substr(i * piece, piece);
        out.push_back(frame(type, p));
    }
    return out;
}

// Splits a byte run into whole frames; false when it does not end on a frame's end or a frame is malformed.
struct parsedFrame {
    uint16_t type;
    std::string payload;
};
inline bool splitFrames(const std::string &bytes, std::vector<parsedFrame> &out) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        if (bytes.size() - at < 7 || static_cast<uint8_t>(bytes[at]) != 0x5A)
            return false;
        const std::size_t n = be16(bytes, at + 4);
        if (bytes.size() - at < n + 7 || bytes[at + 6 + n] != '\0')
            return false;
        out.push_back({be16(bytes, at + 2), bytes.substr(at + 6, n)});
        at += n + 7;
    }
    return true;
}

// Reads exactly n bytes or fails at the limit or the peer's close; what came is returned either way.
inline std::string readExactly(int fd, std::size_t n, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    std::string got;
    while (got.size() < n) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            break;
        char buf[16384];
        const ssize_t r = ::recv(fd, buf, std::min(sizeof(buf), n - got.size()), 0);
        if (r <= 0)
            break;
        got.append(buf, static_cast<std::size_t>(r));
    }
    return got;
}

// One whole frame from fd; empty when none came within the limit.
inline std::string readFrame(int fd, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    std::string head = readExactly(fd, 6, limit);
    if (head.size() < 6)
        return "";
    const std::string rest = readExactly(fd, be16(head, 4) + 1u, limit);
    return rest.size() == be16(head, 4) + 1u ? head + rest : "";
}

// A player's answer head, read one byte at a time so that no byte of the first frame is taken with it.
inline std::string readHead(int fd, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    std::string head;
    while (head.size() < 65536 && (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0)) {
        const std::string c = readExactly(fd, 1, limit);
        if (c.empty())
            break;
        head += c;
    }
    return head;
}

struct streamSettings {
    std::string mime = "audio/mpeg";
    std::string name = "V2 Radio";
    std::string genre = "Test";
    std::string url = "http://v2.example/";
    std::string bitrate = "128000:128000";
    std::string payloadSizes; // sent as a 0x1008 packet when not empty
    std::string pub = "0";
};

// An encoder connection to 127.0.0.1:port, from the given loopback address; closes on destruction.
class encoder {
public:
    explicit encoder(int port, std::chrono::milliseconds limit = std::chrono::milliseconds(10000),
                     const char *localAddress = "127.0.0.1")
        : m_limit(limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (fd < 0 && std::chrono::steady_clock::now() < end) {
            const int s = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<uint16_t>(port));
            if (heldPorts::bindClientAddress(s, localAddress) &&
                ::connect(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0) {
                fd = s;
            } else {
                ::close(s);
                ::usleep(20000);
            }
        }
    }
    ~encoder() {
        if (fd >= 0)
            ::close(fd);
    }
    encoder(const encoder &) = delete;
    encoder &operator=(const encoder &) = delete;

    bool sendRaw(const std::string &bytes) const {
        std::size_t at = 0;
        while (at < bytes.size()) {
            const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            at += static_cast<std::size_t>(n);
        }
        return true;
    }
    bool send(uint16_t type, const std::string &payload) const { return sendRaw(frame(type, payload)); }
    std::string reply() const { return readFrame(fd, m_limit); }
    // Sends one packet and returns the reply frame.
    std::string request(uint16_t type, const std::string &payload) const {
        return send(type, payload) ? reply() : std::string();
    }
    // True once the server has closed the connection (within the limit).
    bool closedByServer() const {
        readExactly(fd, 1u << 20, m_limit);
        char c;
        return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
    }

    // The cipher key from an accepted cipher request; empty when refused.
    std::string cipherKey() const {
        const std::string r = request(0x1009, "2.1");
        const std::string prefix = frame(0x1009, "").substr(0, 4);
        if (r.size() < 12 || r.compare(0, 4, prefix) != 0 || r.compare(6, 4, "ACK:") != 0)
            return "";
        return r.substr(10, r.size() - 10 - 2);
    }
    std::string loginPayload(unsigned sid, const std::string &user, const std::string &password,
                             const std::string &key) const {
        return "2.1:" + std::to_string(sid) + ":" + encipherHex(user, key) + ":" + encipherHex(password, key);
    }
    // Cipher exchange and login; the login's reply frame.
    std::string login(unsigned sid, const std::string &user, const std::string &password) const {
        const std::string key = cipherKey();
        return request(0x1001, loginPayload(sid, user, password, key));
    }
    // The configuration packets before the standby; false when one was refused.
    bool prepare(const streamSettings &s) const {
        const struct {
            uint16_t type;
            std::string payload;
        } packets[] = {{0x1040, s.mime}, {0x1100, s.name},    {0x1101, s.genre},    {0x1102, s.url},
                       {0x1103, s.pub},  {0x1002, s.bitrate}, {0x1003, "8192:4096"}};
        for (const auto &p : packets) {
            const std::string r = request(p.type, p.payload);
            if (r.size() < 10 || r.compare(6, 3, "ACK") != 0)
                return false;
        }
        if (!s.payloadSizes.empty()) {
            const std::string r = request(0x1008, s.payloadSizes);
            if (r.size() < 10 || r.compare(6, 3, "ACK") != 0)
                return false;
        }
        return true;
    }
    // The configuration packets and standby; the standby's reply frame (empty when a packet was refused).
    std::string configure(const streamSettings &s) const { return prepare(s) ? request(0x1004, "") : std::string(); }
    // Login and configuration of sid: true in data transfer mode.
    bool start(unsigned sid, const std::string &password, const streamSettings &s = streamSettings(),
               const std::string &user = "dj") const {
        return login(sid, user, password) == replyFrame(0x1001, "ACK:2.1:Allow") &&
               configure(s) == replyFrame(0x1004, "ACK:Data transfer mode");
    }
    bool audio(const std::string &bytes, uint16_t type = 0x7000, std::size_t maxPayload = 16377) const {
        for (std::size_t at = 0; at < bytes.size(); at += maxPayload)
            if (!send(type, bytes.substr(at, maxPayload)))
                return false;
        return true;
    }
    // A round trip in the data phase: a request the server refuses without further effect, so once its answer is
    // back, everything sent before it has been handled (audio is in the ring, metadata cached or cleared).
    bool roundTrip() const { return request(0x1004, "") == replyFrame(0x1004, "NAK:Unsupported packet type"); }
    bool metadata(uint16_t type, const std::string &message, uint16_t id = 1, std::size_t maxPayload = 16377) const {
        for (const std::string &f : fragments(type, id, message, maxPayload))
            if (!sendRaw(f))
                return false;
        return true;
    }
    // An intro or backup transfer: the announcement's reply, then the data in pieces (no replies).
    std::string transferFile(const std::string &kind, const std::string &bytes, std::size_t piece = 4000) const {
        const std::string r = request(0x1050, kind + ":" + std::to_string(bytes.size()));
        for (std::size_t at = 0; at < bytes.size(); at += piece)
            send(0x1051, bytes.substr(at, piece));
        return r;
    }

    int fd = -1;

private:
    std::chrono::milliseconds m_limit;
};

// The XML metadata document of a title, as a v2 encoder sends it.
inline std::string titleDocument(const std::string &artist, const std::string &title) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><metadata><TIT2>" + title + "</TIT2><TPE1>" + artist +
           "</TPE1></metadata>";
}

} // namespace tess
