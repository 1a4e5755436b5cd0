#pragma once
// The server log in the browser (mode "viewlog"): the colouring that turns log text into the page's HTML chunk by
// chunk, and the state of one transfer (the open file, the compressor, the page's head and footer). The engine
// (protocol_admincgi) drives the transfer through its log states.
// Ownership: a transfer belongs to its request; it closes its file and releases its compressor when destroyed.
// Thread-safety: none needed; a transfer lives on its request's network thread.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <sys/types.h>
#include <vector>
#include <zlib.h>

// Log text to HTML: each line's level letter in a coloured bold element of class d, e, i or w, the markup
// characters escaped, and the start-up banner (asterisk lines opened by "**" at the start of a message, through
// the level of the first line after them) left out. The state carries from chunk to chunk of one log.
class logColourer {
public:
    // The HTML of the next chunk; the walk stops at a zero byte.
    std::string colour(const char *text, std::size_t length);
    // What a chunk's end held back (a lone "*" waiting for its next byte); call when the log ends.
    std::string flush();

private:
    void walk(unsigned char c, unsigned char next, bool hasNext, std::string &out);
    bool atMessageStart() const { return m_prev == '\t' && m_tabsInLine == 2; }

    unsigned char m_prev = 0xFF; // last byte of the previous chunk
    bool m_elementOpen = false;
    bool m_skip = false;
    int m_newlines = 0;   // newlines met while skipping
    int m_dropAfter = 0;  // bytes still to drop after the banner's end
    int m_tabsInLine = 0; // tabs since the last newline (the message starts after the second)
    bool m_heldStar = false;
};

// The text of strerror for errno, or the number when the system has none.
std::string errnoString();

// One log transfer: a page (coloured, optionally gzip-compressed as one stream) or a download (gzip, level 9).
struct logTransfer {
    enum mode { page = 0, downloadNotStarted = 1, downloadRunning = 2 };

    logTransfer() = default;
    ~logTransfer();
    logTransfer(const logTransfer &) = delete;
    logTransfer &operator=(const logTransfer &) = delete;

    // Opens the file for reading; false with errno set on failure. Remembers its identity and size.
    bool open(const std::string &path);
    // Reads the next step into buffer: the count read (0 at the end or on an error; see readError).
    std::size_t read();
    bool readError() const { return m_file && std::ferror(m_file); }
    bool atEnd() const { return m_file && std::feof(m_file); }
    // A download ends at the size the file had when the request began, so a growing log cannot keep it going.
    bool downloadComplete() const { return mode != page && m_read >= m_sizeAtOpen; }
    // At the end of the file while tailing: reopens the log when it was replaced (rotation) or shrank; clears the
    // end-of-file condition otherwise so appended bytes are read next time.
    void followFile();
    // Clears the end-of-file condition so that the next read tries again.
    void clearEnd() {
        if (m_file)
            std::clearerr(m_file);
    }

    // Compressor steps; each replaces data with the bytes to send next (empty when none). compressLast feeds data
    // (possibly empty) as the final input and adds the end of the gzip stream.
    void compressFirst(std::string &data, bool namedHeader);
    void compressNext(std::string &data);
    void compressLast(std::string &data);
    void releaseCompressor();
    bool compressing() const { return m_compressorStarted; }

    std::string path;
    bool tail = false;
    int mode = page;
    std::string header;
    std::string pageHead;
    std::string pageFooter;
    std::vector<char> buffer = std::vector<char>(16385, 0);
    logColourer colourer;
    time_t nextPoll = 0; // while tailing: when the file is read again

private:
    std::FILE *m_file = nullptr;
    ino_t m_inode = 0;
    uint64_t m_sizeAtOpen = 0;
    uint64_t m_read = 0;
    z_stream m_compressor{};
    bool m_compressorStarted = false;
};

// One HTTP/1.1 chunk: lower-case hex size, CRLF, the payload, CRLF.
std::string httpChunk(const std::string &payload);
