/*
 * Assembles XML and JSON by joining strings. The object and array classes hold only the inner
 * text, and str() adds the brackets around it.
 */
#include "admin/feeds/feedText.h"

#include "util/jsonText.h"
#include "util/xmlTree.h"

namespace feedText {

const char xmlDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>";
// Both heads stop after a header line, because adminResponse::frame() still adds headers and the
// empty line.
const char xmlHead[] = "HTTP/1.1 200 OK\r\nContent-Type:text/xml\r\n";
const char jsonHead[] = "HTTP/1.1 200 OK\r\nContent-Type:application/json;charset=utf-8\r\n";

std::string xmlText(const std::string &name, const std::string &text) { return xmlRaw(name, escapeXML(text)); }

std::string xmlRaw(const std::string &name, const std::string &value) {
    return "<" + name + ">" + value + "</" + name + ">";
}

std::string jsonString(const std::string &text) { return "\"" + escapeJSON(text) + "\""; }

void jsonObject::key(const std::string &name) {
    // The text gathered so far tells whether a comma is due. A repeated name is not noticed and
    // appears twice.
    if (!m_members.empty())
        m_members += ",";
    m_members += jsonString(name) + ":";
}

jsonObject &jsonObject::text(const std::string &name, const std::string &value) {
    key(name);
    m_members += jsonString(value);
    return *this;
}

jsonObject &jsonObject::raw(const std::string &name, const std::string &json) {
    key(name);
    m_members += json;
    return *this;
}

jsonArray &jsonArray::add(const std::string &json) {
    // Adding "1" and then "2" gives "1,2".
    if (!m_items.empty())
        m_items += ",";
    m_items += json;
    return *this;
}

} // namespace feedText
