#pragma once

// Gzip compression through zlib: whole texts in one call, or one gzip stream fed chunk by chunk.
// Thread-safety: no shared state; a z_stream belongs to one caller at a time, buffers are local to each call.

#include <string>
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
