/*
 * Produces complete HTTP answers for small fixed resources, choosing between built-in bytes and a
 * configured file. File contents go through caches held by gConfig, whose entries keep a ready
 * header and body in plain form and, where gzip helps, in compressed form. The icon and the style
 * sheet first test the client's date against the cache's stamp and stop with a 304 if it is recent
 * enough. That stamp then serves as Last-Modified, so both steps have to use the same cache.
 */
#include "listener/pages/resourceAnswers.h"

#include "config/config.h"
#include "config/responseTexts.h"
#include "listener/builtinResources.h"
#include "util/fileUtil.h"
#include "util/httpDate.h"
#include "util/stringUtil.h"

namespace resourceAnswers {

const char notModifiedResponse[] = "HTTP/1.1 304 Not Modified\r\nConnection:close\r\n\r\n";

namespace {

// In seconds: 365 * 86400. It sets both how far ahead Expires lies and how old a client's date may
// be.
constexpr time_t oneYear = 31536000;

// The stamp is set before the comparison, so that a date from an earlier run never passes for this run's copy.
bool isNotModified(const std::string &ifModifiedSince, servedResourceCache &cache, time_t now) {
    const time_t stamp = cache.stampIfUnset(now);
    const time_t date = parseHTTPDate(ifModifiedSince);
    // A zero date gets the full answer. With a stamp of 5000 and a now less than a year later, a
    // client date of 5000 gives 304 and 4999 gives the full answer.
    return !(date == 0 || date < now - oneYear || date < stamp);
}

std::string lengthLine(std::size_t n) { return "Content-Length:" + tosUnsignedLong(n) + "\r\n"; }

// An unreadable or empty file gives an entry with an empty body, which robots turns into the
// not-found answer.
servedResource robotsFromFile(const std::string &file) {
    servedResource r;
    r.body = loadLocalFile(file);
    if (r.body.empty())
        return r;
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type:text/plain\r\nConnection:close\r\n";
    r.header = head + lengthLine(r.body.size()) + "\r\n";
    r.gzipBody = gzipIfSmaller(r.body);
    // Content-Length has to count the bytes really sent, so the compressed form needs a header of
    // its own. An empty gzipHeader goes with an empty gzipBody.
    if (!r.gzipBody.empty())
        r.gzipHeader = head + lengthLine(r.gzipBody.size()) + "Content-Encoding:gzip\r\n\r\n";
    return r;
}

servedResource iconFromFile(const std::string &file, const std::string &mime, time_t stamp, time_t now) {
    servedResource r;
    r.body = loadLocalFile(file);
    if (r.body.empty())
        return r;
    // The text ends with the blank line that closes the header, so it has to come last in both
    // headers. The dates are fixed when the entry is filled and repeated with each answer served
    // from it.
    const std::string dates =
        "Expires:" + makeHTTPDate(now + oneYear) + "\r\nLast-Modified:" + makeHTTPDate(stamp) + "\r\n\r\n";
    r.header = "HTTP/1.1 200 OK\r\nContent-Type:" + mime + "\r\n" + lengthLine(r.body.size()) + dates;
    r.gzipBody = gzipIfSmaller(r.body);
    if (!r.gzipBody.empty())
        r.gzipHeader = "HTTP/1.1 200 OK\r\nContent-Type:" + mime + "\r\n" + lengthLine(r.gzipBody.size()) +
                       "Content-Encoding:gzip\r\n" + dates;
    return r;
}

// An empty gzipBody means compression did not help, so the plain form goes out even to a client
// that accepts gzip.
std::string cachedAnswer(const servedResource &r, bool gzipAccepted) {
    if (gzipAccepted && !r.gzipBody.empty())
        return r.gzipHeader + r.gzipBody;
    return r.header + r.body;
}

} // namespace

std::string robots(bool gzipAccepted) {
    const std::string file = gConfig.robotstxtfile();
    if (file.empty()) {
        const std::string &text = builtinResources::robotsText();
        return "HTTP/1.1 200 OK\r\nContent-Type:text/plain\r\nConnection:close\r\n" + lengthLine(text.size()) + "\r\n" +
               text;
    }
    // The lambda holds file by reference, so it may run only during this call.
    const servedResource r = gConfig.m_robotsCache.getOrFill([&file] { return robotsFromFile(file); });
    if (r.body.empty())
        return responseTexts::notFoundResponse;
    return cachedAnswer(r, gzipAccepted);
}

std::string favicon(bool gzipAccepted, const std::string &ifModifiedSince, time_t now) {
    servedResourceCache &cache = gConfig.m_faviconCache;
    if (isNotModified(ifModifiedSince, cache, now))
        return notModifiedResponse;
    // The stamp was already set by isNotModified, so this returns that same value.
    const time_t stamp = cache.stampIfUnset(now);
    const std::string mime = gConfig.faviconmimetype();
    const std::string file = gConfig.faviconfile();
    if (file.empty()) {
        const bool packed = gzipAccepted && !builtinResources::iconGzip().empty();
        const std::string &bytes = packed ? builtinResources::iconGzip() : builtinResources::icon();
        return "HTTP/1.1 200 OK\r\nContent-Type:" + mime + "\r\n" + lengthLine(bytes.size()) +
               (packed ? "Content-Encoding:gzip\r\n" : "") + "Expires:" + makeHTTPDate(now + oneYear) +
               "\r\nLast-Modified:" + makeHTTPDate(stamp) + "\r\n\r\n" + bytes;
    }
    const servedResource r =
        cache.getOrFill([&file, &mime, stamp, now] { return iconFromFile(file, mime, stamp, now); });
    if (r.body.empty())
        return responseTexts::notFoundResponse;
    return cachedAnswer(r, gzipAccepted);
}

std::string styleSheet(bool gzipAccepted, const std::string &ifModifiedSince, time_t now) {
    servedResourceCache &cache = gConfig.m_cssCache;
    if (isNotModified(ifModifiedSince, cache, now))
        return notModifiedResponse;
    const time_t stamp = cache.stampIfUnset(now);
    const std::string dates =
        "Expires:" + makeHTTPDate(now + oneYear) + "\r\nLast-Modified:" + makeHTTPDate(stamp) + "\r\n";
    // One address can give plain or compressed bytes, so Vary keeps a shared cache from handing
    // the compressed form to a client that cannot read it.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type:text/css\r\nVary:Accept-Encoding\r\n";
    // Two accessors differ only in case: admincssfile() is the setting, adminCssFile() the sheet's
    // text.
    const std::string setting = gConfig.admincssfile();
    std::string body;
    bool packed = false;
    // An empty setting counts as "v2", since only "v1" selects the other sheet.
    if (setting == "v1" || setting == "v2" || setting.empty()) {
        const bool v1 = setting == "v1";
        const std::string &zipped = v1 ? builtinResources::styleSheetV1Gzip() : builtinResources::styleSheetV2Gzip();
        packed = gzipAccepted && !zipped.empty();
        body = packed ? zipped : (v1 ? builtinResources::styleSheetV1() : builtinResources::styleSheetV2());
    } else {
        // A sheet file that cannot be read gives the built-in light sheet; the file is tried again next time.
        std::string text = gConfig.adminCssFile();
        std::string zipped = gConfig.adminCssFileGzip();
        if (text.empty()) {
            text = builtinResources::styleSheetV2();
            // Both forms are replaced together, so that the compressed bytes always belong to the
            // text chosen.
            zipped = builtinResources::styleSheetV2Gzip();
        }
        packed = gzipAccepted && !zipped.empty();
        body = packed ? zipped : text;
    }
    return head + (packed ? "Content-Encoding:gzip\r\n" : "") + dates + lengthLine(body.size()) + "\r\n" + body;
}

std::string setupImage(bool expand) {
    const std::string &bytes = expand ? builtinResources::expandImage() : builtinResources::collapseImage();
    return "HTTP/1.1 200 OK\r\nContent-Type:image/png\r\nConnection:close\r\n" + lengthLine(bytes.size()) + "\r\n" +
           bytes;
}

} // namespace resourceAnswers
