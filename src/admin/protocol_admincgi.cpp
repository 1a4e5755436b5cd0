/*
 * Answers one administration request as a small state machine: the runner calls timeSlice, which
 * runs the state held in m_state. The first step settles the stream, judges the credentials, turns
 * the mode into a row and dispatches it. Handlers either build their answer at once, or park their
 * input in members and switch state, as title updates and background tasks do. Answers made here
 * go through queueOutput, which fills the buffer, cursor and start time that state_Send uses
 * across slices. Refused logins take a detour through state_HoldRefusal before they are answered
 * or closed.
 */
#include "admin/protocol_admincgi.h"

#include <utility>

#include "admin/adminResponse.h"
#include "admin/inlineModes.h"
#include "admin/listActions.h"
#include "admin/logViewer.h"
#include "admin/pages/authhashPage.h"
#include "admin/reload.h"
#include "admin/titleUpdate.h"
#include "config/responseTexts.h"
#include "listener/requestDispatch.h"
#include "net/bandwidth.h"
#include "runtime/logger.h"
#include "stream/stats.h"
#include "stream/streamData.h"
#include "stream/streamInfo.h"
#include "util/globalUtils.h"
#include "util/logSafeText.h"
#include "util/stringUtil.h"

using adminAuth::row;

namespace {

void logWarn(const std::string &text) { BRQ_logger::logger::log(BRQ_logger::makeWarnMessage(text)); }

const char kFailedLogin[] = "Failed administration login";
// Given as the reason when a login is dropped before its password is looked at, so it can be told
// apart from a wrong password.
const char kUnjudgedLogin[] = "Administration login not judged: failed logins waiting";
// Answers of one address's failed logins that may wait at once.
constexpr unsigned kHeldLoginAnswers = 3;

// The shortened referer: from its last "admin.cgi" on, else as sent.
std::string shortReferer(const std::string &referer) {
    // Cuts off scheme, host and leading slash, so "/admin.cgi?sid=1&mode=viewban" becomes
    // "admin.cgi?sid=1&mode=viewban", the form refererCheck compares with.
    const std::size_t at = referer.rfind("admin.cgi");
    return at == std::string::npos ? referer : referer.substr(at);
}

// The Host header before its first ":".
std::string hostBeforePort(const std::string &host) { return host.substr(0, host.find(':')); }

} // namespace

// Copies the request, so later slices do not depend on the caller's object. Nothing is read or
// sent until the first timeSlice.
protocol_admincgi::protocol_admincgi(socketHandle socket, const std::string &clientAddress,
                                     const std::string &clientHost, int clientPort, const httpRequestInfo &request)
    : m_socket(std::move(socket)), m_clientAddress(clientAddress), m_clientHost(clientHost), m_clientPort(clientPort),
      m_logPrefix(dstLogString(clientAddress, clientPort)), m_request(request),
      m_state(&protocol_admincgi::state_Initial) {}

// Defined here because the header only forward-declares logTransfer, and destroying the unique_ptr
// m_log needs the complete type.
protocol_admincgi::~protocol_admincgi() = default;

// A state moves the request on by setting m_state before it returns; one that leaves it unchanged
// is run again on the next slice.
timeSliceResult protocol_admincgi::timeSlice() { return (this->*m_state)(); }

// A missing parameter and an empty one both give "", so the checks below cannot tell them apart.
std::string protocol_admincgi::query(const std::string &key) const { return mapGet(m_request.queryParams, key, ""); }

std::string protocol_admincgi::header(const std::string &key) const { return mapGet(m_request.headers, key, ""); }

// The stream has to be settled before the login is judged, because the credentials are compared
// with the secrets of that stream.
timeSliceResult protocol_admincgi::state_Initial() {
    m_startTime = ::time(nullptr);
    const std::string pass = query("pass");
    const std::string authorization = header("authorization");
    m_referer = shortReferer(header("referer"));
    const std::string mode = query("mode");

    adminAuth::streamID_t spId = 0;
    // Without a path parameter spId stays 0, and resolveStream decides from the sid parameter and
    // the active streams.
    const std::string sp = adminAuth::spPath(m_request.queryParams);
    if (!sp.empty()) {
        bool noSlash = false;
        spId = streamData::getStreamIdFromPath(sp, noSlash);
    }
    int lastActiveId = 0;
    const int activeCount = streamData::totalActiveStreams(lastActiveId);
    const adminAuth::streamChoice stream =
        adminAuth::resolveStream(adminAuth::sidParameter(m_request.queryParams), spId, activeCount, lastActiveId);

    // The second argument is the parameter named after the mode itself: for
    // mode=viewlog&viewlog=tail, query(mode) is "tail".
    const row r = adminAuth::selectRow(mode, query(mode), m_request.method);
    // Judged only while the address has few failures waiting: past them the login is closed unjudged.
    if (adminAuth::credentialsGiven(pass, authorization) && m_hold.dropIfBusy(loginRefusal(kUnjudgedLogin))) {
        // The state is set for the later slices, and the direct call gives the runner its first
        // wait within this one.
        m_state = &protocol_admincgi::state_HoldRefusal;
        return state_HoldRefusal();
    }
    if (!adminAuth::authenticate(pass, authorization, adminAuth::secretsFor(stream.sid), r, stream.noStream)) {
        return refuseLogin(mode, adminAuth::credentialsGiven(pass, authorization));
    }
    // Browsers attach a remembered Authorization header by themselves, even to requests another
    // site triggers, so state-changing modes are checked for their origin. A password in the query
    // has to be put there by the sender, so such requests skip the check. It runs after
    // authentication, so refused logins never reach it.
    if (pass.empty() && adminAuth::changesState(r, query(mode)) && adminAuth::isCrossSite(m_request.headers)) {
        logWarn("[ADMINCGI] Cross-site request for mode `" + logSafe::text(mode) + "' from " + m_clientAddress +
                " refused");
        return sendBuffer(requestDispatch::forbiddenResponse);
    }
    return dispatch(r, stream);
}

// Guessing passwords at network speed is slowed to about one answer a second per address: a failure within a second
// of the address's last one waits a second, and beyond a few waiting answers of one address a connection is closed
// unanswered, however many it opens at once. The password tried is never logged. Only failures wait, so an
// operator who mistyped once is let in at once with the right password.
timeSliceResult protocol_admincgi::refuseLogin(const std::string &mode, bool credentialsGiven) {
    // Browsers commonly send a first request without credentials and log in after the 401, so this
    // case is not noted as a failure and does not use up a waiting place.
    if (!credentialsGiven) {
        return sendBuffer(adminResponse::unauthorizedAnswer());
    }
    const refusalMemory::refusal failure = loginRefusal(kFailedLogin);
    // note also decides whether this failure gets a log line. The mode is client text and goes
    // through logSafe before it is written.
    if (m_hold.note(failure)) {
        logWarn(failure.logPrefix + kFailedLogin + " for mode `" + logSafe::text(mode) + "'");
    }
    m_state = &protocol_admincgi::state_HoldRefusal;
    return state_HoldRefusal();
}

// Builds the record for both failed and unjudged logins, so the two share address, log prefix and
// limit and differ only in reason. Callers pass constants that live as long as the program, so a
// kept pointer stays valid.
refusalMemory::refusal protocol_admincgi::loginRefusal(const char *reason) const {
    return {m_clientAddress,
            "[ADMINCGI " + logSafe::text(m_clientAddress) + "] ",
            &BRQ_logger::makeWarnMessage,
            false,
            reason,
            kHeldLoginAnswers};
}

// A timed wait on no socket; the wait is the server's, not the client's silence, so the inactivity limit starts
// once the answer is due.
timeSliceResult protocol_admincgi::state_HoldRefusal() {
    timeSliceResult wait;
    // Until the answer is due the state stays as it is, and each slice comes back here with a new
    // wait.
    if (!m_hold.ready(wait, m_startTime)) {
        return wait;
    }
    // A dropped failure is closed as late as a held one is answered, so that reconnecting at once gains nothing.
    if (m_hold.dropped) {
        return timeSliceResult::finished();
    }
    return sendBuffer(adminResponse::unauthorizedAnswer());
}

// Works in three stages whose order matters: incomplete forms, then the rule that stream rows need
// a stream, then the mode itself. An incomplete ban form without a stream is therefore answered by
// refererCheck, not by the redirect to the index page.
timeSliceResult protocol_admincgi::dispatch(row r, const adminAuth::streamChoice &stream) {
    const std::string n = std::to_string(stream.sid);
    const std::string banListPage = "admin.cgi?sid=" + n + "&mode=viewban";
    const std::string reservedListPage = "admin.cgi?sid=" + n + "&mode=viewrip";
    // Incomplete ban and reserve forms are answered before the stream rule applies.
    switch (r) {
    case row::banip:
        // All four address parts and the mask are required; with ip4 empty, for instance, nothing
        // is banned and the request goes to refererCheck.
        for (const char *key : {"ip1", "ip2", "ip3", "ip4", "banmsk"}) {
            if (query(key).empty()) {
                return refererCheck(banListPage);
            }
        }
        break;
    case row::unbandst:
        if (query("bandst").empty() || query("banmsk").empty()) {
            return refererCheck(banListPage);
        }
        break;
    case row::ripip: {
        // Either a complete dotted address or a host name will do. With ip4 empty and a host given
        // the form passes, and editList then uses the host.
        const bool address =
            !query("ip1").empty() && !query("ip2").empty() && !query("ip3").empty() && !query("ip4").empty();
        if (!address && query("host").empty()) {
            return refererCheck(reservedListPage);
        }
        break;
    }
    case row::unripdst:
        if (query("ripdst").empty()) {
            return refererCheck(reservedListPage);
        }
        break;
    default:
        break;
    }
    if (adminAuth::isStreamRow(r) && stream.noStream) {
        return redirect("/index.html");
    }

    switch (r) {
    case row::updinfo:
        return startTitleUpdate(stream.sid);
    case row::resetxml:
        stats::resetPeak(stream.sid);
        return redirect("/admin.cgi?sid=" + n);
    case row::reservelist:
        return startReservedListReload();
    case row::reload:
        return startConfigReload(mapGetInt(m_request.queryParams, "force", 0) != 0);
    case row::viewlog:
        // Without a stream the log asked for is the server's, which needs the server parameter and
        // a further check of the credentials. With a stream the && stops at its first operand and
        // neither is evaluated.
        if (stream.noStream &&
            !(mapGetBool(m_request.queryParams, "server", false) &&
              adminAuth::serverLogAllowed(query("pass"), header("authorization"), adminAuth::secretsFor(stream.sid)))) {
            return redirect("/index.html");
        }
        // A viewlog value other than "tail" or "save" leaves both flags false.
        return sendLogPage(stream.sid, query("viewlog") == "tail", query("viewlog") == "save", stream.noStream);
    case row::registerKey:
        return registerKey(stream);
    case row::kicksrc:
        // The listActions and inlineModes calls wrapped in redirect do their work within this step
        // and return the target. Edits that may resolve names go through editList instead, so they
        // do not hold up the network thread.
        return redirect(listActions::kickSource(stream.sid, m_referer));
    case row::kickdst:
        return redirect(listActions::kickListeners(stream.sid, m_referer, query("kickdst")));
    case row::bandst:
    case row::banip:
    case row::unbandst:
    case row::ripip:
    case row::unripdst:
    case row::ripdst:
        return editList(r, stream.sid);
    case row::viewban:
        return sendBanListPage(stream.sid);
    case row::viewrip:
        return sendReservedListPage(stream.sid);
    case row::history:
        return sendSongHistoryPage(stream.sid);
    case row::viewxml:
        return sendStatsXML(stream.sid, mapGetInt(m_request.queryParams, "page", 0),
                            mapGetInt(m_request.queryParams, "iponly", 0) != 0);
    case row::viewjson:
        return sendStatsJSON(stream.sid, mapGetInt(m_request.queryParams, "page", 0),
                             mapGetInt(m_request.queryParams, "iponly", 0) != 0, query("callback"));
    case row::art:
        return sendArtwork(stream.sid, query("art") == "playing");
    case row::clearcache:
        return redirect(inlineModes::clearCache());
    case row::rotate:
        return redirect(inlineModes::rotate(query("files")));
    case row::startrelay:
        return redirect(inlineModes::startRelay(stream.sid, m_referer));
    case row::manualauthhash:
        return sendBuffer(inlineModes::storeTypedKey(stream.sid, query("authhash"), m_request.gzipAccepted()));
    case row::authhashRequest:
        return sendBuffer(inlineModes::forwardKeyRequest(stream.sid, query("mode") == "updateauthhash", query("tempid"),
                                                         m_request.postBody));
    case row::processing:
        return sendBuffer(inlineModes::keyRequestOutcome(stream.sid, query("tempid"), m_request.gzipAccepted()));
    case row::bandwidth:
        if (query("type") == "json") {
            return sendBandwidthJSON(query("callback"));
        }
        if (query("type") == "xml") {
            return sendBandwidthXML();
        }
        return sendBandwidthPage(stream.sid, mapGetInt(m_request.queryParams, "refresh", 0));
    case row::ypstatus:
        // XML is the default here: any type other than "json" gets it, including a missing one.
        return query("type") == "json" ? sendYPStatusJSON(query("callback")) : sendYPStatusXML();
    case row::sources:
        return sendSourcesPage(hostBeforePort(header("host")));
    case row::page: {
        // The refresh=1 in the targets of startConfigReload is read here. On the summary it
        // becomes 5 seconds, while 0 asks for the full page.
        const bool refresh = mapGetBool(m_request.queryParams, "refresh", false);
        if (stream.noStream) {
            return sendSummaryPage(refresh ? 5 : 0);
        }
        return sendStreamPage(stream.sid, refresh ? 1 : 0);
    }
    }
    // Reached by a row that has no case above; it is answered as not found.
    return notBuiltYet();
}

// State functions take no arguments, so the title fields are parked in members for the next slice.
// The normalised song alone decides between the two states, and the XML one does not use the url
// and dj fields.
timeSliceResult protocol_admincgi::startTitleUpdate(streamID_t sid) {
    m_titleSid = sid;
    m_titleSong = titleUpdate::normalise(query("song"));
    m_titleUrl = titleUpdate::normalise(query("url"));
    m_titleDJ = titleUpdate::normalise(query("dj"));
    m_state = titleUpdate::isXmlTitle(m_titleSong) ? &protocol_admincgi::state_UpdateXMLTitle
                                                   : &protocol_admincgi::state_UpdateTitle;
    return timeSliceResult::again();
}

// The match is exact, including parameter order: "admin.cgi?sid=1&mode=viewban" is sent back to
// its list, while "admin.cgi?mode=viewban&sid=1" gets the invalid resource answer.
timeSliceResult protocol_admincgi::refererCheck(const std::string &target) {
    if (m_referer == target) {
        return redirect("/" + target);
    }
    return sendBuffer(adminResponse::invalidResourceAnswer());
}

timeSliceResult protocol_admincgi::redirect(const std::string &target) {
    return sendBuffer(httpRedirect(target, m_request.gzipAccepted() ? 1 : 0));
}

timeSliceResult protocol_admincgi::notBuiltYet() { return sendBuffer(responseTexts::notFoundResponse); }

// ---- Output.

timeSliceResult protocol_admincgi::sendBuffer(const std::string &answer) {
    return queueOutput(answer, &protocol_admincgi::state_Close);
}

timeSliceResult protocol_admincgi::queueOutput(const std::string &text, stateFn next) {
    m_outBuffer = text;
    // The cursor points into m_outBuffer, so the buffer must stay unchanged until state_Send has
    // finished with it.
    m_sendCursor = m_outBuffer.data();
    m_sendRemaining = static_cast<int>(m_outBuffer.size());
    // Traffic is counted when the text is queued, so the full size counts even if the client
    // leaves halfway.
    bandwidth::add(bandwidth::privatePages, m_outBuffer.size());
    // The inactivity limit counts from here: a log viewer may have waited long for the file to grow.
    m_startTime = ::time(nullptr);
    m_state = &protocol_admincgi::state_Send;
    m_nextState = next;
    timeSliceResult result;
    result.writeSet.insert(m_socket.get());
    return result;
}

timeSliceResult protocol_admincgi::state_Send() {
    timeSliceResult wait;
    // A partial send returns here on a later slice, with cursor and remaining count carrying the
    // position.
    if (!sendRestOrWait(m_socket.get(), m_sendCursor, m_sendRemaining, m_startTime, m_logPrefix, wait)) {
        return wait;
    }
    m_state = m_nextState;
    return timeSliceResult::again();
}

timeSliceResult protocol_admincgi::state_Close() { return timeSliceResult::finished(); }

// ---- Title updates.

timeSliceResult protocol_admincgi::state_UpdateTitle() {
    return titleAnswer(titleUpdate::applyTitle(m_titleSid, m_titleSong, m_titleUrl, m_titleDJ, header("user-agent")));
}

timeSliceResult protocol_admincgi::state_UpdateXMLTitle() {
    return titleAnswer(titleUpdate::applyXmlTitle(m_titleSid, m_titleSong, header("user-agent")));
}

// Encoders that speak through an HTTP library wait for a status line before they send the next update.
timeSliceResult protocol_admincgi::titleAnswer(titleUpdate::outcome result) {
    // Any other outcome closes the connection without a status line.
    if (result != titleUpdate::outcome::applied) {
        return timeSliceResult::finished();
    }
    return sendBuffer(adminResponse::titleUpdatedResponse);
}

// ---- Work handed to a background task; the request waits for its outcome without holding up its runner.

namespace {

// How often a waiting request looks at its task, and how long it waits before answering anyway.
constexpr int kTaskPollUsec = 20000;
// With a look every 20000 microseconds, 30 seconds allow about 1500 looks.
constexpr int kTaskWaitSeconds = 30;

} // namespace

// The work may outlast this request, which is answered and deleted once the wait ends. It must
// therefore own everything it uses and never touch this object.
timeSliceResult protocol_admincgi::runInBackground(std::function<std::string()> work, const std::string &fallback) {
    // Kept here as well as in the task, because a timed-out wait must answer without reading the
    // task's outcome.
    m_taskFallback = fallback;
    m_task = backgroundTask::start(std::move(work), fallback);
    m_taskStart = ::time(nullptr);
    m_state = &protocol_admincgi::state_WaitTask;
    return state_WaitTask();
}

timeSliceResult protocol_admincgi::state_WaitTask() {
    // The outcome is read only once done is seen as true. The acquire load keeps that read after
    // the flag, which relies on the task storing the flag last.
    const bool done = m_task->done.load(std::memory_order_acquire);
    // Whole seconds are compared, so the wait can end up to a second short of 30.
    if (!done && ::time(nullptr) - m_taskStart < kTaskWaitSeconds) {
        timeSliceResult wait;
        wait.timeoutUsec = kTaskPollUsec;
        return wait;
    }
    m_startTime = ::time(nullptr); // the answer's send timeout counts from here
    // Running out of time only ends the waiting; nothing here stops the task.
    return redirect(done ? m_task->outcome : m_taskFallback);
}

// A reload already running, or still running when the wait ends, refreshes the summary once it has had its effect.
timeSliceResult protocol_admincgi::startConfigReload(bool force) {
    return runInBackground(
        [force] {
            // Starting from 1 means that a call which leaves result untouched leads to the
            // refreshing summary; only an explicit 0 gives the plain one.
            int result = 1;
            tryReloadConfig(force, result);
            return std::string(result != 0 ? "/admin.cgi?sid=0&refresh=1" : "/admin.cgi?sid=0");
        },
        "/admin.cgi?sid=0&refresh=1");
}

timeSliceResult protocol_admincgi::startReservedListReload() {
    return runInBackground(
        [] {
            tryReloadReservedLists();
            return std::string("/admin.cgi");
        },
        "/admin.cgi");
}

// The ban and reserve edits may resolve names: they run on a background task, with the stream page as the answer
// when they cannot run.
timeSliceResult protocol_admincgi::editList(row r, streamID_t sid) {
    // In a member function [=] captures this rather than copies of members, so everything the task
    // needs is first copied into locals. Using m_referer or query inside a lambda would reach into
    // a request that may be gone.
    const std::string referer = m_referer;
    // The default of 255 serves bandst, since dispatch turns back banip and unbandst when the mask
    // is missing.
    const unsigned mask = static_cast<unsigned>(mapGetInt(m_request.queryParams, "banmsk", 255));
    const std::string dotted = query("ip1") + "." + query("ip2") + "." + query("ip3") + "." + query("ip4");
    const bool hasDotted =
        !query("ip1").empty() && !query("ip2").empty() && !query("ip3").empty() && !query("ip4").empty();
    const std::string kickList = query("kickdst");
    const std::string bandst = query("bandst");
    const std::string ripdst = query("ripdst");
    const std::string raw = query("ripdstraw");
    const std::string host = query("host");
    std::function<std::string()> work;
    switch (r) {
    case row::bandst:
        work = [=] { return listActions::addBan(sid, bandst, mask, referer, kickList); };
        break;
    case row::banip:
        work = [=] { return listActions::addBan(sid, dotted, mask, referer, kickList); };
        break;
    case row::unbandst:
        work = [=] { return listActions::removeBan(sid, bandst, mask, referer); };
        break;
    case row::ripdst:
        work = [=] { return listActions::addReserved(sid, ripdst, raw, referer); };
        break;
    case row::ripip:
        work = [=] { return listActions::addReserved(sid, hasDotted ? dotted : host, raw, referer); };
        break;
    default:
        // Stands for unripdst, the one remaining row that dispatch sends here. Another row routed
        // here needs its own case, or it would remove a reservation.
        work = [=] { return listActions::removeReserved(sid, ripdst, raw, referer); };
        break;
    }
    return runInBackground(std::move(work), "/admin.cgi?sid=" + std::to_string(sid));
}

// "register": clearing the key, or the key page for the stream's state (create, update, remove, manual entry).
timeSliceResult protocol_admincgi::registerKey(const adminAuth::streamChoice &stream) {
    streamData::streamInfo snapshot;
    streamData::streamExtraInfo extra;
    // The order matters: extra is looked at only after getStreamInfo has succeeded.
    if (stream.noStream || !streamData::getStreamInfo(stream.sid, snapshot, extra) || !extra.m_sourceConnected) {
        return redirect("/admin.cgi");
    }
    const std::string argument = query("register");
    if (argument == "clear") {
        return redirect(inlineModes::clearKey(stream.sid));
    }
    const bool hasKey = !snapshot.m_authHash.empty();
    // Manual entry is open with or without a key, update and remove need an existing key, and any
    // other word counts as create and needs none. So register=update on a stream with an empty key
    // goes back to the admin page.
    const bool page = argument == "manual" || ((argument == "update" || argument == "remove") ? hasKey : !hasKey);
    if (!page) {
        return redirect("/admin.cgi");
    }
    using authhashPage::action;
    const action what = argument == "manual"   ? action::manual
                        : argument == "update" ? action::update
                        : argument == "remove" ? action::remove
                                               : action::create;
    // The action is started under this id and the page is built with the same one, so both must
    // receive the same value.
    const std::string tempId = authhashPage::temporaryId();
    authhashPage::startAction(what, snapshot.m_authHash, tempId);
    // Only an update gets a second id; for the other actions it stays empty.
    const std::string updateId = what == action::update ? authhashPage::temporaryId() : std::string();
    return sendBuffer(authhashPage::build(stream.sid, what, snapshot, tempId, updateId, m_request.gzipAccepted()));
}
