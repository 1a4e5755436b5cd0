#pragma once
// Pieces every HTML page of the server shares: the product's addresses, the banner, the stream navigation row
// and the readable name of a content type. The administration's pages may use them too.
// Stateless; safe on any thread.

#include <cstddef>
#include <string>

namespace pageParts {

// Fixed addresses of the build.
extern const char productSite[];
extern const char helpForum[];
extern const char documentationWiki[];
extern const char directoryStationPages[]; // station pages are "Internet-Radio/" + the URL-encoded name
extern const char icqContactService[];     // "scripts/contact.dll?msgto=" + the URL-encoded number

// "Corvalune Server v" + version + "/armv6(rpi)".
std::string serverVersionText();

// The document type, head (title "Corvalune Server", the style sheet) and the banner table's first two rows
// for the page title ("Stream Status", "Recently Played", "Stream Summary"). The table stays open.
std::string pageBanner(const std::string &title);

// The navigation row of stream sid, which closes the banner table. historyShown: the stream keeps a song history;
// listenAllowed: the requester may have the stream (its playlist link is shown).
std::string streamNavBar(std::size_t sid, bool historyShown, bool listenAllowed);

// "MP3", "HE-AAC", "OGG Vorbis", "QXV", or the content type itself (escaped; "unknown" when empty).
std::string formatName(const std::string &contentType);

} // namespace pageParts
