#pragma once

// Bodies of ID3v2.4 tag frames: a decoder that turns a body into UTF-8 texts under a format string, value records
// filled from such lists, their text forms and their XML elements. No table of frame identifiers: the caller picks
// the format, the record and the element name. Failures are std::runtime_error and uniString::badUnicodeData.
// Thread-safety: no shared state.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace ID3V2 {

typedef std::vector<std::string> stringList;

namespace frame {
// Format letters: e sets the encoding from one byte; s a text in the current encoding; u an ISO-8859-1 text; l a
// three-letter language code; c one byte as a decimal number; y the rest as a big-endian counter; b the rest as
// base64; + repeats the letter before it while bytes remain; anything else is skipped.
stringList parse(const std::string &body, const std::string &format);
} // namespace frame

// Appends the RFC 4648 form with "=" padding.
void base64Encode(const uint8_t *data, size_t length, std::string &out);

struct text_t { // text information and URL frames
    std::string text;
};
struct textList_t { // text frames with several values
    stringList texts;
};
// Description and value, in that order.
struct userText_t { // TXXX
    std::string description, value;
};
struct userURL_t { // WXXX
    std::string description, value;
};
struct uniqueFileId_t { // UFID: owner, identifier
    std::string description, value;
};
struct privateData_t { // PRIV: owner, data
    std::string description, value;
};
struct numberWithTotal_t { // TRCK, TPOS
    std::string number, total;
};
struct comment_t { // COMM
    std::string language, description, text;
};
struct lyrics_t { // USLT
    std::string language, description, text;
};
struct popularimeter_t {
    std::string email, rating, counter;
};
struct picture_t {
    std::string mime, pictureType, description, data;
};
struct generalObject_t {
    std::string mime, fileName, description, data;
};
struct genre_t { // TCON: (reference, text) pairs
    std::vector<std::pair<std::string, std::string>> entries;
};
struct timestamp_t {
    std::string year, month, day, hour, minute, second;
};

namespace TCON {
// "(17)Rock" gives (17, Rock); "((" escapes a parenthesis. Throws on an unclosed reference.
void fromStringList(const stringList &in, genre_t &out);
} // namespace TCON

namespace timestamp {
// year-month-dayThour:minute:second, any tail missing; only the first text is read.
void fromStringList(const stringList &in, timestamp_t &out);
// Stops at the first empty field; empty without a year.
std::string toString(const timestamp_t &value);
} // namespace timestamp

// Fields take the texts in order, as many as the list holds; the comment records take nothing from fewer than three.
void fromStringList(const stringList &in, text_t &out);
void fromStringList(const stringList &in, textList_t &out);
void fromStringList(const stringList &in, userText_t &out);
void fromStringList(const stringList &in, userURL_t &out);
void fromStringList(const stringList &in, uniqueFileId_t &out);
void fromStringList(const stringList &in, privateData_t &out);
void fromStringList(const stringList &in, numberWithTotal_t &out); // "3/12"
void fromStringList(const stringList &in, comment_t &out);
void fromStringList(const stringList &in, lyrics_t &out);
void fromStringList(const stringList &in, popularimeter_t &out);
void fromStringList(const stringList &in, picture_t &out);
void fromStringList(const stringList &in, generalObject_t &out);
void fromStringList(const stringList &in, genre_t &out);
void fromStringList(const stringList &in, timestamp_t &out);

std::string toString(const text_t &value);
std::string toString(const textList_t &value);              // the first text
std::string toStringFirstNonEmpty(const textList_t &value); // the first text that is not empty
std::string toString(const userText_t &value);
std::string toString(const userURL_t &value);
std::string toString(const uniqueFileId_t &value);
std::string toString(const privateData_t &value);
std::string toString(const comment_t &value);
std::string toString(const lyrics_t &value);
std::string toString(const picture_t &value);
std::string toString(const generalObject_t &value);
std::string toString(const timestamp_t &value);

// XML elements; values and attributes are escaped, the element name is not.
std::string toXML(const std::string &name, const text_t &value);
std::string toXML(const std::string &name, const textList_t &value);
std::string toXML(const std::string &name, const userText_t &value);     // always written
std::string toXML(const std::string &name, const userURL_t &value);      // always written
std::string toXML(const std::string &name, const uniqueFileId_t &value); // nothing when both fields are empty
std::string toXML(const std::string &name, const privateData_t &value);  // nothing when both fields are empty
std::string toXML(const std::string &name, const numberWithTotal_t &value);
std::string toXML(const std::string &name, const comment_t &value); // always written
std::string toXML(const std::string &name, const lyrics_t &value);  // nothing when the text is empty
std::string toXML(const std::string &name, const popularimeter_t &value);
std::string toXML(const std::string &name, const picture_t &value);
std::string toXML(const std::string &name, const generalObject_t &value);
std::string toXML(const std::string &name, const genre_t &value);
std::string toXML(const std::string &name, const timestamp_t &value);

} // namespace ID3V2
