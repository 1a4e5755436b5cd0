/*
 * Loads or builds the served resources on first request, keeps them with a gzip copy, and picks
 * the answer for pages a stream hides. Each config getter passes a build function to its
 * servedResourceCache, which runs it only while no body is cached. A cached body then stays until
 * clearResourceCaches, so edited files or changed ports show only after that call. The gzip
 * getters read the copy made during the same fill.
 */
#include "config/servedFiles.h"

#include "config/config.h"
#include "util/fileUtil.h"
#include "util/globalUtils.h"
#include "util/gzip.h"
#include "util/stringUtil.h"

servedResource servedResourceCache::get() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_entry;
}

servedResource servedResourceCache::getOrFill(const std::function<servedResource()> &build) {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_entry.body.empty()) {
        // build runs with m_lock held and the mutex is not recursive, so it must not call back
        // into the same cache or it would deadlock.
        servedResource fresh = build();
        if (!fresh.body.empty()) {
            // stampIfUnset may have set a time while the body was still empty. That stamp survives
            // the fill unless the fresh entry brings its own.
            const time_t stamp = m_entry.time;
            m_entry = std::move(fresh);
            if (m_entry.time == 0)
                m_entry.time = stamp;
        }
    }
    return m_entry;
}

time_t servedResourceCache::stampIfUnset(time_t now) {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_entry.time == 0)
        m_entry.time = now;
    return m_entry.time;
}

void servedResourceCache::clear() {
    std::lock_guard<std::mutex> g(m_lock);
    m_entry = servedResource();
}

std::string gzipIfSmaller(const std::string &text) {
    // gzipCompress works in place, so it gets a copy. When it reports false, empty text tells
    // callers to send the plain body.
    std::string packed = text;
    return gzipCompress(packed) ? packed : std::string();
}

namespace {

// Public location of the cross-domain-policy DTD, named in the generated policy's DOCTYPE.
const char crossDomainDtd[] = "http://www.adobe.com/xml/dtds/cross-domain-policy.dtd";

const char forbiddenResponse[] = "HTTP/1.1 403 Service Forbidden\r\nConnection:close\r\n\r\n";

servedResource withGzipCopy(std::string body) {
    servedResource r;
    // The packing must come before the move, which leaves body with unspecified content.
    r.gzipBody = gzipIfSmaller(body);
    r.body = std::move(body);
    return r;
}

std::string generatedCrossDomainPolicy(int portBase) {
    std::string ports = tos(portBase);
    const int legacy = legacySourcePort.load();
    // The legacy port is listed only when positive: 8000 and 8001 give "8000,8001", while -1 or 0
    // leaves "8000" alone.
    if (legacy > 0)
        ports += "," + tos(legacy);
    return std::string("<?xml version=\"1.0\"?>\n<!DOCTYPE cross-domain-policy SYSTEM \"") + crossDomainDtd +
           "\">\n<cross-domain-policy>\n<allow-access-from domain=\"*\" to-ports=\"" + ports +
           "\"/>\n</cross-domain-policy>";
}

} // namespace

std::string config::getCrossDomainPolicy() {
    return m_crossDomainPolicy
        .getOrFill([this] {
            std::string text = loadLocalFile(flashpolicyfile());
            return withGzipCopy(text.empty() ? generatedCrossDomainPolicy(portbase()) : text);
        })
        .body;
}

std::string config::getCrossDomainPolicyGzip() {
    // Called for its side effect of filling the cache, so the gzip copy exists even when this is
    // the first request.
    getCrossDomainPolicy();
    return m_crossDomainPolicy.get().gzipBody;
}

std::string config::flashPlayerFile() {
    // A missing file caches nothing: the page answers not-found itself, and a file added later is picked up.
    return m_flashPlayerFile.getOrFill([] { return withGzipCopy(loadLocalFile("corvalune.swf")); }).body;
}

std::string config::flashPlayerFileGzip() {
    flashPlayerFile();
    return m_flashPlayerFile.get().gzipBody;
}

std::string config::adminCssFile() {
    // An empty sheet caches nothing, so the built-in sheet is used and the file is tried again next time.
    return m_adminCss.getOrFill([this] { return withGzipCopy(loadLocalFile(admincssfile())); }).body;
}

// Does not fill the cache itself: the result is empty until adminCssFile has cached a sheet.
std::string config::adminCssFileGzip() { return m_adminCss.get().gzipBody; }

// Each cache is emptied under its own lock, so a concurrent request may refill one while the next
// is still being cleared.
void config::clearResourceCaches() {
    m_crossDomainPolicy.clear();
    m_flashPlayerFile.clear();
    m_adminCss.clear();
    m_robotsCache.clear();
    m_faviconCache.clear();
    m_cssCache.clear();
}

// Empty text means the page is not hidden and the caller serves it normally. The setting "all"
// hides every request, "stats" only statistics requests.
std::string config::hiddenStatsResponse(std::size_t sid, bool isStatsRequest, bool hasStreamUrl,
                                        bool gzipAccepted) const {
    const std::string hide = streamHideStats(sid);
    if (!(hide == "all" || (hide == "stats" && isStatsRequest)))
        return std::string();
    auto redirect = [gzipAccepted](const std::string &target) { return httpRedirect(target, gzipAccepted ? 1 : 0); };
    const std::string globalRedirect = redirecturl();
    // For a stream, its own non-empty redirect wins. With "all", the order is then the stream's
    // home page if it has a URL, the global redirect, and 403. With "stats" the global redirect is
    // not consulted: stream 3 without its own redirect goes to /index.html.
    if (sid != 0) {
        if (m_streamredirecturl.isSet(sid)) {
            const std::string own = m_streamredirecturl.value(sid);
            if (!own.empty())
                return redirect(own);
        }
        if (hide == "all") {
            if (hasStreamUrl)
                return redirect("/home.html?sid=" + std::to_string(sid));
            return globalRedirect.empty() ? std::string(forbiddenResponse) : redirect(globalRedirect);
        }
        return redirect("/index.html");
    }
    // For sid 0 the global redirect comes first under either setting.
    if (!globalRedirect.empty())
        return redirect(globalRedirect);
    return hide == "all" ? std::string(forbiddenResponse) : redirect("/index.html");
}
