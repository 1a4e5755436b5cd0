#pragma once
// Storage of one configuration option: a global value, or values keyed by stream id with a record of which
// streams gave the option. Values convert to and from text uniformly (decimal numbers through strtol semantics
// saturated to 32 bits, flags as "1"/"0", reals in default stream formatting, texts unchanged).
//
// Thread-safety: every member takes the owning configuration's value lock, shared for reads and exclusive for
// writes, so a read on one thread never sees a value being rewritten by a load or reload on another. The value
// lock is a leaf: nothing else is locked while it is held.

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

namespace optionText {

int toInt(const std::string &text);           // strtol base 10, saturated to [-2147483648, 2147483647]
unsigned toUnsigned(const std::string &text); // the signed reading as its 32-bit pattern
bool toFlag(const std::string &text);         // non-zero integer reading
double toReal(const std::string &text);       // strtod

std::string fromValue(int v);
std::string fromValue(unsigned v);
std::string fromValue(bool v);
std::string fromValue(double v);
inline std::string fromValue(const std::string &v) { return v; }

template <typename T> T toValue(const std::string &text);
template <> inline int toValue<int>(const std::string &t) { return toInt(t); }
template <> inline unsigned toValue<unsigned>(const std::string &t) { return toUnsigned(t); }
template <> inline bool toValue<bool>(const std::string &t) { return toFlag(t); }
template <> inline double toValue<double>(const std::string &t) { return toReal(t); }
template <> inline std::string toValue<std::string>(const std::string &t) { return t; }

} // namespace optionText

// What the by-name registry, the reader and the rewriter see of an option: operations on text.
class optionBase {
public:
    virtual ~optionBase() = default;
    // Converts the text by the option's type and stores it; a global option ignores the index.
    virtual void setText(std::size_t index, const std::string &text) = 0;
    // The stored value as text, or the default as text.
    virtual std::string getText(std::size_t index) const = 0;
    // 1 for a global option; highest stored stream id + 1 (0 when none) for a per-stream option.
    virtual std::size_t count() const = 0;
    virtual bool isMulti() const = 0;
    virtual std::string defaultText() const = 0;
    virtual void clear() = 0;
    // Stream ids holding a value, ascending (global options: none).
    virtual std::vector<std::size_t> storedIds() const = 0;
    // Whether anything was ever stored (global options) or any stream holds a value.
    virtual bool given() const = 0;
};

template <typename T> class globalOption final : public optionBase {
public:
    globalOption(std::shared_mutex &lock, T def) : m_lock(lock), m_default(std::move(def)) {}

    T value() const {
        std::shared_lock<std::shared_mutex> g(m_lock);
        return m_value ? *m_value : m_default;
    }
    const T &defaultValue() const { return m_default; }
    void set(const T &v) {
        std::unique_lock<std::shared_mutex> g(m_lock);
        m_value = v;
    }

    void setText(std::size_t, const std::string &text) override { set(optionText::toValue<T>(text)); }
    std::string getText(std::size_t) const override { return optionText::fromValue(value()); }
    std::size_t count() const override { return 1; }
    bool isMulti() const override { return false; }
    std::string defaultText() const override { return optionText::fromValue(m_default); }
    void clear() override {
        std::unique_lock<std::shared_mutex> g(m_lock);
        m_value.reset();
    }
    std::vector<std::size_t> storedIds() const override { return {}; }
    bool given() const override {
        std::shared_lock<std::shared_mutex> g(m_lock);
        return m_value.has_value();
    }

private:
    std::shared_mutex &m_lock;
    const T m_default;
    std::optional<T> m_value;
};

// Values are kept by stream id rather than in a vector indexed by it, so a large id costs one entry.
template <typename T> class streamOption final : public optionBase {
public:
    streamOption(std::shared_mutex &lock, T def) : m_lock(lock), m_default(std::move(def)) {}

    const T &defaultValue() const { return m_default; }

    // The stream's value, or the built-in default when it has none.
    T value(std::size_t sid) const { return valueOr(sid, m_default); }
    T valueOr(std::size_t sid, const T &fallback) const {
        std::shared_lock<std::shared_mutex> g(m_lock);
        auto it = m_values.find(sid);
        return it == m_values.end() ? fallback : it->second;
    }
    bool hasValue(std::size_t sid) const {
        std::shared_lock<std::shared_mutex> g(m_lock);
        return m_values.count(sid) != 0;
    }
    // Whether the stream gave the option (and no reload reset it since).
    bool isSet(std::size_t sid) const {
        std::shared_lock<std::shared_mutex> g(m_lock);
        auto it = m_setStream.find(sid);
        return it != m_setStream.end() && it->second;
    }

    // Stores the value and marks the stream as having given it.
    void set(std::size_t sid, const T &v) {
        std::unique_lock<std::shared_mutex> g(m_lock);
        m_values[sid] = v;
        m_setStream[sid] = true;
    }
    // Stores the value and leaves the set mark as it is.
    void store(std::size_t sid, const T &v) {
        std::unique_lock<std::shared_mutex> g(m_lock);
        m_values[sid] = v;
    }
    void mark(std::size_t sid, bool given) {
        std::unique_lock<std::shared_mutex> g(m_lock);
        m_setStream[sid] = given;
    }
    // Back to the built-in default, marked as not given.
    void reset(std::size_t sid) {
        std::unique_lock<std::shared_mutex> g(m_lock);
        m_values[sid] = m_default;
        m_setStream[sid] = false;
    }
    // Drops every stream whose value equals v; returns how many.
    std::size_t eraseValue(const T &v) {
        std::unique_lock<std::shared_mutex> g(m_lock);
        std::size_t n = 0;
        for (auto it = m_values.begin(); it != m_values.end();) {
            if (it->second == v) {
                it = m_values.erase(it);
                ++n;
            } else {
                ++it;
            }
        }
        return n;
    }
    std::vector<std::pair<std::size_t, T>> entries() const {
        std::shared_lock<std::shared_mutex> g(m_lock);
        return {m_values.begin(), m_values.end()};
    }

    void setText(std::size_t index, const std::string &text) override { set(index, optionText::toValue<T>(text)); }
    std::string getText(std::size_t index) const override { return optionText::fromValue(value(index)); }
    std::size_t count() const override {
        std::shared_lock<std::shared_mutex> g(m_lock);
        return m_values.empty() ? 0 : m_values.rbegin()->first + 1;
    }
    bool isMulti() const override { return true; }
    std::string defaultText() const override { return optionText::fromValue(m_default); }
    void clear() override {
        std::unique_lock<std::shared_mutex> g(m_lock);
        m_values.clear();
        m_setStream.clear();
    }
    std::vector<std::size_t> storedIds() const override {
        std::shared_lock<std::shared_mutex> g(m_lock);
        std::vector<std::size_t> ids;
        ids.reserve(m_values.size());
        for (const auto &kv : m_values)
            ids.push_back(kv.first);
        return ids;
    }
    bool given() const override {
        std::shared_lock<std::shared_mutex> g(m_lock);
        return !m_values.empty();
    }

private:
    std::shared_mutex &m_lock;
    const T m_default;
    std::map<std::size_t, T> m_values;
    std::map<std::size_t, bool> m_setStream;
};
