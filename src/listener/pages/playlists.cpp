/*
 * Turns one target, the description of a stream, into playlist text and wraps it as a complete
 * HTTP answer. A caller first settles the host with playlistHost and stores it in the target;
 * answer then picks the head and the body for the same format and lets pageAnswer::withBody add
 * compression and length. The line-based forms strip line breaks from outside text, while the XML
 * forms escape it. Nothing is kept between calls.
 */
#include "listener/pages/playlists.h"

#include "listener/pages/pageAnswer.h"
#include "util/stringUtil.h"
#include "util/xmlTree.h"

namespace playlists {

namespace {

const char xspfNamespace[] = "http://xspf.org/ns/0/";

// An empty first entry switches off the whole list, so {"", "b"} gives no backups at all. Later
// entries are not looked at.
std::vector<std::string> usableBackups(const target &t) {
    if (t.backups.empty() || t.backups.front().empty())
        return {};
    return t.backups;
}

// With port 8000, path "/stream/2/" and qxv set, the address ends in ":8000/stream/2/;stream.qxv".
// The result is raw, so each body cleans or escapes it for its own syntax.
std::string streamAddress(const target &t) {
    return "http://" + t.host + ":" + tos(t.port) + t.path + (t.qxv ? ";stream.qxv" : "");
}

std::string plsBody(const target &t) {
    const std::vector<std::string> backups = usableBackups(t);
    const std::string name = pageAnswer::oneLine(t.name);
    // The count must agree with the FileN lines that follow: the stream itself plus the backups,
    // so two backups give 3 entries, File1 to File3.
    std::string out = "[playlist]\nNumberOfEntries=" + tosUnsignedLong(1 + backups.size()) +
                      "\nFile1=" + pageAnswer::oneLine(streamAddress(t)) + "\n";
    // The test uses the cleaned name, so a name made only of line breaks counts as empty and its
    // Title lines are left out.
    if (!name.empty())
        out += "Title1=" + name + "\n";
    out += "Length1=-1\n";
    // Entry 1 is the stream itself, so backups are numbered from 2.
    std::size_t k = 2;
    for (const std::string &server : backups) {
        const std::string n = tosUnsignedLong(k++);
        out += "File" + n + "=" + pageAnswer::oneLine(server);
        if (!name.empty())
            out += "\nTitle" + n + "=" + name;
        out += "\nLength" + n + "=-1\n";
    }
    return out + "Version=2";
}

std::string m3uBody(const target &t) {
    // A line break left in the name would start a new line, which a player would read as an
    // address.
    const std::string name = pageAnswer::oneLine(t.name);
    std::string out = "#EXTM3U\n#EXTINF:-1," + name + "\n" + pageAnswer::oneLine(streamAddress(t));
    for (const std::string &server : usableBackups(t))
        out += "\n#EXTINF:-1," + name + "\n" + pageAnswer::oneLine(server);
    return out;
}

std::string asxBody(const target &t) {
    const std::vector<std::string> backups = usableBackups(t);
    const std::string title = t.name.empty() ? "" : "<title>" + escapeXML(t.name) + "</title>\n";
    std::string out = "<asx version=\"3.0\">\n" + title + "<entry>\n" + title + "<ref href=\"" +
                      escapeXML(streamAddress(t)) + "\"/>\n</entry>";
    for (const std::string &server : backups)
        out += "\n<entry>\n" + title + "<ref href=\"" + escapeXML(server) + "\"/>\n</entry>";
    // The first entry ends without a line break and each backup starts with one, so the closing
    // tag moves to its own line only when there are backups.
    if (!backups.empty())
        out += "\n";
    return out + "</asx>";
}

// Unlike the other forms, this one does not name the stream: it sends the player to the PLS
// playlist for the same sid, so path, qxv and backups play no part here.
std::string qtlBody(const target &t) {
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><?quicktime type=\"application/x-quicktime-media-link\"?>"
        "<embed autoplay=\"true\" controller=\"true\" quitwhendone=\"false\" loop=\"false\" ";
    if (!t.name.empty())
        out += "moviename=\"" + escapeXML(t.name) + "\" ";
    return out + "src=\"http://" + escapeXML(t.host) + ":" + tos(t.port) + "/listen.pls?sid=" + tosUnsignedLong(t.sid) +
           "\" />";
}

std::string xspfBody(const target &t) {
    const std::vector<std::string> backups = usableBackups(t);
    // The title is escaped once and then reused for the playlist and for each track; an empty name
    // leaves the element out altogether.
    const std::string title = t.name.empty() ? "" : "<title>" + escapeXML(t.name) + "</title>";
    std::string out = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<playlist version=\"1\" xmlns=\"") +
                      xspfNamespace + "\">" + title + "<info>" + escapeXML(t.streamUrl) +
                      "</info><trackList><track><location>" + escapeXML(streamAddress(t)) + "</location>" + title +
                      "</track>";
    for (const std::string &server : backups)
        out += "\n<track><location>" + escapeXML(server) + "</location>\n" + (title.empty() ? "" : title + "\n") +
               "</track>";
    if (!backups.empty())
        out += "\n";
    return out + "</trackList></playlist>";
}

// The heads stop before the blank line, because withBody still adds the length and, when it
// compresses, the encoding.
const char *headFor(format f) {
    switch (f) {
    case format::pls:
        return "HTTP/1.1 200 OK\r\nContent-Type:audio/x-scpls\r\nConnection:close\r\n";
    case format::m3u:
        return "HTTP/1.1 200 OK\r\nContent-Type:audio/x-mpegurl\r\nConnection:close\r\n";
    case format::asx:
        return "HTTP/1.1 200 OK\r\nContent-Type:video/x-ms-asf\r\nConnection:close\r\n";
    case format::qtl:
        return "HTTP/1.1 200 OK\r\nContent-Type:application/x-quicktimeplayer\r\nConnection:close\r\n";
    case format::xspf:
        return "HTTP/1.1 200 OK\r\nContent-Type:application/xspf+xml\r\nConnection:close\r\n";
    }
    return "";
}

} // namespace

std::string playlistHost(bool streamPublic, const std::string &directoryAddress, const std::string &requestHost,
                         const std::string &serverAddress) {
    if (streamPublic && pageAnswer::isHostWithOptionalPort(directoryAddress))
        return directoryAddress;
    if (pageAnswer::isHostWithOptionalPort(requestHost))
        return requestHost;
    // The last resort is returned without the host check, so the caller has to supply a usable
    // address.
    return serverAddress;
}

std::string body(format f, const target &t) {
    switch (f) {
    case format::pls:
        return plsBody(t);
    case format::m3u:
        return m3uBody(t);
    case format::asx:
        return asxBody(t);
    case format::qtl:
        return qtlBody(t);
    case format::xspf:
        return xspfBody(t);
    }
    return "";
}

std::string answer(format f, const target &t, bool gzipAccepted) {
    return pageAnswer::withBody(headFor(f), body(f, t), gzipAccepted);
}

} // namespace playlists
