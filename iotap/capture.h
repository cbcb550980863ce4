// The capture loop: waits for traced ids, follows new ones, shows completed
// reads and writes. Ends only by an ending signal, or by a failed step (the
// duplicate buffer, standard output) with status 1.
#pragma once

#include "call_bytes.h"
#include "options.h"
#include "show.h"

[[noreturn]] void capture_loop(const Options &opt);

// Shows a completed data call of a stopped pid, given what its entry saw and
// its result. The stop-free mode shows the calls it stops for through here.
void show_call(const Options &opt, ShowState &s, pid_t pid, const CallSeen &seen, int64_t result);
