#pragma once

// File handling shared by the ban and reserved-IP lists: reading a list file in bounded pieces and replacing a list
// file without ever leaving it half written; the steps of an edit, of a remove and of a load, written once for both
// lists, each list handing in what is its own (its entries, its file's lines, its log texts).
// Thread-safety: no shared state but a list's fileSide, whose loads its file lock guards; the lists call the file
// steps under their file locks, never under the list lock.

#include "access/addressLookup.h"
#include "runtime/logger.h"
#include "runtime/threading.h"

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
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

// Replaces the file by the lines (each written as given, then "\n"). A symbolic link, or a chain of them, is written
// through: the file it names (made when missing) is replaced and the link kept. Beside that file it clears what saves
// cut short left there, writes a temporary file under a name not in use (with the file's mode and, where the process
// may, its owner), checks every write, flushes it to disk, renames it over the file and syncs the folder; a
// hard-linked file is so replaced, its other names keeping the old content. No lines: a file that is no link is
// removed, the file a link names emptied. Throws tagged_error openFailure when the links name no file (a loop) or the
// temporary file cannot be created, and ioFailure when a write, the flush, the rename, the removal or the folder's
// sync fails; the temporary file is then removed and, unless only the folder's sync failed, the previous file left
// as it was.
void replaceFile(const std::string &fileName, const std::vector<std::string> &lines, const std::string &openFailure,
                 const std::string &ioFailure);

// For tests: called by replaceFile with the name of its temporary file, written and brought to disk, before it is
// renamed over the file, so that a test can hold a save there. Null (the default) calls nothing.
using writtenHook = void (*)(const std::string &temporary);
void setWrittenHook(writtenHook hook);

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

// The file side of one list kind (every list id of the bans, or of the reserved addresses): the file lock, held by
// a load's swap, a save, an edit and removeList and taken before the list's own lock, and what it guards: the loads
// in progress and the files whose loads were given up as the server stopped. Such a file holds what the operator
// wrote since the list was read, so neither the shutdown's save nor an edit writes the list over it.
struct fileSide {
    explicit fileSide(const char *logTag) : tag(logTag) {}
    const char *const tag; // the list's log tag with its blank: "[RIP] "
    BRQ_namespace::mutex fileLock;
    loadsInProgress loads;                         // guarded by fileLock
    std::set<std::pair<int, std::string>> givenUp; // list id and file name; guarded by fileLock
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
    loadRead(const std::string &file, int list, fileSide &side);
    virtual ~loadRead();
    const std::string fileName;
    const int listId;
    loadTicket ticket;
    bool read = false;    // the file was opened and read to its end
    bool givenUp = false; // its reading stopped at a name look-up given up as the server stops
};

// What a list's load read, in the list's own Content, which holds the notes its swap logs (notes, in order).
template <typename Content> struct contentRead : loadRead {
    contentRead(const std::string &file, int list, fileSide &side) : loadRead(file, list, side) {}
    Content content;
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
// load's place among the loads in progress; then the notes of its reading are posted. Whether the file was read. A
// load whose reading was given up leaves its file to the operator (fileSide::givenUp); one that was read takes it
// back.
bool swapIn(loadRead &load, fileSide &side, const std::vector<BRQ_logger::message> &notes,
            const std::function<void()> &apply);

// A prepared load dropped because the server stops: the list stays as it was and its file is left to the operator
// (fileSide::givenUp); the notes of its reading are posted.
void giveUp(fileSide &side, loadRead &load, const std::vector<BRQ_logger::message> &notes);

// The shutdown's save of a list: save (under the file lock), unless a load of that file into the list was given up.
// 1 then, or save's result.
int saveUnlessGivenUp(fileSide &side, const std::string &fileName, int listId, const std::function<int()> &save);

// One WARN line per file whose load was given up: tag + "`" + name + "' left as it is: its load was given up as the
// server stopped".
void logFilesLeft(fileSide &side);

// Forgets the files whose loads were given up (a list destroyed).
void forgetGivenUp(fileSide &side);

// Runs a load or save step for the lists' int-returning operations: its result, or 0 after logging the failure.
int resultOrLoggedFailure(const std::function<int()> &step);
// The same for a save step that throws on failure: 1, or 0 after logging the failure.
int savedOrLoggedFailure(const std::function<void()> &save);

// A list's prepareLoad: begins the load's place among the list's loads, then reads the file into a Content with
// read, holding no lock (a failure becomes an error among the notes).
template <typename Content>
std::unique_ptr<loadRead> prepare(fileSide &side, const std::string &fileName, int listId,
                                  const std::function<bool(Content &)> &read) {
    auto load = std::make_unique<contentRead<Content>>(fileName, listId, side);
    load->read = readOrNoteFailure(
        [&] {
            try {
                return read(load->content);
            } catch (const addressLookup::givenUp &) {
                load->givenUp = true;
                throw;
            }
        },
        load->content.notes);
    return load;
}

// A list's commitLoad of what its prepare read: apply (the swap into the list's entries, under the file lock) when
// the file was read, the notes posted, then report (the list's own log line) gives the result. 0 when the file was
// not read or a step threw (logged).
template <typename Content>
int commit(fileSide &side, std::unique_ptr<loadRead> prepared, const std::function<void(Content &, int)> &apply,
           const std::function<int(const Content &, int)> &report) {
    return resultOrLoggedFailure([&] {
        auto &load = static_cast<contentRead<Content> &>(*prepared);
        if (!swapIn(load, side, load.content.notes, [&] { apply(load.content, load.listId); }))
            return 0;
        return report(load.content, load.listId);
    });
}

// A list's giveUpLoad of what its prepare read.
template <typename Content> void giveUpPrepared(fileSide &side, std::unique_ptr<loadRead> prepared) {
    auto &load = static_cast<contentRead<Content> &>(*prepared);
    giveUp(side, load, load.content.notes);
}

// A list's load in one go: its prepareLoad then its commitLoad; 0 after logging what either threw.
template <typename List> int loadAtOnce(const std::string &fileName, int listId) {
    return resultOrLoggedFailure([&] { return List::commitLoad(List::prepareLoad(fileName, listId)); });
}

// A list's edit: under the file lock, once no load of the list is in progress, asks saveTo for the file to save to
// (a reload may have moved the list meanwhile), has keep copy the list (it returns the step that puts the copy
// back), runs change (true when it changed the list) and, when it did and the file name is not empty, save. When
// change throws (the exception passes on) or save fails (logged, result 0), the copy is put back, so that memory and
// the file agree. 1 otherwise. A file whose load into the list was given up is not the list's to write: nothing is
// changed, the line of logFilesLeft is logged for it, and the result is 0.
int edit(fileSide &side, int listId, const std::function<std::string()> &saveTo, const std::function<bool()> &change,
         const std::function<std::function<void()>()> &keep, const std::function<void(const std::string &)> &save);

} // namespace listFile
