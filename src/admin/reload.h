#pragma once
// The reloads that the signals share with the web administration's reload modes, and the relay start they share
// with the start-relay mode. A signal's reload and the administration's both run on a short-lived worker
// (backgroundTask), so their file reads and name look-ups hold up neither the main loop nor a network thread. Every
// reload of the configuration or the reserved lists is serialised by one lock. A reload reads its files and looks
// names up first, and changes the running state only in its apply section, after finding it open: once the server
// stops, or the shutdown has closed the section, a reload changes nothing.

#include <chrono>

#include "config/config.h"

// Reads the configuration file again and applies what changed: globals that may change at run time, streams
// added, removed or updated by id, sources disconnected where a change concerns them, relays started. With force
// every active configured source is disconnected and every relay restarted. What a start with the file would say
// is said once (what the last file read said too is not said again): the reader's notes as WARN lines (unknown
// names), a port value a start refuses as its start error + " - the next start will refuse it.", and each other
// option whose new value differs both from the running one and from the last file read keeps running as it is
// and is named in one WARN line ("[CONFIG] The new value of `portbase' takes effect at the next start."). 1 when
// pages should refresh (a source was disconnected, a stream added or a relay queued), else 0. A file that cannot
// be read ("[CONFIG] Unable to read `" + file + "': " + the system's reason + " - reload aborted"), or that sets
// neither password, changes nothing (an error is logged) and gives 0.
int reloadConfig(bool force);

// Reads every reserved-IP list file again (the global one and each stream's own) and posts
// "[RIP] Reloaded all reserved list(s).", "[RIP] Partially reloaded reserved list(s) - check error messages above."
// or "[RIP] No reserved lists reloaded.".
void reloadReservedLists();

// Starts or resumes the relay of one stream configuration: relay state 2 (stopped) goes back to 1; state 0 asks
// for a new relay connector; state 1 is left alone.
void startRelayForStreamConfig(const config::streamConfig &record);

// As reloadConfig and reloadReservedLists, but only when no other reload is running: false (nothing done) when
// one is. The administration's modes use these from a background task, so no network thread waits for a reload.
bool tryReloadConfig(bool force, int &result);
bool tryReloadReservedLists();

// Closes the reloads' apply section for good, before the shutdown rewrites the configuration, ends the streams and
// resets the options: waits until a reload inside it has left (at most until deadline; a reload still inside then
// is left to finish), and every reload reaching it later changes nothing. Closing it again returns at once.
void closeReloads(std::chrono::steady_clock::time_point deadline);
// Opens it again, as a new run in the same process needs.
void openReloads();
