// The README's "Try it" commands (the encoder, and the title sent for a stream fed on its own source port), read from
// the README itself and run as written against the real binary: only the port and the folder of the MP3 file change,
// so the README and the server cannot drift apart.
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

// The first indented line under the "## Try it" heading that starts with the program's name; empty when there is none.
std::string tryItLine(const std::string &readme, const std::string &program) {
    std::istringstream in(readme);
    std::string line;
    bool inSection = false;
    while (std::getline(in, line)) {
        if (line.rfind("## ", 0) == 0)
            inSection = line == "## Try it";
        else if (inSection && line.rfind("    " + program + " ", 0) == 0)
            return line.substr(4);
    }
    return "";
}

std::string tryItEncoderLine(const std::string &readme) { return tryItLine(readme, "shout"); }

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

// The title command for a stream fed on its own source port: sent to the base port with the stream's sid, it reaches
// the stream's listeners.
TEST(Readme, TryItTitleCommandSetsTheTitleOfAStreamFedOnItsOwnPort) {
    if (!e2e::installed("curl"))
        GTEST_SKIP() << "curl is not installed";
    const std::string command = tryItLine(readText(std::string(CV_SOURCE_DIR) + "/README.md"), "curl");
    const std::size_t open = command.find('\''), close = command.rfind('\'');
    ASSERT_TRUE(open != std::string::npos && close > open) << command;
    std::string url = command.substr(open + 1, close - open - 1);
    const std::string exampleBase = "http://127.0.0.1:8000/";
    ASSERT_EQ(0u, url.find(exampleBase)) << command;
    const std::size_t sid = url.find("sid=");
    ASSERT_NE(std::string::npos, sid) << command;
    const std::string stream = url.substr(sid + 4, url.find('&', sid) - sid - 4);

    const int ownPort = e2e::freePort();
    e2e::e2eServer server({exampleOption("password"), exampleOption("adminpassword"),
                           "streamid_" + stream + "=" + stream,
                           "streamportlegacy_" + stream + "=" + std::to_string(ownPort)});
    url.replace(0, exampleBase.size(), "http://127.0.0.1:" + std::to_string(server.basePort) + "/");
    e2e::clientConnection encoder(ownPort);
    const std::string password = exampleOption("password").substr(std::string("password=").size());
    ASSERT_TRUE(encoder.send(password + "\r\n"));
    ASSERT_EQ(e2e::kEncoderAccepted, encoder.readUntil(e2e::kEncoderAccepted)) << server.console();
    ASSERT_TRUE(encoder.send("icy-name:Own Port\r\nicy-br:128\r\ncontent-type:audio/mpeg\r\n\r\n"));
    ASSERT_TRUE(encoder.sendAudio(std::string(8192, 'A'))) << server.console();
    ASSERT_TRUE(server.waitForLine("[SRC 127.0.0.1 sid=" + stream + "] Corvalune 1 source connection starting."))
        << server.console();
    ASSERT_TRUE(e2e::waitForSource(server, std::stoi(stream))) << server.console();

    e2e::childProgram curl({"curl", "-sS", url}, "/dev/null", server.dir.file("curl.out"));
    EXPECT_EQ(0, curl.waitExit(10s)) << curl.output(server.dir);
    EXPECT_TRUE(server.waitForLine("[ADMINCGI] Title update for stream #" + stream + " [Artist - Title]"))
        << command << "\n"
        << server.console();
    e2e::clientConnection player(server.basePort);
    ASSERT_TRUE(player.send("GET /stream/" + stream + "/ HTTP/1.0\r\nIcy-MetaData: 1\r\n\r\n"));
    std::string heard;
    for (int piece = 0; piece < 20 && heard.find("StreamTitle='Artist - Title';") == std::string::npos; ++piece) {
        ASSERT_TRUE(encoder.sendAudio(std::string(4096, 'A')));
        heard += player.readBytes(65536, 200ms);
    }
    EXPECT_NE(std::string::npos, heard.find("StreamTitle='Artist - Title';")) << server.console();
}

} // namespace
