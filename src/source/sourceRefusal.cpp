/*
 * Puts a refused login, or one about to be judged, to the same held-answer memory with one bound
 * and one message builder; only the reason text differs.
 */
#include "source/sourceRefusal.h"

#include "runtime/logger.h"

constexpr unsigned sourceRefusal::maxHeldAnswers;

bool sourceRefusal::note(const std::string &address, const std::string &logPrefix, const std::string &reason) {
    return m_hold.note({address, logPrefix, &BRQ_logger::makeErrorMessage, false, reason, maxHeldAnswers});
}

bool sourceRefusal::dropIfBusy(const std::string &address, const std::string &logPrefix) {
    return m_hold.dropIfBusy({address, logPrefix, &BRQ_logger::makeErrorMessage, false,
                              "Login not judged: refused logins waiting", maxHeldAnswers});
}
