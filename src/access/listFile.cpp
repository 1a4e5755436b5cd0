#include "access/listFile.h"

#include "util/fileUtil.h"
#include "util/stringUtil.h"

#include <atomic>
#include <cerrno>
#include <climits>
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

std::atomic<writtenHook> g_writtenHook{nullptr};

// Links followed at most, as many as the kernel follows in one path.
constexpr int maxLinks = 40;

// The text of the symbolic link; false when it cannot be read.
bool readLink(const std::string &link, std::string &text) {
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink(link.c_str(), buffer, sizeof(buffer));
    if (n <= 0 || static_cast<std::size_t>(n) == sizeof(buffer))
        return false;
    text.assign(buffer, static_cast<std::size_t>(n));
    return true;
}

// The file path names once its chain of symbolic links is followed (the last link's text also when nothing is there
// yet), a relative link counting from its own folder; path itself when it is no link. False for a loop or a link
// that cannot be read.
bool namedFile(const std::string &path, std::string &file) {
    file = path;
    for (int links = 0; links <= maxLinks; ++links) {
        struct stat info {};
        if (::lstat(file.c_str(), &info) != 0 || !S_ISLNK(info.st_mode))
            return true;
        std::string text;
        if (!readLink(file, text))
            return false;
        const std::size_t slash = file.rfind('/');
        file = text[0] == '/' || slash == std::string::npos ? text : file.substr(0, slash + 1) + text;
    }
    return false;
}

std::string folderOf(const std::string &path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Brings the folder's names (a rename, a removal) to disk. A folder the process cannot open, or a file system
// without such a sync, is no failure.
bool syncFolderOf(const std::string &path) {
    const int fd = ::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return true;
    const bool synced = ::fsync(fd) == 0 || errno == EINVAL;
    ::close(fd);
    return synced;
}

// A save's temporary file beside the file it replaces, locked while open (fileUtil::createTemporary): removed unless
// moved over the file.
class temporaryFile {
public:
    explicit temporaryFile(const std::string &file) : m_fd(fileUtil::createTemporary(file, m_name)) {}
    ~temporaryFile() {
        if (m_fd < 0)
            return;
        if (!m_moved)
            fileUtil::unlink(m_name);
        ::close(m_fd); // after the rename: the data is on disk already
    }
    temporaryFile(const temporaryFile &) = delete;
    temporaryFile &operator=(const temporaryFile &) = delete;

    bool created() const { return m_fd >= 0; }
    int fd() const { return m_fd; }
    const std::string &name() const { return m_name; }
    bool moveOver(const std::string &file) {
        m_moved = std::rename(m_name.c_str(), file.c_str()) == 0;
        return m_moved;
    }

private:
    std::string m_name;
    const int m_fd;
    bool m_moved = false;
};

// Gives fd the mode and, where the process may, the owner of file (a new file keeps the usual mode).
void takeModeAndOwner(int fd, const std::string &file) {
    struct stat current {};
    if (::stat(file.c_str(), &current) != 0)
        return;
    if (::fchown(fd, current.st_uid, current.st_gid) != 0) {
        // Not the process's to give away: the new file stays its own, with the old mode.
    }
    ::fchmod(fd, current.st_mode & 07777);
}

std::string joined(const std::vector<std::string> &lines) {
    std::string text;
    for (const std::string &line : lines)
        text += line + "\n";
    return text;
}

// Replaces file, which is no link, by the lines through a temporary file beside it.
void writeOver(const std::string &file, const std::vector<std::string> &lines, const std::string &openFailure,
               const std::string &ioFailure) {
    temporaryFile temporary(file);
    if (!temporary.created())
        throwTaggedError(openFailure);
    takeModeAndOwner(temporary.fd(), file);
    const bool written = fileUtil::writeAll(temporary.fd(), joined(lines)) && ::fsync(temporary.fd()) == 0;
    if (written) {
        if (const writtenHook hook = g_writtenHook.load())
            hook(temporary.name());
    }
    if (!written || !temporary.moveOver(file) || !syncFolderOf(file))
        throwTaggedError(ioFailure);
}

void removeFile(const std::string &fileName, const std::string &ioFailure) {
    if (fileUtil::unlink(fileName) != 0) {
        if (errno != ENOENT)
            throwTaggedError(ioFailure);
        return;
    }
    if (!syncFolderOf(fileName))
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
    std::string file;
    if (!namedFile(fileName, file))
        throwTaggedError(openFailure);
    fileUtil::removeStaleTemporaries(file);
    if (lines.empty() && file == fileName)
        removeFile(fileName, ioFailure);
    else
        writeOver(file, lines, openFailure, ioFailure); // a link is kept naming a file, if an empty one
}

void setWrittenHook(writtenHook hook) { g_writtenHook.store(hook); }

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
