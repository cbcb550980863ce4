#include "run_signals.h"

#include <errno.h>
#include <event2/event.h>
#include <fcntl.h>
#include <unistd.h>

#include "host_copies.h"
#include "local_copies.h"

namespace {

struct signal_note {
  int signal;
  int code; // si_code: SI_KERNEL when a terminal sent it to its foreground group
};

struct watched_signal {
  int signal;
  struct sigaction before;
  bool installed;
};

watched_signal watched[] = {
    {SIGINT, {}, false}, {SIGTERM, {}, false}, {SIGHUP, {}, false}, {SIGCHLD, {}, false}};

// The handler reaches the pipe through here.
int note_pipe[2] = {-1, -1};
event *note_event = nullptr;
// One SIGCHLD note at a time, so that exits cannot fill the pipe and crowd
// out a termination signal.
volatile sig_atomic_t child_note_pending = 0;
sigset_t mask_before;
sigset_t ignored_at_start;

void on_signal(int sig, siginfo_t *info, void *) {
  if (sig == SIGCHLD) {
    if (child_note_pending) return;
    child_note_pending = 1;
  }
  int saved = errno;
  signal_note note = {sig, info != nullptr ? info->si_code : SI_USER};
  // Notes are a few bytes and the pipe holds thousands; should it ever be
  // full, the notes in it still get the exits reaped.
  if (write(note_pipe[1], &note, sizeof note) != sizeof note && sig == SIGCHLD)
    child_note_pending = 0;
  errno = saved;
}

void on_notes(evutil_socket_t fd, short, void *) {
  signal_note notes[64];
  ssize_t n;
  while ((n = read(fd, notes, sizeof notes)) > 0) {
    for (ssize_t i = 0; i < n / static_cast<ssize_t>(sizeof notes[0]); ++i) {
      if (notes[i].signal == SIGCHLD) {
        child_note_pending = 0; // before reaping: a later exit brings a new note
        local_copies_child_event();
      } else {
        local_copies_signalled(notes[i].signal, notes[i].code == SI_KERNEL);
        host_copies_signalled(notes[i].signal);
      }
    }
  }
  // In case a SIGCHLD found the pipe full.
  local_copies_child_event();
}

} // namespace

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
  for (watched_signal &w : watched) {
    if (sigaction(w.signal, nullptr, &w.before) != 0) continue;
    // SIGCHLD ignored would spoil the copies' own waits; they get the default.
    if (w.before.sa_handler == SIG_IGN && w.signal != SIGCHLD) {
      sigaddset(&ignored_at_start, w.signal);
      // Started under nohup: hangups are not meant for this job.
      if (w.signal == SIGHUP) continue;
    }
    struct sigaction action = {};
    action.sa_sigaction = on_signal;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    w.installed = sigaction(w.signal, &action, nullptr) == 0;
    sigaddset(&unblock, w.signal);
  }
  sigprocmask(SIG_UNBLOCK, &unblock, &mask_before);
  return true;
}

void release_run_signals() {
  bool was_watching = false;
  for (watched_signal &w : watched) {
    if (w.installed) sigaction(w.signal, &w.before, nullptr);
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
