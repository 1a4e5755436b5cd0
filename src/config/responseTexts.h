#pragma once
// The fixed protocol texts with which sources, listeners, Flash policy requests and the administration are
// answered. Constant data shared by every engine.
// "^" marks where the version text goes (replaceVersionMark replaces the first one); "%s", "%d" and "%X" are
// filled by the engine that sends the text, with formatResponse.

#include <cstddef>
#include <string>

namespace responseTexts {

extern const char invalidPasswordReply[];
extern const char sourceAcceptedReply[];
extern const char streamMovedReply[];
extern const char adminUnauthorizedHead[];
extern const char htmlOkHead[];
extern const char notFoundResponse[];
extern const char serverLimitResponse[];
extern const char redirectTemplate[];
extern const char tessListenerResponseHeader[];
extern const char httpListenerOkHead[];
extern const char icyListenerOkHead[];
extern const char icyServerFullResponse[];
extern const char httpUnavailableResponse[];
extern const char icyUnavailableResponse[];

// Byte lengths of the first seven texts, for senders that need a count.
extern const std::size_t invalidPasswordReplyLength;
extern const std::size_t sourceAcceptedReplyLength;
extern const std::size_t streamMovedReplyLength;
extern const std::size_t adminUnauthorizedHeadLength;
extern const std::size_t htmlOkHeadLength;
extern const std::size_t notFoundResponseLength;
extern const std::size_t serverLimitResponseLength;

// The media player site address named in the listener notices.
extern const char mediaPlayerSite[];

// A copy of text with its first "^" replaced by the version text.
std::string replaceVersionMark(const std::string &text);

// printf-style formatting of a template; the result is never cut.
std::string formatResponse(const char *templ, ...) __attribute__((format(printf, 1, 2)));

} // namespace responseTexts
