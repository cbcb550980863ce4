// The local launch module: starts the copies of a job on this machine,
// watches them through the event base and ends the run as a whole.
#pragma once

#include <stdint.h>

struct copy_reports {
  // Once: 0 when every copy has started, else the status of the first copy
  // that could not (127 not found, 126 not executable, 1 not forked).
  void (*launched)(int32_t status);
  // Once, after every copy has exited: the first non-zero status in order
  // of exit (128+SIG for a copy killed by SIG), or 128+SIG when the run was
  // ended by signal SIG before any copy failed.
  void (*completed)(int32_t status);
};

// Schedules `count` copies of `argv` to start in the next turn of the event
// base. Returns a kest result code.
int32_t start_local_copies(char **argv, int count, copy_reports reports);

// Asks every running copy to stop (SIGTERM) and starts the grace period,
// after which whatever is left of the run is killed; the completion report
// follows through the event base.
void terminate_local_copies();

// Ends whatever is left of the run, copies and everything they started:
// SIGTERM to what has had no termination signal yet, the event base turned
// until all of it is gone or the grace period is over, then SIGKILL; reaps
// the copies. Must not be called from inside an event callback.
void stop_local_copies();

// Frees what the copies held in the event base; stops them first if needed.
void release_local_copies();

bool local_copies_running();

// From the library's signal event: SIGINT, SIGTERM or SIGHUP reached this
// process; `reached_group` when a terminal sent it to the whole foreground
// process group.
void local_copies_signalled(int sig, bool reached_group);
// From the library's signal event: some child changed state.
void local_copies_child_event();
