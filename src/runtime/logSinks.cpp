/*
 * Turns log records into text lines and puts them on a console or into a rotating file. The
 * console sink writes directly while nothing waits, and otherwise passes lines through a queue to
 * a writer thread of its own, so a queued line cannot be overtaken by a later one. That thread and
 * the logging thread share the queue, its byte count, the drop count and the failure flag under
 * one lock, which neither holds while writing to the descriptor. The file sink runs wholly on its
 * caller's thread, rotates before it writes, and when its interval has passed also runs the hook
 * installed for the W3C logs.
 */
#include "runtime/logSinks.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "util/fileUtil.h"
#include "util/gzip.h"
#include "util/stringUtil.h"

namespace BRQ_logger {

namespace {

const char *const consoleSignature = "virtual void BRQ_logger::consoleLogger_element::log(const BRQ_logger::message&)";
const char *const fileSignature = "virtual void BRQ_logger::fileLogger_element::log(const BRQ_logger::message&)";
const mode_t logFileMode = 0660;

// Opens for appending; a file created here gets exactly logFileMode whatever the process umask, which stays as it is.
int openForAppend(const std::string &path) {
    // Must be asked before the open, since O_CREAT makes the file exist. The umask cuts the mode
    // given to open, for example 0660 under umask 022 becomes 0640, so a new file needs the
    // fchmod; a file that was already there keeps its mode.
    const bool existed = fileUtil::fileExists(path);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, logFileMode);
    if (fd >= 0 && !existed)
        ::fchmod(fd, logFileMode);
    return fd;
}

const char *colourFor(int type) {
    switch (type) {
    case 'D':
        return "\033[0;32m";
    case 'E':
        return "\033[01;31m";
    case 'W':
        return "\033[01;33m";
    default:
        return "";
    }
}

// Guards the hook below. Both are function-local statics, built on first use, so a hook can be
// installed even while other files' globals are still being initialised.
BRQ_namespace::mutex &w3cHookLock() {
    static BRQ_namespace::mutex m;
    return m;
}

std::function<void()> &w3cHook() {
    static std::function<void()> hook;
    return hook;
}

} // namespace

std::string formatLogLine(const message &record) {
    std::string line = record.timeStamp() + "\t" + record.level();
    for (const auto &p : record.properties()) {
        if (!p.first.empty())
            line += "\t" + p.second;
    }
    line += "\n";
    return line;
}

// ---- console ----

namespace {

// A write of up to this much to a pipe that polls writable never blocks.
constexpr std::size_t consoleChunk = PIPE_BUF;
// Bounds each wait of the writer thread, so a blocked console still lets it look at m_ending and
// the end deadline about ten times a second.
constexpr int consolePollMs = 100;

// The reset code follows the newline that formatLogLine adds; a type without a colour gets neither
// code, so its line is plain text.
std::string consoleLine(const message &record) {
    const std::string colour = colourFor(record.type());
    std::string line = colour + formatLogLine(record);
    if (!colour.empty())
        line += "\033[0m";
    return line;
}

// Also true when poll reports an error or hang-up, so the write that follows meets the failure and
// reports it. An interrupted or failed poll counts as not writable.
bool writableNow(int fd, int waitMs) {
    pollfd p{fd, POLLOUT, 0};
    return ::poll(&p, 1, waitMs) > 0;
}

} // namespace

class consoleLogger_element::writer : public Tthread<vthread_stub> {
public:
    // The thread starts only after m_owner is bound, because threadBody uses it at once.
    explicit writer(consoleLogger_element &owner) : m_owner(owner) { start(); }
    ~writer() override { join(); }

private:
    int threadBody() override {
        m_owner.writeLoop();
        return 0;
    }
    consoleLogger_element &m_owner;
};

consoleLogger_element::consoleLogger_element(const std::string &name) : consoleLogger_element(name, 1, 2) {}

// m_writer is the last member declared, so the lock, the condition variable and the queue exist
// before the thread that uses them starts.
consoleLogger_element::consoleLogger_element(const std::string &name, int normalFd, int errorFd)
    : m_normalFd(normalFd), m_errorFd(errorFd), m_name(name), m_writer(new writer(*this)) {}

consoleLogger_element::~consoleLogger_element() {
    try {
        BRQ_namespace::mutexLocker guard(m_lock);
        m_ending = true;
        m_wake.signal();
    } catch (...) {
        // The writer then ends at its next poll, when it finds the lock failing too.
    }
    // Joins the writer, which may still be writing queued lines. It has to finish before the
    // members it uses are destroyed.
    m_writer.reset();
    m_normalFd = -1;
    m_errorFd = -1;
}

// Polls with no wait before each chunk, so a full pipe ends the loop with a short count instead of
// holding the caller. With a PIPE_BUF of 4096, a 10000-byte line goes out as 4096, 4096 and 1808
// bytes, or stops after any of them.
std::size_t consoleLogger_element::writeWhatFits(int fd, const std::string &text) {
    std::size_t done = 0;
    while (done < text.size() && writableNow(fd, 0)) {
        const ssize_t n = ::write(fd, text.data() + done, std::min(consoleChunk, text.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            break;
        if (n <= 0)
            throw std::runtime_error(std::string(consoleSignature) + " Error writing to console - write issue");
        done += static_cast<std::size_t>(n);
    }
    return done;
}

void consoleLogger_element::queue(int fd, std::string text) {
    // Counts the whole line, and the writer subtracts the whole line when it removes it, so a
    // partly written front line still weighs its full size against the limit.
    m_queuedBytes += text.size();
    m_queue.push_back(pendingLine{fd, std::move(text)});
    m_wake.signal();
}

// The note is queued without a limit check, so a full queue cannot keep it out. The count restarts
// at zero for the next run of drops.
void consoleLogger_element::queueDropNote() {
    const std::string text = "[MAIN] Console too slow: " + std::to_string(m_dropped) + " log lines dropped";
    m_dropped = 0;
    queue(m_normalFd, consoleLine(makeWarnMessage(text)));
}

void consoleLogger_element::log(const message &record) {
    const int fd = record.type() == 'E' ? m_errorFd : m_normalFd;
    if (fd == -1)
        throw std::runtime_error(std::string(consoleSignature) + " Error writing to console - invalid handle");
    std::string line = consoleLine(record);
    {
        BRQ_namespace::mutexLocker guard(m_lock);
        if (m_writeFailed) {
            // Cleared before the throw so that one background failure is reported once. The record
            // passed in this call is not written.
            m_writeFailed = false;
            throw std::runtime_error(std::string(consoleSignature) + " Error writing to console - write issue");
        }
        // Drops still to report mean the writer is about to write their note: the line goes after it.
        if (!m_queue.empty() || m_dropped != 0) {
            // With the limit of 1048576 and 1048500 bytes queued, a line of 76 bytes still fits
            // and one of 77 is dropped.
            if (m_queuedBytes + line.size() > queueLimitBytes) {
                ++m_dropped;
                return;
            }
            // A shorter line can fit while drops are unreported; the note goes in first so that it
            // stands where the missing lines would have been.
            if (m_dropped != 0)
                queueDropNote();
            queue(fd, std::move(line));
            return;
        }
    }
    // Nothing waits and no drop is to be reported, so the writer is idle and this thread may write what the console
    // takes at once; only this thread adds lines.
    const std::size_t written = writeWhatFits(fd, line);
    if (written == line.size())
        return;
    // The unwritten rest becomes the front of an empty queue, whatever its size. From then on log
    // finds the queue filled and puts later lines behind it, so they cannot split this one.
    BRQ_namespace::mutexLocker guard(m_lock);
    queue(fd, line.substr(written));
}

void consoleLogger_element::writeLoop() {
    try {
        auto lastProgress = std::chrono::steady_clock::now();
        bool sawEnd = false;
        for (;;) {
            int fd;
            const char *data;
            std::size_t size;
            {
                BRQ_namespace::mutexLocker guard(m_lock);
                // The wait is repeated until there is work or the end is asked for, since a
                // condition variable can wake without a signal.
                while (m_queue.empty() && m_dropped == 0 && !m_ending)
                    m_wake.wait(m_lock);
                if (m_queue.empty() && m_dropped != 0)
                    queueDropNote();
                // Still empty after the drop note had its chance, so the wait ended because of
                // m_ending and everything is written.
                if (m_queue.empty())
                    return;
                // Restarts the clock once when the end is first seen. After an hour without log
                // lines lastProgress is an hour old, and the check below would otherwise abandon
                // the queued lines at once.
                if (m_ending && !sawEnd) {
                    sawEnd = true;
                    lastProgress = std::chrono::steady_clock::now();
                }
                if (sawEnd && std::chrono::steady_clock::now() - lastProgress > std::chrono::milliseconds(endWaitMs))
                    return;
                // The front line stays in place until this thread removes it; adding lines does not move it.
                const pendingLine &front = m_queue.front();
                fd = front.fd;
                data = front.text.data() + m_frontWritten;
                size = std::min(consoleChunk, front.text.size() - m_frontWritten);
            }
            // The lock is free during the poll and the write, so log can go on queueing while the
            // console is slow. Going round again repeats the deadline check.
            if (!writableNow(fd, consolePollMs))
                continue;
            const ssize_t n = ::write(fd, data, size);
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            BRQ_namespace::mutexLocker guard(m_lock);
            if (n <= 0)
                m_writeFailed = true; // reported with the next line; this one is given up
            else
                lastProgress = std::chrono::steady_clock::now();
            m_frontWritten += n > 0 ? static_cast<std::size_t>(n) : 0;
            // A 5000-byte line with 4096-byte chunks takes two rounds, 4096 and then 904, before
            // it is removed. A failed write removes the line with whatever part was unwritten, so
            // the queue moves on.
            if (n <= 0 || m_frontWritten == m_queue.front().text.size()) {
                m_queuedBytes -= m_queue.front().text.size();
                m_queue.pop_front();
                m_frontWritten = 0;
            }
        }
    } catch (...) {
        // A failing lock: the console gets nothing more.
    }
}

// ---- file ----

fileLogger_element::fileLogger_element(const std::string &name, const std::string &path,
                                       const std::string &fallbackPath, bool &usingFallback, int rotations,
                                       bool archive, int intervalMs)
    : m_intervalMs(intervalMs), m_rotations(rotations), m_archive(archive), m_path(path), m_name(name) {
    // Looked up before the open, which would create the file; it decides whether the rotate at the
    // end of this constructor moves anything.
    m_hasContent = fileUtil::fileExists(path);
    m_fd = openForAppend(path);
    if (m_fd < 0) {
        m_fd = openForAppend(fallbackPath);
        if (m_fd < 0)
            throw std::runtime_error("Logger could not open the log file \"" + path +
                                     "\" for writing. Check the directory exists and another instance is not "
                                     "already running.");
        m_path = fallbackPath;
    }
    // Compares paths rather than recording which open succeeded, so it is also true when both
    // arguments name the same file.
    usingFallback = m_path == fallbackPath;
    rotate();
}

fileLogger_element::~fileLogger_element() {
    if (m_fd != -1)
        ::close(m_fd);
}

void fileLogger_element::log(const message &record) {
    if (std::chrono::steady_clock::now() - m_lastRotation > std::chrono::milliseconds(m_intervalMs)) {
        rotate();
        rotateLogs("w3c");
    }
    // Set before the write, so even a line that fails halfway marks the file as one to rotate.
    m_hasContent = true;
    if (m_fd == -1 || !fileUtil::writeAll(m_fd, formatLogLine(record)))
        throw std::runtime_error(std::string(fileSignature) + " Error writing to log file " + m_path);
}

void fileLogger_element::rotate() {
    // Set before the early return and before any archiving, so a rotation that does nothing or is
    // put off waits a full interval instead of being tried again at every record.
    m_lastRotation = std::chrono::steady_clock::now();
    if (m_fd == -1 || !m_hasContent)
        return;
    ::close(m_fd);
    // If the reopen fails, log sees a closed sink and throws, and the destructor does not close
    // the old descriptor number again.
    m_fd = -1;
    try {
        // Runs from the oldest copy down so that each target is free before its source moves. With
        // 3 rotations of srv.log, srv_3.log is deleted, srv_2.log becomes srv_3.log, srv_1.log
        // becomes srv_2.log and srv.log becomes srv_1.log. With 0 rotations nothing moves and the
        // live file is just reopened.
        for (int c = m_rotations; c >= 1; --c) {
            const std::string name = rotatedFileName(m_path, c);
            if (c == m_rotations && m_archive && !archiveCopy(name)) {
                // The oldest copy goes only once its archive is whole: until then nothing moves.
                logger::log(makeErrorMessage("[MAIN] Could not archive `" + name + "' - log rotation put off"));
                break;
            }
            ::unlink(name.c_str());
            const std::string source = c == 1 ? m_path : rotatedFileName(m_path, c - 1);
            ::rename(source.c_str(), name.c_str());
        }
    } catch (...) {
        // Only allocation can fail here; the live file is reopened below all the same.
    }
    // Creates a new file after a completed move, or continues the old one when the rotation was
    // put off.
    m_fd = openForAppend(m_path);
}

bool fileLogger_element::archiveCopy(const std::string &copyName) {
    return gzipFileInto(copyName, archiveFileName(copyName, m_rotations, timeStampForFileName()), 1, logFileMode);
}

// For example, srv.log with n = 2 gives srv_2.log.
std::string fileLogger_element::rotatedFileName(const std::string &path, int n) {
    const size_t dot = path.rfind('.');
    const std::string stem = dot == std::string::npos ? path : path.substr(0, dot);
    const std::string extension = dot == std::string::npos ? std::string() : path.substr(dot + 1);
    return stem + "_" + tos(n) + "." + extension;
}

std::string fileLogger_element::timeStampForFileName() {
    const time_t now = ::time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    char buf[64];
    const size_t len = std::strftime(buf, sizeof(buf), "%Y_%m_%d_%H_%M_%S", &local);
    return std::string(buf, len);
}

// Searches from the end, so an earlier match in the path is left alone: a_3/srv_3.log with 3
// rotations gives a_3/srv_log_, the stamp and .gz. The copy's own extension is cut off with the
// number.
std::string fileLogger_element::archiveFileName(const std::string &copyName, int rotations, const std::string &stamp) {
    const size_t at = copyName.rfind("_" + tos(rotations));
    const std::string base = at == std::string::npos ? copyName : copyName.substr(0, at);
    return base + "_log_" + stamp + ".gz";
}

// ---- W3C rotation driver ----

void rotateLogs(const std::string &which) {
    if (!which.empty() && which != "w3c")
        return;
    // The hook is copied under the lock and run without it, so a long walk does not block
    // setW3cRotationHook, and the hook may call that itself.
    std::function<void()> hook;
    {
        BRQ_namespace::mutexLocker guard(w3cHookLock());
        hook = w3cHook();
    }
    if (hook)
        hook();
}

void setW3cRotationHook(std::function<void()> hook) {
    // Replacing the hook does not wait for a run in progress: a rotation that has already copied
    // the old one may still be running it after this returns.
    BRQ_namespace::mutexLocker guard(w3cHookLock());
    w3cHook() = std::move(hook);
}

} // namespace BRQ_logger
