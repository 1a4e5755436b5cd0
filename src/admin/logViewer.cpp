/*
 * Reads a log file step by step, turns its text into HTML and compresses it for sending. A
 * transfer is opened first, then each read fills the buffer; for a page the colourer converts
 * those bytes, carrying its state across chunk borders. The compressor steps run in the order
 * first, next, last, and yield empty data if the first one failed. While tailing, followFile moves
 * the transfer to a new file after a rotation.
 */
#include "admin/logViewer.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include "admin/adminResponse.h"
#include "util/gzip.h"

namespace {

bool isLevelLetter(unsigned char c) { return c == 'D' || c == 'E' || c == 'I' || c == 'W'; }

std::string levelStart(unsigned char c) {
    // Shifts the capital to lower case for the class name, so 'W' gives class w; the element stays
    // open until walk closes it.
    const char cls = static_cast<char>(c - 'A' + 'a');
    return std::string("<b class=\"") + cls + "\">" + static_cast<char>(c);
}

void appendEscaped(unsigned char c, std::string &out) {
    switch (c) {
    case '<':
        out += "&lt;";
        break;
    case '>':
        out += "&gt;";
        break;
    case '&':
        out += "&amp;";
        break;
    case '\'':
        out += "&apos;";
        break;
    case '"':
        out += "&quot;";
        break;
    default:
        out += static_cast<char>(c);
        break;
    }
}

} // namespace

// ---- Colouring.

void logColourer::walk(unsigned char c, unsigned char next, bool hasNext, std::string &out) {
    if (m_dropAfter > 0) {
        --m_dropAfter;
        return;
    }
    if (m_skip) {
        if (c == '\n') {
            ++m_newlines;
        } else if (c == '\t' && m_newlines > 3) {
            // The banner ends with the time stamp of the first line after it; its level goes too.
            m_skip = false;
            // Counted down at the top of walk, so the drop continues even when a chunk ends within
            // these five bytes.
            m_dropAfter = 5;
        } else if (m_prev == '\t' && isLevelLetter(c) && c != 'I') {
            out += levelStart(c);
            m_elementOpen = true;
        }
        return;
    }
    if (c == '\n') {
        // A digit after the newline marks a new log line, so the level's element is closed. Other
        // text continues the message: it is indented by three tabs and the element stays open. A
        // newline ending the chunk counts as a line's end.
        if (!hasNext || (next >= '0' && next <= '9')) {
            if (m_elementOpen)
                out += "</b>";
            out += "\n";
            m_elementOpen = false;
        } else {
            out += "\n\t\t\t";
        }
        return;
    }
    if (m_prev == '\t' && isLevelLetter(c)) {
        out += levelStart(c);
        m_elementOpen = true;
        return;
    }
    appendEscaped(c, out);
}

std::string logColourer::colour(const char *text, std::size_t length) {
    std::size_t n = 0;
    while (n < length && text[n] != '\0')
        ++n;
    std::string out;
    std::size_t i = 0;
    // The previous chunk ended in a lone "*" at a message start. A "*" here completes the banner's
    // opening and is consumed; any other byte releases the held star as plain text.
    if (m_heldStar && n > 0) {
        m_heldStar = false;
        if (text[0] == '*') {
            m_skip = true;
            m_newlines = 0;
            m_prev = '*';
            i = 1;
        } else {
            out += '*';
        }
    }
    for (; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const bool hasNext = i + 1 < n;
        const unsigned char next = hasNext ? static_cast<unsigned char>(text[i + 1]) : 0;
        // Only a message that starts with "**" opens the banner; "**" anywhere else (a title) is plain text.
        if (c == '*' && !m_skip && m_dropAfter == 0 && atMessageStart()) {
            if (!hasNext) {
                m_heldStar = true;
                m_prev = c;
                continue;
            }
            if (next == '*') {
                m_skip = true;
                m_newlines = 0;
                m_prev = next;
                ++i;
                continue;
            }
        }
        walk(c, next, hasNext, out);
        // Tabs are counted for skipped and dropped bytes too, so atMessageStart stays right after
        // a banner.
        if (c == '\n')
            m_tabsInLine = 0;
        else if (c == '\t')
            ++m_tabsInLine;
        m_prev = c;
    }
    return out;
}

std::string logColourer::flush() {
    if (!m_heldStar)
        return std::string();
    m_heldStar = false;
    return "*";
}

std::string errnoString() {
    // Saved first, because a later library call may change errno.
    const int e = errno;
    const char *text = std::strerror(e);
    return text && *text ? std::string(text) : std::to_string(e);
}

std::string httpChunk(const std::string &payload) {
    // An empty payload would form the zero-size chunk that ends an HTTP/1.1 body, so callers must
    // not pass one midway.
    return adminResponse::hexText(payload.size()) + "\r\n" + payload + "\r\n";
}

// ---- Transfer.

logTransfer::~logTransfer() {
    releaseCompressor();
    if (m_file)
        std::fclose(m_file);
}

bool logTransfer::open(const std::string &name) {
    path = name;
    std::FILE *f = std::fopen(name.c_str(), "r");
    if (!f)
        return false;
    // The old file is closed only once the new one is open, so a failed open keeps it.
    if (m_file)
        std::fclose(m_file);
    m_file = f;
    struct stat st;
    if (::fstat(fileno(f), &st) == 0) {
        m_inode = st.st_ino;
        m_sizeAtOpen = static_cast<uint64_t>(st.st_size);
    }
    return true;
}

std::size_t logTransfer::read() {
    std::fill(buffer.begin(), buffer.end(), 0);
    if (!m_file)
        return 0;
    // Leaves the last byte zero, so the text in the buffer is always terminated.
    std::size_t want = buffer.size() - 1;
    if (mode != page) {
        if (m_read >= m_sizeAtOpen)
            return 0;
        // With 20000 bytes at open and the 16385-byte buffer, a download reads 16384, then 3616,
        // then 0.
        want = static_cast<std::size_t>(std::min<uint64_t>(want, m_sizeAtOpen - m_read));
    }
    const std::size_t got = std::fread(buffer.data(), 1, want, m_file);
    m_read += got;
    return got;
}

void logTransfer::followFile() {
    if (!m_file)
        return;
    std::clearerr(m_file);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return; // between the rename and the new file: keep the old one for now
    const long at = std::ftell(m_file);
    const bool replaced = st.st_ino != m_inode;
    // ftell gives -1 on failure, which must not count as a shrunken file.
    const bool shrank = at >= 0 && static_cast<uint64_t>(st.st_size) < static_cast<uint64_t>(at);
    if (!replaced && !shrank)
        return;
    std::FILE *f = std::fopen(path.c_str(), "r");
    if (!f)
        return;
    std::fclose(m_file);
    m_file = f;
    // The new file is read from its start; m_sizeAtOpen stays unchanged, as only downloads consult
    // it.
    m_inode = st.st_ino;
}

void logTransfer::compressFirst(std::string &data, bool namedHeader) {
    if (!gzipStart(data, &m_compressor, namedHeader ? 1 : 0)) {
        // Nothing usable came out (or zlib could not start): send nothing rather than raw bytes.
        gzipEnd(&m_compressor);
        data.clear();
        return;
    }
    m_compressorStarted = true;
}

void logTransfer::compressNext(std::string &data) {
    if (!m_compressorStarted) {
        data.clear();
        return;
    }
    // Comparing total_out before and after shows whether deflate produced any bytes.
    const unsigned long before = m_compressor.total_out;
    gzipChunk(data, &m_compressor);
    // The helper leaves its input in place when deflate produced nothing; that must not go out as compressed data.
    if (m_compressor.total_out == before)
        data.clear();
}

void logTransfer::compressLast(std::string &data) {
    if (!m_compressorStarted) {
        data.clear();
        return;
    }
    std::string out;
    if (!data.empty()) {
        compressNext(data);
        out = data;
    }
    std::string rest;
    gzipFinish(rest, &m_compressor);
    data = out + rest;
}

void logTransfer::releaseCompressor() {
    // The flag keeps a second call, such as the destructor's, from ending the stream twice.
    if (m_compressorStarted)
        gzipEnd(&m_compressor);
    m_compressorStarted = false;
}
