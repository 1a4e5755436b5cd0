// The README's "Try it" encoder command, read from the README itself and run as written against the real binary:
// only the port and the folder of the MP3 file change, so the README and the server cannot drift apart.
#include "childProgram.h"
#include "e2eServer.h"
#include "pageFetch.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

std::string readText(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The first indented "shout" line under the "## Try it" heading; empty when there is none.
std::string tryItEncoderLine(const std::string &readme) {
    std::istringstream in(readme);
    std::string line;
    bool inSection = false;
    while (std::getline(in, line)) {
        if (line.rfind("## ", 0) == 0)
            inSection = line == "## Try it";
        else if (inSection && line.rfind("    shout ", 0) == 0)
            return line.substr(4);
    }
    return "";
}

// The words of a shell command line as the shell splits them: blanks separate, double quotes group.
std::vector<std::string> shellWords(const std::string &line) {
    std::vector<std::string> words;
    std::string word;
    bool quoted = false, any = false;
    for (char c : line) {
        if (c == '"') {
            quoted = !quoted;
            any = true;
        } else if (c == ' ' && !quoted) {
            if (any)
                words.push_back(word);
            word.clear();
            any = false;
        } else {
            word += c;
            any = true;
        }
    }
    if (any)
        words.push_back(word);
    return words;
}

// One option line of the example configuration ("name=value"), or empty text.
std::string exampleOption(const std::string &name) {
    std::istringstream in(readText(std::string(CV_SOURCE_DIR) + "/conf/cv_serv.conf"));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(name + "=", 0) == 0)
            return line;
    return "";
}

TEST(Readme, TryItEncoderCommandPutsTheStreamUp) {
    if (!e2e::installed("shout") || !e2e::installed("ffmpeg"))
        GTEST_SKIP() << "shout or ffmpeg is not installed";
    const std::string command = tryItEncoderLine(readText(std::string(CV_SOURCE_DIR) + "/README.md"));
    std::vector<std::string> words = shellWords(command);
    ASSERT_GE(words.size(), 3u) << command;
    // The input comes from the file after "<", which the test makes in the server's folder.
    ASSERT_EQ(words[words.size() - 2], "<") << command;
    const std::string song = words.back();
    words.resize(words.size() - 2);

    // The server takes the example's passwords, as the README's server would.
    e2e::e2eServer server({exampleOption("password"), exampleOption("adminpassword")});
    ASSERT_FALSE(e2e::makeMp3(server.dir).empty()) << server.dir.read("ffmpeg.out");
    ASSERT_EQ(std::rename(server.dir.file("tone.mp3").c_str(), server.dir.file(song).c_str()), 0) << song;
    bool portGiven = false;
    for (std::size_t i = 0; i + 1 < words.size(); ++i)
        if (words[i] == "-P" || words[i] == "--port") {
            words[i + 1] = std::to_string(server.basePort);
            portGiven = true;
        }
    ASSERT_TRUE(portGiven) << command;

    e2e::childProgram shout(words, server.dir.file(song), server.dir.file("shout.out"));
    // The summary line's second field is 1 once stream 1 has its source.
    std::string summary;
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end && shout.waitExit(0ms) == -2) {
        summary = e2e::splitAnswer(e2e::fetch(server.basePort, "GET /7.html HTTP/1.0")).body;
        if (summary.rfind("<html><body>0,1,", 0) == 0)
            break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(summary.rfind("<html><body>0,1,", 0), 0u)
        << command << "\n"
        << summary << "\nshout said: " << shout.output(server.dir) << server.console();
    EXPECT_EQ(-2, shout.waitExit(0ms)) << "shout stopped early: " << shout.output(server.dir);
}

} // namespace
