// The command line of the front end:
//   PROG [-n N | --np N] [--debug] [--] PROGRAM [ARG...]
//   PROG [--debug] --halt
#pragma once

#include <string_view>

#include "kest.h"

constexpr int kMaxCopies = 4096;

// A whole number from 1 to kMaxCopies, digits only, with any number of
// leading zeros: a count of copies or slots.
bool parse_copies(std::string_view text, int *copies);

// Fills `options` and returns true when the command line is sound; otherwise
// writes one line about the fault to stderr (when `report` is set) and
// returns false.
bool parse_command_line(int argc, char **argv, kest_cmd_options_t *options, bool report);
