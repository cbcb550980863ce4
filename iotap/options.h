// Command line of iotap: flags, the main pid and the descriptor list.
#pragma once

struct Options {
  int eight_bit_clean = 0;
  int no_headers = 0;
  int follow = 0;       // fork and vfork
  int follow_clone = 0; // clone and clone3
  int tgid = 0;
  int remove_duplicates = 0;
  int pid = 0;
  int stop_free = 0; // --stop-free: capture by the kernel probe
};

// Parses argv; fills fd_list/num_fds (targets.h). Ends the program itself for
// usage errors, -h and -V.
Options parse_options(int argc, char **argv);
