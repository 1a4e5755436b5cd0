#include "admin/titleUpdate.h"

#include <cstdint>
#include <vector>

#include "admin/adminResponse.h"
#include "admin/protocol_admincgi.h"
#include "frame/logger.h"
#include "stream/metadata.h"
#include "stream/streamData.h"
#include "util/stringUtil.h"
#include "util/uniString.h"

namespace titleUpdate {

std::string normalise(const std::string &text) { return latin1ToUTF8(uniString::utf8::toANSI(text, 1)); }

bool isXmlTitle(const std::string &song) { return song.find("<?xml ") != std::string::npos; }

std::string sourceAgent(const std::string &userAgentHeader) {
    return userAgentHeader.empty() ? "Legacy / Unknown" : userAgentHeader;
}

} // namespace titleUpdate

namespace {

constexpr uint16_t kXmlMetadataType = 0x3902;
const char kReleaser[] = "[ADMINCGI] ";

void logInfo(const std::string &text) { BRQ_logger::logger::log(BRQ_logger::makeInfoMessage(text)); }
void logError(const std::string &text) { BRQ_logger::logger::log(BRQ_logger::makeErrorMessage(text)); }

void logUpdate(const char *what, protocol_admincgi::streamID_t sid, const std::string &value) {
    if (!value.empty()) {
        logInfo(std::string("[ADMINCGI] ") + what + " update for stream #" + std::to_string(sid) + " [" + value + "]");
    }
}

// Gives the stream back on every path out of an update step.
class heldStream {
public:
    explicit heldStream(protocol_admincgi::streamID_t sid) : m_stream(streamData::accessStream(sid)) {}
    ~heldStream() {
        if (m_stream != nullptr) {
            streamData::releaseStream(kReleaser, m_stream);
        }
    }
    heldStream(const heldStream &) = delete;
    heldStream &operator=(const heldStream &) = delete;
    streamData *operator->() const { return m_stream; }
    explicit operator bool() const { return m_stream != nullptr; }

private:
    streamData *m_stream;
};

} // namespace

timeSliceResult protocol_admincgi::state_UpdateTitle() {
    logUpdate("Title", m_titleSid, m_titleSong);
    logUpdate("Song url", m_titleSid, m_titleUrl);
    logUpdate("DJ", m_titleSid, m_titleDJ);
    if (m_titleSong.empty() && m_titleUrl.empty() && m_titleDJ.empty()) {
        return timeSliceResult::finished();
    }
    {
        heldStream stream(m_titleSid);
        if (!stream) {
            logError("[ADMINCGI] Metadata update rejected as stream #" + std::to_string(m_titleSid) +
                     " does not exist");
            return timeSliceResult::finished();
        }
        stream->setSourceAgent(titleUpdate::sourceAgent(header("user-agent")), false);
        stream->setTitle(m_titleSong, m_titleUrl);
        stream->setDJ(m_titleDJ);
    }
    return titleUpdated();
}

timeSliceResult protocol_admincgi::state_UpdateXMLTitle() {
    logInfo("[ADMINCGI] XML title update [" + m_titleSong + "]");
    {
        heldStream stream(m_titleSid);
        if (!stream) {
            logError("[ADMINCGI] Title rejected. Stream does not exist");
            return timeSliceResult::finished();
        }
        stream->setSourceAgent(titleUpdate::sourceAgent(header("user-agent")), false);
        stream->addV2XmlMetadata(kXmlMetadataType, std::vector<uint8_t>(m_titleSong.begin(), m_titleSong.end()));
    }
    return titleUpdated();
}

// Encoders that speak through an HTTP library wait for a status line before they send the next update.
timeSliceResult protocol_admincgi::titleUpdated() { return sendBuffer(adminResponse::titleUpdatedResponse); }
