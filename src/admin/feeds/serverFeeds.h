#pragma once
// Server-wide administration feeds: the directory status of every known stream (mode "ypstatus") and the traffic
// counters (mode "bandwidth" with type xml or json). The facts are read once through their owners' locked
// operations; the documents are built from the copy.
// Thread-safety: the gather functions read shared state through its owners; the builders are pure.

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace serverFeeds {

// ---- Directory status.

enum class ypStatus {
    moved,
    noSource,
    isPrivate,
    listed,
    waiting,
    notFound,
    maintenance,
    error,
    invalidAuthhash,
    emptyAuthhash,
};

// What decides one stream's directory status.
struct ypFacts {
    std::size_t id = 0;
    bool moved = false;
    bool sourceConnected = false;
    bool isPublic = false;
    bool listed = false; // the directory client reports the listing as live
    std::string authhash;
    int responseCode = 200; // the directory's last answer
    int stationId = 0;
};

ypStatus decide(const ypFacts &f);

// Every registered stream id and every configured one (0 left out), ascending, each once.
std::vector<ypFacts> gatherYP();

std::string ypStatusXML(const std::vector<ypFacts> &streams);
std::string ypStatusJSON(const std::vector<ypFacts> &streams); // without the JSONP wrapper

// ---- Traffic counters.

struct bandwidthFacts {
    uint64_t counter[24] = {}; // by counter code
    long runningTime = 0;      // seconds since the server started
};

bandwidthFacts gatherBandwidth();

std::string bandwidthXML(const bandwidthFacts &f);
std::string bandwidthJSON(const bandwidthFacts &f); // without the JSONP wrapper

// Complete answers with Content-Length, gzip when it helps; a JSON answer is wrapped in a safe callback only.
std::string xmlAnswer(const std::string &body, bool acceptsGzip);
std::string jsonAnswer(const std::string &body, const std::string &callback, bool acceptsGzip);

} // namespace serverFeeds
