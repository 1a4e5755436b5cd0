#pragma once

// The service frame: one fixed life cycle (initialise, run, stop) with logger management and one error reporter.
// stdServiceBase::_main catches whatever escapes initialise or run and reports it as one ERROR line "<***> " + text.
// The frame keeps no state of its own besides the working folder text; everything runs on the main thread.

#include <string>
#include <vector>

#include "runtime/logger.h"

class stdServiceBase {
public:
    virtual ~stdServiceBase() = default;

    // initialize, then run; a failure is reported (result -1); stop in every case. The run's result otherwise.
    int _main(const std::vector<std::string> &args);

    virtual void addConsoleLogger() = 0;
    // A console sink when the configuration allows one (logging and screenlog on, not a daemon).
    virtual void addScreenLogger() = 0;
    // A file sink for the configured log file; with updating, the running logger thread is stopped first.
    virtual void addFileLogger(bool updating) = 0;
    virtual void initialize(const std::vector<std::string> &args) = 0;
    virtual int run(const std::vector<std::string> &args) = 0;
    // onStop, then sets stopEvent; a failure to set it is ignored.
    virtual void stop();
    // Called by the run loop after each run pass.
    virtual void afterRun() {}
    virtual void beforeInitialize() = 0;
    virtual void onStop() = 0;
    // Never throws.
    virtual void stopLogger();
    // Creates (or with updating re-targets) the global logger with its file sink and starts it. When the sink had
    // to use the fallback file, the logfile option is set to it. Throws what the logger throws.
    virtual void startLogger(bool updating);
    virtual void addScreenLoggerNoThrow();
    // Replaces the global logger by one with only a console sink. Never throws.
    virtual void restartLogger();
    virtual void reportError(const std::string &text) = 0;
    // Throws "Could not get current working directory".
    virtual void setWorkingDirectory() = 0;

protected:
    // What the file sink is built from, taken from the configuration at the time of the call.
    virtual BRQ_logger::logSettings currentLogSettings() = 0;
    // Records that the file sink writes to path instead of the configured file.
    virtual void keepFallbackLogFile(const std::string &path) = 0;
    virtual std::string serviceName() = 0;
};

class stdServiceUnixgeneric : public stdServiceBase {
public:
    // The command verbs (commandVerbs.cpp). main: the dispatcher; the process exit status.
    static int main(const std::vector<std::string> &args, const std::vector<std::string> &programPath);
    // -1 after "install is not supported on this platform" / "uninstall ..." and a line end on standard error.
    static int install();
    static int uninstall();
    // Forks: the parent prints "cv_dazo2 going daemon with PID [<pid>]" and exits with 0; the child detaches, moves
    // to the program's folder and returns the service result; -1 when fork fails. The inherited umask is kept.
    static int daemon(const std::vector<std::string> &args, const std::vector<std::string> &programPath);

    void beforeInitialize() override {}
    void onStop() override {}
    // Stores the working folder (a failure to read it is passed over, so the report still goes out), restarts the
    // logger with a console sink, posts "<***> " + text at ERROR and stops the logger, which writes it.
    void reportError(const std::string &text) override;
    void setWorkingDirectory() override;
};

// The concrete service: Service supplies runLoop (the restart loop of the run sequence), Config the configuration
// class whose instance the logger settings are read from. The instance outlives the service object.
template <class Service, class Config> class stdServiceUnix : public stdServiceUnixgeneric {
public:
    explicit stdServiceUnix(Config &configuration) : m_config(configuration) {}

    void addConsoleLogger() override { BRQ_logger::addConsoleLogger(Config::serviceName()); }
    void addScreenLogger() override { BRQ_logger::addScreenLogger(m_config.screenLogEnabled(), Config::serviceName()); }
    void addFileLogger(bool updating) override {
        const BRQ_logger::logSettings settings = currentLogSettings();
        if (BRQ_logger::addFileLogger(updating, settings))
            keepFallbackLogFile(settings.fallbackFile);
    }
    void initialize(const std::vector<std::string> &) override {
        beforeInitialize();
        setWorkingDirectory();
    }
    int run(const std::vector<std::string> &args) override { return Service::runLoop(*this, args); }

protected:
    BRQ_logger::logSettings currentLogSettings() override {
        BRQ_logger::logSettings s;
        s.serviceName = Config::serviceName();
        s.logFile = m_config.effectiveLogFile();
        s.rotations = m_config.logrotates();
        s.archive = m_config.logarchive();
        return s;
    }
    void keepFallbackLogFile(const std::string &path) override { m_config.setOptionByName("logfile", path); }
    std::string serviceName() override { return Config::serviceName(); }

private:
    Config &m_config;
};

// Builds the server's service object on the stack over the global configuration and returns its _main.
int cv_dazo2_service_main(const std::vector<std::string> &args);

// The working folder (with a trailing "/") as the frame last stored it; empty before.
std::string serviceWorkingDirectory();
