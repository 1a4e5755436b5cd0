// The real binary's start-up, main loop, shutdown and setup mode.
#include "pageFetch.h"
#include "port8000.h"
#include "serverProcess.h"

#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "config/basicTokens.h"
#include "stream/w3cLog.h"

namespace {

using namespace std::chrono_literals;

// Applies to each wait separately, so a whole test may take several times as long.
const auto limit = 10000ms;

// The console text without its colour sequences (ESC "[" ... "m").
std::string withoutColours(const std::string &console) {
    // Turns "ESC[33mWARNESC[0m" into "WARN". An ESC "[" with no "m" anywhere after it is kept as
    // ordinary text, so a cut-off sequence does not swallow the rest of the output.
    std::string out;
    for (std::string::size_type i = 0; i < console.size(); ++i) {
        if (console[i] == '\x1B' && i + 1 < console.size() && console[i + 1] == '[') {
            const std::string::size_type m = console.find('m', i);
            if (m != std::string::npos) {
                // The loop's own increment then steps past the "m".
                i = m;
                continue;
            }
        }
        out += console[i];
    }
    return out;
}

// The texts of the console lines, without their colours, time stamps and levels.
std::vector<std::string> texts(const std::string &console) {
    // A log line is a time stamp, a level and the text, with tabs between them. Lines with fewer
    // than two tabs, such as the banner or an empty line, come back whole.
    std::vector<std::string> out;
    std::istringstream in(withoutColours(console));
    std::string line;
    while (std::getline(in, line)) {
        const std::string::size_type tab = line.find('\t');
        // npos must be handed on as it is: npos + 1 wraps to 0, and the search would start again
        // at the beginning of the line.
        const std::string::size_type second = tab == std::string::npos ? tab : line.find('\t', tab + 1);
        out.push_back(second == std::string::npos ? line : line.substr(second + 1));
    }
    return out;
}

// The lines from the first one equal to `from` on, as many as `want` has.
std::vector<std::string> linesFrom(const std::vector<std::string> &all, const std::string &from, std::size_t n) {
    // If the first line is missing, the result is empty and the caller's comparison fails with a
    // readable difference. The resize only ever shortens the list and never pads it with empty
    // lines.
    auto it = std::find(all.begin(), all.end(), from);
    std::vector<std::string> out(it, all.end());
    out.resize(std::min(out.size(), n));
    return out;
}

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// A server configuration in the scratch folder: kernel-chosen ports, every file inside the folder.
struct serverConfig {
    int base = e2e::freePort();
    int legacy = e2e::freePort();
    // Written at the end of the file, so a line here overrides the same option above it.
    std::string extra;
    // Holds complete lines; tests replace the pair as a whole.
    std::string passwords = "password=source-secret\nadminpassword=admin-secret\n";

    // Returns the bare name so that it can go straight into the server's arguments. That works
    // because the tests run the server inside the scratch folder.
    std::string write(const e2e::scratchDir &dir, const std::string &name = "cv_serv.conf") const {
        std::string text = "portbase=" + std::to_string(base) + "\nportlegacy=" + std::to_string(legacy) + "\n" +
                           passwords + "cpucount=2\nlogfile=" + dir.file("cv_serv.log") + "\n";
        for (const char *option : {"w3clog", "banfile", "ripfile"})
            text += std::string(option) + "=" + dir.file(std::string("cv_serv.") + option) + "\n";
        dir.write(name, text + extra);
        return name;
    }
};

const std::string shutdownPrefix = "[MAIN] Shutdown";

// rfind with position 0 looks only at the start of the line, so whatever follows the prefix is
// left open. The size test comes first because back() needs a line to look at.
bool endsWithShutdownLine(const std::string &out) {
    const std::vector<std::string> lines = texts(out);
    // The last line carries its own line end, so an empty line follows it.
    return lines.size() >= 2 && lines.back().empty() && lines[lines.size() - 2].rfind(shutdownPrefix, 0) == 0;
}

// A listening socket on all addresses, held by the test.
class portHolder {
public:
    // Does not throw; the first step that fails leaves m_ok false, so callers must ask ok(). The
    // zeroed address means all interfaces. SO_REUSEADDR lets the bind succeed over connections of
    // an earlier run that are still winding down, yet on Linux it does not let two listeners share
    // the port.
    explicit portHolder(int port) : m_fd(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        const int on = 1;
        m_ok = m_fd >= 0 && ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == 0 &&
               ::bind(m_fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0 && ::listen(m_fd, 4) == 0;
    }
    ~portHolder() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool ok() const { return m_ok; }

private:
    int m_fd;
    bool m_ok = false;
};

// Reads the limit of the test process, which the server inherits when it is started, so both see
// the same number.
std::string descriptorLimitLine() {
    rlimit l{};
    ::getrlimit(RLIMIT_NOFILE, &l);
    return "[MAIN] Limited to " + std::to_string(l.rlim_cur) + " file descriptors [relates to ulimit -n]";
}

// Checks the log in two parts, since the configuration's warning and the banner precede the line
// that the main comparison starts from. The shutdown is then checked for its order as well as its
// last line.
TEST(RunSequence, StartUpOpensTheConfiguredPortsAndSigtermShutsDown) {
    e2e::scratchDir dir;
    serverConfig conf;
    conf.extra = "nosuchoption=1\n"; // line 10
    e2e::serverProcess p({conf.write(dir)}, dir.path());
    const std::string legacyLine =
        "[MICROSERVER] Listening for legacy source connections on port " + std::to_string(conf.legacy);
    ASSERT_TRUE(p.waitForOutput(legacyLine, limit)) << p.out() << p.err();
    // This is the last of the lines compared below, so waiting for it means the others are already
    // there.
    ASSERT_TRUE(p.waitForOutput("[MICROSERVER] Flash policy file server not enabled", limit)) << p.out();
    // The configuration asks for 2 CPUs. On a machine with 8 the line ends in "2 CPUs specified to
    // be used"; on one with exactly 2 it says that all are used.
    const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
    const std::vector<std::string> want{
        "[MAIN] Loaded config from cv_serv.conf",
        "[MAIN] Calculated CPU count is " + std::to_string(cpus) + " -> " +
            (cpus == 2 ? "using all available CPUs" : "2 CPUs specified to be used"),
        descriptorLimitLine(),
        "[MAIN] Starting 2 network threads",
        "[MICROSERVER] Listening for source and client connections on port " + std::to_string(conf.base),
        legacyLine,
        "[MICROSERVER] Flash policy file server not enabled",
    };
    EXPECT_EQ(linesFrom(texts(p.out()), want.front(), want.size()), want);
    // The configuration's complaints come first, then an empty line, then the banner.
    const std::vector<std::string> head{"[CONFIG] Invalid item on line 10 of cv_serv.conf -> `nosuchoption'", "",
                                        std::string(63, '*'), "** Corvalune Open Streaming Voice Array (OSVA)",
                                        std::string(63, '*')};
    const std::vector<std::string> all = texts(p.out());
    EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + std::min(all.size(), head.size())), head);
    // texts() drops the level, so this looks at the raw output to check that it is a warning.
    EXPECT_TRUE(contains(p.out(), "\tWARN\t" + head.front() + "\n")) << p.out();
    for (int port : {conf.base, conf.legacy}) {
        const int fd = e2e::connectLoopback(port, limit);
        EXPECT_GE(fd, 0) << port;
        if (fd >= 0)
            ::close(fd);
    }

    p.signal(SIGTERM);
    EXPECT_EQ(p.waitExit(limit), 0) << p.err();
    const std::vector<std::string> lines = texts(p.out());
    const auto exiting = std::find(lines.begin(), lines.end(), "[MAIN] Exiting threads...");
    ASSERT_NE(exiting, lines.end()) << p.out();
    // The search begins at the "Exiting threads" line, so a shutdown line printed before it would
    // not count.
    EXPECT_TRUE(std::find_if(exiting, lines.end(),
                             [](const std::string &l) { return l.rfind(shutdownPrefix, 0) == 0; }) != lines.end());
    EXPECT_TRUE(endsWithShutdownLine(p.out())) << p.out();
    EXPECT_EQ(p.err(), "");
}

// Each case stops the start-up at a different point but must leave the same traces: status 254, a
// single line on the error output, and a closing shutdown line with no threads to end.
TEST(RunSequence, StartUpFailuresLogOneErrorEndWith254AndKeepTheBanFile) {
    struct Case {
        const char *name;
        std::string passwords;  // empty: the default pair
        int holdPort;           // 0 none, 1 the base port, 2 the legacy port
        std::string want;       // the error text; "%d" is the held port
        std::string extra = ""; // lines after the usual ones (a later line wins)
    } cases[] = {
        {"base port in use", "", 1,
         "[MICROSERVER] Error opening port %d because could not bind to %d because address "
         "already in use"},
        {"legacy port in use", "", 2,
         "[MICROSERVER] Error opening port %d because could not bind to %d because "
         "address already in use"},
        {"equal passwords", "password=same\nadminpassword=same\n", 0,
         "[CONFIG] You need to specify different passwords for `adminpassword' and `password'."},
        {"no passwords", "password=\n", 0, "[CONFIG] You must specify a password for `adminpassword' and `password'."},
        {"legacy port out of range", "", 0,
         "[CONFIG] Invalid port value `70000' for portlegacy: use a whole number from 1 to 65535, -1 for the base "
         "port + 1, or one below 1 to disable it",
         "portlegacy=70000\n"},
    };
    for (const Case &c : cases) {
        e2e::scratchDir dir;
        serverConfig conf;
        if (!c.passwords.empty())
            conf.passwords = c.passwords;
        conf.extra = c.extra;
        // With holdPort 0 this is the legacy port, but it goes unused: those texts contain no "%d"
        // and no holder is made.
        const int held = c.holdPort == 1 ? conf.base : conf.legacy;
        std::string want = c.want;
        // Runs until no "%d" is left; the port errors name the port twice.
        for (std::string::size_type at; (at = want.find("%d")) != std::string::npos;)
            want.replace(at, 2, std::to_string(held));
        // The server never gets as far as running here, so it must not write a list of its own
        // over this one at exit.
        const std::string bans = "10.9.8.7;255;keep me\n";
        dir.write("cv_serv.banfile", bans);
        std::unique_ptr<portHolder> holder;
        if (c.holdPort != 0) {
            // The port has to be taken before the server starts, and stays taken until the end of
            // this round of the loop.
            holder = std::make_unique<portHolder>(held);
            ASSERT_TRUE(holder->ok()) << c.name;
        }
        e2e::serverProcess p({conf.write(dir)}, dir.path());
        EXPECT_EQ(p.waitExit(limit), 254) << c.name << p.err();
        EXPECT_EQ(texts(p.err()), std::vector<std::string>{want}) << c.name;
        EXPECT_FALSE(contains(p.out(), "[MAIN] Exiting threads...")) << c.name;
        EXPECT_TRUE(endsWithShutdownLine(p.out())) << c.name << p.out();
        EXPECT_EQ(dir.read("cv_serv.banfile"), bans) << c.name;
    }
}

// A root test runner reads past permission bits; without these two powers the server meets a file's permissions as
// an unprivileged user does. Runs in the server's process before its binary starts.
void withoutPermissionOverrides() {
    ::prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0);
    ::prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0);
}

// A file that exists but cannot be read must not be reported as missing, and the reason has to
// come from the system's own error text.
TEST(RunSequence, AnUnreadableConfigurationIsReportedWithTheReasonAndNeverLoaded) {
    e2e::scratchDir dir;
    // Passed as a full path, so the warning below quotes the full path as well.
    const std::string file = dir.file(serverConfig().write(dir, "unread.conf"));
    ASSERT_EQ(::chmod(file.c_str(), 0), 0);
    // When a program is started, root gets only the capabilities left in the bounding set, so
    // dropping them there takes effect as the server starts. For an ordinary user the calls fail
    // and change nothing: mode 0 already keeps that user out.
    e2e::serverProcess p({file}, dir.path(), &withoutPermissionOverrides);
    EXPECT_EQ(p.waitExit(limit), 254) << p.out() << p.err();
    EXPECT_TRUE(contains(p.out(), "\tWARN\t[CONFIG] Config file `" + file +
                                      "' exists but could not be read: Permission denied\n"))
        << p.out();
    EXPECT_FALSE(contains(p.out(), "Could not find")) << p.out();
    EXPECT_FALSE(contains(p.out(), "Loaded config from")) << p.out();
    EXPECT_EQ(texts(p.err()), std::vector<std::string>{"[MAIN] Aborting as the config file could not be read."});
    EXPECT_TRUE(endsWithShutdownLine(p.out())) << p.out();
}

// The files are planted before the server starts, and the checks wait until the start-up has
// finished.
TEST(RunSequence, StartUpRemovesStaleTemporariesOfItsOwnSavesOnly) {
    e2e::scratchDir dir;
    serverConfig conf;
    // Gives stream 2 a rip file of its own, which makes two.rip.tmp one of this server's
    // temporaries; no stream names three.rip, so its temporary has to stay.
    conf.extra = "streamid_2=2\nstreamripfile_2=" + dir.file("two.rip") + "\n";
    // Left by saves killed part-way: a configuration rewrite and list saves.
    const std::vector<std::string> stale{"cv_serv.conf.tmp-Ab12Cd", "cv_serv.banfile.tmp", "cv_serv.ripfile.tmp",
                                         "two.rip.tmp"};
    // Not temporaries of this server's saves: the rewriter's copy, look-alikes and other files' temporaries.
    const std::vector<std::string> kept{"cv_serv.conf.backup", "cv_serv.conf.Ab12Cd", "cv_serv.conf.tmp-Ab12",
                                        "other.conf.tmp-Ab12Cd", "three.rip.tmp"};
    for (const auto &names : {stale, kept})
        for (const std::string &name : names)
            dir.write(name, "x\n");
    e2e::serverProcess p({conf.write(dir)}, dir.path());
    ASSERT_TRUE(p.waitForOutput("[MICROSERVER] Flash policy file server not enabled", limit)) << p.out() << p.err();
    for (const std::string &name : stale)
        EXPECT_NE(::access(dir.file(name).c_str(), F_OK), 0) << name;
    for (const std::string &name : kept)
        EXPECT_EQ(dir.read(name), "x\n") << name;
    p.signal(SIGTERM);
    EXPECT_EQ(p.waitExit(limit), 0);
}

// Without an administrator password the administration takes the source password, stream sections or not, and
// says so; the streams' own passwords are still checked.
TEST(RunSequence, AnEmptyAdminPasswordRunsWithTheSourcePassword) {
    struct Case {
        const char *name;
        std::string streams;
    } cases[] = {
        {"no stream section", ""},
        {"stream sections", "streamid_1=1\nstreamid_2=2\nstreampassword_2=other-secret\n"},
    };
    for (const Case &c : cases) {
        e2e::scratchDir dir;
        serverConfig conf;
        conf.passwords = "password=source-secret\nadminpassword=\n";
        conf.extra = c.streams;
        e2e::serverProcess p({conf.write(dir)}, dir.path());
        ASSERT_TRUE(p.waitForOutput("[MICROSERVER] Flash policy file server not enabled", limit))
            << c.name << p.out() << p.err();
        EXPECT_TRUE(contains(p.out(), "\tWARN\t[CONFIG] No `adminpassword' given: the administration uses the "
                                      "source password (`password').\n"))
            << c.name << p.out();
        // The request carries the source password, so a 200 proves that the administration accepts
        // it, beyond what the warning says.
        const e2e::httpAnswer admin = e2e::splitAnswer(e2e::fetch(
            conf.base, "GET /admin.cgi HTTP/1.1", "Authorization: Basic " + basicToken("source-secret") + "\r\n"));
        EXPECT_EQ(admin.head.substr(0, admin.head.find("\r\n")), "HTTP/1.1 200 OK") << c.name << admin.head;
        p.signal(SIGTERM);
        EXPECT_EQ(p.waitExit(limit), 0) << c.name << p.err();
        // The missing password is only a warning and goes to the standard output, so the error
        // output stays empty.
        EXPECT_EQ(p.err(), "") << c.name;
    }
}

// The old files get "_1" before their extension and the server goes on in new ones under the old
// names.
TEST(RunSequence, SighupRotatesTheLogAndTheW3cFile) {
    e2e::scratchDir dir;
    serverConfig conf;
    e2e::serverProcess p({conf.write(dir)}, dir.path());
    ASSERT_TRUE(p.waitForOutput("[MICROSERVER] Flash policy file server not enabled", limit)) << p.out() << p.err();
    p.signal(SIGHUP);
    // The line logged on completion is awaited, not the one that announces the rotation, because
    // the files are read right after it.
    ASSERT_TRUE(p.waitForOutput("\tINFO\t[MAIN] Rotated log and W3C files\n", limit)) << p.out();
    EXPECT_TRUE(contains(p.out(), "\tINFO\t[MAIN] Rotating log and W3C files\n"));
    // No listener has connected, so both the old and the new W3C file consist of the header alone.
    EXPECT_EQ(dir.read("cv_serv_1.w3clog"), w3cLog::headerText());
    EXPECT_EQ(dir.read("cv_serv.w3clog"), w3cLog::headerText());
    EXPECT_TRUE(contains(dir.read("cv_serv_1.log"), "[MAIN] Loaded config from cv_serv.conf"));
    p.signal(SIGTERM);
    EXPECT_EQ(p.waitExit(limit), 0) << p.err();
    // The start-up line must be only in the old log and the shutdown line in the new one; a server
    // still writing to its old open file would fail the second check.
    EXPECT_FALSE(contains(dir.read("cv_serv.log"), "[MAIN] Loaded config from"));
    EXPECT_TRUE(contains(dir.read("cv_serv.log"), "[MAIN] Exiting threads..."));
}

// The server is started without arguments. What it finds in its folder and what it reads from
// standard input decide whether it runs or ends with 254.
TEST(RunSequence, WithoutAConfigurationTheChooserAsksOnStandardInput) {
    struct Case {
        const char *name;
        bool offerFile;
        const char *answer;
        int status; // -2: still running (stopped with SIGTERM, then 0)
        const char *errorText;
    } cases[] = {
        {"nothing to choose", false, "", 254, "[MAIN] Try running setup mode to create a valid config file."},
        {"operator leaves", true, "x\n", 254, "[MAIN] Aborting at user request."},
        {"operator picks the file", true, "0\n", -2, ""},
    };
    for (const Case &c : cases) {
        e2e::scratchDir dir;
        serverConfig conf;
        if (c.offerFile)
            conf.write(dir, "other.conf");
        e2e::serverProcess p({}, dir.path());
        ASSERT_TRUE(p.waitForOutput("** Use \"cv_serv filename.conf\" to specify a config file.\n", limit))
            << c.name << p.out() << p.err();
        if (c.offerFile) {
            // The answer is sent only once the file has been listed under its number, 0, which is
            // what the operator types to pick it.
            ASSERT_TRUE(p.waitForOutput("[CONFIG]  [0]  :  other.conf\n", limit)) << c.name << p.out();
            p.writeStdin(c.answer);
        }
        // Closing the input gives the server an end of file, so it cannot wait for ever for an
        // answer that will not come.
        p.closeStdin();
        if (c.status == -2) {
            // A file taken from the list is logged with "./" in front, unlike one named on the
            // command line.
            EXPECT_TRUE(p.waitForOutput("\tINFO\t[MAIN] Loaded config from ./other.conf\n", limit)) << p.out();
            EXPECT_TRUE(p.waitForOutput("[MICROSERVER] Listening for source and client connections on port " +
                                            std::to_string(conf.base),
                                        limit))
                << p.out() << p.err();
            p.signal(SIGTERM);
            EXPECT_EQ(p.waitExit(limit), 0) << c.name << p.err();
            continue;
        }
        EXPECT_EQ(p.waitExit(limit), c.status) << c.name << p.err();
        const std::vector<std::string> errors = texts(p.err());
        ASSERT_FALSE(errors.empty()) << c.name;
        EXPECT_EQ(errors.back(), c.errorText) << c.name;
        // The full list of errors is compared only here; the operator's refusal is checked by its
        // last line alone.
        if (!c.offerFile) {
            EXPECT_EQ(errors, (std::vector<std::string>{"[MAIN] Aborting as no valid config files could be found.",
                                                        c.errorText}));
        }
    }
}

// Both modes use one fixed port, so the test cannot choose a free one: it holds a lock through
// both cases and skips if something else has the port.
TEST(RunSequence, SetupModeListensOnPort8000AndStopsOnSigtermWithoutShutdownLines) {
    struct Case {
        const char *name;
        const char *entering;
    } cases[] = {{"setup", "[MAIN] Entering setup mode - Open 127.0.0.1:8000/setup in a"},
                 {"builder", "[MAIN] Entering builder mode - Open 127.0.0.1:8000/builder in"}};
    const e2e::port8000Lock lock;
    for (const Case &c : cases) {
        {
            // Setup mode takes no configuration, so its port is the built-in base port.
            portHolder probe(8000);
            // The probe lives only in this inner block. Its destructor gives the port back before
            // the server starts; otherwise the test would be blocking the server itself.
            if (!probe.ok())
                GTEST_SKIP() << "port 8000 is in use";
        }
        e2e::scratchDir dir;
        e2e::serverProcess p({c.name}, dir.path());
        ASSERT_TRUE(p.waitForOutput("\tINFO\t[MICROSERVER] Listening for connections on port 8000\n", limit))
            << c.name << p.out() << p.err();
        EXPECT_TRUE(contains(p.out(), c.entering)) << c.name;
        EXPECT_FALSE(contains(p.out(), "** Use")) << c.name;
        const int fd = e2e::connectLoopback(8000, limit);
        EXPECT_GE(fd, 0);
        if (fd >= 0) {
            // The answer is read but not judged. It puts one served request between start and
            // stop, and the read gives up after two seconds.
            e2e::sendAll(fd, std::string("GET /") + c.name + " HTTP/1.0\r\n\r\n");
            e2e::readUntil(fd, "\r\n\r\n", 2000ms);
            ::close(fd);
        }
        p.signal(SIGTERM);
        EXPECT_EQ(p.waitExit(limit), 0) << c.name << p.err();
        EXPECT_TRUE(contains(p.out(), "\tINFO\t[MAIN] Stopping setup mode. Shutting down...\n")) << c.name;
        EXPECT_FALSE(contains(p.out(), "[MAIN] Exiting threads...")) << c.name;
        // These lines belong to the normal run, which setup mode never enters; it ends with a
        // message of its own.
        EXPECT_FALSE(contains(p.out(), shutdownPrefix)) << c.name;
    }
}

// Counts the entries of the process's descriptor folder, "." and ".." among them, and gives 0 if
// the folder cannot be opened, for instance because the process has gone.
std::size_t openDescriptors(pid_t pid) {
    std::size_t n = 0;
    if (DIR *d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (::readdir(d))
            ++n;
        ::closedir(d);
    }
    return n;
}

// More connections than a select() descriptor set can hold, all waiting at once.
TEST(RunSequence, ServerKeepsAcceptingWithMoreThan1100ConnectionsOpen) {
    // Above 1024, the usual size of a select() set.
    constexpr std::size_t connections = 1150;
    rlimit l{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &l), 0);
    // Every connection costs a descriptor at each end, one in the test and one in the server, so
    // both processes need 1150 plus 200 to spare: 1350.
    const rlim_t needed = connections + 200;
    if (l.rlim_max != RLIM_INFINITY && l.rlim_max < needed)
        GTEST_SKIP() << "descriptor hard limit " << l.rlim_max << " is too low";
    // Kept so that the limit can be put back at the end; tests that run later in this process, and
    // the servers they start, would otherwise inherit the raised one.
    const rlimit before = l;
    if (l.rlim_cur < needed) {
        l.rlim_cur = needed;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &l), 0);
    }
    e2e::scratchDir dir;
    serverConfig conf;
    e2e::serverProcess p({conf.write(dir)}, dir.path()); // inherits the raised limit
    ASSERT_TRUE(p.waitForOutput("[MICROSERVER] Flash policy file server not enabled", limit)) << p.out() << p.err();

    std::vector<int> open;
    for (std::size_t i = 0; i < connections; ++i) {
        const int fd = e2e::connectLoopback(conf.base, limit);
        ASSERT_GE(fd, 0) << i;
        open.push_back(fd);
        // An unfinished request line keeps each connection waiting in the server.
        ASSERT_TRUE(e2e::sendAll(fd, "GET /"));
    }
    const auto end = std::chrono::steady_clock::now() + limit;
    // A connect succeeds as soon as the kernel has queued the connection, possibly before the
    // server accepts it, so the server's own descriptors are watched until they catch up.
    while (openDescriptors(p.pid()) < connections && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(20ms);
    EXPECT_GE(openDescriptors(p.pid()), connections);

    // With the others still open, the server's descriptor for this connection lies above 1024, so
    // an answer shows that such numbers are served too.
    const int probe = e2e::connectLoopback(conf.base, limit);
    ASSERT_GE(probe, 0);
    // Any answer of the front door shows the connection was taken and served.
    ASSERT_TRUE(e2e::sendAll(probe, "GET /crossdomain.xml HTTP/1.0\r\n\r\n"));
    const std::string answer = e2e::readUntil(probe, "\r\n", limit);
    EXPECT_EQ(answer.rfind("HTTP/1.1 ", 0), 0u) << answer;
    ::close(probe);
    for (int fd : open)
        ::close(fd);

    p.signal(SIGTERM);
    EXPECT_EQ(p.waitExit(limit), 0) << p.err();
    EXPECT_EQ(p.err(), "");
    ::setrlimit(RLIMIT_NOFILE, &before);
}

} // namespace
