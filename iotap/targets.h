// The set of traced ids. Program-wide because the handlers of the ending
// signals release every entry. A slot is freed when its id ends, so any
// number of ids may be traced over a run, kMaxTargets at a time.
#pragma once

#include <signal.h>

inline constexpr int kMaxTargets = 1024;

// Slots 0 to num_attached-1 have been used; a free slot holds 0.
extern volatile int attached_pids[kMaxTargets];
extern volatile sig_atomic_t num_attached;
extern int *fd_list; // one entry per fd operand, or null
extern int num_fds;

// Tracing options every id is seized with; new ids inherit them.
int trace_options(bool follow, bool follow_clone);
// Seizes id with options and stops it, unless the table is full or it is
// traced already; reports a failure on stderr. Returns whether it is traced.
bool attach_pid(int pid, int options);
// Attaches every thread listed in /proc/<pid>/task except pid itself, until
// a pass over the directory finds no new one.
void attach_threads(int pid, int options);
// Takes a new id the kernel attached at its creation into the table; when
// the table is full, says so and releases the id (it must be stopped).
bool adopt_pid(int pid);
bool is_target(int pid);
// The slot of a traced id, or -1.
int target_slot(int pid);
void forget_target(int pid);
// Reports of traced ids collected while an attachment was held up, oldest
// first; the capture loop takes them before it waits.
bool take_early_report(int &pid, int &status);
// Installs the handler of SIGALRM, which attachments use, and of SIGINT, and of SIGTERM, SIGHUP and
// SIGPIPE unless they are ignored.
void install_ending_handlers();
// Releases every id that is stopped for us, handing over the signal it was
// about to receive; ids that run are released by the kernel as we end. Safe
// in a signal handler.
void detach_all();
// Ends the program after a failed step: perror(what), release, status 1.
// Where g_fail_hook is set, it does all that instead.
extern void (*g_fail_hook)(const char *what);
[[noreturn]] void fail(const char *what);
