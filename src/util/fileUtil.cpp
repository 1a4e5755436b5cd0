/*
 * Wraps POSIX file calls for loading whole files, expanding glob patterns and managing the
 * temporary files of saves. Temporaries rest on a protocol between two functions: createTemporary
 * locks a new file and then checks that its name still leads to it, while removeStaleTemporaries
 * tries the same lock without waiting and deletes only what it could lock. A save has to keep its
 * descriptor open while it needs the temporary name, since closing it gives up the lock. Both
 * loaders share one size limit; loadFile throws when it cannot open a file, where loadLocalFile
 * returns an empty string.
 */
#include "util/fileUtil.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <glob.h>
#include <memory>
#include <random>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Follows symbolic links, so a dangling link counts as missing; info is meaningful only after
// true.
bool statPath(const std::string &path, struct stat &info) { return ::stat(path.c_str(), &info) == 0; }

void refuseTooLarge(const std::string &path, int64_t size) {
    if (size > fileUtil::maxLoadableFileSize) {
        throw std::runtime_error("File too large to load: " + path);
    }
}

bool startsWith(const std::string &text, const char *prefix) { return text.compare(0, strlen(prefix), prefix) == 0; }

// Patterns that already say where they start are used as given.
bool isAnchoredPattern(const std::string &pattern) {
    return startsWith(pattern, "/") || startsWith(pattern, "./") || startsWith(pattern, "../") ||
           startsWith(pattern, "\\\\");
}

struct globResult {
    glob_t m_glob;
    int m_status;
    // m_glob starts zeroed, so the destructor can pass it to globfree even when glob matched
    // nothing.
    explicit globResult(const std::string &pattern) : m_glob() {
        m_status = ::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &m_glob);
    }
    ~globResult() { ::globfree(&m_glob); }
    // A copy would make two destructors free the same path list.
    globResult(const globResult &) = delete;
    globResult &operator=(const globResult &) = delete;
};

const char *const temporarySuffix = ".tmp";
const std::size_t templateLetters = 6;

// Whether entry (a name in path's folder) is one of path's temporaries.
bool isTemporaryOf(const std::string &entry, const std::string &base) {
    const std::string stem = base + temporarySuffix;
    if (entry == stem)
        return true;
    // The length test comes first and keeps entry[stem.size()] in range. For base "a.conf" the
    // stem has 10 characters, so only 17-character names such as "a.conf.tmp-Ab3xY9" go on to the
    // letter check.
    if (entry.size() != stem.size() + 1 + templateLetters || entry.compare(0, stem.size(), stem) != 0 ||
        entry[stem.size()] != '-')
        return false;
    for (std::size_t i = stem.size() + 1; i < entry.size(); ++i)
        if (!std::isalnum(static_cast<unsigned char>(entry[i])))
            return false;
    return true;
}

bool sameFile(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether name is still the file open at fd (a clear-up may have removed it before fd was locked).
bool stillNamed(int fd, const std::string &name) {
    struct stat held {};
    struct stat named {};
    // Compares device and inode: fstat describes the open file even after its name is gone, lstat
    // whatever bears the name now.
    return ::fstat(fd, &held) == 0 && ::lstat(name.c_str(), &named) == 0 && sameFile(held, named);
}

// Removes the regular file at name unless a save holds its lock. Opened without following a link or waiting on a
// pipe, and removed only while still the file locked.
bool removeIfLeftOver(const std::string &name) {
    struct stat info {};
    if (::lstat(name.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    const int fd = ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    // The order matters: the lock shows that no save holds the file, and only under it is the name
    // checked and unlinked. A lock held elsewhere fails at once through LOCK_NB, and the file
    // stays.
    const bool removed = ::flock(fd, LOCK_EX | LOCK_NB) == 0 && stillNamed(fd, name) && ::unlink(name.c_str()) == 0;
    ::close(fd);
    return removed;
}

// path's temporary name with the template's letters drawn at random.
std::string randomTemporaryName(const std::string &path, std::random_device &random) {
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // The bounds are inclusive: 62 characters plus the terminator make sizeof 63, so the last
    // index is 61.
    std::uniform_int_distribution<std::size_t> pick(0, sizeof(letters) - 2);
    std::string name = fileUtil::temporaryTemplate(path);
    for (std::size_t i = name.size() - templateLetters; i < name.size(); ++i)
        name[i] = letters[pick(random)];
    return name;
}

} // namespace

namespace fileUtil {

int createTemporary(const std::string &path, std::string &name) {
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = randomTemporaryName(path, random);
        const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno == EEXIST)
            continue;
        if (fd < 0)
            return -1;
        // Without locks (some network file systems) the file is still the save's own; a clear-up then keeps it.
        int locked;
        do
            locked = ::flock(fd, LOCK_EX); // a clear-up holds it for a moment only
        while (locked != 0 && errno == EINTR);
        // A clear-up can open, lock and unlink the file between open and flock here; returning it
        // then would give the save a file without a name.
        if (locked != 0 || stillNamed(fd, name))
            return fd;
        ::close(fd); // removed by a clear-up before it was locked: another name
    }
    errno = EEXIST;
    return -1;
}

std::string temporaryTemplate(const std::string &path) {
    return path + temporarySuffix + "-" + std::string(templateLetters, 'X');
}

std::vector<std::string> removeStaleTemporaries(const std::string &path) {
    std::vector<std::string> removed;
    const std::size_t slash = path.rfind('/');
    // "conf/a" splits into "conf/" and "a". A bare "a" is looked up in "." but reported without
    // "./", so the returned names keep the form of path.
    const std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (base.empty())
        return removed;
    DIR *d = ::opendir(folder.c_str());
    if (d == nullptr)
        return removed;
    while (const dirent *e = ::readdir(d)) {
        const std::string name = e->d_name;
        const std::string full = slash == std::string::npos ? name : folder + name;
        if (isTemporaryOf(name, base) && removeIfLeftOver(full))
            removed.push_back(full);
    }
    ::closedir(d);
    return removed;
}

std::string getCurrentWorkingDirectory() {
    char buffer[2048] = {};
    // The buffer is zeroed and its last byte held back, so the text is always terminated; a longer
    // directory name makes getcwd fail and ends in the exception.
    if (::getcwd(buffer, sizeof(buffer) - 1) == nullptr) {
        throw std::runtime_error("Could not get current working directory");
    }
    std::string dir(buffer);
    if (!dir.empty() && dir.back() != '/') {
        dir += '/';
    }
    return dir;
}

bool fileExists(const std::string &path) {
    struct stat info;
    return statPath(path, info);
}

bool isRegularFile(const std::string &path) {
    struct stat info;
    return statPath(path, info) && !S_ISDIR(info.st_mode);
}

int64_t fileSize(const std::string &path) {
    struct stat info;
    return statPath(path, info) ? static_cast<int64_t>(info.st_size) : 0;
}

// The temporary lives until the end of the full expression, so m_status is read before the match
// list is freed.
bool globMatches(const std::string &pattern) { return globResult(pattern).m_status == 0; }

std::vector<std::string> directoryFileList(const std::string &pattern, const std::string &baseDirectory) {
    std::vector<std::string> paths;
    if (pattern.empty()) {
        return paths;
    }
    std::string full = pattern;
    if (!isAnchoredPattern(pattern)) {
        full = (baseDirectory.empty() ? std::string("./") : baseDirectory) + pattern;
    }
    globResult found(full);
    if (found.m_status == 0) {
        // Copies the names into strings, because found frees glob's own array on return.
        paths.assign(found.m_glob.gl_pathv, found.m_glob.gl_pathv + found.m_glob.gl_pathc);
    }
    return paths;
}

bool convertOSFilePathDelimiter(std::string &path) {
    bool changed = false;
    for (char &c : path) {
        if (c == '\\') {
            c = '/';
            changed = true;
        }
    }
    return changed;
}

FILE *fopen(const std::string &path, const std::string &mode) { return ::fopen(path.c_str(), mode.c_str()); }

int unlink(const std::string &path) { return ::unlink(path.c_str()); }

bool writeAll(int fd, const std::string &data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero counts as failure too, otherwise a write that makes no progress would loop forever.
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string loadFile(const std::string &path) {
    if (path.empty()) {
        throw std::runtime_error("File name is empty");
    }
    std::ifstream in(path, std::ios::in | std::ios::binary);
    if (!in) {
        throw std::runtime_error("Failed to open " + path);
    }
    refuseTooLarge(path, fileSize(path));
    // Read with a bound as well: a device or pipe reports no size and may never end.
    std::string contents;
    char chunk[65536];
    // The final short read sets the stream's fail state, yet its bytes count, hence the gcount
    // test. A file of 70000 bytes arrives as 65536, then 4464, and the next read yields 0 and ends
    // the loop.
    while (in.read(chunk, sizeof(chunk)) || in.gcount() > 0) {
        contents.append(chunk, static_cast<size_t>(in.gcount()));
        refuseTooLarge(path, static_cast<int64_t>(contents.size()));
    }
    return contents;
}

} // namespace fileUtil

std::string loadLocalFile(const std::string &path) {
    const int64_t size = fileUtil::fileSize(path);
    if (size <= 0) {
        return std::string();
    }
    // Checked before the buffer is allocated, since the size reported by stat sets its length;
    // bytes added to the file later are not read.
    refuseTooLarge(path, size);
    std::unique_ptr<FILE, int (*)(FILE *)> file(fileUtil::fopen(path, "rb"), &::fclose);
    if (!file) {
        return std::string();
    }
    std::string contents(static_cast<size_t>(size), '\0');
    if (::fread(&contents[0], 1, contents.size(), file.get()) < contents.size()) {
        // A short read (the file shrank meanwhile) leaves the tail zero, as the callers expect.
    }
    return contents;
}
