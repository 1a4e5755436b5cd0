#pragma once

#include <stdexcept>

// An error whose text already begins with the raising component's tag ("[BAN] ", "[RIP] ").
// A catcher logs its text unchanged, while it puts its own tag before any other exception's text.
class tagged_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
