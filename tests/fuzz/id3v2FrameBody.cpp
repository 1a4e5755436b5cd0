// The ID3v2 frame body decoder: a body decoded under a format, the texts taken into every value record, and each
// record's text and XML forms made. Decoded texts are UTF-8, and every XML form is well-formed.
// Input: one byte giving the format's length (up to 15), the format, then the body.

#include <stdexcept>
#include <string>

#include "fuzzSupport.h"
#include "unreached/id3v2/id3v2Frame.h"
#include "util/uniString.h"
#include "util/xmlTree.h"

namespace {

using ID3V2::stringList;

void checkXML(const std::string &xml) {
    try {
        xmlNode::parseStdString("<frame>" + xml + "</frame>");
    } catch (const std::runtime_error &e) {
        fuzzSupport::fail(std::string("an XML form is not well-formed: ") + e.what() + "\n" + xml);
    }
}

template <class Record> void takeInto(const stringList &texts) {
    Record record;
    try {
        ID3V2::fromStringList(texts, record);
    } catch (const std::runtime_error &) {
        return; // a genre or time stamp of the wrong form
    }
    checkXML(ID3V2::toXML("value", record));
}

template <class Record> void takeIntoAndShow(const stringList &texts) {
    Record record;
    try {
        ID3V2::fromStringList(texts, record);
    } catch (const std::runtime_error &) {
        return;
    }
    ID3V2::toString(record);
    checkXML(ID3V2::toXML("value", record));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 65536)
        return 0;
    const size_t formatLength = data[0] & 15;
    if (size - 1 < formatLength)
        return 0;
    const std::string format(reinterpret_cast<const char *>(data) + 1, formatLength);
    const std::string body(reinterpret_cast<const char *>(data) + 1 + formatLength, size - 1 - formatLength);

    stringList texts;
    try {
        texts = ID3V2::frame::parse(body, format);
    } catch (const std::runtime_error &) {
        return 0; // an unknown encoding, bad Unicode, a short language code or an oversized counter
    }
    for (const std::string &text : texts) {
        try {
            uniString::utf32 points;
            points.assignUTF8Data(text.data(), text.size());
        } catch (const uniString::badUnicodeData &) {
            fuzzSupport::fail("a decoded text is not UTF-8");
        }
    }

    takeIntoAndShow<ID3V2::text_t>(texts);
    takeIntoAndShow<ID3V2::textList_t>(texts);
    takeIntoAndShow<ID3V2::userText_t>(texts);
    takeIntoAndShow<ID3V2::userURL_t>(texts);
    takeIntoAndShow<ID3V2::uniqueFileId_t>(texts);
    takeIntoAndShow<ID3V2::privateData_t>(texts);
    takeIntoAndShow<ID3V2::comment_t>(texts);
    takeIntoAndShow<ID3V2::lyrics_t>(texts);
    takeIntoAndShow<ID3V2::picture_t>(texts);
    takeIntoAndShow<ID3V2::generalObject_t>(texts);
    takeIntoAndShow<ID3V2::timestamp_t>(texts);
    takeInto<ID3V2::numberWithTotal_t>(texts);
    takeInto<ID3V2::popularimeter_t>(texts);
    takeInto<ID3V2::genre_t>(texts);
    ID3V2::textList_t list;
    ID3V2::fromStringList(texts, list);
    ID3V2::toStringFirstNonEmpty(list);
    return 0;
}
