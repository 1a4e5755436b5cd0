#pragma once

// Process-wide stop flags, a plain sleep, the ready-made 302 response and the product's own user-agent tests.
// Thread-safety: the two flags are atomics read by every thread without a lock; everything else is stateless.

#include <string>

// Kill flag: 0 run, 1 stop (in setup mode also "exit"), 2 leave setup mode and run the server. Any non-zero value
// means stop to every loop.
int getKillFlag();
void setKillFlag(int value);

// Post-setup flag: 1 after setup mode handed over to the server; the admin summary counts it up.
int getPostSetupFlag();
void setPostSetupFlag(int value);

// Waits the given time; returns 0 after a full wait, -1 with errno EINTR when a signal cut it short.
int safeSleep(int seconds, int microseconds);

// Complete "302 Found" response (header and body) pointing at location. Control bytes in location are dropped so
// the header cannot be split, and the body's link is escaped. With acceptsGzip set the body is compressed when that
// makes it smaller.
std::string httpRedirect(const std::string &location, int acceptsGzip);

// Both take the user agent already lower-cased and compare bytes exactly.
bool isMetadataOrTestClient(const std::string &agent);
bool isCorvaluneAgent(const std::string &agent);
