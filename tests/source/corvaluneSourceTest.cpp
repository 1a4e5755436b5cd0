/*
 * Tests the Corvalune 1 source protocol in two layers: its rules on plain values, then the whole
 * engine over a socket pair. An engine test writes a configuration, builds an engine from a
 * password line, and steps it with drive() until it would wait. The test meanwhile plays the
 * encoder, sending header lines, an empty line and audio in that order, and checks replies, wait
 * requests, log lines and stream state. Configuration, refusal memory and streams outlive a single
 * engine, so loops over engine cases call TearDown() and SetUp() again, and engines are destroyed
 * before the stream is expected to be gone.
 */
#include "source/protocol_corvaluneSource.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <poll.h>
#include <regex>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

#include "config/config.h"
#include "net/refusalMemory.h"
#include "runtime/logCapture.h"
#include "source/sourceRules.h"
#include "stream/streamData.h"
#include "stream/streamInfo.h"
#include "stream/streamRing.h"
#include "util/socketOps.h"

namespace {

using namespace corvaluneSourceRules;

TEST(CorvaluneSourceRules, StreamIdComesFromTheFirstStreamClaimingTheListeningPort) {
    streamConfigMap configs;
    configs[2].m_portLegacy = -1;
    configs[5].m_portLegacy = 9005;
    configs[7].m_portLegacy = 9005;
    configs[9].m_portLegacy = 9009;
    // Streams 5 and 7 both claim 9005 and the lower id wins. Port 8001 is claimed by none and
    // falls back to stream 1. Port -1 gives 1 as well, not 2: a stream whose port is set to -1
    // claims nothing.
    struct Case {
        int port;
        std::size_t want;
    } cases[] = {{9005, 5}, {9009, 9}, {8001, 1}, {-1, 1}};
    for (const Case &c : cases) {
        EXPECT_EQ(c.want, streamIdForPort(configs, c.port, false)) << c.port;
    }
    EXPECT_EQ(1u, streamIdForPort(streamConfigMap(), 9005, false));
}

// A stream's own port, opened at start, belongs to the stream that claims it now, or to none: never to stream 1.
TEST(CorvaluneSourceRules, AStreamsOwnPortThatNoStreamClaimsFeedsNone) {
    streamConfigMap configs;
    // Stream 1 exists but claims no port, so an answer of 1 for 9002 or 8001 could only be the
    // fallback, which the last argument switches off.
    configs[1].m_portLegacy = -1;
    configs[5].m_portLegacy = 9005;
    struct Case {
        int port;
        std::size_t want;
    } cases[] = {{9005, 5}, {9002, 0}, {8001, 0}};
    for (const Case &c : cases) {
        EXPECT_EQ(c.want, streamIdForPort(configs, c.port, true)) << c.port;
    }
    EXPECT_EQ(0u, streamIdForPort(streamConfigMap(), 9005, true));
}

TEST(CorvaluneSourceRules, PasswordLineVerdictsAndDenialTexts) {
    // The whole line is compared first, then what follows the first colon. So "a:b:secret" is
    // split into user "a" and password "b:secret", which does not match "secret". The user name is
    // kept for the denial text, and ":secret" simply has an empty one. "secre" and "secret2" guard
    // against comparing only a common prefix, and "dj:" with nothing configured guards against an
    // empty password matching an empty setting.
    struct Case {
        const char *line;
        const char *expected;
        bool accepted;
        const char *user;
        const char *denied; // "" when accepted
    } cases[] = {
        {"secret", "secret", true, "", ""},
        {"dj:secret", "secret", true, "dj", ""},
        {":secret", "secret", true, "", ""},
        {"a:b:c", "a:b:c", true, "", ""}, // the whole line first
        {"dj:wrong", "secret", false, "dj", "Corvalune 1 source connection denied for user (dj). Bad password."},
        {"wrong", "secret", false, "", "Corvalune 1 source connection denied. Bad password."},
        {"secre", "secret", false, "", "Corvalune 1 source connection denied. Bad password."},
        {"secret2", "secret", false, "", "Corvalune 1 source connection denied. Bad password."},
        {"a:b:secret", "secret", false, "a", "Corvalune 1 source connection denied for user (a). Bad password."},
        {"", "secret", false, "", "Corvalune 1 source connection denied. Empty password not allowed."},
        // Without a configured password every login is refused.
        {"anything", "", false, "", "Corvalune 1 source connection denied. Bad password."},
        {"dj:", "", false, "dj", "Corvalune 1 source connection denied for user (dj). Bad password."},
        {":", "", false, "", "Corvalune 1 source connection denied. Bad password."},
        {"", "", false, "", "Corvalune 1 source connection denied. Empty password not allowed."},
    };
    for (const Case &c : cases) {
        const passwordVerdict v = checkPassword(c.line, c.expected);
        EXPECT_EQ(c.accepted, v.accepted) << c.line << " / " << c.expected;
        EXPECT_EQ(c.user, v.userName) << c.line;
        if (!c.accepted) {
            EXPECT_EQ(c.denied, deniedText(v)) << c.line;
        }
    }
}

TEST(CorvaluneSourceRules, HeaderLinesStoredDefaultedOrRefused) {
    using o = headerLine::outcome;
    struct Case {
        const char *line;
        // The two flags let an empty value through for one key each, titleFormat for icy-name and
        // urlFormat for icy-url; an empty icy-pub is refused even with both set.
        bool titleFormat;
        bool urlFormat;
        o want;
        const char *key;
        const char *value;
    } cases[] = {
        {"icy-name:My Radio\r\n", false, false, o::stored, "icy-name", "My Radio"},
        {"ICY-GENRE: Rock \r\n", false, false, o::stored, "icy-genre", "Rock"},
        {"  icy-br : 128\n", false, false, o::stored, "icy-br", "128"},
        {"icy-url:http://x.example:8000/a\r\n", false, false, o::stored, "icy-url", "http://x.example:8000/a"},
        {"content-type:audio/aac\r\n", false, false, o::stored, "content-type", "audio/aac"},
        {"icy-genre:\r\n", false, false, o::stored, "icy-genre", "Misc"},
        {"icy-icq:   \r\n", false, false, o::stored, "icy-icq", "0"},
        {"icy-irc:\r\n", false, false, o::stored, "icy-irc", "N/A"},
        {"icy-vek:\r\n", false, false, o::stored, "icy-vek", "N/A"},
        {"icy-aim:\r\n", false, false, o::stored, "icy-aim", "N/A"},
        {"ICY-GENRE:\r\n", false, false, o::refused, "", ""}, // defaults go by the key as sent
        {"icy-name:\r\n", false, false, o::refused, "", ""},
        {"icy-name:\r\n", true, false, o::stored, "icy-name", ""},
        {"icy-url:\r\n", true, false, o::refused, "", ""},
        {"icy-url:\r\n", false, true, o::stored, "icy-url", ""},
        {"icy-pub:\r\n", true, true, o::refused, "", ""},
        {"icy-url\r\n", false, false, o::stored, "icy-url", "icy-url"},
        {" icy-name \r\n", false, false, o::stored, "icy-name", "icy-name"},
        {"ICY-URL\r\n", false, false, o::refused, "", ""},
        {"garbage\r\n", false, false, o::refused, "", ""},
        {":value\r\n", false, false, o::refused, "", ""},
        {" : value\r\n", false, false, o::refused, "", ""},
        {"\r\n", false, false, o::endOfHeaders, "", ""},
        {" \t \n", false, false, o::endOfHeaders, "", ""},
    };
    for (const Case &c : cases) {
        const headerLine h = parseHeaderLine(c.line, c.titleFormat, c.urlFormat);
        EXPECT_EQ(c.want, h.result) << c.line;
        if (c.want == o::stored) {
            EXPECT_EQ(c.key, h.key) << c.line;
            EXPECT_EQ(c.value, h.value) << c.line;
        }
    }
    // stripped loses the outer blanks and line end but keeps the case as sent; the engine's
    // refusal message quotes the line in this form.
    EXPECT_EQ("ICY-GENRE:", parseHeaderLine(" ICY-GENRE:\r\n", false, false).stripped);
}

TEST(CorvaluneSourceRules, FormatsBitratesAndBackupContentTypes) {
    EXPECT_EQ("X - Radio", applyFormat("%s - Radio", "X"));
    EXPECT_EQ("Fixed", applyFormat("Fixed", "X"));
    // Only the first %s is replaced and the rest stays as plain text; a format without one drops
    // the value altogether.
    EXPECT_EQ("X%s", applyFormat("%s%s", "X"));
    EXPECT_EQ("Radio ", applyFormat("Radio %s", ""));

    // The header gives kilobits and the result is in bits: "56kbps" is read up to its first
    // non-digit, and 56 x 1000 gives 56000. Text without leading digits counts as 0, the same as
    // an absent header.
    struct Bitrate {
        const char *br; // nullptr: header absent
        long long want;
    } bitrates[] = {{"192", 192000}, {"128", 128000}, {nullptr, 0}, {"abc", 0}, {"", 0}, {"56kbps", 56000}};
    for (const Bitrate &b : bitrates) {
        headerMap h;
        if (b.br) {
            h["icy-br"] = b.br;
        }
        EXPECT_EQ(b.want, detectedBitrate(h)) << (b.br ? b.br : "absent");
    }

    // An absent or empty type counts as MP3, and the short spellings are turned into the full
    // type. Other types, such as audio/ogg, pass unchanged.
    struct Type {
        const char *sent; // nullptr: header absent
        const char *want;
    } types[] = {{nullptr, "audio/mpeg"},     {"", "audio/mpeg"},          {"mp3", "audio/mpeg"},
                 {"audio/mp3", "audio/mpeg"}, {"audio/aac", "audio/aacp"}, {"audio/aacp", "audio/aacp"},
                 {"audio/ogg", "audio/ogg"}};
    for (const Type &t : types) {
        headerMap h;
        if (t.sent) {
            h["content-type"] = t.sent;
        }
        EXPECT_EQ(t.want, sourceRules::backupContentType(h)) << (t.sent ? t.sent : "absent");
    }
}

// A fresh folder under /tmp, removed with its contents at the end of the test.
class scratchDir {
public:
    scratchDir() {
        // mkdtemp() writes the generated suffix over the X characters, so the template must be a
        // writable array.
        char name[] = "/tmp/cvsrcXXXXXX";
        m_path = ::mkdtemp(name) ? name : "/tmp";
    }
    ~scratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    std::string file(const std::string &name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// The engine on one end of a socket pair, the test playing the encoder on the other.
class CorvaluneSourceEngine : public ::testing::Test {
protected:
    void SetUp() override {
        gConfig.resetAll();
        int fds[2];
        ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
        // Only the engine's end is non-blocking. The encoder's end blocks, which the reading
        // helpers work around with poll() or MSG_DONTWAIT.
        ASSERT_EQ(0, socketOps::setNonblock(fds[0], true));
        engineFd = fds[0];
        encoder.reset(fds[1]);
        refusalMemory::global().reset();
    }
    void TearDown() override {
        gConfig.resetAll();
        refusalMemory::global().reset();
    }

    // The configuration as a file of these lines would give it.
    void configure(const std::vector<std::string> &lines) {
        std::string text;
        for (const std::string &line : lines) {
            text += line + "\n";
        }
        const std::string file = scratch.file("cv_serv.conf");
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before load() opens it.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
        // Clears what an earlier configure() set; an option that is not among these lines must
        // have its default.
        gConfig.resetAll();
        ASSERT_TRUE(gConfig.load(file, true));
    }

    // Hands engineFd over to the engine, which closes it when destroyed, so this can be called
    // once per SetUp(). Afterwards the number in engineFd serves only for comparison with the
    // descriptors the engine asks for. The password line is passed in as already read, without its
    // line end.
    std::unique_ptr<protocol_corvaluneSource> makeEngine(const std::string &passwordLine, int listeningPort = 8001) {
        return std::make_unique<protocol_corvaluneSource>(socketHandle(engineFd), "enc.example", "10.0.0.9", 40123,
                                                          listeningPort, passwordLine);
    }
    void encoderSends(const std::string &bytes) {
        // The encoder's end blocks and the same thread steps the engine, so the bytes must fit
        // into the socket buffer: a send that had to wait for the engine to read would never
        // return.
        ASSERT_EQ(static_cast<ssize_t>(bytes.size()), ::send(encoder.get(), bytes.data(), bytes.size(), 0));
    }
    // Runs steps as a runner would until the engine waits for bytes that are not there yet, or is done (a socket
    // pair end is always writable); the text of a failure, "" otherwise.
    static std::string drive(protocol_corvaluneSource &engine, timeSliceResult &last) {
        try {
            // The bound turns an engine that keeps asking to run into a failed comparison instead
            // of a hanging test.
            for (int i = 0; i < 100000; ++i) {
                last = engine.timeSlice();
                if (last.done) {
                    return "";
                }
                // Stepping goes on while the engine asks to run again, wants to write, or has
                // input ready. A timeout alone stops it, so a test of a timed wait sleeps by
                // itself and calls drive() again.
                if (!last.runAgain && last.writeSet.empty() && !readable(last.readSet)) {
                    return "";
                }
            }
        } catch (const std::runtime_error &e) {
            // The prefix keeps an exception with an empty text, "throw:", apart from a normal
            // stop, "". After an exception, last still holds the result of the step before.
            return std::string("throw:") + e.what();
        }
        return "<never waited>";
    }
    static bool readable(const std::set<int> &fds) {
        for (int fd : fds) {
            pollfd p{fd, POLLIN, 0};
            // A zero timeout only looks. poll() also returns 1 for a hang-up, so a socket whose
            // other end has closed counts as readable.
            if (::poll(&p, 1, 0) == 1) {
                return true;
            }
        }
        return false;
    }
    static std::string drive(protocol_corvaluneSource &engine) {
        timeSliceResult last;
        return drive(engine, last);
    }
    // Everything the encoder receives until the engine's end closes (bounded wait).
    std::string encoderReadsToClose() {
        // Needs the engine's end closed, or about to be: otherwise the poll gives up after five
        // seconds and the marker in the result makes the comparison fail.
        std::string got;
        for (;;) {
            pollfd p{encoder.get(), POLLIN, 0};
            if (::poll(&p, 1, 5000) != 1) {
                return got + "<timeout>";
            }
            char buf[256];
            const ssize_t n = ::recv(encoder.get(), buf, sizeof(buf), 0);
            if (n <= 0) {
                return got;
            }
            got.append(buf, static_cast<std::size_t>(n));
        }
    }
    // Takes at most 256 bytes in one read, enough for the replies here. Nothing there, a closed
    // end and an error all give an empty string.
    std::string encoderReadsAvailable() {
        char buf[256];
        const ssize_t n = ::recv(encoder.get(), buf, sizeof(buf), MSG_DONTWAIT);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    }

    int engineFd = -1;
    socketHandle encoder;
    scratchDir scratch;
};

const std::string kPrefix = "[SRC 10.0.0.9 sid=1] ";

TEST_F(CorvaluneSourceEngine, LoginRepliesAndLogLines) {
    // A stream password replaces the global one: with "own" set, "secret" is refused. An empty
    // stream password leaves the global one in force. A moved stream turns away even the right
    // password, with a reply of its own.
    struct Case {
        const char *password;   // global password
        const char *streamPass; // streampassword_1, nullptr when unset
        const char *moved;      // streammovedurl_1, nullptr when unset
        const char *line;
        const char *reply;
        const char *logLine; // "" when none but the starting line
    } cases[] = {
        {"secret", nullptr, nullptr, "secret", "OK2\r\nicy-caps:11\r\n\r\n", ""},
        {"secret", nullptr, nullptr, "dj:secret", "OK2\r\nicy-caps:11\r\n\r\n", ""},
        {"secret", "own", nullptr, "own", "OK2\r\nicy-caps:11\r\n\r\n", ""},
        {"secret", "", nullptr, "secret", "OK2\r\nicy-caps:11\r\n\r\n", ""},
        {"secret", "own", nullptr, "secret", "Invalid Password\r\n",
         "ERROR [SRC 10.0.0.9 sid=1] Corvalune 1 source connection denied. Bad password."},
        {"secret", nullptr, nullptr, "dj:nope", "Invalid Password\r\n",
         "ERROR [SRC 10.0.0.9 sid=1] Corvalune 1 source connection denied for user (dj). Bad password."},
        {"secret", nullptr, nullptr, "", "Invalid Password\r\n",
         "ERROR [SRC 10.0.0.9 sid=1] Corvalune 1 source connection denied. Empty password not allowed."},
        {"", nullptr, nullptr, "dj:", "Invalid Password\r\n",
         "ERROR [SRC 10.0.0.9 sid=1] Corvalune 1 source connection denied for user (dj). Bad password."},
        {"secret", nullptr, "http://elsewhere.example/", "secret", "Stream Moved\r\n",
         "ERROR [SRC 10.0.0.9 sid=1] Source rejected. Stream is configured as having moved."},
    };
    for (const Case &c : cases) {
        TearDown();
        SetUp();
        std::vector<std::string> options = {std::string("password=") + c.password, "adminpassword=admin"};
        if (c.streamPass) {
            options.push_back(std::string("streampassword_1=") + c.streamPass);
        }
        if (c.moved) {
            options.push_back(std::string("streammovedurl_1=") + c.moved);
        }
        configure(options);
        std::vector<std::string> lines;
        {
            // The capture spans the engine's whole life, because the disconnect line is written
            // when the engine is destroyed.
            logCapture log;
            auto engine = makeEngine(c.line);
            timeSliceResult last;
            EXPECT_EQ("", drive(*engine, last)) << c.line;
            const bool accepted = std::string(c.reply).rfind("OK2", 0) == 0;
            EXPECT_EQ(!accepted, last.done) << c.line;
            if (accepted) {
                // The engine's descriptor alone in the read set means the login reply has been
                // sent and the header phase has begun.
                EXPECT_EQ(std::set<int>{engineFd}, last.readSet); // waiting for the header lines
            }
            engine.reset();
            EXPECT_EQ(c.reply, encoderReadsToClose()) << c.line;
            lines = log.lines();
        }
        std::vector<std::string> want = {"INFO " + kPrefix + "Corvalune 1 source connection starting."};
        if (*c.logLine) {
            want.push_back(c.logLine);
        } else {
            // An accepted source ends with a disconnect line; a refused one has its error line and
            // no disconnect line after it.
            want.push_back("INFO " + kPrefix + "Corvalune 1 source disconnected.");
        }
        EXPECT_EQ(want, lines) << c.line;
    }
}

// A reload removed the stream of the port the encoder came to: it feeds no stream, whatever password it sends, and
// one line says why.
TEST_F(CorvaluneSourceEngine, EncoderOnTheOwnPortOfARemovedStreamIsClosedWithOneLine) {
    const std::string refused = "ERROR [SRC 10.0.0.9] Source connection on port 9002 refused: its stream was removed; "
                                "the port closes at the next start.";
    struct Case {
        const char *line;
        std::vector<std::string> want; // the log lines
    } cases[] = {
        {"secret", {refused}}, {"two", {refused}}, {"!POKE", {}}, // a probe is no login: nothing beyond DEBUG
    };
    for (const Case &c : cases) {
        TearDown();
        SetUp();
        configure({"password=secret", "adminpassword=admin", "streamid_1=1"});
        std::vector<std::string> lines;
        {
            logCapture log;
            // The last argument marks 9002 as a stream's own port. Since stream 1 claims no such
            // port, the id is 0, and stream 1 must not come into being either, as the null check
            // at the end of the loop shows.
            auto engine = std::make_unique<protocol_corvaluneSource>(socketHandle(engineFd), "enc.example", "10.0.0.9",
                                                                     40123, 9002, c.line, true);
            timeSliceResult last;
            EXPECT_EQ("", drive(*engine, last)) << c.line;
            EXPECT_TRUE(last.done) << c.line;
            EXPECT_EQ(0u, engine->streamId()) << c.line;
            engine.reset();
            EXPECT_EQ("", encoderReadsToClose()) << c.line;
            lines = log.lines();
        }
        EXPECT_EQ(c.want, lines) << c.line;
        EXPECT_EQ(nullptr, streamData::accessStream(1)) << c.line;
    }
}

// libshout's encoders probe the port with "!POKE" before they log in: the probe gets the bad password's answer, but
// is no failed login, so it leaves no INFO or ERROR line (a log watcher would ban the operator's own encoder).
TEST_F(CorvaluneSourceEngine, EncodersProbeIsAnsweredAndLoggedOnlyAsDebug) {
    // The same probe is run with debug off, where it leaves no line, and on, where the lines show
    // its path: password check, sending the reply, closing. "!POKE2" shows that only the exact
    // line counts as a probe; anything longer is an ordinary failed login.
    struct Case {
        const char *line;
        bool debug;
        std::vector<std::string> lines;
    } cases[] = {
        {"!POKE", false, {}},
        {"!POKE",
         true,
         {"DEBUG " + kPrefix + "Corvalune 1 source connection starting.", "DEBUG " + kPrefix + "state_ConfirmPassword",
          "DEBUG " + kPrefix + "Corvalune 1 source connection denied. Bad password.",
          "DEBUG " + kPrefix + "state_SendBuffer", "DEBUG " + kPrefix + "state_CloseConnection",
          "DEBUG " + kPrefix + "~protocol_corvaluneSource"}},
        {"!POKE2",
         false,
         {"INFO " + kPrefix + "Corvalune 1 source connection starting.",
          "ERROR " + kPrefix + "Corvalune 1 source connection denied. Bad password."}},
    };
    for (const Case &c : cases) {
        TearDown();
        SetUp();
        configure({"password=secret", c.debug ? "corvalunesourcedebug=1" : "corvalunesourcedebug=0"});
        std::vector<std::string> lines;
        {
            logCapture log;
            auto engine = makeEngine(c.line);
            EXPECT_EQ("", drive(*engine)) << c.line;
            engine.reset();
            EXPECT_EQ("Invalid Password\r\n", encoderReadsToClose()) << c.line;
            lines = log.lines();
        }
        EXPECT_EQ(c.lines, lines) << c.line << (c.debug ? " with debug" : "");
    }
}

// An encoder refused a moment ago and asking again: its answer waits about a second on no socket (the runner serves
// the others meanwhile), with no line of its own, and comes as it was. The right password is let in at once.
TEST_F(CorvaluneSourceEngine, RefusalOfAnAddressRefusedAMomentAgoIsHeldWithoutALine) {
    configure({"password=secret"});
    {
        logCapture log;
        auto first = makeEngine("wrong");
        EXPECT_EQ("", drive(*first));
        first.reset();
        EXPECT_EQ("Invalid Password\r\n", encoderReadsToClose());
        EXPECT_EQ(
            (std::vector<std::string>{"INFO " + kPrefix + "Corvalune 1 source connection starting.",
                                      "ERROR " + kPrefix + "Corvalune 1 source connection denied. Bad password."}),
            log.lines());
    }
    // The second try with a wrong password is held; the right one, from the same address and just
    // as soon, is answered in the first drive().
    struct Case {
        const char *line;
        const char *reply;
        bool held;
    } cases[] = {{"wrong", "Invalid Password\r\n", true}, {"secret", "OK2\r\nicy-caps:11\r\n\r\n", false}};
    for (const Case &c : cases) {
        int fds[2];
        ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
        ASSERT_EQ(0, socketOps::setNonblock(fds[0], true));
        socketHandle again(fds[1]);
        logCapture log;
        // Same address as before but another remote port: the refusal is remembered by address, so
        // a reconnecting encoder is still recognised.
        auto engine = std::make_unique<protocol_corvaluneSource>(socketHandle(fds[0]), "enc.example", "10.0.0.9", 40124,
                                                                 8001, c.line);
        timeSliceResult last;
        EXPECT_EQ("", drive(*engine, last)) << c.line;
        if (c.held) {
            EXPECT_FALSE(last.done);
            // No descriptor to read, write or watch: only the timeout will bring the runner back
            // to this engine.
            EXPECT_TRUE(last.readSet.empty() && last.writeSet.empty() && last.hangUpWatch < 0);
            EXPECT_TRUE(last.hasTimeout());
            // The wait is one second counted from the refusal, so what is left is at most 1000000
            // microseconds; the lower bound allows 200 ms for getting here.
            EXPECT_GT(last.timeoutSec * 1000000LL + last.timeoutUsec, 800000LL);
            EXPECT_LE(last.timeoutSec * 1000000LL + last.timeoutUsec, 1000000LL);
            // Sleeps for all the time that is left, since drive() does not wait for timeouts; the
            // next call then finds the hold over and sends the reply.
            std::this_thread::sleep_for(std::chrono::microseconds(last.timeoutSec * 1000000LL + last.timeoutUsec));
            EXPECT_EQ("", drive(*engine, last));
            EXPECT_TRUE(last.done);
        }
        char reply[64] = {};
        // Must not block: the reply has to be there already. The buffer is zeroed and longer than
        // any reply, so it ends in a null character for the comparison after this.
        EXPECT_EQ(static_cast<ssize_t>(std::strlen(c.reply)), ::recv(again.get(), reply, sizeof(reply), MSG_DONTWAIT));
        EXPECT_EQ(c.reply, std::string(reply)) << c.line;
        engine.reset();
        const std::vector<std::string> lines = log.lines();
        EXPECT_EQ(c.held ? 0u : 2u, lines.size()) << c.line; // accepted: its start and its end
    }
}

TEST_F(CorvaluneSourceEngine, PerStreamLegacyPortFeedsItsStream) {
    configure({"password=secret", "streamid_5=5", "streamportlegacy_5=9005"});
    // The engine is a temporary and closes its socket at the end of the statement, so a new pair
    // is needed before the next makeEngine().
    EXPECT_EQ(5u, makeEngine("secret", 9005)->streamId());
    TearDown();
    SetUp();
    configure({"password=secret", "streamid_5=5", "streamportlegacy_5=9005"});
    // No stream claims 9006, and the port is not marked as a stream's own, so stream 1 gets the
    // source.
    EXPECT_EQ(1u, makeEngine("secret", 9006)->streamId());
}

// Logs in and returns the engine waiting for header lines.
#define LOGGED_IN_ENGINE(engine)                                                                                       \
    auto engine = makeEngine("secret");                                                                                \
    ASSERT_EQ("", drive(*engine));                                                                                     \
    ASSERT_EQ("OK2\r\nicy-caps:11\r\n\r\n", encoderReadsAvailable())

TEST_F(CorvaluneSourceEngine, HeaderLineLimitCountsDistinctKeysAndCatchesTheEmptyLine) {
    configure({"password=secret", "maxheaderlinecount=3"});
    LOGGED_IN_ENGINE(engine);
    encoderSends("icy-name:a\r\n");
    // 150 lines with one key count once: with icy-name and icy-br that makes three, exactly the
    // limit.
    for (int i = 0; i < 150; ++i) {
        encoderSends("icy-genre:Rock\r\n");
    }
    encoderSends("icy-br:128\r\n");
    EXPECT_EQ("", drive(*engine)); // three distinct keys: still reading
    // The limit is checked before the line is looked at: with three keys stored, even the empty
    // line that would end the headers is one too many.
    encoderSends("\r\n");
    EXPECT_EQ("throw:" + kPrefix + "Max icy header lines exceeded", drive(*engine));
}

TEST_F(CorvaluneSourceEngine, HundredDistinctKeysByDefaultThenAnyLineFails) {
    configure({"password=secret"});
    LOGGED_IN_ENGINE(engine);
    std::string lines;
    for (int i = 0; i < 100; ++i) {
        lines += "x-key" + std::to_string(i) + ":v\r\n";
    }
    // The hundred keys fill the default limit, and the line after them fails although it is well
    // formed.
    encoderSends(lines + "icy-name:late\r\n");
    EXPECT_EQ("throw:" + kPrefix + "Max icy header lines exceeded", drive(*engine));
}

TEST_F(CorvaluneSourceEngine, RejectionsBeforeTheStreamIsCreated) {
    // Bitrates are compared in bits: "icy-br:192" becomes 192000, above 128000. The stream's own
    // limit takes the place of the global one, so 128000 is refused at 64000 although 320000 is
    // allowed globally. In the last case no option defines stream 1, so requiring a definition
    // refuses it.
    struct Case {
        std::vector<std::string> options;
        const char *headers;
        const char *want;
    } cases[] = {
        {{},
         "icy-name:x\r\nICY-GENRE:\r\n",
         "Corvalune 1 source connection rejected. Bad icy header string [ICY-GENRE:]"},
        {{}, "icy-name:\r\n", "Corvalune 1 source connection rejected. Bad icy header string [icy-name:]"},
        {{}, "nocolon\r\n", "Corvalune 1 source connection rejected. Bad icy header string [nocolon]"},
        {{"maxbitrate=128000"},
         "icy-br:192\r\n\r\n",
         "Source rejected. Only bitrates up to 128000bps are allowed - detected 192000bps."},
        {{"maxbitrate=320000", "streammaxbitrate_1=64000"},
         "icy-br:128\r\n\r\n",
         "Source rejected. Only bitrates up to 64000bps are allowed - detected 128000bps."},
        {{"requirestreamconfigs=1"}, "icy-br:128\r\n\r\n", "Source rejected. Stream 1 must be defined in config file"},
    };
    for (const Case &c : cases) {
        TearDown();
        SetUp();
        std::vector<std::string> options = {"password=secret"};
        options.insert(options.end(), c.options.begin(), c.options.end());
        configure(options);
        std::vector<std::string> lines;
        {
            logCapture log;
            LOGGED_IN_ENGINE(engine);
            encoderSends(c.headers);
            // These refusals reach the runner as exceptions carrying the log prefix; the engine
            // writes no error line itself, so the captured log holds only the starting line.
            EXPECT_EQ("throw:" + kPrefix + c.want, drive(*engine)) << c.headers;
            engine.reset();
            // The login reply was already read by the macro, so an empty result means that nothing
            // was sent after it.
            EXPECT_EQ("", encoderReadsToClose()); // no reply to a refused header phase
            lines = log.lines();
        }
        // Refused sources leave no disconnect line.
        EXPECT_EQ(std::vector<std::string>{"INFO " + kPrefix + "Corvalune 1 source connection starting."}, lines);
    }
}

// The stream of sid with a reference held for the test, or null; released on destruction.
struct streamRef {
    // In an expression such as streamRef(1).stream the reference is given back at the end of the
    // full expression, so that pointer is good only for a comparison with null. To use the stream,
    // keep a named streamRef in scope. Copying one would release the same reference twice.
    explicit streamRef(streamData::streamID_t sid) : stream(streamData::accessStream(sid)) {}
    ~streamRef() {
        if (stream) {
            streamData::releaseStream("[TEST] ", stream);
        }
    }
    streamData *stream;
};

std::string ringBytes(const streamData &stream, uint32_t from) {
    // from must be an earlier writePos() of the same ring; the difference is the number of bytes
    // written since. An overtaken read would mean the ring had already overwritten part of them.
    std::vector<uint8_t> out(stream.v1Ring().writePos() - from);
    const ringBuffer::readResult r = stream.v1Ring().read(from, out.data(), out.size());
    EXPECT_FALSE(r.overtaken);
    return std::string(out.begin(), out.end());
}

TEST_F(CorvaluneSourceEngine, EncoderFeedsItsStreamAndASecondOneIsRefused) {
    configure({"password=secret"});
    auto engine = makeEngine("dj:secret");
    ASSERT_EQ("", drive(*engine));
    ASSERT_EQ("OK2\r\nicy-caps:11\r\n\r\n", encoderReadsAvailable());
    // A CR or NUL inside a line is kept by the line reader; what reaches the stream's records has none.
    encoderSends(std::string("icy-name:Te\rst") + '\0' + " FM\r\nicy-genre:Jazz\r\nicy-br:128\r\n\r\n");
    timeSliceResult last;
    ASSERT_EQ("", drive(*engine, last));
    EXPECT_EQ(std::set<int>{engineFd}, last.readSet);
    {
        // The block ends this reference before the final check; held any longer, it would keep the
        // stream alive after both engines are gone.
        streamRef ref(1);
        ASSERT_NE(nullptr, ref.stream);
        // Taken after the headers and before the audio, so the comparison covers exactly the bytes
        // sent next. The two letters, 40000 and 30000 bytes, show a lost or misplaced part.
        const uint32_t from = ref.stream->v1Ring().writePos();
        const std::string audio = std::string(40000, 'a') + std::string(30000, 'b');
        encoderSends(audio);
        ASSERT_EQ("", drive(*engine));
        EXPECT_EQ(audio, ringBytes(*ref.stream, from));

        streamData::streamInfo info;
        streamData::streamExtraInfo extra;
        ASSERT_TRUE(streamData::getStreamInfo(1, info, extra));
        EXPECT_TRUE(extra.m_sourceConnected);
        EXPECT_EQ("Test FM", info.m_streamName);
        EXPECT_EQ("Jazz", info.m_streamGenre);
        // Comes from the user part of the login line "dj:secret", not from a header.
        EXPECT_EQ("dj", info.m_streamDJ);
    }

    int fds[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    socketHandle secondEncoder(fds[1]);
    auto second = std::make_unique<protocol_corvaluneSource>(socketHandle(fds[0]), "b.example", "10.0.0.9", 40124, 8001,
                                                             "secret");
    ASSERT_EQ("", drive(*second));
    const std::string otherHeaders = "icy-name:Other\r\n\r\n";
    ASSERT_EQ(static_cast<ssize_t>(otherHeaders.size()),
              ::send(secondEncoder.get(), otherHeaders.data(), otherHeaders.size(), 0));
    {
        logCapture log;
        timeSliceResult refused;
        EXPECT_EQ("", drive(*second, refused));
        // This refusal ends the engine normally and the engine logs the error itself, unlike the
        // header refusals, which throw.
        EXPECT_TRUE(refused.done); // closed without a reply
        EXPECT_EQ(std::vector<std::string>{"ERROR " + kPrefix + "Source rejected. A source is already connected."},
                  log.lines());
    }
    second.reset();
    engine.reset();
    EXPECT_EQ(nullptr, streamRef(1).stream); // every reference given back
}

// Small writes are read at the runner's looks, with the socket watched for the encoder's end meanwhile; larger ones
// as they come. What counts is what came since the last wait.
TEST_F(CorvaluneSourceEngine, SmallWritesAreReadAtTheLooksWithTheEndWatchedLargeOnesAsTheyCome) {
    // For scale, 128 kbit/s is 16000 bytes a second, so 1024 bytes are 64 ms of sound; 320 kbit/s
    // is 40000 bytes a second, so 100 ms are 4000 bytes and 4200 lies just above.
    struct Case {
        const char *what;
        std::size_t bytes;
        bool atTheLooks;
    } cases[] = {
        {"one piece of a 128 kbit/s encoder", 1024, true},
        {"100 ms of a 320 kbit/s encoder", 4200, true},
        {"a large write", 40000, false},
    };
    for (const Case &c : cases) {
        TearDown();
        SetUp();
        configure({"password=secret"});
        auto engine = makeEngine("secret");
        ASSERT_EQ("", drive(*engine));
        encoderSends("icy-br:128\r\n\r\n");
        ASSERT_EQ("", drive(*engine));
        // Sent after the engine has gone into its wait, so this amount alone decides how it waits
        // next.
        encoderSends(std::string(c.bytes, 'a'));
        timeSliceResult last;
        ASSERT_EQ("", drive(*engine, last)) << c.what;
        // With small writes the socket is left out of the read set, so new data does not wake the
        // engine: the timeout brings the next read and hangUpWatch reports the encoder's end. With
        // large ones the socket is in the read set and nothing is watched separately.
        EXPECT_EQ(c.atTheLooks, last.readSet.empty()) << c.what;
        EXPECT_EQ(c.atTheLooks ? engineFd : -1, last.hangUpWatch) << c.what;
        EXPECT_TRUE(last.hasTimeout()) << c.what;
    }
}

// One run per song: the next encoder comes while the last run's source has not yet seen its end. It waits for that
// source to give the stream back and takes it then, with its own socket registered; a source that never lets go
// has it refused after a second (one whose encoder is still there refuses it at once, as above).
TEST_F(CorvaluneSourceEngine, NextEncoderWaitsForTheSourceOfAnEndedConnectionToLetGo) {
    for (const bool oldLetsGo : {true, false}) {
        SCOPED_TRACE(oldLetsGo ? "the old source lets go" : "the old source never lets go");
        TearDown();
        SetUp();
        configure({"password=secret"});
        auto old = makeEngine("secret");
        ASSERT_EQ("", drive(*old));
        encoderSends("icy-br:128\r\n\r\nsome audio");
        ASSERT_EQ("", drive(*old));
        // Closing the encoder does not run the old engine, so from here on it holds the stream of
        // a connection that has already ended.
        encoder.reset(); // the run ends; its source has not been called since

        int fds[2];
        ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
        ASSERT_EQ(0, socketOps::setNonblock(fds[0], true));
        socketHandle nextEncoder(fds[1]);
        auto next = std::make_unique<protocol_corvaluneSource>(socketHandle(fds[0]), "enc.example", "10.0.0.9", 40124,
                                                               8001, "secret");
        ASSERT_EQ("", drive(*next));
        char reply[64];
        // Reads exactly the login reply, so that what the new encoder receives later can only be
        // the end of the connection.
        ASSERT_EQ(static_cast<ssize_t>(std::strlen("OK2\r\nicy-caps:11\r\n\r\n")),
                  ::recv(nextEncoder.get(), reply, sizeof(reply), 0));
        const std::string headers = "icy-br:128\r\n\r\n";
        ASSERT_EQ(static_cast<ssize_t>(headers.size()), ::send(nextEncoder.get(), headers.data(), headers.size(), 0));
        timeSliceResult last;
        // The headers are complete but the stream is taken, so the engine waits: it has a timeout
        // for asking again and watches its own socket in case this encoder leaves too.
        ASSERT_EQ("", drive(*next, last)) << "refused while the ended source held the stream";
        EXPECT_TRUE(last.hasTimeout());
        EXPECT_EQ(fds[0], last.hangUpWatch);

        if (oldLetsGo) {
            // The exception has no text because debug is off, so there is nothing for a runner to
            // log.
            EXPECT_EQ("throw:", drive(*old)); // it sees the end
            // Destroying the old engine gives the stream back; the next drive() of the waiting
            // engine can then take it.
            old.reset();
            ASSERT_EQ("", drive(*next, last));
            EXPECT_EQ(std::set<int>{fds[0]}, last.readSet);
            EXPECT_TRUE(streamData::isSourceConnectedById(1));
            streamData::killSource(1); // shuts the registered socket down: the new encoder sees it
            pollfd p{nextEncoder.get(), POLLIN, 0};
            ASSERT_EQ(1, ::poll(&p, 1, 1000));
            char c;
            // Zero bytes is an orderly end: the kill reached the new encoder's socket, so the
            // stream had registered that one and not the old.
            EXPECT_EQ(0, ::recv(nextEncoder.get(), &c, 1, 0));
        } else {
            logCapture log;
            // The refusal is due after about a second; three seconds bound the loop if it never
            // comes. The pause in the loop lets time pass between steps, since drive() returns at
            // once while the engine only waits for its timeout.
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
            while (!last.done && std::chrono::steady_clock::now() < end) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                ASSERT_EQ("", drive(*next, last));
            }
            EXPECT_TRUE(last.done) << "refused: closed without a reply";
            EXPECT_EQ(std::vector<std::string>{"ERROR " + kPrefix + "Source rejected. A source is already connected."},
                      log.lines());
        }
        next.reset();
        old.reset();
        EXPECT_EQ(nullptr, streamRef(1).stream); // every reference given back
    }
}

TEST_F(CorvaluneSourceEngine, NinetyNineKeysAndTheEmptyLineCreateTheStream) {
    configure({"password=secret"});
    auto engine = makeEngine("secret");
    ASSERT_EQ("", drive(*engine));
    std::string lines;
    // One key below the default limit of 100, so the empty line is still let through and ends the
    // headers; with one key more it would fail.
    for (int i = 0; i < 99; ++i) {
        lines += "x-key" + std::to_string(i) + ":v\r\n";
    }
    encoderSends(lines + "\r\n");
    ASSERT_EQ("", drive(*engine));
    EXPECT_NE(nullptr, streamRef(1).stream);
}

TEST_F(CorvaluneSourceEngine, EncoderLeavingEndsWithTheRightLinesAndGivesTheStreamBack) {
    // With debug off a leaving encoder gives only the disconnect line. With debug on, the
    // exception has a text that is logged as an error first. A configured backup URL changes the
    // wording of the last line.
    struct Case {
        std::vector<std::string> options;
        std::vector<std::string> lastLines;
    } cases[] = {
        {{"password=secret"}, {"INFO " + kPrefix + "Corvalune 1 source disconnected."}},
        {{"password=secret", "corvalunesourcedebug=1"},
         {"ERROR " + kPrefix + "Remote socket closed while waiting for stream data.",
          "DEBUG " + kPrefix + "~protocol_corvaluneSource", "INFO " + kPrefix + "Corvalune 1 source disconnected."}},
        {{"password=secret", "streamid_1=1", "streambackupurl_1=http://backup.example:8000/"},
         {"INFO " + kPrefix + "Corvalune 1 source disconnected - trying source backup."}},
    };
    for (const Case &c : cases) {
        TearDown();
        SetUp();
        configure(c.options);
        std::vector<std::string> lines;
        {
            logCapture log;
            auto engine = makeEngine("secret");
            ASSERT_EQ("", drive(*engine));
            encoderSends("icy-br:128\r\n\r\nsome audio");
            ASSERT_EQ("", drive(*engine));
            ASSERT_EQ("OK2\r\nicy-caps:11\r\n\r\n", encoderReadsAvailable()); // a clean close, not a reset
            encoder.reset();
            const std::string failure = drive(*engine);
            // Plays the runner's part: a text after "throw:" is logged as an error, which
            // substr(6) cuts free of the prefix. An empty text, the ordinary end, is not logged.
            if (!failure.empty() && failure != "throw:") {
                // what a runner logs for a failing step
                BRQ_logger::logger::log(BRQ_logger::makeErrorMessage(failure.substr(6)));
            }
            engine.reset();
            lines = log.lines();
        }
        // Keeps only as many lines from the end as the case expects; the lines of login and
        // headers before them are not compared.
        lines.erase(lines.begin(), lines.end() - static_cast<long>(c.lastLines.size()));
        EXPECT_EQ(c.lastLines, lines);
        EXPECT_EQ(nullptr, streamRef(1).stream);
    }
}

TEST_F(CorvaluneSourceEngine, KilledStreamEndsTheSource) {
    configure({"password=secret"});
    auto engine = makeEngine("secret");
    ASSERT_EQ("", drive(*engine));
    encoderSends("icy-br:128\r\n\r\n");
    ASSERT_EQ("", drive(*engine));
    streamData::killSource(1);
    // After a kill the next step reports the end by its result and does not throw.
    EXPECT_TRUE(engine->timeSlice().done);
}

// Headers and then nothing: the wait for the first audio has the data phase's inactivity limit, so a dead peer
// does not hold the stream for good.
TEST_F(CorvaluneSourceEngine, WaitForTheFirstAudioHasTheInactivityLimit) {
    configure({"password=secret", "autodumptime=7"});
    auto engine = makeEngine("secret");
    ASSERT_EQ("", drive(*engine));
    encoderSends("icy-br:128\r\n\r\n");
    timeSliceResult last;
    ASSERT_EQ("", drive(*engine, last));
    ASSERT_NE(nullptr, streamRef(1).stream);
    EXPECT_EQ(1u, last.readSet.count(engineFd));
    EXPECT_TRUE(last.hasTimeout());
    EXPECT_LE(last.timeoutSec, 7);
    // The time already spent since the wait began is taken off, so 7 seconds may show as 6 and a
    // fraction.
    EXPECT_GE(last.timeoutSec, 6);
}

// A kick ends the wait of a source that sends nothing at once, without its engine having to run first.
TEST_F(CorvaluneSourceEngine, KickWakesTheWaitingSourceAndTheEncoderSeesTheClose) {
    configure({"password=secret"});
    auto engine = makeEngine("secret");
    ASSERT_EQ("", drive(*engine));
    encoderSends("icy-br:128\r\n\r\n");
    timeSliceResult last;
    ASSERT_EQ("", drive(*engine, last));
    // Shows that the source is idle before the kill, so the wake-up seen afterwards is caused by
    // the kill alone.
    ASSERT_FALSE(readable(last.readSet));
    // Taking the login reply out first lets the last check show that a kick sends the encoder
    // nothing.
    ASSERT_EQ("OK2\r\nicy-caps:11\r\n\r\n", encoderReadsAvailable());
    streamData::killSource(1);
    EXPECT_TRUE(readable(last.readSet)); // the runner calls the engine now
    EXPECT_TRUE(engine->timeSlice().done);
    engine.reset();
    EXPECT_EQ("", encoderReadsToClose());
}

// The header block must be complete within the inactivity limit from the "OK2" reply, however steadily its bytes
// come; the waits before and between its lines are bounded by that deadline.
TEST_F(CorvaluneSourceEngine, TrickledHeaderBlockEndsAtItsDeadline) {
    configure({"password=secret", "autodumptime=2"});
    auto engine = makeEngine("secret");
    timeSliceResult last;
    ASSERT_EQ("", drive(*engine, last));
    EXPECT_TRUE(last.hasTimeout());
    EXPECT_LE(last.timeoutSec, 2);
    const auto start = std::chrono::steady_clock::now();
    std::string failure;
    const std::string line = "icy-x:1\n"; // one header again and again: the block never ends
    for (std::size_t i = 0; failure.empty() && std::chrono::steady_clock::now() < start + std::chrono::seconds(6);
         ++i) {
        // One byte about every 200 ms, taken in turn from the eight of the line, so a full line
        // takes some 1.6 seconds. A limit that began anew with each byte would never run out; one
        // counted from the login reply ends the block after about 2 seconds.
        encoderSends(line.substr(i % line.size(), 1));
        failure = drive(*engine, last);
        ::poll(nullptr, 0, 200);
    }
    EXPECT_EQ(0u, failure.rfind("throw:", 0)) << failure;
    // Four seconds leave room above the limit of 2 but stay below the loop's own bound of 6, so a
    // block ended by the loop cannot pass.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    EXPECT_EQ(nullptr, streamRef(1).stream);
}

TEST_F(CorvaluneSourceEngine, SilenceIsMeasuredAgainstTheLimitOfStreamOne) {
    configure({"password=secret", "corvalunesourcedebug=1", "autodumptime=1", "streamid_5=5", "streamportlegacy_5=9005",
               "streamautodumptime_5=100"});
    auto engine = makeEngine("secret", 9005);
    ASSERT_EQ("", drive(*engine));
    encoderSends("icy-br:128\r\n\r\n");
    ASSERT_EQ("", drive(*engine));
    // The engine feeds stream 5, whose own limit is 100 seconds, yet the wait it asks for is 1
    // second, the global value that stream 1 goes by.
    EXPECT_EQ(1, engine->timeSlice().timeoutSec);
    const time_t start = ::time(nullptr);
    // time() counts whole seconds, so waiting until it has advanced by two guarantees more than
    // one real second, which is longer than the limit. Advancing by one could take only a moment.
    while (::time(nullptr) < start + 2) {
        ::poll(nullptr, 0, 50);
    }
    const std::string failure = drive(*engine);
    // The numbers in the message differ from run to run, so only their places are matched; the
    // sid=5 in it shows that the message still names the stream being fed.
    EXPECT_TRUE(std::regex_match(
        failure, std::regex(R"(throw:\[SRC 10\.0\.0\.9 sid=5\] Timeout waiting for stream data \(\d+ \d+ \[\d+\] \))")))
        << failure;
}

} // namespace
