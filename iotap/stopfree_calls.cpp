#include "stopfree_calls.h"

#include "i18n.h"
#include "render.h"
#include "targets.h"
#include "tracee_memory.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

const Options *options;
int last_fd;
int last_syscall = 3;   // neither read nor write: the first call gets a header
unsigned char *lastbuf; // with -d: the bytes of the last shown call
long lastbuf_len = -1;

// What is known of one thread's calls: the number its next call must carry,
// and a call whose pieces have not all arrived.
struct Thread {
  int tid; // 0: free; -1: freed, still part of a probe chain
  uint64_t next_seq;
  bool partial;
  uint64_t seq, total;
  int fd;
  unsigned nr;
  unsigned char *bytes;
  size_t len, cap;
};

// Open addressing by thread id; threads are at most kMaxTargets at a time.
constexpr unsigned kSlots = 4 * kMaxTargets;
Thread threads[kSlots];
int last_tid;
Thread *last_thread;

bool (*cut_of)(int tid, sf_cut &cut);

unsigned home(int tid) {
  return (static_cast<unsigned>(tid) * 2654435761u) & (kSlots - 1);
}

Thread *find(int tid, bool make) {
  if (tid == last_tid && last_thread) return last_thread;
  Thread *free_slot = nullptr;
  for (unsigned i = home(tid), n = 0; n < kSlots; i = (i + 1) & (kSlots - 1), ++n) {
    Thread &t = threads[i];
    if (t.tid == tid) return last_tid = tid, last_thread = &t;
    if (t.tid == -1 && !free_slot) free_slot = &t;
    if (t.tid == 0) {
      if (!free_slot) free_slot = &t;
      break;
    }
  }
  if (!make || !free_slot) return nullptr;
  *free_slot = Thread{};
  free_slot->tid = tid;
  return last_tid = tid, last_thread = free_slot;
}

void reserve(Thread &t, size_t need) {
  if (need <= t.cap) return;
  size_t cap = t.cap ? t.cap : 65536;
  while (cap < need)
    cap *= 2;
  auto *grown = static_cast<unsigned char *>(realloc(t.bytes, cap));
  if (!grown) fail("malloc");
  t.bytes = grown;
  t.cap = cap;
}

bool fd_selected(int fd) {
  if (num_fds <= 0) return true;
  for (int i = 0; i < num_fds; ++i)
    if (fd_list[i] == fd) return true;
  return false;
}

void show(int tid, unsigned nr, int fd, const unsigned char *data, size_t len) {
  if (!fd_selected(fd)) return;
  const Options &opt = *options;
  int sys = static_cast<int>(nr);
  if ((fd != last_fd || sys != last_syscall) && !opt.no_headers)
    print_header(stdout, nr == 1, fd, opt.tgid, tid);
  last_fd = fd;
  last_syscall = sys;
  if (opt.remove_duplicates) {
    if (lastbuf && lastbuf_len == static_cast<long>(len) && memcmp(lastbuf, data, len) == 0) return;
    free(lastbuf);
    lastbuf_len = -1;
    lastbuf = static_cast<unsigned char *>(malloc(len ? len : 1));
    if (!lastbuf) fail("lastbuf malloc");
    memcpy(lastbuf, data, len);
    lastbuf_len = static_cast<long>(len);
  }
  render_bytes(stdout, data, len, opt.eight_bit_clean);
}

void show_partial(Thread &t) {
  t.partial = false;
  show(t.tid, t.nr, t.fd, t.bytes, t.len);
}

// The thread's incomplete call, if any, is shown as far as it came and the
// rest reported as lost.
void give_up_partial(Thread &t) {
  if (!t.partial) return;
  show_partial(t);
  report_gap(t.tid, t.fd, t.total - t.len);
}

// Calls of tid numbered from expected up to seq never reached the ring: the
// probe cut them and could not stop the thread. The thread map still holds
// the last of them.
void report_missing(int tid, uint64_t expected, uint64_t seq) {
  sf_cut cut{};
  if (cut_of && cut_of(tid, cut) && cut.seq + 1 == seq && expected == cut.seq) {
    report_gap(tid, cut.fd, cut.total - cut.off);
    return;
  }
  fflush(stdout);
  fprintf(stderr, tr("iotap: thread %d: %llu calls not captured\n"), tid,
          static_cast<unsigned long long>(seq - expected));
}

void check_seq(Thread &t, uint64_t seq) {
  if (seq > t.next_seq) report_missing(t.tid, t.next_seq, seq);
  t.next_seq = seq + 1;
}

void start_partial(Thread &t, uint64_t seq, uint64_t total, int fd, unsigned nr) {
  t.partial = true;
  t.seq = seq;
  t.total = total;
  t.fd = fd;
  t.nr = nr;
  t.len = 0;
}

} // namespace

void calls_init(const Options &opt, bool (*cut_lookup)(int tid, sf_cut &cut)) {
  options = &opt;
  cut_of = cut_lookup;
  last_fd = num_fds > 0 ? fd_list[0] : 0;
}

void report_gap(int tid, int fd, unsigned long long bytes) {
  fflush(stdout);
  fprintf(stderr, tr("iotap: thread %d, fd %d: %llu bytes not captured\n"), tid, fd, bytes);
}

void calls_take_record(const void *record, size_t len) {
  if (len < sizeof(sf_chunk)) return;
  sf_chunk h;
  memcpy(&h, record, sizeof h);
  if (h.len > len - sizeof h) return;
  const auto *data = static_cast<const unsigned char *>(record) + sizeof h;
  int tid = static_cast<int>(h.tid);
  Thread *t = find(tid, true);
  if (!t) return;
  if (h.off == 0) {
    give_up_partial(*t);
    check_seq(*t, h.seq);
    if (h.len == h.total) { // the whole call in one piece: the common case
      show(tid, h.nr, h.fd, data, h.len);
      return;
    }
    start_partial(*t, h.seq, h.total, h.fd, h.nr);
  } else if (!t->partial || t->seq != h.seq || t->len != h.off) {
    return; // the rest of a call given up already
  }
  reserve(*t, t->len + h.len);
  memcpy(t->bytes + t->len, data, h.len);
  t->len += h.len;
  if (t->len == t->total) show_partial(*t);
}

void calls_complete_cut(int tid, const sf_cut &cut) {
  Thread *t = find(tid, true);
  if (!t) return;
  if (t->partial && (t->seq != cut.seq || t->len != cut.off)) give_up_partial(*t);
  if (!t->partial) {
    if (cut.off != 0) { // its first pieces went missing
      report_gap(tid, cut.fd, cut.total);
      return;
    }
    check_seq(*t, cut.seq);
    start_partial(*t, cut.seq, cut.total, cut.fd, cut.nr);
  }
  reserve(*t, cut.total);
  t->len += read_tracee_memory(tid, cut.addr + t->len, t->bytes + t->len, cut.total - t->len);
  if (t->len == t->total)
    show_partial(*t);
  else
    give_up_partial(*t);
}

void calls_end_thread(int tid) {
  Thread *t = find(tid, false);
  if (!t) return;
  give_up_partial(*t);
  free(t->bytes);
  *t = Thread{};
  t->tid = -1;
  last_thread = nullptr;
}

bool calls_flush() {
  return fflush(stdout) == 0 && !ferror(stdout);
}
