#pragma once
// The HTTP front door: reads the rest of one request (header lines and, for POST, one body line) from a connection
// the first-request reader classified, then dispatches it (protocol_HTTPStyleDispatch.cpp): answers it itself, or hands
// the socket and the parsed request to a listener or the administration. One request per connection, no keep-alive.
// Ownership: owns the socket until it answers (then closes it) or hands it over (then holds nothing).
// Thread-safety: runs on its runner thread only; takes no lock of its own.

#include <chrono>
#include <cstddef>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "listener/httpRequestInfo.h"
#include "listener/requestDispatch.h"
#include "net/hostResolver.h"
#include "net/refusalMemory.h"
#include "net/runnable.h"
#include "net/socketIO.h"

class protocol_HTTPStyle : public runnable {
public:
    // requestLine: the first line, trimmed; post: it began with "POST"; headDeadline: the whole request by then,
    // set at the accept (headDeadlineFromNow() there).
    protocol_HTTPStyle(socketHandle socket, const std::string &hostName, const std::string &address, int port,
                       const std::string &requestLine, unsigned acceptFlags, bool post, time_t headDeadline);
    ~protocol_HTTPStyle() override;

    timeSliceResult timeSlice() override;
    std::string name() const override { return "protocol_HTTPStyle"; }

    // The one way an answer leaves: queues the whole text (counted as public page traffic), then sends it and
    // closes. The caller returns the result at once.
    timeSliceResult sendMessageAndClose(const std::string &text);

    // Whether this client may have stream sid (ban and reserved lists; addressOverride replaces the peer address
    // for the list lookups when not empty). With log set a refusal is noted (its line logged unless it is one of a
    // loop from the same peer); a caller that also wants the one-second pause before refusing returns
    // refuseAfterPause().
    bool isClientAllowed(std::size_t sid, const std::string &addressOverride, bool log);
    // Answers 403 once the refusal isClientAllowed noted is due, a second later, without holding up the network
    // thread (the pause slows down reconnect loops).
    timeSliceResult refuseAfterPause();

    // Whether the request may see hidden statistics of sid: the "pass" parameter matches a password of the stream
    // (kind 0: source or admin password, kind 1: admin only) and hide is set. adminAuthorised is set (never cleared)
    // when the Authorization header carries the administrator's Basic credential; passOk when "pass" matched.
    bool isAuthorisedForStats(std::size_t sid, int kind, bool &adminAuthorised, bool hide, bool &passOk) const;

    // The host a playlist names for a stream (public flag, the directory's public address, the request's host).
    std::string getPlaylistHost(bool streamPublic, const std::string &directoryAddress,
                                const std::string &requestHost) const;

    // For tests and later page generators.
    const httpRequestInfo &request() const { return m_request; }
    const requestDispatch::streamSelection &selection() const { return m_selection; }
    const std::string &userAgent() const { return m_userAgent; }
    const std::string &host() const { return m_host; }
    const std::string &logPrefix() const { return m_logPrefix; }

private:
    typedef timeSliceResult (protocol_HTTPStyle::*stateFn)();

    // Reading (protocol_HTTPStyle.cpp).
    timeSliceResult state_Initial();
    timeSliceResult state_GetLine();
    timeSliceResult state_GetHeaders();
    timeSliceResult state_Send();
    timeSliceResult state_Close();
    timeSliceResult state_HoldAnswer();
    // A refusal of the peer: true when its line (at level; nullptr for none) is to be logged now. Its answer is due
    // at m_hold: now, or a second later for a peer answered within the last second or with alwaysHold.
    bool noteRefusal(const std::string &prefix, const std::string &reason, refusalMemory::lineMaker level,
                     bool alwaysHold);
    // Sends the text once m_hold is due.
    timeSliceResult holdThenSend(const std::string &text);
    timeSliceResult nextLine();
    timeSliceResult dispatch();
    bool bodyComplete() const;
    void storeHeaderLine(const std::string &line);
    void checkHeaderLineCount() const;
    bool debug() const;

    // Dispatching (protocol_HTTPStyleDispatch.cpp).
    timeSliceResult state_DetermineAction();
    void logHeaders();
    void selectStream();
    bool isUnwantedAgent();
    timeSliceResult runRoute(requestDispatch::route r);
    timeSliceResult statusPage();
    timeSliceResult songHistory();
    timeSliceResult gatedPage(requestDispatch::route r, requestDispatch::gate g, int kind, bool needsSid);
    timeSliceResult summaryLine();
    timeSliceResult streamRequest();
    timeSliceResult handOverToListener(std::size_t sid);
    timeSliceResult handOverToAdministration();
    timeSliceResult redirect(const std::string &target);
    timeSliceResult closeWithoutAnswer();
    std::string hideSetting() const;

    // Pages, feeds, playlists, resources and setup mode (protocol_HTTPStylePages.cpp): each builds its whole answer
    // through the generators of listener/pages/ and sends it.
    timeSliceResult sendGatedPage(requestDispatch::route r, bool passOk);
    // The statistics feeds; with namelookups on and the password given, the direct sources' names are looked up
    // first (off this thread), waiting at most a moment for them.
    timeSliceResult sendStatsFeed(requestDispatch::route r, bool passOk);
    timeSliceResult state_WaitForSourceNames();
    timeSliceResult answerStatsFeed();
    timeSliceResult sendResource(requestDispatch::route r);
    timeSliceResult sendPlaylist(requestDispatch::route r);
    timeSliceResult sendSetupPage(requestDispatch::route r);
    timeSliceResult sendStreamNotAvailable(std::size_t sid, bool noSid, bool statsRequest);
    timeSliceResult sendStreamStatusPage(std::size_t sid);
    timeSliceResult sendServerSummaryPage(bool forced);
    timeSliceResult sendPlayedHTML(std::size_t sid);
    timeSliceResult sendPlayedXML(std::size_t sid, bool authorised);
    timeSliceResult sendPlayedJSON(std::size_t sid, bool authorised, const std::string &callback);
    timeSliceResult redirectToStreamUrl(std::size_t sid);
    bool setupRequestAllowed() const;
    bool jsonWanted() const;
    bool refusalNamesHost() const;
    // "Host " or "IP ", as the refusal lines name the peer.
    std::string refusalSubject() const;
    std::string refusalPrefix(std::size_t sid) const;
    std::string refusalText(std::size_t sid, const std::string &what) const;
    requestDispatch::statsSecrets secretsFor(std::size_t sid) const;

    socketHandle m_socket;
    std::string m_hostName;
    std::string m_address;
    int m_port;
    std::string m_logPrefix;
    std::string m_requestLine;
    int m_postState; // 0 GET; POST: 1 header lines, 2 the body line
    unsigned m_acceptFlags;
    httpRequestInfo m_request;
    std::string m_userAgent; // lower-cased
    std::string m_host;      // the "host" header without its port
    const char *m_outPos = nullptr;
    int m_outRemaining = 0;
    std::string m_outText;
    std::string m_lastKey;
    std::string m_line;
    time_t m_lastActivity;
    time_t m_headDeadline;            // the whole request (head and POST body line) by then, from the accept
    unsigned m_continuationLines = 0; // header lines that continued the previous key
    requestDispatch::streamSelection m_selection;
    heldAnswer m_hold;
    std::string m_heldText;
    // A statistics feed waiting for the names of its sources.
    std::vector<std::pair<std::string, std::shared_ptr<const hostResolver::answer>>> m_sourceLookups;
    std::chrono::steady_clock::time_point m_lookupUntil{};
    requestDispatch::route m_feedRoute = requestDispatch::route::stats;
    bool m_feedPassOk = false;
    stateFn m_state;
    stateFn m_nextState;
};
