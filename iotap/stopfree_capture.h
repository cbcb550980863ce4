// iotap --stop-free: the traced threads run without system-call stops; a
// probe in the kernel copies the bytes of their calls into a ring that this
// loop empties. Threads are held with ptrace only so that the probe can stop
// one whose call it could not copy whole, and so that new ones are followed.
#pragma once

#include "options.h"

// Runs instead of the ptrace mode's start-up and loop. Exits with status 1,
// saying why in one line, where the probe cannot run; otherwise ends like the
// ptrace mode: by its ending signal, or with status 1 when output fails.
[[noreturn]] void stop_free_main(const Options &opt);
