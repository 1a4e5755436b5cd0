#pragma once

// The reserved listener addresses: one process-wide list holding the entries of the global list (list id 0) and of
// every stream that keeps a reserved-IP file of its own (list id = stream id). Each list persists in its own file,
// one address or host name per line. Matching compares texts, never numbers, and never resolves a client text.
//
// Thread-safety: every operation takes the list's mutex (non-recursive) and releases it before it returns; the
// logger's lock is the only lock taken inside it. Name lookups of host-name entries run outside the mutex. A second
// mutex, the file lock, is taken before it by a load's commit, save, edit and removeList: with the loads in progress
// that edits wait for, it orders the reading and writing of the files with the edits, so a reload never drops an edit
// nor a save writes an older list over a newer one. No look-up runs under either lock: an edit looks its texts up
// before it (the forms taking addressLookup::lookedUp never look up), a load reads and looks up its file before its
// commit.

#include "access/addressLookup.h"
#include "access/listFile.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

class ripList {
public:
    // One reserved address as getList copies it out.
    struct ripEntry {
        std::string ip;         // as given: dotted IPv4 text or a host name
        std::string resolvedIp; // dotted address a host name resolved to; empty for a dotted ip
        int sid = 0;            // list id: 0 global, else the stream id
    };

    // Appends one reserved address; returns 1. An address that neither is a dotted address nor resolves, is 0.0.0.0
    // or 255.255.255.255, or holds a control byte returns 0 with silent, and otherwise throws std::runtime_error
    // "[RIP] Invalid IP specified - `" + address + "'". No duplicate check (ask find).
    static int add(const std::string &address, int listId, bool silent);
    // The same with the address looked up already; no look-up.
    static int add(const addressLookup::lookedUp &address, int listId, bool silent);

    // Removes the first entry of the list whose ip or resolvedIp is the text, or with anyAddress the first entry of
    // the list. When nothing matched, tries once more with the text resolved. 1 when an entry went, else 0.
    static int remove(const std::string &address, int listId, bool anyAddress);
    // The same with the address looked up already; the second try takes addressLookup::otherForm. No look-up.
    static int remove(const addressLookup::lookedUp &address, int listId, bool anyAddress);

    // Removes every entry of the list, after an edit in progress and its save; returns how many. (A stream whose
    // reserved file went away loses its list.)
    static int removeList(int listId);

    // Whether the client text equals the ip or resolvedIp of an entry of the list.
    static bool find(const std::string &address, int listId);

    // Appends copies of the list's entries in list order; out is not cleared first.
    static void getList(std::vector<ripEntry> &out, int listId);

    // Writes the list's file through a temporary file renamed over it, so a failed save leaves the old file whole;
    // an empty list removes the file. 1 on success, 0 after the failure was logged as an error.
    static int save(const std::string &fileName, int listId);

    // Replaces the list's entries by the file's. 1 after reading the file; 0 when it could not be opened (nothing
    // logged, list unchanged) or a failure was logged (a file that cannot be read: "[RIP] Could not read " + label +
    // " rip file `" + name + "'", list unchanged).
    static int load(const std::string &fileName, int listId);

    // A load in two steps, so that a reload reads and looks up the file before it locks the configuration:
    // prepareLoad reads the file and looks its names up holding no lock; commitLoad swaps the entries in under the
    // file lock and logs what load logs; its result is load's. Edits of the list wait from the preparing to the
    // commit; a prepared load dropped uncommitted changes and logs nothing.
    using preparedLoad = listFile::preparedLoad<ripList>;
    static preparedLoad prepareLoad(const std::string &fileName, int listId);
    static int commitLoad(preparedLoad load);
    // Drops a prepared load because the server stops: the list stays as it was, the notes of its reading are posted,
    // and the file, which may hold what the operator wrote since the list was read, is left as it is: saveAtExit
    // does not write it and an edit saving there is refused. (A load whose name look-up was given up is such a
    // load too, whether committed or dropped.)
    static void giveUpLoad(preparedLoad load);
    // The shutdown's save: as save, unless a load of that file into the list was given up (1 then, nothing written).
    static int saveAtExit(const std::string &fileName, int listId);
    // One WARN line per file left so: "[RIP] `" + name + "' left as it is: its load was given up as the server
    // stopped".
    static void logFilesLeft();

    // An edit that a reload cannot lose: runs change (find and the looked-up forms of add and remove on list listId,
    // never load, save or edit; it returns whether it changed the list) and, when it changed the list and fileName() is
    // not empty, saves the list there, while loads, saves and other edits wait. When change throws (the exception
    // passes on) or the save fails (logged, result 0), the list is put back as it was, so memory and the file agree. 1
    // otherwise.
    // fileName is asked for once any load of the list in progress has been swapped in, as a reload may have moved
    // the list to another file meanwhile.
    static int edit(int listId, const std::function<std::string()> &fileName, const std::function<bool()> &change);

    // Build and free the instance's state (built on first use; destroy frees every entry).
    static void create();
    static void destroy();

    // "global" for list id 0, else "sid=" + id.
    static std::string label(int listId);
};
