#pragma once

// The one thread that takes the service signals (sigwait over serviceSignalSet) and turns them into the service
// events of commandVerbs.h: SIGINT, SIGQUIT, SIGTERM, SIGTSTP set stopEvent; SIGHUP, SIGWINCH, SIGUSR1, SIGUSR2 set
// their own event; SIGPIPE, SIGCHLD and anything else are dropped.
// The thread keeps taking signals until its owner stops it, so a stop signal that comes before the run has reset
// stopEvent is not the last one the process can hear.
// Thread-safety: start and stop belong to the owner's thread; the body touches only the events and m_ending.

#include <atomic>
#include <pthread.h>

class event;

class signalThread {
public:
    signalThread() = default;
    // Stops and joins a thread that is still running.
    ~signalThread();
    signalThread(const signalThread &) = delete;
    signalThread &operator=(const signalThread &) = delete;

    // Throws std::runtime_error "thread::start() - Already exists" or "thread::start() - Could not start thread".
    void start();
    // Sends SIGTERM to the thread (which sets stopEvent), joins it and clears started. Nothing when not started.
    void stop() noexcept;
    bool started() const { return m_started; }

private:
    friend void *signalThreadEntry(void *record);
    int body();

    bool m_started = false;
    std::atomic<bool> m_ending{false};
    pthread_t m_thread{};
};

// The event a signal sets, or null for a signal that is dropped.
event *eventForSignal(int sig);

// Thread entry given to pthread_create: blocks the service signals, then runs the record's body.
void *signalThreadEntry(void *record);
