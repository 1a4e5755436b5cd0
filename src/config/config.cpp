/*
 * Holds the process-wide configuration and the access to its options by name. The constructor
 * enters the options of the table in a registry of text accessors; setOptionByName splits a name
 * into option and stream number, finds the accessor and writes the value or parks it for the
 * rewrite. parseLine splits the names in file lines by the same rules. Where locks nest, m_lock
 * comes first, then the message lock or an option's value lock.
 */
#include "config/config.h"

#include "util/stringUtil.h"

#include <cstdlib>
#include <stdexcept>

std::atomic<bool> daemonMode{false};
std::atomic<int> legacySourcePort{-1};

config gConfig;

namespace {

// Every option registers the same hook: nothing reacts to a single by-name change.
void noChangeHook() {}

} // namespace

config::config() { registerOptions(); }

config::~config() = default;

// The accessors point at this object's own option members, so a copied registry would still change
// the object it was copied from.
void config::registerOptions() {
    auto add = [this](const char *name, optionBase &option) {
        accessor a;
        a.option = &option;
        a.changeHook = &noChangeHook;
        a.deferByName = optionTable::defersByName(name);
        m_optionRegistry[name] = a;
    };
    // An alias copies its target's accessor, so both names reach the same value. The target has to
    // be registered first: operator[] would otherwise insert an accessor with a null option.
    auto alias = [this](const char *name, const char *target) { m_optionRegistry[name] = m_optionRegistry[target]; };
#define CV_REGISTER_OPTION(name, type, def) add(#name, m_##name);
#define CV_REGISTER_ALIAS(name, target) alias(#name, #target);
    CV_CONFIG_OPTIONS(CV_REGISTER_OPTION, CV_REGISTER_OPTION, CV_REGISTER_ALIAS)
#undef CV_REGISTER_OPTION
#undef CV_REGISTER_ALIAS
}

// "StreamPath_2" gives the name "streampath" and sid 2; without "_" the sid stays 1.
config::optionName config::splitOptionName(const std::string &raw) {
    optionName out;
    std::string first = raw;
    if (raw.find('_') != std::string::npos) {
        out.hasSuffix = true;
        const std::vector<std::string> pieces = stringUtil::tokenize(raw, '_');
        first = pieces.empty() ? std::string() : pieces[0];
        if (pieces.size() >= 2) {
            out.suffixText = stripWhitespace(pieces[1]);
            const char *start = out.suffixText.c_str();
            char *end = nullptr;
            const long long n = std::strtoll(start, &end, 10);
            // An overlong number is caught as well: strtoll returns its largest value, which lies
            // above maxStreamId.
            out.suffixValid = end != start && n >= 1 && static_cast<unsigned long long>(n) <= maxStreamId;
            out.sid = out.suffixValid ? static_cast<std::size_t>(n) : 0;
        } else {
            // A "_" with no piece after it leaves suffixValid false, so parseLine reports
            // badSuffix.
            out.sid = 0;
        }
    }
    out.name = stringUtil::toLower(stripWhitespace(first));
    return out;
}

config::parsedLine config::parseLine(const std::string &line) {
    parsedLine p;
    const std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == ';' || line[start] == '[' || line[start] == '#')
        return p;
    // Only the first separator counts: "a=b=c" gives the name "a" and the value "b=c".
    const std::size_t sep = line.find_first_of("=\r", start);
    if (sep == std::string::npos) {
        p.kind = parsedLine::noSeparator;
        return p;
    }
    p.rawName = line.substr(start, sep - start);
    // Left in place, the mark would become part of the first option's name, which would then match
    // no registered name.
    if (p.rawName.size() > 2 && p.rawName.compare(0, 3, "\xEF\xBB\xBF") == 0)
        p.rawName.erase(0, 3);
    p.parts = splitOptionName(p.rawName);
    p.value = stripWhitespace(line.substr(sep + 1));
    // Name, parts and value are filled for a bad suffix too, so the caller can still name the
    // line's content.
    p.kind = p.parts.hasSuffix && !p.parts.suffixValid ? parsedLine::badSuffix : parsedLine::option;
    return p;
}

void config::setOptionByName(const std::string &name, const std::string &value) {
    BRQ_namespace::mutexLocker guard(m_lock);
    const optionName parts = splitOptionName(name);
    auto it = m_optionRegistry.find(parts.name);
    if (it == m_optionRegistry.end())
        throw std::runtime_error("Unknown option " + parts.name);
    const accessor &a = it->second;
    std::size_t index = 0;
    // A per-stream option set by name addresses the stream of the name's suffix (1 without one), whichever option it
    // is; a global option ignores the suffix.
    if (a.isMulti()) {
        // Only a real stream id may address a stream: anything else would create a value no stream owns.
        if (parts.hasSuffix && !parts.suffixValid)
            throw std::runtime_error("Unknown option " + parts.name + "_" + parts.suffixText);
        index = parts.sid;
    }
    // Compares texts; an unchanged value runs no hook and parks nothing. For a global option the
    // index is still 0 here.
    if (a.get(index) == value)
        return;
    std::set<void (*)()> hooks;
    if (a.deferByName) {
        // The running option keeps its value; the new text waits in the map, under the name the
        // caller used.
        m_pendingByNameValues[parts.name] = value;
    } else {
        a.set(index, value);
        hooks.insert(a.changeHook);
    }
    // m_lock is still held here and is not recursive, so a hook must not call setOptionByName,
    // resetAll or another method that takes it.
    for (auto hook : hooks)
        if (hook)
            hook();
}

// The recorded file name is kept, so confFileName still answers after a reset.
void config::resetAll() {
    BRQ_namespace::mutexLocker guard(m_lock);
    for (auto &kv : m_optionRegistry)
        kv.second.clear();
    {
        std::lock_guard<std::mutex> g(m_messageLock);
        m_pendingLogMessages.clear();
    }
    m_pendingByNameValues.clear();
    m_portTexts.clear();
    m_readTexts.clear();
}

std::map<std::string, std::string> config::pendingByNameValues() const {
    // A copy for callers without the lock; the rewrite reads the member under m_lock itself.
    BRQ_namespace::mutexLocker guard(m_lock);
    return m_pendingByNameValues;
}

// A stream's own 0 counts as set here, whereas streamAutoDumpTime passes over a 0.
int config::streamSongHistory(std::size_t sid) const {
    if (m_streamsonghistory.isSet(sid))
        return m_streamsonghistory.value(sid);
    return m_songhistory.value();
}

int config::streamAutoDumpTime(std::size_t sid) const {
    if (sid == 0)
        sid = 1;
    if (m_streamautodumptime.isSet(sid)) {
        const int own = m_streamautodumptime.value(sid);
        if (own != 0)
            return own;
    }
    return gConfig.m_autodumptime.value();
}

std::string config::streamHideStats(std::size_t sid) const {
    // Stream 0 stands for the server and goes straight to the global option.
    if (sid != 0 && m_streamhidestats.isSet(sid)) {
        std::string own = m_streamhidestats.value(sid);
        if (!own.empty())
            return own;
    }
    return m_hidestats.value();
}

// Takes the file name lock instead of m_lock, so code that already holds m_lock can call it.
std::string config::confFileName() const {
    std::lock_guard<std::mutex> g(m_fileNameLock);
    return m_configFileNames.empty() ? std::string() : m_configFileNames.front();
}

std::string config::logFileOptionValue() const { return m_logfile.value(); }

// Empty when log is off, even if a file is named; logFileOptionValue gives the name regardless of
// that switch.
std::string config::effectiveLogFile() {
    BRQ_namespace::mutexLocker guard(m_lock);
    return m_log.value() ? m_logfile.value() : std::string();
}

bool config::screenLogEnabled() {
    BRQ_namespace::mutexLocker guard(m_lock);
    // Daemon mode wins over both options.
    if (daemonMode.load())
        return false;
    return m_log.value() && m_screenlog.value();
}

std::string config::passwordValue() const { return m_password.value(); }

// The local static is built at the first call, so code running during static initialisation can
// use it too.
const std::string &config::serviceName() {
    static const std::string name = "cv_dazo2";
    return name;
}

const std::string &config::logPrefix() {
    static const std::string prefix = "[CONFIG] ";
    return prefix;
}

// Returns a copy and leaves the queue filled; resetAll is what empties it here.
std::vector<std::string> config::pendingLogMessages() const {
    std::lock_guard<std::mutex> g(m_messageLock);
    return m_pendingLogMessages;
}

// Needs only the message lock, so it may be called with m_lock held.
void config::queueLogMessage(const std::string &text) {
    std::lock_guard<std::mutex> g(m_messageLock);
    m_pendingLogMessages.push_back(text);
}

// This and the four functions below leave m_lock to the caller, since a reload step that holds it
// could not take it again. Typed reads on other threads are still covered by the value lock inside
// the option.
void config::resetStreamBanFileAt(std::size_t sid) { m_streambanfile.reset(sid); }

void config::resetStreamRipFileAt(std::size_t sid) { m_streamripfile.reset(sid); }

void config::resetStreamW3cLogAt(std::size_t sid) { m_streamw3clog.reset(sid); }

void config::setStreamAdminPasswordAt(std::size_t sid, const std::string &text) {
    m_streamadminpassword.set(sid, text);
}

void config::setStreamPasswordAt(std::size_t sid, const std::string &text) { m_streampassword.set(sid, text); }
