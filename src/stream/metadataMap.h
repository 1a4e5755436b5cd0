#pragma once
// A title's items as typed values keyed by their ID3v2 frame name (TIT2, TPE1, TXXX...), rendered as a v2 metadata
// document. Values are shared and immutable, so copies of a map are cheap and safe to hand to other threads.
// A value type T joins by providing, findable for T, metaValueText(const T &), metaValueXML(const std::string &key,
// const T &) and metaValueUserText(const T &, std::string &description, std::string &value).

#include <map>
#include <memory>
#include <string>

#include "stream/metadata.h"

namespace metadata {

// A plain text item: "<key>escaped text</key>".
std::string metaValueText(const std::string &text);
std::string metaValueXML(const std::string &key, const std::string &text);
bool metaValueUserText(const std::string &text, std::string &description, std::string &value);

// A user-defined text frame (key TXXX): a description and a value.
struct userText {
    std::string description;
    std::string value;
};
std::string metaValueText(const userText &t);
// "<key id="description">value</key>", the attribute only when the description is not empty.
std::string metaValueXML(const std::string &key, const userText &t);
bool metaValueUserText(const userText &t, std::string &description, std::string &value);

class metaValue_base {
public:
    virtual ~metaValue_base() = default;
    // The text that stands for the value.
    virtual std::string toString() const = 0;
    // The value as an element named by its key.
    virtual std::string toXML(const std::string &key) const = 0;
    // True, with its two texts, when the value is a user-defined text frame.
    virtual bool asUserText(std::string &description, std::string &value) const = 0;
};

template <class T> class metaValue : public metaValue_base {
public:
    explicit metaValue(const T &value) : m_value(value) {}
    const T &value() const { return m_value; }
    std::string toString() const override { return metaValueText(m_value); }
    std::string toXML(const std::string &key) const override { return metaValueXML(key, m_value); }
    bool asUserText(std::string &description, std::string &value) const override {
        return metaValueUserText(m_value, description, value);
    }

private:
    const T m_value;
};

// Several values may share a key (user-defined frames); lookups take the first one added.
class metadataMap {
public:
    void addShared(const std::string &key, std::shared_ptr<const metaValue_base> value);
    template <class T> void add(const std::string &key, const T &value) {
        addShared(key, std::make_shared<const metaValue<T>>(value));
    }
    // The text of the first value under the key; empty when there is none.
    std::string text(const std::string &key) const;
    bool lacksTitle() const { return m_values.find("TIT2") == m_values.end(); }
    bool empty() const { return m_values.empty(); }
    void clear() { m_values.clear(); }
    // The value of the first user-defined text frame described as the track replay gain; 0 when there is none.
    double trackReplayGain() const;
    // The declaration, "<metadata>", each value's element in key order, "</metadata>".
    metadataDocument toDocument() const;

private:
    std::multimap<std::string, std::shared_ptr<const metaValue_base>> m_values;
};

} // namespace metadata
