#include "access/listFile.h"

#include "util/fileUtil.h"
#include "util/stringUtil.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace listFile {

namespace {

using fileHandle = std::unique_ptr<FILE, int (*)(FILE *)>;

std::string withoutByteOrderMark(const char *piece) {
    const std::size_t n = std::strlen(piece);
    if (n > 2 && std::memcmp(piece, "\xEF\xBB\xBF", 3) == 0)
        return std::string(piece + 3, n - 3);
    return std::string(piece, n);
}

// Writes every line and brings the data to disk; false at the first failure.
bool writeAll(FILE *f, const std::vector<std::string> &lines) {
    for (const std::string &line : lines) {
        const std::string text = line + "\n";
        if (std::fwrite(text.data(), 1, text.size(), f) != text.size())
            return false;
    }
    return std::fflush(f) == 0 && ::fsync(::fileno(f)) == 0;
}

// Creates the temporary file with the mode and, where the process may, the owner of the file it will replace (a
// new file gets the usual mode). A link planted at the temporary name is not followed.
FILE *openTemporary(const std::string &temporary, const std::string &fileName) {
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        return nullptr;
    struct stat current {};
    if (::stat(fileName.c_str(), &current) == 0) {
        if (::fchown(fd, current.st_uid, current.st_gid) != 0) {
            // Not the process's to give away: the new file stays its own, with the old mode.
        }
        ::fchmod(fd, current.st_mode & 07777);
    }
    FILE *f = ::fdopen(fd, "wb");
    if (!f)
        ::close(fd);
    return f;
}

void removeFile(const std::string &fileName, const std::string &ioFailure) {
    if (fileUtil::unlink(fileName) != 0 && errno != ENOENT)
        throwTaggedError(ioFailure);
}

// The steps of an edit under the file lock: change, then save when it changed the list and saving is on; putBack
// when either fails.
int editThenSave(const std::function<bool()> &change, const std::string &fileName, const std::function<void()> &save,
                 const std::function<void()> &putBack) {
    bool changed = false;
    try {
        changed = change();
    } catch (...) {
        putBack();
        throw;
    }
    if (!changed || fileName.empty())
        return 1;
    const int saved = savedOrLoggedFailure(save);
    if (saved == 0)
        putBack();
    return saved;
}

void postNotes(const std::vector<BRQ_logger::message> &notes) {
    for (const BRQ_logger::message &note : notes)
        BRQ_logger::logger::log(note);
}

void logLeft(const fileSide &side, const std::string &fileName) {
    BRQ_logger::logger::log(BRQ_logger::makeWarnMessage(
        std::string(side.tag) + "`" + fileName + "' left as it is: its load was given up as the server stopped"));
}

} // namespace

bool readPieces(const std::string &fileName, const std::function<void(const std::string &, int)> &handle,
                const std::string &readFailure) {
    fileHandle f(fileUtil::fopen(fileName, "rb"), &std::fclose);
    if (!f)
        return false;
    char buffer[pieceSize + 1];
    int number = 0;
    while (std::fgets(buffer, sizeof(buffer), f.get()))
        handle(stripWhitespace(withoutByteOrderMark(buffer)), ++number);
    if (std::ferror(f.get()))
        throwTaggedError(readFailure); // not the end of the file: what was read may be only part of it
    return true;
}

void replaceFile(const std::string &fileName, const std::vector<std::string> &lines, const std::string &openFailure,
                 const std::string &ioFailure) {
    if (lines.empty()) {
        removeFile(fileName, ioFailure);
        return;
    }
    const std::string temporary = fileUtil::temporaryName(fileName);
    FILE *f = openTemporary(temporary, fileName);
    if (!f)
        throwTaggedError(openFailure);
    const bool written = writeAll(f, lines);
    const bool closed = std::fclose(f) == 0;
    if (!written || !closed || std::rename(temporary.c_str(), fileName.c_str()) != 0) {
        fileUtil::unlink(temporary);
        throwTaggedError(ioFailure);
    }
}

int removeTextOrOtherForm(const std::string &text, bool anyAddress,
                          const std::function<addressLookup::lookedUp()> &answer,
                          const std::function<bool(const std::string &, bool)> &removeFirst) {
    if (removeFirst(text, anyAddress))
        return 1;
    if (anyAddress)
        return 0; // nothing of the list is left for a second try to find
    const std::string other = addressLookup::otherForm(answer());
    return !other.empty() && removeFirst(other, false) ? 1 : 0;
}

void loadsInProgress::begin(int listId) { m_lists.insert(listId); }

void loadsInProgress::end(int listId) {
    const auto it = m_lists.find(listId);
    if (it != m_lists.end())
        m_lists.erase(it);
    m_ended.broadcast();
}

void loadsInProgress::waitUntilNone(BRQ_namespace::mutex &fileLock, int listId) {
    while (m_lists.count(listId) != 0)
        m_ended.wait(fileLock);
}

loadTicket::loadTicket(BRQ_namespace::mutex &fileLock, loadsInProgress &loads, int listId)
    : m_fileLock(fileLock), m_loads(loads), m_listId(listId) {
    BRQ_namespace::mutexLocker guard(m_fileLock);
    m_loads.begin(m_listId);
}

loadTicket::~loadTicket() {
    if (!m_pending)
        return;
    try {
        BRQ_namespace::mutexLocker guard(m_fileLock);
        end();
    } catch (const std::exception &e) {
        BRQ_logger::logger::log(BRQ_logger::makeErrorMessage(e.what()));
    }
}

loadRead::loadRead(const std::string &file, int list, fileSide &side)
    : fileName(file), listId(list), ticket(side.fileLock, side.loads, list) {}

loadRead::~loadRead() = default;

void loadTicket::end() {
    if (!m_pending)
        return;
    m_pending = false;
    m_loads.end(m_listId);
}

bool readOrNoteFailure(const std::function<bool()> &read, std::vector<BRQ_logger::message> &notes) {
    try {
        return read();
    } catch (const std::exception &e) {
        notes.push_back(BRQ_logger::makeErrorMessage(e.what()));
        return false;
    }
}

bool swapIn(loadRead &load, fileSide &side, const std::vector<BRQ_logger::message> &notes,
            const std::function<void()> &apply) {
    {
        BRQ_namespace::mutexLocker order(side.fileLock);
        if (load.read)
            apply();
        if (load.givenUp)
            side.givenUp.emplace(load.listId, load.fileName);
        else if (load.read)
            side.givenUp.erase({load.listId, load.fileName});
        load.ticket.end();
    }
    postNotes(notes);
    return load.read;
}

void giveUp(fileSide &side, loadRead &load, const std::vector<BRQ_logger::message> &notes) {
    {
        BRQ_namespace::mutexLocker order(side.fileLock);
        side.givenUp.emplace(load.listId, load.fileName);
        load.ticket.end();
    }
    postNotes(notes);
}

int saveUnlessGivenUp(fileSide &side, const std::string &fileName, int listId, const std::function<int()> &save) {
    BRQ_namespace::mutexLocker order(side.fileLock);
    return side.givenUp.count({listId, fileName}) != 0 ? 1 : save();
}

void logFilesLeft(fileSide &side) {
    BRQ_namespace::mutexLocker order(side.fileLock);
    for (const auto &left : side.givenUp)
        logLeft(side, left.second);
}

void forgetGivenUp(fileSide &side) {
    BRQ_namespace::mutexLocker order(side.fileLock);
    side.givenUp.clear();
}

int resultOrLoggedFailure(const std::function<int()> &step) {
    try {
        return step();
    } catch (const std::exception &e) {
        BRQ_logger::logger::log(BRQ_logger::makeErrorMessage(e.what()));
        return 0;
    }
}

int savedOrLoggedFailure(const std::function<void()> &save) {
    return resultOrLoggedFailure([&] {
        save();
        return 1;
    });
}

int edit(fileSide &side, int listId, const std::function<std::string()> &saveTo, const std::function<bool()> &change,
         const std::function<std::function<void()>()> &keep, const std::function<void(const std::string &)> &save) {
    BRQ_namespace::mutexLocker order(side.fileLock);
    side.loads.waitUntilNone(side.fileLock, listId);
    const std::string fileName = saveTo();
    if (!fileName.empty() && side.givenUp.count({listId, fileName}) != 0) {
        logLeft(side, fileName);
        return 0;
    }
    const std::function<void()> putBack = keep();
    return editThenSave(
        change, fileName, [&] { save(fileName); }, putBack);
}

} // namespace listFile
