#pragma once

// The one send step of every connection engine: pushes the unsent rest of a buffer into a non-blocking socket and
// gives up once the peer has taken nothing for the inactivity timeout (config::streamAutoDumpTime of stream 1, read on
// each call; 0 or less switches it off). Error texts are built only with microserverdebug on.
// Requires: called only by the engine that owns the socket and the in-and-out values, on its network thread.

#include <cstdint>
#include <ctime>
#include <string>

#include "util/socketOps.h"

// Wait returned on a would-block while the inactivity timeout is off: callers read 0 as "all sent", so the helper
// always answers with a positive wait.
constexpr int untimedSendWaitSeconds = 5;

// Sends from data, advancing it and lowering count by every byte taken; every accepted send stores now into
// lastActivity. Returns 0 when nothing is left, else the seconds to wait for writability before calling again.
// Throws std::runtime_error on timeout, a closed peer or a socket error: logPrefix + reason with microserverdebug on,
// else empty; always empty for a broken pipe or a reset or aborted connection.
int sendDataBuffer(socketOps::tSOCKET s, const uint8_t *&data, int &count, time_t &lastActivity,
                   const std::string &logPrefix);
int sendDataBuffer(socketOps::tSOCKET s, const char *&data, int &count, time_t &lastActivity,
                   const std::string &logPrefix);
