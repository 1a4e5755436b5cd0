#include "frame/signalReloads.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "admin/backgroundTask.h"
#include "admin/reload.h"
#include "util/globalUtils.h"

namespace signalReloads {

namespace {

constexpr auto turnPoll = std::chrono::milliseconds(50);

struct slot {
    std::shared_ptr<const backgroundTask> running;
    bool kept = false;
};

slot slots[3];

slot &slotOf(kind k) { return slots[static_cast<int>(k)]; }

bool runs(const slot &s) { return s.running && !s.running->done.load(std::memory_order_acquire); }

// The reloads only offer a try beside the blocking form, and the blocking form would not see the stop.
void whenFree(const std::function<bool()> &tryReload) {
    while (getKillFlag() == 0 && !tryReload())
        std::this_thread::sleep_for(turnPoll);
}

std::function<std::string()> workOf(kind k) {
    return [k] {
        int result = 0;
        if (k == kind::reservedLists)
            whenFree([] { return tryReloadReservedLists(); });
        else
            whenFree([&] { return tryReloadConfig(k == kind::forcedConfiguration, result); });
        return std::string();
    };
}

void start(kind k) {
    slot &s = slotOf(k);
    s.kept = false;
    s.running = backgroundTask::start(workOf(k), std::string());
}

} // namespace

void request(kind k) {
    if (runs(slotOf(k)))
        slotOf(k).kept = true;
    else
        start(k);
}

void startKept() {
    for (kind k : {kind::reservedLists, kind::configuration, kind::forcedConfiguration})
        if (slotOf(k).kept && !runs(slotOf(k)))
            start(k);
}

void dropKept() {
    for (slot &s : slots)
        s.kept = false;
}

// The reloads' look-ups give up at the stop, so the bound is only met by a reload stuck elsewhere (a slow disk).
void waitForRunning(std::chrono::steady_clock::time_point deadline) {
    const auto anyRuns = [] { return std::any_of(std::begin(slots), std::end(slots), runs); };
    while (anyRuns() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(turnPoll);
}

} // namespace signalReloads
