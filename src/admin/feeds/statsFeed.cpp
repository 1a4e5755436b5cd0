/*
 * Turns one stream's live state into the XML and JSON statistics answers. gather() fills a facts
 * value with counters, stream info and configuration; xmlBody() and jsonBody() choose the sections
 * for a page and write them from that value; xmlAnswer() and jsonAnswer() add the HTTP head. The
 * page number steers both halves, because gather() reads client lists, song metadata and stream
 * configurations just for the pages that show them. So the same page has to be passed to gather()
 * and to the answer function, or a section comes out empty. The XML and JSON sections are separate
 * functions, and a change to one does not reach the other.
 */
#include "admin/feeds/statsFeed.h"

#include <memory>
#include <stdexcept>

#include "admin/adminResponse.h"
#include "admin/feeds/feedText.h"
#include "admin/heldStream.h"
#include "config/config.h"
#include "config/versionInfo.h"
#include "listener/pages/pageAnswer.h"
#include "stream/directoryLink.h"
#include "net/tessFrame.h"
#include "stream/sourceHostName.h"
#include "util/stringUtil.h"
#include "util/xmlTree.h"

using feedText::xmlRaw;
using feedText::xmlText;

namespace statsFeed {

namespace {

std::string versionText() { return getVersionString() + " (" + versionInfo::platform + ")"; }

// A contact field counts as unset when it is empty or still holds its placeholder, which differs
// by field: "N/A" for two of them and "0" for the third.
bool shown(const std::string &contact, const char *placeholder) { return !contact.empty() && contact != placeholder; }

std::string num(long v) { return std::to_string(v); }
std::string unum(unsigned long v) { return std::to_string(v); }

// Prepares one configuration for display, so that both feeds can print it without looking at the
// server limits again. Settings without a usable value of their own become fixed words, which
// jsonStreamConfigs() later compares by exact spelling.
configEntry configEntryFor(const configRecords::streamConfig &c, unsigned serverMaxUser) {
    configEntry e;
    e.id = c.m_streamID;
    // The empty key is tested first so that it reads "EMPTY" and not "INVALID". A key that fails
    // the format check is replaced by the word, so its text does not reach the feed.
    if (c.m_authHash.empty())
        e.authhash = "EMPTY";
    else
        e.authhash = directoryLink::isValidAuthhash(c.m_authHash) ? c.m_authHash : "INVALID";
    e.path = streamPathFor(c.m_streamID, c.m_urlPath);
    e.relayUrl = c.m_relayUrl.url();
    e.backupUrl = c.m_backupUrl.url();
    // A stream limit counts when it is set and below the server's. With a server limit of 32, a
    // stream limit of 20 gives "20", while 0, 32 and 50 all give the word.
    e.maxListeners =
        c.m_maxStreamUser != 0 && c.m_maxStreamUser < serverMaxUser ? unum(c.m_maxStreamUser) : "SERVERMAXLISTENERS";
    // Zero and negative bitrates mean that the stream sets no limit. Unlike the listener limit,
    // this value is not compared with the server's maximum.
    e.maxBitrate = c.m_maxStreamBitrate >= 1 ? num(c.m_maxStreamBitrate) : "SERVERMAXBITRATE";
    e.publicServer = c.m_publicServer;
    e.allowRelay = c.m_allowRelay;
    e.allowPublicRelay = c.m_allowPublicRelay;
    return e;
}

// The newest cached metadata document's frames of a stream with a source; empty otherwise.
std::vector<uint8_t> newestMetadataFrames(streamID_t sid) {
    // The reference is held until the function returns, so the stream stays valid while its ring
    // position and the frames are read. The frames leave as a vector of their own and can be used
    // after the release.
    heldStream stream(sid);
    return stream ? stream->getV2MetadataAt(stream->v2Ring().writePos()) : std::vector<uint8_t>();
}

// ---- XML sections.

std::string xmlSummary(const facts &f) {
    const streamData::streamInfo &i = f.info;
    const bool connected = f.extra.m_sourceConnected;
    std::string x;
    // xmlRaw takes numbers and finished markup; xmlText takes strings that come from the source or
    // the configuration. Keep that split when adding a field, since free text passed as raw would
    // be read as markup.
    x += xmlRaw("CURRENTLISTENERS", unum(static_cast<unsigned>(f.listeners)));
    x += xmlRaw("PEAKLISTENERS", unum(static_cast<unsigned>(f.peakListeners)));
    x += xmlRaw("MAXLISTENERS", unum(f.listenerLimit));
    x += xmlRaw("UNIQUELISTENERS", unum(static_cast<unsigned>(f.uniqueListeners)));
    x += xmlRaw("AVERAGETIME", num(f.averageTime));
    x += xmlText("SERVERGENRE", i.m_streamGenre);
    x += xmlText("SERVERURL", i.m_streamURL);
    x += xmlText("SERVERTITLE", i.m_streamName);
    x += xmlText("SONGTITLE", i.m_currentSong);
    // Optional fields are left out altogether when unset, while genre, URL, title and song are
    // written even when empty. Readers can therefore count on those four elements being there.
    if (!i.m_nextSong.empty())
        x += xmlText("NEXTTITLE", i.m_nextSong);
    if (shown(i.m_streamIRC, "N/A"))
        x += xmlText("IRC", i.m_streamIRC);
    if (shown(i.m_streamICQ, "0"))
        x += xmlText("ICQ", i.m_streamICQ);
    if (shown(i.m_streamVEK, "N/A"))
        x += xmlText("VEK", i.m_streamVEK);
    if (!i.m_streamDJ.empty())
        x += xmlText("DJ", i.m_streamDJ);
    if (!i.m_songURL.empty())
        x += xmlText("SONGURL", i.m_songURL);
    x += xmlRaw("STREAMHITS", unum(static_cast<unsigned>(f.totalHits)));
    x += xmlRaw("STREAMSTATUS", connected ? "1" : "0");
    x += xmlRaw("BACKUPSTATUS", f.extra.m_isBackup ? "1" : "0");
    // gather() fills sourceText just for a connected source, so without this test an idle stream
    // would show an empty source.
    if (connected) {
        x += xmlText("STREAMSOURCE", f.sourceText);
        if (!i.m_backupURL.empty())
            x += xmlText("STREAMBACKUP", i.m_backupURL);
    }
    x += xmlText("STREAMPATH", f.streamPath);
    // Uptime is worked out in gather() under the same condition; for an idle stream the field
    // still holds its initial 0.
    if (connected)
        x += xmlRaw("STREAMUPTIME", num(f.streamUptime));
    x += xmlRaw("BITRATE", num(i.m_streamBitrate));
    x += xmlText("CONTENT", i.m_contentType);
    x += xmlText("VERSION", versionText());
    return x;
}

// With ipOnly each entry shrinks to its HOSTNAME element. An empty client list still gives an
// empty LISTENERS element.
std::string xmlListeners(const facts &f, bool ipOnly) {
    std::string x;
    for (const stats::clientData &c : f.clients) {
        std::string l = xmlText("HOSTNAME", c.hostName);
        if (!ipOnly) {
            l += xmlText("USERAGENT", c.userAgent);
            // This is a duration in seconds, not a clock time: a client that connected at 940 with
            // now at 1000 gives 60. Using the shared now makes all entries refer to the same
            // moment.
            l += xmlRaw("CONNECTTIME", num(static_cast<long>(f.now - c.connectTime)));
            l += xmlRaw("UID", num(static_cast<int>(c.uid)));
            l += xmlRaw("TYPE", num(c.clientType));
        }
        x += xmlRaw("LISTENER", l);
    }
    return xmlRaw("LISTENERS", x);
}

// PLAYEDAT is the absolute start time of the song, unlike the listeners' CONNECTTIME, which is an
// elapsed time.
std::string xmlSongHistory(const facts &f) {
    std::string x;
    for (const streamData::songHistoryEntry &s : f.info.m_songHistory)
        x += xmlRaw("SONG", xmlRaw("PLAYEDAT", num(static_cast<long>(s.m_startTime))) + xmlText("TITLE", s.m_title));
    return xmlRaw("SONGHISTORY", x);
}

// The metadata goes in as markup, so only text that is well-formed XML content may: anything else could break
// the feed's document or smuggle markup into it.
bool wellFormedContent(const std::string &inner) {
    // The wrapper element gives the text the single root an XML document needs, so plain text or
    // several sibling elements can pass. The parsed tree is dropped; what counts is whether the
    // parser throws.
    try {
        xmlNode::parseString("<m>" + inner + "</m>");
        return true;
    } catch (const std::exception &) {
        return false;
    }
}

// If one of the three conditions fails, the element is still written but empty, so page 5 keeps
// its shape without a source, without metadata and with metadata that does not parse.
std::string xmlSongMetadata(const facts &f) {
    const bool insert = f.extra.m_sourceConnected && !f.songMetadata.empty() && wellFormedContent(f.songMetadata);
    return xmlRaw("SONGMETADATA", insert ? f.songMetadata : std::string());
}

// Writes the server-wide limits first, then one STREAMCONFIG per entry, so a reader can resolve
// the words that stand for a server limit from the same document.
std::string xmlStreamConfigs(const facts &f) {
    std::string x;
    x += xmlRaw("REQUIRECONFIGS", f.requireConfigs ? "1" : "0");
    x += xmlRaw("SERVERMAXLISTENERS", unum(f.serverMaxUser));
    x += xmlRaw("SERVERMAXBITRATE", num(f.serverMaxBitrate));
    // The total counts the list that gather() has already filtered, so it equals the number of
    // STREAMCONFIG elements that follow and not the number of configured streams.
    x += xmlRaw("TOTALCONFIGS", unum(f.configs.size()));
    for (const configEntry &c : f.configs) {
        std::string e;
        e += xmlText("STREAMAUTHHASH", c.authhash);
        e += xmlText("STREAMPATH", c.path);
        e += xmlText("STREAMRELAYURL", c.relayUrl);
        e += xmlText("STREAMBACKUPURL", c.backupUrl);
        e += xmlText("STREAMMAXLISTENERS", c.maxListeners);
        e += xmlText("STREAMMAXBITRATE", c.maxBitrate);
        e += xmlText("STREAMPUBLIC", c.publicServer);
        e += xmlRaw("STREAMALLOWRELAY", c.allowRelay ? "1" : "0");
        e += xmlRaw("STREAMPUBLICRELAY", c.allowPublicRelay ? "1" : "0");
        // The element is put together by hand because it carries an id attribute. The inner text e
        // is already finished markup and must not be escaped again.
        x += "<STREAMCONFIG id=\"" + unum(c.id) + "\">" + e + "</STREAMCONFIG>";
    }
    return xmlRaw("STREAMCONFIGS", x);
}

// ---- JSON values.

feedText::jsonObject jsonSummary(const facts &f) {
    // Follows the order and conditions of xmlSummary() with lower-case keys, except that the song
    // URL appears in the XML alone. It returns the object rather than its text so that page 0 can
    // add further members to it.
    const streamData::streamInfo &i = f.info;
    const bool connected = f.extra.m_sourceConnected;
    feedText::jsonObject o;
    o.raw("currentlisteners", unum(static_cast<unsigned>(f.listeners)));
    o.raw("peaklisteners", unum(static_cast<unsigned>(f.peakListeners)));
    o.raw("maxlisteners", unum(f.listenerLimit));
    o.raw("uniquelisteners", unum(static_cast<unsigned>(f.uniqueListeners)));
    o.raw("averagetime", num(f.averageTime));
    o.text("servergenre", i.m_streamGenre);
    o.text("serverurl", i.m_streamURL);
    o.text("servertitle", i.m_streamName);
    o.text("songtitle", i.m_currentSong);
    if (!i.m_nextSong.empty())
        o.text("nexttitle", i.m_nextSong);
    if (shown(i.m_streamIRC, "N/A"))
        o.text("irc", i.m_streamIRC);
    if (shown(i.m_streamICQ, "0"))
        o.text("icq", i.m_streamICQ);
    if (shown(i.m_streamVEK, "N/A"))
        o.text("vek", i.m_streamVEK);
    if (!i.m_streamDJ.empty())
        o.text("dj", i.m_streamDJ);
    o.raw("streamhits", unum(static_cast<unsigned>(f.totalHits)));
    o.raw("streamstatus", connected ? "1" : "0");
    o.raw("backupstatus", f.extra.m_isBackup ? "1" : "0");
    if (connected) {
        o.text("streamsource", f.sourceText);
        if (!i.m_backupURL.empty())
            o.text("streambackup", i.m_backupURL);
    }
    o.text("streampath", f.streamPath);
    if (connected)
        o.raw("streamuptime", num(f.streamUptime));
    // The bitrate goes in as text, whereas the listener counts above are raw numbers. Clients see
    // a JSON string here, so switching it to raw would change the type they receive.
    o.text("bitrate", num(i.m_streamBitrate));
    o.text("content", i.m_contentType);
    o.text("version", versionText());
    return o;
}

// Gives a bare array: page 3 sends it as the whole document and page 0 places it under
// "listeners". Here the numeric fields are written as text, too.
std::string jsonListeners(const facts &f, bool ipOnly) {
    feedText::jsonArray a;
    for (const stats::clientData &c : f.clients) {
        feedText::jsonObject l;
        l.text("hostname", c.hostName);
        if (!ipOnly) {
            l.text("useragent", c.userAgent);
            l.text("connecttime", num(static_cast<long>(f.now - c.connectTime)));
            l.text("uid", num(static_cast<int>(c.uid)));
            l.text("type", num(c.clientType));
        }
        a.add(l.str());
    }
    return a.str();
}

// Also a bare array, sent alone for page 4 and placed under "songs" for page 0.
std::string jsonSongs(const facts &f) {
    feedText::jsonArray a;
    for (const streamData::songHistoryEntry &s : f.info.m_songHistory)
        a.add(feedText::jsonObject()
                  .text("playedat", num(static_cast<long>(s.m_startTime)))
                  .text("title", s.m_title)
                  .str());
    return a.str();
}

// Children of the metadata root: a leaf gives its text; an element with children an array of one-member objects
// keyed by the child's name and "seq" attribute. Deeper levels are represented by their text alone.
std::string jsonSongMetadata(const facts &f) {
    feedText::jsonObject o;
    if (!f.extra.m_sourceConnected || f.songMetadata.empty())
        return o.str();
    std::unique_ptr<xmlNode> root;
    try {
        // The stored text is what stood inside the metadata element and may hold several top-level
        // elements, so it needs a new root before it can be parsed.
        root = xmlNode::parseString(std::string(feedText::xmlDeclaration) + "<meta>" + f.songMetadata + "</meta>");
    } catch (const std::exception &) {
        // Metadata that cannot be parsed gives the same empty object as a stream without a source,
        // so the answer remains valid JSON.
        return o.str();
    }
    for (const auto &child : root->children()) {
        const std::string key = stringUtil::toLower(child->name());
        if (child->children().empty()) {
            o.text(key, child->text());
            continue;
        }
        // One object per grandchild keeps repeated names apart. A grandchild TITLE with seq "1"
        // and text "A" becomes an object whose key "title1" has the value "A"; without the
        // attribute the key is just "title".
        feedText::jsonArray a;
        for (const auto &grand : child->children())
            a.add(feedText::jsonObject()
                      .text(stringUtil::toLower(grand->name()) + grand->attribute("seq", ""), grand->text())
                      .str());
        o.raw(key, a.str());
    }
    return o.str();
}

// The JSON feed writes the fixed words of page 6 in lower case.
std::string lowerWord(const std::string &value, const char *word) {
    // The comparison is exact, so a real key keeps its letter case and just the fixed word is
    // lowered.
    return value == word ? stringUtil::toLower(value) : value;
}

std::string jsonStreamConfigs(const facts &f) {
    feedText::jsonObject o;
    o.text("requireconfigs", f.requireConfigs ? "1" : "0");
    o.text("maxlisteners", unum(f.serverMaxUser));
    o.text("maxbitrate", num(f.serverMaxBitrate));
    o.text("total", unum(f.configs.size()));
    // Without configurations the "streams" member is missing rather than an empty array, so
    // readers have to check "total" or the member itself.
    if (f.configs.empty())
        return o.str();
    feedText::jsonArray a;
    for (const configEntry &c : f.configs) {
        feedText::jsonObject e;
        e.raw("id", unum(c.id));
        // The calls can be nested because they cannot both apply: "EMPTY" becomes "empty", which
        // no longer matches "INVALID", and a well-formed key passes through both unchanged.
        e.text("authhash", lowerWord(lowerWord(c.authhash, "EMPTY"), "INVALID"));
        e.text("path", c.path);
        e.text("relayurl", c.relayUrl);
        e.text("backupurl", c.backupUrl);
        // These words lose their SERVER prefix as well as their case, which is why lowerWord() is
        // not used. The result names the member at the top of this document that holds the
        // server's limit.
        e.text("maxlisteners", c.maxListeners == "SERVERMAXLISTENERS" ? "maxlisteners" : c.maxListeners);
        e.text("maxbitrate", c.maxBitrate == "SERVERMAXBITRATE" ? "maxbitrate" : c.maxBitrate);
        e.text("public", c.publicServer);
        e.text("allowrelay", c.allowRelay ? "1" : "0");
        e.text("publicrelay", c.allowPublicRelay ? "1" : "0");
        a.add(e.str());
    }
    o.raw("streams", a.str());
    return o.str();
}

} // namespace

int normalisePage(int page) { return page < 0 || page > 6 ? 0 : page; }

std::string streamPathFor(std::size_t sid, const std::string &configuredPath) {
    if (!configuredPath.empty())
        return configuredPath;
    return sid <= 1 ? "/" : "/stream/" + std::to_string(sid) + "/";
}

std::string sourceTextFor(const streamData::streamInfo &info, const streamData::streamExtraInfo &extra,
                          const std::string &sourceHostName) {
    // The order decides when several flags apply: a stream marked as both backup and relay shows
    // its backup URL.
    if (extra.m_isBackup)
        return info.m_backupURL;
    if (extra.m_isRelay)
        return info.m_relayURL;
    // A look-up can yield the address itself; the second test keeps the address from being printed
    // twice.
    if (!sourceHostName.empty() && sourceHostName != info.m_sourceAddress)
        return sourceHostName + " (" + info.m_sourceAddress + ")";
    return info.m_sourceAddress;
}

// Works in two passes: it joins the payloads of the metadata frames into one text, then cuts out
// what lies between the first opening and the first closing tag.
std::string metadataInnerText(const std::vector<uint8_t> &frames) {
    std::string doc;
    std::size_t at = 0;
    while (at + tessFrame::OVERHEAD <= frames.size()) {
        const uint8_t *frame = frames.data() + at;
        const std::size_t length = tessFrame::payloadLength(frame);
        // The loop condition covers just the fixed part of a frame. This test stops at a last
        // frame whose payload is cut short, before bytes past the buffer are read; the frames
        // joined so far are kept.
        if (at + tessFrame::OVERHEAD + length > frames.size())
            break;
        // The length test protects the unsigned subtraction below: a payload shorter than the
        // fragment header would wrap around to a huge size.
        if (tessFrame::frameType(frame) == tessFrame::MSG_XML_METADATA && length >= tessFrame::FRAGMENT_HEADER_SIZE) {
            const uint8_t *data = frame + tessFrame::HEADER_SIZE + tessFrame::FRAGMENT_HEADER_SIZE;
            doc.append(reinterpret_cast<const char *>(data), length - tessFrame::FRAGMENT_HEADER_SIZE);
        }
        // Frames of other types are stepped over by their full size as well, so that the next read
        // starts at a frame boundary.
        at += tessFrame::OVERHEAD + length;
    }
    // The search runs on the joined text because a tag may be split between two fragments.
    const std::size_t open = doc.find("<metadata>");
    const std::size_t close = doc.find("</metadata>");
    if (open == std::string::npos || close == std::string::npos)
        return std::string();
    // The opening tag is 10 characters long. Found at position 5, the content starts at 15, and a
    // closing tag at 20 leaves five characters to trim. A closing tag that comes before the
    // content counts as no metadata.
    const std::size_t from = open + 10;
    if (close < from)
        return std::string();
    return stripWhitespace(doc.substr(from, close - from));
}

// Expects a page already passed through normalisePage(), because the page is compared here as
// given. The stream info has to be read before the listener limit, the path and the source fields,
// which are derived from it or depend on its connected flag.
facts gather(streamID_t sid, int page) {
    facts f;
    f.now = ::time(nullptr);
    // These two counters are received because the call hands them out; the feeds do not show them.
    int newSessions = 0, newConnects = 0;
    stats::getStats(sid, f.listeners, f.averageTime, newSessions, newConnects, f.peakListeners, f.uniqueListeners,
                    f.totalHits, false);
    if (page == 0 || page == 3)
        stats::getClientData(sid, f.clients);
    streamData::getStreamInfo(sid, f.info, f.extra);

    f.serverMaxUser = gConfig.maxuser();
    f.serverMaxBitrate = gConfig.maxbitrate();
    f.requireConfigs = gConfig.requirestreamconfigs();
    // The lower limit wins and 0 means no stream limit: 20 against a server limit of 32 gives 20,
    // while 0 or 50 gives 32.
    f.listenerLimit = f.info.m_maxStreamUser != 0 && f.info.m_maxStreamUser < f.serverMaxUser ? f.info.m_maxStreamUser
                                                                                              : f.serverMaxUser;

    const streamConfigMap configs = gConfig.getStreamConfigs(true);
    const auto own = configs.find(sid);
    // A stream without a configuration gets an empty path here, which streamPathFor() turns into
    // the default path for its id.
    f.streamPath = streamPathFor(sid, own == configs.end() ? std::string() : own->second.m_urlPath);
    if (f.extra.m_sourceConnected) {
        // The name looked up when the source connected: no look-up waits here.
        const std::string hostName =
            gConfig.namelookups() ? sourceHostName::cached(sid, f.info.m_sourceAddress) : std::string();
        f.sourceText = sourceTextFor(f.info, f.extra, hostName);
        f.streamUptime = static_cast<long>(f.now - streamData::getStreamStartTime(sid));
        // Fetching the frames takes a stream reference and copies data, so it is done for the one
        // page that shows them.
        if (page == 5)
            f.songMetadata = metadataInnerText(newestMetadataFrames(sid));
    }
    if (page == 6) {
        for (const auto &entry : configs) {
            // Id 0 and streams with a moved URL are skipped before the entry is built, so they are
            // missing from the total as well.
            if (entry.first == 0 || !gConfig.streammovedurl(entry.first).empty())
                continue;
            f.configs.push_back(configEntryFor(entry.second, f.serverMaxUser));
        }
    }
    return f;
}

std::string xmlBody(const facts &f, int page, bool ipOnly) {
    std::string x;
    switch (normalisePage(page)) {
    case 1:
        x = xmlSummary(f);
        break;
    case 2:
        // Returns before the wrapper is added, so the body for page 2 has neither a declaration
        // nor a root element.
        return std::string();
    case 3:
        x = xmlListeners(f, ipOnly);
        break;
    case 4:
        x = xmlSongHistory(f);
        break;
    case 5:
        x = xmlSongMetadata(f);
        break;
    case 6:
        x = xmlStreamConfigs(f);
        break;
    default:
        // Page 0 places the three sections side by side under the root, without the metadata and
        // configuration sections.
        x = xmlSummary(f) + xmlListeners(f, ipOnly) + xmlSongHistory(f);
        break;
    }
    return std::string(feedText::xmlDeclaration) + xmlRaw("CORVALUNESERVER", x);
}

std::string jsonBody(const facts &f, int page, bool ipOnly) {
    switch (normalisePage(page)) {
    case 1:
        return jsonSummary(f).str();
    case 2:
        return std::string();
    case 3:
        return jsonListeners(f, ipOnly);
    case 4:
        return jsonSongs(f);
    case 5:
        return jsonSongMetadata(f);
    case 6:
        return jsonStreamConfigs(f);
    default:
        // The lists are already JSON text, so they are added raw; as text they would end up as
        // quoted strings.
        return jsonSummary(f).raw("listeners", jsonListeners(f, ipOnly)).raw("songs", jsonSongs(f)).str();
    }
}

std::string xmlAnswer(const facts &f, int page, bool ipOnly, bool acceptsGzip) {
    // The extra line break is the empty line that ends an HTTP head. This answer skips the framing
    // and so carries no body.
    if (normalisePage(page) == 2)
        return std::string(feedText::xmlHead) + "\r\n";
    return adminResponse::frame(feedText::xmlHead, xmlBody(f, page, ipOnly), acceptsGzip);
}

std::string jsonAnswer(const facts &f, int page, bool ipOnly, const std::string &callback, bool acceptsGzip) {
    if (normalisePage(page) == 2)
        return std::string(feedText::jsonHead) + "\r\n";
    // The callback is wrapped around the body before framing, so that the content length covers
    // the wrapper too.
    return adminResponse::frame(feedText::jsonHead, pageAnswer::jsonpWrapped(callback, jsonBody(f, page, ipOnly)),
                                acceptsGzip);
}

} // namespace statsFeed
