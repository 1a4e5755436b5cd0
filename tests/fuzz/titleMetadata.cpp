// The title conversions: a v1 title (with song URL and file-name pattern) into the v2 XML document, which must
// always be a document the readers accept; and the readers of the XML form on any text.
// Input: title, URL, pattern and an XML text, separated by NUL bytes.

#include <stdexcept>
#include <string>
#include <vector>

#include "fuzzSupport.h"
#include "stream/metadata.h"

namespace {

void readAll(const metadataDocument &doc) {
    metadata::toV1Title(doc);
    metadata::toSongTitle(doc);
    metadata::getXMLValue("TIT2", doc, "");
    metadata::getXMLValue("extension/soon", doc, "");
    metadata::get_nextSongs(doc, {"fallback"}, false);
    metadata::get_nextSongs(doc, {}, true);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 65536)
        return 0;
    const std::vector<std::string> parts = fuzzSupport::split(data, size, '\0', 4);
    const std::string &title = parts[0];
    const std::string url = parts.size() > 1 ? parts[1] : "";
    const std::string pattern = parts.size() > 2 ? parts[2] : "";
    const std::string xml = parts.size() > 3 ? parts[3] : title;

    const metadataDocument doc = metadata::fromV1Title(title, url, pattern);
    try {
        readAll(doc);
    } catch (const std::runtime_error &e) {
        fuzzSupport::fail(std::string("a document made from a v1 title does not read back: ") + e.what());
    }
    try {
        readAll(xml);
    } catch (const std::runtime_error &) {
        // not a document: the callers' refusal
    }
    metadata::fromFilename(title);
    latin1ToUTF8(title);
    return 0;
}
