#pragma once
// Work that an administration request must not do on its network thread (file reads of a reload, name look-ups of
// the lists) runs on a short-lived worker; the request polls the task from its steps and answers once it is done.
// The task outlives a request deleted meanwhile.
// Thread-safety: `outcome` is written by the worker before `done` is set and read only after `done` is seen set.

#include <atomic>
#include <functional>
#include <memory>
#include <string>

struct backgroundTask {
    std::atomic<bool> done{false};
    std::string outcome; // what the work returned (the requests use it as their redirect target)

    // Runs work on a worker thread. When no thread can be started, the task is done at once with failedOutcome.
    static std::shared_ptr<const backgroundTask> start(std::function<std::string()> work,
                                                       const std::string &failedOutcome);
    // Waits (at most about ten seconds) until no worker runs. Called at shutdown, before the configuration and the
    // lists are cleared.
    static void waitForWorkers();
};
