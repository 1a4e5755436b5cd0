#pragma once

// The bans of the server: one process-wide list holding the entries of the global list (list id 0) and of every
// stream that keeps a ban file of its own (list id = stream id). Each list persists in its own ban file, one ban per
// line: address, mask and comment separated by ";".
//
// Thread-safety: every operation takes the list's mutex (non-recursive) and releases it before it returns; the
// logger's lock is the only lock taken inside it. Name lookups (host-name bans, a client text that is not a dotted
// address) run outside the mutex, so admission tests never wait for the resolver. A second mutex, the file lock, is
// taken before it by a load's commit, save, edit and removeList: with the loads in progress that edits wait for, it
// orders the reading and writing of the files with the edits, so a load never brings back a lifted ban nor a save
// writes an older list over a newer one. No look-up runs under either lock: an edit looks its texts up before it
// (the forms taking addressLookup::lookedUp never look up), a load reads and looks up its file before its commit.

#include "access/addressLookup.h"
#include "access/listFile.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class banList {
public:
    // One ban as getEntries copies it out.
    struct banEntry {
        std::string ip;         // as given: dotted IPv4 text or a host name
        int mask = 255;         // applied to the last octet; 255 one address, 0 the whole x.y.z.0/24
        std::string comment;    // may hold ";"; never CR or LF
        std::string resolvedIp; // dotted address a host name resolved to; empty for a dotted ip
        int sid = 0;            // list id: 0 global, else the stream id
    };

    // Appends one ban; returns 1. CR and LF in the comment become blanks, so a ban stays one line of its file.
    // Throws std::runtime_error "[BAN] Invalid IP specified - `" + address + "'" for an address that neither is a
    // dotted address nor resolves, is 0.0.0.0 or 255.255.255.255, or holds a control byte or ";"; then
    // "[BAN] Invalid MASK specified - `" + mask + "'" for a mask above 255. No duplicate check (ask isBanned).
    static int add(const std::string &address, unsigned mask, const std::string &comment, int listId);
    // The same with the address looked up already; no look-up.
    static int add(const addressLookup::lookedUp &address, unsigned mask, const std::string &comment, int listId);

    // Removes the first entry of the list matching the text (its ip or resolvedIp) and the mask, or with anyAddress
    // the first entry of the list whatever it holds. When nothing matched, tries once more with the text resolved.
    // 1 when an entry went, else 0.
    static int remove(const std::string &address, unsigned mask, int listId, bool anyAddress);
    // The same with the address looked up already; the second try takes addressLookup::otherForm. No look-up.
    static int remove(const addressLookup::lookedUp &address, unsigned mask, int listId, bool anyAddress);

    // Removes every entry of the list, after an edit in progress and its save; returns how many. (A stream whose ban
    // file went away loses its whole list.)
    static int removeList(int listId);

    // Admission test: whether an entry of the list covers the client address under that entry's own mask.
    static bool find(const std::string &address, int listId);

    // Whether this exact ban (same mask, compared under it) is already in the list.
    static bool isBanned(const std::string &address, unsigned mask, int listId);
    // The same with the address looked up already; no look-up.
    static bool isBanned(const addressLookup::lookedUp &address, unsigned mask, int listId);

    // Appends copies of the list's entries in list order; out is not cleared first.
    static void getEntries(std::vector<banEntry> &out, int listId);

    // Writes the list's file through a temporary file renamed over it, so a failed save leaves the old file whole;
    // an empty list removes the file. 1 on success, 0 after the failure was logged as an error.
    static int save(const std::string &fileName, int listId);

    // Adds the file's bans to the list (entries already held stay; lines equal to them are skipped). Blank lines
    // are skipped; a malformed line is logged and the next line read. 1 when the whole file was read cleanly, 0 when
    // it could not be opened (nothing logged) or a failure was logged (a file that cannot be read: "[BAN] Could not
    // read " + label + " ban file `" + name + "'", nothing added).
    static int load(const std::string &fileName, int listId);

    // A load in two steps, so that a reload reads and looks up the file before it locks the configuration:
    // prepareLoad reads the file and looks its names up holding no lock; commitLoad adds the bans under the file
    // lock and logs what load logs; its result is load's. Edits of the list wait from the preparing to the commit;
    // a prepared load dropped uncommitted changes and logs nothing.
    using preparedLoad = listFile::preparedLoad<banList>;
    static preparedLoad prepareLoad(const std::string &fileName, int listId);
    static int commitLoad(preparedLoad load);
    // Drops a prepared load because the server stops: the list stays as it was, the notes of its reading are posted,
    // and the file, which may hold what the operator wrote since the list was read, is left as it is: saveAtExit
    // does not write it and an edit saving there is refused. (A load whose name look-up was given up is such a
    // load too, whether committed or dropped.)
    static void giveUpLoad(preparedLoad load);
    // The shutdown's save: as save, unless a load of that file into the list was given up (1 then, nothing written).
    static int saveAtExit(const std::string &fileName, int listId);
    // One WARN line per file left so: "[BAN] `" + name + "' left as it is: its load was given up as the server
    // stopped".
    static void logFilesLeft();

    // An edit that a load cannot undo: runs change (calls of the looked-up forms of add, remove and isBanned on list
    // listId, never load, save or edit; it returns whether it changed the list) and, when it changed the list and
    // fileName() is not empty, saves the list there, while loads, saves and other edits wait. When change throws
    // (the exception passes on) or the save fails (logged, result 0), the list is put back as it was, so memory and the
    // file agree. 1 otherwise.
    // fileName is asked for once any load of the list in progress has been swapped in, as a reload may have moved
    // the list to another file meanwhile.
    static int edit(int listId, const std::function<std::string()> &fileName, const std::function<bool()> &change);

    // Build and free the instance's state. The state is built on first use, so create is only a warm-up; destroy
    // frees every entry.
    static void create();
    static void destroy();

    // "global" for list id 0, else "sid=" + id.
    static std::string label(int listId);

    // The address of a text as the list compares it (network byte order, inet_addr style): a dotted address as is,
    // else the first address it resolves to, else 255.255.255.255. resolved receives the dotted text of a resolved
    // name (empty otherwise).
    static uint32_t convertAddress(const std::string &text, std::string &resolved);

    // Whether the two addresses (network byte order) match under mask: first three octets equal, last under mask.
    static bool matches(uint32_t a, uint32_t b, unsigned mask);
};
