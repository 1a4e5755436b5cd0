#include "frame/signalThread.h"

#include <csignal>
#include <stdexcept>

#include "frame/commandVerbs.h"
#include "runtime/threading.h"

event *eventForSignal(int sig) {
    switch (sig) {
    case SIGINT:
    case SIGQUIT:
    case SIGTERM:
    case SIGTSTP:
        return &stopEvent;
    case SIGHUP:
        return &sighupEvent;
    case SIGWINCH:
        return &sigwinchEvent;
    case SIGUSR1:
        return &sigusr1Event;
    case SIGUSR2:
        return &sigusr2Event;
    default:
        return nullptr;
    }
}

void *signalThreadEntry(void *record) {
    blockServiceSignals();
    static_cast<signalThread *>(record)->body();
    return nullptr;
}

signalThread::~signalThread() { stop(); }

void signalThread::start() {
    if (m_started)
        throw std::runtime_error("thread::start() - Already exists");
    m_ending = false;
    // The new thread is born with the service signals blocked, even when the caller has not blocked them, so that
    // none can reach it through a default action before its sigwait.
    const sigset_t set = serviceSignalSet();
    sigset_t callerMask;
    pthread_sigmask(SIG_BLOCK, &set, &callerMask);
    const int created = pthread_create(&m_thread, nullptr, signalThreadEntry, this);
    pthread_sigmask(SIG_SETMASK, &callerMask, nullptr);
    if (created != 0)
        throw std::runtime_error("thread::start() - Could not start thread");
    m_started = true;
}

void signalThread::stop() noexcept {
    if (!m_started)
        return;
    m_ending = true;
    pthread_kill(m_thread, SIGTERM);
    pthread_join(m_thread, nullptr);
    m_started = false;
}

int signalThread::body() {
    const sigset_t set = serviceSignalSet();
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) {
            // Nothing more can be heard: treat it as a stop request.
            try {
                stopEvent.set();
            } catch (...) {
            }
            return 0;
        }
        if (event *e = eventForSignal(sig)) {
            try {
                e->set();
            } catch (...) {
                // a failed set loses this one signal; the next one is still heard
            }
        }
        if (m_ending)
            return 0;
    }
}
