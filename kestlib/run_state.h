// The life of one run, as one small state machine. Everything that can
// happen to a run enters here: a copy started, a copy ended with a status, a
// signal reached the launcher, the grace period ran out. The machine decides
// what follows and asks for it through run_actions; it never touches a
// process itself, so the copies may live on this machine or elsewhere.
//
//   starting --(every copy started)--> running
//   starting, running --(signal that ends the run, failed copy, failed
//                        start, halt, teardown)--> ending
//   ending --(grace period over)--> killing
//   any --(no copy left, starting over)--> reported
#pragma once

#include <stdint.h>

enum run_phase {
  RUN_STARTING, // copies are being started
  RUN_RUNNING,  // every copy has started; none has failed
  RUN_ENDING,   // the copies have had SIGTERM (or the ending signal); grace running
  RUN_KILLING,  // grace over: whatever is left of the run gets SIGKILL
  RUN_REPORTED, // every copy is gone and the completion has been reported
};

// Why the run ends (or ended).
enum run_end_cause {
  RUN_END_NONE,         // not ending, or every copy exited by itself
  RUN_END_COPY_FAILED,  // a copy exited non-zero or by a signal
  RUN_END_START_FAILED, // a copy could not be started
  RUN_END_SIGNAL,       // a signal that ends the run reached the launcher
  RUN_END_REQUEST,      // a halt or the teardown asked for it
};

// How one copy ended, as wait(2) tells it.
struct copy_end {
  bool signalled; // killed by a signal
  int code;       // exit status, or the signal's number
};

// What the machine asks of whoever runs the copies. `context` is passed back.
struct run_actions {
  void *context;
  // Send `sig` to every copy still running (with what runs in its process group).
  void (*signal_copies)(void *context, int sig);
  // Start the grace period; grace_over follows unless the run is over first.
  void (*start_grace)(void *context);
  // Kill (SIGKILL) everything left of the run.
  void (*kill_all)(void *context);
  // Stop the launcher itself (the copies have been stopped).
  void (*stop_self)(void *context);
  // Reports for the job's callbacks, each made once.
  void (*launched)(void *context, int32_t status);
  void (*completed)(void *context, int32_t status);
  // A signal that ends the run came after the completion report, while
  // what the copies left behind is being ended: the run's status now.
  void (*late_status)(void *context, int32_t status);
};

struct run_machine {
  run_phase phase;
  run_end_cause cause;
  int count;          // copies wanted
  int started;        // copies started so far
  int live;           // started and not yet ended
  bool starting_over; // no further copy will be started
  bool launch_reported;
  int32_t first_failure; // the first non-zero status, or 0
  int failed_copy;       // index of the copy that gave first_failure, or -1
  int end_signal;        // the signal that ended the run, or 0
  run_actions actions;
};

void run_begin(run_machine &m, int count, run_actions actions);

// Inputs.
void run_copy_started(run_machine &m, int index);
// A copy could not be started (status 127, 126 or 1); the launch fails.
void run_start_failed(run_machine &m, int index, int32_t status);
// No further copy will be started; with `launch_complete`, every copy
// started has run its program (or exited), so the launch can be reported.
void run_starting_over(run_machine &m, bool launch_complete);
void run_copy_ended(run_machine &m, int index, copy_end how);
void run_signal(run_machine &m, int sig);
void run_grace_over(run_machine &m);
// A halt or the teardown: end the run as a signal would, without a status.
void run_end_request(run_machine &m);

// Queries.
// True while copies should still be started.
bool run_wants_copies(const run_machine &m);
// The one place that decides the run's status: the first failure (a copy
// that could not start: 127/126/1; a copy that exited non-zero: its status;
// one killed by signal S: 128+S), counted only while the run had not begun
// to end; else 128+SIG for a signal SIG that ended the run; else 0.
int32_t run_status(const run_machine &m);
// What the launcher does with a signal that reaches it.
enum signal_answer {
  SIGNAL_PASS_ON, // passed on to every copy, the run goes on
  SIGNAL_STOP,    // the copies stop, then the launcher
  SIGNAL_END_RUN, // the run ends as a whole
  SIGNAL_NONE,    // not the run's business (SIGCHLD, SIGWINCH, SIGURG)
};
signal_answer answer_to(int sig);
const char *run_phase_name(run_phase phase);
