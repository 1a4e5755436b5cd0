#pragma once
// W3C extended access logs: one global file (stream id 0) and one per stream that names its own. Listeners write
// a line per title change and at their end; start-up opens the files, the log rotation rotates them into numbered
// copies with the oldest kept as a gzip archive, the shutdown closes them.
// Thread-safety: one lock (the W3C lock) guards the file map and is held for the whole of every operation,
// rotation with its compression included. The logger's lock is taken inside it, never the other way round.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

namespace w3cLog {

// Rotates first (so the previous file becomes copy 1), then opens path emptied, with the header, for streamId.
// A file that cannot be opened logs "[W3C] Could not open file " + path + " (" + reason + ")".
void open(const std::string &path, std::size_t streamId);
// Closes streamId's file when one is open.
void close(std::size_t streamId);
// Closes every open file (shutdown).
void closeAll();
// Whether a file is open for streamId.
bool isOpen(std::size_t streamId);

// Closes streamId's file, shifts the numbered copies up (logrotates of them; the oldest is appended to a
// time-stamped gzip archive and removed), then opens path anew, emptied, with the header. When the archive cannot be
// completed, nothing moves (logged) and path is opened again for appending.
void rotate(const std::string &path, std::size_t streamId);

// One line for a listener: into streamId's own file, else the global file, else nowhere. Lines of the server's
// own service agents are not written.
void log(std::size_t streamId, const std::string &address, const std::string &hostName, const std::string &title,
         const std::string &userAgent, uint64_t bytesSent, long long durationSeconds, int averageBandwidth);

// The three header lines, each ending in "\n".
std::string headerText();
// Writes the header with one write ("[W3C] Write error" when short), then flushes.
void writeHeader(FILE *file);
// One entry line, "\n" included, stamped with the given local time.
std::string formatLine(const std::tm &localTime, const std::string &address, const std::string &hostName,
                       const std::string &title, const std::string &userAgent, uint64_t bytesSent,
                       long long durationSeconds, int averageBandwidth);

// Copy n of path: "cv_w3c.log", 2 -> "cv_w3c_2.log"; a file name without "." -> path + "_" + n + ".".
std::string rotatedFileName(const std::string &path, int n);
// The archive of the oldest copy: copyName up to its last "_" + n, "_", stamp, ".gz"; empty when "_" + n is absent.
std::string archiveFileName(const std::string &copyName, int n, const std::string &stamp);
// Local time as "%Y_%m_%d_%H_%M_%S".
std::string timeStampForFileName();

// Hands the rotation of the global file (when w3cenable is on) and of every stream's streamw3clog file to the
// log rotation (BRQ_logger::rotateLogs). Called once at start-up.
void installRotationHook();
// The walk that hook runs, reading the configuration.
void rotateConfiguredLogs();

} // namespace w3cLog

// The system's text for the current errno, or the number in decimal when it has none.
std::string w3cErrnoText();
// The part of text after the last occurrence of separator; empty when it does not occur.
std::string substrAfterLastOfOrEmpty(const std::string &text, const std::string &separator);
