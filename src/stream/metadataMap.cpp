/*
 * Renders a title's typed items as XML and looks single ones up. Each stored value forwards to the
 * free functions here, picked by overload on its type, so the map handles plain and user-defined
 * text through one interface.
 */
#include "stream/metadataMap.h"

#include <cstdlib>

#include "util/uniString.h"

namespace metadata {

std::string metaValueText(const std::string &text) { return text; }

std::string metaValueXML(const std::string &key, const std::string &text) {
    return "<" + key + ">" + uniString::utf8(text).escapeXML() + "</" + key + ">";
}

bool metaValueUserText(const std::string &, std::string &, std::string &) { return false; }

std::string metaValueText(const userText &t) { return t.value; }

std::string metaValueXML(const std::string &key, const userText &t) {
    // The leading space belongs to the attribute, so an empty description leaves a plain "<TXXX>"
    // tag.
    const std::string id = t.description.empty() ? "" : " id=\"" + uniString::utf8(t.description).escapeXML() + "\"";
    return "<" + key + id + ">" + uniString::utf8(t.value).escapeXML() + "</" + key + ">";
}

bool metaValueUserText(const userText &t, std::string &description, std::string &value) {
    description = t.description;
    value = t.value;
    return true;
}

void metadataMap::addShared(const std::string &key, std::shared_ptr<const metaValue_base> value) {
    if (value)
        m_values.emplace(key, std::move(value));
}

std::string metadataMap::text(const std::string &key) const {
    auto it = m_values.find(key);
    return it == m_values.end() ? std::string() : it->second->toString();
}

double metadataMap::trackReplayGain() const {
    auto range = m_values.equal_range("TXXX");
    for (auto it = range.first; it != range.second; ++it) {
        std::string description, value;
        if (it->second->asUserText(description, value) &&
            (description == "replaygain_track_gain" || description == "REPLAYGAIN_TRACK_GAIN"))
            return std::strtod(value.c_str(), nullptr);
    }
    return 0;
}

metadataDocument metadataMap::toDocument() const {
    metadataDocument doc = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><metadata>";
    for (const auto &entry : m_values)
        doc += entry.second->toXML(entry.first);
    return doc + "</metadata>";
}

} // namespace metadata
