#pragma once

// Socket steps shared by the HTTP client and server libraries: one receive, one send, and the wait of a runner pass
// over the descriptors its machines returned. poll is used, so any descriptor number can be waited on.
// Thread-safety: no state.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sliceIO {

// The most one receive takes.
constexpr size_t receiveChunk = 32768;

struct receiveOutcome {
    bool error = false; // a failure other than would-block
    int code = 0;       // errno of a failed receive
    bool closed = false;
};

// One recv of up to receiveChunk bytes, appended to buffer.
receiveOutcome receiveInto(int s, std::string &buffer);

// One send of data; the count sent, 0 when the socket would block. Throws std::runtime_error with the system's text
// for a failure, "Impossible socket send() error" for a count beyond what was asked.
size_t sendOnce(int s, const char *data, size_t length);

// Waits until a descriptor is ready or timeoutMicroseconds pass (negative: no limit). The poll result.
int waitForDescriptors(const std::vector<int> &readDescriptors, const std::vector<int> &writeDescriptors,
                       long timeoutMicroseconds);

// Wall clock in milliseconds, wrapping in 32 bits.
uint32_t nowMilliseconds();

// Both ends non-blocking; false when the pipe cannot be made (ends left at -1).
bool makePipe(int ends[2]);
void closePipe(int ends[2]);

} // namespace sliceIO
