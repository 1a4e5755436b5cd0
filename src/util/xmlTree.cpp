/*
 * Builds a tree of elements from XML text with expat, answers path and attribute queries on it,
 * and writes it out as indented text. During a parse the parser's user data points at the open
 * element: a start tag adds a child and moves down, text collects on the current node, and an end
 * tag trims that text and moves back up. Parents own their children through lists of unique_ptr,
 * while each child holds only a plain pointer to its parent. Queries return pointers into the
 * tree, which stay valid only while those nodes live.
 */
#include "util/xmlTree.h"

#include <expat.h>

#include <climits>
#include <cstdlib>
#include <stdexcept>

#include "util/stringUtil.h"

namespace {

std::map<char, std::string> buildEscapeMap() {
    return {{'<', "&lt;"}, {'>', "&gt;"}, {'&', "&amp;"}, {'\'', "&apos;"}, {'"', "&quot;"}};
}

// ---- expat handlers; the parser's user data is the node being filled (null before the root).

xmlNode *currentNode(XML_Parser parser) { return static_cast<xmlNode *>(XML_GetUserData(parser)); }

void XMLCALL onStartElement(void *arg, const XML_Char *name, const XML_Char **atts) {
    XML_Parser parser = static_cast<XML_Parser>(arg);
    xmlNode *current = currentNode(parser);
    // The child starts with its parent's whitespace setting, and an xml:space attribute of its own
    // can then override it. The first element has no parent, so its pointer is released and
    // travels in the user data until parseBuffer takes ownership.
    std::unique_ptr<xmlNode> fresh(new xmlNode(name, current ? current->preserve() : false));
    xmlNode *node = current ? current->appendChild(std::move(fresh)) : fresh.release();
    // The count covers names and values separately, so two attributes give 4 and the loop steps by
    // 2. Attributes defaulted from a DTD are not included.
    const int specified = XML_GetSpecifiedAttributeCount(parser);
    for (int i = 0; i + 1 < specified; i += 2) {
        node->addAttribute(atts[i], atts[i + 1]);
        if (std::string(atts[i]) == "xml:space")
            node->setPreserve(std::string(atts[i + 1]) == "preserve");
    }
    XML_SetUserData(parser, node);
}

void XMLCALL onCharacterData(void *arg, const XML_Char *s, int len) {
    // Expat may deliver one run of text in several calls, so each piece is appended rather than
    // assigned.
    if (xmlNode *node = currentNode(static_cast<XML_Parser>(arg)))
        node->appendText(s, static_cast<size_t>(len));
}

void XMLCALL onStartCdata(void *arg) {
    // The setting covers the whole element, not just the section: whitespace around the CDATA is
    // kept too, and children opened later inherit it.
    if (xmlNode *node = currentNode(static_cast<XML_Parser>(arg)))
        node->setPreserve(true);
}

void XMLCALL onEndElement(void *arg, const XML_Char *) {
    XML_Parser parser = static_cast<XML_Parser>(arg);
    xmlNode *node = currentNode(parser);
    if (!node)
        return;
    // Trimming waits for the end tag because only then is all the text in place and the preserve
    // setting final. Trimming each piece on arrival would lose spaces in the middle of the text.
    if (!node->preserve())
        node->setText(stripWhitespace(node->text(), isSpace, true, true));
    // The root stays current, so it is what the user data holds once the document ends.
    if (node->parent())
        XML_SetUserData(parser, node->parent());
}

xmlNode *rootOf(xmlNode *node) {
    while (node && node->parent())
        node = node->parent();
    return node;
}

const xmlNode *rootOf(const xmlNode *node) { return rootOf(const_cast<xmlNode *>(node)); }

// Splits the path and settles its starting node; false when the path cannot lead anywhere.
bool anchorPath(const xmlNode *&node, const std::string &path, std::vector<std::string> &segments) {
    if (path.empty() || !node)
        return false;
    segments = stringUtil::tokenize(path, '/');
    if (path[0] != '/')
        return true;
    node = rootOf(node);
    if (segments.empty())
        return true;
    if (segments.front() != node->name())
        return false;
    // The first segment of an absolute path names the root itself, not a child of it, so it is
    // dropped once matched: "/list/item" goes on from the root with "item". A path of "/" alone
    // stands for the root.
    segments.erase(segments.begin());
    return true;
}

const xmlNode *firstChildNamed(const xmlNode *node, const std::string &name) {
    for (const auto &child : node->children())
        if (child->name() == name)
            return child.get();
    return nullptr;
}

const xmlNode *walkSegments(const xmlNode *node, std::vector<std::string>::const_iterator begin,
                            std::vector<std::string>::const_iterator end) {
    // Takes the first child that matches at each step and never backtracks: for "a/b", if the
    // first "a" has no "b", the result is null even when a second "a" has one. Stepping above the
    // root with ".." also gives null and ends the loop.
    for (auto it = begin; it != end && node; ++it) {
        const std::string segment = stripWhitespace(*it, isSpace, true, true);
        if (segment.empty() || segment == ".")
            continue;
        node = segment == ".." ? node->parent() : firstChildNamed(node, segment);
    }
    return node;
}

void writeLineBreak(std::ostream &out, int depth) {
    out << '\n' << std::flush;
    for (int i = 0; i < depth; ++i)
        out << '\t';
}

int clampToInt(long v) {
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return static_cast<int>(v);
}

// TAB, LF, CR, NUL and 0x7F are not in these ranges and are copied as they are.
bool numericallyEscaped(unsigned char c) {
    return (c >= 0x01 && c <= 0x08) || c == 0x0B || c == 0x0C || (c >= 0x0E && c <= 0x1F) || c >= 0x80;
}

} // namespace

const std::map<char, std::string> xmlEscapeMap = buildEscapeMap();

namespace {

std::string escapeBytes(const std::string &text, bool numeric) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const unsigned char b = static_cast<unsigned char>(c);
        // The map is consulted first, so the five markup characters get their named entities in
        // both modes.
        auto it = xmlEscapeMap.find(c);
        if (it != xmlEscapeMap.end())
            out += it->second;
        else if (numeric && numericallyEscaped(b))
            out += "&#" + std::to_string(b) + ";";
        else
            out += c;
    }
    return out;
}

} // namespace

xmlNode::xmlNode(const std::string &name, bool preserve) : m_name(name), m_preserve(preserve) {}

// Iterative, so a deeply nested document from the network cannot exhaust the stack when it is freed.
xmlNode::~xmlNode() {
    childList pending;
    pending.splice(pending.end(), m_children);
    while (!pending.empty()) {
        std::unique_ptr<xmlNode> node = std::move(pending.front());
        pending.pop_front();
        // The node's children move to the queue before the node is destroyed at the end of this
        // pass, so its own destructor finds an empty list and does not recurse. Splicing relinks
        // the list entries without copying them.
        pending.splice(pending.end(), node->m_children);
    }
}

// ---- parsing

std::unique_ptr<xmlNode> xmlNode::parseBuffer(const char *data, size_t len) {
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (!parser)
        throw std::bad_alloc();
    XML_UseParserAsHandlerArg(parser);
    XML_SetElementHandler(parser, onStartElement, onEndElement);
    XML_SetCharacterDataHandler(parser, onCharacterData);
    XML_SetStartCdataSectionHandler(parser, onStartCdata);
    XML_SetUserData(parser, nullptr);

    // One chunk in practice; split only because expat counts bytes in an int.
    XML_Status status = XML_STATUS_OK;
    // The body runs at least once, so an empty document still reaches expat as a final chunk and
    // is reported as an error instead of giving a null root.
    do {
        const int chunk = static_cast<int>(len < size_t(INT_MAX) ? len : size_t(INT_MAX));
        len -= static_cast<size_t>(chunk);
        status = XML_Parse(parser, data, chunk, len == 0);
        data += chunk;
    } while (status == XML_STATUS_OK && len > 0);

    // Ownership is taken before the status is looked at. After a failure the current node may lie
    // deep in a half-built tree, and climbing to the top lets the whole of it be freed.
    std::unique_ptr<xmlNode> root(rootOf(currentNode(parser)));
    if (status == XML_STATUS_OK) {
        XML_ParserFree(parser);
        return root;
    }
    root.reset();
    // The error code and line number are held by the parser, so the message has to be built before
    // the parser is freed.
    const std::string msg = std::string("[XML] ") + XML_ErrorString(XML_GetErrorCode(parser)) + " at line " +
                            std::to_string(XML_GetCurrentLineNumber(parser));
    XML_ParserFree(parser);
    throw std::runtime_error(msg);
}

std::unique_ptr<xmlNode> xmlNode::parse(const char *data, size_t len) { return parseBuffer(data, len); }

std::unique_ptr<xmlNode> xmlNode::parseStdString(const std::string &doc) { return parse(doc.data(), doc.size()); }

std::unique_ptr<xmlNode> xmlNode::parseString(const std::string &doc) { return parseBuffer(doc.data(), doc.size()); }

// ---- queries

const xmlNode *xmlNode::findNode(const xmlNode *node, const std::string &path) {
    std::vector<std::string> segments;
    if (!anchorPath(node, path, segments))
        return nullptr;
    return walkSegments(node, segments.begin(), segments.end());
}

xmlNode::nodeList xmlNode::findNodes(const xmlNode *node, const std::string &path) {
    nodeList result;
    std::vector<std::string> segments;
    // The last segment is matched against every child of the node the others lead to, so it must
    // be a name; "." and ".." have no special meaning there. A path naming only the root leaves no
    // segments and gives an empty list, though findNode would return the root.
    if (!anchorPath(node, path, segments) || segments.empty())
        return result;
    const std::string &wanted = segments.back();
    const xmlNode *parent = walkSegments(node, segments.begin(), segments.end() - 1);
    if (!parent)
        return result;
    for (const auto &child : parent->children())
        if (child->name() == wanted)
            result.push_back(child.get());
    return result;
}

std::string xmlNode::findValue(const xmlNode *node, const std::string &path, const std::string &defaultValue) {
    const xmlNode *found = findNode(node, path);
    // The default stands in for a missing node only; a node that exists without text gives an
    // empty string.
    return found ? found->text() : defaultValue;
}

xmlNode::attributeList::const_iterator xmlNode::findAttributeEntry(const attributeList &list, const std::string &name) {
    for (auto it = list.begin(); it != list.end(); ++it)
        if (it->first == name)
            return it;
    return list.end();
}

xmlNode::attributeList::const_iterator xmlNode::findAttribute(const std::string &name) const {
    // The iterator belongs to m_attributes itself, so callers can compare it with
    // m_attributes.end(). If a name was added twice, the first entry wins.
    return findAttributeEntry(m_attributes, name);
}

std::string xmlNode::attribute(const std::string &name, const std::string &defaultValue) const {
    auto it = findAttribute(name);
    return it == m_attributes.end() ? defaultValue : it->second;
}

std::string xmlNode::requiredAttribute(const std::string &name) const {
    auto it = findAttribute(name);
    if (it == m_attributes.end())
        throw std::runtime_error("attribute " + name + " in node " + m_name + " not found.");
    return it->second;
}

void xmlNode::attributeAsDouble(const std::string &name, double &out) const {
    out = strtod(requiredAttribute(name).c_str(), nullptr);
}

// Clamped, since long is wider than int on 64-bit hosts and a large value must not wrap.
void xmlNode::attributeAsInt(const std::string &name, int &out) const {
    // A missing attribute throws before out is touched. strtol stops at the first character that
    // does not fit, so "12px" gives 12 and "abc" gives 0.
    out = clampToInt(strtol(requiredAttribute(name).c_str(), nullptr, 10));
}

void xmlNode::attributeAsString(const std::string &name, std::string &out) const { out = requiredAttribute(name); }

// ---- building

xmlNode *xmlNode::appendChild(std::unique_ptr<xmlNode> child) {
    return insertChild(m_children.end(), std::move(child));
}

xmlNode *xmlNode::insertChild(childList::iterator pos, std::unique_ptr<xmlNode> child) {
    // The child must not be null. The tree owns it from here on, and the returned pointer is for
    // access only.
    child->m_parent = this;
    return m_children.insert(pos, std::move(child))->get();
}

bool xmlNode::removeChild(const xmlNode *child) {
    for (auto it = m_children.begin(); it != m_children.end(); ++it)
        if (it->get() == child) {
            // Destroys the child with everything below it, so pointers into that subtree become
            // invalid. The loop has to stop here because its iterator is gone as well.
            eraseChildEntry(it);
            return true;
        }
    return false;
}

xmlNode::childList::iterator xmlNode::detachChildEntry(childList::iterator entry) {
    // Unlike eraseChildEntry, this leaves the node alive and hands it over: whoever holds its
    // pointer must now free it or insert it elsewhere. The pointer has to be read from the entry
    // beforehand, since only the iterator after it is returned.
    xmlNode *child = entry->release();
    child->m_parent = nullptr;
    return m_children.erase(entry);
}

xmlNode::childList::iterator xmlNode::eraseChildEntry(childList::iterator entry) { return m_children.erase(entry); }

void xmlNode::addAttribute(const std::string &name, const std::string &value) {
    m_attributes.emplace_back(name, value);
}

void xmlNode::appendText(const char *data, size_t len) { m_text.append(data, len); }

void xmlNode::setText(const std::string &text) { m_text = text; }

void xmlNode::setPreserve(bool preserve) { m_preserve = preserve; }

// ---- writing

void xmlNode::write(std::ostream &out, const xmlNode &node, int depth) {
    writeLineBreak(out, depth);
    out << '<' << node.m_name;
    for (const auto &a : node.m_attributes)
        out << ' ' << a.first << "=\"" << a.second << '"';
    // Text is written ahead of the children because a node keeps a single text: "x<b/>y" is stored
    // as "xy" and its position around the child is lost. Names, values and text go out exactly as
    // stored, with no escaping at this point.
    out << '>' << node.m_text;
    if (!node.m_children.empty()) {
        for (const auto &child : node.m_children)
            write(out, *child, depth + 1);
        writeLineBreak(out, depth);
    }
    out << "</" << node.m_name << '>';
}

std::ostream &operator<<(std::ostream &out, const xmlNode &node) {
    xmlNode::write(out, node, 0);
    return out << '\n' << std::flush;
}

// ---- escaping

std::string escapeXML(const std::string &text) {
    // XML 1.0 allows no control character but TAB, LF and CR, not even as a reference: one stray byte in a title
    // would make the whole document ill-formed.
    std::string allowed;
    allowed.reserve(text.size());
    for (const char c : text) {
        const unsigned char b = static_cast<unsigned char>(c);
        if (b >= 0x20 || b == '\t' || b == '\n' || b == '\r')
            allowed += c;
    }
    // Entities are put in last, so their own "&" is not escaped again. Bytes from 0x80 up are left
    // as UTF-8 here.
    return escapeBytes(stringUtil::repairUTF8(allowed), false);
}

// Works on single bytes, not on UTF-8 sequences: the byte 0xE9 becomes "&#233;", and a two-byte
// character becomes two references.
std::string escapeXMLNumeric(const std::string &text) { return escapeBytes(text, true); }
