/*
 * Serves the browser-based setup and configuration builder: the frame page, the files it loads,
 * the saving of settings and the download of a built configuration. framePage draws the common
 * frame around an HTML fragment from disk, or an error block when its files are missing. For the
 * files the page then asks for, folderFor derives a folder from the Referer or the path, and
 * folderFile reads from it only what resolveInside accepts. requestAllowed is a separate check on
 * the Host and Origin headers and has to be called by whoever dispatches the request. No state is
 * kept here; paths hang on the working directory.
 */
#include "listener/pages/setupPages.h"

#include <climits>
#include <cstdlib>
#include <memory>
#include <sys/stat.h>

#include "config/config.h"
#include "config/versionInfo.h"
#include "runtime/logger.h"
#include "listener/pages/pageAnswer.h"
#include "listener/pages/pageParts.h"
#include "util/fileUtil.h"
#include "util/stringUtil.h"
#include "util/uniString.h"
#include "util/urlUtils.h"

namespace setupPages {

const char emptyOkResponse[] = "HTTP/1.1 200 OK\r\nContent-Length:0\r\nConnection:close\r\n\r\n";

namespace {

// A relative name, so it is looked up in the working directory. It is also the default name for a
// download.
const char configFile[] = "cv_serv.conf";

void info(const std::string &text) { BRQ_logger::logger::log(BRQ_logger::makeInfoMessage(text)); }

// "host" and "port" of a Host header value; port -1 when none is given.
void splitHost(const std::string &value, std::string &host, int &port) {
    host = value;
    port = -1;
    // The colons inside a bracketed IPv6 address are not port separators; only one after the "]"
    // counts. "[::1]" gives no port, while "[::1]:8000" gives host "[::1]" and port 8000.
    const std::size_t close = value.rfind(']');
    const std::size_t colon = value.rfind(':');
    if (colon != std::string::npos && (close == std::string::npos || colon > close)) {
        host = value.substr(0, colon);
        port = stringUtil::stoi(value.substr(colon + 1));
    }
}

// 127.a.b.c written as four numbers: a name that merely begins so ("127.0.0.1.evil.example") is some other site.
bool isLoopbackAddress(const std::string &host) {
    const std::vector<std::string> parts = stringUtil::tokenize(host, '.');
    // tokenize drops empty pieces, so "127.0..0.1" would still yield four parts; the dot tests
    // catch that. The count comes first, which keeps front() and back() away from an empty host.
    if (parts.size() != 4 || parts[0] != "127" || host.front() == '.' || host.back() == '.' ||
        host.find("..") != std::string::npos)
        return false;
    // The digit test must come before std::stoi, which throws on text that is not a number, and
    // the three-digit limit keeps the value within int.
    for (const std::string &part : parts)
        if (part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos || std::stoi(part) > 255)
            return false;
    return true;
}

// The IPv6 form is compared with its brackets because splitHost leaves them on. The trailing dot
// in "localhost." is the fully qualified spelling of the same name.
bool isLoopbackHost(const std::string &host) {
    const std::string h = stringUtil::toLower(host);
    return h == "localhost" || h == "localhost." || h == "[::1]" || isLoopbackAddress(h);
}

// Pieces of an "&"-separated text (empty ones dropped), each URL-decoded once.
std::vector<std::string> decodedPieces(const std::string &text) {
    std::vector<std::string> pieces;
    // Splitting comes before decoding, so an encoded "&" stays inside its value: "a=1%262&b=3"
    // gives "a=1&2" and "b=3".
    for (const std::string &piece : stringUtil::tokenize(uniString::utf8::toANSI(text, 1), '&'))
        pieces.push_back(urlUtils::urlDecode(piece));
    return pieces;
}

// The name is placed between quotes in a header line: a quote would end it early, and a line break
// would start another header.
std::string withoutHeaderBreakers(const std::string &name) {
    std::string out;
    for (const char c : name)
        if (c != '\r' && c != '\n' && c != '"' && c != '\0')
            out += c;
    return out;
}

// The path is appended straight to a folder name, hence the leading slash. Only whole segments of
// "." or ".." are refused, so "/a..b" passes. A NUL byte is refused because c_str() would cut the
// path there and a different file would be looked up.
bool isSafeRelativePath(const std::string &path) {
    if (path.empty() || path[0] != '/' || path.find('\\') != std::string::npos || path.find('\0') != std::string::npos)
        return false;
    for (const std::string &segment : stringUtil::tokenize(path, '/'))
        if (segment == "." || segment == "..")
            return false;
    return true;
}

std::string realPath(const std::string &path) {
    // With a null buffer realpath allocates the result with malloc, so it has to be released with
    // free. A path that does not exist gives an empty string.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    return resolved ? std::string(resolved.get()) : std::string();
}

// The wording and locations of one frame page. page already contains the folder, while script is a
// bare name, because it also serves as the relative address in the script tag.
struct frameTexts {
    const char *title;
    const char *folder;
    const char *page;
    const char *script;
    const char *link;
    const char *missing;
    const char *retry;
};

const frameTexts setupTexts = {
    "Corvalune OSVA Setup",
    "setup",
    "setup/setup.html",
    "setup.js",
    "/setup",
    "There was an error finding the files required for running setup.<br>Check there is a 'setup' folder in the "
    "same folder as the server.",
    " to try loading the setup files again.",
};

const frameTexts builderTexts = {
    "Corvalune Configuration Builder",
    "config_builder",
    "config_builder/config_builder.html",
    "config_builder.js",
    "/builder",
    "There was an error finding the files required for running the configuration builder.<br>Check that there is a "
    "'config_builder' folder in the same folder as the server.",
    " to try loading the configuration builder files again.",
};

// The cell's id "counter" is what the button's script looks up to replace the message, so the two
// must stay the same. The script sits inside a double-quoted attribute and therefore uses single
// quotes only.
std::string errorBlock(const frameTexts &t) {
    return std::string("<table width=\"100%\" cellpadding=\"10\"><tr><td id=\"counter\" align=\"center\">") +
           t.missing + "<br><br><a href=\"" + t.link + "\">Click here</a>" + t.retry +
           "<br><br>If the problem continues, seek assistance via the <a target=\"_blank\" href=\"" +
           pageParts::helpForum +
           "\">help forum</a>.<br><br><input class=\"submit\" type=\"button\" value=\"Exit\" onclick=\""
           "document.getElementById('counter').innerHTML='<span><b>Server Stopped</b></span><br><br>The server has "
           "now been stopped.<br>Please fix the issue shown on the prior page and retry running setup if required.';"
           "var r=new XMLHttpRequest();r.open('POST','exit',true);"
           "r.setRequestHeader('Content-length','4');r.send('exit');\"></td></tr></table>";
}

} // namespace

bool requestAllowed(const std::map<std::string, std::string> &headers, const std::string &localAddress, int localPort) {
    // The map is searched by lower-case names, so the caller has to store them that way. A request
    // without a Host header passes.
    const auto host = headers.find("host");
    if (host == headers.end())
        return true;
    std::string name;
    int port = -1;
    splitHost(host->second, name, port);
    // The server's own address counts only with its own port; a Host without a port stands for 80,
    // the HTTP default. Loopback names are accepted with whatever port.
    const bool own = name == localAddress && (port == localPort || (port == -1 && localPort == 80));
    if (!isLoopbackHost(name) && !own)
        return false;
    const auto origin = headers.find("origin");
    // When Origin is present, it has to repeat the Host value exactly, port included, so a browser
    // page from another site is refused. Host "localhost:8000" does not go with an Origin naming
    // port 9000.
    return origin == headers.end() || origin->second == "http://" + host->second;
}

std::string writeConfiguration(const std::string &postBody) {
    info("[SETUP] Saving settings to cv_serv.conf");
    std::unique_ptr<config> settings(new config);
    // The file is loaded before the posted options are applied; in the other order the file's
    // values would replace the new ones. The work is done on a separate config object, not on
    // gConfig.
    settings->load(configFile, true);
    for (const std::string &piece : decodedPieces(postBody)) {
        // Only the first "=" separates name and value, so "k=a=b" sets k to "a=b". A piece without
        // one sets the option to an empty value.
        const std::size_t eq = piece.find('=');
        if (eq == std::string::npos)
            settings->setOptionByName(piece, "");
        else
            settings->setOptionByName(piece.substr(0, eq), piece.substr(eq + 1));
    }
    settings->rewriteConfigurationFile(true, false);
    info("[SETUP] Saved settings to cv_serv.conf");
    return emptyOkResponse;
}

// The content comes from the request itself and nothing is read from disk. "fn=a.conf&body=x%3D1"
// offers a file a.conf that holds "x=1". When a key is repeated, the last one counts.
std::string configDownload(const std::map<std::string, std::string> &queryParams, bool gzipAccepted) {
    std::string fileName = configFile;
    std::string content;
    for (const std::string &piece : decodedPieces(stripWhitespace(mapGet(queryParams, "query", "")))) {
        const std::size_t eq = piece.find('=');
        if (eq == std::string::npos)
            continue;
        const std::string key = piece.substr(0, eq);
        if (key == "fn")
            fileName = piece.substr(eq + 1);
        else if (key == "body")
            content = piece.substr(eq + 1);
    }
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type:text/plain\r\nContent-Disposition:attachment;filename=\"" +
        withoutHeaderBreakers(fileName) + "\"\r\nConnection:close\r\n";
    return pageAnswer::withBody(head, content, gzipAccepted);
}

std::string framePage(bool builder, bool gzipAccepted) {
    const frameTexts &t = builder ? builderTexts : setupTexts;
    // No slash is added after the base here or in resolveInside, so the directory has to end in
    // one.
    const std::string base = fileUtil::getCurrentWorkingDirectory();
    const std::string html = base + t.page;
    const std::string js = base + t.folder + "/" + t.script;
    const bool haveHtml = fileUtil::fileSize(html) > 0;
    const bool haveScript = fileUtil::fileSize(js) > 0;
    std::string body = std::string("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\" "
                                   "\"http://www.w3.org/TR/html4/loose.dtd\"><html><head><title>") +
                       t.title + "</title><link href=\"index.css\" rel=\"stylesheet\" type=\"text/css\">";
    if (builder)
        body += "<link href=\"config_builder.css\" rel=\"stylesheet\" type=\"text/css\">";
    if (haveHtml)
        body +=
            std::string("<script type=\"text/javascript\" language=\"javascript\" src=\"") + t.script + "\"></script>";
    body += std::string("</head><body style=\"margin: 0px;\"><table cellpadding=\"0\" cellspacing=\"0\" border=\"0\" "
                        "width=\"100%\"><tr><td class=\"logo\">&nbsp;") +
            t.title + "</td><td align=\"right\"><a target=\"_blank\" title=\"Built: " + versionInfo::buildDate() +
            "\" href=\"" + pageParts::productSite + "\">" + pageParts::serverVersionText() +
            "</a>&nbsp;</td></tr><tr class=\"thr\"><td class=\"tnl\" colspan=\"2\">&nbsp;<a target=\"_blank\" href=\"" +
            pageParts::helpForum + "\">Help</a>&nbsp;&nbsp;|&nbsp;&nbsp; <a target=\"_blank\" href=\"" +
            pageParts::documentationWiki + "\">Documentation</a></td></tr></table>";
    if (builder)
        body += "<br>";
    // The HTML file is placed inside the body as it stands, so it has to be a fragment without its
    // own head or body tags. If either file is missing or empty, the frame still appears, with the
    // error block in it.
    body += haveHtml && haveScript ? loadLocalFile(html) : errorBlock(t);
    body += "</body></html>";
    return pageAnswer::withBody("HTTP/1.1 200 OK\r\nContent-Type:text/html;charset=utf-8\r\nConnection:close\r\n", body,
                                gzipAccepted);
}

// The match is a plain substring search, and setup is tried first, so a Referer containing both
// words gives "setup". The two .txt paths work without a Referer. An empty result means neither
// folder applies.
std::string folderFor(const std::string &referer, const std::string &path) {
    if (referer.find("/setup") != std::string::npos || path == "/setup.txt")
        return "setup";
    if (referer.find("/builder") != std::string::npos || path == "/config_builder.txt")
        return "config_builder";
    return std::string();
}

std::string resolveInside(const std::string &baseDirectory, const std::string &folder, const std::string &path) {
    if (!isSafeRelativePath(path))
        return std::string();
    const std::string root = realPath(baseDirectory + folder);
    const std::string file = realPath(baseDirectory + folder + path);
    // Both paths are compared after symbolic links are resolved, so a link that leads out of the
    // folder is refused. The added slash matters: with root "/srv/setup", the file "/srv/setup2/x"
    // would otherwise match by prefix.
    if (root.empty() || file.empty() || file.compare(0, root.size() + 1, root + "/") != 0)
        return std::string();
    struct stat st;
    // Directories, devices and pipes are turned away, so only a regular file's path is returned.
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::string();
    return file;
}

std::string folderFile(const std::string &folder, const std::string &path, bool gzipAccepted) {
    const std::string file = resolveInside(fileUtil::getCurrentWorkingDirectory(), folder, path);
    const std::string content = file.empty() ? std::string() : loadLocalFile(file);
    std::string head = "HTTP/1.1 200 OK\r\nCache-Control:no-cache\r\nConnection:close\r\n";
    // A path that does not resolve, or an empty file, gives a 200 answer with an empty body and no
    // Content-Type.
    if (!content.empty()) {
        std::string type = "text/plain";
        if (path.find(".js") != std::string::npos)
            type = "text/javascript";
        // The style sheet and image types apply only in the builder's folder; elsewhere such names
        // stay text/plain. The tests look for the extension anywhere in the path, and a later
        // match replaces an earlier one.
        if (folder == "config_builder" && path.find(".css") != std::string::npos)
            type = "text/css";
        if (folder == "config_builder" && path.find(".png") != std::string::npos)
            type = "image/png";
        head += "Content-Type:" + type + "\r\n";
    }
    return pageAnswer::withBody(head, content, gzipAccepted);
}

} // namespace setupPages
