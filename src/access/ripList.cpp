#include "access/ripList.h"

#include "access/addressLookup.h"
#include "access/banList.h"
#include "access/listFile.h"
#include "runtime/logger.h"
#include "runtime/threading.h"
#include "util/logSafeText.h"
#include "util/stringUtil.h"

#include <arpa/inet.h>
#include <list>
#include <stdexcept>

namespace {

struct ripState {
    listFile::fileSide files{"[RIP] "}; // its file lock is taken before lock
    BRQ_namespace::mutex lock;
    std::list<ripList::ripEntry> entries; // guarded by lock; insertion order
};

ripState &state() {
    static ripState s;
    return s;
}

// The list exists before main runs, as the admission tests of every thread expect.
const struct ripWarmUp {
    ripWarmUp() { ripList::create(); }
} warmUp;

// A reserved address is one line of its file: no control byte may break it.
bool safeAddressText(const std::string &text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F)
            return false;
    return true;
}

bool accepted(const addressLookup::lookedUp &address) {
    return safeAddressText(address.text) && address.address != 0 && address.address != INADDR_NONE;
}

// A text the list refuses anyway is not looked up. Never call it under a lock.
addressLookup::lookedUp lookUpIfSafe(const std::string &text) {
    return safeAddressText(text) ? addressLookup::lookUp(text) : addressLookup::asGiven(text);
}

bool holdsText(const ripList::ripEntry &e, const std::string &text) { return e.ip == text || e.resolvedIp == text; }

// Requires: caller holds the list lock.
bool removeFirstLocked(const std::string &text, int listId, bool anyAddress) {
    auto &entries = state().entries;
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (it->sid == listId && (anyAddress || holdsText(*it, text))) {
            entries.erase(it);
            return true;
        }
    }
    return false;
}

// The list's remove with the answer of the text's look-up (asked only when the text matched nothing).
int removeWith(const std::string &text, int listId, bool anyAddress,
               const std::function<addressLookup::lookedUp()> &answer) {
    return listFile::removeTextOrOtherForm(text, anyAddress, answer, [&](const std::string &t, bool any) {
        BRQ_namespace::mutexLocker guard(state().lock);
        return removeFirstLocked(t, listId, any);
    });
}

// Requires: caller holds the list lock.
bool findLocked(const std::string &text, int listId) {
    for (const ripList::ripEntry &e : state().entries)
        if (e.sid == listId && holdsText(e, text))
            return true;
    return false;
}

// Requires: caller holds the list lock.
int removeListLocked(int listId) {
    const auto before = state().entries.size();
    state().entries.remove_if([listId](const ripList::ripEntry &e) { return e.sid == listId; });
    return static_cast<int>(before - state().entries.size());
}

std::string plural(int count) { return count == 1 ? "" : "'s"; }

// Swaps the list's entries for the file's; returns the count taken and the count held before.
int replaceList(const std::vector<ripList::ripEntry> &read, int listId, int &previous) {
    BRQ_namespace::mutexLocker guard(state().lock);
    previous = removeListLocked(listId);
    int count = 0;
    for (const ripList::ripEntry &e : read) {
        if (findLocked(e.ip, listId))
            continue; // the same address on an earlier line
        state().entries.push_back(e);
        ++count;
    }
    return count;
}

// What a load read from its file, kept for the commit, and what the commit found.
struct ripFileRead {
    std::vector<ripList::ripEntry> entries;
    std::vector<BRQ_logger::message> notes; // logged by the commit, in order
    int count = 0;                          // entries taken
    int previous = 0;                       // entries the list held before
};

// Reads the file's entries, looking their names up; false when it could not be opened. Throws on an empty name or a
// failed read.
bool readReserved(const std::string &fileName, int listId, ripFileRead &read) {
    const std::string label = ripList::label(listId);
    if (fileName.empty())
        throwTaggedError("[RIP] No " + label + " rip file");
    return listFile::readPieces(
        fileName,
        [&](const std::string &line, int number) {
            const addressLookup::lookedUp address = lookUpIfSafe(line);
            if (accepted(address))
                read.entries.push_back(ripList::ripEntry{line, address.resolved, listId});
            else
                read.notes.push_back(BRQ_logger::makeWarnMessage("[RIP] Line " + tos(number) + " of " + label +
                                                                 " rip list has been ignored (bad IP)"));
        },
        "[RIP] Could not read " + label + " rip file `" + fileName + "'");
}

// Requires: caller holds the file lock, which keeps the saves in the order of their copies.
void saveFile(const std::string &fileName, int listId) {
    const std::string label = ripList::label(listId);
    std::vector<std::string> lines;
    {
        // Admission tests wait for the copy only, not for the disk.
        BRQ_namespace::mutexLocker guard(state().lock);
        for (const ripList::ripEntry &e : state().entries)
            if (e.sid == listId)
                lines.push_back(e.ip);
    }
    listFile::replaceFile(fileName, lines, "[RIP] Could not open " + label + " rip file `" + fileName + "' for writing",
                          "[RIP] I/O error writing " + label + " rip file");
}

// A copy of the list's entries, as the step that makes them the list's entries again (after an edit failed).
// Requires: caller holds the file lock.
std::function<void()> keptCopy(int listId) {
    std::vector<ripList::ripEntry> before;
    ripList::getList(before, listId);
    return [before = std::move(before), listId] {
        BRQ_namespace::mutexLocker guard(state().lock);
        removeListLocked(listId);
        state().entries.insert(state().entries.end(), before.begin(), before.end());
    };
}

void swapInRead(ripFileRead &read, int listId) { read.count = replaceList(read.entries, listId, read.previous); }

int reportLoad(const ripFileRead &read, int listId) {
    const std::string text = read.previous == 0
                                 ? "[RIP] Reserved " + tos(read.count) + " IP" + plural(read.count)
                                 : "[RIP] Reloaded " + tos(read.count) + " Reserved IP" + plural(read.count);
    BRQ_logger::logger::log(BRQ_logger::makeInfoMessage(text + " from " + ripList::label(listId) + " rip file"));
    return 1;
}

} // namespace

ripList::preparedLoad ripList::prepareLoad(const std::string &fileName, int listId) {
    return preparedLoad(listFile::prepare<ripFileRead>(
        state().files, fileName, listId, [&](ripFileRead &read) { return readReserved(fileName, listId, read); }));
}

void ripList::giveUpLoad(preparedLoad load) {
    listFile::giveUpPrepared<ripFileRead>(state().files, std::move(load.m_read));
}

int ripList::saveAtExit(const std::string &fileName, int listId) {
    return listFile::saveUnlessGivenUp(state().files, fileName, listId, [&] {
        return listFile::savedOrLoggedFailure([&] { saveFile(fileName, listId); });
    });
}

void ripList::logFilesLeft() { listFile::logFilesLeft(state().files); }

int ripList::commitLoad(preparedLoad load) {
    return listFile::commit<ripFileRead>(state().files, std::move(load.m_read), &swapInRead, &reportLoad);
}

std::string ripList::label(int listId) { return banList::label(listId); }

int ripList::add(const std::string &address, int listId, bool silent) {
    return add(lookUpIfSafe(address), listId, silent);
}

int ripList::add(const addressLookup::lookedUp &address, int listId, bool silent) {
    if (!accepted(address)) {
        if (silent)
            return 0;
        throw std::runtime_error("[RIP] Invalid IP specified - `" + logSafe::text(address.text) + "'");
    }
    BRQ_namespace::mutexLocker guard(state().lock);
    state().entries.push_back(ripEntry{address.text, address.resolved, listId});
    return 1;
}

int ripList::remove(const std::string &address, int listId, bool anyAddress) {
    return removeWith(address, listId, anyAddress, [&] { return addressLookup::lookUp(address); });
}

int ripList::remove(const addressLookup::lookedUp &address, int listId, bool anyAddress) {
    return removeWith(address.text, listId, anyAddress, [&] { return address; });
}

int ripList::removeList(int listId) {
    BRQ_namespace::mutexLocker order(state().files.fileLock); // after an edit in progress and its save, never amid them
    BRQ_namespace::mutexLocker guard(state().lock);
    return removeListLocked(listId);
}

bool ripList::find(const std::string &address, int listId) {
    BRQ_namespace::mutexLocker guard(state().lock);
    return findLocked(address, listId);
}

void ripList::getList(std::vector<ripEntry> &out, int listId) {
    BRQ_namespace::mutexLocker guard(state().lock);
    for (const ripEntry &e : state().entries)
        if (e.sid == listId)
            out.push_back(e);
}

int ripList::save(const std::string &fileName, int listId) {
    BRQ_namespace::mutexLocker order(state().files.fileLock);
    return listFile::savedOrLoggedFailure([&] { saveFile(fileName, listId); });
}

int ripList::load(const std::string &fileName, int listId) { return listFile::loadAtOnce<ripList>(fileName, listId); }

int ripList::edit(int listId, const std::function<std::string()> &saveTo, const std::function<bool()> &change) {
    return listFile::edit(
        state().files, listId, saveTo, change, [listId] { return keptCopy(listId); },
        [listId](const std::string &fileName) { saveFile(fileName, listId); });
}

void ripList::create() { state(); }

void ripList::destroy() {
    listFile::forgetGivenUp(state().files);
    BRQ_namespace::mutexLocker guard(state().lock);
    state().entries.clear();
}
