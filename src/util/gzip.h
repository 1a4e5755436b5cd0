#pragma once

// Gzip compression through zlib: whole texts in one call, or one gzip stream fed chunk by chunk.
// Thread-safety: no shared state; a z_stream belongs to one caller at a time, buffers are local to each call.

#include <string>
#include <sys/types.h>
#include <zlib.h>

// Replaces data by its gzip form and returns true only when that is smaller; otherwise false, data unchanged.
bool gzipCompress(std::string &data);

// Streaming: gzipStart once, gzipChunk per further chunk, gzipFinish once, gzipEnd once (also to abandon).
// After each of the first three, data holds the bytes to send next; their concatenation is one gzip file.

// Initialises *strm (level 9 and a header named "cv_serv.log" when namedHeader, else zlib's defaults) and
// compresses data as the first chunk. False when strm is null or initialisation fails (strm is then unusable).
bool gzipStart(std::string &data, z_stream *strm, int namedHeader);
// Compresses data as the next chunk, flushed so that everything so far can be decompressed; data takes the bytes
// produced (unchanged when none). Returns the stream's total output so far.
unsigned long gzipChunk(std::string &data, z_stream *strm);
// Writes the final block and trailer into data (unchanged when none was produced). Null strm does nothing.
void gzipFinish(std::string &data, z_stream *strm);
// Releases the stream; true when zlib reports Z_OK, false for a null stream.
bool gzipEnd(z_stream *strm);

// Appends the file source to the file archive as one gzip member (named as for gzipStart), reading it block by
// block; a new archive gets exactly mode. True when the member is complete: every read and write succeeded and the
// archive was synced and closed, so the caller may delete source. Also true, with nothing written, when source does
// not exist or is empty. On false the archive holds what it held before (a new one is removed).
bool gzipFileInto(const std::string &source, const std::string &archive, int namedHeader, mode_t mode);
