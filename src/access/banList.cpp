#include "access/banList.h"

#include "access/addressLookup.h"
#include "access/listFile.h"
#include "runtime/logger.h"
#include "runtime/threading.h"
#include "util/logSafeText.h"
#include "util/stringUtil.h"

#include <arpa/inet.h>
#include <iterator>
#include <list>
#include <stdexcept>

namespace {

struct banNode {
    banList::banEntry entry;
    uint32_t address = 0; // network byte order, computed once when the entry enters the list
};

struct banState {
    listFile::fileSide files{"[BAN] "}; // its file lock is taken before lock
    BRQ_namespace::mutex lock;
    std::list<banNode> entries; // guarded by lock; insertion order
};

banState &state() {
    static banState s;
    return s;
}

// The list exists before main runs, as the admission tests of every thread expect.
const struct banWarmUp {
    banWarmUp() { banList::create(); }
} warmUp;

bool validAddress(uint32_t a) { return a != 0 && a != INADDR_NONE; }

// A ban is one line of its file: the address may hold neither a line break nor the field separator.
bool safeAddressText(const std::string &text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F || c == ';')
            return false;
    return true;
}

std::string oneLine(std::string text) {
    for (char &c : text)
        if (c == '\r' || c == '\n')
            c = ' ';
    return text;
}

bool sameTextAndMask(const banList::banEntry &e, const std::string &text, unsigned mask) {
    return (e.ip == text || e.resolvedIp == text) && static_cast<unsigned>(e.mask) == mask;
}

// Requires: caller holds the list lock.
bool removeFirstLocked(const std::string &text, unsigned mask, int listId, bool anyAddress) {
    auto &entries = state().entries;
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (it->entry.sid == listId && (anyAddress || sameTextAndMask(it->entry, text, mask))) {
            entries.erase(it);
            return true;
        }
    }
    return false;
}

// Requires: caller holds the list lock.
bool isBannedLocked(uint32_t address, unsigned mask, int listId) {
    for (const banNode &n : state().entries)
        if (n.entry.sid == listId && static_cast<unsigned>(n.entry.mask) == mask &&
            banList::matches(n.address, address, mask))
            return true;
    return false;
}

// The list's remove with the answer of the text's look-up (asked only when the text matched nothing).
int removeWith(const std::string &text, unsigned mask, int listId, bool anyAddress,
               const std::function<addressLookup::lookedUp()> &answer) {
    return listFile::removeTextOrOtherForm(text, anyAddress, answer, [&](const std::string &t, bool any) {
        BRQ_namespace::mutexLocker guard(state().lock);
        return removeFirstLocked(t, mask, listId, any);
    });
}

bool listEmpty() {
    BRQ_namespace::mutexLocker guard(state().lock);
    return state().entries.empty();
}

// A ban line as the load reads it, converted outside the list lock.
struct parsedBan {
    banNode node;
    bool usable = false;
};

// Splits "ip;mask;comment". False when the line lacks its two separators.
bool splitBanLine(const std::string &line, banList::banEntry &entry, unsigned &mask) {
    const std::size_t first = line.find(';');
    if (first == std::string::npos || first + 1 == line.size())
        return false;
    const std::size_t second = line.find(';', first + 1);
    if (second == std::string::npos)
        return false;
    entry.ip = line.substr(0, first);
    mask = static_cast<unsigned>(stringUtil::stoi(line.substr(first + 1, second - first - 1)));
    entry.comment = line.substr(second + 1);
    return true;
}

// What a load read from its file, kept for the commit, and what the commit found.
struct banFileRead {
    std::vector<banNode> bans;
    std::vector<BRQ_logger::message> notes; // logged by the commit, in order
    bool clean = true;                      // no line failed to parse
    int count = 0;                          // bans taken
};

// Notes what is wrong with the line; usable when it is a ban to add. Looks the line's name up.
parsedBan parseBanLine(const std::string &line, int number, int listId, banFileRead &read) {
    parsedBan p;
    if (line.empty())
        return p;
    const std::string where = tos(number) + " of " + banList::label(listId) + " ban list has been ignored ";
    unsigned mask = 0;
    if (!splitBanLine(line, p.node.entry, mask)) {
        read.clean = false;
        read.notes.push_back(BRQ_logger::makeErrorMessage("[BAN] Parse error in " + banList::label(listId) +
                                                          " ban file on line " + tos(number)));
        return p;
    }
    p.node.address = banList::convertAddress(p.node.entry.ip, p.node.entry.resolvedIp);
    if (!validAddress(p.node.address)) {
        read.notes.push_back(BRQ_logger::makeWarnMessage("[BAN] Line " + where + "(bad IP)"));
        return p;
    }
    if (mask > 255) {
        read.notes.push_back(BRQ_logger::makeWarnMessage("[BAN] Line " + where + "(bad MASK)"));
        return p;
    }
    p.node.entry.mask = static_cast<int>(mask);
    p.node.entry.sid = listId;
    p.usable = true;
    return p;
}

// Reads the file's bans; false when it could not be opened. Throws on an empty name or a failed read.
bool readBans(const std::string &fileName, int listId, banFileRead &read) {
    const std::string label = banList::label(listId);
    if (fileName.empty())
        throwTaggedError("[BAN] No " + label + " ban file");
    return listFile::readPieces(
        fileName,
        [&](const std::string &line, int number) {
            parsedBan p = parseBanLine(line, number, listId, read);
            if (p.usable)
                read.bans.push_back(std::move(p.node));
        },
        "[BAN] Could not read " + label + " ban file `" + fileName + "'");
}

// Appends the bans not yet present; returns how many went in.
int appendNew(const std::vector<banNode> &bans) {
    BRQ_namespace::mutexLocker guard(state().lock);
    int count = 0;
    for (const banNode &n : bans) {
        if (isBannedLocked(n.address, static_cast<unsigned>(n.entry.mask), n.entry.sid))
            continue;
        state().entries.push_back(n);
        ++count;
    }
    return count;
}

// Requires: caller holds the file lock, which keeps the saves in the order of their copies.
void saveFile(const std::string &fileName, int listId) {
    const std::string label = banList::label(listId);
    std::vector<std::string> lines;
    {
        // Admission tests wait for the copy only, not for the disk.
        BRQ_namespace::mutexLocker guard(state().lock);
        for (const banNode &n : state().entries)
            if (n.entry.sid == listId)
                lines.push_back(n.entry.ip + ";" + tosUnsignedLong(static_cast<unsigned>(n.entry.mask)) + ";" +
                                n.entry.comment);
    }
    listFile::replaceFile(fileName, lines, "[BAN] Could not open " + label + " ban file `" + fileName + "' for writing",
                          "[BAN] I/O error writing " + label + " ban file");
}

// A copy of the list's bans, as the step that makes them the list's bans again (after an edit failed).
// Requires: caller holds the file lock.
std::function<void()> keptCopy(int listId) {
    std::vector<banNode> before;
    {
        BRQ_namespace::mutexLocker guard(state().lock);
        for (const banNode &n : state().entries)
            if (n.entry.sid == listId)
                before.push_back(n);
    }
    return [before = std::move(before), listId] {
        BRQ_namespace::mutexLocker guard(state().lock);
        state().entries.remove_if([listId](const banNode &n) { return n.entry.sid == listId; });
        state().entries.insert(state().entries.end(), before.begin(), before.end());
    };
}

void swapInRead(banFileRead &read, int) { read.count = appendNew(read.bans); }

int reportLoad(const banFileRead &read, int listId) {
    BRQ_logger::logger::log(BRQ_logger::makeInfoMessage("[BAN] Banned " + tos(read.count) + " IP" +
                                                        (read.count == 1 ? "" : "'s") + " from " +
                                                        banList::label(listId) + " ban file"));
    return read.clean ? 1 : 0;
}

} // namespace

banList::preparedLoad banList::prepareLoad(const std::string &fileName, int listId) {
    return preparedLoad(listFile::prepare<banFileRead>(
        state().files, fileName, listId, [&](banFileRead &read) { return readBans(fileName, listId, read); }));
}

void banList::giveUpLoad(preparedLoad load) {
    listFile::giveUpPrepared<banFileRead>(state().files, std::move(load.m_read));
}

int banList::saveAtExit(const std::string &fileName, int listId) {
    return listFile::saveUnlessGivenUp(state().files, fileName, listId, [&] {
        return listFile::savedOrLoggedFailure([&] { saveFile(fileName, listId); });
    });
}

void banList::logFilesLeft() { listFile::logFilesLeft(state().files); }

int banList::commitLoad(preparedLoad load) {
    return listFile::commit<banFileRead>(state().files, std::move(load.m_read), &swapInRead, &reportLoad);
}

uint32_t banList::convertAddress(const std::string &text, std::string &resolved) {
    addressLookup::lookedUp answer = addressLookup::lookUp(text);
    resolved = std::move(answer.resolved);
    return answer.address;
}

bool banList::matches(uint32_t a, uint32_t b, unsigned mask) {
    const uint32_t m = 0xFFFFFF00u | (mask & 0xFFu);
    return (ntohl(a) & m) == (ntohl(b) & m);
}

std::string banList::label(int listId) { return listId == 0 ? std::string("global") : "sid=" + tos(listId); }

int banList::add(const std::string &address, unsigned mask, const std::string &comment, int listId) {
    // A text the list refuses anyway is not looked up.
    return add(safeAddressText(address) ? addressLookup::lookUp(address) : addressLookup::asGiven(address), mask,
               comment, listId);
}

int banList::add(const addressLookup::lookedUp &address, unsigned mask, const std::string &comment, int listId) {
    if (!safeAddressText(address.text) || !validAddress(address.address))
        throw std::runtime_error("[BAN] Invalid IP specified - `" + logSafe::text(address.text) + "'");
    if (mask > 255)
        throw std::runtime_error("[BAN] Invalid MASK specified - `" + tosUnsignedLong(mask) + "'");
    banNode n;
    n.address = address.address;
    n.entry.ip = address.text;
    n.entry.resolvedIp = address.resolved;
    n.entry.mask = static_cast<int>(mask);
    n.entry.comment = oneLine(comment);
    n.entry.sid = listId;
    BRQ_namespace::mutexLocker guard(state().lock);
    state().entries.push_back(std::move(n));
    return 1;
}

int banList::remove(const std::string &address, unsigned mask, int listId, bool anyAddress) {
    return removeWith(address, mask, listId, anyAddress, [&] { return addressLookup::lookUp(address); });
}

int banList::remove(const addressLookup::lookedUp &address, unsigned mask, int listId, bool anyAddress) {
    return removeWith(address.text, mask, listId, anyAddress, [&] { return address; });
}

int banList::removeList(int listId) {
    BRQ_namespace::mutexLocker order(state().files.fileLock); // after an edit in progress and its save, never amid them
    BRQ_namespace::mutexLocker guard(state().lock);
    const auto before = state().entries.size();
    state().entries.remove_if([listId](const banNode &n) { return n.entry.sid == listId; });
    return static_cast<int>(before - state().entries.size());
}

bool banList::find(const std::string &address, int listId) {
    if (listEmpty())
        return false;
    std::string resolved;
    const uint32_t a = convertAddress(address, resolved);
    BRQ_namespace::mutexLocker guard(state().lock);
    for (const banNode &n : state().entries)
        if (n.entry.sid == listId && matches(n.address, a, static_cast<unsigned>(n.entry.mask)))
            return true;
    return false;
}

bool banList::isBanned(const std::string &address, unsigned mask, int listId) {
    if (listEmpty())
        return false;
    return isBanned(addressLookup::lookUp(address), mask, listId);
}

bool banList::isBanned(const addressLookup::lookedUp &address, unsigned mask, int listId) {
    BRQ_namespace::mutexLocker guard(state().lock);
    return isBannedLocked(address.address, mask, listId);
}

void banList::getEntries(std::vector<banEntry> &out, int listId) {
    BRQ_namespace::mutexLocker guard(state().lock);
    for (const banNode &n : state().entries)
        if (n.entry.sid == listId)
            out.push_back(n.entry);
}

int banList::save(const std::string &fileName, int listId) {
    BRQ_namespace::mutexLocker order(state().files.fileLock);
    return listFile::savedOrLoggedFailure([&] { saveFile(fileName, listId); });
}

int banList::load(const std::string &fileName, int listId) { return listFile::loadAtOnce<banList>(fileName, listId); }

int banList::edit(int listId, const std::function<std::string()> &saveTo, const std::function<bool()> &change) {
    return listFile::edit(
        state().files, listId, saveTo, change, [listId] { return keptCopy(listId); },
        [listId](const std::string &fileName) { saveFile(fileName, listId); });
}

void banList::create() { state(); }

void banList::destroy() {
    listFile::forgetGivenUp(state().files);
    BRQ_namespace::mutexLocker guard(state().lock);
    state().entries.clear();
}
