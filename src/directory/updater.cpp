/*
 * Stores the body of each answer handed to it as a package file and keeps a record of update
 * information under a lock. The base class runs the HTTP exchange and calls gotResponse or
 * gotFailure; a response is counted as traffic and then written out. The static functions reach
 * the current object through one registered pointer, which the constructor sets and the destructor
 * clears.
 */
#include "directory/updater.h"

#include <cerrno>
#include <cstdio>

#include "config/config.h"
#include "net/bandwidth.h"
#include "runtime/logger.h"
#include "util/logSafeText.h"
#include "util/socketOps.h"
#include "util/stringUtil.h"

namespace {

// A local static is built on first use, so the lock exists however early it is asked for.
BRQ_namespace::mutex &instanceLock() {
    static BRQ_namespace::mutex lock;
    return lock;
}
updater *instance = nullptr; // guarded by instanceLock()

void logInfo(const std::string &text) { BRQ_logger::logger::log(BRQ_logger::makeInfoMessage(text)); }

} // namespace

const char updater::packageName[] = "cv_serv_update.tar.gz";

updater::updater(const std::string &folder) : webClient("[UPDATER] ", maxPackageBytes), m_folder(folder) {
    BRQ_namespace::mutexLocker lock(instanceLock());
    instance = this;
}

updater::~updater() {
    BRQ_namespace::mutexLocker lock(instanceLock());
    // If a newer updater has registered since, its record must stay.
    if (instance == this)
        instance = nullptr;
}

std::size_t updater::queueSize() {
    BRQ_namespace::mutexLocker lock(instanceLock());
    // Holding the instance lock during the call keeps the destructor from finishing meanwhile. The
    // qualified name picks the base's count, which this static function hides.
    return instance ? instance->webClient::queueSize() : 0;
}

void updater::setUpdateInfo(bool available, bool downloaded, const std::string &version, const std::string &url,
                            const std::string &log) {
    BRQ_namespace::mutexLocker lock(instanceLock());
    if (!instance)
        return;
    BRQ_namespace::mutexLocker own(instance->m_lock);
    instance->m_available = available;
    instance->m_downloaded = downloaded;
    instance->m_version = version;
    instance->m_url = url;
    instance->m_log = log;
}

void updater::gotFailure(const request &, bool) {
    BRQ_namespace::mutexLocker lock(m_lock);
    if (gConfig.yp2debug())
        BRQ_logger::logger::log(BRQ_logger::makeDebugMessage("[UPDATER] gotFailure"));
}

void updater::gotResponse(const request &, const response &answer) {
    BRQ_namespace::mutexLocker lock(m_lock);
    if (gConfig.yp2debug())
        BRQ_logger::logger::log(
            BRQ_logger::makeDebugMessage("[UPDATER] gotResponse\nResponse body=[\n" +
                                         logSafe::text(std::string(answer.body.begin(), answer.body.end())) +
                                         "]\nResponse code=[" + tos(answer.code) + "]"));
    uint64_t size = answer.body.size();
    // Each header adds its name, its value and 2 bytes: a 100-byte body with one header "ab" of
    // value "cde" counts 107.
    for (const auto &kv : answer.headers)
        size += kv.first.size() + kv.second.size() + 2;
    if (size != 0)
        bandwidth::add(bandwidth::privatePages, size);
    savePackage(answer);
}

void updater::savePackage(const response &answer) {
    const std::string path = m_folder + packageName;
    const std::string partial = path + ".part";
    std::FILE *f = std::fopen(partial.c_str(), "wb");
    if (!f) {
        BRQ_logger::logger::log(BRQ_logger::makeErrorMessage("Error creating file " + socketOps::errMsg(errno)));
        return;
    }
    // An empty vector's data pointer may be null, so fwrite is skipped for it.
    const std::size_t written = answer.body.empty() ? 0 : std::fwrite(answer.body.data(), 1, answer.body.size(), f);
    // Buffered bytes may reach the disk only at fclose, so its result counts as much as the number
    // written.
    const bool closed = std::fclose(f) == 0;
    // The conditions run in order: the rename happens only after a full write and a good close, so
    // an earlier package is not replaced by a partial one.
    if (written == answer.body.size() && closed && std::rename(partial.c_str(), path.c_str()) == 0) {
        logInfo("[UPDATER] Downloaded update package [" + tosUnsignedLong(written) + " bytes]");
        m_downloaded = true;
        return;
    }
    std::remove(partial.c_str());
    logInfo("[UPDATER] Error downloading the update package [" + tosUnsignedLong(answer.body.size()) + " bytes]");
}
