#pragma once
// Splits a text (a file name or a title) into ID3v2-style tokens by a pattern such as "%R - %N":
//   %A album (TALB)  %G genre (TCON)  %N title (TIT2)  %R artist (TPE1)  %Y four-digit year (TYER)
//   %# digits, consumed  * anything, consumed  %% a percent sign  [...] an optional sequence (not nested)
// Matching runs from the end of the text to its start, element by element, without backtracking over elements
// already matched. Failures are std::runtime_error with the texts of the element that failed; a text that is not
// UTF-8 raises uniString::badUnicodeData.
// One object belongs to one thread at a time.

#include <cstddef>
#include <map>
#include <memory>
#include <string>

class filenameMetadata {
public:
    typedef std::map<std::string, std::string> tokenMap;

    filenameMetadata();
    ~filenameMetadata();
    filenameMetadata(const filenameMetadata &) = delete;
    filenameMetadata &operator=(const filenameMetadata &) = delete;

    // Compiles the pattern (UTF-8). After a failure the object is to be discarded.
    void setPattern(const std::string &pattern);
    // Matches the text (UTF-8); on success the token map holds exactly the captured non-empty values, on failure
    // it keeps what it held.
    void parse(const std::string &text);

    const tokenMap &getTokens() const;
    size_t countTokens() const;
    void deleteToken(const std::string &key);
    std::string &operator[](const std::string &key);

    class impl;

private:
    std::unique_ptr<impl> m_impl;
};
