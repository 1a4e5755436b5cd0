/*
 * Checks the two ways a config object changes files on disk: rewriteConfigurationFile(), which
 * writes the whole configuration out from memory, and rewriteFile(), which edits one stream's key
 * lines and follows includes. Both leave the previous text in a .backup file beside the target.
 * The tests then compare file text, backup, permissions or a freshly loaded second object. load()
 * comes before rewriteConfigurationFile(), as it names the target, while rewriteFile() is given
 * its path directly.
 */
#include "config/config.h"

#include "configTestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>

using configTest::logCapture;
using configTest::readFile;
using configTest::scratchDir;
using configTest::writeFile;

namespace {

// The mask keeps the permission and special bits and drops the file type. A path that cannot be
// examined gives 0.
mode_t fileMode(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

std::set<std::string> folderEntries(const std::string &dir) {
    std::set<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        names.insert(e.path().filename().string());
    return names;
}

// Every option value of every stream either object holds, by name.
void expectSameOptions(const config &a, const config &b) {
    for (const auto &kv : a.optionRegistry()) {
        const config::accessor &other = b.optionRegistry().at(kv.first);
        // Ids stored on either side are joined, so a value that only one object holds is compared
        // as well. Multi options are compared by stream without index 0, the others at index 0
        // without index 1.
        std::set<std::size_t> ids = {0};
        for (std::size_t id : kv.second.option->storedIds())
            ids.insert(id);
        for (std::size_t id : other.option->storedIds())
            ids.insert(id);
        ids.erase(kv.second.isMulti() ? 0 : 1); // index 0 belongs to no stream
        for (std::size_t id : ids)
            EXPECT_EQ(kv.second.get(id), other.get(id)) << kv.first << "_" << id;
    }
}

// Compares the per-stream views built from the options, on top of the stored values. Equal sizes
// together with at() ensure that both sides hold the same streams.
void expectSameViews(config &a, config &b) {
    const streamConfigMap x = a.getStreamConfigs(true), y = b.getStreamConfigs(true);
    ASSERT_EQ(x.size(), y.size());
    for (const auto &kv : x) {
        const config::streamConfig &r = kv.second, &s = y.at(kv.first);
        EXPECT_EQ(r.m_urlPath, s.m_urlPath);
        EXPECT_EQ(r.m_password, s.m_password);
        EXPECT_EQ(r.m_relayUrl.url(), s.m_relayUrl.url());
        EXPECT_EQ(r.m_maxStreamUser, s.m_maxStreamUser);
        EXPECT_EQ(r.m_allowRelay, s.m_allowRelay);
    }
}

// Mixes plain options with lines that are translated or refused while loading: a path without its
// slash, a reserved path, an old option name, a number that stands for a word, and an include
// pattern.
const char *const fixture = "portbase=8010\n"
                            "password=src\n"
                            "streampath_3=live\n"
                            "streampath_4=/stats\n"
                            "streammaxuser_3=5\n"
                            "streampassword_3=own\n"
                            "autodumpsourcetime=40\n"
                            "hidestats=1\n"
                            "streamallowrelay_3=0\n"
                            "adaptivebuffersize=2.5\n"
                            "include=inc/*.conf\n";

} // namespace

TEST(ConfigRewriter, OnlyNonDefaultWritesChangedOptionsInNameOrder) {
    scratchDir dir;
    const std::string file = dir.file("c.conf");
    writeFile(file, "configrewrite=1\nportbase=8010\nstreampath=/x\n");
    config c;
    ASSERT_TRUE(c.load(file, true));
    c.rewriteConfigurationFile(true, false);
    // The streampath line without a suffix is written with _1, and streamid_1 is added because
    // that line configures stream 1. The last line gets no line break.
    EXPECT_EQ(readFile(file), "configrewrite=1\nportbase=8010\nstreamid_1=1\nstreampath_1=/x");
    EXPECT_EQ(readFile(file + ".backup"), "configrewrite=1\nportbase=8010\nstreampath=/x\n");
}

TEST(ConfigRewriter, RewriteDefinesNoStreamTheConfigurationDidNotHave) {
    scratchDir dir;
    const std::string file = dir.file("c.conf");
    writeFile(file, "configrewrite=1\nstreampath_2=/two\n");
    config c;
    ASSERT_TRUE(c.load(file, true));
    c.rewriteConfigurationFile(true, false);
    // Stream 1 must not appear: an entry written for it would give the reloaded configuration two
    // streams instead of one.
    EXPECT_EQ(readFile(file), "configrewrite=1\nstreamid_2=2\nstreampath_2=/two");
    config again;
    again.load(file, true);
    EXPECT_EQ(again.getStreamConfigs(true).size(), 1u);
}

TEST(ConfigRewriter, EverythingModeSkipsSecondNamesAndUnsetPorts) {
    scratchDir dir;
    const std::string file = dir.file("c.conf");
    config c;
    // false keeps load() from reading, so only the target name is set and the options keep their
    // defaults.
    c.load(file, false);
    c.rewriteConfigurationFile(false, false);
    const std::string text = readFile(file);
    std::set<std::string> names;
    std::size_t start = 0;
    // Collects what stands before each equals sign. The break handles the last line, which ends
    // without a line break.
    while (start <= text.size()) {
        const std::size_t nl = text.find('\n', start);
        const std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        names.insert(line.substr(0, line.find('=')));
        if (nl == std::string::npos)
            break;
        start = nl + 1;
    }
    // Some options answer to a second name, such as dstip for destip, and only one of the two is
    // written. Ports without a value and the unconfigured stream 1 are left out too.
    for (const char *absent : {"include", "dstip", "yport", "showlastsongs", "publicport", "portlegacy",
                               "flashpolicyserverport", "streampath_1", "streamid_1"})
        EXPECT_EQ(names.count(absent), 0u) << absent;
    for (const char *present : {"ypport", "destip", "songhistory", "log", "adaptivebuffersize"})
        EXPECT_EQ(names.count(present), 1u) << present;
    EXPECT_EQ(text.substr(0, 21), "adaptivebuffersize=5\n"); // first in name order
    EXPECT_NE(text.back(), '\n');
    // A new file holds passwords: only its owner may read it.
    EXPECT_EQ(fileMode(file), 0600u);
}

TEST(ConfigRewriter, RoundTripKeepsEveryOptionAndFlattensIncludes) {
    for (bool onlyNonDefault : {true, false}) {
        scratchDir dir;
        std::filesystem::create_directory(dir.file("inc"));
        const std::string file = dir.file("c.conf");
        writeFile(file, fixture);
        writeFile(dir.file("inc/a.conf"), "streamrelayurl_5=http://r.example:8000/s\nmaxuser=64\n");
        ::chmod(file.c_str(), 0640);

        config first;
        ASSERT_TRUE(first.load(file, true));
        // Changing the option by name does not alter the live value here, which is why m_screenlog
        // is set directly before the comparison below.
        first.setOptionByName("screenlog", "0");
        first.rewriteConfigurationFile(onlyNonDefault, false);
        EXPECT_EQ(readFile(file + ".backup"), fixture);
        // 0640 differs from the 0600 given to a new file, so this shows that an existing file's
        // permissions are carried over.
        EXPECT_EQ(fileMode(file), 0640u);
        const std::string text = readFile(file);
        EXPECT_EQ(text.find("include"), std::string::npos);
        EXPECT_NE(text.find("screenlog=0"), std::string::npos);
        EXPECT_NE(text.find("autodumptime=40"), std::string::npos);
        EXPECT_NE(text.find("streamrelayurl_5=http://r.example:8000/s"), std::string::npos);

        config second;
        ASSERT_TRUE(second.load(file, true));
        // The text after the check is evaluated only on failure, so front() is not called on an
        // empty list. Having no messages also means that the old option name and the reserved path
        // are gone from the file.
        EXPECT_TRUE(second.pendingLogMessages().empty()) << second.pendingLogMessages().front();
        first.m_screenlog.set(false); // the pending value is what the file now says
        expectSameOptions(first, second);
        expectSameViews(first, second);
    }
}

TEST(ConfigRewriter, FailedWriteLeavesTheOldFileIntact) {
    scratchDir dir;
    const std::string file = dir.file("c.conf");
    const std::string old = "portbase=8010\n" + std::string(200, ';') + "\n";
    writeFile(file, old);
    writeFile(file + ".backup", "older\n");
    config c;
    c.load(file, true);
    // 500 characters guarantee that the new text exceeds the 100-byte limit set below.
    c.setOptionByName("password", std::string(500, 'p'));

    // A file-size limit makes the temporary file's write fail part-way.
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Going over the limit raises SIGXFSZ, which by default ends the process; when it is ignored,
    // the write returns an error instead.
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // Only the soft limit is lowered, so that the saved value can be restored without extra
    // privileges.
    small.rlim_cur = 100;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string error;
    try {
        c.rewriteConfigurationFile(false, false);
    } catch (const std::runtime_error &e) {
        error = e.what();
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);

    EXPECT_EQ(error, "I/O error writing to file " + file);
    EXPECT_EQ(readFile(file), old);
    // The earlier backup survives as well, so a failed write must not replace it, and the folder
    // check below shows that no temporary file stays behind.
    EXPECT_EQ(readFile(file + ".backup"), "older\n");
    EXPECT_EQ(folderEntries(dir.path()), (std::set<std::string>{"c.conf", "c.conf.backup"}));
}

TEST(ConfigRewriter, UnwritableTargetIsReported) {
    config c;
    c.load("/nonexistent-folder/c.conf", false);
    try {
        c.rewriteConfigurationFile(true, false);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "Cannot open config file `/nonexistent-folder/c.conf' for writing");
    }
}

TEST(ConfigKeyUpdate, EditsOnlyTheStreamsKeyLine) {
    struct Case {
        const char *before;
        std::size_t sid;
        bool writeKey;
        const char *after;
        bool keyWritten;
        bool idSeen;
    };
    // Names match regardless of case and leading blanks, as in StreamId_2, and a commented key
    // line does not count as present. With writeKey false the key line is removed:
    // streamauthhash_2 goes while streamauthhash_20 stays, and keyWritten reports the removal.
    const Case cases[] = {
        {"portbase=1\r\nstreamauthhash_2=old\r\n StreamId_2=2\r\n", 2, true,
         "portbase=1\r\nstreamauthhash_2=new\r\n StreamId_2=2\r\n", true, true},
        {"streamauthhash_2=old", 2, true, "streamauthhash_2=new\nstreamid_2=2", true, true},
        // Appended lines keep the file's final line break, in the file's own form.
        {"portbase=1\n# streamauthhash_3=c\n", 3, true,
         "portbase=1\n# streamauthhash_3=c\nstreamid_3=3\nstreamauthhash_3=new\n", true, true},
        {"portbase=1\r\n", 3, true, "portbase=1\r\nstreamid_3=3\r\nstreamauthhash_3=new\r\n", true, true},
        {"portbase=1", 3, true, "portbase=1\nstreamid_3=3\nstreamauthhash_3=new", true, true},
        {"streamid_3=3\n", 3, true, "streamid_3=3\nstreamauthhash_3=new\n", true, true},
        {"a=1\nstreamauthhash_2=old\nstreamauthhash_20=x\n", 2, false, "a=1\nstreamauthhash_20=x\n", true, false},
        {"a=1\n", 2, false, "a=1\n", false, false},
    };
    for (const Case &k : cases) {
        scratchDir dir;
        const std::string file = dir.file("c.conf");
        writeFile(file, k.before);
        config c;
        bool keyWritten = false, idSeen = false;
        EXPECT_TRUE(c.rewriteFile(k.sid, file, "new", k.writeKey, keyWritten, idSeen, true));
        EXPECT_EQ(readFile(file), k.after) << k.before;
        // A backup is made in each case, even the last one, where the text does not change.
        EXPECT_EQ(readFile(file + ".backup"), k.before);
        EXPECT_EQ(keyWritten, k.keyWritten) << k.before;
        EXPECT_EQ(idSeen, k.idSeen) << k.before;
    }
}

TEST(ConfigKeyUpdate, FollowsIncludesAndSkipsCycles) {
    scratchDir dir;
    const std::string file = dir.file("c.conf"), inc = dir.file("inc.conf");
    // The stream's lines stand in the included file, so that file is edited and backed up. The
    // main file must get no appended copies, as the key and id were already found further down.
    writeFile(file, "include=inc.conf\nportbase=1\n");
    writeFile(inc, "streamid_2=2\nstreamauthhash_2=old\ninclude=*.conf\n");
    config c;
    bool keyWritten = false, idSeen = false;
    logCapture log;
    EXPECT_TRUE(c.rewriteFile(2, file, "new", true, keyWritten, idSeen, true));
    const std::vector<std::string> lines = log.finish();
    EXPECT_EQ(readFile(file), "include=inc.conf\nportbase=1\n");
    EXPECT_EQ(readFile(inc), "streamid_2=2\nstreamauthhash_2=new\ninclude=*.conf\n");
    EXPECT_EQ(readFile(inc + ".backup"), "streamid_2=2\nstreamauthhash_2=old\ninclude=*.conf\n");
    EXPECT_TRUE(keyWritten && idSeen);
    // inc.conf's pattern matches both files, each already being updated.
    ASSERT_EQ(lines.size(), 2u);
    // The two messages name different files, so just their common 32-character beginning is
    // compared.
    for (const std::string &line : lines)
        EXPECT_EQ(line.substr(0, 32), "WARN [CONFIG] Skipping include o");
}

TEST(ConfigKeyUpdate, MissingFileIsReportedAndNothingIsCreated) {
    scratchDir dir;
    config c;
    bool keyWritten = false, idSeen = false;
    logCapture log;
    EXPECT_FALSE(c.rewriteFile(2, dir.file("none.conf"), "k", true, keyWritten, idSeen, true));
    EXPECT_EQ(log.finish(), std::vector<std::string>{"ERROR [CONFIG] Could not open `" + dir.file("none.conf") + "'"});
    EXPECT_TRUE(folderEntries(dir.path()).empty());
}

TEST(ConfigKeyUpdate, ConcurrentUpdatesOfOneFileAreSerialised) {
    scratchDir dir;
    const std::string file = dir.file("c.conf");
    writeFile(file, "portbase=1\n");
    std::vector<std::thread> threads;
    for (std::size_t sid = 1; sid <= 8; ++sid)
        threads.emplace_back([&file, sid] {
            // Each thread has its own config object, so a lock held inside one object would not be
            // enough. Without shared serialisation, two threads could read the same old text, and
            // the later write would drop the other's key.
            config c;
            bool keyWritten = false, idSeen = false;
            for (int round = 0; round < 5; ++round)
                c.rewriteFile(sid, file, "key" + std::to_string(sid), true, keyWritten, idSeen, true);
        });
    for (auto &t : threads)
        t.join();
    config check;
    check.load(file, true);
    for (std::size_t sid = 1; sid <= 8; ++sid)
        EXPECT_EQ(check.streamauthhash(sid), "key" + std::to_string(sid)) << sid;
}
