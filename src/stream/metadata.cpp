/*
 * Turns v1 song titles into XML metadata documents and back, and reads single values out of such
 * documents. Towards XML, a title is matched against a pattern and each captured token becomes one
 * element, with the base name standing in when nothing matches. The readers pass a small function
 * to one shared helper, which parses the document, runs the function on the tree and turns
 * failures into one exception type.
 */
#include "stream/metadata.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <stdexcept>

#include "stream/fileNamePattern.h"
#include "util/stringUtil.h"
#include "util/uniString.h"
#include "util/xmlTree.h"

namespace {

const char *const documentHead = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><metadata>";
const char *const documentTail = "</metadata>";

std::string escaped(const std::string &text) { return uniString::utf8(text).escapeXML(); }

// The name goes in unescaped, so it must already be a valid element name; only the text is cleaned
// and escaped.
std::string element(const std::string &name, const std::string &text) {
    return "<" + name + ">" + escaped(metadata::documentText(text)) + "</" + name + ">";
}

// Matches the text against the pattern; false (and `tokens` untouched) when the text is no UTF-8 or no match.
bool readThroughPattern(const std::string &text, const std::string &pattern, filenameMetadata::tokenMap &tokens) {
    try {
        filenameMetadata matcher;
        matcher.setPattern(pattern);
        matcher.parse(text);
        tokens = matcher.getTokens();
        return true;
    } catch (const std::runtime_error &) { // no match, or no UTF-8 (badUnicodeData)
        return false;
    }
}

// The text as it is, else repaired as Latin-1.
bool readWithRepair(const std::string &text, const std::string &pattern, filenameMetadata::tokenMap &tokens) {
    // The repair also runs for valid UTF-8 that merely failed to match, since both failures come
    // back as false.
    return readThroughPattern(text, pattern, tokens) ||
           readThroughPattern(latin1ToUTF8(uniString::utf8::toANSI(text, 1)), pattern, tokens);
}

std::string baseName(const std::string &title) {
    std::string name = stripFileExtension(title);
    for (const char *separator : {"/", "\\", ":"})
        name = substrAfterLastOf(name, separator);
    return name;
}

// Parses the document and hands its tree (or null) to `read`; any failure becomes a runtime_error with its text.
template <class Reader> auto readDocument(const metadataDocument &doc, Reader read) -> decltype(read(nullptr)) {
    try {
        // The tree lives only until this function returns, so a reader must return copies and no
        // pointers into it.
        const std::unique_ptr<xmlNode> root = xmlNode::parseString(doc);
        return read(root.get());
    } catch (const std::exception &e) {
        throw std::runtime_error(e.what());
    }
}

std::string itemText(const xmlNode *root, const std::string &name) {
    return xmlNode::findValue(root, "/metadata/" + name, "");
}

std::string songTitleOf(const xmlNode *root) {
    return metadata::joinSongTitle(itemText(root, "TPE1"), itemText(root, "TIT2"));
}

} // namespace

namespace metadata {

std::string documentText(const std::string &text) {
    try {
        uniString::utf8(text).validate();
    } catch (const uniString::badUnicodeData &) {
        return latin1ToUTF8(text);
    }
    std::string out = text;
    // Filtering byte by byte cannot split a character: in UTF-8 all bytes of a multi-byte sequence
    // are 0x80 or above.
    out.erase(std::remove_if(out.begin(), out.end(),
                             [](char c) {
                                 // Where char is signed, a byte such as 0xC3 would be negative and
                                 // count as below 0x20 without this cast.
                                 const unsigned char b = static_cast<unsigned char>(c);
                                 return b < 0x20 && b != '\t' && b != '\n' && b != '\r';
                             }),
              out.end());
    return out;
}

std::string joinSongTitle(const std::string &artist, const std::string &title) {
    std::string out = artist;
    if (!title.empty()) {
        if (!out.empty())
            out += " - ";
        out += title;
    }
    return out;
}

std::string withHttpScheme(const std::string &url) { return url.compare(0, 7, "http://") == 0 ? url : "http://" + url; }

metadataDocument fromV1Title(const std::string &title, const std::string &url, const std::string &pattern) {
    metadataDocument doc = documentHead;
    filenameMetadata::tokenMap tokens;
    // With the pattern "%R - %N", "Artist - Song" gives TPE1 and TIT2; the map is sorted by key,
    // so the TIT2 element is written first.
    if (readWithRepair(title, pattern, tokens)) {
        for (const auto &token : tokens)
            doc += element(token.first, token.second);
    } else {
        doc += element("TIT2", baseName(title));
    }
    if (!url.empty())
        doc += element("URL", withHttpScheme(url));
    return doc + documentTail;
}

std::string toV1Title(const metadataDocument &doc) {
    return readDocument(doc, [](const xmlNode *root) {
        std::string out = "StreamTitle='" + songTitleOf(root) + "';";
        const std::string url = itemText(root, "URL");
        if (!url.empty())
            out += "StreamUrl='" + withHttpScheme(url) + "';";
        return out;
    });
}

std::string toSongTitle(const metadataDocument &doc) { return readDocument(doc, songTitleOf); }

std::string getXMLValue(const std::string &name, const metadataDocument &doc, const std::string &defaultValue) {
    return readDocument(
        doc, [&](const xmlNode *root) { return xmlNode::findValue(root, "/metadata/" + name, defaultValue); });
}

std::vector<std::string> get_nextSongs(const metadataDocument &doc, const std::vector<std::string> &fallback,
                                       bool firstOnly) {
    return readDocument(doc, [&](const xmlNode *root) {
        const xmlNode::nodeList titles = xmlNode::findNodes(root, "/metadata/extension/title");
        if (titles.empty())
            return fallback;
        // From here on the result may be empty and the fallback is not used. With seq values 1, 2,
        // 3 the full list holds the second and third title, while firstOnly gives nothing because
        // the loop stops at the first element.
        std::vector<std::string> out;
        for (const xmlNode *title : titles) {
            const int seq = stringUtil::stoi(title->attribute("seq", ""));
            if (firstOnly) {
                if (seq == 2)
                    out.push_back(title->text());
                break;
            }
            if (seq > 1)
                out.push_back(title->text());
        }
        return out;
    });
}

std::string fromFilename(const std::string &name) {
    filenameMetadata::tokenMap tokens;
    if (!readWithRepair(name, "%N", tokens))
        return name;
    // The pattern can capture only TIT2, so the last entry is the sole one; a match that captured
    // nothing gives an empty title.
    return tokens.empty() ? std::string() : tokens.rbegin()->second;
}

} // namespace metadata

std::string latin1ToUTF8(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c >= 0x80) {
            // Code points 0x80 to 0xFF need two bytes: the top two bits go in the first, the low
            // six in the second. 0xE9 becomes 0xC3 0xA9.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c >= 0x20 || c == '\t' || c == '\n' || c == '\r') {
            out += ch;
        }
    }
    return out;
}
