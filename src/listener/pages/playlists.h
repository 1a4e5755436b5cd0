#pragma once
// The five playlist forms that point a player at a stream (PLS, M3U, ASX, QuickTime link, XSPF) and the host they
// name. Pure text builders; the front door gathers the values and checks admission.
// Stateless; safe on any thread.

#include <cstddef>
#include <string>
#include <vector>

namespace playlists {

enum class format { pls, m3u, asx, qtl, xspf };

// What a playlist names. host is already a safe host (see playlistHost); name, streamUrl and backups come from
// the source and the directory and are cleaned or escaped where they land.
struct target {
    std::size_t sid = 1;
    std::string name;
    std::string host;
    int port = 0;
    std::string path;                 // the stream path, "/" or "/stream/N/" or the configured one
    bool qxv = false;                 // the stream's content type is video/qxv: ";stream.qxv" is appended
    std::string streamUrl;            // the stream's own web address (XSPF info element)
    std::vector<std::string> backups; // the directory's backup servers, used only when the first is not empty
};

// The host a playlist names: the directory's public address for a public stream when it has one, else the
// request's Host (without its port), else the server's own public address; a candidate that is not a host name or
// address (with an optional port) is passed over.
std::string playlistHost(bool streamPublic, const std::string &directoryAddress, const std::string &requestHost,
                         const std::string &serverAddress);

// The body of the playlist.
std::string body(format f, const target &t);

// The whole answer: the form's head, the body (compressed when gzipAccepted and smaller) and its length.
std::string answer(format f, const target &t, bool gzipAccepted);

} // namespace playlists
