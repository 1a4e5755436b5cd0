/*
 * Applies the title updates that the administration receives to a stream. Text goes through
 * normalise and isXmlTitle picks the path: plain values go to applyTitle, an XML document to
 * applyXmlTitle. Both log what came in, then look the stream up through a heldStream, and both
 * store the source's agent before the new metadata.
 */
#include "admin/titleUpdate.h"

#include <cstdint>
#include <vector>

#include "admin/heldStream.h"
#include "runtime/logger.h"
#include "stream/metadata.h"
#include "stream/streamData.h"
#include "util/logSafeText.h"
#include "util/stringUtil.h"

namespace titleUpdate {

std::string normalise(const std::string &text) { return metadata::documentText(text); }

// The match is case-sensitive and needs the space after "xml": "<?xml version=" counts, "<?XML "
// does not.
bool isXmlTitle(const std::string &song) { return song.find("<?xml ") != std::string::npos; }

std::string sourceAgent(const std::string &userAgentHeader) {
    return userAgentHeader.empty() ? "Legacy / Unknown" : userAgentHeader;
}

} // namespace titleUpdate

namespace {

constexpr uint16_t kXmlMetadataType = 0x3902;

void logInfo(const std::string &text) { BRQ_logger::logger::log(BRQ_logger::makeInfoMessage(text)); }
void logError(const std::string &text) { BRQ_logger::logger::log(BRQ_logger::makeErrorMessage(text)); }

// Empty values are skipped, so an update that brings only a DJ writes one line.
void logUpdate(const char *what, std::size_t sid, const std::string &value) {
    if (!value.empty()) {
        logInfo(std::string("[ADMINCGI] ") + what + " update for stream #" + std::to_string(sid) + " [" +
                logSafe::text(value) + "]");
    }
}

} // namespace

namespace titleUpdate {

outcome applyTitle(std::size_t sid, const std::string &song, const std::string &url, const std::string &dj,
                   const std::string &userAgentHeader) {
    logUpdate("Title", sid, song);
    logUpdate("Song url", sid, url);
    logUpdate("DJ", sid, dj);
    // Tested before the look-up, so an update without values gives nothingToApply even when the
    // stream does not exist.
    if (song.empty() && url.empty() && dj.empty()) {
        return outcome::nothingToApply;
    }
    heldStream stream(sid);
    if (!stream) {
        logError("[ADMINCGI] Metadata update rejected as stream #" + std::to_string(sid) + " does not exist");
        return outcome::noStream;
    }
    stream->setSourceAgent(sourceAgent(userAgentHeader), false);
    // Runs for a DJ-only update too, then with an empty song and URL.
    stream->setTitle(song, url);
    stream->setDJ(dj);
    return outcome::applied;
}

outcome applyXmlTitle(std::size_t sid, const std::string &document, const std::string &userAgentHeader) {
    logInfo("[ADMINCGI] XML title update [" + logSafe::text(document) + "]");
    heldStream stream(sid);
    if (!stream) {
        logError("[ADMINCGI] Title rejected. Stream does not exist");
        return outcome::noStream;
    }
    stream->setSourceAgent(sourceAgent(userAgentHeader), false);
    // The document goes in as raw bytes, without a terminating NUL.
    stream->addV2XmlMetadata(kXmlMetadataType, std::vector<uint8_t>(document.begin(), document.end()));
    return outcome::applied;
}

} // namespace titleUpdate
