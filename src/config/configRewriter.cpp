// Writing the configuration back to its file: the whole-file rewrite and the in-place update of one stream's
// directory key. Both write a temporary file beside the target, check every write, keep the previous file as
// name + ".backup" and only then move the new file over the name, so a failed rewrite leaves the old file intact.
// Rewrites are serialised process-wide; the new file keeps the old one's mode (0600 when new: it holds passwords).

#include "config/config.h"
#include "config/configText.h"

#include "runtime/logger.h"
#include "util/fileUtil.h"
#include "util/stringUtil.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::mutex rewriteLock; // taken after a config's m_lock, never before

enum class replaceResult { ok, cannotCreate, writeFailed, cannotBackup };

// Keeps the current file as path.backup: a hard link leaves the name in place until the new file replaces it.
bool makeBackup(const std::string &path) {
    const std::string backup = path + ".backup";
    if (::unlink(backup.c_str()) != 0 && errno != ENOENT)
        return false;
    return ::link(path.c_str(), backup.c_str()) == 0 || ::rename(path.c_str(), backup.c_str()) == 0;
}

// Requires: rewriteLock held.
replaceResult replaceFile(const std::string &path, const std::string &content) {
    struct stat st {};
    const bool exists = ::stat(path.c_str(), &st) == 0;
    const mode_t mode = exists ? (st.st_mode & 07777) : 0600;

    std::string temp = fileUtil::temporaryTemplate(path); // named so the start-up can tell it from the backup
    const int fd = ::mkstemp(&temp[0]);
    if (fd < 0)
        return replaceResult::cannotCreate;
    const bool written = ::fchmod(fd, mode) == 0 && fileUtil::writeAll(fd, content) && ::fsync(fd) == 0;
    if (::close(fd) != 0 || !written) {
        ::unlink(temp.c_str());
        return replaceResult::writeFailed;
    }
    if (exists && !makeBackup(path)) {
        ::unlink(temp.c_str());
        return replaceResult::cannotBackup;
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return replaceResult::writeFailed;
    }
    return replaceResult::ok;
}

// Values can come from outside (setup pages, a relay's redirect, the directory's key): a line break in one must
// not add option lines to the file.
std::string oneLine(const std::string &text) {
    std::string out;
    for (char c : text)
        if (c != '\r' && c != '\n')
            out += c;
    return out;
}

void appendNameValue(std::string &out, const std::string &name, const std::string &value, bool &lineWritten) {
    if (lineWritten)
        out += "\n";
    out += name + "=" + oneLine(value);
    lineWritten = true;
}

bool isSkippedName(const std::string &name, const config::accessor &a) {
    static const char *const always[] = {"include", "dstip", "yport", "showlastsongs", "relayserver", "relayport"};
    for (const char *n : always)
        if (name == n)
            return true;
    if (name == "flashpolicyserverport" || name == "portlegacy" || name == "publicport")
        return !a.option->given() || a.get(0) == "-1";
    return false;
}

// Splits text into lines that keep their own "\n" or "\r\n" (the last may have none).
std::vector<std::string> splitKeepingEndings(const std::string &text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t nl = text.find('\n', start);
        const std::size_t end = nl == std::string::npos ? text.size() : nl + 1;
        lines.push_back(text.substr(start, end - start));
        start = end;
    }
    return lines;
}

std::string lineEnding(const std::string &line) {
    if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0)
        return "\r\n";
    if (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        return std::string(1, line.back());
    return "\n";
}

void logError(const std::string &text) { BRQ_logger::logger::log(BRQ_logger::makeErrorMessage(text)); }

} // namespace

std::string config::renderConfiguration(bool onlyNonDefault) {
    std::string out;
    bool lineWritten = false;
    std::map<std::string, std::string> pending = m_pendingByNameValues;

    for (const auto &kv : m_optionRegistry) {
        const std::string &name = kv.first;
        const accessor &a = kv.second;
        if (isSkippedName(name, a))
            continue;
        auto held = pending.find(name);
        if (held != pending.end()) {
            if (!(onlyNonDefault && held->second == a.defaultText()))
                appendNameValue(out, name, held->second, lineWritten);
            pending.erase(held);
            continue;
        }
        if (!a.isMulti()) {
            const std::string text = a.get(0);
            if (!(onlyNonDefault && text == a.defaultText()))
                appendNameValue(out, name, text, lineWritten);
            continue;
        }
        // Only the streams that hold a value: a line for any other stream would, read back, define that stream
        // and mark the option as given there, defeating its global fallback. Index 0 belongs to no stream.
        for (std::size_t id : a.option->storedIds()) {
            if (id == 0)
                continue;
            const std::string text = a.get(id);
            if (onlyNonDefault && name != "streamid" && text == a.defaultText())
                continue;
            // An empty path reads back as "/", which would claim the server's root page.
            if (name == "streampath" && text.empty())
                continue;
            appendNameValue(out, name + "_" + tosUnsignedLong(id), text, lineWritten);
        }
    }
    return out;
}

void config::rewriteConfigurationFile(bool onlyNonDefault, bool announce) {
    if (announce)
        BRQ_logger::logger::log(BRQ_logger::makeInfoMessage("[CONFIG] Rewriting config file"));
    BRQ_namespace::mutexLocker guard(m_lock);
    const std::string target = confFileName();
    const std::string content = renderConfiguration(onlyNonDefault);
    std::lock_guard<std::mutex> fileGuard(rewriteLock);
    switch (replaceFile(target, content)) {
    case replaceResult::ok:
        return;
    case replaceResult::cannotCreate:
        throw std::runtime_error("Cannot open config file `" + target + "' for writing");
    case replaceResult::writeFailed:
        throw std::runtime_error("I/O error writing to file " + target);
    case replaceResult::cannotBackup:
        throw std::runtime_error("[CONFIG] Could not backup original file `" + target + "'");
    }
}

bool config::rewriteFile(std::size_t sid, const std::string &file, const std::string &key, bool writeKey,
                         bool &keyWritten, bool &streamIdSeen, bool topLevel) {
    std::lock_guard<std::mutex> fileGuard(rewriteLock);
    std::set<std::string> writing;
    return rewriteFileNested(sid, file, key, writeKey, keyWritten, streamIdSeen, topLevel, writing);
}

bool config::rewriteFileNested(std::size_t sid, const std::string &file, const std::string &key, bool writeKey,
                               bool &keyWritten, bool &streamIdSeen, bool topLevel, std::set<std::string> &writing) {
    std::string original;
    try {
        original = fileUtil::loadFile(file);
    } catch (const std::exception &) {
        logError("[CONFIG] Could not open `" + file + "'");
        return false;
    }
    const std::string identity = configText::fileIdentity(file);
    writing.insert(identity);

    bool includesOk = true;
    std::string substitution = "$";
    std::string out;
    const std::string keyLine = "streamauthhash_" + tosUnsignedLong(sid) + "=" + oneLine(key);
    for (const std::string &line : splitKeepingEndings(original)) {
        std::string body = line;
        while (!body.empty() && (body.back() == '\n' || body.back() == '\r'))
            body.pop_back();
        const parsedLine parsed = parseLine(body);
        const bool isOption = parsed.kind == parsedLine::option;
        const std::string &name = parsed.parts.name;
        if (isOption && name == "streamauthhash" && parsed.parts.sid == sid) {
            if (writeKey)
                out += keyLine + lineEnding(line);
            keyWritten = true;
            continue;
        }
        out += line;
        if (!isOption)
            continue;
        if (name == "streamid" && parsed.parts.sid == sid && writeKey)
            streamIdSeen = true;
        if (name == "unique")
            substitution = parsed.value;
        if (name != "include")
            continue;
        std::string pattern = configText::substituteDollar(parsed.value, substitution);
        fileUtil::convertOSFilePathDelimiter(pattern);
        for (const std::string &match : fileUtil::directoryFileList(pattern, configText::filePath(file))) {
            if (writing.count(configText::fileIdentity(match)) ||
                writing.size() >= static_cast<std::size_t>(maxIncludeDepth)) {
                BRQ_logger::logger::log(BRQ_logger::makeWarnMessage("[CONFIG] Skipping include of `" + match + "' in " +
                                                                    file + " while updating the directory key"));
                continue;
            }
            includesOk =
                rewriteFileNested(sid, match, key, writeKey, keyWritten, streamIdSeen, false, writing) && includesOk;
        }
    }
    writing.erase(identity);

    if (topLevel && writeKey) {
        // A file that ends in a line break keeps one after the appended lines, in its own form.
        const bool endsInBreak = !original.empty() && (original.back() == '\n' || original.back() == '\r');
        const std::string ending = endsInBreak ? lineEnding(original) : std::string();
        auto appendLine = [&out, &ending](const std::string &text) {
            if (!out.empty() && out.back() != '\n' && out.back() != '\r')
                out += "\n";
            out += text + ending;
        };
        if (!streamIdSeen)
            appendLine("streamid_" + tosUnsignedLong(sid) + "=" + tosUnsignedLong(sid));
        if (!keyWritten)
            appendLine(keyLine);
        streamIdSeen = true;
        keyWritten = true;
    }

    switch (replaceFile(file, out)) {
    case replaceResult::ok:
        return includesOk;
    case replaceResult::cannotBackup:
        logError("[CONFIG] Could not backup original file `" + file + "'");
        return false;
    case replaceResult::cannotCreate:
        logError("[CONFIG] Could not open `" + file + "'");
        return false;
    case replaceResult::writeFailed:
        logError("[CONFIG] I/O error writing to file " + file);
        return false;
    }
    return false;
}
