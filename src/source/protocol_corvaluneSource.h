#pragma once
// The v1 source engine: serves one encoder that sends a password line, gets a short text reply, sends "icy-"
// header lines up to an empty line, and then raw audio until it leaves. The audio goes into the stream's rings
// through the stream registry; titles never travel on this connection.
// Ownership: owns the socket (closed by the destructor) and, once the stream exists, the stream's source
// reference (given back as lost by the destructor or by the backup hand-off).
// Thread-safety: lives on one runner thread; holds no lock across steps. The stream's kill flag is read through
// the stream's own accessor, which takes its lock.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <string>

#include "config/streamConfig.h"
#include "net/runnable.h"
#include "net/socketIO.h"
#include "source/endedSourceWait.h"
#include "source/sourceRefusal.h"
#include "util/urlUtils.h"

class streamData;

// The checks of the v1 source login and headers, without the connection, so they can be judged on their own.
namespace corvaluneSourceRules {

using headerMap = std::map<std::string, std::string>;

// The stream a connection accepted on listeningPort feeds: the first configured stream (ascending id) whose own
// legacy port is that port, else 1; but 0 (none) on a stream's own port (streamsOwnPort) that no stream claims any
// longer, as after a reload removed its stream.
std::size_t streamIdForPort(const streamConfigMap &configs, int listeningPort, bool streamsOwnPort);

// The verdict on a password line. An empty expected password refuses every line.
struct passwordVerdict {
    bool accepted = false;
    bool emptyLine = false; // refused because the line was empty
    std::string userName;   // the text before the first ":", when the line was split there
};
passwordVerdict checkPassword(const std::string &line, const std::string &expected);

// The ERROR text (after the log prefix) of a refused password.
std::string deniedText(const passwordVerdict &verdict);

// One header line, as read (line ending included).
struct headerLine {
    enum outcome { stored, endOfHeaders, refused };
    outcome result = refused;
    std::string key;      // lower-cased
    std::string value;    // with the defaults of empty values applied
    std::string stripped; // the line without white space at both ends, for the refusal text
};
// titleFormatSet / urlFormatSet: the titleformat / urlformat options are not empty, so an empty icy-name /
// icy-url is accepted.
headerLine parseHeaderLine(const std::string &line, bool titleFormatSet, bool urlFormatSet);

// format with its first "%s" replaced by value, or format itself when it holds none.
std::string applyFormat(const std::string &format, const std::string &value);

// "icy-br" (kbit/s) times 1000; missing or not a number counts as 0.
long long detectedBitrate(const headerMap &headers);

} // namespace corvaluneSourceRules

class protocol_corvaluneSource : public runnable {
public:
    // Takes over the socket; passwordLine is the first line with white space removed at both ends. streamsOwnPort:
    // listeningPort was opened for a stream's own legacy port; with no stream claiming it the encoder is refused.
    protocol_corvaluneSource(socketHandle socket, const std::string &hostName, const std::string &address, int port,
                             int listeningPort, const std::string &passwordLine, bool streamsOwnPort = false);
    ~protocol_corvaluneSource() override;

    timeSliceResult timeSlice() override;
    std::string name() const override { return "protocol_corvaluneSource"; }

    // 0 when the encoder came to a stream's own port that no stream claims.
    std::size_t streamId() const { return m_streamID; }

private:
    typedef timeSliceResult (protocol_corvaluneSource::*state_t)();

    timeSliceResult state_ConfirmPassword();
    timeSliceResult state_SendBuffer();
    timeSliceResult state_GetIcyHeaders();
    timeSliceResult state_GetLine();
    timeSliceResult state_AnalyzeIcyHeaders();
    timeSliceResult state_AttachToStream();
    timeSliceResult state_GetStreamData();
    timeSliceResult state_HoldAnswer();
    timeSliceResult state_CloseConnection();

    void logState(const char *stateName) const;
    // The line and the close for an encoder on a stream's own port that no stream claims.
    void refusePortOfRemovedStream(int listeningPort);
    // The connection's start and a refused login: INFO and ERROR, but DEBUG only (with the switch) for a probe.
    void logLoginLine(const std::string &text, bool error) const;
    // The start line, with the trace of the password step it comes with.
    void logStart() const;
    // Queues one of the fixed replies and the step that follows its sending.
    timeSliceResult queueReply(const char *text, std::size_t length, state_t next);
    // A refusal at the password step: reason names it in the address's count lines.
    timeSliceResult refuseLogin(const char *reason, const std::string &errorText, const char *reply,
                                std::size_t length);
    // A second source for a stream that has a live one.
    timeSliceResult refuseSecondSource();
    // After a refusal was noted: once the hold is over the step `answer` runs, or, when the refusal gets no answer,
    // the connection closes.
    timeSliceResult holdAnswer(state_t answer);
    // Sets m_endHandled and throws the prefixed text.
    [[noreturn]] void rejectSource(const std::string &text);
    // The empty line: formats, then the stream.
    timeSliceResult finishHeaders();
    // What attaching needs, judged once before any wait: the stream's record and URL, the refusals by configuration.
    void prepareAttach();
    void applyFormats();
    void checkBitrate();
    // Clean close of the encoder: when the stream has a backup URL, give the stream up and ask for a backup.
    void handOffToBackup();
    // The wait of an encoder that writes small pieces: until the runner's look, or its end.
    timeSliceResult untilNextReadLook() const;
    // Throws the connection text, filled only with corvalunesourcedebug on.
    [[noreturn]] void failStreamData(bool debug, const std::string &text) const;
    bool streamKilled() const;

    socketHandle m_socket;
    std::string m_srcHostName;
    std::string m_srcAddress;
    int m_srcPort;
    std::string m_srcLogString;
    std::string m_passwordLine;
    bool m_probe; // the first line was an encoder's probe, not a password
    uint32_t m_streamID;
    std::string m_userName;
    const char *m_outBuffer = nullptr;
    int m_outBufferSize = 0;
    std::string m_lineBuffer;
    time_t m_lastActivity;
    time_t m_headDeadline = 0; // the whole header block by then, from the "OK2" reply
    endedSourceWait m_attachWait;
    sourceRefusal m_refusal;
    state_t m_heldState = nullptr;              // the step that answers a held refusal
    configRecords::streamConfig m_streamConfig; // the stream's record as the headers ended
    urlUtils::url m_streamUrl;
    corvaluneSourceRules::headerMap m_headers;
    streamData *m_stream = nullptr;
    state_t m_state;
    state_t m_nextState;
    bool m_endHandled = false;
};
