#pragma once

// Comparison of secrets (passwords, Basic credential tokens) whose running time does not depend on where the texts
// first differ, so a client cannot learn a secret byte by byte from answer times.
// Thread-safety: no shared state.

#include <string>

// True when both texts hold the same bytes. The time taken depends only on the two lengths.
bool constantTimeEquals(const std::string &a, const std::string &b);
