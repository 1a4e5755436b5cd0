#pragma once
// One-line posts to the global logger for the source engines.

#include <string>

#include "runtime/logger.h"

namespace engineLog {

inline void info(const std::string &text) { BRQ_logger::logger::log(BRQ_logger::makeInfoMessage(text)); }
inline void warn(const std::string &text) { BRQ_logger::logger::log(BRQ_logger::makeWarnMessage(text)); }
inline void error(const std::string &text) { BRQ_logger::logger::log(BRQ_logger::makeErrorMessage(text)); }
inline void debug(const std::string &text) { BRQ_logger::logger::log(BRQ_logger::makeDebugMessage(text)); }

// Why a source or relay is dropped for silence, said whatever its debug switches: its end line alone does not tell.
inline void droppedForSilence(const std::string &logPrefix, int limitSeconds) {
    info(logPrefix + "Nothing received for " + std::to_string(limitSeconds) +
         " seconds (the `autodumptime' limit) - dropping the source.");
}

} // namespace engineLog
