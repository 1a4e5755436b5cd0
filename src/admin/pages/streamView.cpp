/*
 * Collects one stream's snapshot, listener figures, and artwork and file flags into a plain
 * struct, and turns two raw values into what pages display. The snapshot and figures are read by
 * stream id, while the flags need the stream object itself. When there is none, exists and the
 * flags stay false.
 */
#include "admin/pages/streamView.h"

#include <vector>

#include "config/config.h"
#include "stream/stats.h"
#include "util/xmlTree.h"

namespace adminPage {

streamView gatherStream(uint32_t sid) {
    streamView v;
    v.sid = sid;
    streamData::getStreamInfo(sid, v.info, v.extra);
    int newSessions = 0, newConnects = 0, totalHits = 0;
    stats::getStats(sid, v.listeners, v.avgListenTime, newSessions, newConnects, v.peakListeners, v.uniqueListeners,
                    totalHits, false);
    if (streamData *stream = streamData::accessStream(sid)) {
        v.exists = true;
        std::vector<uint8_t> art;
        int type = 0;
        stream->getStreamArt(art, type);
        v.hasStreamArt = !art.empty();
        // Emptied so that hasPlayingArt reflects the second call alone, not bytes left from the
        // first.
        art.clear();
        stream->getPlayingArt(art, type);
        v.hasPlayingArt = !art.empty();
        v.introFromSource = stream->introFile().fromSource();
        v.backupFromSource = stream->backupFile().fromSource();
        streamData::releaseStream("[ADMINCGI] ", stream);
    }
    return v;
}

unsigned maxListenersShown(unsigned streamMax) {
    const unsigned server = gConfig.maxuser();
    // With maxuser 512, a stream limit of 50 gives 50, while 0 or 600 gives 512.
    return streamMax != 0 && streamMax < server ? streamMax : server;
}

std::string formatText(const std::string &contentType) {
    if (contentType == "audio/mpeg") {
        return "MP3";
    }
    if (contentType == "audio/aacp") {
        return "HE-AAC";
    }
    if (contentType == "audio/ogg" || contentType == "application/ogg") {
        return "OGG Vorbis";
    }
    if (contentType == "video/qxv") {
        return "QXV";
    }
    return contentType.empty() ? "unknown" : escapeXML(contentType);
}

} // namespace adminPage
