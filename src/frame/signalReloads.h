#pragma once
// The reloads that signals ask for (SIGWINCH the reserved lists, SIGUSR1 and SIGUSR2 the configuration) run on
// background tasks, so that the main loop keeps its one-second cycle and acts on a stop whatever a reload waits for
// (a name server, a slow file). One reload of each kind runs at a time: a signal that comes while its kind runs is
// kept, and that reload runs once more after it. A reload waits its turn behind any other and gives up once the
// server stops; so do its name look-ups, whose lists stay as they were and whose files are not saved over.
// Main thread only; the tasks share nothing with it but their done flags.

#include <chrono>

namespace signalReloads {

enum class kind { reservedLists, configuration, forcedConfiguration };

// Starts the reload, or keeps the request until the kind's running reload has ended.
void request(kind k);
// Starts each kept request whose kind no longer runs. The main loop calls it after every wait.
void startKept();
// Drops the kept requests: a stopped server reloads nothing more.
void dropKept();
// Waits, at most until deadline, until no reload of any kind runs. Called once the server stops, before the shutdown
// closes the reloads' apply section (closeReloads), so that a reload ending of itself is not cut short.
void waitForRunning(std::chrono::steady_clock::time_point deadline);

} // namespace signalReloads
