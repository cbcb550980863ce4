// --stop-free: the calls the probe reports, put together from their pieces
// and shown on standard output exactly as the ptrace mode shows them.
#pragma once

#include "options.h"
#include "stopfree_abi.h"

#include <stddef.h>

// cut_lookup reads the last cut of a thread from the probe.
void calls_init(const Options &opt, bool (*cut_lookup)(int tid, sf_cut &cut));
// One ring record (an sf_chunk and its data).
void calls_take_record(const void *record, size_t len);
// A cut call of tid: the pieces so far are in; the rest is copied out of the
// stopped thread's memory and the call is shown.
void calls_complete_cut(int tid, const sf_cut &cut);
// tid has ended or is let go: a call still incomplete is a gap.
void calls_end_thread(int tid);
// From now on nothing more is written to standard output.
void calls_mute();
// Pushes the shown calls out; false when standard output failed (errno set).
bool calls_flush();
// Says on standard error, at its place in the output, that bytes were lost.
void report_gap(int tid, int fd, unsigned long long bytes);
