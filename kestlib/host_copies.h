// The launch module for runs across hosts: one agent per host, started on
// all hosts at once over ssh (or srun inside a Slurm allocation), each
// starting its host's copies. Every host is first made ready; the copies
// start only when every agent runs, so that a host that cannot be reached
// ends the run before any copy starts. The copies' output comes back through
// the agents, each copy's lines whole; copy 0's input goes out to its host.
#pragma once

#include <stdint.h>

#include "host_list.h"
#include "local_copies.h"

// Starts the agents for `setup`'s hosts, which run `count` copies of `argv`
// between them. Returns a kest result code.
int32_t start_host_copies(char **argv, int count, const host_setup &setup, copy_reports reports);

// Ends the run as a failed copy does: SIGTERM to every copy on every host,
// the grace period, then SIGKILL.
void terminate_host_copies();

// Ends whatever is left of the run on every host and waits until it is gone
// (or the agents are). Must not be called from inside an event callback.
void stop_host_copies();

// Frees what the run held; stops it first if needed.
void release_host_copies();

bool host_copies_running();

// From the library's signal event: SIGINT, SIGTERM or SIGHUP reached this
// process; every host passes it on to its copies.
void host_copies_signalled(int sig);
