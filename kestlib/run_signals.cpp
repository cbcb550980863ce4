#include "run_signals.h"

#include <errno.h>
#include <event2/event.h>
#include <fcntl.h>
#include <unistd.h>

#include "host_copies.h"
#include "local_copies.h"
#include "run_state.h"

namespace {

struct watched_signal {
  struct sigaction before;
  bool installed;
};

watched_signal watched[_NSIG] = {};

// The handler reaches the pipe through here.
int note_pipe[2] = {-1, -1};
event *note_event = nullptr;
// One SIGCHLD note at a time, so that exits cannot fill the pipe and crowd
// out another signal.
volatile sig_atomic_t child_note_pending = 0;
volatile sig_atomic_t end_pending = 0;
sigset_t mask_before;
sigset_t ignored_at_start;

bool is_watched(int sig) {
  switch (sig) {
  case SIGSEGV: // faults of the launcher itself keep their default
  case SIGBUS:
  case SIGFPE:
  case SIGILL:
  case SIGABRT:
    return false;
  case SIGCHLD:
    return true;
  default:
    return answer_to(sig) != SIGNAL_NONE;
  }
}

void on_signal(int sig) {
  if (sig == SIGCHLD) {
    if (child_note_pending) return;
    child_note_pending = 1;
  } else if (answer_to(sig) == SIGNAL_END_RUN) {
    end_pending = 1;
  }
  int saved = errno;
  unsigned char note = static_cast<unsigned char>(sig);
  // Notes are one byte and the pipe holds thousands; should it ever be full,
  // the notes in it still get the exits reaped.
  if (write(note_pipe[1], &note, 1) != 1 && sig == SIGCHLD) child_note_pending = 0;
  errno = saved;
}

void on_notes(evutil_socket_t, short, void *) {
  take_signal_notes();
}

} // namespace

void take_signal_notes() {
  if (note_pipe[0] < 0) return;
  end_pending = 0;
  unsigned char notes[256];
  ssize_t n;
  while ((n = read(note_pipe[0], notes, sizeof notes)) > 0) {
    for (ssize_t i = 0; i < n; ++i) {
      if (notes[i] == SIGCHLD) {
        child_note_pending = 0; // before reaping: a later exit brings a new note
        local_copies_child_event();
      } else {
        local_copies_signalled(notes[i]);
        host_copies_signalled(notes[i]);
      }
    }
  }
  // In case a SIGCHLD found the pipe full.
  local_copies_child_event();
}

bool end_signal_pending() {
  return end_pending != 0;
}

bool watch_run_signals(event_base *base) {
  if (pipe2(note_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  note_event = event_new(base, note_pipe[0], EV_READ | EV_PERSIST, on_notes, nullptr);
  if (note_event == nullptr || event_add(note_event, nullptr) != 0) {
    release_run_signals();
    return false;
  }
  sigemptyset(&ignored_at_start);
  sigset_t unblock;
  sigemptyset(&unblock);
  for (int sig = 1; sig <= SIGRTMAX && sig < _NSIG; ++sig) {
    watched_signal &w = watched[sig];
    if (!is_watched(sig) || sigaction(sig, nullptr, &w.before) != 0) continue;
    // SIGCHLD ignored would spoil the copies' own waits; they get the default.
    if (w.before.sa_handler == SIG_IGN && sig != SIGCHLD) {
      sigaddset(&ignored_at_start, sig);
      // Ignored on purpose (nohup, a caller that ignores SIGPIPE or a user
      // signal): not meant for this job either. SIGINT and SIGTERM, which a
      // shell ignores in its background jobs, still end the run.
      if (sig != SIGINT && sig != SIGTERM) continue;
    }
    struct sigaction action = {};
    action.sa_handler = on_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    // glibc keeps a few real-time signals for itself and refuses them.
    w.installed = sigaction(sig, &action, nullptr) == 0;
    if (w.installed) sigaddset(&unblock, sig);
  }
  sigprocmask(SIG_UNBLOCK, &unblock, &mask_before);
  return true;
}

void release_run_signals() {
  bool was_watching = false;
  for (int sig = 1; sig <= SIGRTMAX && sig < _NSIG; ++sig) {
    watched_signal &w = watched[sig];
    if (w.installed) {
      struct sigaction restore = w.before;
      if (sig == SIGPIPE && restore.sa_handler == SIG_DFL) restore.sa_handler = SIG_IGN;
      sigaction(sig, &restore, nullptr);
    }
    was_watching = was_watching || w.installed;
    w.installed = false;
  }
  if (was_watching) sigprocmask(SIG_SETMASK, &mask_before, nullptr);
  if (note_event != nullptr) event_free(note_event);
  note_event = nullptr;
  for (int &fd : note_pipe) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

const sigset_t &signals_ignored_at_start() {
  return ignored_at_start;
}
