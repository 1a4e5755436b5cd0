/*
 * Extracts metadata from a file name by matching it against a pattern of literals, % symbols, *
 * wildcards and optional parts in brackets. setPattern compiles the pattern into a list of
 * elements; parse then walks that list from last to first, moving a position leftwards through the
 * text. An element reports its extent, and one of variable length is cut where the element before
 * it ends. Values gather in the elements and reach the token map only after the whole text has
 * matched, so a failed parse leaves the earlier tokens. Text is held as UTF-32, so positions count
 * code points, not bytes.
 */
#include "stream/fileNamePattern.h"

#include <stdexcept>
#include <vector>

#include "util/stringUtil.h"
#include "util/uniString.h"

namespace {

typedef uniString::utf32 text32;

// A match of one element between a start and a position: [left, right).
struct match {
    size_t right;
    size_t left;
    bool found;
};

match notFound(size_t start) { return {start, start, false}; }

std::string toUTF8(const text32 &text, size_t from, size_t to) {
    return uniString::utf8::utf8FromUTF32(text32(text, from, to - from), 0);
}

// The range test comes first so that isSpace sees only ASCII; a no-break space, for one, is
// therefore not trimmed.
bool isAsciiSpace(uint32_t c) { return c < 128 && isSpace(static_cast<int>(c)); }
bool isAsciiDigit(uint32_t c) { return c >= '0' && c <= '9'; }

// Left edge of the run of digits that ends at `end` (no digit there: `end` itself).
size_t digitRunStart(const text32 &text, size_t end, size_t start) {
    size_t left = end;
    while (left > start && isAsciiDigit(text[left - 1]))
        --left;
    return left;
}

// The rightmost run of digits of at least minLength between start and pos, as [left, right).
match rightmostDigitRun(const text32 &text, size_t pos, size_t start, size_t minLength) {
    // With minLength 3, "abc123def45x" first yields the run "45", which is too short, and then
    // "123" as [3, 6).
    size_t right = pos;
    while (right > start) {
        if (!isAsciiDigit(text[right - 1])) {
            --right;
            continue;
        }
        const size_t left = digitRunStart(text, right, start);
        if (right - left >= minLength)
            return {right, left, true};
        // Skips the short run as a whole, since no part of it can be long enough.
        right = left;
    }
    return notFound(start);
}

} // namespace

// Holds the compiled elements, the pattern and text they work on, and the tokens of the last
// successful parse. The elements carry the values of the current match, so one object cannot match
// two texts at once.
class filenameMetadata::impl {
public:
    typedef filenameMetadata::tokenMap tokenMap;

    // One element of a compiled pattern.
    class parseState {
    public:
        // Virtual because the elements are owned and deleted through pointers to this base.
        virtual ~parseState() = default;
        // The whole remaining text, which is no match when it is empty.
        virtual match findMatch(const text32 & /*text*/, size_t pos, size_t start) {
            // Used by text fields and the wildcard: they claim everything back to start and rely
            // on the caller to cut them at the element before.
            return pos > start ? match{pos, start, true} : notFound(start);
        }
        virtual void setValue(const text32 & /*text*/, size_t /*right*/, size_t /*left*/) {}
        virtual void storeToken(tokenMap & /*tokens*/) const {}
        virtual std::string patternText() const = 0;
        virtual void reset() {}
        virtual bool isOptional() const { return false; }
        // True for an element that keeps the extent it found; the others may have their left edge
        // moved right by the element before them.
        virtual bool hasFixedLength() const { return false; }
    };
    typedef std::vector<std::unique_ptr<parseState>> stateList;

    class parseState_fixed : public parseState {
    public:
        explicit parseState_fixed(const text32 &literal) : m_literal(literal) {}
        match findMatch(const text32 &text, size_t pos, size_t start) override {
            const size_t len = m_literal.size();
            // Goes from right to left, so the last occurrence wins: " - " in "A - B" is found as
            // [1, 4). compile makes no empty literal, so right stops before it could wrap below
            // zero.
            for (size_t right = pos; right >= start + len; --right) {
                if (text.compare(right - len, len, m_literal) == 0)
                    return {right, right - len, true};
            }
            return notFound(start);
        }
        std::string patternText() const override { return toUTF8(m_literal, 0, m_literal.size()); }
        bool hasFixedLength() const override { return true; }

    private:
        const text32 m_literal;
    };

    // A text field (%A %G %N %R) or, with an empty key, the wildcard.
    class parseState_stringSymbol : public parseState {
    public:
        explicit parseState_stringSymbol(const std::string &key) : m_key(key) {}
        void setValue(const text32 &text, size_t right, size_t left) override {
            if (m_key.empty())
                return;
            // Only the stored value is trimmed; the extent that the match used up stays as it was.
            while (left < right && isAsciiSpace(text[left]))
                ++left;
            while (right > left && isAsciiSpace(text[right - 1]))
                --right;
            m_value.assign(text, left, right - left);
        }
        void storeToken(tokenMap &tokens) const override {
            if (m_key.empty())
                return;
            const std::string value = toUTF8(m_value, 0, m_value.size());
            // A field that is blank after trimming leaves no token at all, rather than an empty
            // one.
            if (!value.empty())
                tokens[m_key] = value;
        }
        std::string patternText() const override { return m_key.empty() ? "*" : "%" + m_key; }
        void reset() override { m_value.clear(); }

    private:
        const std::string m_key;
        text32 m_value;
    };

    class parseState_year : public parseState {
    public:
        match findMatch(const text32 &text, size_t pos, size_t start) override {
            // Takes the last four digits of a longer run: "12021" gives "2021", and the leading
            // "1" is left for the element before.
            match m = rightmostDigitRun(text, pos, start, 4);
            if (m.found)
                m.left = m.right - 4;
            return m;
        }
        void setValue(const text32 &text, size_t right, size_t left) override {
            m_value.assign(text, left, right - left);
        }
        void storeToken(tokenMap &tokens) const override {
            if (!m_value.empty())
                tokens["TYER"] = toUTF8(m_value, 0, m_value.size());
        }
        std::string patternText() const override { return "%YEAR"; }
        void reset() override { m_value.clear(); }
        bool hasFixedLength() const override { return true; }

    private:
        text32 m_value;
    };

    // Matches a run of digits such as a track number without keeping it: setValue and storeToken
    // stay the empty ones of the base.
    class parseState_digits : public parseState {
    public:
        match findMatch(const text32 &text, size_t pos, size_t start) override {
            return rightmostDigitRun(text, pos, start, 1);
        }
        std::string patternText() const override { return "%#"; }
    };

    // A bracketed sequence that matches as a whole or not at all. Searching also places the values
    // of its members, so a mere probe of where it ends changes them; search clears them first each
    // time.
    class parseState_optional : public parseState {
    public:
        stateList &members() { return m_members; }

        match findMatch(const text32 &text, size_t pos, size_t start) override { return search(text, pos, start); }
        // Searches again because the extent may have been cut since findMatch, and the members
        // must be placed within the final one.
        void setValue(const text32 &text, size_t right, size_t left) override { search(text, right, left); }
        void storeToken(tokenMap &tokens) const override {
            for (const auto &m : m_members)
                m->storeToken(tokens);
        }
        std::string patternText() const override {
            std::string out = "[";
            for (const auto &m : m_members)
                out += m->patternText();
            return out + "]";
        }
        void reset() override {
            for (auto &m : m_members)
                m->reset();
        }
        bool isOptional() const override { return true; }
        // Fixed only if each member is; a single text field inside makes the whole sequence one
        // that can be cut.
        bool hasFixedLength() const override {
            for (const auto &m : m_members) {
                if (!m->hasFixedLength())
                    return false;
            }
            return true;
        }

    private:
        // The whole sequence, tried at pos and then one character further left each time an inner member does
        // not end where the member after it begins. Places the members' values as a side effect.
        match search(const text32 &text, size_t pos, size_t start) {
            reset();
            // An empty "[]" is not found anywhere, so the matcher passes over it.
            if (m_members.empty())
                return notFound(start);
            // For a "-" followed by digits in "a-1b2", the first attempt at 5 takes "2" but finds
            // the "-" ending at 2 instead of 4. The attempt at 4 takes "1" and the "-" next to it,
            // giving [1, 3). The loop ends at the latest when attempt reaches start, where tryAt
            // reports not found without a retry.
            for (size_t attempt = pos;; --attempt) {
                bool retry = false;
                const match m = tryAt(text, attempt, start, retry);
                if (!retry)
                    return m;
                reset();
            }
        }

        match tryAt(const text32 &text, size_t attempt, size_t start, bool &retry) {
            size_t q = attempt;
            size_t sequenceRight = start;
            for (size_t k = m_members.size(); k-- > 0;) {
                parseState &member = *m_members[k];
                // A member with no text left fails the whole sequence, since the members are not
                // optional one by one.
                if (q == start)
                    return notFoundReset(start);
                const match m = member.findMatch(text, q, start);
                if (!m.found)
                    return notFoundReset(start);
                // Only the last member may end left of attempt; the caller compares this right end
                // with its own position. The members before it must end exactly where the one
                // after them begins.
                if (k + 1 == m_members.size()) {
                    sequenceRight = m.right;
                } else if (m.right != q) {
                    retry = true;
                    return notFound(start);
                }
                // A match of a single character is not cut below, because a cut could only empty
                // it.
                size_t left = m.left;
                // A field is cut where the member before it ends; a literal or a year keeps its own extent.
                if (k > 0 && m.right - m.left != 1 && !member.hasFixedLength())
                    left = boundedLeft(*m_members[k - 1], text, q, start, left);
                member.setValue(text, m.right, left);
                q = left;
            }
            return {sequenceRight, q, true};
        }

        match notFoundReset(size_t start) {
            reset();
            return notFound(start);
        }

        stateList m_members;
    };

    // Where a field that ends at pos and reaches `left` is cut by the element before it (the element itself when
    // that one is a field too keeps at least one character for the later one).
    static size_t boundedLeft(parseState &before, const text32 &text, size_t pos, size_t start, size_t left) {
        // For "A - B" with the literal " - " before the field, the probe finds [1, 4) and the left
        // edge moves from 0 to 4, leaving "B". A field before this one would claim the text right
        // up to pos, so it is asked again from pos - 1.
        match e = before.findMatch(text, pos, start);
        if (e.found && e.right == pos && !before.hasFixedLength())
            e = before.findMatch(text, pos - 1, start);
        // The edge only moves right; without a match the field keeps the extent it had.
        return e.found && e.right > left ? e.right : left;
    }

    void compile();
    void matchText();
    void storeTokens();
    std::string patternTexts(size_t upTo) const;

    text32 m_pattern;
    text32 m_text;
    tokenMap m_tokens;
    stateList m_states;
};

// Reads the pattern once from left to right. Plain characters gather in literal, and the next
// symbol or bracket turns them into one element. current points at the list being filled, either
// the top level or the members of the open bracket, so a literal must be flushed before current
// changes.
void filenameMetadata::impl::compile() {
    text32 literal;
    stateList *current = &m_states;
    std::unique_ptr<parseState_optional> open;
    auto flush = [&]() {
        if (!literal.empty()) {
            current->push_back(std::make_unique<parseState_fixed>(literal));
            literal.clear();
        }
    };
    auto add = [&](std::unique_ptr<parseState> state) {
        // The pending literal stands before the symbol in the pattern and must enter the list
        // first.
        flush();
        current->push_back(std::move(state));
    };

    for (size_t i = 0; i < m_pattern.size(); ++i) {
        const uint32_t c = m_pattern[i];
        if (c == '[') {
            flush();
            if (open)
                throw std::runtime_error("Optional sequences cannot be nested in pattern");
            open = std::make_unique<parseState_optional>();
            current = &open->members();
        } else if (c == ']') {
            flush();
            if (!open)
                throw std::runtime_error("Unmatched ']' in pattern");
            // Moving leaves open null, which is what allows a further '[' and what the check after
            // the loop relies on. Until here the sequence is not part of m_states.
            m_states.push_back(std::move(open));
            current = &m_states;
        } else if (c == '*') {
            add(std::make_unique<parseState_stringSymbol>(""));
        } else if (c == '%') {
            if (i + 1 == m_pattern.size())
                throw std::runtime_error("Bad pattern. Trailing %");
            const uint32_t symbol = m_pattern[++i];
            // The token keys are ID3v2 text frame ids: TALB for the album, TCON the genre, TIT2
            // the title, TPE1 the artist, and TYER for the year.
            switch (symbol) {
            case 'A':
                add(std::make_unique<parseState_stringSymbol>("TALB"));
                break;
            case 'G':
                add(std::make_unique<parseState_stringSymbol>("TCON"));
                break;
            case 'N':
                add(std::make_unique<parseState_stringSymbol>("TIT2"));
                break;
            case 'R':
                add(std::make_unique<parseState_stringSymbol>("TPE1"));
                break;
            case 'Y':
                add(std::make_unique<parseState_year>());
                break;
            case '#':
                add(std::make_unique<parseState_digits>());
                break;
            case '%':
                // Joins the running literal without a flush, so "50%% - " stays one element. The
                // brackets and '*' have no such escape: "%[" ends in the error below.
                literal.push_back('%');
                break;
            default:
                // Code points from '0' to 'z' are shown as the character, others as a number: a
                // space after the % reads "%32".
                throw std::runtime_error("Unknown symbol %" + (symbol >= 48 && symbol <= 122
                                                                   ? std::string(1, static_cast<char>(symbol))
                                                                   : std::to_string(symbol)));
            }
        } else {
            literal.push_back(c);
        }
    }
    if (open)
        throw std::runtime_error("Unterminated optional sequence in pattern");
    flush();
}

// The pattern from its start up to and including element upTo, for error texts. It is rebuilt from
// the elements, so a title shows as "%TIT2" and not as "%N".
std::string filenameMetadata::impl::patternTexts(size_t upTo) const {
    std::string out;
    for (size_t i = 0; i <= upTo; ++i)
        out += m_states[i]->patternText();
    return out;
}

// Places the elements from the right. For "%R - %N" and "Artist - Song", the title first claims
// all 13 characters and is cut to [9, 13) by the " - " at [6, 9); the literal then takes its
// place, and the artist gets [0, 6). As literals are searched from the right, "A - B - C" gives
// the artist "A - B" and the title "C".
void filenameMetadata::impl::matchText() {
    for (auto &s : m_states)
        s->reset();

    size_t pos = m_text.size();
    size_t i = m_states.size();
    while (i > 0) {
        const size_t cur = i - 1;
        parseState &state = *m_states[cur];
        // This is also how a missing separator shows: "Song" against "%R - %N" goes wholly to the
        // title, and the literal then finds no text left.
        if (pos == 0)
            throw std::runtime_error("Premature end of data (" + patternTexts(cur) + ")");
        auto remaining = [&]() { return toUTF8(m_text, 0, pos); };
        const match m = state.findMatch(m_text, pos, 0);
        if (!m.found) {
            if (state.isOptional()) {
                // The position stays, so the element before the absent part continues at the same
                // place.
                i = cur;
                continue;
            }
            throw std::runtime_error("Parse error, symbol not found (" + patternTexts(cur) + ") (" + remaining() + ")");
        }
        // Text between this match and the element already placed to its right would belong to
        // nobody, so a gap is an error.
        if (m.right != pos)
            throw std::runtime_error("Parse error, data skipped to find symbol (" + patternTexts(cur) + ") (" +
                                     remaining() + ")");

        size_t left = m.left;
        size_t next = cur;
        if (!state.hasFixedLength()) {
            // Bound the field by the element before it, passing over optionals that are not there at all.
            while (next > 0) {
                parseState &before = *m_states[next - 1];
                match e = before.findMatch(m_text, pos, 0);
                // Two neighbouring fields share the text this way: "%A%N" on "abc" gives the title
                // "c" and the album "ab".
                if (e.found && e.right == pos && !before.hasFixedLength())
                    e = before.findMatch(m_text, pos - 1, 0);
                if (e.found || !before.isOptional()) {
                    if (e.found && e.right > left)
                        left = e.right;
                    break;
                }
                // Also takes the absent optional off the walk, because i continues from next
                // below.
                --next;
            }
        }
        // m.right equals pos here, so the value runs from the cut edge to the element on the
        // right.
        state.setValue(m_text, pos, left);
        pos = left;
        i = next;
    }
    // Reached when the first element does not extend to the start: "-%N" on "a-b" leaves the "a"
    // over.
    if (pos != 0)
        throw std::runtime_error("Data extends beyond pattern (" + toUTF8(m_text, 0, pos) + ")");
}

void filenameMetadata::impl::storeTokens() {
    m_tokens.clear();
    // Runs in pattern order, so when a symbol occurs twice the later one with a value wins.
    for (const auto &s : m_states)
        s->storeToken(m_tokens);
}

// ---------------------------------------------------------------------------------------------------------------

namespace {
[[noreturn]] void noImpl(const char *operation) {
    // A logic_error, unlike the runtime_error that bad patterns and texts raise, so a caller can
    // tell the two apart.
    throw std::logic_error(std::string(operation) + " internal impl object is null");
}
} // namespace

filenameMetadata::filenameMetadata() : m_impl(std::make_unique<impl>()) {}

// Defined here because deleting through the unique_ptr needs the complete impl type.
filenameMetadata::~filenameMetadata() = default;

void filenameMetadata::setPattern(const std::string &pattern) {
    if (!m_impl)
        noImpl("setPattern");
    // compile appends, so the old elements must go first. The old pattern is lost even when the
    // new one is rejected, and a pattern must compile before parse is called. The tokens are not
    // touched.
    m_impl->m_states.clear();
    m_impl->m_pattern.assignUTF8String(pattern);
    m_impl->compile();
}

void filenameMetadata::parse(const std::string &text) {
    if (!m_impl)
        noImpl("parse");
    m_impl->m_text.assignUTF8String(text);
    m_impl->matchText();
    m_impl->storeTokens();
}

// The reference stays tied to this object, and its contents change with the next successful parse.
const filenameMetadata::tokenMap &filenameMetadata::getTokens() const {
    if (!m_impl)
        noImpl("getTokens");
    return m_impl->m_tokens;
}

size_t filenameMetadata::countTokens() const {
    if (!m_impl)
        noImpl("countTokens");
    return m_impl->m_tokens.size();
}

void filenameMetadata::deleteToken(const std::string &key) {
    if (!m_impl)
        noImpl("deleteToken");
    m_impl->m_tokens.erase(key);
}

std::string &filenameMetadata::operator[](const std::string &key) {
    if (!m_impl)
        noImpl("operator[]");
    // Like std::map, adds an empty token for a key that is not there, which countTokens then
    // counts; use getTokens to look without adding.
    return m_impl->m_tokens[key];
}
