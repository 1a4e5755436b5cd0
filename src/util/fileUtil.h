#pragma once

// File-system helpers shared by the whole server. Paths are used unchanged; relative paths are relative to the
// process's working directory. Nothing here keeps state, so every function may run on any thread.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace fileUtil {

// Largest file the loaders read into memory; lengths elsewhere in the server are signed 32-bit.
constexpr int64_t maxLoadableFileSize = 0x7fffffff;

// The working directory with one trailing "/". Throws std::runtime_error "Could not get current working directory".
std::string getCurrentWorkingDirectory();

bool fileExists(const std::string &path);
// True for anything stat() finds that is not a directory.
bool isRegularFile(const std::string &path);
// Size in bytes, 0 when stat() fails.
int64_t fileSize(const std::string &path);

// True when the glob pattern matches at least one path.
bool globMatches(const std::string &pattern);
// Paths matching the pattern, in glob order. A relative pattern is put behind baseDirectory (which carries its own
// trailing "/"), or behind "./" when baseDirectory is empty.
std::vector<std::string> directoryFileList(const std::string &pattern, const std::string &baseDirectory);

// Turns every backslash into "/"; true when there was one.
bool convertOSFilePathDelimiter(std::string &path);

FILE *fopen(const std::string &path, const std::string &mode);
int unlink(const std::string &path);

// Temporary files of the server's own saves sit beside their file and say what they are: path + ".tmp" (a list
// save of earlier versions) and path + ".tmp-" and six letters or digits (a configuration rewrite, made by mkstemp
// from temporaryTemplate, and a list save, made by createTemporary). Neither form can be taken for path + ".backup"
// or another file of the user's.
std::string temporaryTemplate(const std::string &path);
// Creates a temporary file of path's second form under a name not in use (O_EXCL, so nothing planted there is
// followed or emptied), with mode 0666 less the umask, and holds a lock on it (flock) until its descriptor is closed,
// so that removeStaleTemporaries of another save, here or in another process, leaves it alone. The descriptor, its
// name in name; -1 (errno set) when none could be made.
int createTemporary(const std::string &path, std::string &name);
// Removes the regular files of those two forms that saves cut short (kill -9) left beside path, except those a save
// still holds; nothing else. The names removed.
std::vector<std::string> removeStaleTemporaries(const std::string &path);

// Writes all of data to fd, continuing short writes and retrying on EINTR; false on any other failure.
bool writeAll(int fd, const std::string &data);

// The whole file. Throws std::runtime_error "File name is empty", "Failed to open " + path, or
// "File too large to load: " + path when it exceeds maxLoadableFileSize.
std::string loadFile(const std::string &path);

} // namespace fileUtil

// The whole file, or an empty string for a missing, empty or unreadable file. Throws std::runtime_error
// "File too large to load: " + path when it exceeds fileUtil::maxLoadableFileSize.
std::string loadLocalFile(const std::string &path);
