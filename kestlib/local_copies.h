// The local launch module: starts the copies of a job on this machine,
// watches them through the event base and carries out what the run's state
// machine (run_state.h) decides.
#pragma once

#include <stdint.h>

struct copy_reports {
  // Once: 0 when every copy has started, else the run's status (see
  // run_status) once it is clear that the launch failed or the run ended
  // while starting.
  void (*launched)(int32_t status);
  // Once, after every copy has exited: the run's status.
  void (*completed)(int32_t status);
  // A signal that ends the run arrived after the completion was reported,
  // while what the copies left behind was being ended: the run's status now.
  void (*late_status)(int32_t status);
};

// Schedules `count` copies of `argv` to start in the next turns of the event
// base. Returns a kest result code.
int32_t start_local_copies(char **argv, int count, copy_reports reports);

// Ends the run as a whole (a halt): SIGTERM to every copy, the grace period,
// then SIGKILL to whatever is left; the completion report follows through
// the event base.
void terminate_local_copies();

// Ends whatever is left of the run, copies and everything they started:
// SIGTERM to what has had no termination signal yet, the event base turned
// until all of it is gone or the grace period is over, then SIGKILL; reaps
// the copies. Must not be called from inside an event callback.
void stop_local_copies();

// Frees what the copies held in the event base; stops them first if needed.
void release_local_copies();

bool local_copies_running();

// From the library's signal event.
void local_copies_signalled(int sig);
// From the library's signal event: some child changed state.
void local_copies_child_event();
