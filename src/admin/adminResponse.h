#pragma once
// The framing of the administration's answers and its fixed texts. An answer is built whole in memory: status line
// and headers, "Content-Encoding:gzip" when the client accepts it and one-pass compression makes the body smaller,
// a Content-Length line, an empty line and the body. The engine (protocol_admincgi) sends it.
// Thread-safety: no shared state.

#include <cstddef>
#include <string>
#include <vector>

namespace adminResponse {

// The refusal: the 401 head of responseTexts followed by this body.
extern const char unauthorizedBody[];
// Body of the "Invalid resource" page (after the 200 head of responseTexts).
extern const char invalidResourceBody[];
// The answer to a title update that was applied; encoders built on HTTP libraries wait for it.
extern const char titleUpdatedResponse[];

std::string unauthorizedAnswer();
std::string invalidResourceAnswer();

// head: the status line and headers without Content-Length and without the empty line ("HTTP/1.1 200 OK\r\n
// Content-Type:text/xml\r\n"). The body is gzip-encoded when acceptsGzip is set and that makes it smaller.
std::string frame(const std::string &head, std::string body, bool acceptsGzip);

// Text conversions of the pages.
std::string intText(int value);
std::string hexText(unsigned long value); // lower case, no leading zeros (chunk sizes)
std::string boolText(bool value);         // "1" or "0"
std::string elementAt(const std::vector<std::string> &list, std::size_t i);

} // namespace adminResponse
