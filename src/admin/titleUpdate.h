#pragma once
// The text rules of title updates ("updinfo"): the values an encoder sends arrive as UTF-8 whether they were sent
// in UTF-8 or Latin-1, and a song that carries an XML document takes the XML path. The update states themselves are
// members of protocol_admincgi (defined in titleUpdate.cpp).
// Thread-safety: no shared state.

#include <string>

namespace titleUpdate {

// Valid UTF-8 is reduced to one byte per character (its low byte), other text taken byte for byte; the result
// is read as Latin-1 and written as UTF-8 without control characters other than tab, line feed and return.
std::string normalise(const std::string &text);
// Whether the normalised song is an XML metadata document ("<?xml " anywhere).
bool isXmlTitle(const std::string &song);
// The agent stored for a source that announces itself only through title updates.
std::string sourceAgent(const std::string &userAgentHeader);

} // namespace titleUpdate
