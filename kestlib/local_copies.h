// The local launch module: starts the copies of a job on this machine,
// watches them through the event base and stops them on request.
#pragma once

#include <stdint.h>

struct copy_reports {
  // Once: 0 when every copy has started, else the status of the first copy
  // that could not (127 not found, 126 not executable, 1 not forked).
  void (*launched)(int32_t status);
  // Once, after every copy has exited: the first non-zero exit status in
  // order of exit, 128+SIG for a copy killed by SIG.
  void (*completed)(int32_t status);
};

// Schedules `count` copies of `argv` to start in the next turn of the event
// base. Returns a kest result code.
int32_t start_local_copies(char **argv, int count, copy_reports reports);

// Asks every running copy to stop (SIGTERM); the completion report follows
// through the event base.
void terminate_local_copies();

// Stops every copy still running and reaps it: SIGTERM, a grace period in
// which the event base is turned, then SIGKILL. Must not be called from
// inside an event callback.
void stop_local_copies();

// Frees what the copies held in the event base; stops them first if needed.
void release_local_copies();

bool local_copies_running();
