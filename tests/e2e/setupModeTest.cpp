// Setup mode of the real binary driven over HTTP, as its pages drive it: the frame page and its files, the guard
// against other web sites, the configuration download, and a configuration written by POST /config that then
// starts the server.
#include "childProgram.h"
#include "pageFetch.h"
#include "port8000.h"

#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

const std::string kEmptyOk = "HTTP/1.1 200 OK\r\nContent-Length:0\r\nConnection:close\r\n\r\n";
const std::string kForbidden = "HTTP/1.1 403 Service Forbidden\r\nConnection:close\r\n\r\n";
const std::string kLocal = "Host: 127.0.0.1:8000\r\n";

// The shipped setup and builder folders, copied into the scratch folder the server runs in.
void copyShippedPages(const e2e::scratchDir &dir) {
    const std::string command =
        std::string("cp -r ") + CV_SOURCE_DIR + "/setup " + CV_SOURCE_DIR + "/config_builder " + dir.path() + "/";
    ASSERT_EQ(0, std::system(command.c_str()));
}

std::string ask(const std::string &request, const std::string &headers, const std::string &body = "") {
    e2e::clientConnection c(8000);
    if (!c.send(request + "\r\n" + headers + "Content-Length:" + std::to_string(body.size()) + "\r\n\r\n" + body))
        return "";
    return c.readToClose(5000ms);
}

struct setupServer {
    setupServer() {
        copyShippedPages(dir);
        dir.write("secret.txt", "not for the web");
        EXPECT_EQ(0, ::symlink("../secret.txt", dir.file("setup/leak.txt").c_str()));
        process.reset(new e2e::serverProcess({"setup"}, dir.path()));
        listening = process->waitForOutput("[MICROSERVER] Listening for connections on port 8000\n", e2e::waitLimit);
    }
    ~setupServer() {
        process->signal(SIGTERM);
        process->waitExit(e2e::waitLimit);
    }
    e2e::scratchDir dir;
    std::unique_ptr<e2e::serverProcess> process;
    bool listening = false;
};

TEST(SetupMode, PagesAndFilesAreServedOnlyFromTheirFoldersAndOnlyToThisMachine) {
    const e2e::port8000Lock lock;
    ASSERT_TRUE(lock.held());
    setupServer s;
    ASSERT_TRUE(s.listening) << s.process->out() << s.process->err();

    const e2e::httpAnswer page = e2e::splitAnswer(ask("GET /setup HTTP/1.1", kLocal));
    EXPECT_NE(std::string::npos, page.body.find("<title>Corvalune OSVA Setup</title>"));
    EXPECT_NE(std::string::npos, page.body.find("src=\"setup.js\"></script>"));
    EXPECT_NE(std::string::npos, page.body.find("<form id=\"setupForm\""));
    const e2e::httpAnswer builder = e2e::splitAnswer(ask("GET /builder HTTP/1.1", kLocal));
    EXPECT_NE(std::string::npos, builder.body.find("<link href=\"config_builder.css\""));

    const std::string fromSetup = "Referer: http://127.0.0.1:8000/setup\r\n";
    const e2e::httpAnswer script = e2e::splitAnswer(ask("GET /setup.js HTTP/1.1", kLocal + fromSetup));
    EXPECT_TRUE(script.hasHeader("Content-Type:text/javascript")) << script.head;
    EXPECT_EQ(std::string::npos, script.head.find("Access-Control-Allow-Origin"));
    EXPECT_EQ(s.dir.read("setup/setup.js"), script.body);
    const e2e::httpAnswer sheet = e2e::splitAnswer(
        ask("GET /config_builder.css HTTP/1.1", kLocal + "Referer: http://127.0.0.1:8000/builder\r\n"));
    EXPECT_TRUE(sheet.hasHeader("Content-Type:text/css")) << sheet.head;
    EXPECT_EQ("", ask("GET /setup.js HTTP/1.1", kLocal)); // no Referer: no file, and no stream here

    // Outside the folder, dot segments, backslashes and links out of it are all like a missing file.
    const std::string empty =
        "HTTP/1.1 200 OK\r\nCache-Control:no-cache\r\nConnection:close\r\nContent-Length:0\r\n\r\n";
    for (const char *path : {"/..%2Fsecret.txt", "/%2e%2e/secret.txt", "/./setup.js", "/leak.txt", "/..\\secret.txt",
                             "/missing.js", "/"}) {
        const std::string answer = ask(std::string("GET ") + path + " HTTP/1.1", kLocal + fromSetup);
        EXPECT_EQ(empty, answer) << path;
    }

    // Another site's page in the operator's browser, or a name that only resolves to this machine, gets nothing.
    struct Case {
        std::string headers;
        std::string want;
    } guards[] = {
        {"Host: evil.example:8000\r\n", kForbidden},
        {kLocal + "Origin: http://evil.example\r\n", kForbidden},
        {"Host: 127.0.0.1:8000\r\nOrigin: http://127.0.0.1:8000\r\n", kEmptyOk},
        {"Host: localhost:8000\r\n", kEmptyOk},
        {"", kEmptyOk}, // a script without Host
    };
    for (const Case &c : guards)
        EXPECT_EQ(c.want, ask("POST /config HTTP/1.1", c.headers, "maxuser=7")) << c.headers;
    EXPECT_NE(std::string::npos, s.dir.read("cv_serv.conf").find("maxuser=7"));

    const e2e::httpAnswer download =
        e2e::splitAnswer(ask("GET /configs?query=fn%3Dmy%0D%0AX.conf%26body%3Dportbase%3D8000 HTTP/1.1", kLocal));
    EXPECT_TRUE(download.hasHeader("Content-Disposition:attachment;filename=\"myX.conf\"")) << download.head;
    EXPECT_EQ("portbase=8000", download.body);
}

TEST(SetupMode, ConfigurationWrittenOverHttpStartsTheServer) {
    const e2e::port8000Lock lock;
    ASSERT_TRUE(lock.held());
    setupServer s;
    ASSERT_TRUE(s.listening) << s.process->out() << s.process->err();
    const int port = e2e::freePortPair();
    const std::string form = "portbase=" + std::to_string(port) + "&password=se%26cret&adminpassword=admin" +
                             "&logfile=" + s.dir.file("cv_serv.log") + "&streampath_1=%2Flive";
    ASSERT_EQ(kEmptyOk, ask("POST /config HTTP/1.1", kLocal, form));
    const std::string written = s.dir.read("cv_serv.conf");
    EXPECT_NE(std::string::npos, written.find("portbase=" + std::to_string(port))) << written;
    EXPECT_NE(std::string::npos, written.find("password=se&cret")) << written;
    EXPECT_NE(std::string::npos, written.find("streampath_1=/live")) << written;
    EXPECT_EQ("", ask("POST /config HTTP/1.1", kLocal, "nosuchoption=1")); // refused without an answer

    ASSERT_EQ(kEmptyOk, ask("POST /runserver HTTP/1.1", kLocal, "run"));
    ASSERT_TRUE(s.process->waitForOutput("[MAIN] Stopping setup mode. Preparing for broadcasting...", e2e::waitLimit));
    ASSERT_TRUE(s.process->waitForOutput(
        "[MICROSERVER] Listening for source and client connections on port " + std::to_string(port), e2e::waitLimit))
        << s.process->out();
    const std::string robots = e2e::fetch(port, "GET /robots.txt HTTP/1.0");
    EXPECT_NE(std::string::npos, robots.find("User-agent:*\r\nDisallow:/")) << robots;
    // The new server takes the written source password.
    e2e::clientConnection encoder(port + 1);
    ASSERT_TRUE(encoder.send("se&cret\r\n"));
    EXPECT_EQ(e2e::kEncoderAccepted, encoder.readUntil(e2e::kEncoderAccepted));
}

} // namespace

namespace {

// The shipped setup page in a real browser: its script posts the form and asks for the server, which the guard
// lets through (same Host and Origin), and the server starts on the port the form named.
TEST(SetupMode, ChromiumFillsInTheShippedSetupPageAndTheServerStarts) {
    if (!e2e::installed("chromium") || !e2e::installed("chromedriver") ||
        std::system("/usr/bin/python3 -c 'import selenium' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "chromium, chromedriver or python3-selenium is not installed";
    const e2e::port8000Lock lock;
    ASSERT_TRUE(lock.held());
    setupServer s;
    ASSERT_TRUE(s.listening) << s.process->out() << s.process->err();
    const int port = e2e::freePortPair();
    e2e::childProgram browser({"/usr/bin/python3", std::string(CV_SOURCE_DIR) + "/tests/e2e/browserPages.py",
                               s.dir.file("profile"), "--setup", "http://127.0.0.1:8000/setup",
                               "portbase=" + std::to_string(port), "password=browser-src",
                               "adminpassword=browser-admin", "logfile=" + s.dir.file("cv_serv.log")},
                              "/dev/null", s.dir.file("browser.out"));
    ASSERT_EQ(0, browser.waitExit(90000ms)) << browser.output(s.dir);
    EXPECT_NE(std::string::npos, browser.output(s.dir).find("status: Settings saved.")) << browser.output(s.dir);
    ASSERT_TRUE(s.process->waitForOutput(
        "[MICROSERVER] Listening for source and client connections on port " + std::to_string(port), e2e::waitLimit))
        << s.process->out() << s.process->err();
    EXPECT_NE(std::string::npos, s.dir.read("cv_serv.conf").find("adminpassword=browser-admin"));
}

} // namespace
