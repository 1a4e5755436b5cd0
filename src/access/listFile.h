#pragma once

// File handling shared by the ban and reserved-IP lists: reading a list file in bounded pieces and replacing a list
// file without ever leaving it half written; the steps of an edit, of a remove and of a load that both lists take.
// Thread-safety: no shared state but a list's loadsInProgress, which its file lock guards; the lists call the file
// steps under their file locks, never under the list lock.

#include "access/addressLookup.h"
#include "runtime/logger.h"
#include "runtime/threading.h"

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace listFile {

// Longest piece handed over at once; a longer line arrives as several pieces.
constexpr int pieceSize = 4095;

// Reads the file in lines of at most pieceSize bytes; hands each piece, its byte-order mark (at the start of a
// piece longer than 2 bytes) dropped and white space at both ends trimmed, to handle with its 1-based number
// (every piece counts). False, with nothing handed over, when the file cannot be opened. Throws tagged_error
// readFailure when a read fails (a folder at the path, an I/O error), so the caller keeps its list as it was.
bool readPieces(const std::string &fileName, const std::function<void(const std::string &, int)> &handle,
                const std::string &readFailure);

// Replaces the file by the lines (each written as given, then "\n"): writes fileName + ".tmp" (with the file's mode
// and, where the process may, its owner), checks every write, flushes it to disk and renames it over the file. No
// lines: the file is removed. Throws tagged_error openFailure
// when the temporary file cannot be created and ioFailure when a write, the flush, the rename or the removal fails;
// the previous file is then left as it was and the temporary file removed.
void replaceFile(const std::string &fileName, const std::vector<std::string> &lines, const std::string &openFailure,
                 const std::string &ioFailure);

// The steps of an edit, run under its list's file lock: change (true when it changed the list), then, when it did
// and fileName is not empty (saving is off), save. When change throws (the exception passes on) or save fails
// (logged, result 0), putBack makes the list what it was before, so that memory and the file agree. 1 otherwise.
int editThenSave(const std::function<bool()> &change, const std::string &fileName, const std::function<void()> &save,
                 const std::function<void()> &putBack);

// The two tries of a remove: removeFirst (which takes the list lock; the flag is anyAddress) with the text, then,
// unless it removed an entry or anyAddress is set, with the text's addressLookup::otherForm, for which answer is
// asked only then. 1 when an entry went, else 0.
int removeTextOrOtherForm(const std::string &text, bool anyAddress,
                          const std::function<addressLookup::lookedUp()> &answer,
                          const std::function<bool(const std::string &, bool)> &removeFirst);

// The loads that have begun on each list and are neither swapped in nor given up yet. A load reads and looks up
// its file holding no lock; an edit of its list waits for it meanwhile, so that the edit applies after a load it
// arrived during, as when the load held the file lock throughout.
// Thread-safety: every call requires the caller to hold the list's file lock.
class loadsInProgress {
public:
    void begin(int listId);
    void end(int listId);
    // Waits, the file lock released meanwhile, until no load of the list is in progress.
    void waitUntilNone(BRQ_namespace::mutex &fileLock, int listId);

private:
    std::multiset<int> m_lists;
    conditionVariable m_ended;
};

// One load's place among its list's loads in progress: begun when made, ended by end or, for a load given up, when
// destroyed. Each takes the file lock for a moment only.
class loadTicket {
public:
    loadTicket(BRQ_namespace::mutex &fileLock, loadsInProgress &loads, int listId);
    ~loadTicket();
    loadTicket(const loadTicket &) = delete;
    loadTicket &operator=(const loadTicket &) = delete;

    // Requires: caller holds the file lock.
    void end();

private:
    BRQ_namespace::mutex &m_fileLock;
    loadsInProgress &m_loads;
    const int m_listId;
    bool m_pending = true;
};

// A list file read and looked up ahead of its swap (the lists' prepareLoad and commitLoad): its name and list, its
// place among the list's loads in progress, and whether it was read; what was read is the list's own, in a record
// derived from this one.
struct loadRead {
    loadRead(const std::string &file, int list, BRQ_namespace::mutex &fileLock, loadsInProgress &loads);
    virtual ~loadRead();
    const std::string fileName;
    const int listId;
    loadTicket ticket;
    bool read = false; // the file was opened and read to its end
};

// The handle a list gives out for a load it prepared; tagged with the list, so that only that list takes it back.
template <typename List> class preparedLoad {
    friend List;
    explicit preparedLoad(std::unique_ptr<loadRead> read) : m_read(std::move(read)) {}
    std::unique_ptr<loadRead> m_read;
};

// Runs the reading step of a load that is swapped in later: its result, or false after keeping the failure's text as
// an error among notes (the messages the swap logs).
bool readOrNoteFailure(const std::function<bool()> &read, std::vector<BRQ_logger::message> &notes);

// The swap of a prepared load: under the list's file lock, apply (only when the file was read) and the end of the
// load's place among the loads in progress; then the notes of its reading are posted. Whether the file was read.
bool swapIn(loadRead &load, BRQ_namespace::mutex &fileLock, const std::vector<BRQ_logger::message> &notes,
            const std::function<void()> &apply);

// Runs a load or save step for the lists' int-returning operations: its result, or 0 after logging the failure.
int resultOrLoggedFailure(const std::function<int()> &step);
// The same for a save step that throws on failure: 1, or 0 after logging the failure.
int savedOrLoggedFailure(const std::function<void()> &save);

} // namespace listFile
