/*
 * Runs work on a detached thread, publishes its result through a shared task and counts the
 * running workers for the wait at shutdown.
 */
#include "admin/backgroundTask.h"

#include <chrono>
#include <system_error>
#include <thread>

#include "runtime/logger.h"

namespace {

std::atomic<int> runningWorkers{0};

} // namespace

std::shared_ptr<const backgroundTask> backgroundTask::start(std::function<std::string()> work,
                                                            const std::string &failedOutcome) {
    auto task = std::make_shared<backgroundTask>();
    // Counted before the thread exists, so that waitForWorkers() cannot miss a worker that has not
    // begun to run.
    runningWorkers.fetch_add(1);
    try {
        std::thread([task, work = std::move(work), failedOutcome] {
            try {
                task->outcome = work();
            } catch (const std::exception &e) {
                BRQ_logger::logger::log(BRQ_logger::makeErrorMessage(e.what()));
                task->outcome = failedOutcome;
            }
            // Must follow both writes of outcome: the release store makes the text visible to a
            // reader that sees done set.
            task->done.store(true, std::memory_order_release);
            runningWorkers.fetch_sub(1);
        }).detach();
    } catch (const std::system_error &) {
        // No worker will count down here. failedOutcome was copied into the closure, so it is
        // still intact.
        runningWorkers.fetch_sub(1);
        task->outcome = failedOutcome;
        task->done.store(true, std::memory_order_release);
    }
    return task;
}

void backgroundTask::waitForWorkers() {
    for (int i = 0; i < 1000 && runningWorkers.load() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}
