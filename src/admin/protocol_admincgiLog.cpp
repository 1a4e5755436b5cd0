// The server log as a page (shown once or followed as it grows) and as a gzip download, streamed in HTTP/1.1
// chunks of one read step each, so the file is never held in memory whole.
#include "admin/protocol_admincgi.h"

#include <cerrno>
#include <sys/socket.h>

#include "admin/adminResponse.h"
#include "admin/logViewer.h"
#include "admin/pages/pageFrame.h"
#include "config/config.h"
#include "config/responseTexts.h"
#include "net/bandwidth.h"
#include "util/stringUtil.h"

namespace {

constexpr int kTailPollSeconds = 10;
// Whatever a tailing client sends is read and dropped, this much per step at most.
constexpr std::size_t kDiscardPerStep = 16384;

const char kDownloadHead[] = "HTTP/1.1 200 OK\r\nContent-Type:application/x-gzip-compressed\r\n"
                             "Content-Disposition:attachment;filename=\"cv_serv.log.gz\"\r\n";
const char kPageHead[] = "HTTP/1.1 200 OK\r\nContent-Type:text/html;charset=utf-8\r\n";
const char kForbidden[] = "HTTP/1.1 403 Service Forbidden\r\nConnection:close\r\n\r\n";
const char kLogArea[] = "<pre id=\"log\" style=\"overflow:auto;position:absolute;top:7.5em;bottom:0;left:0;right:0;"
                        "margin:0;outline:none;\"><font class=\"t\">";
const char kPageFooter[] = "</font>\n</pre></body></html>";
// Tail mode keeps the view on the newest line as lines arrive, until the reader scrolls away from the end (and again
// once they scroll back to it). The timer tells the reader's scroll from its own by the position it left, so that a
// scroll the browser has not yet reported is not undone.
const char kFollowScript[] =
    "var mine=0;function atEnd(e){return e.scrollTop+e.clientHeight>=e.scrollHeight-2;}setInterval(function(){"
    "var e=$('log');if(e&&(e.scrollTop==mine||atEnd(e))){e.scrollTop=e.scrollHeight;mine=e.scrollTop;}},200);"
    "</script>";

// The server frame with the server menu, or the stream frame with the stream's menu; the server uptime counter.
std::string logPageFrame(const std::string &title, bool serverLevel, protocol_admincgi::streamID_t sid) {
    adminPage::frame f;
    f.kind = serverLevel ? adminPage::frameKind::server : adminPage::frameKind::stream;
    f.pageName = title;
    f.sid = sid;
    return adminPage::frameHead(f) + adminPage::serverUptimeScript(false);
}

} // namespace

timeSliceResult protocol_admincgi::sendLogPage(streamID_t sid, bool tail, bool save, bool serverLevel) {
    m_log.reset(new logTransfer);
    const bool forbidden = !serverLevel && adminPage::hasOwnAdminPassword(sid);
    const std::string path = gConfig.logfile();
    if (save) {
        m_log->header = kDownloadHead;
        m_log->mode = logTransfer::downloadNotStarted;
        if (forbidden) {
            return sendBuffer(kForbidden);
        }
        if (!m_log->open(path)) {
            return sendBuffer(responseTexts::notFoundResponse);
        }
        m_log->header += "Transfer-Encoding:chunked\r\n";
        m_state = &protocol_admincgi::state_SendLogHeader;
        return timeSliceResult::again();
    }

    const std::string title = tail ? "Server Log (Tailing)" : "Server Log";
    m_log->header = kPageHead;
    m_log->pageHead = logPageFrame(title, serverLevel, sid) + "</b>" +
                      (tail ? std::string(adminPage::scriptOpen()) + kFollowScript : std::string()) + kLogArea;
    m_log->pageFooter = kPageFooter;
    m_log->tail = tail;
    std::string body;
    if (forbidden) {
        body = m_log->pageHead + "Viewing Not Allowed With Current Permissions</pre>" + m_log->pageFooter;
    } else if (m_log->open(path)) {
        m_log->header += "Transfer-Encoding:chunked\r\n";
        m_state = &protocol_admincgi::state_SendLogHeader;
        return timeSliceResult::again();
    } else {
        body =
            m_log->pageHead + "Log File Not Found (" + stripWhitespace(errnoString()) + ")</pre>" + m_log->pageFooter;
    }
    const std::string answer = adminResponse::frame(m_log->header, body, m_request.gzipAccepted());
    m_log.reset();
    return sendBuffer(answer);
}

timeSliceResult protocol_admincgi::state_SendLogHeader() {
    const bool page = m_log->mode == logTransfer::page;
    std::string head = m_log->pageHead;
    if (page && m_request.gzipAccepted()) {
        m_log->compressFirst(head, false);
        if (m_log->compressing()) {
            m_log->header += "Content-Encoding:gzip\r\n";
        } else {
            head = m_log->pageHead;
        }
    }
    m_log->header += "\r\n";
    std::string out = m_log->header;
    if (page) {
        out += httpChunk(head);
    }
    return queueOutput(out, &protocol_admincgi::state_SendLogChunk);
}

timeSliceResult protocol_admincgi::state_SendLogChunk() {
    if (m_log->nextPoll != 0) {
        return logWait();
    }
    const std::size_t got = m_log->read();
    if (got > 0) {
        const bool page = m_log->mode == logTransfer::page;
        std::string payload =
            page ? m_log->colourer.colour(m_log->buffer.data(), got) : std::string(m_log->buffer.data(), got);
        if (m_log->mode == logTransfer::downloadNotStarted) {
            m_log->compressFirst(payload, true);
            if (m_log->compressing()) {
                m_log->mode = logTransfer::downloadRunning;
            }
        } else if (!payload.empty() && m_log->compressing()) {
            m_log->compressNext(payload);
        }
        if (payload.empty()) {
            // Only hidden lines in this step: nothing to send, and the log goes on. Come back on the next pass
            // (the socket is writable) so a long hidden stretch does not hold the runner.
            return timeSliceResult::waitWrite(m_socket.get(), 0);
        }
        return queueOutput(httpChunk(payload), &protocol_admincgi::state_SendLogChunk);
    }
    if (m_log->readError()) {
        // An incomplete transfer tells the client something went wrong.
        m_state = &protocol_admincgi::state_Close;
        return timeSliceResult::again();
    }
    if (!m_log->downloadComplete() && (!m_log->atEnd() || m_log->tail)) {
        m_log->nextPoll = ::time(nullptr) + kTailPollSeconds;
        return logWait();
    }
    if (m_log->mode == logTransfer::page) {
        m_state = &protocol_admincgi::state_SendLogFooter;
        return timeSliceResult::again();
    }
    std::string start;
    if (!m_log->compressing()) {
        // An empty log still downloads as a complete (empty) gzip file.
        m_log->compressFirst(start, true);
    }
    std::string rest;
    m_log->compressLast(rest);
    rest = start + rest;
    if (rest.empty()) {
        m_state = &protocol_admincgi::state_SendChunkEnd;
        return timeSliceResult::again();
    }
    return queueOutput(httpChunk(rest), &protocol_admincgi::state_SendChunkEnd);
}

// Waiting for the log to grow: the client's close (or a socket error) ends the request at once; the file is read
// again when the poll time has come.
timeSliceResult protocol_admincgi::logWait() {
    if (!logClientStillThere()) {
        return timeSliceResult::finished();
    }
    const time_t now = ::time(nullptr);
    if (now < m_log->nextPoll) {
        return timeSliceResult::waitRead(m_socket.get(), static_cast<int>(m_log->nextPoll - now));
    }
    m_log->nextPoll = 0;
    if (m_log->tail) {
        m_log->followFile();
    } else {
        m_log->clearEnd();
    }
    return timeSliceResult::again();
}

bool protocol_admincgi::logClientStillThere() {
    char scrap[4096];
    std::size_t discarded = 0;
    while (discarded < kDiscardPerStep) {
        const ssize_t r = ::recv(m_socket.get(), scrap, sizeof(scrap), MSG_DONTWAIT);
        if (r > 0) {
            discarded += static_cast<std::size_t>(r);
            continue;
        }
        if (r == 0) {
            return false;
        }
        if (errno == EINTR) {
            continue;
        }
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    return true;
}

timeSliceResult protocol_admincgi::state_SendLogFooter() {
    std::string footer = m_log->colourer.flush() + m_log->pageFooter;
    if (m_log->compressing()) {
        m_log->compressLast(footer);
    }
    if (footer.empty()) {
        m_state = &protocol_admincgi::state_SendChunkEnd;
        return timeSliceResult::again();
    }
    return queueOutput(httpChunk(footer), &protocol_admincgi::state_SendChunkEnd);
}

timeSliceResult protocol_admincgi::state_SendChunkEnd() {
    if (m_log) {
        m_log->releaseCompressor();
    }
    return queueOutput("0\r\n\r\n", &protocol_admincgi::state_Close);
}
