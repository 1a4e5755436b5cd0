#pragma once
// XML documents parsed in one call (expat) into a tree of xmlNode, queried by slash-separated paths such as
// "/yp/resp/status/statuscode"; plus the program-wide XML escaping of 8-bit text.
// Ownership: a parse hands the root to the caller; a node owns its children and deleting it deletes its subtree.
// A tree has no locks: one thread at a time.

#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

class xmlNode {
public:
    typedef std::pair<std::string, std::string> attributePair;
    typedef std::list<attributePair> attributeList;
    typedef std::list<std::unique_ptr<xmlNode>> childList;
    typedef std::vector<const xmlNode *> nodeList; // non-owning

    explicit xmlNode(const std::string &name, bool preserve = false);
    ~xmlNode();
    xmlNode(const xmlNode &) = delete;
    xmlNode &operator=(const xmlNode &) = delete;

    // Parsing: the root of a new tree, or std::runtime_error "[XML] <expat error> at line <n>".
    static std::unique_ptr<xmlNode> parseBuffer(const char *data, size_t len);
    static std::unique_ptr<xmlNode> parse(const char *data, size_t len);
    static std::unique_ptr<xmlNode> parseStdString(const std::string &doc);
    static std::unique_ptr<xmlNode> parseString(const std::string &doc);

    // Queries. A path that leads nowhere (or a null node) gives null / an empty list, never an exception.
    // A path starting with "/" is anchored at the root and its first segment must name the root.
    static const xmlNode *findNode(const xmlNode *node, const std::string &path);
    // Every child named as the path's last segment of the node the rest of the path leads to.
    static nodeList findNodes(const xmlNode *node, const std::string &path);
    static std::string findValue(const xmlNode *node, const std::string &path, const std::string &defaultValue);

    std::string attribute(const std::string &name, const std::string &defaultValue) const;
    attributeList::const_iterator findAttribute(const std::string &name) const;
    static attributeList::const_iterator findAttributeEntry(const attributeList &list, const std::string &name);
    // Throws std::runtime_error "attribute <name> in node <node> not found." when absent.
    std::string requiredAttribute(const std::string &name) const;
    void attributeAsDouble(const std::string &name, double &out) const;
    void attributeAsInt(const std::string &name, int &out) const;
    void attributeAsString(const std::string &name, std::string &out) const;

    // Building. The child's ownership passes to this node; the raw pointer stays valid while it lives here.
    xmlNode *appendChild(std::unique_ptr<xmlNode> child);
    xmlNode *insertChild(childList::iterator pos, std::unique_ptr<xmlNode> child);
    // Deletes the child with its subtree when it is one of ours; false and no change otherwise.
    bool removeChild(const xmlNode *child);
    // Unlinks the entry without deleting its child, which then belongs to whoever held its pointer.
    childList::iterator detachChildEntry(childList::iterator entry);
    childList::iterator eraseChildEntry(childList::iterator entry);

    void addAttribute(const std::string &name, const std::string &value);
    void appendText(const char *data, size_t len);
    void setText(const std::string &text);
    void setPreserve(bool preserve);

    const std::string &name() const { return m_name; }
    const attributeList &attributes() const { return m_attributes; }
    const std::string &text() const { return m_text; }
    xmlNode *parent() const { return m_parent; }
    const childList &children() const { return m_children; }
    childList &children() { return m_children; }
    bool preserve() const { return m_preserve; }

    // Indented dump for diagnostics; values and texts are written as they are, unescaped.
    static void write(std::ostream &out, const xmlNode &node, int depth);

private:
    std::string m_name;
    attributeList m_attributes;
    std::string m_text;
    xmlNode *m_parent = nullptr;
    childList m_children;
    bool m_preserve = false;
};

std::ostream &operator<<(std::ostream &out, const xmlNode &node);

// Byte to entity for the five XML special characters; built before main and read-only afterwards.
extern const std::map<char, std::string> xmlEscapeMap;

// Replaces the five special characters, drops the control bytes XML 1.0 forbids (all below 0x20 but TAB, LF, CR) and
// replaces byte sequences that are not UTF-8 by U+FFFD; well-formed UTF-8 is copied unchanged.
std::string escapeXML(const std::string &text);
// As escapeXML, and bytes 0x01-0x08, 0x0B, 0x0C, 0x0E-0x1F and 0x80-0xFF become "&#<decimal>;".
std::string escapeXMLNumeric(const std::string &text);
