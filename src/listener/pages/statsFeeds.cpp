/*
 * Produces the statistics of one stream or of the whole server as XML or JSON. gather fills a
 * streamItems record from the listener statistics, the stream registry and the configuration;
 * writeItems and writeTotals then pass the records through a writer, which hides the difference
 * between the two forms. An answer reads the clock and the stream configurations once and hands
 * them to gather, so its blocks share the same basis. A caller that wants host names shown first
 * calls directSourceAddresses, looks the names up, and passes them to the answer function.
 */
#include "listener/pages/statsFeeds.h"

#include <ctime>
#include <map>
#include <set>

#include "config/config.h"
#include "config/versionInfo.h"
#include "listener/pages/pageAnswer.h"
#include "stream/stats.h"
#include "stream/streamData.h"
#include "stream/streamInfo.h"
#include "util/jsonText.h"
#include "util/stringUtil.h"
#include "util/xmlTree.h"

namespace statsFeeds {

namespace {

const char xmlHead[] = "HTTP/1.1 200 OK\r\nContent-Type:text/xml\r\n";
const char jsonHead[] = "HTTP/1.1 200 OK\r\nContent-Type:application/json;charset=utf-8\r\n";
const char xmlDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>";

std::string versionText() { return getVersionString() + " (" + versionInfo::platform + ")"; }

// Treats the text "N/A" like an empty value, so contact fields holding it are left out of the
// feed.
bool isSet(const std::string &value) { return !value.empty() && value != "N/A"; }

// One form's way of writing a number or a text item.
struct writer {
    bool json;
    // Holds the items without the enclosing braces or root element. In JSON its emptiness also
    // decides whether a comma is needed, so everything in one object must go through the same
    // writer.
    std::string out;

    // For "BITRATE" and 128, JSON gets "bitrate":128 with a lower-case key, while XML gets an
    // element that keeps the upper-case name.
    void number(const char *name, long value) {
        if (json)
            out += (out.empty() ? "\"" : ",\"") + lower(name) + "\":" + tosLong(value);
        else
            out += std::string("<") + name + ">" + tosLong(value) + "</" + name + ">";
    }
    // Only the value is escaped. The name is written as it stands, so it has to be valid both as
    // an XML element name and inside a JSON string.
    void text(const char *name, const std::string &value) {
        if (json)
            out += (out.empty() ? "\"" : ",\"") + lower(name) + "\":\"" + escapeJSON(value) + "\"";
        else
            out += std::string("<") + name + ">" + escapeXML(value) + "</" + name + ">";
    }
    static std::string lower(const char *name) { return stringUtil::toLower(name); }
};

// bitrateAsText: the one-stream JSON form writes the bitrate as a string.
void writeItems(writer &w, const streamItems &s, bool bitrateAsText) {
    w.number("CURRENTLISTENERS", s.currentListeners);
    w.number("PEAKLISTENERS", s.peakListeners);
    w.number("MAXLISTENERS", static_cast<long>(s.maxListeners));
    w.number("UNIQUELISTENERS", s.uniqueListeners);
    w.number("AVERAGETIME", s.averageTime);
    w.text("SERVERGENRE", s.genre);
    w.text("SERVERURL", s.url);
    w.text("SERVERTITLE", s.title);
    w.text("SONGTITLE", s.songTitle);
    // Optional items are dropped, not sent empty, so a client has to test whether they are
    // present. The genre, URL and titles above are written even when empty.
    if (!s.nextTitle.empty())
        w.text("NEXTTITLE", s.nextTitle);
    if (isSet(s.irc))
        w.text("IRC", s.irc);
    if (isSet(s.icq))
        w.text("ICQ", s.icq);
    if (isSet(s.vek))
        w.text("VEK", s.vek);
    if (!s.dj.empty())
        w.text("DJ", s.dj);
    if (!s.songUrl.empty())
        w.text("SONGURL", s.songUrl);
    w.number("STREAMHITS", s.streamHits);
    w.number("STREAMSTATUS", s.connected ? 1 : 0);
    w.number("BACKUPSTATUS", s.backup ? 1 : 0);
    // The source and backup addresses are shown only to a request whose password matched, and only
    // while a source is connected. Moving either item out of this block would publish it to
    // everyone.
    if (s.passOk && s.connected) {
        w.text("STREAMSOURCE", s.source);
        if (!s.backupUrl.empty())
            w.text("STREAMBACKUP", s.backupUrl);
    }
    w.text("STREAMPATH", s.path);
    // Without a source, gather leaves uptime at 0, and the item is omitted so that it does not
    // look like a stream that has just started.
    if (s.connected)
        w.number("STREAMUPTIME", s.uptime);
    // A bitrate of 128 becomes "128" in quotes or a bare 128. JSON clients see the difference in
    // type, so the two JSON feeds are not interchangeable here.
    if (bitrateAsText)
        w.text("BITRATE", tos(s.bitrate));
    else
        w.number("BITRATE", s.bitrate);
    w.text("CONTENT", s.contentType);
}

void writeTotals(writer &w, const serverTotals &t) {
    w.number("TOTALSTREAMS", t.totalStreams);
    w.number("ACTIVESTREAMS", t.activeStreams);
    w.number("CURRENTLISTENERS", t.currentListeners);
    w.number("PEAKLISTENERS", t.peakListeners);
    w.number("MAXLISTENERS", static_cast<long>(t.maxListeners));
    w.number("UNIQUELISTENERS", t.uniqueListeners);
    w.number("AVERAGETIME", static_cast<long>(t.averageTime));
    w.text("VERSION", versionText());
}

// A stream limit counts only when it is set and lower than the server's. With a maxuser of 512, a
// limit of 100 gives 100, while 0 or 1000 gives 512.
unsigned listenerLimit(unsigned streamLimit) {
    const unsigned server = gConfig.maxuser();
    return streamLimit != 0 && streamLimit < server ? streamLimit : server;
}

std::string sourceText(const streamData::streamInfo &info, const streamData::streamExtraInfo &extra,
                       const sourceNameMap &names) {
    // The order matters: a backup is reported by its backup URL even if the relay flag is set too.
    // Only a direct source gets as far as the name look-up.
    if (extra.m_isBackup)
        return info.m_backupURL;
    if (extra.m_isRelay)
        return info.m_relayURL;
    const auto name = names.find(info.m_sourceAddress);
    // An address that is missing from names, or has an empty name there, is shown bare, so a
    // failed look-up loses nothing.
    if (name != names.end() && !name->second.empty())
        return name->second + " (" + info.m_sourceAddress + ")";
    return info.m_sourceAddress;
}

streamItems gather(std::size_t sid, const std::string &path, bool passOk, const streamConfigMap &configs, time_t now,
                   const sourceNameMap &names) {
    streamItems s;
    s.sid = sid;
    // getStats fills these two as well, but the feeds do not show them.
    int newSessions = 0, newConnects = 0;
    stats::getStats(static_cast<stats::streamID_t>(sid), s.currentListeners, s.averageTime, newSessions, newConnects,
                    s.peakListeners, s.uniqueListeners, s.streamHits, false);
    streamData::streamInfo info;
    streamData::streamExtraInfo extra;
    streamData::getStreamInfo(static_cast<streamData::streamID_t>(sid), info, extra);
    const auto configured = configs.find(sid);
    // A stream that is registered but not configured passes 0 as its limit, which listenerLimit
    // turns into the server limit.
    s.maxListeners = listenerLimit(configured != configs.end() ? configured->second.m_maxStreamUser : 0);
    s.genre = info.m_streamGenre;
    s.url = info.m_streamURL;
    s.title = info.m_streamName;
    s.songTitle = info.m_currentSong;
    s.nextTitle = info.m_nextSong;
    s.irc = info.m_streamIRC;
    s.icq = info.m_streamICQ;
    s.vek = info.m_streamVEK;
    s.dj = info.m_streamDJ;
    s.songUrl = info.m_songURL;
    s.connected = extra.m_sourceConnected;
    s.backup = extra.m_isBackup;
    s.passOk = passOk;
    s.source = sourceText(info, extra, names);
    s.backupUrl = info.m_backupURL;
    s.path = path;
    if (s.connected)
        s.uptime = static_cast<long>(now - streamData::getStreamStartTime(static_cast<streamData::streamID_t>(sid)));
    s.bitrate = info.m_streamBitrate;
    s.contentType = info.m_contentType;
    return s;
}

} // namespace

std::string streamPath(std::size_t sid, const std::string &configuredPath) {
    // The empty test has to come first because the next line reads the first character. "live"
    // becomes "/live", and "/live" stays as it is.
    if (!configuredPath.empty())
        return configuredPath[0] == '/' ? configuredPath : "/" + configuredPath;
    return sid <= 1 ? "/" : "/stream/" + tosUnsignedLong(sid) + "/";
}

std::string oneStreamXML(const streamItems &s) {
    writer w{false, ""};
    writeItems(w, s, false);
    w.text("VERSION", versionText());
    return std::string(xmlDeclaration) + "<CORVALUNESERVER>" + w.out + "</CORVALUNESERVER>";
}

std::string oneStreamJSON(const streamItems &s) {
    writer w{true, ""};
    writeItems(w, s, true);
    w.text("VERSION", versionText());
    return "{" + w.out + "}";
}

std::string allStreamsXML(const serverTotals &t, const std::vector<streamItems> &streams) {
    writer totals{false, ""};
    writeTotals(totals, t);
    std::string blocks;
    for (const streamItems &s : streams) {
        // Every stream gets a writer of its own, so its items stay apart from the totals, which
        // reuse names such as CURRENTLISTENERS.
        writer w{false, ""};
        writeItems(w, s, false);
        blocks += "<STREAM id=\"" + tosUnsignedLong(s.sid) + "\">" + w.out + "</STREAM>";
    }
    return std::string(xmlDeclaration) + "<CORVALUNESERVER><STREAMSTATS>" + totals.out + blocks +
           "</STREAMSTATS></CORVALUNESERVER>";
}

std::string allStreamsJSON(const serverTotals &t, const std::vector<streamItems> &streams) {
    writer totals{true, ""};
    writeTotals(totals, t);
    std::string out = "{" + totals.out;
    // With no streams the "streams" key is missing altogether, not an empty array. The comma in
    // front of it is always right because writeTotals has already written items.
    if (t.totalStreams != 0) {
        std::string blocks;
        for (const streamItems &s : streams) {
            writer w{true, ""};
            // The id goes through the writer before the other items, so it takes the first place
            // and the items after it get their commas. The XML form carries it as an attribute
            // instead.
            w.number("ID", static_cast<long>(s.sid));
            writeItems(w, s, false);
            blocks += (blocks.empty() ? "{" : ",{") + w.out + "}";
        }
        out += ",\"streams\":[" + blocks + "]";
    }
    return out + "}";
}

namespace {

// The registered streams and the configured ones, without id 0, ascending.
std::set<std::size_t> listedStreams(const streamConfigMap &configs) {
    // The set merges both sources and sorts them: registered 1 and 3 with configured 1 and 2 give
    // 1, 2, 3. Ids are tested before the cast to size_t, so a negative one cannot wrap into a huge
    // id.
    std::set<std::size_t> ids;
    for (const auto &entry : streamData::getStreamIds())
        if (entry.first > 0)
            ids.insert(static_cast<std::size_t>(entry.first));
    for (const auto &entry : configs)
        if (entry.first > 0)
            ids.insert(entry.first);
    return ids;
}

} // namespace

// With allStreams set, sid is ignored. Two streams fed from the same address put it in the list
// twice.
std::vector<std::string> directSourceAddresses(std::size_t sid, bool allStreams) {
    std::set<std::size_t> ids = {sid};
    if (allStreams)
        ids = listedStreams(gConfig.getStreamConfigs(true));
    std::vector<std::string> addresses;
    for (const std::size_t id : ids) {
        streamData::streamInfo info;
        streamData::streamExtraInfo extra;
        streamData::getStreamInfo(static_cast<streamData::streamID_t>(id), info, extra);
        // Mirrors the branches of sourceText: backups and relays are shown by URL, so only the
        // remaining sources have an address worth looking up.
        if (extra.m_sourceConnected && !extra.m_isBackup && !extra.m_isRelay && !info.m_sourceAddress.empty())
            addresses.push_back(info.m_sourceAddress);
    }
    return addresses;
}

std::string statsAnswer(std::size_t sid, const std::string &path, bool passOk, bool json, const std::string &callback,
                        bool gzipAccepted, const sourceNameMap &names) {
    const streamItems s = gather(sid, path, passOk, gConfig.getStreamConfigs(true), ::time(nullptr), names);
    if (json)
        return pageAnswer::withBody(jsonHead, pageAnswer::jsonpWrapped(callback, oneStreamJSON(s)), gzipAccepted);
    return pageAnswer::withBody(xmlHead, oneStreamXML(s), gzipAccepted);
}

std::string statisticsAnswer(bool passOk, bool json, const std::string &callback, bool gzipAccepted,
                             const sourceNameMap &names) {
    const streamConfigMap configs = gConfig.getStreamConfigs(true);
    const std::set<std::size_t> ids = listedStreams(configs);

    const time_t now = ::time(nullptr);
    serverTotals t;
    std::vector<streamItems> streams;
    unsigned averageSum = 0;
    for (const std::size_t sid : ids) {
        // A moved stream gets no block and adds nothing to the sums or to totalStreams.
        if (!gConfig.streammovedurl(sid).empty())
            continue;
        const auto configured = configs.find(sid);
        const std::string path = streamPath(sid, configured != configs.end() ? configured->second.m_urlPath : "");
        streams.push_back(gather(sid, path, passOk, configs, now, names));
        t.currentListeners += streams.back().currentListeners;
        // Adds up the peaks of the single streams, which may lie at different times: peaks of 10
        // and 20 give 30 even if 30 listeners were never present together.
        t.peakListeners += streams.back().peakListeners;
        averageSum += static_cast<unsigned>(streams.back().averageTime);
    }
    t.totalStreams = static_cast<int>(streams.size());
    int lastId = 0;
    t.activeStreams = streamData::totalActiveStreams(lastId);
    t.maxListeners = gConfig.maxuser();
    // Asked for separately, because adding the per-stream figures could count one listener of two
    // streams twice.
    t.uniqueListeners = stats::getTotalUniqueListeners();
    // Divides by the active streams, not the listed ones, and guards against dividing by zero.
    // Averages of 30 and 45 with two active streams give 75 / 2 = 37, as the division drops the
    // fraction.
    t.averageTime = t.activeStreams > 0 ? averageSum / static_cast<unsigned>(t.activeStreams) : 0;
    if (json)
        return pageAnswer::withBody(jsonHead, pageAnswer::jsonpWrapped(callback, allStreamsJSON(t, streams)),
                                    gzipAccepted);
    return pageAnswer::withBody(xmlHead, allStreamsXML(t, streams), gzipAccepted);
}

} // namespace statsFeeds
