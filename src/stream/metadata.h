#pragma once
// Titles in their two forms: the v1 text ("StreamTitle='...';StreamUrl='...';") and the v2 XML metadata document
// (root "metadata", one child element per item), the conversions between them and the readers of the XML form.
// Stateless: any thread may call any of these without locking.

#include <string>
#include <vector>

// A v2 title metadata document (UTF-8 XML text).
typedef std::string metadataDocument;

namespace metadata {

// Text a title document can hold: UTF-8 without the control bytes XML forbids (tab and line ends stay); any other
// bytes read as Latin-1. A title's URL or file name may come in any encoding, and one such byte would make the whole
// document unreadable.
std::string documentText(const std::string &text);

// The document for a v1 title and song URL (URL may be empty), reading the title through a file-name pattern.
// Falls back to a Latin-1 repair of the title, then to its base name; never fails.
metadataDocument fromV1Title(const std::string &title, const std::string &url, const std::string &pattern);

// "StreamTitle='" + artist " - " title + "';" and, with a URL element, "StreamUrl='" + URL + "';".
// Throws std::runtime_error with the parser's text when the document is not XML.
std::string toV1Title(const metadataDocument &doc);

// Artist and title joined by " - " (either alone without separator). Throws like toV1Title.
std::string toSongTitle(const metadataDocument &doc);

// Text of /metadata/<name> ("extension/soon" reaches nested elements); the default when the element is missing.
// Throws like toV1Title.
std::string getXMLValue(const std::string &name, const metadataDocument &doc, const std::string &defaultValue);

// Upcoming titles from the extension/title elements by their seq attribute: every title with seq above 1, or
// (firstOnly) the first element's text only when its seq is 2. The fallback only when there is no such element.
// Throws like toV1Title.
std::vector<std::string> get_nextSongs(const metadataDocument &doc, const std::vector<std::string> &fallback,
                                       bool firstOnly);

// The title read from a name with the pattern "%N" (Latin-1 repair as fromV1Title); the name itself when that
// fails. Never fails.
std::string fromFilename(const std::string &name);

// The song title join: artist, " - " when both are present, title.
std::string joinSongTitle(const std::string &artist, const std::string &title);

// "http://" put in front unless the URL begins with exactly that.
std::string withHttpScheme(const std::string &url);

} // namespace metadata

// Each byte taken as a Latin-1 code point, in UTF-8; control bytes other than tab, line feed and carriage return
// are dropped. Never fails.
std::string latin1ToUTF8(const std::string &text);
