#pragma once
// The update downloader: a queued HTTP client that would save a downloaded update package in the server's folder.
// Nothing in the server queues a request for it, so it waits idle for the life of the process. What it saves is
// never unpacked or run.
// Ownership: the runner owns the instance. Thread-safety: m_lock guards the update information and is held by
// gotResponse and gotFailure; the instance lock guards only the single-instance record and is never held with m_lock.

#include <string>

#include "directory/webClient.h"

class updater : public webClient {
public:
    // The package may be larger than any directory answer.
    static constexpr std::size_t maxPackageBytes = 64 * 1024 * 1024;
    static const char packageName[];

    // folder: where the package goes, with its trailing "/". Registers the single instance.
    explicit updater(const std::string &folder);
    ~updater() override;
    std::string name() const override { return "updater"; }

    static std::size_t queueSize();
    static void setUpdateInfo(bool available, bool downloaded, const std::string &version, const std::string &url,
                              const std::string &log);

protected:
    void gotResponse(const request &r, const response &answer) override;
    void gotFailure(const request &r, bool givenUp) override;

private:
    // Writes the body under a temporary name and renames it into place once every byte is out.
    void savePackage(const response &answer);

    const std::string m_folder;
    BRQ_namespace::mutex m_lock;
    bool m_available = false;
    bool m_downloaded = false; // also set once a package has been saved
    std::string m_version, m_url, m_log;
};
