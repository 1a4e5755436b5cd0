#pragma once
// The small text pieces every administration feed is written with: the XML declaration, elements, compact JSON
// objects and arrays, and the response heads. Values handed in are escaped here (text) or written as given
// (numbers and ready-made JSON).
// Thread-safety: no shared state.

#include <string>

namespace feedText {

extern const char xmlDeclaration[]; // version 1.0, UTF-8, standalone, one blank before "?>"
extern const char xmlHead[];        // status line and Content-Type of the XML feeds
extern const char jsonHead[];       // status line and Content-Type of the JSON feeds

// <name>escaped text</name>
std::string xmlText(const std::string &name, const std::string &text);
// <name>value</name> with the value written as it stands (numbers, nested elements).
std::string xmlRaw(const std::string &name, const std::string &value);

// A JSON string literal of the escaped text.
std::string jsonString(const std::string &text);

// Members of one compact JSON object, in the order they are added.
class jsonObject {
public:
    jsonObject &text(const std::string &key, const std::string &value); // a JSON string
    jsonObject &raw(const std::string &key, const std::string &json);   // a number, object or array as given
    bool empty() const { return m_members.empty(); }
    std::string str() const { return "{" + m_members + "}"; }

private:
    void key(const std::string &name);
    std::string m_members;
};

// Elements of one compact JSON array.
class jsonArray {
public:
    jsonArray &add(const std::string &json);
    std::string str() const { return "[" + m_items + "]"; }

private:
    std::string m_items;
};

} // namespace feedText
