#pragma once
// The JSONP callback name a feed may wrap its JSON in. The name is echoed into a script the browser runs, so only
// a plain identifier path is taken: a letter, "_" or "$", then at most 63 letters, digits, "_", "$" or ".".
// Thread-safety: no shared state.

#include <string>

bool isSafeJsonpCallback(const std::string &name);

// The body wrapped as name + "(" + body + ")" when the name is safe; otherwise the plain body.
std::string jsonpWrap(const std::string &name, const std::string &body);
