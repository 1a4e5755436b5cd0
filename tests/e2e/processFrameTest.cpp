// The real binary's command line, daemon start and signal handling.
#include "serverProcess.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "config/versionInfo.h"

namespace {

using namespace std::chrono_literals;
using strings = std::vector<std::string>;

// Starts the real binary once per case in its own scratch folder and judges it from outside: by
// exit status, console output, log file and /proc. The helpers write a configuration whose ports
// and files belong to that one case, and poll for log text or an exit until a deadline. The tests
// go from verbs that end at once, through foreground runs stopped by signals, to the daemon, which
// this process has to adopt before it can wait for it.
const auto exitLimit = 10000ms;

// A file that cannot be opened reads as "", so callers can poll for one the server has yet to
// create.
std::string readText(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Links are resolved first because /proc shows a working folder in resolved form; a path that
// realpath rejects is cut as it stands. /opt/x/server gives /opt/x.
std::string realFolderOf(const std::string &path) {
    char buf[PATH_MAX];
    std::string real = ::realpath(path.c_str(), buf) ? buf : path;
    return real.substr(0, real.rfind('/'));
}

// The example configuration in the scratch folder, on kernel-chosen ports, every file it names inside the folder.
std::string writeExampleConfig(const e2e::scratchDir &dir) {
    // Keys are matched at the very start of a line, so an indented or commented-out portbase= in
    // the example passes through unchanged.
    std::istringstream example(readText(std::string(CV_SOURCE_DIR) + "/conf/cv_serv.conf"));
    std::string text, line;
    while (std::getline(example, line)) {
        if (line.rfind("portbase=", 0) == 0)
            line = "portbase=" + std::to_string(e2e::freePort());
        else if (line.rfind("logfile=", 0) == 0)
            line = "logfile=" + dir.file("cv_serv.log");
        text += line + "\n";
    }
    text += "portlegacy=" + std::to_string(e2e::freePort()) + "\n";
    for (const char *name : {"w3clog", "banfile", "ripfile"})
        text += std::string(name) + "=" + dir.file(std::string("cv_serv.") + name) + "\n";
    dir.write("cv_serv.conf", text);
    // The bare name, not a path: it works because callers start the server with the scratch folder
    // as second argument, and the expected log line quotes the name in this form.
    return "cv_serv.conf";
}

// Waits until the file holds the text.
bool waitForFileText(const std::string &path, const std::string &text, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // The text is looked for before the clock is checked, so even a zero limit gets one full look.
    while (readText(path).find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Waits for a process that became our child when its parent ended; its exit status, -1 killed, -2 timed out.
int waitAdoptedExit(pid_t pid, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        // A negative result means the process is not our child, and more waiting would not change
        // that, so it shares -2 with the timeout. Zero means it still runs.
        if (r < 0 || std::chrono::steady_clock::now() >= end)
            return -2;
        std::this_thread::sleep_for(20ms);
    }
}

std::string procStatusField(pid_t pid, const std::string &field) {
    std::istringstream in(readText("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    // The colon is part of the match, so a longer field name with the same beginning is not taken.
    // "Umask:", a tab and "0027" give "0027"; a process that is gone gives "".
    while (std::getline(in, line))
        if (line.rfind(field + ":", 0) == 0)
            return line.substr(line.find_first_not_of(" \t", field.size() + 1));
    return "";
}

TEST(ProcessFrame, VersionPrintsExactlyTheVersionLine) {
    const std::string want =
        "Corvalune OSVA/armv6(rpi) v" + getVersionString() + " (" + versionInfo::buildDate() + ")\n";
    // The second case shows that the verb ignores case and that words after it change nothing.
    for (const strings &args : {strings{"--version"}, strings{"--VERSION", "more", "words"}}) {
        e2e::scratchDir dir;
        e2e::serverProcess p(args, dir.path());
        EXPECT_EQ(p.waitExit(exitLimit), 0) << args[0];
        EXPECT_EQ(p.out(), want);
        EXPECT_EQ(p.err(), "");
    }
}

TEST(ProcessFrame, InstallAndUninstallRefuseWithMinusOne) {
    struct Case {
        const char *verb;
        const char *want;
    } cases[] = {{"install", "install is not supported on this platform\n"},
                 {"UNINSTALL", "uninstall is not supported on this platform\n"}};
    for (const Case &c : cases) {
        e2e::scratchDir dir;
        e2e::serverProcess p({c.verb}, dir.path());
        // An exit status keeps only its low eight bits, so -1 arrives here as 255.
        EXPECT_EQ(p.waitExit(exitLimit), 255) << c.verb;
        EXPECT_EQ(p.err(), c.want);
        EXPECT_EQ(p.out(), "");
    }
}

TEST(ProcessFrame, LeftOverArgumentsEndWithOneReportAndMinusOne) {
    struct Case {
        strings extra;
        bool withRunVerb;
        const char *want;
    } cases[] = {{{"extra"}, true, "\tERROR\t<***> Bad cmd line parameters: `extra '\n"},
                 {{"a", "b"}, false, "\tERROR\t<***> Bad cmd line parameters: `a b '\n"}};
    for (const Case &c : cases) {
        e2e::scratchDir dir;
        strings args = c.withRunVerb ? strings{"run"} : strings{};
        args.push_back(writeExampleConfig(dir));
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        e2e::serverProcess p(args, dir.path());
        EXPECT_EQ(p.waitExit(exitLimit), 255) << c.want;
        const std::string err = p.err();
        EXPECT_NE(err.find(c.want), std::string::npos) << err;
        // The first and last marker being at the same place means there is exactly one report.
        EXPECT_EQ(err.find("<***>"), err.rfind("<***>")) << err;
    }
}

TEST(ProcessFrame, ForegroundRunLogsToConsoleAndFileAndEndsWithZeroOnStopSignals) {
    struct Case {
        strings verb;
        int sig;
        const char *name;
    } cases[] = {{{"run"}, SIGTERM, "SIGTERM"},
                 {{"RUN"}, SIGINT, "SIGINT"},
                 {{}, SIGQUIT, "SIGQUIT"},
                 {{"Run"}, SIGTSTP, "SIGTSTP"}};
    for (const Case &c : cases) {
        e2e::scratchDir dir;
        strings args = c.verb;
        args.push_back(writeExampleConfig(dir));
        e2e::serverProcess p(args, dir.path());
        const std::string loaded = "\tINFO\t[MAIN] Loaded config from cv_serv.conf\n";
        // The signal waits for this line, because one sent earlier could reach the process before
        // it handles signals.
        ASSERT_TRUE(p.waitForOutput(loaded, exitLimit)) << c.name << p.out() << p.err();
        EXPECT_TRUE(waitForFileText(dir.file("cv_serv.log"), loaded, exitLimit)) << c.name;
        p.signal(c.sig);
        // By default SIGTSTP would only suspend the process and SIGQUIT would kill it, so a zero
        // exit shows that the server handled the signal itself.
        EXPECT_EQ(p.waitExit(exitLimit), 0) << c.name << p.err();
    }
}

TEST(ProcessFrame, SigpipeAndSigchldNeitherStopNorKillTheServer) {
    e2e::scratchDir dir;
    e2e::serverProcess p({writeExampleConfig(dir)}, dir.path());
    ASSERT_TRUE(p.waitForOutput("[MAIN] Loaded config from cv_serv.conf", exitLimit)) << p.err();
    p.signal(SIGPIPE);
    p.signal(SIGCHLD);
    // -2 means the wait ran out, which is the wanted result here: the server is still running
    // after both signals.
    EXPECT_EQ(p.waitExit(500ms), -2);
    p.signal(SIGTERM);
    EXPECT_EQ(p.waitExit(exitLimit), 0) << p.err();
}

// Restores the test's umask however the test ends.
struct umaskGuard {
    // umask sets the new mask and returns the previous one, so a single call both applies and
    // saves.
    explicit umaskGuard(mode_t m) : old(::umask(m)) {}
    ~umaskGuard() { ::umask(old); }
    mode_t old;
};

TEST(ProcessFrame, DaemonPrintsItsPidRunsInTheProgramFolderAndStopsOnSigterm) {
    // The daemon's parent ends at once; adopt the daemon so its exit status can be read.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    e2e::scratchDir dir;
    const std::string conf = dir.file(writeExampleConfig(dir));
    umaskGuard mask(027);
    e2e::serverProcess p({"daemon", conf}, dir.path());
    // This is the exit of the launching process; the daemon lives on under another PID.
    ASSERT_EQ(p.waitExit(exitLimit), 0) << p.err();

    std::smatch m;
    const std::string out = p.out();
    ASSERT_TRUE(std::regex_match(out, m, std::regex(R"(cv_dazo2 going daemon with PID \[(\d+)\]\n)"))) << out;
    const pid_t daemonPid = static_cast<pid_t>(std::stol(m[1]));

    const bool running =
        waitForFileText(dir.file("cv_serv.log"), "\tINFO\t[MAIN] PID: " + std::to_string(daemonPid) + "\n", exitLimit);
    EXPECT_TRUE(running) << readText(dir.file("cv_serv.log"));
    if (running) {
        char cwd[PATH_MAX] = {};
        const std::string link = "/proc/" + std::to_string(daemonPid) + "/cwd";
        // readlink adds no terminator; the zeroed buffer and the byte held back supply it.
        ASSERT_GT(::readlink(link.c_str(), cwd, sizeof(cwd) - 1), 0);
        EXPECT_EQ(std::string(cwd), realFolderOf(CV_DAZO2_BINARY));
        // Kept from the parent rather than cleared, so later files are not writable by everyone.
        EXPECT_EQ(procStatusField(daemonPid, "Umask"), "0027");
        // A session ID equal to its own PID shows that the daemon leads a new session, apart from
        // the test's terminal.
        EXPECT_EQ(procStatusField(daemonPid, "NSsid"), std::to_string(daemonPid));
    }

    ASSERT_EQ(::kill(daemonPid, SIGTERM), 0);
    const int status = waitAdoptedExit(daemonPid, exitLimit);
    // Only after a timeout: once the exit was collected, the PID could already belong to another
    // process.
    if (status == -2)
        ::kill(daemonPid, SIGKILL);
    EXPECT_EQ(status, 0);
    // No console sink in daemon mode: the PID line is all that standard output ever got.
    EXPECT_EQ(p.out(), out);
}

} // namespace
