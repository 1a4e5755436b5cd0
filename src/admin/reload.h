#pragma once

// The reloads that the signals share with the web administration's reload modes. They run on the calling thread
// (the main thread for a signal) while the network threads go on serving.

// Reads the configuration file again and applies what changed; with force every source is disconnected and every
// relay restarted. Whether pages should refresh.
bool reloadConfig(bool force);

// Reads every reserved-IP list file again (the global one and each stream's own) and posts
// "[RIP] Reloaded all reserved list(s).", "[RIP] Partially reloaded reserved list(s) - check error messages above."
// or "[RIP] No reserved lists reloaded.".
void reloadReservedLists();
