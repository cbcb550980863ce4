// The probe of --stop-free in the kernel: its maps, the program, its
// attachment to the system-call exit tracepoint, and the ring's mapping. All
// through bpf(2) itself, so that iotap needs no library beyond glibc. Every
// object is a descriptor of this process, so the kernel removes them all when
// iotap ends, however it ends.
#pragma once

#include "stopfree_abi.h"

#include <stddef.h>

struct Probe {
  int threads = -1, ring = -1, scratch = -1, config = -1, calls = -1, prog = -1, link = -1,
      exit_prog = -1, exit_link = -1, signal_prog = -1, signal_link = -1;
  // The ring: the consumer position we advance, the producer position the
  // kernel advances, and the data pages, mapped twice in a row so that a
  // record never wraps.
  unsigned long *consumer_pos = nullptr;
  const unsigned long *producer_pos = nullptr;
  const unsigned char *data = nullptr;
  size_t size = 0;
};

// Creates the maps (a ring of ring_size bytes, a power of two), loads and
// attaches the program. Returns null, or the reason it cannot run here as one
// line of text without a line feed.
const char *load_probe(Probe &p, size_t ring_size, const int *fds, int num_fds);

// The threads the probe copies from: each one stopped under iotap's trace
// when it is added (tgid is its process), and taken out as it is let go.
bool probe_add_thread(const Probe &p, int tid, int tgid);
void probe_remove_thread(const Probe &p, int tid);
bool probe_thread(const Probe &p, int tid, sf_thread &out);
bool probe_set_thread(const Probe &p, int tid, const sf_thread &t);

// Calls take(record, length) for every record in the ring, oldest first,
// handing each one's space back after it. Returns the number of records.
size_t drain_ring(const Probe &p, void (*take)(const void *record, size_t len, void *arg),
                  void *arg);

// Whether iotap sleeps until the probe wakes it (the configuration is
// rewritten whole, from the same descriptor list as at load).
void probe_set_sleeping(const Probe &p, const int *fds, int num_fds, bool sleeping);

// System calls the kernel had to pass without running the probe (it was busy
// on the same processor), or 0 where the kernel does not count them.
unsigned long long probe_misses(const Probe &p);
