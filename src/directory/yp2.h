#pragma once
// The directory (YP) client: keeps every public stream listed in the outside directory service (add, update and
// remove documents), takes the directory's answers into the listing entries the streams copy, and runs the
// directory-key actions under temporary ids. One instance runs as a queued HTTP client on a network thread; the
// streams, the administration and the shutdown reach it through the static operations, which find the single
// instance under the instance lock and give neutral answers when there is none. link() is the same set of
// operations in the form the streams' directoryLink interface takes.
// Ownership: the runner owns the instance; the instance owns its maps.
// Lock order: the instance lock (static operations, construction, destruction), then m_dataLock (both maps and
// every field below), then the queued client's queue lock, then the logger's. Answers take m_dataLock only.

#include <cstdint>
#include <ctime>
#include <map>
#include <string>

#include "directory/webClient.h"
#include "stream/directoryLink.h"
#include "util/urlUtils.h"

class yp2 : public webClient {
public:
    typedef directoryLink::streamInfo streamInfo;
    typedef directoryLink::addResult addResult;
    typedef directoryLink::updateResult updateResult;
    typedef directoryLink::authHashActionResult authHashActionResult;

    // Command codes carried by the requests.
    enum command {
        CMD_ADD = 0,
        CMD_REMOVE = 1,
        CMD_UPDATE = 2,
        CMD_CREATE_KEY = 3,
        CMD_CHECK_KEY = 4,
        CMD_UPDATE_KEY = 5,
        CMD_REMOVE_KEY = 6
    };

    // Largest answer body the directory may send.
    static constexpr std::size_t maxAnswerBytes = 1024 * 1024;
    // A directory-key result that nobody collects is dropped this long after its answer or give-up.
    static constexpr int uncollectedResultSeconds = 300;
    // Body of the result of a key action that could not reach the directory.
    static constexpr int unreachableCode = 503;
    static const char unreachableText[];

    struct serverMapEntry {
        streamInfo listing;
        int state = 0;
        int attempts = 0;
        std::string serverId;
        std::string stnId;
        std::string authhash;
        unsigned key = 0;
        unsigned streamId = 1;
        time_t addTime = 0;
        webClient::request lastAdd;
    };

    // Registers the instance (one at a time).
    yp2();
    ~yp2() override;
    std::string name() const override { return "yp2"; }

    // ---- the static operations
    static addResult add(unsigned key, const std::string &authhash, unsigned streamId, int bitrate,
                         const urlUtils::url &publicUrl, unsigned long maxListeners, const std::string &mimeType,
                         const std::string &relayUrl, const std::string &metadata, const std::string &sourceAgent,
                         int authhashState);
    static updateResult update(unsigned key, const std::string &authhash, unsigned long listeners, long avgListenTime,
                               unsigned long newSessions, unsigned long connects, const urlUtils::url &publicUrl,
                               const std::string &metadata, const std::string &sourceAgent);
    static void remove(unsigned key, const std::string &authhash, const urlUtils::url &publicUrl);
    static int getStreamStatus(unsigned key, streamInfo &info, int &flag, int &code);
    static int getStreamServerId(unsigned key);
    static int getStreamStnId(unsigned key);
    static void runAuthHashAction(const std::string &tempId, int cmd, const std::string &path,
                                  const std::map<std::string, std::string> &fields);
    static bool getAuthHashActionResult(const std::string &tempId, authHashActionResult &result, bool erase);
    static bool isValidAuthhash(const std::string &authhash) { return directoryLink::isValidAuthhash(authhash); }
    static std::size_t queueSize();
    // The developer key (the ypdevkey setting); never logged or shown.
    static std::string developerKey();

    // The operations above behind the streams' interface; lives for the whole process.
    static directoryLink &link();

    // ---- documents, shared by the operations and the tests
    static std::string addDocument(const urlUtils::url &publicUrl, unsigned streamId, int bitrate,
                                   const std::string &mimeType, unsigned long maxListeners, const std::string &authhash,
                                   const std::string &sourceAgent, const std::string &relayUrl,
                                   const std::string &metadata);
    static std::string updateDocument(const urlUtils::url &publicUrl, unsigned streamId, const std::string &serverId,
                                      const std::string &authhash, const std::string &sourceAgent,
                                      unsigned long listeners, long avgListenTime, unsigned long newSessions,
                                      unsigned long connects, const std::string &metadata);
    static std::string removeDocument(const std::string &port, const std::string &serverId,
                                      const std::string &authhash);
    // Bytes that a request counts as sent to the directory.
    static uint64_t requestSize(const webClient::request &r);

    // Drops the final key-action results that nobody collected by now (the client does so on each key-action call;
    // public so that the tests can move the clock).
    void expireResults(time_t now);

protected:
    void gotResponse(const request &r, const response &answer) override;
    void gotFailure(const request &r, bool givenUp) override;
    bool mayFollowRedirect(const request &r, const std::string &host, int port) const override;

private:
    addResult pvt_add(unsigned key, const std::string &authhash, unsigned streamId, int bitrate,
                      const urlUtils::url &publicUrl, unsigned long maxListeners, const std::string &mimeType,
                      const std::string &relayUrl, const std::string &metadata, const std::string &sourceAgent);
    updateResult pvt_update(unsigned key, const std::string &authhash, unsigned long listeners, long avgListenTime,
                            unsigned long newSessions, unsigned long connects, const urlUtils::url &publicUrl,
                            const std::string &metadata, const std::string &sourceAgent);
    void pvt_remove(unsigned key, const std::string &authhash, const urlUtils::url &publicUrl);
    void pvt_runAuthHashAction(const std::string &tempId, int cmd, const std::string &path,
                               const std::map<std::string, std::string> &fields);

    // Requires: caller holds m_dataLock.
    webClient::request listingRequest(unsigned key, int cmd, const std::string &document, bool forwarded) const;
    void queueListing(const webClient::request &r);
    void queueRemove(const serverMapEntry &entry, const std::string &port, const std::string &authhash);
    int resendInterval(int &slot);
    void response_add(const request &r, const response &answer);
    void response_remove(const request &r, const response &answer);
    void response_update(const request &r, const response &answer);
    void response_authHash(const request &r, const response &answer);
    void failedListingRequest(const request &r, bool givenUp);
    void pruneResults(time_t now);
    bool takeAuthHashActionResult(const std::string &tempId, authHashActionResult &result, bool erase);

    // A key-action result with the time it became final (0 while pending).
    struct storedResult {
        authHashActionResult result;
        time_t finishedAt = 0;
    };

    std::map<int, storedResult> m_authResults;
    BRQ_namespace::mutex m_dataLock;
    uint32_t m_keyCounter = 1;
    std::map<unsigned, serverMapEntry> m_serverMap;
    bool m_error = false;
    bool m_authhashWarned = false;
    int m_lastStatus = 200;
    std::string m_lastErrorMessage;
    std::string m_lastErrorDetail;
    std::string m_ver, m_url, m_log; // the directory's latest version announcement
    int m_addResendInterval = -1;    // yptimeout, read once on first use (-1: not read yet)
    int m_updateResendInterval = -1;
};
