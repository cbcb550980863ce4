/*
 * Implements the run's state machine. Each input updates the counters and phase in run_machine,
 * then calls finish_if_done, which reports completion once no copy will start and none is live.
 * Every outward effect goes through the run_actions callbacks, and run_begin must come first
 * because it resets the whole machine. The status is never stored: run_status derives it from
 * first_failure and end_signal.
 */
#include "run_state.h"

#include <signal.h>
#include <stdio.h>
#include <string.h>

namespace {

bool ending(const run_machine &m) {
  return m.phase == RUN_ENDING || m.phase == RUN_KILLING || m.phase == RUN_REPORTED;
}

void report_launch(run_machine &m) {
  if (m.launch_reported) return;
  m.launch_reported = true;
  m.actions.launched(m.actions.context, run_status(m));
}

// The run is over once nothing will start and nothing is left.
void finish_if_done(run_machine &m) {
  if (m.phase == RUN_REPORTED || !m.starting_over || m.live > 0) return;
  // After run_starting_over(false) outside an ending, completion waits until a later
  // run_starting_over(true) or an ending reports the launch, so launched always comes before
  // completed.
  if (!m.launch_reported && !ending(m)) return; // the start reports are still to come
  report_launch(m);
  m.phase = RUN_REPORTED;
  m.actions.completed(m.actions.context, run_status(m));
}

void note_failure(run_machine &m, int32_t status, int index) {
  // Only the first non-zero status is kept; later failures leave it and failed_copy alone.
  if (m.first_failure != 0 || status == 0) return;
  m.first_failure = status;
  m.failed_copy = index;
}

// Ends the run: `sig` to every copy, then the grace period.
void begin_ending(run_machine &m, run_end_cause cause, int sig) {
  if (ending(m)) return;
  m.phase = RUN_ENDING;
  m.cause = cause;
  // Setting starting_over stops run_wants_copies, so finish_if_done can fire as soon as live
  // reaches zero.
  m.starting_over = true;
  m.actions.signal_copies(m.actions.context, sig);
  m.actions.start_grace(m.actions.context);
}

} // namespace

void run_begin(run_machine &m, int count, run_actions actions) {
  m = run_machine{};
  m.phase = RUN_STARTING;
  m.cause = RUN_END_NONE;
  m.count = count;
  m.failed_copy = -1;
  m.actions = actions;
}

bool run_wants_copies(const run_machine &m) {
  return m.phase == RUN_STARTING && !m.starting_over && m.started < m.count;
}

void run_copy_started(run_machine &m, int) {
  ++m.started;
  ++m.live;
}

void run_start_failed(run_machine &m, int index, int32_t status) {
  // Failures that arrive once the run is ending do not change its status.
  if (!ending(m)) note_failure(m, status, index);
  report_launch(m);
  begin_ending(m, RUN_END_START_FAILED, SIGTERM);
  finish_if_done(m);
}

void run_starting_over(run_machine &m, bool launch_complete) {
  m.starting_over = true;
  if (launch_complete) {
    report_launch(m);
    if (m.phase == RUN_STARTING) m.phase = RUN_RUNNING;
  }
  finish_if_done(m);
}

void run_copy_ended(run_machine &m, int index, copy_end how) {
  --m.live;
  // A copy killed by SIGKILL (9) gives 137; one that exits with 3 gives 3.
  int32_t status = how.signalled ? 128 + how.code : how.code;
  if (!ending(m) && status != 0) {
    note_failure(m, status, index);
    if (how.signalled)
      fprintf(stderr, "kestlaunch: copy %d ended by signal SIG%s; ending the run\n", index,
              sigabbrev_np(how.code) != nullptr ? sigabbrev_np(how.code) : "?");
    else
      fprintf(stderr, "kestlaunch: copy %d exited with status %d; ending the run\n", index,
              how.code);
    begin_ending(m, RUN_END_COPY_FAILED, SIGTERM);
  }
  finish_if_done(m);
}

void run_signal(run_machine &m, int sig) {
  switch (answer_to(sig)) {
  case SIGNAL_PASS_ON:
    if (m.phase != RUN_REPORTED) m.actions.signal_copies(m.actions.context, sig);
    return;
  case SIGNAL_STOP:
    if (m.phase != RUN_REPORTED) m.actions.signal_copies(m.actions.context, SIGSTOP);
    m.actions.stop_self(m.actions.context);
    return;
  case SIGNAL_END_RUN:
    if (m.phase == RUN_REPORTED) {
      // Only a run that succeeded takes the late signal's status, for example 143 for SIGTERM
      // (15). After that run_status is non-zero, so any later signal is ignored.
      if (run_status(m) != 0) return;
      m.end_signal = sig;
      m.actions.late_status(m.actions.context, run_status(m));
      return;
    }
    // Only the first such signal counts; later ones do not cut the grace short.
    if (ending(m)) return;
    m.end_signal = sig;
    begin_ending(m, RUN_END_SIGNAL, sig);
    finish_if_done(m);
    return;
  case SIGNAL_NONE:
    return;
  }
}

void run_grace_over(run_machine &m) {
  // A grace timer that fires after the phase has moved on does nothing.
  if (m.phase != RUN_ENDING) return;
  m.phase = RUN_KILLING;
  m.actions.kill_all(m.actions.context);
}

void run_end_request(run_machine &m) {
  begin_ending(m, RUN_END_REQUEST, SIGTERM);
  finish_if_done(m);
}

int32_t run_status(const run_machine &m) {
  if (m.first_failure != 0) return m.first_failure;
  if (m.end_signal != 0) return 128 + m.end_signal;
  return 0;
}

signal_answer answer_to(int sig) {
  switch (sig) {
  case SIGUSR1:
  case SIGUSR2:
  case SIGCONT:
  case SIGWINCH:
    return SIGNAL_PASS_ON;
  case SIGTSTP:
    return SIGNAL_STOP;
  case SIGCHLD:
  case SIGURG:
  case SIGTTIN:
  case SIGTTOU:
  case SIGKILL:
  case SIGSTOP:
    return SIGNAL_NONE;
  default:
    // Any other signal from 1 to SIGRTMAX ends the run; numbers outside that range are ignored.
    return sig >= 1 && sig <= SIGRTMAX ? SIGNAL_END_RUN : SIGNAL_NONE;
  }
}

const char *run_phase_name(run_phase phase) {
  switch (phase) {
  case RUN_STARTING:
    return "starting";
  case RUN_RUNNING:
    return "running";
  case RUN_ENDING:
    return "ending";
  case RUN_KILLING:
    return "killing";
  case RUN_REPORTED:
    return "reported";
  }
  return "?";
}
