// Reading configuration files into a config object: option lines with stream suffixes, includes (glob patterns),
// old option names and value forms. Problems never stop the reading; each becomes a queued "[CONFIG] " message.

#include "config/config.h"
#include "config/configText.h"

#include "util/fileUtil.h"
#include "util/socketOps.h"
#include "util/stringUtil.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

// Request paths the server answers itself; a stream's path may not begin with any of them.
const char *const reservedStreamPaths[] = {
    "/listen.pls",      "/listen.m3u",  "/listen.asx",  "/listen.xspf", "/listen.qtl", "/7",         "/7.html",
    "/index.html",      "/played",      "/played.html", "/admin.cgi",   "/statistics", "/stats",     "/streamart",
    "/playingart",      "/currentsong", "/nextsong",    "/nextsongs",   "/home",       "/home.html", "/corvalune.swf",
    "/crossdomain.xml", "/index.css",   "/favicon.ico", "/robots.txt"};

// Options whose values are file names: "$" takes the substitution text and backslashes become "/".
const char *const fileNameOptions[] = {"logfile",          "introfile", "streamintrofile", "backupfile",
                                       "streambackupfile", "banfile",   "streambanfile",   "ripfile",
                                       "streamripfile",    "include",   "w3clog",          "streamw3clog"};

// Options whose values are secrets: a line of them that cannot be parsed is logged without its value.
const char *const secretOptions[] = {"streamadminpassword", "streamtesscipherkey", "streampassword", "streamauthhash",
                                     "adminpassword",       "tesscipherkey",       "password",       "ypdevkey"};

// Options that accept "yes" and "no" in any letter case and are stored as "1" and "0"; other texts
// pass through unchanged.
const char *const yesNoOptions[] = {"w3cenable", "allowrelay", "allowpublicrelay", "riponly"};

// Taking the array by reference lets the compiler deduce its length, so a list can grow without a
// count to update.
template <std::size_t N> bool oneOf(const std::string &name, const char *const (&names)[N]) {
    for (const char *n : names)
        if (name == n)
            return true;
    return false;
}

bool startsWith(const std::string &text, const std::string &prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Matches by prefix, not by whole name: "/7rock" is refused because of "/7". Returns the entry
// that matched, or null when the path is free.
const char *reservedPrefixOf(const std::string &path) {
    for (const char *reserved : reservedStreamPaths)
        if (startsWith(path, reserved))
            return reserved;
    return nullptr;
}

// The line as it may be logged: a line that begins with a secret option's name shows only that name.
std::string loggableLine(const std::string &line) {
    const std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos)
        return line;
    const std::string lowered = stringUtil::toLower(line.substr(start));
    // The match is made on the lowered text but the result is cut from the original, so
    // indentation and case survive: "  Password=abc" has start 2 and the name has 8 characters,
    // which gives "  Password****".
    for (const char *name : secretOptions)
        if (startsWith(lowered, name))
            return line.substr(0, start + std::string(name).size()) + "****";
    return line;
}

// Why a file did not open: one that is there but cannot be read (permissions, say) is not reported as missing.
std::string notOpenedMessage(const std::string &file, bool topLevel, int reason) {
    if (fileUtil::fileExists(file))
        return "[CONFIG] Config file `" + file + "' exists but could not be read: " + socketOps::errMsg(reason);
    return "[CONFIG] Could not find `" + file + (topLevel ? "' - looking for config file to load..." : "'");
}

// Lets the unique_ptr in loadFileNested close the stream on each way out, including the early
// return after a read error.
struct fileCloser {
    void operator()(FILE *f) const {
        if (f)
            std::fclose(f);
    }
};

} // namespace

// Holds m_lock for the whole load. The name is recorded even if nothing is read, so with readFile
// false the call only sets the file name and succeeds.
bool config::load(const std::string &name, bool readFile) {
    BRQ_namespace::mutexLocker guard(m_lock);
    {
        std::lock_guard<std::mutex> g(m_fileNameLock);
        m_configFileNames.clear();
        m_configFileNames.push_back(name);
    }
    m_streamOneConfigured = false;
    m_lastLoadRead = false;
    m_lastLoadError = 0;
    if (!readFile)
        return true;
    // These two names stand for modes, not files: the name stays recorded, but nothing is opened
    // and the load counts as not read.
    if (name == "builder" || name == "setup")
        return false;
    // The old relay options are collected here while reading and joined in finishLoad, so their
    // order in the file does not matter. The port keeps ":80" if only the server is given.
    m_legacyRelayServer.clear();
    m_legacyRelayPort = ":80";
    const bool fileRead = loadFile(name, std::string(), true);
    finishLoad(fileRead);
    // Runs after finishLoad so that the record includes its adjustments. A failed read leaves the
    // previous record in place.
    if (fileRead)
        recordReadTexts();
    m_lastLoadRead = fileRead;
    return fileRead;
}

// Snapshots the option texts as they stand after a load, so that readText can still return them
// once values change. Global options are filed under id 0, per-stream ones under each id that
// holds a value. It takes no lock itself; load calls it with m_lock held.
void config::recordReadTexts() {
    m_readTexts.clear();
    for (const auto &kv : m_optionRegistry) {
        if (!kv.second.isMulti()) {
            m_readTexts[{kv.first, 0}] = kv.second.get(0);
            continue;
        }
        for (std::size_t sid : kv.second.option->storedIds())
            m_readTexts[{kv.first, sid}] = kv.second.get(sid);
    }
}

// Gives the text as of the last successful read, or the default when none was recorded. The id is
// ignored for a global option. The name must be a registered one, since at() throws otherwise.
std::string config::readText(const std::string &name, std::size_t sid) const {
    BRQ_namespace::mutexLocker guard(m_lock);
    const accessor &option = m_optionRegistry.at(name);
    const auto found = m_readTexts.find({name, option.isMulti() ? sid : 0});
    return found != m_readTexts.end() ? found->second : option.defaultText();
}

// Replaces this object's record of what was read, and its queued messages, with those of another
// config; the option values themselves are not touched. Only this object's m_lock is taken here,
// so the source must not be loading meanwhile.
void config::takeReadRecord(const config &from) {
    BRQ_namespace::mutexLocker guard(m_lock);
    m_readTexts = from.m_readTexts;
    m_portTexts = from.m_portTexts;
    // Fetched before m_messageLock is taken, so the call into the other object does not run with
    // that lock held.
    const std::vector<std::string> messages = from.pendingLogMessages();
    std::lock_guard<std::mutex> g(m_messageLock);
    m_pendingLogMessages = messages;
}

// Applies what can only be decided once all lines are in: the old relay pair, an old hidestats
// value and whether logging is on.
void config::finishLoad(bool fileRead) {
    if (!m_legacyRelayServer.empty() && m_legacyRelayServer != "http://") {
        m_streamid.setText(1, "1");
        m_streamrelayurl.setText(1, m_legacyRelayServer + m_legacyRelayPort);
    }
    if (m_hidestats.given() && m_hidestats.value() == "1")
        m_hidestats.set("stats");
    if (!m_log.given())
        m_log.set(true);
    if (fileRead) {
        // A logfile that is empty, "none" or "/dev/null" switches logging off, whatever m_log held
        // before.
        const std::string file = m_logfile.value();
        if (!m_logfile.given())
            m_log.set(true);
        else if (file.empty() || configText::caseInsensitiveEqual(file, "none") ||
                 configText::caseInsensitiveEqual(file, "/dev/null"))
            m_log.set(false);
    }
}

// Takes the first argument as the file name and hands back the rest. The result of the load is not
// returned; it stays in m_lastLoadRead and m_lastLoadError.
std::vector<std::string> config::loadFromArgs(const std::vector<std::string> &args) {
    if (args.empty())
        return {};
    load(args.front(), true);
    return std::vector<std::string>(args.begin() + 1, args.end());
}

// Starts with an empty set, so each outer read tracks its own chain of includes.
bool config::loadFile(const std::string &file, const std::string &substitution, bool topLevel) {
    std::set<std::string> reading;
    return loadFileNested(file, substitution, topLevel, reading);
}

// Reads one file line by line and is re-entered through readLine for includes. The set holds the
// files open along the current chain: an identity goes in before the first line and comes out
// after the last, so a file may be included twice in a row but not from within itself.
bool config::loadFileNested(const std::string &file, const std::string &substitution, bool topLevel,
                            std::set<std::string> &reading) {
    std::unique_ptr<FILE, fileCloser> in(fileUtil::fopen(file, "rb"));
    if (!in) {
        notRead(file, topLevel, errno);
        return false;
    }
    const std::string identity = configText::fileIdentity(file);
    reading.insert(identity);
    // A private copy: a file inherits the text of the file that includes it, but a "unique" line
    // inside it does not change the includer's. "$" stands for itself until one is set.
    std::string currentSubstitution = substitution.empty() ? "$" : substitution;
    char buf[4096];
    std::size_t lineNo = 0;
    // A line longer than the buffer arrives in pieces, each read as a line; the rest of a secret's line is only
    // reported, never parsed or logged.
    bool continuesSecret = false;
    while (std::fgets(buf, sizeof(buf), in.get())) {
        std::string raw(buf);
        // Has to be noted before the line end is stripped, as it tells a whole line from a piece
        // cut off by the buffer.
        const bool complete = !raw.empty() && raw.back() == '\n';
        while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\r'))
            raw.pop_back();
        ++lineNo;
        if (continuesSecret)
            queueLogMessage("[CONFIG] Invalid statement on line " + tosUnsignedLong(lineNo) + " of " + file +
                            " -> `****'");
        else
            readLine(raw, lineNo, file, currentSubstitution, reading);
        // loggableLine alters only lines that begin with a secret's name, so a difference marks
        // one. The flag then carries over from piece to piece until one ends in a newline.
        continuesSecret = !complete && (continuesSecret || loggableLine(raw) != raw);
    }
    // Saved at once, because the calls below may change errno. It is used only if ferror reports a
    // failure.
    const int readError = errno;
    reading.erase(identity);
    // A folder opens, and only its reading fails: it is no file that sets nothing.
    if (std::ferror(in.get())) {
        notRead(file, topLevel, readError);
        return false;
    }
    return true;
}

// Queues the reason for any file, but only a failed top-level file sets m_lastLoadError; a failed
// include is just a message.
void config::notRead(const std::string &file, bool topLevel, int reason) {
    queueLogMessage(notOpenedMessage(file, topLevel, reason));
    if (topLevel)
        m_lastLoadError = reason;
}

// Takes one line through fixed stages: parse, define its stream, translate old names, look the
// option up, normalise the value, then follow an include or store the result. The substitution is
// passed by reference so that a "unique" line affects the lines after it.
void config::readLine(const std::string &raw, std::size_t lineNo, const std::string &file, std::string &substitution,
                      std::set<std::string> &reading) {
    const std::string where = tosUnsignedLong(lineNo) + " of " + file;
    const parsedLine line = parseLine(raw);
    if (line.kind == parsedLine::blank)
        return;
    if (line.kind == parsedLine::noSeparator) {
        queueLogMessage("[CONFIG] Invalid statement on line " + where + " -> `" + loggableLine(raw) + "'");
        return;
    }
    if (line.kind == parsedLine::badSuffix) {
        queueLogMessage("[CONFIG] Invalid item on line " + where + " -> `" +
                        stringUtil::toLower(stripWhitespace(line.rawName)) + "'");
        return;
    }
    const optionName &parts = line.parts;
    // A suffix defines its stream, whatever the option: "streampath_3=/a" also sets streamid 3 to
    // "3". This happens before the name is looked up.
    if (parts.hasSuffix) {
        if (parts.sid == 1)
            m_streamOneConfigured = true;
        m_streamid.setText(parts.sid, tosUnsignedLong(parts.sid));
    }
    const std::size_t sid = parts.sid;
    std::string name = parts.name;

    bool deprecated = false;
    // The old names carry on under the new ones, so the value is still stored; the flag only adds
    // a notice further down.
    if (name == "autodumpsourcetime" || name == "streamautodumpsourcetime") {
        name = name == "autodumpsourcetime" ? "autodumptime" : "streamautodumptime";
        deprecated = true;
    } else if (name == "useicy") {
        queueLogMessage("[CONFIG] Invalid item on line " + where + " -> `useicy'");
        queueLogMessage("[CONFIG] Remove this item or use the newer 'disableicy' option as required.");
        return;
    }

    auto it = m_optionRegistry.find(name);
    // relayserver and relayport may be missing from the registry. Both return before the iterator
    // is used again, which is what makes the dereference at the end valid; another unregistered
    // name let through here would break that.
    if (it == m_optionRegistry.end()) {
        if (name != "relayserver" && name != "relayport") {
            queueLogMessage("[CONFIG] Invalid item on line " + where + " -> `" + name + "'");
            return;
        }
    } else if (it->second.isMulti() && sid == 1) {
        // A per-stream option, not merely a name beginning with "stream" (the global switch streamdatadebug).
        m_streamOneConfigured = true;
        // A line with the suffix 1 has done this already, so it matters for a line without one
        // that applies to stream 1.
        m_streamid.setText(1, "1");
    }

    std::string value = line.value;

    if (deprecated) {
        // Rebuilds both spellings from the shared prefix: "streamautodumpsourcetime_2=30" is
        // reported as a change to "streamautodumptime_2=30".
        const std::string p = name == "streamautodumptime" ? "stream" : "";
        const std::string n = tosUnsignedLong(sid);
        queueLogMessage("[CONFIG] Deprecated statement found on line " + where + " -> change " + p +
                        "autodumpsourcetime_" + n + "=" + value + " to " + p + "autodumptime_" + n + "=" + value);
    }

    if (name == "relayserver") {
        m_legacyRelayServer = startsWith(value, "http://") ? value : "http://" + value;
        return;
    }
    if (name == "relayport") {
        m_legacyRelayPort = startsWith(value, ":") ? value : ":" + value;
        return;
    }

    // From here the value is brought into the form that is stored; at most one branch of this
    // chain applies to a name.
    if (oneOf(name, yesNoOptions)) {
        if (configText::caseInsensitiveEqual(value, "yes"))
            value = "1";
        else if (configText::caseInsensitiveEqual(value, "no"))
            value = "0";
    } else if (name == "streampath") {
        // The slash must come before the reserved check, so that "index.html" becomes
        // "/index.html" and is caught. An empty value becomes "/".
        if (!startsWith(value, "/"))
            value = "/" + value;
        if (reservedPrefixOf(value)) {
            queueLogMessage("[CONFIG] Ignoring streampath_" + tosUnsignedLong(sid) + "=" + value +
                            " as this contains a reserved path.");
            // The option is still stored, with an empty path, rather than skipped.
            value.clear();
        }
    } else if (name == "redirecturl" || name == "streamredirecturl") {
        if (!value.empty() && !startsWith(value, "http://"))
            value = "http://" + value;
    } else if (name == "unique") {
        substitution = value;
    }
    if (oneOf(name, fileNameOptions)) {
        // Substitution comes first so that backslashes in the inserted text are converted too.
        // After "unique=radio", the value "logs\$.log" becomes "logs/radio.log".
        value = configText::substituteDollar(value, substitution);
        fileUtil::convertOSFilePathDelimiter(value);
    }

    if (name == "include") {
        const std::string folder = configText::filePath(file);
        for (const std::string &match : fileUtil::directoryFileList(value, folder)) {
            // Checks only the files open in the current chain: if a includes b and b includes a,
            // the second a is skipped, while one already finished may be read again.
            if (reading.count(configText::fileIdentity(match))) {
                queueLogMessage("[CONFIG] Skipping include of `" + match + "' on line " + where +
                                " as that file is already being read.");
            } else if (reading.size() >= static_cast<std::size_t>(maxIncludeDepth)) {
                queueLogMessage("[CONFIG] Skipping include of `" + match + "' on line " + where +
                                " as includes are nested too deeply.");
            } else {
                // The result is not used: a failed include has queued its own message, and reading
                // goes on with the next match.
                loadFileNested(match, substitution, false, reading);
            }
        }
        return;
    }
    // Gets the value after all normalising, the same text that is stored below. Global options are
    // filed under id 0, as in recordReadTexts.
    recordPortText(name, it->second.isMulti() ? sid : 0, value);
    it->second.set(sid, value);
}
