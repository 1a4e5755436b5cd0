#pragma once
// The administration's actions on who feeds or hears a stream: kicking the source or listeners, and editing the
// ban and reserved-IP lists (saved to their files when the save options allow). Each returns the redirect target
// the request answers with. referer: the request's Referer cut to its last "admin.cgi".
// The list edits may resolve host names, so the engine runs them on a background task; the kicks only mark.
// Thread-safety: every list, statistics and registry call takes its owner's lock; a list edit and its save run
// under the list's file lock (banList::edit, ripList::edit), so a reload of the list never drops them. An edit looks
// its texts up before it takes that lock, so a slow name server never holds up a reload waiting for it.

#include <cstddef>
#include <string>

namespace listActions {

std::string kickSource(std::size_t sid, const std::string &referer);
// kickList: "all", or items separated by ","; an item with "." is an address, any other a listener id.
std::string kickListeners(std::size_t sid, const std::string &referer, const std::string &kickList);
// kickList (the request's "kickdst", may be empty) is kicked whether or not the ban succeeded.
std::string addBan(std::size_t sid, const std::string &address, unsigned mask, const std::string &referer,
                   const std::string &kickList);
std::string removeBan(std::size_t sid, const std::string &address, unsigned mask, const std::string &referer);
// rawEntry: the listener's dotted address when entry is its host name (may be empty).
std::string addReserved(std::size_t sid, const std::string &entry, const std::string &rawEntry,
                        const std::string &referer);
std::string removeReserved(std::size_t sid, const std::string &entry, const std::string &rawEntry,
                           const std::string &referer);

} // namespace listActions
