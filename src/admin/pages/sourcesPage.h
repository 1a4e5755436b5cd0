#pragma once
// The "Server Source Login Details" page: for every configured stream what a source program needs to connect, an
// example block for cv_trans and the stream's playlist, history and statistics addresses; a last box for all other
// streams when the server takes unconfigured ones.
// The addresses that carry a password are shown as copyable text, never as links, so the password stays out of
// browser histories, proxy logs and Referer headers.
// Thread-safety: reads the configuration and the relay states through their locked accessors; no state.

#include <string>

namespace sourcesPage {

// The host as the page may use it: the Host header's name when it is made of host-name characters only (letters,
// digits, "-", "."), else empty (the page then shows its placeholder).
std::string safeHostName(const std::string &host);

// The page body (frame to scripts) for the host name the browser used (already cut before its port).
std::string body(const std::string &hostName);

} // namespace sourcesPage
