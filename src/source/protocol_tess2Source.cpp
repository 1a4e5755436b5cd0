/*
 * Feeds one local stream from a Corvalune 2 source over the framed protocol, as a state machine
 * that a runner steps one slice at a time. The conversation runs in a fixed order: cipher
 * exchange, login, configuration frames, a standby that creates the stream, then audio, metadata
 * and special files. Two shared states do the socket work, one reading a frame into m_recvBuffer
 * and one sending the reply in m_sendBuffer, and both continue at m_nextState, so only one of them
 * can be under way. Refusals pass through a holding state before the connection closes. The
 * helpers at the top parse the fields and share out the memory budget for unfinished special files
 * among the sources.
 */
#include "source/protocol_tess2Source.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <stdexcept>

#include "config/config.h"
#include "config/versionInfo.h"
#include "net/bandwidth.h"
#include "runtime/logger.h"
#include "source/protocol_corvaluneSource.h"
#include "source/sourceFactories.h"
#include "source/sourceRules.h"
#include "stream/streamData.h"
#include "stream/streamInfo.h"
#include "stream/xtea.h"
#include "util/constantTime.h"
#include "util/contentType.h"
#include "util/logSafeText.h"
#include "util/stringUtil.h"
#include "util/urlUtils.h"

namespace tess2SourceRules {

// Cuts the login at its first three colons, so the password part keeps any further colon. A field
// counts as present only when the colon that ends it is there: "2.1:7" yields a version but no
// stream id, and "2.1:7:AB:CD" yields all four parts. The flags let the caller say which field was
// missing. Only the version is stripped of white space.
loginFields splitLogin(const std::string &payload) {
    loginFields f;
    const std::size_t first = payload.find(':');
    if (first == std::string::npos)
        return f;
    f.hasVersion = true;
    f.version = stripWhitespace(payload.substr(0, first));
    const std::size_t second = payload.find(':', first + 1);
    if (second == std::string::npos)
        return f;
    f.hasStreamId = true;
    f.streamId = payload.substr(first + 1, second - first - 1);
    const std::size_t third = payload.find(':', second + 1);
    if (third == std::string::npos)
        return f;
    f.hasUserId = true;
    f.userHex = payload.substr(second + 1, third - second - 1);
    f.passwordHex = payload.substr(third + 1);
    return f;
}

// Reads leading white space, one optional sign and then digits, and ignores what follows: "-5x"
// gives -5 and an empty text gives 0. The limit is tested after each digit, so value cannot
// overflow: "4294967297" stands at 429496729 after nine digits, passes INT_MAX with the tenth and
// is cut to 2147483647. A negative number stops at -2147483648 in the same way.
long long parseStreamId(const std::string &text) {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    long long value = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > INT_MAX) {
            value = negative ? static_cast<long long>(INT_MAX) + 1 : INT_MAX;
            break;
        }
    }
    return negative ? -value : value;
}

// Stops at the first zero byte and leaves out control characters, so a deciphered "D", 0x0A, "J",
// 0, "x" becomes "DJ". Bytes from 0x80 up are kept, which lets UTF-8 names through.
std::string cleanUserId(const std::string &deciphered) {
    std::string out;
    for (const char c : deciphered) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u == 0)
            break;
        if (u >= 0x20 && u != 0x7F)
            out.push_back(c);
    }
    return out;
}

// Splits at the first colon; without one it returns false and leaves both outputs untouched.
// Anything strtol cannot read counts as 0 and trailing text is ignored, so "128000:" gives 128000
// and 0, and "1:2:3" gives 1 and 2.
bool twoNumbers(const std::string &payload, long &first, long &second) {
    const std::size_t colon = payload.find(':');
    if (colon == std::string::npos)
        return false;
    first = std::strtol(payload.substr(0, colon).c_str(), nullptr, 10);
    second = std::strtol(payload.substr(colon + 1).c_str(), nullptr, 10);
    return true;
}

// The larger of the two numbers is the one judged. It is stored in chosen even when it is refused,
// because the caller names it in the log: 100 and 200 give 200, which is below 256 and fails.
bool acceptablePayloadSize(long first, long second, long &chosen) {
    chosen = std::max(first, second);
    return chosen >= 256 && chosen <= static_cast<long>(tessFrame::MAX_PAYLOAD);
}

// The sign is tested before the cast, since a negative size would otherwise turn into a huge
// unsigned one. Zero is allowed: it is how a source clears a file.
bool specialFileSizeAllowed(long long size, uint64_t limit) {
    return size >= 0 && static_cast<uint64_t>(size) <= limit;
}

namespace {

// One count for the whole process, shared by every specialFileShare. It is atomic because sources
// may change it from different threads.
std::atomic<uint64_t> &specialFilesHeld() {
    static std::atomic<uint64_t> held{0};
    return held;
}

} // namespace

// Never less than the per-file limit, so a single file of the largest permitted size fits whenever
// nothing else is held, even if the configured limit is above the fixed budget.
uint64_t unfinishedSpecialFilesLimit(uint64_t perFileLimit) {
    return std::max(unfinishedSpecialFilesBudget, perFileLimit);
}

// Reserves size bytes of the common budget, or returns false. What this share held before is given
// back first, so after a failure it holds nothing.
bool specialFileShare::take(uint64_t size, uint64_t limit) {
    release();
    std::atomic<uint64_t> &held = specialFilesHeld();
    uint64_t now = held.load();
    // The room is computed as limit - size, which cannot wrap once size > limit is ruled out: with
    // limit 100, 70 held and size 40, 70 is above 60 and the request fails. When another thread
    // changes the count in between, compare_exchange_weak puts the fresh value in now and the test
    // runs again, so two sources cannot both take the last room.
    do {
        if (size > limit || now > limit - size)
            return false;
    } while (!held.compare_exchange_weak(now, now + size));
    m_size = size;
    return true;
}

// Can be called any number of times: m_size drops to 0 with the first call, so the same bytes are
// never subtracted twice. The backup hand-off, the end of a transfer and the destructor all rely
// on this.
void specialFileShare::release() {
    if (m_size == 0)
        return;
    specialFilesHeld().fetch_sub(m_size);
    m_size = 0;
}

// A momentary value for log lines; other sources may change it right after it is read.
uint64_t specialFileShare::heldInAll() { return specialFilesHeld().load(); }

} // namespace tess2SourceRules

namespace {

using namespace tess2SourceRules;

void logInfo(const std::string &text) { BRQ_logger::logger::log(BRQ_logger::makeInfoMessage(text)); }
void logWarn(const std::string &text) { BRQ_logger::logger::log(BRQ_logger::makeWarnMessage(text)); }
void logError(const std::string &text) { BRQ_logger::logger::log(BRQ_logger::makeErrorMessage(text)); }
void logDebug(const std::string &text) { BRQ_logger::logger::log(BRQ_logger::makeDebugMessage(text)); }

bool sourceDebug() { return gConfig.tess2sourcedebug(); }

// Both the cipher request and the login must carry exactly this text.
const char *const kVersion = "2.1";

// The path for a stream without a configured record: stream 1 gets "/", stream 3 gets
// "/stream/3/".
std::string defaultStreamPath(uint32_t sid) { return sid == 1 ? "/" : "/stream/" + std::to_string(sid) + "/"; }

std::string capitalised(const std::string &name) {
    std::string out = name;
    if (!out.empty())
        out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
    return out;
}

} // namespace

// Takes the connection over with its first frame already read: firstBytes goes into m_recvBuffer,
// and the initial state judges it without waiting for the socket.
protocol_tess2Source::protocol_tess2Source(socketHandle socket, const std::string &hostName, const std::string &address,
                                           int port, const std::string &firstBytes, time_t headDeadline)
    : m_socket(std::move(socket)), m_srcHostName(hostName), m_srcAddress(address), m_srcPort(port),
      m_srcLogString(srcLogString(address, port)), m_lastActivity(::time(nullptr)), m_headDeadline(headDeadline),
      m_state(&protocol_tess2Source::state_SendCrypto), m_nextState(&protocol_tess2Source::state_SendCrypto) {
    if (sourceDebug())
        logDebug(m_srcLogString + "protocol_tess2Source");
    // A constructor that throws is not followed by its destructor, so the start line has to be
    // written here or it would be missing from the log.
    if (firstBytes.size() > tessFrame::MAX_FRAME) {
        logStart();
        m_endHandled = true;
        throw std::runtime_error(m_srcLogString + "Initial data packet too large (" +
                                 std::to_string(firstBytes.size()) + ")");
    }
    // These bytes came in before this object had the socket, so state_GetPacket, which counts its
    // own reads, does not cover them.
    bandwidth::add(bandwidth::v2SourceRecv, firstBytes.size());
    m_recvBuffer.assign(firstBytes.begin(), firstBytes.end());
    // Allocated once at the largest frame size and reused for every reply. A reply must therefore
    // be fully sent before the next one is formed.
    m_sendBuffer.reset(new uint8_t[tessFrame::MAX_FRAME]);
    // Chosen before the login names the stream, so no per-stream value takes part.
    m_cipherKey = gConfig.tesscipherkey();
}

protocol_tess2Source::~protocol_tess2Source() {
    if (sourceDebug())
        logDebug(m_srcLogString + "~protocol_tess2Source");
    // Given back before the end is logged: a source whose end has been seen holds no share of the budget (the
    // member's own destructor would run only after the line).
    m_specialFileShare.release();
    if (m_stream) {
        // A primary source is never taken over (the registry refuses a second source), so its reference is
        // always its own to give back.
        streamData *stream = m_stream;
        m_stream = nullptr;
        streamData::streamSourceLost(m_srcLogString, stream);
    }
    m_socket.reset();
    // Refusals and the backup hand-off set m_endHandled because they deal with the log themselves.
    // In the remaining cases the start line is written first if it is still due, so that a
    // disconnect line never stands alone.
    if (!m_endHandled) {
        logStart();
        logInfo(m_srcLogString + "Corvalune 2 source disconnected.");
    }
}

// Logged with the login's verdict rather than at the connect: an attempt refused and counted for an address refused
// a moment ago costs no line at all.
void protocol_tess2Source::logStart() {
    // The constructor's failure path, an accepted login, a logged refusal and the destructor all
    // come here; the flag lets only the first of them write the line.
    if (m_startLogged)
        return;
    m_startLogged = true;
    logInfo(m_srcLogString + "Corvalune 2 source connection starting.");
}

// False as long as no stream has been created, so the login and configuration phases cannot be
// ended this way.
bool protocol_tess2Source::streamKilled() const { return m_stream && m_stream->isKilled(); }

// The kill flag is looked at before each step, so a kicked source stops at its next slice whatever
// state it is in, and the destructor gives the stream back. Otherwise the current state function
// runs and either asks for a wait or moves m_state on.
timeSliceResult protocol_tess2Source::timeSlice() {
    if (streamKilled())
        return timeSliceResult::finished();
    return (this->*m_state)();
}

void protocol_tess2Source::logState(const char *stateName) const {
    if (sourceDebug())
        logDebug(m_srcLogString + stateName);
}

int protocol_tess2Source::inactivityTimeout() const { return gConfig.streamAutoDumpTime(1); }

// ---------------------------------------------------------------- reading and replying

timeSliceResult protocol_tess2Source::state_GetPacket() {
    // Resumes or completes the frame that getPacket asked for. The rules are rebuilt in each
    // slice, so a payload size agreed during configuration applies from the next frame on.
    tessPackets::readRules rules;
    rules.maxPayload = m_tessConfig.maxPayloadSize;
    rules.inactivityTimeout = inactivityTimeout();
    rules.debug = sourceDebug();
    rules.bandwidthCounter = bandwidth::v2SourceRecv;
    // The returned seconds are not used; the call is made for its own check of the head's
    // deadline, so that this check also happens when data is ready and no wait is needed.
    if (!m_stream)
        secondsWithinHead(m_headDeadline, 0, m_srcLogString);
    int waitSeconds = 0;
    const tessPackets::readOutcome outcome =
        tessPackets::readFrame(m_socket.get(), m_recvBuffer, m_lastActivity, rules, m_srcLogString, waitSeconds);
    // The hand-off comes before the failure is reported, because it sets m_endHandled and so keeps
    // the destructor from logging the disconnect a second time.
    if (outcome == tessPackets::readOutcome::peerClosed) {
        // Too-large frames have already ended the source: the limit check runs before the end of any frame.
        handOffToBackup();
        tessPackets::failPeerClosed(rules.debug, m_srcLogString);
    }
    // m_state and the part of the frame already in m_recvBuffer stay as they are, and the next
    // slice reads on from there.
    if (outcome == tessPackets::readOutcome::wouldBlock)
        return timeSliceResult::waitRead(m_socket.get(), waitWithinHead(waitSeconds));
    m_state = m_nextState;
    return timeSliceResult::again();
}

// Starts the reading of a new frame and names the state that will handle it. The buffer is emptied
// here, so whatever is still needed from the previous frame must have been copied or passed on
// before this call.
timeSliceResult protocol_tess2Source::getPacket(state_t next) {
    m_recvBuffer.clear();
    m_state = &protocol_tess2Source::state_GetPacket;
    m_nextState = next;
    return timeSliceResult::waitRead(
        m_socket.get(), waitWithinHead(inactivitySecondsLeft(m_lastActivity, ::time(nullptr), inactivityTimeout())));
}

// Until the stream is taken the login and configuration are one head: every byte restarts the inactivity clock,
// so only the head's own deadline keeps a trickling peer from holding the connection.
int protocol_tess2Source::waitWithinHead(int seconds) const {
    return m_stream ? seconds : secondsWithinHead(m_headDeadline, seconds, m_srcLogString);
}

// Forms the reply in m_sendBuffer and lets state_SendBuffer write it before next is entered. The
// bytes are counted as sent when the frame is formed, not as they leave the socket. Since
// m_nextState is the same field getPacket uses, next has to be a state that starts a read itself,
// such as the Get states, or one that ends the connection.
timeSliceResult protocol_tess2Source::sendMessageAndGo(const std::string &text, uint16_t type, state_t next) {
    const std::size_t size = tessPackets::formReply(text, type, m_tessConfig.maxPayloadSize, m_sendBuffer.get());
    m_sendPos = m_sendBuffer.get();
    m_sendRemaining = static_cast<int>(size);
    bandwidth::add(bandwidth::v2SourceSent, size);
    m_state = &protocol_tess2Source::state_SendBuffer;
    m_nextState = next;
    return timeSliceResult::waitWrite(m_socket.get(), 0);
}

// Ends the connection with a logged reason and a reply, unless the refusal is dropped. With
// m_endHandled set, neither the destructor's disconnect line nor a backup start can follow. When
// no reason is given, the reply text serves as one; callers whose reply is shared by several
// causes pass their own, so that the causes stay apart.
timeSliceResult protocol_tess2Source::refuse(const std::string &logText, const std::string &reply, uint16_t type,
                                             const char *reason) {
    m_endHandled = true;
    if (m_refusal.note(m_srcAddress, m_srcLogString, reason ? reason : reply)) {
        logStart();
        logError(m_srcLogString + logText);
    }
    // Called for its effects only: the reply stands ready in m_sendBuffer and m_nextState is the
    // closing state. The wait it returns is left unused, because the next line replaces
    // state_SendBuffer with the holding state.
    if (!m_refusal.dropped())
        sendMessageAndGo(reply, type, &protocol_tess2Source::state_CloseConnection);
    m_state = &protocol_tess2Source::state_HoldAnswer;
    return timeSliceResult::again();
}

// Held back while the refusal's answer waits for its time: a timed wait on no socket.
timeSliceResult protocol_tess2Source::state_HoldAnswer() {
    timeSliceResult wait;
    if (!m_refusal.ready(wait, m_lastActivity))
        return wait;
    // A dropped refusal is held as long before its close, so that reconnecting at once gains nothing.
    m_state =
        m_refusal.dropped() ? &protocol_tess2Source::state_CloseConnection : &protocol_tess2Source::state_SendBuffer;
    return timeSliceResult::again();
}

// m_sendPos and m_sendRemaining carry a partly written reply over to the next slice. The state
// changes only when the rest is out.
timeSliceResult protocol_tess2Source::state_SendBuffer() {
    logState("state_SendBuffer");
    timeSliceResult wait;
    if (!sendRestOrWait(m_socket.get(), m_sendPos, m_sendRemaining, m_lastActivity, m_srcLogString, wait))
        return wait;
    m_state = m_nextState;
    return timeSliceResult::again();
}

// Only ends the run. The socket, and a stream if one is still held, are let go in the destructor.
timeSliceResult protocol_tess2Source::state_CloseConnection() {
    logState("state_CloseConnection");
    return timeSliceResult::finished();
}

// Replaces a source that went away with its configured backup. It does nothing when no backup is
// configured, when the end was already dealt with or when the stream was kicked; the destructor
// then does the usual clean-up.
void protocol_tess2Source::handOffToBackup() {
    const std::vector<configRecords::streamConfig> backup = gConfig.getStreamConfig(m_streamID);
    // A kick shuts the socket down: that close is no reason to ask for a backup.
    if (backup.empty() || m_endHandled || streamKilled())
        return;
    m_endHandled = true;
    m_specialFileShare.release();
    // m_stream is cleared so that the destructor cannot give the same reference back again. The
    // cached metadata is removed while the stream is still held, and the stream is released before
    // the backup is started, so that the backup does not find it occupied by this source.
    if (m_stream) {
        streamData *stream = m_stream;
        m_stream = nullptr;
        stream->clearCachedMetadata();
        streamData::streamSourceLost(m_srcLogString, stream);
    }
    logInfo(m_srcLogString + "Corvalune 2 source disconnected - trying source backup.");
    // Only the first backup entry is started. It receives the higher of the two rates, for example
    // 192000 for an average of 128000 and a maximum of 192000, and the content type, as the marks
    // of the source it replaces.
    sourceFactories::startBackup(backup.front(), std::max(m_tessConfig.avgBitrate, m_tessConfig.maxBitrate),
                                 m_tessConfig.mimeType);
}

// ---------------------------------------------------------------- cipher exchange and login

timeSliceResult protocol_tess2Source::state_SendCrypto() {
    // Judges the frame the constructor was given, so it must be the first state to run. A frame of
    // another type ends the connection through a refusal.
    logState("state_SendCrypto");
    const uint16_t type = tessPackets::frameType(m_recvBuffer);
    if (type != tessFrame::MSG_CIPHER_REQUEST) {
        return refuse("Out of sequence tess packet. Got " + std::to_string(type) + " but expected " +
                          std::to_string(tessFrame::MSG_CIPHER_REQUEST),
                      "NAK:2.1:Sequence Error", type);
    }
    const std::string version = tessPackets::payloadText(m_recvBuffer);
    // A wrong version does not close the connection: the source gets a NAK without the key, and
    // its login is still read. checkLogin then tests the version again and refuses there.
    if (version != kVersion) {
        logError(m_srcLogString + "Cipher request has bad version (" + logSafe::text(version) + ")");
        return sendMessageAndGo("NAK:Version Error", tessFrame::MSG_CIPHER_REQUEST,
                                &protocol_tess2Source::state_ConfirmPasswordGet);
    }
    return sendMessageAndGo("ACK:" + m_cipherKey, tessFrame::MSG_CIPHER_REQUEST,
                            &protocol_tess2Source::state_ConfirmPasswordGet);
}

// Exists as a state of its own because sendMessageAndGo needs somewhere to go once the reply is
// out; the read can only begin then. The other Get states do the same job for their phases.
timeSliceResult protocol_tess2Source::state_ConfirmPasswordGet() {
    logState("state_ConfirmPasswordGet");
    return getPacket(&protocol_tess2Source::state_ConfirmPassword);
}

timeSliceResult protocol_tess2Source::state_ConfirmPassword() {
    logState("state_ConfirmPassword");
    const uint16_t type = tessPackets::frameType(m_recvBuffer);
    if (type != tessFrame::MSG_LOGIN) {
        return refuse("Out of sequence tess packet. Got " + std::to_string(type) + " but expected " +
                          std::to_string(tessFrame::MSG_LOGIN),
                      "NAK:2.1:Sequence Error", type);
    }
    return checkLogin(tessPackets::payloadText(m_recvBuffer));
}

// Checks the login fields in order, and the first failure refuses the connection. The stream id
// has to be settled before the password, because the expected password depends on the stream.
timeSliceResult protocol_tess2Source::checkLogin(const std::string &payload) {
    const uint16_t login = tessFrame::MSG_LOGIN;
    const std::string packet = "Bad tess packet " + std::to_string(login);
    const loginFields f = splitLogin(payload);
    if (!f.hasVersion)
        return refuse(packet + ". No version field.", "NAK:2.1:Parse Error", login);
    m_protocolVersion = f.version;
    if (m_protocolVersion != kVersion) {
        return refuse("Tess version of type " + m_protocolVersion + " is not accepted. Expecting 2.1",
                      "NAK:2.1:Version Error", login);
    }
    if (!f.hasStreamId)
        return refuse(packet + ". No SID field.", "NAK:2.1:Parse Error", login);
    // A text without digits gives 0 and is refused here along with negative ids. The parser stops
    // at INT_MAX, so the later cast to 32 bits loses nothing.
    const long long id = parseStreamId(f.streamId);
    if (id < 1) {
        return refuse("Bad Stream ID (" + std::to_string(id) + "). Stream ID cannot be below 1 or above 2147483647.",
                      "NAK:2.1:Stream ID Error", login);
    }
    // The reply is the same as for a bad password, so the reason is passed separately to keep the
    // two refusals apart when they are noted.
    if (!gConfig.streammovedurl(static_cast<std::size_t>(id)).empty())
        return refuse("Source rejected. Stream is configured as having moved.", "NAK:2.1:Deny", login, "Stream moved");
    m_streamID = static_cast<uint32_t>(id);
    if (gConfig.requirestreamconfigs()) {
        const streamConfigMap configs = gConfig.getStreamConfigs(true);
        if (configs.find(m_streamID) == configs.end()) {
            return refuse("Source rejected. Stream " + std::to_string(m_streamID) + " must be defined in config file.",
                          "NAK:2.1:Stream ID Error", login);
        }
    }
    if (!f.hasUserId)
        return refuse(packet + ". No UID field.", "NAK:2.1:Parse Error", login);
    // XTEA works on blocks of 8 bytes, which are 16 hexadecimal digits, so 32 digits pass and 24
    // do not. An empty field passes as well and leaves the user name empty. The same test applies
    // to the password below.
    if (f.userHex.size() % 16 != 0) {
        return refuse("Bad username format. Size of parameters not matching the protocol.", "NAK:2.1:Parse Error",
                      login);
    }
    // Outside bytes that end up in a log line and in pages as the DJ name.
    m_userID = cleanUserId(xteaDecipherHex(f.userHex, m_cipherKey));
    if (f.passwordHex.size() % 16 != 0) {
        return refuse("Bad password format. Size of parameters not matching the protocol.", "NAK:2.1:Parse Error",
                      login);
    }
    // Comes before the password is deciphered: a login turned away here is not compared with the
    // expected password, and no reply is formed for it. It still goes through the holding state
    // before the close.
    if (m_refusal.dropIfBusy(m_srcAddress, m_srcLogString)) {
        m_endHandled = true;
        m_state = &protocol_tess2Source::state_HoldAnswer;
        return timeSliceResult::again();
    }
    m_password = xteaDecipherHex(f.passwordHex, m_cipherKey);
    const std::string expected = sourceRules::expectedPassword(m_streamID);
    // Without a configured password nobody may feed the stream.
    const bool accepted = !expected.empty() && constantTimeEquals(m_password, expected);
    // Has to be read before the password is cleared on the next line, since denyLogin words its
    // log line by it.
    const bool givenEmpty = m_password.empty();
    m_password.clear(); // not kept once judged
    if (!accepted)
        return denyLogin(givenEmpty);
    // Logged before the prefix is changed below, so the start line carries the address and port
    // only, while the lines after it also name the stream.
    logStart();
    if (sourceDebug())
        logDebug(m_srcLogString + "Password accepted. Stream id is " + std::to_string(m_streamID));
    m_srcLogString = srcLogStringSid(m_srcAddress, m_srcPort, m_streamID);
    return sendMessageAndGo("ACK:2.1:Allow", login, &protocol_tess2Source::state_StreamConfigurationGet);
}

// The log and the noted reason tell an empty password from a wrong one, but the source gets the
// same reply for both. A typical line ends "denied for user (dj) on stream #3. Bad password."
timeSliceResult protocol_tess2Source::denyLogin(bool givenEmpty) {
    std::string text = "Corvalune 2 source connection denied";
    if (!m_userID.empty())
        text += " for user (" + m_userID + ")";
    text += " on stream #" + std::to_string(m_streamID) + ". ";
    text += givenEmpty ? "Empty password not allowed." : "Bad password.";
    return refuse(text, "NAK:2.1:Deny", tessFrame::MSG_LOGIN, givenEmpty ? "Empty password" : "Bad password");
}

// ---------------------------------------------------------------- configuration

timeSliceResult protocol_tess2Source::state_StreamConfigurationGet() {
    logState("state_StreamConfigurationGet");
    return getPacket(&protocol_tess2Source::state_StreamConfiguration);
}

// Answers a faulty configuration frame without ending the connection: the source may send a
// corrected one. Each call raises m_nakCount, which state_StreamConfiguration checks.
timeSliceResult protocol_tess2Source::configurationFailure(const std::string &logText, const std::string &reply,
                                                           uint16_t type) {
    ++m_nakCount;
    logError(m_srcLogString + logText);
    return sendMessageAndGo(reply, type, &protocol_tess2Source::state_StreamConfigurationGet);
}

// Handles one configuration frame and, for most types, acknowledges it and reads the next. The
// settings may come in any order and may be repeated, the last value winning; they gather in
// m_tessConfig until a standby creates the stream from them.
timeSliceResult protocol_tess2Source::state_StreamConfiguration() {
    logState("state_StreamConfiguration");
    const uint16_t type = tessPackets::frameType(m_recvBuffer);
    // The hundredth failure still gets its own NAK. The frame after it is refused whatever it
    // contains, which bounds how long a source can go on sending faulty frames.
    if (m_nakCount >= 100)
        return refuse("NAK limit reached.", "NAK:Sequence Error", type);
    const std::string payload = tessPackets::payloadText(m_recvBuffer);
    const bool debug = sourceDebug();
    const state_t next = &protocol_tess2Source::state_StreamConfigurationGet;
    switch (type) {
    case tessFrame::MSG_BITRATE:
        return configureBitrate(payload, type);
    case tessFrame::MSG_BUFFER_SIZE:
        return configureBufferSizes(payload, type);
    case tessFrame::MSG_STANDBY:
        if (debug)
            logDebug(m_srcLogString + "Standby");
        return standby();
    // Ends without a reply. m_endHandled stays unset, so the destructor logs the disconnect.
    case tessFrame::MSG_TERMINATE:
        if (debug)
            logDebug(m_srcLogString + "Terminate");
        return timeSliceResult::finished();
    // There is no stream to flush yet, so the wish is kept in m_flushMetadataPending and carried
    // out by createStream.
    case tessFrame::MSG_FLUSH_METADATA:
        if (debug)
            logDebug(m_srcLogString + "Flush cached metadata");
        m_metadataAssembly.clear();
        m_flushMetadataPending = true;
        return sendMessageAndGo("ACK", type, next);
    case tessFrame::MSG_LISTENER_AUTH:
        logWarn(m_srcLogString + "Listener Auth - not supported");
        return sendMessageAndGo("ACK", type, next);
    case tessFrame::MSG_MAX_PAYLOAD_SIZE:
        return configurePayloadSize(payload, type);
    // The type is kept in its normalised form, which later goes to the stream and to a backup; the
    // original text is only logged.
    case tessFrame::MSG_CONTENT_TYPE:
        m_tessConfig.mimeType = normaliseContentType(payload);
        if (debug) {
            logDebug(m_srcLogString + "original mime type=" + logSafe::text(payload));
            logDebug(m_srcLogString + "mime type=" + logSafe::text(m_tessConfig.mimeType));
        }
        return sendMessageAndGo("ACK", type, next);
    case tessFrame::MSG_STREAM_NAME: {
        // An empty format leaves the name as the source sent it. The format for the URL below is
        // handled alike.
        const std::string format = gConfig.titleformat();
        m_tessConfig.icyName = format.empty() ? payload : corvaluneSourceRules::applyFormat(format, payload);
        if (debug)
            logDebug(m_srcLogString + "icy-name=" + logSafe::text(m_tessConfig.icyName));
        return sendMessageAndGo("ACK", type, next);
    }
    case tessFrame::MSG_GENRE:
        m_tessConfig.icyGenre = payload;
        if (debug)
            logDebug(m_srcLogString + "icy-genre=" + logSafe::text(payload));
        return sendMessageAndGo("ACK", type, next);
    case tessFrame::MSG_URL: {
        const std::string format = gConfig.urlformat();
        m_tessConfig.icyURL = format.empty() ? payload : corvaluneSourceRules::applyFormat(format, payload);
        if (debug)
            logDebug(m_srcLogString + "icy-url=" + logSafe::text(m_tessConfig.icyURL));
        return sendMessageAndGo("ACK", type, next);
    }
    case tessFrame::MSG_PUBLIC:
        // Text that is not a number gives 0.
        m_tessConfig.icyPub = static_cast<int32_t>(std::strtol(payload.c_str(), nullptr, 10));
        if (debug)
            logDebug(m_srcLogString + "icy-pub=" + std::to_string(m_tessConfig.icyPub));
        return sendMessageAndGo("ACK", type, next);
    // An unknown type counts as a failure but leaves the connection in the configuration phase.
    default:
        return configurationFailure("Unknown or out of sequence packet " + std::to_string(type), "NAK:Sequence Error",
                                    type);
    }
}

// Stores both rates and then measures each against the stream's limit. With a limit of 128000,
// "96000:160000" is refused because of its maximum, and the log names 160000 as the detected rate.
// A limit below 1 means that none applies. Unlike a parse error, a rate above the limit ends the
// connection.
timeSliceResult protocol_tess2Source::configureBitrate(const std::string &payload, uint16_t type) {
    long avg = 0, max = 0;
    if (!twoNumbers(payload, avg, max)) {
        return configurationFailure("Bad tess packet " + std::to_string(type) + ". No avg bitrate field.",
                                    "NAK:Parse Error", type);
    }
    m_tessConfig.avgBitrate = static_cast<int32_t>(avg);
    m_tessConfig.maxBitrate = static_cast<int32_t>(max);
    if (sourceDebug()) {
        logDebug(m_srcLogString + "avg bitrate=" + std::to_string(m_tessConfig.avgBitrate) +
                 " max bitrate=" + std::to_string(m_tessConfig.maxBitrate));
    }
    const int limit = sourceRules::bitrateLimit(m_streamID);
    if (limit >= 1 && (limit < m_tessConfig.avgBitrate || limit < m_tessConfig.maxBitrate)) {
        return refuse("Source rejected. Only bitrates up to " + std::to_string(limit) + "bps are allowed - detected " +
                          std::to_string(std::max(m_tessConfig.maxBitrate, m_tessConfig.avgBitrate)) + "bps.",
                      "NAK:Bit Rate Error", type);
    }
    return sendMessageAndGo("ACK", type, &protocol_tess2Source::state_StreamConfigurationGet);
}

timeSliceResult protocol_tess2Source::configureBufferSizes(const std::string &payload, uint16_t type) {
    long desired = 0, minimum = 0;
    if (!twoNumbers(payload, desired, minimum)) {
        return configurationFailure("Bad tess packet " + std::to_string(type) + ". No desired buffer size field.",
                                    "NAK:Parse Error", type);
    }
    m_tessConfig.desiredBufferSize = static_cast<int32_t>(desired);
    m_tessConfig.minimumBufferSize = static_cast<int32_t>(minimum);
    if (sourceDebug()) {
        logDebug(m_srcLogString + "desired buffer size=" + std::to_string(m_tessConfig.desiredBufferSize) +
                 " min buffer size=" + std::to_string(m_tessConfig.minimumBufferSize));
    }
    // The reply repeats the desired size as it was stored, so "1024:256" is answered with
    // "ACK:1024".
    return sendMessageAndGo("ACK:" + std::to_string(m_tessConfig.desiredBufferSize), type,
                            &protocol_tess2Source::state_StreamConfigurationGet);
}

timeSliceResult protocol_tess2Source::configurePayloadSize(const std::string &payload, uint16_t type) {
    long first = 0, second = 0;
    if (!twoNumbers(payload, first, second))
        return configurationFailure("Bad tess packet " + std::to_string(type) + ". Parse error.", "NAK:Parse Error",
                                    type);
    if (sourceDebug()) {
        logDebug(m_srcLogString + "max payload size 1=" + std::to_string(first) +
                 " max payload size 2=" + std::to_string(second));
    }
    // A refused size, such as the 200 chosen from "100:200", leaves maxPayloadSize as it was, and
    // the source may try again.
    long chosen = 0;
    if (!acceptablePayloadSize(first, second, chosen))
        return configurationFailure("Bad max payload size of " + std::to_string(chosen), "NAK:Payload Size Error",
                                    type);
    // Set before the reply is formed, so the acknowledgement itself already goes by the new size,
    // as do all later reads and replies.
    m_tessConfig.maxPayloadSize = static_cast<uint32_t>(chosen);
    return sendMessageAndGo("ACK:" + std::to_string(chosen), type, &protocol_tess2Source::state_StreamConfigurationGet);
}

timeSliceResult protocol_tess2Source::standby() {
    // createStream assigns m_stream anew, so a standby while a stream is held would lose the
    // reference to it. It is answered with a NAK and the connection closes.
    if (m_stream) {
        return sendMessageAndGo("NAK:Sequence Error", tessFrame::MSG_STANDBY,
                                &protocol_tess2Source::state_CloseConnection);
    }
    prepareStream();
    // Started here and not in state_AttachToStream, because that state may run many times during
    // one wait and would begin the time anew at every pass. The first attempt follows at once,
    // without another slice.
    m_attachWait.start();
    m_state = &protocol_tess2Source::state_AttachToStream;
    return state_AttachToStream();
}

// Gathers the stream's public address and its record once, before the attempts to create it, so
// that repeated attempts work with the same values.
void protocol_tess2Source::prepareStream() {
    streamConfigMap configs = gConfig.getStreamConfigs(true);
    // The lookup must come before the index operator further down, which adds a default record for
    // a missing id; after that the stream would look configured and the default path would not be
    // chosen. The added record stays in the local map.
    const auto found = configs.find(m_streamID);
    m_streamUrl.scheme = "http";
    m_streamUrl.port = std::to_string(publicPort.load());
    m_streamUrl.path = found != configs.end() ? found->second.m_urlPath : defaultStreamPath(m_streamID);
    m_streamConfig = configs[m_streamID]; // the default record when not configured
}

// Tries to create the stream, and is entered again for as long as createStream asks for a wait.
// Each pass first checks whether the waiting source has gone, so that no stream is created for a
// closed connection.
timeSliceResult protocol_tess2Source::state_AttachToStream() {
    logState("state_AttachToStream");
    if (m_attachWait.newcomerGone(m_socket.get()))
        return timeSliceResult::finished(); // logged as a source that disconnected
    // An exception from the creation becomes a NAK with its text and leads back to the
    // configuration phase, where the source can change its settings and send another standby.
    try {
        return createStream();
    } catch (const std::exception &e) {
        return configurationFailure(e.what(), std::string("NAK:") + e.what(), tessFrame::MSG_STANDBY);
    }
}

// Creates the stream from the gathered settings and enters the data phase. A null result means
// that the stream is held by another source.
timeSliceResult protocol_tess2Source::createStream() {
    const configRecords::streamConfig &cfg = m_streamConfig;
    m_stream =
        streamData::createStreamV2(m_srcLogString, m_streamID, m_userID, cfg.m_authHash, m_tessConfig, m_srcAddress,
                                   m_srcPort, m_streamUrl, std::string(), cfg.m_backupUrl.url(), cfg.m_maxStreamUser,
                                   cfg.m_maxStreamBitrate, cfg.m_allowPublicRelay, false, m_socket.get());
    if (!m_stream) {
        // An encoder restarted at once may find the stream still held by the source of its last connection, which
        // has not yet seen the end: the standby's answer waits for that source to let go.
        timeSliceResult wait;
        // While the wait lasts, m_state is still state_AttachToStream, so the next slice repeats
        // the attempt. Only when the waiting time is used up does the source get its refusal.
        if (m_attachWait.keepWaiting(m_streamID, m_socket.get(), wait))
            return wait;
        return refuse("Source rejected. A source is already connected.", "NAK:Stream In Use", tessFrame::MSG_STANDBY,
                      "Source already connected");
    }
    // Carries out a flush that arrived during configuration, now that there is a stream to apply
    // it to.
    if (m_flushMetadataPending) {
        m_stream->clearCachedMetadata();
        m_metadataAssembly.clear();
    }
    m_flushMetadataPending = false;
    if (sourceDebug()) {
        logDebug(m_srcLogString + "Stream configuration complete. [" + "\n" +
                 tessPackets::formatStreamConfiguration(m_tessConfig) + "\n" + "]");
    }
    return sendMessageAndGo("ACK:Data transfer mode", tessFrame::MSG_STANDBY,
                            &protocol_tess2Source::state_StreamDataGet);
}

// ---------------------------------------------------------------- data phase

timeSliceResult protocol_tess2Source::state_StreamDataGet() {
    return getPacket(&protocol_tess2Source::state_StreamData);
}

// Goes straight to reading, for frames that get no reply. Frames that are answered return through
// state_StreamDataGet once the reply is out.
timeSliceResult protocol_tess2Source::nextPacket() { return getPacket(&protocol_tess2Source::state_StreamData); }

// Sends each frame of the data phase to its handler by type. Audio, metadata and file data are
// taken without a reply, so a source can send them without pausing; file announcements and flushes
// are answered.
timeSliceResult protocol_tess2Source::state_StreamData() {
    const uint16_t type = tessPackets::frameType(m_recvBuffer);
    const state_t next = &protocol_tess2Source::state_StreamDataGet;
    if (type == tessFrame::MSG_FILE_ANNOUNCE)
        return startSpecialFile(tessPackets::payloadText(m_recvBuffer), type);
    if (type == tessFrame::MSG_FILE_DATA) {
        takeSpecialFileData();
        return nextPacket();
    }
    // A source that says goodbye ends here without a backup being started, unlike one whose
    // connection just closes. The destructor gives the stream back.
    if (type == tessFrame::MSG_TERMINATE) {
        logInfo(m_srcLogString + "Terminate");
        return timeSliceResult::finished();
    }
    if (type == tessFrame::MSG_FLUSH_METADATA) {
        logInfo(m_srcLogString + "Flush cached metadata");
        // Both places must be emptied: if the half-joined messages stayed, a later fragment could
        // complete one from before the flush and put it back into the cache.
        m_stream->clearCachedMetadata();
        m_metadataAssembly.clear();
        return sendMessageAndGo("ACK", type, next);
    }
    if (tessFrame::isCacheableMetadata(type) || tessFrame::isAlbumArt(type)) {
        takeFragment(type);
        return nextPacket();
    }
    if (tessFrame::isPassThroughMetadata(type)) {
        if (sourceDebug())
            logDebug(m_srcLogString + "Pass thru metadata");
        // The whole frame goes on, header included, without being joined or cached here.
        m_stream->writeV2PacketsExt(m_recvBuffer);
        return nextPacket();
    }
    if (tessFrame::isData(type)) {
        takeAudio(type);
        return nextPacket();
    }
    logError(m_srcLogString + "Unknown or out of sequence packet " + std::to_string(type));
    // An unknown type below 0x2000, such as 0x1FFF, gets a NAK; one from 0x2000 up is only logged
    // and skipped. Neither ends the connection.
    if (type < 0x2000)
        return sendMessageAndGo("NAK:Unsupported packet type", type, next);
    return nextPacket();
}

// Passes the frame to the stream. If the source announced no content type, it is derived from the
// data type first, so the stream knows it before the audio arrives. When the data type names none,
// mimeType stays empty and the next frame is tried.
void protocol_tess2Source::takeAudio(uint16_t type) {
    if (m_tessConfig.mimeType.empty()) {
        const std::string named = sourceRules::mimeTypeForDataType(type);
        if (!named.empty()) {
            m_tessConfig.mimeType = named;
            m_stream->setContentType(named);
        }
    }
    m_stream->writeV2Data(m_recvBuffer);
}

// Adds one fragment to the message it belongs to. Nothing reaches the stream until the assembler
// reports the message complete; a malformed fragment is logged and dropped without a reply, and
// the connection goes on.
void protocol_tess2Source::takeFragment(uint16_t type) {
    const bool debug = sourceDebug();
    const std::string hexType = "type=0x" + tessPackets::tosHex(type);
    if (debug)
        logDebug(m_srcLogString + "Cacheable metadata received " + hexType);
    const std::size_t length = tessPackets::payloadSize(m_recvBuffer);
    const tessPackets::metadataAssembler::result r =
        m_metadataAssembly.add(type, tessPackets::payload(m_recvBuffer), length);
    if (r.outcome == tessPackets::metadataAssembler::result::tooSmall) {
        logError(m_srcLogString + "Badly formed metadata packet " + hexType +
                 " content of packet is too small payloadsize=" + std::to_string(length));
        return;
    }
    if (r.outcome == tessPackets::metadataAssembler::result::badlyFormed) {
        logError(m_srcLogString + "Badly formed metadata packet " + hexType + " id=" + std::to_string(r.id) +
                 " span=" + std::to_string(r.span) + " index=" + std::to_string(r.index));
        return;
    }
    // Warned about once per connection, since a source that keeps leaving messages unfinished
    // would otherwise fill the log.
    if (r.dropped > 0 && !m_assemblyDropLogged) {
        m_assemblyDropLogged = true;
        logWarn(m_srcLogString + "Too many unfinished metadata messages; dropping the oldest.");
    }
    if (debug && r.spanReset) {
        logDebug(m_srcLogString + "Cacheable metadata reset due to span change [" + std::to_string(r.span) + "," +
                 std::to_string(r.oldSpan) + "]");
    }
    if (debug && r.duplicateReset)
        logDebug(m_srcLogString + "Cacheable metadata reset due to duplicate fragment");
    if (r.outcome != tessPackets::metadataAssembler::result::complete)
        return;
    m_stream->addV2XmlMetadata(type, r.message);
    logCompleteMessage(type, r);
    // A complete picture message without content is the request to remove that picture, so the
    // stream's stored copy of the matching kind is cleared.
    if (tessFrame::isAlbumArt(type) && r.message.empty()) {
        m_stream->clearCachedArtwork(tessFrame::isPlayingAlbumArt(type) ? streamData::PLAYING_ART
                                                                        : streamData::STREAM_ART);
    }
}

// Has to run after the message was added to the stream, because the title in the log is read back
// from the stream and not taken from the message. With debugging on, one detailed entry replaces
// the short line.
void protocol_tess2Source::logCompleteMessage(uint16_t type, const tessPackets::metadataAssembler::result &r) const {
    const bool metadata = tessFrame::isCacheableMetadata(type);
    if (sourceDebug()) {
        std::string text = m_srcLogString + "Got complete metadata message type=0x" + tessPackets::tosHex(type) + " [" +
                           std::to_string(r.message.size()) + " bytes]" + " id=" + std::to_string(r.id) +
                           " span=" + std::to_string(r.span);
        if (metadata)
            text += " content=\n" + std::string(r.message.begin(), r.message.end());
        logInfo(text);
        return;
    }
    if (metadata) {
        streamData::streamInfo info;
        streamData::streamExtraInfo extra;
        streamData::getStreamInfo(m_streamID, info, extra);
        logInfo(m_srcLogString + "Title update [" + logSafe::text(info.m_currentSong) + "]");
        return;
    }
    const std::string kind = tessFrame::isPlayingAlbumArt(type) ? "Playing" : "Stream";
    if (r.message.empty()) {
        logInfo(m_srcLogString + kind + " artwork cleared");
        return;
    }
    logInfo(m_srcLogString + kind + " artwork update [mime=" + tessPackets::pictureFormatText(type) + ", " +
            std::to_string(r.message.size()) + " bytes]");
}

// Handles an announcement of the form "name:size". "Intro:20000" begins a transfer of 20000 bytes,
// and "backup:0" clears the backup file at once. A missing colon or an unknown name is refused
// before anything is changed, so a transfer already under way continues; from the size check on,
// the old transfer is given up.
timeSliceResult protocol_tess2Source::startSpecialFile(const std::string &payload, uint16_t type) {
    const state_t next = &protocol_tess2Source::state_StreamDataGet;
    const std::string packet = "Bad tess packet " + std::to_string(type);
    const std::size_t colon = payload.find(':');
    if (colon == std::string::npos) {
        ++m_nakCount;
        logError(m_srcLogString + packet + ". Parse error.");
        return sendMessageAndGo("NAK:Parse Error", type, next);
    }
    const std::string name = stringUtil::toLower(payload.substr(0, colon));
    if (name != "intro" && name != "backup") {
        ++m_nakCount;
        logError(m_srcLogString + packet + " Special file type (" + logSafe::text(name) + ") is not supported");
        return sendMessageAndGo("NAK:Type Error", type, next);
    }
    // Kept wide and checked before use: a negative or huge size must never become a count to receive.
    const long long size = std::strtoll(payload.substr(colon + 1).c_str(), nullptr, 10);
    const uint64_t limit = gConfig.maxspecialfilesize();
    // Kept because the data frames that follow carry no name; takeSpecialFileData and
    // replaceSpecialFile go by this field.
    m_specialFileName = name;
    m_specialFileShare.release(); // a new start ends the unfinished transfer
    if (!specialFileSizeAllowed(size, limit)) {
        // A negative size appears in the log as its unsigned 32-bit value, for example -1 as
        // 4294967295.
        const uint64_t shown = size < 0 ? static_cast<uint32_t>(size) : static_cast<uint64_t>(size);
        return refuseSpecialFileSize(type, shown, "Parse error.");
    }
    // Each announced size is held until its transfer ends, so the sources together stay within one budget.
    const uint64_t budget = unfinishedSpecialFilesLimit(limit);
    if (size > 0 && !m_specialFileShare.take(static_cast<uint64_t>(size), budget))
        return refuseSpecialFileSize(type, static_cast<uint64_t>(size),
                                     "Unfinished special file transfers already hold " +
                                         tessPackets::tosDecimal(specialFileShare::heldInAll()) + " of " +
                                         tessPackets::tosDecimal(budget) + " bytes.");
    // Set only after both checks have passed, so a refused size never opens the way for data
    // frames.
    m_specialFileRemaining = static_cast<uint64_t>(size);
    // Swapping with an empty vector gives the memory back, whereas clear() would keep the capacity
    // of the earlier transfer.
    std::vector<uint8_t>().swap(m_specialFileData);
    if (size > 0) {
        logInfo(m_srcLogString + "Beginning " + name + " file transfer of size " + std::to_string(size) + " bytes.");
    } else {
        // An empty file has no data frames to wait for, so the stream's copy is replaced right
        // here. With nothing remaining, data frames that still follow are ignored.
        logInfo(m_srcLogString + "Clearing " + name + " file.");
        replaceSpecialFile(std::vector<uint8_t>());
    }
    return sendMessageAndGo("ACK", type, next);
}

// Also drops what an earlier transfer had gathered. The file name has already been overwritten by
// then, so going on would store the old bytes under the new name. The share was released by the
// caller.
timeSliceResult protocol_tess2Source::refuseSpecialFileSize(uint16_t type, uint64_t size, const std::string &why) {
    ++m_nakCount;
    logError(m_srcLogString + "Bad special file size " + tessPackets::tosDecimal(size) + ". " + why);
    m_specialFileRemaining = 0;
    std::vector<uint8_t>().swap(m_specialFileData);
    return sendMessageAndGo("NAK:Size Error", type, &protocol_tess2Source::state_StreamDataGet);
}

// Collects the bytes of the announced file. Frames that arrive when nothing is expected, after a
// refusal or past the end of a transfer, are passed over silently.
void protocol_tess2Source::takeSpecialFileData() {
    if (m_specialFileRemaining == 0)
        return;
    std::size_t length = tessPackets::payloadSize(m_recvBuffer);
    // Bytes beyond the announced size are cut off: with 100 remaining, a frame of 150 adds its
    // first 100 and completes the file. This also keeps the subtraction below from wrapping.
    if (length > m_specialFileRemaining) {
        logWarn(m_srcLogString + "Received too many bytes during special file transfer for " + m_specialFileName +
                ". Data will be truncated");
        length = static_cast<std::size_t>(m_specialFileRemaining);
    }
    const uint8_t *data = tessPackets::payload(m_recvBuffer);
    // The vector grows with what has really arrived; the announced size is not allocated in
    // advance.
    m_specialFileData.insert(m_specialFileData.end(), data, data + length);
    m_specialFileRemaining -= length;
    if (m_specialFileRemaining > 0)
        return;
    // Only a whole file replaces the stream's copy.
    replaceSpecialFile(m_specialFileData);
    // The memory is freed before the share is given back, so the common budget covers the bytes
    // for as long as they are held here.
    std::vector<uint8_t>().swap(m_specialFileData);
    m_specialFileShare.release();
    logInfo(m_srcLogString + capitalised(m_specialFileName) + " file transfer complete.");
}

// Hands the bytes over together with the stream's own payload size and data type, asked for at
// this moment. Any name other than "intro" means the backup file here, which holds because
// startSpecialFile lets only these two through. An empty vector clears the file.
void protocol_tess2Source::replaceSpecialFile(const std::vector<uint8_t> &bytes) {
    std::size_t maxPayload = 0;
    uint16_t dataType = 0;
    m_stream->framingSettings(maxPayload, dataType);
    specialFile &file = m_specialFileName == "intro" ? m_stream->introFile() : m_stream->backupFile();
    file.replaceData(bytes, maxPayload, dataType);
}
