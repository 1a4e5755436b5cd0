#pragma once
// The public statistics feeds: "/stats" describes one stream, "/statistics" the whole server with a block per
// listed stream, each as XML or JSON (optionally wrapped in a JSONP callback). The figures are gathered into
// plain records first, then written, so the writers are pure.
// Gathering reads the stream registry, the listener statistics and the configuration through their own locks.

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace statsFeeds {

// The items that describe one stream, in the order both forms write them.
struct streamItems {
    std::size_t sid = 1;
    int currentListeners = 0, peakListeners = 0, uniqueListeners = 0, averageTime = 0, streamHits = 0;
    unsigned maxListeners = 0;
    std::string genre, url, title, songTitle, nextTitle, irc, icq, vek, dj, songUrl;
    bool connected = false, backup = false;
    bool passOk = false; // the request's "pass" matched: the source items are written
    std::string source;  // the backup URL, relay URL or source address
    std::string backupUrl;
    std::string path;
    long uptime = 0;
    int bitrate = 0;
    std::string contentType;
};

struct serverTotals {
    int totalStreams = 0, activeStreams = 0, currentListeners = 0, peakListeners = 0, uniqueListeners = 0;
    unsigned maxListeners = 0;
    unsigned averageTime = 0;
};

// The stream path of sid: its configured path ("/" put in front when missing), else "/" for 0 and 1, else
// "/stream/" + sid + "/".
std::string streamPath(std::size_t sid, const std::string &configuredPath);

// Writers. Text values are escaped for their form; absent optional items are left out.
std::string oneStreamXML(const streamItems &s);
std::string oneStreamJSON(const streamItems &s);
std::string allStreamsXML(const serverTotals &t, const std::vector<streamItems> &streams);
std::string allStreamsJSON(const serverTotals &t, const std::vector<streamItems> &streams);

// Host names of source addresses, looked up beforehand (a look-up would hold up the network thread).
using sourceNameMap = std::map<std::string, std::string>;

// The addresses of the directly connected sources (neither relay nor backup) that the feed shows: of stream sid,
// or of every listed stream when allStreams.
std::vector<std::string> directSourceAddresses(std::size_t sid, bool allStreams);

// The whole answers. path: the stream path of sid as the front door computed it. A source address with a name in
// names is shown as the name followed by " (" + address + ")".
std::string statsAnswer(std::size_t sid, const std::string &path, bool passOk, bool json, const std::string &callback,
                        bool gzipAccepted, const sourceNameMap &names = {});
std::string statisticsAnswer(bool passOk, bool json, const std::string &callback, bool gzipAccepted,
                             const sourceNameMap &names = {});

} // namespace statsFeeds
