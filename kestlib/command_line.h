// The command line of the front end:
//   PROG [-n N | --np N] [--debug] [--] PROGRAM [ARG...]
//   PROG [--debug] --halt
#pragma once

#include "kest.h"

constexpr int kMaxCopies = 4096;

// Fills `options` and returns true when the command line is sound; otherwise
// writes one line about the fault to stderr (when `report` is set) and
// returns false.
bool parse_command_line(int argc, char **argv, kest_cmd_options_t *options, bool report);
