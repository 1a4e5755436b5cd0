/*
 * Runs an updater against a local server and checks the package file, the queue size and the log.
 * The updater sits in an inner block, so its thread has been joined and the instance deleted
 * before the log lines are looked at.
 */
#include "directory/updater.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/config.h"
#include "directory/clientHarness.h"
#include "directory/fakeDirectory.h"
#include "runtime/logCapture.h"

using namespace clientTest;

namespace {

std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    // For an empty file this sets failbit on s, and str() still returns an empty string.
    s << in.rdbuf();
    return s.str();
}

bool anyLineHas(const std::vector<std::string> &lines, const std::string &text) {
    for (const std::string &l : lines)
        if (l.find(text) != std::string::npos)
            return true;
    return false;
}

webClient::request packageRequest(int port) {
    webClient::request r;
    r.host = "127.0.0.1";
    r.port = port;
    r.path = "/package";
    return r;
}

} // namespace

TEST(Updater, SavesTheWholePackageUnderItsNameAndNothingElse) {
    gConfig.resetAll();
    char name[] = "/tmp/cvupdXXXXXX";
    // mkdtemp() fills in the X's in place, so name must be a writable array. The slash is added
    // because file names are appended directly to folder.
    const std::string folder = std::string(::mkdtemp(name)) + "/";
    // The length 15 is 13 letters and blank plus two control bytes; the second body is empty.
    for (const std::string &body : {std::string("package bytes\x01\x02", 15), std::string()}) {
        fakeDir::server fake([&](const fakeDir::recordedRequest &) { return fakeDir::answer(body); });
        logCapture log;
        {
            // Owned by the runner once handed to runningClient, so the test must not delete it.
            updater *client = new updater(folder);
            runningClient running(client);
            EXPECT_EQ(updater::queueSize(), 0u);
            running.client().queueRequest(packageRequest(fake.port()));
            EXPECT_TRUE(waitFor([&] { return updater::queueSize() == 0; }));
        }
        EXPECT_EQ(updater::queueSize(), 0u); // the instance is gone with its runner
        EXPECT_EQ(readFile(folder + "cv_serv_update.tar.gz"), body);
        EXPECT_FALSE(std::filesystem::exists(folder + "cv_serv_update.tar.gz.part"));
        EXPECT_TRUE(anyLineHas(log.lines(),
                               "INFO [UPDATER] Downloaded update package [" + std::to_string(body.size()) + " bytes]"));
    }
    std::filesystem::remove_all(folder);
}

TEST(Updater, FolderThatCannotBeWrittenIsReported) {
    gConfig.resetAll();
    fakeDir::server fake([](const fakeDir::recordedRequest &) { return fakeDir::answer("x"); });
    logCapture log;
    {
        runningClient running(new updater("/nonexistent-folder/"));
        running.client().queueRequest(packageRequest(fake.port()));
        // The request must leave the queue although its file can't be created.
        EXPECT_TRUE(waitFor([&] { return updater::queueSize() == 0; }));
    }
    EXPECT_TRUE(anyLineHas(log.lines(), "ERROR Error creating file No such file or directory"));
}
