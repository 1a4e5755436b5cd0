#pragma once
// The text rules of title updates ("updinfo"): the values an encoder sends arrive as UTF-8 whether they were sent
// in UTF-8 or Latin-1, and a song that carries an XML document takes the XML path; and the updates themselves,
// applied to the stream, with a result that the administration answers.
// Thread-safety: no shared state of its own; the stream is reached through the registry.

#include <cstddef>
#include <string>

namespace titleUpdate {

// Valid UTF-8 is kept as it is, any other text is read as Latin-1 and written as UTF-8; either way without
// control characters other than tab, line feed and return.
std::string normalise(const std::string &text);
// Whether the normalised song is an XML metadata document ("<?xml " anywhere).
bool isXmlTitle(const std::string &song);
// The agent stored for a source that announces itself only through title updates.
std::string sourceAgent(const std::string &userAgentHeader);

enum class outcome {
    applied,        // answered with the title-updated response
    nothingToApply, // no song, URL or DJ: closed without an answer
    noStream,       // logged; closed without an answer
};
// Sets the title, song URL and DJ of stream sid (values already normalised) and the agent of its source.
outcome applyTitle(std::size_t sid, const std::string &song, const std::string &url, const std::string &dj,
                   const std::string &userAgentHeader);
// Adds an XML metadata document as the stream's v2 metadata.
outcome applyXmlTitle(std::size_t sid, const std::string &document, const std::string &userAgentHeader);

} // namespace titleUpdate
