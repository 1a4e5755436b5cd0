/*
 * Produces the directory status and bandwidth feeds, each as XML and as JSON. A gather function
 * first copies the live state into plain facts, and the document functions then work from those
 * facts alone, so both forms of a feed follow the same rules. For the directory feed, decide()
 * reduces the facts of a stream to one status and wordsFor() gives its spelling. For bandwidth,
 * shared tables pair the member names with counter codes. xmlAnswer() and jsonAnswer() add the
 * HTTP framing last.
 */
#include "admin/feeds/serverFeeds.h"

#include <map>

#include "admin/adminResponse.h"
#include "admin/feeds/feedText.h"
#include "config/config.h"
#include "config/versionInfo.h"
#include "listener/pages/pageAnswer.h"
#include "stream/directoryLink.h"
#include "net/bandwidth.h"
#include "stream/streamInfo.h"

using feedText::xmlRaw;

namespace serverFeeds {

namespace {

struct statusWords {
    const char *xml;
    const char *json;
};

// Every other status returns from the switch. emptyAuthhash leaves it by the break and takes the
// words at the end, which also serve a value outside the enum.
statusWords wordsFor(ypStatus s) {
    switch (s) {
    case ypStatus::moved:
        return {"MOVED", "moved"};
    case ypStatus::noSource:
        return {"NOSOURCE", "nosource"};
    case ypStatus::isPrivate:
        return {"PRIVATE", "private"};
    case ypStatus::listed:
        return {"PUBLIC", "public"};
    case ypStatus::waiting:
        return {"WAITING", "waiting"};
    case ypStatus::notFound:
        return {"YP_NOT_FOUND", "yp_not_found"};
    case ypStatus::maintenance:
        return {"YP_MAINTENANCE", "yp_maintenance"};
    case ypStatus::error:
        return {"ERROR", "error"};
    case ypStatus::invalidAuthhash:
        return {"INVALID_AUTHHASH", "invalid_authhash"};
    case ypStatus::emptyAuthhash:
        break;
    }
    return {"EMPTY_AUTHHASH", "empty_authhash"};
}

// Takes a long, which is only 32 bits wide on some platforms; the traffic counters go through
// tosUInt64 instead.
std::string num(long v) { return std::to_string(v); }

std::string rootElement(const std::string &content) {
    return std::string(feedText::xmlDeclaration) + xmlRaw("CORVALUNESERVER", content);
}

// The counter groups of both documents: a member name in the XML and JSON forms and its counter code.
struct member {
    const char *xml;
    const char *json;
    int code;
};
struct group {
    const char *xml;
    const char *json;
    std::vector<member> members;
};

const std::vector<member> &topMembers() {
    static const std::vector<member> m = {{"TOTAL", "total", 0}, {"SENT", "sent", 16}, {"RECV", "recv", 17}};
    return m;
}

// Both documents walk this table, so a member added here appears in the XML and the JSON alike, in
// table order. Its code must be below 24, the number of counters that gatherBandwidth() reads.
const std::vector<group> &counterGroups() {
    static const std::vector<group> g = {
        {"CLIENTSENT", "clientsent", {{"TOTAL", "total", 21}, {"V2", "v2", 8}, {"V1", "v1", 7}}},
        {"SOURCERECV", "sourcerecv", {{"TOTAL", "total", 20}, {"V2", "v2", 6}, {"V1", "v1", 4}}},
        {"SOURCESENT", "sourcesent", {{"TOTAL", "total", 19}, {"V2", "v2", 5}, {"V1", "v1", 3}}},
        {"RELAYRECV", "relayrecv", {{"TOTAL", "total", 22}, {"MISC", "misc", 10}, {"V2", "v2", 13}, {"V1", "v1", 11}}},
        {"WEBPAGES", "webpages", {{"TOTAL", "total", 18}, {"PUBLIC", "public", 1}, {"PRIVATE", "private", 2}}},
        {"OTHER",
         "other",
         {{"TOTAL", "total", 23},
          {"FLASH", "flash", 9},
          {"RELAYSENTV2", "relaysentv2", 12},
          {"YPSENT", "ypsent", 14},
          {"YPRECV", "yprecv", 15}}},
    };
    return g;
}

} // namespace

// The first matching test wins, so the order is part of the result: a moved stream is "moved" even
// with no source, and a listed one stays "listed" whatever its authhash. The response code counts
// only once the authhash is valid: 200 gives waiting, -1 notFound, 505 maintenance, and another
// value such as 404 gives error. With an authhash that is not valid, the code is ignored and only
// empty or non-empty matters.
ypStatus decide(const ypFacts &f) {
    if (f.moved)
        return ypStatus::moved;
    if (!f.sourceConnected)
        return ypStatus::noSource;
    if (!f.isPublic)
        return ypStatus::isPrivate;
    if (f.listed)
        return ypStatus::listed;
    if (directoryLink::isValidAuthhash(f.authhash)) {
        if (f.responseCode == 200)
            return ypStatus::waiting;
        if (f.responseCode == -1)
            return ypStatus::notFound;
        if (f.responseCode == 505)
            return ypStatus::maintenance;
        return ypStatus::error;
    }
    return f.authhash.empty() ? ypStatus::emptyAuthhash : ypStatus::invalidAuthhash;
}

std::vector<ypFacts> gatherYP() {
    // Joins the running streams with the configured ones. The map drops duplicates and keeps the
    // ids ascending: running 3 and 1 with configured 1 and 2 gives 1, 2, 3. Only the keys are
    // used.
    std::map<std::size_t, bool> ids;
    for (const auto &entry : streamData::getStreamIds())
        if (entry.first > 0)
            ids[static_cast<std::size_t>(entry.first)] = true;
    const streamConfigMap configs = gConfig.getStreamConfigs(true);
    for (const auto &entry : configs)
        if (entry.first != 0)
            ids[entry.first] = true;

    std::vector<ypFacts> out;
    for (const auto &entry : ids) {
        ypFacts f;
        f.id = entry.first;
        const streamData::streamID_t sid = static_cast<streamData::streamID_t>(f.id);
        f.moved = !gConfig.streammovedurl(f.id).empty();
        streamData::streamInfo info;
        streamData::streamExtraInfo extra;
        streamData::getStreamInfo(sid, info, extra);
        f.sourceConnected = extra.m_sourceConnected;
        f.isPublic = info.m_streamPublic;
        f.listed = extra.m_ypState == 1;
        f.authhash = info.m_authHash;
        // No answer yet (0) means nothing has failed.
        f.responseCode = extra.m_ypResponseCode == 0 ? 200 : extra.m_ypResponseCode;
        f.stationId = streamData::getYPStnId(sid);
        out.push_back(f);
    }
    return out;
}

std::string ypStatusXML(const std::vector<ypFacts> &streams) {
    std::string x;
    for (const ypFacts &f : streams) {
        const ypStatus s = decide(f);
        std::string inner = xmlRaw("STATUS", wordsFor(s).xml);
        // Only two statuses carry a second element: the station id when listed, the response code
        // on an error. A 404 gives STATUS "ERROR" and CODE "404".
        if (s == ypStatus::listed)
            inner += xmlRaw("STNID", num(f.stationId));
        else if (s == ypStatus::error)
            inner += xmlRaw("CODE", num(f.responseCode));
        x += "<STREAM id=\"" + std::to_string(f.id) + "\">" + inner + "</STREAM>";
    }
    return rootElement(x);
}

std::string ypStatusJSON(const std::vector<ypFacts> &streams) {
    feedText::jsonObject root;
    // With no streams the result is "{}", without a "streams" member, whereas the XML form still
    // writes its root element.
    if (streams.empty())
        return root.str();
    feedText::jsonArray a;
    for (const ypFacts &f : streams) {
        const ypStatus s = decide(f);
        feedText::jsonObject o;
        o.raw("id", std::to_string(f.id)).text("status", wordsFor(s).json);
        if (s == ypStatus::listed)
            o.raw("stnid", num(f.stationId));
        else if (s == ypStatus::error)
            o.raw("code", num(f.responseCode));
        a.add(o.str());
    }
    return root.raw("streams", a.str()).str();
}

bandwidthFacts gatherBandwidth() {
    bandwidthFacts f;
    // Each counter is fetched by its own call, so a total and its parts can stem from slightly
    // different moments.
    for (int code = 0; code < 24; ++code)
        f.counter[code] = bandwidth::get(code);
    f.runningTime = static_cast<long>(::time(nullptr) - serverStartTime);
    return f;
}

std::string bandwidthXML(const bandwidthFacts &f) {
    std::string x;
    for (const member &m : topMembers())
        x += xmlRaw(m.xml, tosUInt64(f.counter[m.code]));
    // TIME holds seconds since the server start and stands between the three overall counters and
    // the groups; bandwidthJSON() keeps the same order.
    x += xmlRaw("TIME", num(f.runningTime));
    for (const group &g : counterGroups()) {
        // Each group becomes a nested element, so its TOTAL does not clash with the one at the top
        // level.
        std::string inner;
        for (const member &m : g.members)
            inner += xmlRaw(m.xml, tosUInt64(f.counter[m.code]));
        x += xmlRaw(g.xml, inner);
    }
    return rootElement(x);
}

std::string bandwidthJSON(const bandwidthFacts &f) {
    feedText::jsonObject o;
    for (const member &m : topMembers())
        o.raw(m.json, tosUInt64(f.counter[m.code]));
    o.raw("time", num(f.runningTime));
    for (const group &g : counterGroups()) {
        feedText::jsonObject inner;
        for (const member &m : g.members)
            inner.raw(m.json, tosUInt64(f.counter[m.code]));
        o.raw(g.json, inner.str());
    }
    return o.str();
}

std::string xmlAnswer(const std::string &body, bool acceptsGzip) {
    return adminResponse::frame(feedText::xmlHead, body, acceptsGzip);
}

std::string jsonAnswer(const std::string &body, const std::string &callback, bool acceptsGzip) {
    // The callback is wrapped around the body before framing, so that compression and
    // Content-Length cover the wrapper too.
    return adminResponse::frame(feedText::jsonHead, pageAnswer::jsonpWrapped(callback, body), acceptsGzip);
}

} // namespace serverFeeds
