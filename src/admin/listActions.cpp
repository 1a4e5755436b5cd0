/*
 * Carries out an administrator's kicks and list edits and works out which page to go back to. The
 * kicks call the stream and statistics code directly, while the four list edits share one path:
 * pick the list id, look the address up, change and save the list inside edit, then log the
 * result. Each hands edit two callbacks, one naming the save file and one making the change and
 * telling whether anything changed. Success is logged only after edit returns, once the save
 * result is known.
 */
#include "admin/listActions.h"

#include <cstdlib>
#include <exception>
#include <vector>

#include "access/addressLookup.h"
#include "access/banList.h"
#include "access/ripList.h"
#include "admin/pages/listPages.h"
#include "config/config.h"
#include "runtime/logger.h"
#include "stream/stats.h"
#include "stream/streamData.h"
#include "util/logSafeText.h"
#include "util/stringUtil.h"

namespace listActions {

namespace {

void info(const std::string &text) { BRQ_logger::logger::log(BRQ_logger::makeInfoMessage(text)); }
void error(const std::string &text) { BRQ_logger::logger::log(BRQ_logger::makeErrorMessage(text)); }

std::string sidText(std::size_t sid) { return std::to_string(sid); }

// The same rule as the list pages, so a page shows what its links change.
int banListId(std::size_t sid) { return listPages::banListId(static_cast<listPages::streamID_t>(sid)); }
int ripListId(std::size_t sid) { return listPages::ripListId(static_cast<listPages::streamID_t>(sid)); }

// List id 0 is the global list and any other id is one stream's own, so 0 gives "global" and 3
// gives "sid=3".
std::string scope(int listId) { return listId == 0 ? "global" : "sid=" + std::to_string(listId); }

// The file an edit of the list saves to; empty when the edits stay in memory.
std::string banSaveFile(int listId) {
    if (!gConfig.savebanlistonexit())
        return std::string();
    return listId == 0 ? gConfig.banfile() : gConfig.streambanfile(listId);
}

// Follows its own save option, so reserved entries can stay in memory while bans are written to a
// file, or the reverse.
std::string ripSaveFile(int listId) {
    if (!gConfig.saveriplistonexit())
        return std::string();
    return listId == 0 ? gConfig.ripfile() : gConfig.streamripfile(listId);
}

// Only these two exact referers lead back to sid 0; any other, an empty one included, leads to the
// stream's own page.
std::string kickTarget(std::size_t sid, const std::string &referer) {
    return referer == "admin.cgi" || referer == "admin.cgi?sid=0" ? "/admin.cgi?sid=0"
                                                                  : "/admin.cgi?sid=" + sidText(sid);
}

// After a normal run back to the stream page when it asked, else to the list page; after a failure back to the
// list page when it asked, else to the stream page.
std::string listTarget(std::size_t sid, const std::string &referer, const std::string &listMode, bool failed) {
    const std::string stream = "/admin.cgi?sid=" + sidText(sid);
    const std::string list = stream + listMode;
    // The referer has no leading slash, so substr(1) drops it from the target before comparing.
    // For sid 2 and viewban, a failed edit returns to the list only when the referer is exactly
    // "admin.cgi?sid=2&mode=viewban".
    if (failed)
        return referer == list.substr(1) ? list : stream;
    return referer == stream.substr(1) ? stream : list;
}

void kickItems(std::size_t sid, const std::string &kickList) {
    for (const std::string &item : stringUtil::tokenize(kickList, ',')) {
        // Without this skip, strtol would turn the empty item in "5,,7" into listener id 0.
        if (item.empty())
            continue;
        if (item.find('.') != std::string::npos)
            stats::kickClientByHost(sid, item);
        else
            stats::kickClientById(sid, static_cast<uint32_t>(std::strtol(item.c_str(), nullptr, 10)));
    }
}

// Runs the guarded steps of a list edit (false after a failure they logged); a failure is logged and reported.
template <typename Steps> bool guarded(Steps steps) {
    // Exceptions derived from std::exception end here, so a throwing lookup or save becomes a
    // false result and the caller can still build its redirect.
    try {
        return steps();
    } catch (const std::exception &e) {
        error(e.what());
        return false;
    }
}

} // namespace

std::string kickSource(std::size_t sid, const std::string &referer) {
    streamData::killSource(sid);
    return kickTarget(sid, referer);
}

std::string kickListeners(std::size_t sid, const std::string &referer, const std::string &kickList) {
    if (kickList == "all")
        stats::kickAllClients(sid);
    else
        kickItems(sid, kickList);
    return kickTarget(sid, referer);
}

std::string addBan(std::size_t sid, const std::string &address, unsigned mask, const std::string &referer,
                   const std::string &kickList) {
    const bool ok = guarded([&] {
        const int id = banListId(sid);
        const addressLookup::lookedUp target = addressLookup::lookUp(address); // before the list's locks
        bool added = false;
        const int saved = banList::edit(
            id, [id] { return banSaveFile(id); },
            [&] {
                // The test runs inside edit, under the list's file lock, so no other edit can slip
                // the same entry in between the check and the add. Returning false tells edit that
                // nothing changed.
                if (banList::isBanned(target, mask, id)) {
                    info("[BAN] `" + logSafe::text(address) + "' already in the " + scope(id) + " ban list");
                    return false;
                }
                added = banList::add(target, mask, "", id) != 0;
                return added;
            });
        // The save result alone cannot tell a new ban from a duplicate, so added is checked as
        // well.
        if (saved != 0 && added)
            info("[BAN] Added `" + address + "/" + std::to_string(mask) + "' to " + scope(id) + " ban list");
        return saved != 0;
    });
    kickItems(sid, kickList); // the stream page's ban links disconnect the listener too
    return listTarget(sid, referer, "&mode=viewban", !ok);
}

std::string removeBan(std::size_t sid, const std::string &address, unsigned mask, const std::string &referer) {
    const bool ok = guarded([&] {
        const int id = banListId(sid);
        const addressLookup::lookedUp target = addressLookup::lookUp(address); // before the list's locks
        bool removed = false;
        const int saved = banList::edit(
            id, [id] { return banSaveFile(id); },
            [&] {
                // A removal that finds nothing leaves removed false, which also skips the success
                // message below.
                removed = banList::remove(target, mask, id, false) != 0;
                if (!removed)
                    info("[BAN] Unable to remove `" + logSafe::text(address) + "' from " + scope(id) + " ban list");
                return removed;
            });
        if (saved != 0 && removed)
            info("[BAN] Removed `" + address + "/" + std::to_string(mask) + "' from " + scope(id) + " ban list");
        return saved != 0;
    });
    return listTarget(sid, referer, "&mode=viewban", !ok);
}

std::string addReserved(std::size_t sid, const std::string &entry, const std::string &rawEntry,
                        const std::string &referer) {
    const bool ok = guarded([&] {
        const int id = ripListId(sid);
        // Both forms before the list's locks.
        const addressLookup::lookedUp target = addressLookup::lookUp(entry), raw = addressLookup::lookUp(rawEntry);
        // Holds the form that really went into the list, entry or rawEntry, and stays empty when
        // neither did, so it doubles as the changed flag.
        std::string added;
        const int saved = ripList::edit(
            id, [id] { return ripSaveFile(id); },
            [&] {
                if (ripList::find(entry, id)) {
                    info("[RIP] `" + logSafe::text(entry) + "' already in the " + scope(id) + " rip list");
                    return false;
                }
                // Quiet only while the raw form may still be tried: a refused entry is a failure, never a silent
                // success.
                if (ripList::add(target, id, !rawEntry.empty()) != 0)
                    added = entry;
                else if (!rawEntry.empty() && ripList::add(raw, id, false) != 0)
                    added = rawEntry;
                return !added.empty();
            });
        if (saved != 0 && !added.empty()) {
            info("[RIP] Added `" + added + "' to " + scope(id) + " rip list");
            // The status update uses the stored form, and the list id rather than the sid, so an
            // edit of the global list passes 0.
            stats::updateReservedStatus(static_cast<streamData::streamID_t>(id), added, true);
        }
        return saved != 0;
    });
    return listTarget(sid, referer, "&mode=viewrip", !ok);
}

std::string removeReserved(std::size_t sid, const std::string &entry, const std::string &rawEntry,
                           const std::string &referer) {
    const bool ok = guarded([&] {
        const int id = ripListId(sid);
        // Both forms before the list's locks.
        const addressLookup::lookedUp target = addressLookup::lookUp(entry), raw = addressLookup::lookUp(rawEntry);
        std::string removed;
        const int saved = ripList::edit(
            id, [id] { return ripSaveFile(id); },
            [&] {
                // At most one form goes per call: the raw form is tried only when removing entry
                // found nothing. If both are listed, the raw one stays.
                if (ripList::remove(target, id, false) != 0)
                    removed = entry;
                else if (!rawEntry.empty() && ripList::remove(raw, id, false) != 0)
                    removed = rawEntry;
                if (removed.empty())
                    info("[RIP] Unable to remove `" + logSafe::text(entry) + "' from " + scope(id) + " rip list");
                return !removed.empty();
            });
        if (saved != 0 && !removed.empty()) {
            info("[RIP] Removed `" + removed + "' from " + scope(id) + " rip list");
            // Passes the form that was removed, which may be the raw one, so the status change
            // matches the entry that left the list.
            stats::updateReservedStatus(static_cast<streamData::streamID_t>(id), removed, false);
        }
        return saved != 0;
    });
    return listTarget(sid, referer, "&mode=viewrip", !ok);
}

} // namespace listActions
