// --stop-free: the calls the probe reports, put together from their pieces
// and shown on standard output through the same path as the ptrace mode's.
#pragma once

#include "options.h"
#include "stopfree_abi.h"

#include <stddef.h>

// cut_lookup reads the last cut of a thread from the probe.
void calls_init(const Options &opt, bool (*cut_lookup)(int tid, sf_cut &cut));
// One ring record (an sf_chunk and its data).
void calls_take_record(const void *record, size_t len);
// A cut call of a stopped thread: the pieces so far are in; the call is shown
// with the rest read from the thread's memory.
void calls_complete_cut(int tid, const sf_cut &cut);
// tid has ended or is let go: a call still incomplete is a gap.
void calls_end_thread(int tid);
// From now on nothing more is written to standard output.
void calls_mute();
// Pushes the shown calls out; false (errno set) once standard output failed.
bool calls_flush();
// What failed: "stdout", or the step the ptrace mode's code named.
const char *calls_failed_step();
