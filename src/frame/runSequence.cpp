/*
 * Takes the server from a configuration name to an exit code. run() repeats runPass until a pass
 * ends in the main loop or in an exit from setup mode; a finished setup run that does not exit
 * asks for another pass. A pass finds a configuration, starts the network threads, checks the
 * passwords, opens files and lists, starts the server work and enters the main loop. Helpers
 * report fatal conditions by throwing through fail(), and run() alone turns these into a log line
 * and a result. The run state outlives the single pass, so the shutdown sees what was started
 * before a failure.
 */
#include "frame/runSequence.h"

#include <cerrno>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

#include "access/banList.h"
#include "access/ripList.h"
#include "config/config.h"
#include "config/versionInfo.h"
#include "frame/commandVerbs.h"
#include "frame/engineRegistry.h"
#include "frame/mainLoop.h"
#include "frame/serviceFrame.h"
#include "frame/setupRun.h"
#include "frame/startup.h"
#include "runtime/logger.h"
#include "stream/w3cLog.h"
#include "util/fileUtil.h"
#include "util/globalUtils.h"
#include "util/stringUtil.h"

namespace {

const char *const fallbackLogFile = "/tmp/cv_serv.log";

void info(const std::string &text) { BRQ_logger::logger::log(BRQ_logger::makeInfoMessage(text)); }
void error(const std::string &text) { BRQ_logger::logger::log(BRQ_logger::makeErrorMessage(text)); }

[[noreturn]] void fail(const std::string &text) { throw std::runtime_error(text); }

// How one pass of the sequence ended.
enum class passEnd { mainLoopEnded, setupExited, restartAfterSetup };

// Every outcome other than exitProgram counts as a restart, which makes run() start another pass.
passEnd enterSetup(setupRun::mode m, bool withIntro, runState &state) {
    return setupRun::run(m, withIntro, state) == setupRun::outcome::exitProgram ? passEnd::setupExited
                                                                                : passEnd::restartAfterSetup;
}

// Without a named configuration: the first of ./cv_serv.ini and ./cv_serv.conf. The logger follows a log file
// that the discovered configuration names.
bool discoverConfiguration(stdServiceBase &service) {
    const std::string logFileBefore = gConfig.logFileOptionValue();
    // The .ini matches come first, so with both files present cv_serv.ini is used. Only the first
    // match is tried: if it does not load, cv_serv.conf is not attempted and the result is false.
    std::vector<std::string> found = fileUtil::directoryFileList("./cv_serv.ini", "");
    for (const std::string &f : fileUtil::directoryFileList("./cv_serv.conf", ""))
        found.push_back(f);
    const bool loaded = !found.empty() && gConfig.load(found.front(), true);
    // Compared whatever load returned, so the logger follows the option even when the load
    // reported failure.
    if (gConfig.logFileOptionValue() != logFileBefore)
        service.startLogger(false);
    return loaded;
}

void firstPassIntroduction(stdServiceBase &service, bool showUseHint) {
    // The screen logger is added first so that the configuration messages and the banner below can
    // reach it.
    if (gConfig.screenlog())
        service.addScreenLoggerNoThrow();
    logConfigListMessages();
    for (const std::string &line : bannerLines(daemonMode.load(), showUseHint))
        info(line);
}

// After the chooser loaded a file naming another log file: move the logger there, or keep the old file when the
// new one cannot be written.
void followChosenLogFile(stdServiceBase &service, const std::string &logFileBefore) {
    const std::string file = gConfig.logFileOptionValue();
    if (file == logFileBefore)
        return;
    // Only a name with a slash is checked; a bare name has no folder part to look up. For
    // "logs/a.log" the folder tested is "logs/". A missing folder ends the start-up, while a file
    // that cannot be opened falls back below.
    if (file.find('/') != std::string::npos && !fileUtil::globMatches(pathDirectoryPart(file)))
        fail("[MAIN] Log file path does not exist (check the folder path exists)");
    // A trial open: it creates a missing file and, through O_APPEND without O_TRUNC, leaves
    // existing content alone. The descriptor is closed at once, before the logger is started on
    // the file.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0660);
    if (fd < 0) {
        gConfig.setOptionByName("logfile", fallbackLogFile);
        info(std::string("[MAIN] Logger keeping log file as `") + fallbackLogFile + "'");
        info("[MAIN] Check you have write permissions for the folder(s) set in the config file.");
        info("");
        return;
    }
    ::close(fd);
    service.startLogger(true);
}

// Without a configuration: setup mode when asked for by name, else the operator's choice. True when a chosen
// configuration was loaded; otherwise *end tells how the setup run ended, or the start-up fails.
bool noConfigurationAtHand(stdServiceBase &service, const std::string &name, runState &state, passEnd &end) {
    // Taken before the chooser runs, since loading the chosen file may change the option;
    // followChosenLogFile compares against it.
    const std::string logFileBefore = gConfig.logFileOptionValue();
    if (name == "builder" || name == "setup") {
        end = enterSetup(name == "builder" ? setupRun::mode::builder : setupRun::mode::setup, true, state);
        return false;
    }
    switch (gConfig.chooseConfigFile()) {
    case -1:
        // Logged here because fail() carries a single text, which run() logs when it catches the
        // exception; the operator thus sees both lines.
        error("[MAIN] Aborting as no valid config files could be found.");
        fail("[MAIN] Try running setup mode to create a valid config file.");
    case -2:
        fail("[MAIN] Aborting at user request.");
    case 1:
        followChosenLogFile(service, logFileBefore);
        return true;
    case 2:
        end = enterSetup(setupRun::mode::setup, false, state);
        return false;
    // Separates a name that was passed but is not a regular file from no name at all. Both end the
    // start-up, as fail() does not return.
    default: {
        const std::string passed = gConfig.confFileName();
        if (!passed.empty() && !fileUtil::isRegularFile(passed))
            fail("[MAIN] Passed config file does not exist (check the file path exists)");
        fail("[MAIN] No config file passed");
    }
    }
}

// The detected count may be 0 or less, so the number of threads comes from networkThreadCount,
// while the log line shows the detected value as it is.
void startConfiguredNetworkThreads(runState &state) {
    const int detected = cpuCount();
    const int n = networkThreadCount(gConfig.cpucount(), detected);
    info(cpuCountText(detected, n));
    const std::string limit = descriptorLimitText();
    if (!limit.empty())
        info(limit);
    info(networkThreadsText(n));
    startNetworkThreads(state, n);
}

void checkPasswords() {
    const streamConfigMap records = gConfig.getStreamConfigs(true);
    // The order of these tests matters. Equal passwords are refused only when both were given: "a"
    // and "a" fail. With only the source password "b" set, adminpassword becomes "b" and the start
    // goes on; testing for equality after that copy would refuse each such configuration. With
    // both empty, the start fails.
    const std::string admin = gConfig.adminpassword();
    if (!admin.empty() && admin == gConfig.password())
        fail(config::logPrefix() + "You need to specify different passwords for `adminpassword' and `password'.");
    if (admin.empty() && !gConfig.password().empty()) {
        gConfig.setOptionByName("adminpassword", gConfig.password());
        BRQ_logger::logger::log(BRQ_logger::makeWarnMessage(
            config::logPrefix() +
            "No `adminpassword' given: the administration uses the source password (`password')."));
    }
    if (gConfig.adminpassword().empty())
        fail(config::logPrefix() + "You must specify a password for `adminpassword' and `password'.");
    // A true result means a problem was found in the stream records, not success.
    if (gConfig.setupPasswords(records))
        fail(config::logPrefix() +
             "Check the stream configurations above or ensure `adminpassword' and `password' have been set.");
}

// Saves cut short (kill -9) leave their temporary files beside the configuration and the list files.
void removeStaleTemporaries() {
    // The global files are always looked at, a stream's files only when the stream sets its own.
    std::vector<std::string> files{gConfig.confFileName(), gConfig.banfile(), gConfig.ripfile()};
    for (const auto &kv : gConfig.getStreamConfigs(true)) {
        if (gConfig.streambanfile_isSet(kv.first))
            files.push_back(gConfig.streambanfile(kv.first));
        if (gConfig.streamripfile_isSet(kv.first))
            files.push_back(gConfig.streamripfile(kv.first));
    }
    for (const std::string &file : files)
        for (const std::string &removed : fileUtil::removeStaleTemporaries(file))
            info("[MAIN] Removed the temporary file `" + removed + "' of an interrupted save");
}

// The W3C logs and the ban and reserved lists, global first, then each stream's own; returns the stream views
// the rest of the start-up works from.
streamConfigMap openFilesAndLists(runState &state) {
    // Installed whether or not w3cenable is set, because single streams can have W3C logs of their
    // own.
    w3cLog::installRotationHook();
    if (gConfig.w3cenable())
        w3cLog::open(gConfig.w3clog(), 0);
    // Done before the lists are loaded from the same files.
    removeStaleTemporaries();
    state.listsLoaded = true;
    banList::load(gConfig.banfile(), 0);
    ripList::load(gConfig.ripfile(), 0);
    streamConfigMap records = gConfig.getStreamConfigs(true);
    // Id 0 stands for the global files above; here each list or log is tied to its stream's id,
    // and only when the stream sets it.
    for (const auto &kv : records) {
        const std::size_t sid = kv.first;
        if (gConfig.streamw3clog_isSet(sid))
            w3cLog::open(gConfig.streamw3clog(sid), sid);
        if (gConfig.streambanfile_isSet(sid))
            banList::load(gConfig.streambanfile(sid), static_cast<int>(sid));
        if (gConfig.streamripfile_isSet(sid))
            ripList::load(gConfig.streamripfile(sid), static_cast<int>(sid));
    }
    return records;
}

// One pass from the configuration name to the end of the main loop (or of setup mode).
passEnd runPass(stdServiceBase &service, runState &state) {
    // A name can be an existing file, one of the words "builder" and "setup", or something else.
    // An existing file must have loaded, or the pass fails. The two words skip discovery and lead
    // to setup mode. Anything else, such as an empty name or a missing "foo.conf", goes to
    // discovery and, if that finds nothing, to the chooser.
    const std::string name = gConfig.confFileName();
    const bool setupPass = name == "builder" || name == "setup";
    // A named file that is there but did not load is no configuration, nor a reason to look for another one.
    const bool named = !name.empty() && fileUtil::isRegularFile(name);
    // The file is not loaded here; lastLoadRead tells how the earlier load went.
    bool atHand = named && gConfig.lastLoadRead();
    if (!named && !setupPass)
        atHand = discoverConfiguration(service);
    if (getPostSetupFlag() == 0)
        firstPassIntroduction(service, !named && !atHand && !setupPass);
    // Checked only after the introduction, so that the queued configuration messages are logged
    // before the start-up is given up.
    if (named && !atHand)
        fail("[MAIN] Aborting as the config file could not be read.");
    if (!atHand) {
        // The initial value is never returned: when noConfigurationAtHand answers false it has set
        // end, and when it answers true the pass goes on.
        passEnd end = passEnd::mainLoopEnded;
        if (!noConfigurationAtHand(service, name, state, end))
            return end;
    }
    // Asks gConfig again instead of using name, which was read before discovery or the chooser
    // could load another file.
    info("[MAIN] Loaded config from " + gConfig.confFileName());
    startConfiguredNetworkThreads(state);
    // The network threads are already running here. A refused password throws to run(), whose
    // finishShutdown stops them.
    checkPasswords();
    const streamConfigMap records = openFilesAndLists(state);
    startup::startServerWork(records);
    runMainLoop();
    return passEnd::mainLoopEnded;
}

} // namespace

int cv_dazo2_service::run(stdServiceBase &service) {
    // Set before anything can fail, because finishShutdown subtracts it to tell how long the
    // program ran.
    serverStartTime = ::time(nullptr);
    serverAgentText = serverAgentPrefix + getVersionString();
    engineRegistry::registerEngines();
    runState state;
    int result = 0;
    try {
        passEnd end = passEnd::restartAfterSetup;
        while (end == passEnd::restartAfterSetup)
            end = runPass(service, state);
        // Returns from inside the try, so an exit from setup mode passes through neither
        // beginShutdown nor finishShutdown.
        if (end == passEnd::setupExited)
            return 0;
        beginShutdown();
    } catch (const std::exception &e) {
        error(e.what());
        result = -2;
    } catch (...) {
        error("[MAIN] Unknown exception caught");
        result = -1;
    }
    // Outside the try, so it runs after a normal end and after both kinds of failure, and does not
    // change the result.
    finishShutdown(state);
    return result;
}

void logConfigListMessages() {
    const std::vector<std::string> messages = gConfig.pendingLogMessages();
    for (const std::string &text : messages)
        BRQ_logger::logger::log(BRQ_logger::makeWarnMessage(text));
    // The empty line sets the messages off from the banner, which firstPassIntroduction logs next.
    if (!messages.empty())
        info("");
}

int cpuCount() { return static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN)); }

// Configured 6 with 8 detected gives 6; configured 0 with 8 detected gives 8; configured 0 with -1
// detected gives 1. A configured value has no upper limit here.
int networkThreadCount(int configured, int detected) {
    if (configured >= 1)
        return configured;
    return detected >= 1 ? detected : 1;
}

// 8 detected and 8 used reads "using all available CPUs", 1 and 1 "using the available CPU", 8 and
// 2 "2 CPUs specified to be used".
std::string cpuCountText(int detected, int used) {
    const std::string plural = used > 1 ? "s" : "";
    std::string text = "[MAIN] Calculated CPU count is " + tos(detected) + " -> ";
    if (used == detected)
        return text + "using " + (used > 1 ? "all" : "the") + " available CPU" + plural;
    return text + tos(used) + " CPU" + plural + " specified to be used";
}

std::string networkThreadsText(int n) { return "[MAIN] Starting " + tos(n) + " network thread" + (n > 1 ? "s" : ""); }

std::string descriptorLimitText() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return "";
    // rlim_cur is the soft limit. An unlimited one is printed as the large number behind
    // RLIM_INFINITY, not as a word.
    return "[MAIN] Limited to " + std::to_string(static_cast<unsigned long long>(limit.rlim_cur)) +
           " file descriptors [relates to ulimit -n]";
}

std::string pathDirectoryPart(const std::string &path) {
    const std::string::size_type slash = path.rfind('/');
    // The slash is kept, so "/a.log" gives "/" and not the empty text that means no folder part;
    // "/var/log/a.log" gives "/var/log/".
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::vector<std::string> bannerLines(bool daemon, bool showUseHint) {
    const std::string stars18(18, '*');
    std::vector<std::string> lines;
    // The daemon text is 27 characters long, like the stars that replace it, so the top line is 18
    // + 27 + 18 = 63 wide and matches the closing line of 63 stars.
    lines.push_back(stars18 + (daemon ? "<<RUNNING_IN__DAEMON_MODE>>" : std::string(27, '*')) + stars18);
    lines.push_back("** Corvalune Open Streaming Voice Array (OSVA)");
    if (showUseHint)
        lines.push_back("** Use \"cv_serv filename.conf\" to specify a config file.");
    lines.push_back(std::string(63, '*'));
    lines.push_back("[MAIN] " + versionLine());
    lines.push_back("[MAIN] PID: " + tosLong(static_cast<long>(::getpid())));
    return lines;
}
