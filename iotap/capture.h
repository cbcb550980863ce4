// The capture loop: waits for traced ids, follows new ones, shows completed
// reads and writes. Ends only by an ending signal, or by a failed step (the
// duplicate buffer, standard output) with status 1.
#pragma once

#include "options.h"

[[noreturn]] void capture_loop(const Options &opt);
