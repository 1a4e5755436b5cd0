#pragma once
// The server's configuration: every option of optionTable.h, read through typed getters and, by name, through a
// registry of text operations used by the file reader, the rewriter and the by-name setter. One process-wide
// instance (gConfig) lives from static initialisation to exit; reloads and the setup pages build private ones.
//
// Thread-safety: two locks, taken in this order.
//   m_lock       non-recursive; held by setOptionByName, resetAll, effectiveLogFile, screenLogEnabled, load,
//                the rewrite, the building of the stream views and the reload steps. Code holding it calls the
//                registry operations directly, never one of those locking operations.
//   m_valueLock  reader-writer leaf lock inside every option store (optionStore.h): typed reads take it shared,
//                so they are safe against a load or reload rewriting the same values on another thread.
// The pending message queue has its own leaf lock. The served-resource caches lock themselves.
// Typed reads never fall back from a stream to the global option; the stream views and the three stream getters
// below do.

#include "config/optionStore.h"
#include "config/optionTable.h"
#include "config/servedFiles.h"
#include "config/streamConfig.h"
#include "config/urlObj.h"
#include "runtime/threading.h"

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <iosfwd>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

// Set by the "daemon" verb before it forks and never cleared; read by screenLogEnabled and the chooser.
extern std::atomic<bool> daemonMode;

// The server's effective v1 source port, which the start-up computes from portlegacy and portbase; -1 until
// then. Read by the stream views and the generated cross-domain policy.
extern std::atomic<int> legacySourcePort;

struct streamListLoads; // stream/streamSectionReload.h

class config {
public:
    using urlObj = configRecords::urlObj;
    using streamConfig = configRecords::streamConfig;

    // One registered name: the option's text operations plus how a by-name change treats it.
    struct accessor {
        optionBase *option = nullptr; // not owned: points into the config object that registered it
        void (*changeHook)() = nullptr;
        bool deferByName = false;

        void set(std::size_t index, const std::string &text) const { option->setText(index, text); }
        std::string get(std::size_t index) const { return option->getText(index); }
        std::size_t count() const { return option->count(); }
        bool isMulti() const { return option->isMulti(); }
        std::string defaultText() const { return option->defaultText(); }
        void clear() const { option->clear(); }
    };
    using optionMap = std::map<std::string, accessor>;

    // Reader limits. Stream ids run from 1 to maxStreamId; includes nest at most maxIncludeDepth deep.
    static constexpr std::size_t maxStreamId = 2147483647;
    static constexpr int maxIncludeDepth = 16;

    config();
    ~config();
    config(const config &) = delete;
    config &operator=(const config &) = delete;

    // ---- Typed reads: name() for a global option; name(sid) and name_isSet(sid) for a per-stream one.
#define CV_CONFIG_GLOBAL_GETTER(name, type, def)                                                                       \
    type name() const { return m_##name.value(); }
#define CV_CONFIG_STREAM_GETTER(name, type, def)                                                                       \
    type name(std::size_t sid) const { return m_##name.value(sid); }                                                   \
    bool name##_isSet(std::size_t sid) const { return m_##name.isSet(sid); }
#define CV_CONFIG_NO_GETTER(name, target)
    CV_CONFIG_OPTIONS(CV_CONFIG_GLOBAL_GETTER, CV_CONFIG_STREAM_GETTER, CV_CONFIG_NO_GETTER)
#undef CV_CONFIG_GLOBAL_GETTER
#undef CV_CONFIG_STREAM_GETTER
#undef CV_CONFIG_NO_GETTER

    // Stream getters with fallbacks (no lock but the value lock).
    int streamSongHistory(std::size_t sid) const;       // the stream's own when set, else songhistory
    int streamAutoDumpTime(std::size_t sid) const;      // sid 0 reads as 1; own when set and non-zero, else global
    std::string streamHideStats(std::size_t sid) const; // own when set and non-empty, else hidestats

    // ---- By name.
    // Throws std::runtime_error "Unknown option " + lower-cased name for a name that is not registered, and for a
    // per-stream name whose stream suffix is not a stream id (1 to maxStreamId).
    void setOptionByName(const std::string &name, const std::string &value);
    // Every option back to not given; pending messages and by-name values emptied.
    void resetAll();
    const optionMap &optionRegistry() const { return m_optionRegistry; }
    // Deferred by-name changes (log, screenlog) by lower-cased name, written by the rewrite.
    std::map<std::string, std::string> pendingByNameValues() const;

    // ---- Further reads.
    std::string confFileName() const;
    std::string logFileOptionValue() const;
    std::string effectiveLogFile();
    bool screenLogEnabled();
    std::string passwordValue() const;
    static const std::string &serviceName();
    static const std::string &logPrefix();

    // ---- Load messages queued before the logger runs ("[CONFIG] ..." texts, in order); after a reload, those of the
    // file it read.
    std::vector<std::string> pendingLogMessages() const;
    void queueLogMessage(const std::string &text);

    // ---- File reader (configReader.cpp).
    // Records the name; unless readFile is false or the name is "setup"/"builder", reads it (includes too).
    // True when the file could be opened.
    bool load(const std::string &name, bool readFile);
    // Whether the last load read its file (false before any, for a name only recorded and for "setup"/"builder").
    bool lastLoadRead() const { return m_lastLoadRead.load(); }
    // Why the last load could not read its file (an errno value); 0 when it did, or when it did not try.
    int lastLoadError() const { return m_lastLoadError.load(); }
    // What the last load that read its file found for an option (sid ignored for a global option): the option's
    // text as the files gave it, or its default text. The running code may change a value since (a log file that
    // would not open); a reload compares the next file with this instead.
    std::string readText(const std::string &name, std::size_t sid) const;
    // Takes over what from's last load read: its option texts, its port texts and its queued messages, so that
    // the next reload tells only what has changed since. Requires: from is private to the caller.
    void takeReadRecord(const config &from);
    // Loads the first argument and returns the rest.
    std::vector<std::string> loadFromArgs(const std::vector<std::string> &args);

    // ---- Port options (portOptions.cpp).
    // A port option a start refuses: its name as files write it (with the stream suffix) and the start's error.
    struct portProblem {
        std::string option;
        std::string text;
    };
    // "[CONFIG] Invalid port value `" + text + "' for " + option + ": use " + what it takes, for each port option
    // whose value as a file gave it is not a whole number (an optional sign and digits) or lies outside 1-65535
    // other than the option's special values (options no file gave pass); then one for a portbase whose legacy
    // source port (the base port + 1, when portlegacy is -1) lies beyond 65535.
    std::vector<portProblem> portProblems() const;
    // Throws the first of portProblems() as a std::runtime_error.
    void checkPortOptions() const;

    // ---- Rewriter (configRewriter.cpp).
    // Writes every option (onlyNonDefault: those differing from their defaults) to the loaded file as one flat
    // file, keeping the old one as name + ".backup". Throws std::runtime_error "Cannot open config file `" + name +
    // "' for writing" or "I/O error writing to file " + name; the old file is then left untouched.
    void rewriteConfigurationFile(bool onlyNonDefault, bool announce);
    // Writes (writeKey) or removes the streamauthhash line of stream sid in file and the files it includes, keeping
    // every other line; appends missing streamid/streamauthhash lines at the top level. False (with an ERROR
    // logged) when a file could not be backed up, read or written; the old file is then left in place.
    bool rewriteFile(std::size_t sid, const std::string &file, const std::string &key, bool writeKey, bool &keyWritten,
                     bool &streamIdSeen, bool topLevel = true);

    // ---- Interactive chooser (configChooser.cpp): -1 none found, -2 leave, 0 nothing chosen, 1 loaded,
    // 2 setup or builder mode. The stream form is for tests; the plain form reads standard input.
    int chooseConfigFile();
    int chooseConfigFile(std::istream &answers);

    // ---- Stream views (streamConfig.cpp).
    streamConfigMap getStreamConfigs(bool withGlobalFallback);
    // The record getStreamConfigs would hold for sid, built alone: a request asks for its own stream only.
    bool findStreamConfig(std::size_t sid, bool withGlobalFallback, streamConfig &out);
    // The configured path of each stream getStreamConfigs holds (empty when unset), by id: a request looks its path
    // up among them without building every record.
    std::map<std::size_t, std::string> getStreamPaths();
    // One record when sid is configured and names a backup URL; else empty.
    std::vector<streamConfig> getStreamConfig(std::size_t sid);
    // The records (with fallbacks) that name a relay URL, ascending by id.
    std::vector<streamConfig> getStreamConfigList();

    // ---- Small services (urlObj.cpp, servedFiles.cpp).
    static std::string parseUrl(const std::string &url, std::string &server, int &port, std::string &path) {
        return configRecords::parseUrl(url, server, port, path);
    }
    std::string getCrossDomainPolicy();
    std::string getCrossDomainPolicyGzip();
    std::string flashPlayerFile();
    std::string flashPlayerFileGzip();
    std::string adminCssFile();
    std::string adminCssFileGzip();
    // The whole response for a hidden page or statistics request of sid (0: the server), or "" when not hidden.
    std::string hiddenStatsResponse(std::size_t sid, bool isStatsRequest, bool hasStreamUrl, bool gzipAccepted) const;
    // Empties every served-resource cache (the admin "clearcache").
    void clearResourceCaches();

    // Caches of the front door's robots text, icon and style sheet (filled by the listener service).
    servedResourceCache m_robotsCache;
    servedResourceCache m_faviconCache;
    servedResourceCache m_cssCache;

    // ---- Writes used by the stream-section reload. Requires: caller holds m_lock.
    void resetStreamBanFileAt(std::size_t sid);
    void resetStreamRipFileAt(std::size_t sid);
    void resetStreamW3cLogAt(std::size_t sid);
    void setStreamAdminPasswordAt(std::size_t sid, const std::string &text);
    void setStreamPasswordAt(std::size_t sid, const std::string &text);

    // ---- Stream-section reload (defined in stream/streamSectionReload.cpp, which owns the lists and logs it
    // touches; a caller links the stream layer) and Basic tokens (basicTokens.cpp). The three stream steps hold m_lock
    // while they change the running values and read the new object, which belongs to the reload, without locking it; a
    // record of stream 0 is ignored. Ban, reserved-IP, W3C and logger locks are taken inside m_lock. The ban and
    // reserved-IP files that the add and the update load are read and their names looked up before m_lock, so that no
    // request waits for a name server; the running file names they compare with are read then too. Requires: one reload
    // at a time. Drops the settings of a stream the new file no longer has (saving its lists first).
    void removeStreamConfigs(const streamConfig &record);
    // Takes over a stream that only the new file has, every setting as the new file gives it (and its list files);
    // returns the change mask against the defaults the stream ran with before. prepared: the list loads read ahead
    // (stream/streamSectionReload.h), else the step prepares its own.
    unsigned addStreamConfigs(config &newConfig, const streamConfig &record, streamListLoads *prepared = nullptr);
    // Applies what changed for a stream present in both (record: the new object's view without global fallbacks);
    // returns the change mask. prepared as for addStreamConfigs.
    unsigned updateStreamConfigs(config &newConfig, const streamConfig &record, streamListLoads *prepared = nullptr);
    // Rebuilds passwordTokens and adminPasswordTokens (basicTokens.h) from the global passwords and the records
    // (built with global fallbacks); true when some stream has a password problem (logged as an error).
    bool setupPasswords(const streamConfigMap &records);

    // Whether some line of the last load addressed stream 1 (the views list stream 1 only then).
    bool streamOneConfigured() const { return m_streamOneConfigured.load(); }
    // Taken over from a freshly read configuration by a reload.
    void setStreamOneConfigured(bool given) { m_streamOneConfigured.store(given); }

    // An option name as files and by-name callers write it: the name, then optionally "_" and a stream number.
    struct optionName {
        std::string name;         // first piece, trimmed and lower-cased
        bool hasSuffix = false;   // the raw name contained "_"
        bool suffixValid = false; // the suffix is a stream id from 1 to maxStreamId
        std::size_t sid = 1;      // the stream id (1 without a suffix)
        std::string suffixText;   // the suffix piece as given, trimmed
    };
    static optionName splitOptionName(const std::string &raw);

    // One line of a configuration file as the reader and the key update see it (line ending removed).
    struct parsedLine {
        enum kindType { blank, noSeparator, badSuffix, option } kind = blank; // blank: empty or a comment
        std::string rawName;                                                  // as written, byte order mark dropped
        optionName parts;
        std::string value; // trimmed
    };
    static parsedLine parseLine(const std::string &line);

private:
    void registerOptions();
    // Reader (configReader.cpp). Requires: caller holds m_lock.
    bool loadFile(const std::string &file, const std::string &substitution, bool topLevel);
    bool loadFileNested(const std::string &file, const std::string &substitution, bool topLevel,
                        std::set<std::string> &reading);
    void readLine(const std::string &raw, std::size_t lineNo, const std::string &file, std::string &substitution,
                  std::set<std::string> &reading);
    void finishLoad(bool fileRead);
    // Requires: caller holds m_lock.
    void recordReadTexts();
    // Queues why a file was not read (reason: an errno value), kept as the load's error for the top-level file.
    void notRead(const std::string &file, bool topLevel, int reason);
    // Keeps the text of a port option as read (sid 0 for a global option); other options are ignored.
    // Requires: caller holds m_lock.
    void recordPortText(const std::string &name, std::size_t sid, const std::string &text);
    // Rewriter helpers (configRewriter.cpp). The rendered text has one name=value line per option, "\n" between.
    // Requires: caller holds m_lock.
    std::string renderConfiguration(bool onlyNonDefault);
    bool rewriteFileNested(std::size_t sid, const std::string &file, const std::string &key, bool writeKey,
                           bool &keyWritten, bool &streamIdSeen, bool topLevel, std::set<std::string> &writing);
    // Views helper. Requires: caller holds m_lock.
    streamConfig buildStreamConfig(std::size_t index, bool withGlobalFallback) const;
    // The indexes the stream views build their records from, in order; a later one with the same id replaces an
    // earlier one's record. Requires: caller holds m_lock.
    std::vector<std::size_t> streamIndexesLocked() const;

public:
    // ---- Storage, public for the reload steps and tests. m_valueLock is declared before every option it guards.
    mutable std::shared_mutex m_valueLock;
#define CV_CONFIG_GLOBAL_STORE(name, type, def) globalOption<type> m_##name{m_valueLock, def};
#define CV_CONFIG_STREAM_STORE(name, type, def) streamOption<type> m_##name{m_valueLock, def};
#define CV_CONFIG_NO_STORE(name, target)
    CV_CONFIG_OPTIONS(CV_CONFIG_GLOBAL_STORE, CV_CONFIG_STREAM_STORE, CV_CONFIG_NO_STORE)
#undef CV_CONFIG_GLOBAL_STORE
#undef CV_CONFIG_STREAM_STORE
#undef CV_CONFIG_NO_STORE

private:
    mutable BRQ_namespace::mutex m_lock;
    optionMap m_optionRegistry;
    std::map<std::string, std::string> m_pendingByNameValues; // guarded by m_lock
    mutable std::mutex m_messageLock;
    std::vector<std::string> m_pendingLogMessages; // guarded by m_messageLock
    std::atomic<bool> m_streamOneConfigured{false};
    std::atomic<bool> m_lastLoadRead{false};
    std::atomic<int> m_lastLoadError{0};
    // Each option's text after the last load that read its file, by name and stream id (0: global); guarded by
    // m_lock.
    std::map<std::pair<std::string, std::size_t>, std::string> m_readTexts;
    std::vector<std::string> m_configFileNames; // guarded by m_lock for writes; written only by load
    mutable std::mutex m_fileNameLock;
    std::string m_legacyRelayServer; // reader state, guarded by m_lock
    std::string m_legacyRelayPort;
    // The port options' values as the files gave them, by option and stream id (0: global); guarded by m_lock.
    std::map<std::pair<std::string, std::size_t>, std::string> m_portTexts;

    servedResourceCache m_crossDomainPolicy;
    servedResourceCache m_flashPlayerFile;
    servedResourceCache m_adminCss;
};

// The process-wide configuration.
extern config gConfig;
