#pragma once
// One "/admin.cgi" request: the intake settles the stream, checks the credentials and runs the requested mode in
// one step; the answer then leaves through sendBuffer and the send states; a title update runs in states of its
// own, which apply it through titleUpdate. One answer per request, then the connection is closed.
// Ownership: created by the HTTP front door, which hands over the socket; owned by its runner, which deletes it when
// a step reports done or throws. The destructor closes the socket.
// Thread-safety: lives on one network thread and takes no lock of its own; shared state is reached through its
// owners' operations.

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>

#include "admin/adminAuth.h"
#include "admin/backgroundTask.h"
#include "admin/titleUpdate.h"
#include "listener/httpRequestInfo.h"
#include "net/refusalMemory.h"
#include "net/runnable.h"
#include "net/socketIO.h"

struct logTransfer;

class protocol_admincgi : public runnable {
public:
    using streamID_t = adminAuth::streamID_t;

    protocol_admincgi(socketHandle socket, const std::string &clientAddress, const std::string &clientHost,
                      int clientPort, const httpRequestInfo &request);
    ~protocol_admincgi() override;

    timeSliceResult timeSlice() override;
    std::string name() const override { return "protocol_admincgi"; }

    // Queues a complete answer (counted as administration traffic), then sends it and closes; the last call within
    // a step wins. The caller returns the result.
    timeSliceResult sendBuffer(const std::string &answer);

    // For tests.
    const std::string &logPrefix() const { return m_logPrefix; }

private:
    typedef timeSliceResult (protocol_admincgi::*stateFn)();

    // Intake and dispatch (protocol_admincgi.cpp).
    timeSliceResult state_Initial();
    timeSliceResult dispatch(adminAuth::row r, const adminAuth::streamChoice &stream);
    // The 401 of a request whose credentials did not pass: a failed login waits like the other refusals of its
    // address and is logged once, then counted; a request without credentials is answered at once.
    timeSliceResult refuseLogin(const std::string &mode, bool credentialsGiven);
    // A refusal of this client's login, counted under reason.
    refusalMemory::refusal loginRefusal(const char *reason) const;
    timeSliceResult state_HoldRefusal();
    timeSliceResult startTitleUpdate(streamID_t sid);
    timeSliceResult refererCheck(const std::string &target);
    timeSliceResult redirect(const std::string &target);
    timeSliceResult notBuiltYet();
    std::string query(const std::string &key) const;
    std::string header(const std::string &key) const;

    // Pages (admin/pages/): each builds its page whole and hands it to sendBuffer.
    timeSliceResult sendSummaryPage(int refreshSeconds);
    timeSliceResult sendStreamPage(streamID_t sid, int refresh);
    timeSliceResult sendSourcesPage(const std::string &hostName);
    timeSliceResult sendBanListPage(streamID_t sid);
    timeSliceResult sendReservedListPage(streamID_t sid);
    timeSliceResult sendSongHistoryPage(streamID_t sid);

    // Output.
    // Queues text (counted as administration traffic) and sends it; then the state becomes next.
    timeSliceResult queueOutput(const std::string &text, stateFn next);
    timeSliceResult state_Send();
    timeSliceResult state_SendChunkEnd();
    timeSliceResult state_Close();

    // Work on a background task (reloads, list edits), answered with the redirect it returns (fallback when it
    // cannot run or takes too long).
    timeSliceResult runInBackground(std::function<std::string()> work, const std::string &fallback);
    timeSliceResult state_WaitTask();
    timeSliceResult startConfigReload(bool force);
    timeSliceResult startReservedListReload();
    timeSliceResult editList(adminAuth::row r, streamID_t sid);
    timeSliceResult registerKey(const adminAuth::streamChoice &stream);
    // Feeds and artwork (protocol_admincgiFeeds.cpp).
    timeSliceResult sendStatsXML(streamID_t sid, int page, bool ipOnly);
    timeSliceResult sendStatsJSON(streamID_t sid, int page, bool ipOnly, const std::string &callback);
    timeSliceResult sendYPStatusXML();
    timeSliceResult sendYPStatusJSON(const std::string &callback);
    timeSliceResult sendBandwidthXML();
    timeSliceResult sendBandwidthJSON(const std::string &callback);
    timeSliceResult sendArtwork(streamID_t sid, bool playing);
    timeSliceResult sendBandwidthPage(streamID_t sid, int refresh);

    // Log viewer and download (protocol_admincgiLog.cpp).
    timeSliceResult sendLogPage(streamID_t sid, bool tail, bool save, bool serverLevel);
    timeSliceResult state_SendLogHeader();
    timeSliceResult state_SendLogChunk();
    timeSliceResult state_SendLogFooter();
    timeSliceResult logWait();
    bool logClientStillThere();

    // Title updates.
    timeSliceResult state_UpdateTitle();
    timeSliceResult state_UpdateXMLTitle();
    timeSliceResult titleAnswer(titleUpdate::outcome result);

    socketHandle m_socket;
    std::string m_clientAddress;
    std::string m_clientHost;
    int m_clientPort;
    std::string m_logPrefix;
    httpRequestInfo m_request;
    std::string m_referer; // shortened to its "admin.cgi..." tail
    time_t m_startTime = 0;
    stateFn m_state;
    stateFn m_nextState = nullptr;
    const char *m_sendCursor = nullptr;
    int m_sendRemaining = 0;
    std::string m_outBuffer;
    streamID_t m_titleSid = 1;
    std::string m_titleSong;
    std::string m_titleUrl;
    std::string m_titleDJ;
    std::shared_ptr<const backgroundTask> m_task;
    std::string m_taskFallback;
    time_t m_taskStart = 0;
    std::unique_ptr<logTransfer> m_log; // while a log page or download runs
    heldAnswer m_hold;                  // of a failed login
};
