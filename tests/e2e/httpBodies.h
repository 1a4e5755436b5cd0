// Test-side readers of HTTP answers: head and body apart, a chunked body taken apart strictly (lower-case hex
// sizes, CRLF after each size and payload, the terminating chunk), and gzip data inflated with zlib.
#pragma once

#include <string>
#include <vector>
#include <zlib.h>

namespace httpBodies {

struct response {
    std::string head; // up to and including the empty line
    std::string body;
};

inline response split(const std::string &raw) {
    response r;
    const std::size_t end = raw.find("\r\n\r\n");
    if (end == std::string::npos) {
        r.head = raw;
        return r;
    }
    r.head = raw.substr(0, end + 4);
    r.body = raw.substr(end + 4);
    return r;
}

struct chunked {
    std::vector<std::string> chunks; // payloads in order, the terminating empty chunk not included
    bool terminated = false;         // "0\r\n\r\n" ended the body, nothing after it
    std::string error;               // first framing fault, empty when none
    std::string joined() const {
        std::string all;
        for (const std::string &c : chunks)
            all += c;
        return all;
    }
};

inline chunked parseChunked(const std::string &body) {
    chunked out;
    std::size_t at = 0;
    while (at < body.size()) {
        const std::size_t eol = body.find("\r\n", at);
        if (eol == std::string::npos || eol == at) {
            out.error = "no size line at " + std::to_string(at);
            return out;
        }
        std::size_t size = 0;
        for (std::size_t i = at; i < eol; ++i) {
            const char c = body[i];
            if (c >= '0' && c <= '9')
                size = size * 16 + static_cast<std::size_t>(c - '0');
            else if (c >= 'a' && c <= 'f')
                size = size * 16 + static_cast<std::size_t>(c - 'a' + 10);
            else {
                out.error = "size not lower-case hex: " + body.substr(at, eol - at);
                return out;
            }
        }
        if (eol - at > 1 && body[at] == '0') {
            out.error = "size with a leading zero: " + body.substr(at, eol - at);
            return out;
        }
        const std::size_t data = eol + 2;
        if (data + size + 2 > body.size() || body.compare(data + size, 2, "\r\n") != 0) {
            out.error = "chunk of " + std::to_string(size) + " not followed by CRLF";
            return out;
        }
        if (size == 0) {
            out.terminated = data + 2 == body.size();
            if (!out.terminated)
                out.error = "bytes after the terminating chunk";
            return out;
        }
        out.chunks.push_back(body.substr(data, size));
        at = data + size + 2;
    }
    out.error = "no terminating chunk";
    return out;
}

// The inflated text of one gzip stream; ok is false when the data is not a complete gzip stream.
inline std::string gunzip(const std::string &gz, bool &ok) {
    ok = false;
    z_stream s{};
    if (inflateInit2(&s, 31) != Z_OK)
        return std::string();
    std::string out;
    s.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(gz.data()));
    s.avail_in = static_cast<uInt>(gz.size());
    int rc = Z_OK;
    while (rc == Z_OK) {
        char buf[16384];
        s.next_out = reinterpret_cast<Bytef *>(buf);
        s.avail_out = sizeof(buf);
        rc = inflate(&s, Z_NO_FLUSH);
        out.append(buf, sizeof(buf) - s.avail_out);
        if (rc == Z_BUF_ERROR && s.avail_in == 0)
            break;
    }
    ok = rc == Z_STREAM_END && s.avail_in == 0;
    inflateEnd(&s);
    return out;
}

} // namespace httpBodies
