#pragma once
// The machine-readable answers about what a stream plays: the song history as XML and JSON, the coming titles as
// XML and JSON, the current or next title as plain text, the album art, and the two Flash files (the player and
// the cross-domain policy). Each function returns the whole answer; hiding is decided by the caller.
// Reads the stream registry and the configuration through their own locks.

#include <cstddef>
#include <string>

namespace songFeeds {

// listed: the requester is authorised or admitted for the stream; otherwise the history is sent empty.
std::string playedXML(std::size_t sid, bool listed, bool gzipAccepted);
// callback: the "callback" query value; only a plain script name wraps the array.
std::string playedJSON(std::size_t sid, bool listed, const std::string &callback, bool gzipAccepted);

std::string nextSongsXML(std::size_t sid, bool gzipAccepted);
std::string nextSongsJSON(std::size_t sid, const std::string &callback, bool gzipAccepted);

// next: the coming title instead of the current one.
std::string currentSong(std::size_t sid, bool next, bool gzipAccepted);

// playing: the art of the playing title instead of the stream's own.
std::string streamArt(std::size_t sid, bool playing);

// The Flash player file, or the not-found answer when there is none.
std::string flashPlayer(bool gzipAccepted);
std::string crossDomainPolicy(bool gzipAccepted);

// The Content-Type of an art type code: 0 image/jpeg, 1 image/png, 2 image/bmp, 3 image/gif; "" for any other.
std::string artContentType(int code);

} // namespace songFeeds
