#pragma once

// The main thread's life after start-up: the wait over the five service events with what each asks for, and the
// shutdown that stops the network threads, saves the lists and logs the run's figures.
// Main thread only: mainWaitList and the run state are touched by nobody else.

#include <memory>
#include <string>
#include <vector>

#include "net/threadedRunner.h"
#include "runtime/threading.h"

// The waitable objects the main loop polls, in event-number order (1 stopEvent, 2 sigwinchEvent, 3 sighupEvent,
// 4 sigusr1Event, 5 sigusr2Event); setup mode holds only stopEvent. Not owned.
extern std::vector<Win32SyncObject *> mainWaitList;

// What one run of the sequence holds: the network threads it started, in start order, and whether the lists were
// read from their files (only then does the shutdown write them back, so a run that failed before reading them
// cannot replace a good file by an empty list).
struct runState {
    std::vector<std::unique_ptr<threadedRunner>> threads;
    bool listsLoaded = false;
};

// Constructs and starts n runners, appending each to the list as soon as it exists. Throws what the runner
// ("[MICROSERVER] Could not create signal pipe ...") or the thread start throws; those started stay in the list.
void startNetworkThreads(runState &state, int n);
// Stops, joins and deletes every runner in start order (each deletes the runnables it holds); empties the list.
void stopNetworkThreads(runState &state);

// Appends the five events and waits until the kill flag is set, acting on each event. The reloads run beside it
// (signalReloads), so a stop is acted on within about a second whatever they wait for; then it waits, at most five
// seconds, for the running reloads and closes their apply section, so that none changes what the shutdown uses.
void runMainLoop();
// One wait over mainWaitList for any event, woken by the set of any event and at most a second long: the
// 1-based position of the first event found set (an auto-reset one is cleared), 0 when none was, -1 on failure.
int waitForMainEvent();
// The action of one wait answer (1 to 5; anything else does nothing). A reload is started, not waited for.
void handleMainEvent(int answer);

// The first two shutdown steps, which only follow the main loop: "[MAIN] Exiting threads..." and the configuration
// rewrite when configrewrite asks for it (its failure propagates to the handler).
void beginShutdown();
// The rest of the shutdown: ends the streams, waits for the directory queue, stops the network threads, saves and
// closes the files, resets the configuration and logs the figures and the last line. Never throws.
void finishShutdown(runState &state);

// "[MAIN] Shutdown after <time> running\n", or "[MAIN] Shutdown\n" when the time text is empty.
std::string shutdownText(int runningSeconds);
