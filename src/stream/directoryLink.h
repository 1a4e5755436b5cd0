#pragma once
// The directory (YP) client as the streams reach it. The directory client sits above the streams, so it installs
// itself here at start-up; until then, or when none runs, every call answers as an absent client does: nothing is
// listed, queued or remembered.
// Thread-safety: install() is called on the main thread before any stream exists; the installed client guards its
// own state.

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "util/urlUtils.h"

class directoryLink {
public:
    // What the directory says about one listing.
    struct streamInfo {
        std::string name;
        std::string genre;
        std::string url;
        std::string irc;
        std::string icq;
        std::string vek;
        int updateInterval = 300;
        std::string backupServer;
        std::vector<std::string> backupServers;
        std::string publicIp;
    };

    struct addResult {
        unsigned key = 0; // 0: not listed
        bool queued = false;
    };
    struct updateResult {
        int interval = 300; // seconds until the next report
        bool queued = false;
    };

    // One directory-key action and its answer (httpCode 0 while pending).
    struct authHashActionResult {
        int cmd = 0;
        int httpCode = 0;
        bool detailsNotUpdated = false;
        std::string body;
    };

    // Listing states returned by getStreamStatus.
    enum listingState {
        NONE = 0,
        ADD_PENDING = 1,
        LISTED = 2,
        ADD_FAILED = 3,
        REMOVE_AFTER_ADD = 4,
        UPDATE_FAILED = 5
    };
    static constexpr int CREATE_AUTHHASH = 3; // action code of the key creation

    virtual ~directoryLink() = default;

    // The installed client, or the absent one. Never null.
    static directoryLink &current();
    // client: not owned; it must outlive every stream. Null goes back to the absent client.
    static void install(directoryLink *client);

    // Exactly 20 ASCII letters and digits.
    static bool isValidAuthhash(const std::string &authhash);

    virtual addResult add(unsigned key, const std::string &authhash, unsigned streamId, int bitrate,
                          const urlUtils::url &publicUrl, unsigned long maxListeners, const std::string &mimeType,
                          const std::string &relayUrl, const std::string &metadata, const std::string &sourceAgent,
                          int authhashState);
    // The absent client answers ypreportinterval.
    virtual updateResult update(unsigned key, const std::string &authhash, unsigned long listeners, long avgListenTime,
                                unsigned long newSessions, unsigned long connects, const urlUtils::url &publicUrl,
                                const std::string &metadata, const std::string &sourceAgent);
    virtual void remove(unsigned key, const std::string &authhash, const urlUtils::url &publicUrl);
    // The listing state; fills info in states LISTED and UPDATE_FAILED. flag: 2 in UPDATE_FAILED, else 1 after a
    // client failure or status 505, else 0; code: the last HTTP status.
    virtual int getStreamStatus(unsigned key, streamInfo &info, int &flag, int &code);
    virtual int getStreamServerId(unsigned key);
    virtual int getStreamStnId(unsigned key);

    virtual void runAuthHashAction(const std::string &tempId, int cmd, const std::string &path,
                                   const std::map<std::string, std::string> &fields);
    // False when the temp id is unknown; otherwise fills result (and forgets it with erase).
    virtual bool getAuthHashActionResult(const std::string &tempId, authHashActionResult &result, bool erase);

    // Requests waiting to be sent or answered.
    virtual std::size_t queueSize();
    // The key that identifies the server software to the directory service; empty while none is configured.
    virtual std::string developerKey();
};
