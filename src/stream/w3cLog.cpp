#include "stream/w3cLog.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <unistd.h>

#include "config/config.h"
#include "config/versionInfo.h"
#include "runtime/logSinks.h"
#include "runtime/logger.h"
#include "runtime/threading.h"
#include "util/globalUtils.h"
#include "util/gzip.h"
#include "util/logSafeText.h"
#include "util/stringUtil.h"
#include "util/urlUtils.h"

namespace {

void logError(const std::string &text) { BRQ_logger::logger::log(BRQ_logger::makeErrorMessage(text)); }

// The W3C file map: stream id (0 = global) to its open file.
struct fileMap {
    BRQ_namespace::mutex lock;
    std::map<std::size_t, FILE *> files; // guarded by lock
};

fileMap &theFiles() {
    static fileMap *map = new fileMap; // outlives every static destructor that might still log a line
    return *map;
}

// Requires: caller holds the W3C lock.
void closeLocked(std::size_t streamId) {
    auto &files = theFiles().files;
    auto it = files.find(streamId);
    if (it != files.end()) {
        if (it->second) {
            std::fclose(it->second);
        }
        files.erase(it);
    }
}

// Requires: caller holds the W3C lock.
void openEmptiedLocked(const std::string &path, std::size_t streamId) {
    FILE *file = std::fopen(path.c_str(), "w");
    if (!file) {
        logError("[W3C] Could not open file " + path + " (" + w3cErrnoText() + ")");
        return;
    }
    theFiles().files[streamId] = file;
    w3cLog::writeHeader(file);
}

// The oldest copy goes into a time-stamped archive (a second member when one of the same second exists). True when
// the copy may go: archived whole, or missing or empty.
bool archiveOldestCopy(const std::string &copyName, int n) {
    const std::string archiveName = w3cLog::archiveFileName(copyName, n, w3cLog::timeStampForFileName());
    return archiveName.empty() || gzipFileInto(copyName, archiveName, 1, 0660);
}

// Requires: caller holds the W3C lock.
void openAppendingLocked(const std::string &path, std::size_t streamId) {
    FILE *file = std::fopen(path.c_str(), "a");
    if (!file) {
        logError("[W3C] Could not open file " + path + " (" + w3cErrnoText() + ")");
        return;
    }
    theFiles().files[streamId] = file;
}

// Requires: caller holds the W3C lock.
void rotateLocked(const std::string &path, std::size_t streamId) {
    closeLocked(streamId);
    const int copies = gConfig.logrotates();
    for (int a = copies; a >= 1; --a) {
        const std::string name = w3cLog::rotatedFileName(path, a);
        if (a == copies && !archiveOldestCopy(name, a)) {
            // The oldest copy goes only once its archive is whole: until then nothing moves.
            logError("[W3C] Could not archive " + name + " - rotation put off");
            openAppendingLocked(path, streamId);
            return;
        }
        ::unlink(name.c_str());
        const std::string from = a == 1 ? path : w3cLog::rotatedFileName(path, a - 1);
        std::rename(from.c_str(), name.c_str());
    }
    openEmptiedLocked(path, streamId);
}

std::string twoDigits(int v) {
    char text[16];
    std::snprintf(text, sizeof(text), "%02d", v);
    return text;
}

} // namespace

std::string w3cErrnoText() {
    const int code = errno;
    const char *text = code ? std::strerror(code) : nullptr;
    return text && *text ? std::string(text) : tos(code);
}

std::string substrAfterLastOfOrEmpty(const std::string &text, const std::string &separator) {
    const std::size_t at = separator.empty() ? std::string::npos : text.rfind(separator);
    return at == std::string::npos ? std::string() : text.substr(at + separator.size());
}

namespace w3cLog {

std::string headerText() {
    return "#Software: Corvalune\n#Version: " + getVersionString() +
           "\n#Fields: c-ip c-dns date time cs-uri-stem c-status cs(User-Agent) sc-bytes x-duration avgbandwidth\n";
}

void writeHeader(FILE *file) {
    const std::string header = headerText();
    if (std::fwrite(header.data(), 1, header.size(), file) != header.size()) {
        logError("[W3C] Write error");
    }
    std::fflush(file);
}

std::string formatLine(const std::tm &localTime, const std::string &address, const std::string &hostName,
                       const std::string &title, const std::string &userAgent, uint64_t bytesSent,
                       long long durationSeconds, int averageBandwidth) {
    char date[32];
    std::snprintf(date, sizeof(date), "%04d-%02d-%02d", localTime.tm_year + 1900, localTime.tm_mon + 1,
                  localTime.tm_mday);
    const std::string time =
        twoDigits(localTime.tm_hour) + ":" + twoDigits(localTime.tm_min) + ":" + twoDigits(localTime.tm_sec);
    const std::string stem = title.empty() ? std::string("Unknown") : urlUtils::urlEncode(title);
    return address + " " + logSafe::text(hostName) + " " + date + " " + time + " /stream?title=" + stem + " 200 " +
           urlUtils::urlEncode(userAgent) + " " + std::to_string(bytesSent) + " " + std::to_string(durationSeconds) +
           " " + std::to_string(averageBandwidth) + "\n";
}

std::string rotatedFileName(const std::string &path, int n) {
    // Only a "." in the file's own name starts an extension, never one in a folder name.
    const std::size_t slash = path.rfind('/');
    const std::size_t dot = path.rfind('.');
    const bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
    const std::string stem = hasExtension ? path.substr(0, dot) : path;
    const std::string extension = hasExtension ? substrAfterLastOfOrEmpty(path, ".") : std::string();
    return stem + "_" + tos(n) + "." + extension;
}

std::string archiveFileName(const std::string &copyName, int n, const std::string &stamp) {
    const std::size_t at = copyName.rfind("_" + tos(n));
    return at == std::string::npos ? std::string() : copyName.substr(0, at) + "_" + stamp + ".gz";
}

std::string timeStampForFileName() {
    const time_t now = ::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof(text), "%Y_%m_%d_%H_%M_%S", &local);
    return text;
}

void open(const std::string &path, std::size_t streamId) {
    BRQ_namespace::mutexLocker guard(theFiles().lock);
    // Rotation opens the path anew, so it is all that opening takes.
    rotateLocked(path, streamId);
}

void close(std::size_t streamId) {
    BRQ_namespace::mutexLocker guard(theFiles().lock);
    closeLocked(streamId);
}

void closeAll() {
    BRQ_namespace::mutexLocker guard(theFiles().lock);
    while (!theFiles().files.empty()) {
        closeLocked(theFiles().files.begin()->first);
    }
}

bool isOpen(std::size_t streamId) {
    BRQ_namespace::mutexLocker guard(theFiles().lock);
    return theFiles().files.count(streamId) != 0;
}

void rotate(const std::string &path, std::size_t streamId) {
    BRQ_namespace::mutexLocker guard(theFiles().lock);
    rotateLocked(path, streamId);
}

namespace {

// The local time of this second, worked out once per second and thread rather than once per line.
std::tm localTimeNow() {
    thread_local time_t cachedSecond = -1;
    thread_local std::tm cached{};
    const time_t now = ::time(nullptr);
    if (now != cachedSecond) {
        ::localtime_r(&now, &cached);
        cachedSecond = now;
    }
    return cached;
}

} // namespace

void log(std::size_t streamId, const std::string &address, const std::string &hostName, const std::string &title,
         const std::string &userAgent, uint64_t bytesSent, long long durationSeconds, int averageBandwidth) {
    if (isMetadataOrTestClient(stringUtil::toLower(userAgent))) {
        return;
    }
    // Made before the lock is taken: at a title change every listener writes a line at about the same moment.
    const std::string line =
        formatLine(localTimeNow(), address, hostName, title, userAgent, bytesSent, durationSeconds, averageBandwidth);
    BRQ_namespace::mutexLocker guard(theFiles().lock);
    auto &files = theFiles().files;
    auto it = files.find(streamId);
    if (it == files.end()) {
        it = files.find(0);
    }
    if (it == files.end() || !it->second) {
        return;
    }
    if (std::fwrite(line.data(), 1, line.size(), it->second) != line.size()) {
        logError("[W3C] Write error");
    }
    std::fflush(it->second);
}

void rotateConfiguredLogs() {
    if (gConfig.w3cenable()) {
        rotate(gConfig.w3clog(), 0);
    }
    for (const auto &entry : gConfig.m_streamw3clog.entries()) {
        if (entry.first != 0 && !entry.second.empty()) { // id 0 is the global file's
            rotate(entry.second, entry.first);
        }
    }
}

void installRotationHook() { BRQ_logger::setW3cRotationHook(&rotateConfiguredLogs); }

} // namespace w3cLog
