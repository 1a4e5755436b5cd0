/*
 * Covers setup mode from its introduction and browser command to a full run that ends on request.
 * The full run listens on a real local port while a second thread plays the part of the web pages:
 * it waits until the port accepts a connection and then sets the kill flag. The value of that flag
 * decides whether setupRun::run reports an exit or a server start with the configuration loaded.
 * Configuration, flags and working folder belong to the whole process, so each case restores them
 * before the next.
 */
#include "frame/setupRun.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "config/config.h"
#include "config/configTestSupport.h"
#include "frame/mainLoop.h"
#include "heldPort.h"
#include "util/globalUtils.h"

namespace {

TEST(SetupRun, IntroductionNamesThePageOfTheMode) {
    const std::vector<std::string> tail{"[MAIN] if the browser does not automatically open the page.", "",
                                        "[MAIN] If working remotely then replace 127.0.0.1 with the",
                                        "[MAIN] IP / address of the remote system to use this mode."};
    struct Case {
        setupRun::mode mode;
        std::vector<std::string> head;
    } cases[] = {
        {setupRun::mode::setup,
         {"", "[MAIN] Entering setup mode - Open 127.0.0.1:8000/setup in a",
          "[MAIN] browser on the same machine the OSVA was started on"}},
        {setupRun::mode::builder,
         {"", "[MAIN] Entering builder mode - Open 127.0.0.1:8000/builder in",
          "[MAIN] a browser on the same machine the OSVA was started on"}},
    };
    for (Case &c : cases) {
        // The closing lines are the same for both modes, so the table holds just the lines that
        // differ.
        c.head.insert(c.head.end(), tail.begin(), tail.end());
        EXPECT_EQ(setupRun::introLines(c.mode), c.head);
    }
}

// The trailing & lets the shell return without waiting for the browser, and the redirections keep
// the command off the server's terminal for both input and output.
TEST(SetupRun, BrowserCommandTriesXdgThenGnomeInTheBackgroundSilently) {
    EXPECT_EQ(setupRun::browserCommand(setupRun::mode::builder),
              "(if which xdg-open >/dev/null 2>&1; then xdg-open http://127.0.0.1:8000/builder; elif which gnome-open "
              ">/dev/null 2>&1; then gnome-open http://127.0.0.1:8000/builder; fi) >/dev/null 2>&1 </dev/null &");
    EXPECT_NE(setupRun::browserCommand(setupRun::mode::setup).find("xdg-open http://127.0.0.1:8000/setup;"),
              std::string::npos);
}

// Connects to 127.0.0.1:port once; true when something listens there.
bool accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    // The check of fd comes first, so connect is not tried on a socket that could not be created.
    const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
    if (fd >= 0)
        ::close(fd);
    return ok;
}

int freePort() { return heldPorts::heldPort(); }

// Runs in the folder for the life of the object.
class workingFolder {
public:
    // With a null buffer getcwd allocates the string itself, so this object owns it and the
    // destructor frees it after changing back.
    explicit workingFolder(const std::string &path) : m_old(::getcwd(nullptr, 0)) {
        EXPECT_EQ(::chdir(path.c_str()), 0);
    }
    ~workingFolder() {
        EXPECT_EQ(::chdir(m_old), 0);
        ::free(m_old);
    }

private:
    char *m_old;
};

// The pages end setup mode through the kill flag: 1 leaves the program, 2 loads cv_serv.conf and runs the server.
TEST(SetupRun, PagesRequestEitherExitOrTheServerWithTheWrittenConfiguration) {
    struct Case {
        int request;
        setupRun::outcome want;
        const char *stopLine;
        bool loaded;
    } cases[] = {
        {1, setupRun::outcome::exitProgram, "INFO [MAIN] Stopping setup mode. Shutting down...", false},
        {2, setupRun::outcome::startServer, "INFO [MAIN] Stopping setup mode. Preparing for broadcasting...", true},
    };
    for (const Case &c : cases) {
        configTest::scratchDir dir;
        configTest::writeFile(dir.file("cv_serv.conf"), "password=written-by-setup\n");
        // Declared after dir and therefore destroyed before it: the process has left the folder by
        // the time the scratch folder goes. The change of folder also lets the bare name
        // cv_serv.conf find the file written above.
        workingFolder here(dir.path());
        const int port = freePort();
        gConfig.setOptionByName("portbase", std::to_string(port));
        runState state;
        configTest::logCapture log;
        // setupRun::run blocks this thread until it is asked to end, so the request has to come
        // from another one.
        std::thread pages([&] {
            // The wait is bounded: after ten seconds the flag is set even if nothing listens, so a
            // failed start does not leave this thread polling for ever.
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!accepts(port) && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            setKillFlag(c.request);
        });
        const setupRun::outcome got = setupRun::run(setupRun::mode::setup, false, state);
        // Joined before the checks, because the thread uses port and c by reference and a joinable
        // std::thread must not be destroyed.
        pages.join();
        std::vector<std::string> want{
            "INFO ", "INFO [MICROSERVER] Listening for connections on port " + std::to_string(port), c.stopLine};
        // Loading the configuration logs one more line with an empty message, so only request 2
        // expects it.
        if (c.loaded)
            want.push_back("INFO ");
        EXPECT_EQ(log.finish(), want) << c.request;
        EXPECT_EQ(got, c.want) << c.request;
        EXPECT_TRUE(state.threads.empty());
        EXPECT_TRUE(mainWaitList.empty());
        // The run consumes the request: the kill flag is back at 0, and only the outcome and the
        // post-setup flag still tell the two cases apart.
        EXPECT_EQ(getKillFlag(), 0);
        EXPECT_EQ(getPostSetupFlag(), c.loaded ? 1 : 0);
        // The file exists in both cases; an empty password after request 1 shows that it was not
        // loaded.
        EXPECT_EQ(gConfig.password(), c.loaded ? "written-by-setup" : "");
        if (c.loaded) {
            EXPECT_EQ(gConfig.confFileName(), "cv_serv.conf");
        }
        // Both are global, and the second case must not start with the port or flag of the first.
        setPostSetupFlag(0);
        gConfig.resetAll();
    }
}

} // namespace
