// The directory client's reading of the service's answers: the body of a 200 answer to a listing request (add, add
// with a remove waiting, update, remove) or to a directory-key action, taken into the listing entry the streams copy.
// What is stored must be what the checks let through: texts without control bytes, addresses that the address check
// keeps as they are, ids of digits only.
// Input: one byte choosing the request the answer belongs to, then the answer body.

#include <stdexcept>
#include <string>

#include "config/config.h"
#include "directory/directoryInput.h"
#include "directory/yp2.h"
#include "fuzzSupport.h"
#include "util/globalUtils.h"

namespace {

const char kKey[] = "abcdefghij0123456789";
const char kListed[] = "<?xml version=\"1.0\"?><yp version=\"2\"><resp><status><statuscode>200</statuscode></status>"
                       "<updatefreq>60</updatefreq><id>42</id><stnid>77</stnid><station><name>Name</name>"
                       "<genre>Genre</genre></station></resp></yp>";

// The client with its answer hook reachable; no runner steps it, so the requests it queues are never sent.
class answerReader : public yp2 {
public:
    void take(int key, int cmd, const std::string &body) {
        request r;
        r.key = key;
        r.cmd = cmd;
        response answer;
        answer.code = 200;
        answer.body.assign(body.begin(), body.end());
        try {
            gotResponse(r, answer);
        } catch (const std::logic_error &e) {
            fuzzSupport::fail(std::string("logic_error from an answer: ") + e.what());
        } catch (const std::exception &) {
            // the client's way of failing the attempt: the request stays queued
        }
    }
};

urlUtils::url publicUrl() {
    urlUtils::url u;
    u.scheme = "http";
    u.port = "8000";
    return u;
}

unsigned addStream() { return yp2::add(0, kKey, 1, 128000, publicUrl(), 32, "audio/mpeg", "", "", "Enc/1", 0).key; }

void checkText(const std::string &text, const char *what) {
    if (directoryInput::withoutControlBytes(text) != text)
        fuzzSupport::fail(std::string("a control byte was stored in the listing's ") + what);
}

void checkAddress(const std::string &address, const char *what) {
    if (!address.empty() && directoryInput::serverAddress(address) != address)
        fuzzSupport::fail(std::string("the listing's ") + what + " is not an address the check keeps");
}

void checkListing(unsigned key) {
    yp2::streamInfo info;
    int flag = 0, code = 0;
    yp2::getStreamStatus(key, info, flag, code);
    const struct {
        const std::string *text;
        const char *what;
    } texts[] = {{&info.name, "name"}, {&info.genre, "genre"}, {&info.url, "url"},
                 {&info.irc, "irc"},   {&info.icq, "icq"},     {&info.vek, "vek"}};
    for (const auto &t : texts)
        checkText(*t.text, t.what);
    checkAddress(info.backupServer, "backup server");
    checkAddress(info.publicIp, "public address");
    for (const std::string &s : info.backupServers) {
        if (s.empty())
            fuzzSupport::fail("an empty backup server was stored");
        checkAddress(s, "backup server list");
    }
    yp2::getStreamServerId(key);
    yp2::getStreamStnId(key);
}

void keyAction(answerReader &client, int cmd, const std::string &body) {
    yp2::runAuthHashAction("17", cmd, "/authhash", {{"k", "dev"}, {"authhash", kKey}});
    client.take(17, cmd, body);
    yp2::authHashActionResult result;
    if (!yp2::getAuthHashActionResult("17", result, true))
        fuzzSupport::fail("a key action's answer was lost");
    if (result.body != body)
        fuzzSupport::fail("a key action's answer body was not kept as it came");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 65536)
        return 0;
    static const bool configured = [] {
        gConfig.resetAll();
        setKillFlag(0);
        return true;
    }();
    (void)configured;
    const std::string body(reinterpret_cast<const char *>(data) + 1, size - 1);

    answerReader client;
    const unsigned key = addStream();
    switch (data[0] % 8) {
    case 0: // the answer to an add
        client.take(int(key), yp2::CMD_ADD, body);
        break;
    case 1: // the answer to an add whose stream left meanwhile
        yp2::remove(key, kKey, publicUrl());
        client.take(int(key), yp2::CMD_ADD, body);
        break;
    case 2: // the answer to an update of a listed stream
        client.take(int(key), yp2::CMD_ADD, kListed);
        client.take(int(key), yp2::CMD_UPDATE, body);
        break;
    case 3: // the answer to a remove
        client.take(int(key), yp2::CMD_ADD, kListed);
        yp2::remove(key, kKey, publicUrl());
        client.take(int(key), yp2::CMD_REMOVE, body);
        break;
    default: // the directory-key actions, one of them updating the listed stream's details
        client.take(int(key), yp2::CMD_ADD, kListed);
        keyAction(client, yp2::CMD_CREATE_KEY + data[0] % 8 - 4, body);
        break;
    }
    checkListing(key);
    return 0;
}
