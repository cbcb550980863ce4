// The hosts of a run: --host, --hostfile or the Slurm allocation the launcher
// runs in, their slots, and which copy runs where. Without any of them the
// run is local.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kest.h"

struct run_host {
  std::string name;
  int slots = 0;
  int first = 0;  // index of the first copy placed here
  int copies = 0; // copies placed here, in a row from `first`
};

struct host_setup {
  std::vector<run_host> hosts;      // empty: every copy runs on this machine
  bool from_slurm = false;          // start the agents with srun
  std::vector<std::string> exports; // -x: NAME or NAME=VALUE
  std::string rsh = "ssh";
};

// What the last successful parse of the command line settled.
const host_setup &run_host_setup();

// Starts a parse afresh.
void begin_host_options();

// True when `arg` is one of the host options: --host, --hostfile, -x, --rsh.
bool is_host_option(std::string_view arg);

// Takes in the host option at argv[*i] (and its value, moving *i past it).
// False, with one line on stderr when `report` is set, when it is unsound.
bool parse_host_option(int argc, char **argv, int *i, bool report);

// Ends a parse: reads the host file or the allocation, takes the number of
// copies from the slots when -n was not given (`copies_given`), refuses more
// copies than slots and places the copies. Starts the next parse afresh.
bool settle_hosts(kest_cmd_options_t *options, bool copies_given, bool report);

// Expands a Slurm host list ("n[1-3,07-08],login") into names; false when it
// is malformed.
bool expand_slurm_hosts(std::string_view list, std::vector<std::string> *names);
// Expands Slurm's tasks per node ("2(x3),1") into one count per node.
bool expand_slurm_counts(std::string_view list, std::vector<int> *counts);
