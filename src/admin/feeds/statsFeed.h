#pragma once
// The statistics feeds of one stream (admin modes "viewxml" and "viewjson"): the facts are read once from their
// owners (statistics, stream registry, configuration), then the XML or JSON document of the asked page is built
// from that copy without any lock held.
// Thread-safety: gather() reads through the owners' locked operations; the builders are pure functions.

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "stream/stats.h"
#include "stream/streamInfo.h"

namespace statsFeed {

typedef uint32_t streamID_t;

// One stream configuration as page 6 reports it.
struct configEntry {
    std::size_t id = 0;
    std::string authhash; // "EMPTY", the key, or "INVALID" (the words upper case)
    std::string path;
    std::string relayUrl;
    std::string backupUrl;
    std::string maxListeners; // the number, or "SERVERMAXLISTENERS"
    std::string maxBitrate;   // the number, or "SERVERMAXBITRATE"
    std::string publicServer;
    bool allowRelay = true;
    bool allowPublicRelay = true;
};

struct facts {
    int listeners = 0;
    int averageTime = 0;
    int peakListeners = 0;
    int uniqueListeners = 0;
    int totalHits = 0;
    std::vector<stats::clientData> clients; // oldest connection first
    streamData::streamInfo info;
    streamData::streamExtraInfo extra;
    unsigned listenerLimit = 0;
    std::string streamPath;
    std::string sourceText;   // only used while a source is connected
    long streamUptime = 0;    // seconds, only used while a source is connected
    std::string songMetadata; // the text inside the newest "<metadata>" document, trimmed; empty when none
    time_t now = 0;
    // Page 6.
    bool requireConfigs = false;
    unsigned serverMaxUser = 32;
    int serverMaxBitrate = 0;
    std::vector<configEntry> configs; // ascending id, moved streams left out
};

// Any page outside 0..6 is page 0.
int normalisePage(int page);

// Reads the facts of stream sid for the page from the live server.
facts gather(streamID_t sid, int page);

// "/" for ids 0 and 1, else "/stream/N/"; a configured non-empty path wins.
std::string streamPathFor(std::size_t sid, const std::string &configuredPath);
// Backup URL, else relay URL, else the source address; a host name known for the source goes in front as
// "name (address)".
std::string sourceTextFor(const streamData::streamInfo &info, const streamData::streamExtraInfo &extra,
                          const std::string &sourceHostName);
// The "<metadata>" document's inner text among the cached metadata frames, trimmed; empty when none.
std::string metadataInnerText(const std::vector<uint8_t> &frames);

// The bodies (without the JSONP wrapper).
std::string xmlBody(const facts &f, int page, bool ipOnly);
std::string jsonBody(const facts &f, int page, bool ipOnly);

// Complete answers: page 2 is the head alone; the others are framed with Content-Length, gzip when it helps.
std::string xmlAnswer(const facts &f, int page, bool ipOnly, bool acceptsGzip);
std::string jsonAnswer(const facts &f, int page, bool ipOnly, const std::string &callback, bool acceptsGzip);

} // namespace statsFeed
