/*
 * Carries out the administration actions that need no page of their own: clearing caches, rotating
 * logs, starting relays and managing stream keys. Some functions return the admin path to go to
 * next, others a complete HTTP answer whose body usually starts with a result code. Creating or
 * updating a key takes two requests: forwardKeyRequest() hands the form to the directory link
 * under a temporary id, and keyRequestOutcome() is asked with the same id until the directory has
 * answered. finishAction() then brings a created or removed key into the configuration file, the
 * running configuration and the stream. Nothing is stored here; the state lives in gConfig, the
 * stream registry and the directory link.
 */
#include "admin/inlineModes.h"

#include <map>
#include <memory>
#include <vector>

#include "admin/adminResponse.h"
#include "admin/reload.h"
#include "config/config.h"
#include "runtime/logSinks.h"
#include "runtime/logger.h"
#include "stream/directoryLink.h"
#include "stream/streamData.h"
#include "stream/streamInfo.h"
#include "util/stringUtil.h"
#include "util/uniString.h"
#include "util/urlUtils.h"
#include "util/xmlTree.h"

namespace inlineModes {

// The body is the three digits plus a line break, which makes the 5 bytes given in Content-Length.
// The two have to be changed together.
const char doneAnswer[] = "HTTP/1.1 200 OK\r\nContent-Type:text/plain\r\nContent-Length:5\r\nCache-Control:no-cache\r\n"
                          "Access-Control-Allow-Origin:*\r\nConnection:close\r\n\r\n200\r\n";
// Sent while the directory has not answered yet, so that the client asks again. Its length follows
// the same 5-byte rule.
const char pendingAnswer[] = "HTTP/1.1 200 OK\r\nContent-Type:text/plain\r\nContent-Length:5\r\nCache-Control:no-"
                             "cache\r\nAccess-Control-Allow-Origin:*\r\nConnection:close\r\n\r\n666\r\n";
// Has no length and no body; closing the connection ends it. It says that the request was taken,
// not that it succeeded.
const char acceptedAnswer[] = "HTTP/1.1 200 OK\r\nConnection:close\r\n\r\n";

namespace {

// This head and the two below stop after their last header line, without the closing empty line,
// because they are completed by adminResponse::frame().
const char kBareHead[] = "HTTP/1.1 200\r\nContent-Type:text/plain\r\nCache-Control:no-cache\r\n"
                         "Access-Control-Allow-Origin:*\r\nConnection:close\r\n";
const char kOkHead[] = "HTTP/1.1 200 OK\r\nContent-Type:text/plain\r\nCache-Control:no-cache\r\n"
                       "Access-Control-Allow-Origin:*\r\nConnection:close\r\n";
// Here the result code stands in the status line, so the body that goes with it is the message
// alone. The other two heads are used with bodies that begin with the code.
const char k667Head[] =
    "HTTP/1.1 667\r\nContent-Type:text/plain\r\nAccess-Control-Allow-Origin:*\r\nConnection:close\r\n";

// finishAction() compares these codes with result.cmd. forwardKeyRequest() sends kCreate and
// kUpdate, so the values have to stay the same on both sides of the directory link.
constexpr int kCreate = 3;
constexpr int kDetails = 4;
constexpr int kUpdate = 5;
constexpr int kRemove = 6;

void info(const std::string &text) { BRQ_logger::logger::log(BRQ_logger::makeInfoMessage(text)); }

// The stream's snapshot when it has a connected source.
bool connectedStream(std::size_t sid, streamData::streamInfo &snapshot) {
    // The extra data is looked at after getStreamInfo() has succeeded; the order of the two
    // conditions matters.
    streamData::streamExtraInfo extra;
    return streamData::getStreamInfo(static_cast<streamData::streamID_t>(sid), snapshot, extra) &&
           extra.m_sourceConnected;
}

// A key is written into the configuration as a line of its own, so only a well-formed one (or none) is taken.
bool acceptableKey(const std::string &key) { return key.empty() || directoryLink::isValidAuthhash(key); }

// The key in the configuration and, while the stream runs, in the stream (its other settings unchanged).
void applyKey(std::size_t sid, const std::string &key) {
    // The option name carries the stream id, for example "streamauthhash_3" for stream 3.
    gConfig.setOptionByName("streamauthhash_" + std::to_string(sid), key);
    streamData::streamInfo snapshot;
    streamData::streamExtraInfo extra;
    // updateStreamConfig() takes all settings at once, so the current path, listener limit and
    // bitrate are read and passed back with the new key. If the stream is not running, just the
    // configuration changes.
    if (streamData::getStreamInfo(static_cast<streamData::streamID_t>(sid), snapshot, extra))
        streamData::updateStreamConfig(static_cast<streamData::streamID_t>(sid), key, snapshot.m_streamUrlParts.path,
                                       snapshot.m_maxStreamUser, snapshot.m_maxStreamBitrate);
}

// The key written into the configuration file (keep off drops the line): whether the file was rewritten (saved),
// and whether the stream's key line was written, replaced or dropped in it (written).
struct keyLineResult {
    bool saved;
    bool written;
};

keyLineResult rewriteKeyLine(std::size_t sid, const std::string &key, bool keep) {
    bool written = false;
    bool idFound = false;
    // idFound is filled because the call requires it; the result does not use it.
    const bool saved = gConfig.rewriteFile(sid, gConfig.confFileName(), key, keep, written, idFound);
    // A line reported as written counts only if the file itself was saved. The pair can therefore
    // say that the file was saved but the key line was not touched, which callers handle as a
    // failure.
    return {saved, saved && written};
}

// Whether the key line was written.
bool writeKeyLine(std::size_t sid, const std::string &key, bool keep) { return rewriteKeyLine(sid, key, keep).written; }

std::string textAnswer(const char *head, const std::string &body, bool acceptsGzip) {
    return adminResponse::frame(head, body, acceptsGzip);
}

std::map<std::string, std::string> formFields(const std::string &body) {
    std::map<std::string, std::string> fields;
    for (const std::string &piece : stringUtil::tokenize(uniString::utf8::toANSI(body, 1), '&')) {
        const urlUtils::queryPair pair(piece);
        // Assignment makes the last of several equal names win: "a=1&a=2" leaves a with the value
        // 2.
        fields[pair.key] = pair.value;
    }
    return fields;
}

// Both arguments go in as markup, so the caller has to escape any outside text before passing it.
std::string detailRow(const std::string &label, const std::string &control) {
    return "<tr id=\"hide\"><td>" + label + "</td><td>" + control + "</td></tr>";
}

// The value is escaped here, while label and name are inserted as they are and must be fixed
// strings from the code.
std::string inputRow(const std::string &label, const std::string &name, int maxLength, const std::string &value) {
    return detailRow(label, "<input type=\"text\" id=\"" + name + "\" name=\"" + name + "\" maxlength=\"" +
                                std::to_string(maxLength) + "\" value=\"" + escapeXML(value) + "\">");
}

std::string hiddenInput(const std::string &name, const std::string &value) {
    return "<input type=\"hidden\" id=\"" + name + "\" name=\"" + name + "\" value=\"" + escapeXML(value) + "\">";
}

// The list starts with nothing but a loading entry; the current value travels in the hidden input
// that detailsBody() places before it.
std::string selectLoading(const std::string &name, bool hidden = false) {
    return "<select id=\"" + name + "\" name=\"" + name + "\"" + (hidden ? " style=\"display:none\"" : "") +
           "><option>Loading...</option></select>";
}

// The key form's rows filled from the directory's details; every value is escaped for its attribute or element.
std::string detailsBody(const xmlNode *doc) {
    // Shortens the look-ups: "website" reads /response/data/website, and a missing element gives
    // the fallback instead of an error.
    auto value = [doc](const char *path, const char *fallback = "") {
        return xmlNode::findValue(doc, std::string("/response/data/") + path, fallback);
    };
    // An answer without the flag counts as "0", which leaves the box below unchecked; exactly "1"
    // checks it.
    const std::string privateFlag = value("private", "0");
    std::string body = "668\r\n";
    body += inputRow("Station Name", "stationname", 100, value("stationname"));
    body += detailRow("Description", "<textarea id=\"description\" name=\"description\" rows=\"5\" cols=\"25\" "
                                     "maxlength=\"150\">" +
                                         escapeXML(value("description")) + "</textarea>");
    body += inputRow("Tags", "keywords", 120, value("keywords"));
    body += inputRow("Website", "website", 128, value("website"));
    body += detailRow("Genre",
                      hiddenInput("genre", value("genre")) + selectLoading("primarygenre") + selectLoading("subgenre"));
    body += detailRow("Language", hiddenInput("langid", value("langid")) + selectLoading("lang"));
    body += detailRow("Country", hiddenInput("countryiso", value("countryiso")) + selectLoading("ctry") +
                                     hiddenInput("stateiso", value("stateiso")) + selectLoading("us_states", true));
    body += inputRow("City (Optional)", "city", 128, "");
    body += detailRow("Make Primary<br>Server Private",
                      "<input type=\"checkbox\" id=\"private\" name=\"private\" onclick=\"changeCheckBoxValue()\"" +
                          std::string(privateFlag == "1" ? " checked=\"true\"" : "") + " value=\"" +
                          escapeXML(privateFlag) + "\">");
    body += "<tr id=\"hide\"><td colspan=\"2\"><input type=\"button\" value=\"?\" onclick=\"showHelp()\"></td></tr>";
    body += "<tr id=\"hide\"><td colspan=\"2\"><input type=\"submit\" id=\"submitbutton\" value=\"Update "
            "Authhash\" disabled> "
            "<input type=\"button\" value=\"Cancel\" onclick=\"location.href='admin.cgi?sid=0'\"></td></tr>";
    return body;
}

// The directory answered 200 and statusCode 200: what the action asks for, then the key update.
std::string finishAction(std::size_t sid, const directoryLink::authHashActionResult &result, const xmlNode *doc,
                         bool acceptsGzip) {
    const std::string n = std::to_string(sid);
    const std::string key = xmlNode::findValue(doc, "/response/data/authhash", "");
    // The plain success answer stands unless a branch below replaces it.
    std::string answer = doneAnswer;
    // done records that the action went through completely; it decides whether the source may be
    // disconnected at the end.
    bool done = true;
    switch (result.cmd) {
    case kCreate: {
        // The key comes from the directory's answer and is checked before anything is changed.
        // Returning here leaves the file, the configuration and the stream as they were.
        if (!acceptableKey(key))
            return textAnswer(kBareHead, "667\r\nInvalid authhash", acceptsGzip);
        const keyLineResult file = rewriteKeyLine(sid, key, true);
        // The log line depends on the file having been saved, while the answer below depends on
        // the key line having been written.
        if (file.saved)
            info(config::logPrefix() + "Created authhash for stream #" + n + " [saved " + key + "]");
        // The message shows the new key because it exists at the directory but not in the file, so
        // the operator can add it by hand. It is escaped since it goes into markup.
        if (!file.written) {
            done = false;
            answer = textAnswer(kBareHead,
                                "667\r\nError saving configuration file. Check that you have<br>write access and the "
                                "configuration file still exists.<br><br>Generated authhash is: " +
                                    escapeXML(key) +
                                    "<br><br>The new authhash has been applied but will not be<br>remembered if you "
                                    "reload the server configuration<br>or restart the server without manually "
                                    "adding the<br>authhash into the appropriate configuration file.",
                                acceptsGzip);
        }
        // Runs after a failed write as well, which is what the message above promises: the key
        // works until the next reload or restart.
        applyKey(sid, key);
        break;
    }
    case kRemove: {
        streamData::streamInfo snapshot;
        streamData::streamExtraInfo extra;
        // The snapshot has to be taken before applyKey() empties the key, or the log line could no
        // longer name the old one.
        const bool active = streamData::getStreamInfo(static_cast<streamData::streamID_t>(sid), snapshot, extra);
        // The last argument is false, so the key line is dropped from the file instead of being
        // left with an empty value.
        const keyLineResult file = rewriteKeyLine(sid, "", false);
        if (file.saved)
            info(config::logPrefix() + "Removed authhash for stream #" + n +
                 (active && !snapshot.m_authHash.empty() ? " [was " + snapshot.m_authHash + "]" : ""));
        if (!file.written) {
            done = false;
            answer = textAnswer(kBareHead,
                                "667\r\nError saving configuration file. Check that you have<br>write access and the "
                                "configuration file still exists.",
                                acceptsGzip);
        }
        // As with a created key, the running server follows the change even when the file could
        // not be written.
        applyKey(sid, "");
        break;
    }
    case kDetails:
        // Showing the form changes nothing, so done is cleared and the source stays connected.
        done = false;
        answer = textAnswer(kBareHead, detailsBody(doc), acceptsGzip);
        break;
    // An update leaves the stored key alone, so there is nothing to write. It keeps the success
    // answer and done, and can therefore lead to the disconnect below.
    case kUpdate:
    default:
        break;
    }
    // Reached with done set after a create, remove or update that went through. When the directory
    // link reports that the details could not be updated directly, the source is disconnected.
    if (done && result.detailsNotUpdated) {
        info("[ADMINCGI] Forcing stream source disconnect as unable to directly update stream details.");
        streamData::killSource(static_cast<streamData::streamID_t>(sid));
    }
    return answer;
}

} // namespace

std::string clearCache() {
    gConfig.clearResourceCaches();
    info("[ADMINCGI] Cleared resource cache(s).");
    return "/admin.cgi";
}

std::string rotate(const std::string &files) {
    // Two names have a label of their own; everything else, including an empty value, is logged as
    // "all".
    const std::string label = files == "log" ? "" : files == "w3c" ? "W3C " : "all ";
    info("[ADMINCGI] Rotating " + label + "log file(s)");
    // The rotate order goes to the log queue when the main log is included, that is for "log" or
    // an empty value. For "w3c" alone it is left out.
    if (files == "log" || files.empty())
        BRQ_logger::logger::log(BRQ_logger::message(BRQ_logger::message::rotateOrder, {}));
    BRQ_logger::rotateLogs(files);
    info("[ADMINCGI] Rotated " + label + "log file(s)");
    return "/admin.cgi";
}

std::string startRelay(std::size_t sid, const std::string &referer) {
    bool noEntry = false;
    const int state = streamData::getStreamIdState(static_cast<streamData::streamID_t>(sid), noEntry);
    // State 1 means there is nothing to start. In all other states the relay is started if a
    // configuration record exists for the id.
    if (state != 1) {
        const streamConfigMap records = gConfig.getStreamConfigs(true);
        const auto it = records.find(sid);
        if (it != records.end())
            startRelayForStreamConfig(it->second);
    }
    // The referer has to match one of the two summary addresses exactly. Starting stream 3 from
    // the summary gives "/admin.cgi?sid=0&refresh=1"; from its own page it gives sid=3. The
    // refresh part depends on the state found, not on whether a record existed.
    const bool fromSummary = referer == "admin.cgi" || referer == "admin.cgi?sid=0";
    return "/admin.cgi?sid=" + (fromSummary ? std::string("0") : std::to_string(sid)) +
           (state != 1 ? "&refresh=1" : "");
}

std::string clearKey(std::size_t sid) {
    streamData::streamInfo snapshot;
    // The order matters: without a source the file is not touched, and if the file cannot be
    // written the running key stays. The line is kept with an empty value, unlike the removal in
    // finishAction().
    if (connectedStream(sid, snapshot) && writeKeyLine(sid, "", true))
        applyKey(sid, "");
    return "/admin.cgi";
}

// Both checks come before the first change, so a refused request leaves everything as it was. An
// empty key is accepted and clears the current one.
std::string storeTypedKey(std::size_t sid, const std::string &key, bool acceptsGzip) {
    streamData::streamInfo snapshot;
    if (!connectedStream(sid, snapshot))
        return textAnswer(kBareHead, "667\r\nNo source connected; nothing was changed.", acceptsGzip);
    if (!acceptableKey(key))
        return textAnswer(kBareHead, "667\r\nInvalid authhash", acceptsGzip);
    // The result is kept and looked at after the key has been applied, so a failed write does not
    // stop the change in the running server. clearKey() behaves the other way round.
    const bool written = writeKeyLine(sid, key, true);
    applyKey(sid, key);
    // The old key comes from the snapshot taken at the start, before applyKey() replaced it.
    info(config::logPrefix() + "Changed authhash for stream #" + std::to_string(sid) + " to " +
         (key.empty() ? "empty" : key) + " [was " + (snapshot.m_authHash.empty() ? "empty" : snapshot.m_authHash) +
         "]");
    // The change is already in effect here, so the answer reports the failed save and says that
    // the key was applied.
    if (!written)
        return textAnswer(k667Head,
                          "Error saving changes to the configuration file.<br>Check that you have write access and "
                          "the<br>specified configuration file still exists.<br><br>The requested authhash change was "
                          "applied.",
                          acceptsGzip);
    return doneAnswer;
}

std::string forwardKeyRequest(std::size_t sid, bool update, const std::string &tempId, const std::string &body) {
    std::map<std::string, std::string> fields = formFields(body);
    directoryLink &directory = directoryLink::current();
    // The server's own fields are set after the form has been read, so they replace fields of the
    // same name sent by the client.
    fields["osva"] = "1";
    fields["k"] = directory.developerKey();
    if (update) {
        streamData::streamInfo snapshot;
        streamData::streamExtraInfo extra;
        streamData::getStreamInfo(static_cast<streamData::streamID_t>(sid), snapshot, extra);
        // For an update the key is the one the stream holds now, whatever the form contained.
        fields["authhash"] = snapshot.m_authHash;
    }
    // The outcome is not known here. It is stored under tempId, so the client has to use the same
    // id when it asks keyRequestOutcome().
    directory.runAuthHashAction(tempId, update ? kUpdate : kCreate, update ? "/updateauthhash" : "/createauthhash",
                                fields);
    return acceptedAnswer;
}

std::string keyRequestOutcome(std::size_t sid, const std::string &tempId, bool acceptsGzip) {
    directoryLink &directory = directoryLink::current();
    directoryLink::authHashActionResult result;
    // The last argument is false while the outcome is just looked at and true once it has been
    // dealt with. An id without an outcome is answered as done.
    if (!directory.getAuthHashActionResult(tempId, result, false))
        return doneAnswer;
    // An HTTP code of 0 means that no answer has arrived yet; this has to be tested before the
    // comparison with 200, which would report it as an error.
    if (result.httpCode == 0)
        return pendingAnswer;
    // The directory's code becomes the first line of the body, and its text is escaped because it
    // comes from outside.
    if (result.httpCode != 200)
        return textAnswer(kBareHead, std::to_string(result.httpCode) + "\r\n" + escapeXML(result.body), acceptsGzip);
    std::unique_ptr<xmlNode> doc;
    try {
        doc = xmlNode::parseString(result.body);
    } catch (const std::exception &) {
        directory.getAuthHashActionResult(tempId, result, true);
        return textAnswer(kBareHead, "667\r\nInvalid answer from the Directory.", acceptsGzip);
    }
    // A missing or non-numeric status code becomes 0 and so takes the error path, not the one that
    // changes keys.
    const int statusCode = std::atoi(xmlNode::findValue(doc.get(), "/response/statusCode", "0").c_str());
    std::string answer;
    if (statusCode != 200) {
        const std::string detail = xmlNode::findValue(doc.get(), "/response/statusDetailText", "");
        // The body has the code on its first line, then the status text, with the detail in
        // brackets when there is one. Both texts are escaped one by one so that the line break
        // between them stays markup.
        answer = textAnswer(kOkHead,
                            std::to_string(statusCode) + "\r\n" +
                                escapeXML(xmlNode::findValue(doc.get(), "/response/statusText", "")) +
                                (detail.empty() ? std::string() : ".<br>[" + escapeXML(detail) + "]"),
                            acceptsGzip);
    } else {
        // finishAction() borrows the parsed document, which stays owned here until the answer has
        // been built.
        answer = finishAction(sid, result, doc.get(), acceptsGzip);
    }
    // This comes after finishAction() because the call is given result again, and the action still
    // needs its command and flags.
    directory.getAuthHashActionResult(tempId, result, true);
    return answer;
}

} // namespace inlineModes
