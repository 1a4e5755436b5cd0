#include "util/gzip.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "util/fileUtil.h"

namespace {

constexpr int kWindowBits = 31; // 32 KiB window with the gzip wrapper
constexpr int kMemLevel = 8;
constexpr size_t kWindow = 1024;

// zlib keeps a non-const pointer to these but only reads them.
char kLogName[] = "cv_serv.log";

int initDeflate(z_stream *strm, int level) {
    std::memset(strm, 0, sizeof(*strm));
    strm->zalloc = Z_NULL;
    strm->zfree = Z_NULL;
    strm->opaque = Z_NULL;
    return deflateInit2(strm, level, Z_DEFLATED, kWindowBits, kMemLevel, Z_DEFAULT_STRATEGY);
}

// One deflate call into a fresh window; the bytes produced are appended to out.
int deflateWindow(z_stream *strm, int flush, std::string &out) {
    unsigned char window[kWindow];
    strm->next_out = window;
    strm->avail_out = kWindow;
    const int rc = deflate(strm, flush);
    out.append(reinterpret_cast<const char *>(window), kWindow - strm->avail_out);
    return rc;
}

void compressBlocks(std::string &data, z_stream *strm) {
    std::string out;
    for (size_t at = 0; at < data.size(); at += kWindow) {
        const size_t len = std::min(kWindow, data.size() - at);
        strm->next_in = reinterpret_cast<Bytef *>(&data[at]);
        strm->avail_in = static_cast<uInt>(len);
        int rc;
        do {
            rc = deflateWindow(strm, Z_PARTIAL_FLUSH, out);
        } while (rc == Z_OK && strm->avail_in > 0 && strm->avail_out == 0);
        if (rc != Z_OK)
            break;
    }
    // Drain what the flush left pending; Z_BUF_ERROR means nothing more is to come.
    while (deflateWindow(strm, Z_PARTIAL_FLUSH, out) == Z_OK) {
    }
    strm->next_in = Z_NULL;
    strm->avail_in = 0;
    if (!out.empty())
        data.swap(out);
}

} // namespace

bool gzipCompress(std::string &data) {
    const size_t n = data.size();
    if (n == 0 || n > UINT32_MAX / 2)
        return false;
    z_stream strm;
    if (initDeflate(&strm, Z_DEFAULT_COMPRESSION) != Z_OK)
        return false;
    std::vector<unsigned char> buf(2 * n);
    strm.next_in = reinterpret_cast<Bytef *>(&data[0]);
    strm.avail_in = static_cast<uInt>(n);
    strm.next_out = buf.data();
    strm.avail_out = static_cast<uInt>(buf.size());
    const int rc = deflate(&strm, Z_FINISH);
    const uLong produced = strm.total_out;
    const int endRc = deflateEnd(&strm);
    if (rc != Z_STREAM_END || endRc != Z_OK || produced >= n)
        return false;
    data.assign(reinterpret_cast<const char *>(buf.data()), produced);
    return true;
}

bool gzipStart(std::string &data, z_stream *strm, int namedHeader) {
    if (!strm)
        return false;
    if (initDeflate(strm, namedHeader ? 9 : Z_DEFAULT_COMPRESSION) != Z_OK)
        return false;
    gz_header header;
    std::memset(&header, 0, sizeof(header));
    if (namedHeader) {
        header.text = 1;
        header.time = static_cast<uLong>(::time(nullptr));
        header.os = 0;
        header.extra = Z_NULL;
        header.name = reinterpret_cast<Bytef *>(kLogName);
        header.comment = reinterpret_cast<Bytef *>(kLogName);
        header.hcrc = 0;
        if (deflateSetHeader(strm, &header) != Z_OK) {
            deflateEnd(strm);
            return false;
        }
    }
    compressBlocks(data, strm);
    // The header is fully written by now; drop zlib's pointer to this call's copy.
    if (namedHeader)
        deflateSetHeader(strm, Z_NULL);
    return strm->total_out > 0;
}

unsigned long gzipChunk(std::string &data, z_stream *strm) {
    if (!strm)
        return 0;
    compressBlocks(data, strm);
    return strm->total_out;
}

void gzipFinish(std::string &data, z_stream *strm) {
    if (!strm)
        return;
    std::string out;
    // Normally one window holds the last block and the trailer; keep going if it did not, so the file is whole.
    while (deflateWindow(strm, Z_FINISH, out) == Z_OK && strm->avail_out == 0) {
    }
    if (!out.empty())
        data.swap(out);
}

bool gzipEnd(z_stream *strm) {
    if (!strm)
        return false;
    return deflateEnd(strm) == Z_OK;
}

namespace {

constexpr std::size_t kFileBlock = 16384;

// Compresses the rest of in as one member into out; false at the first failed read, compression step or write.
bool compressFile(FILE *in, int out, int namedHeader) {
    z_stream strm{};
    bool begun = false;
    bool ok = true;
    std::string block(kFileBlock, '\0');
    std::size_t n;
    while (ok && (n = std::fread(&block[0], 1, kFileBlock, in)) > 0) {
        std::string piece(block.data(), n);
        if (!begun) {
            ok = begun = gzipStart(piece, &strm, namedHeader);
            ok = ok && fileUtil::writeAll(out, piece);
            continue;
        }
        const unsigned long before = strm.total_out;
        // An unchanged total means piece still holds the raw input, which must not reach the archive.
        if (gzipChunk(piece, &strm) != before)
            ok = fileUtil::writeAll(out, piece);
    }
    ok = ok && begun && !std::ferror(in);
    if (begun) {
        std::string tail;
        gzipFinish(tail, &strm);
        ok = ok && fileUtil::writeAll(out, tail);
        gzipEnd(&strm);
    }
    return ok;
}

} // namespace

bool gzipFileInto(const std::string &source, const std::string &archive, int namedHeader, mode_t mode) {
    struct stat info {};
    if (::stat(source.c_str(), &info) != 0)
        return errno == ENOENT;
    if (S_ISREG(info.st_mode) && info.st_size == 0)
        return true;
    std::unique_ptr<FILE, int (*)(FILE *)> in(std::fopen(source.c_str(), "rb"), &std::fclose);
    if (!in)
        return false;
    struct stat held {};
    const bool existed = ::stat(archive.c_str(), &held) == 0;
    const int out = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode);
    if (out < 0)
        return false;
    if (!existed)
        ::fchmod(out, mode);
    const bool written = compressFile(in.get(), out, namedHeader) && ::fsync(out) == 0;
    const bool closed = ::close(out) == 0;
    if (written && closed)
        return true;
    if (!existed)
        ::unlink(archive.c_str());
    else if (::truncate(archive.c_str(), held.st_size) != 0) {
        // The earlier members stay readable; only the part member's bytes could not be cut off.
    }
    return false;
}
