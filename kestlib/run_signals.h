// The signals the library acts on, whatever mask and dispositions the
// process was started with: SIGINT, SIGTERM and SIGHUP end the run as a
// whole, SIGCHLD lets it reap what its copies leave behind. Each arrives as
// an event of the library's event base.
#pragma once

#include <signal.h>

struct event_base;

// Installs the handlers and their event; false when that fails.
bool watch_run_signals(event_base *base);

// Gives the process back the mask and dispositions it was started with.
void release_run_signals();

// Signals that the process was started with ignored, which copies keep
// ignoring.
const sigset_t &signals_ignored_at_start();
