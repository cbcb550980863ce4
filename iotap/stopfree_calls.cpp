#include "stopfree_calls.h"

#include "i18n.h"
#include "render.h"
#include "targets.h"
#include "tracee_memory.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

const Options *options;
bool muted;  // standard output failed, or iotap ends: nothing more is shown
int failure; // errno of the failed write to standard output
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

// The bytes of a call: those the probe copied, then, for a cut call, the
// rest read from the stopped thread's memory.
struct Source {
  const unsigned char *head;
  size_t head_len;
  int tid;
  uint64_t addr; // of the whole call in the thread
  size_t total;
};

unsigned char slice[1 << 16];

// Copies up to n bytes from off; fewer only where the thread's memory could
// not be read.
size_t fetch(const Source &src, size_t off, unsigned char *to, size_t n) {
  size_t done = 0;
  if (off < src.head_len) {
    done = n < src.head_len - off ? n : src.head_len - off;
    memcpy(to, src.head + off, done);
  }
  if (done < n) done += read_tracee_memory(src.tid, src.addr + off + done, to + done, n - done);
  return done;
}

void render(const unsigned char *data, size_t len) {
  render_bytes(stdout, data, len, options->eight_bit_clean);
  if (ferror(stdout) && !failure) { // the caller hears of it at the flush
    failure = errno;
    muted = true;
  }
}

// With -d: compares the call with the last shown one slice by slice, and
// where it differs makes it the new reference in the same buffer. Returns
// the bytes obtained.
size_t show_unless_duplicate(const Source &src) {
  size_t len = src.total, off = 0;
  if (lastbuf && lastbuf_len == static_cast<long>(len)) {
    for (;;) {
      if (off == len) return len; // a duplicate
      size_t want = len - off < sizeof slice ? len - off : sizeof slice;
      size_t got = fetch(src, off, slice, want);
      bool same = got == want && memcmp(slice, lastbuf + off, got) == 0;
      memcpy(lastbuf + off, slice, got);
      off += got;
      if (got < want) {
        lastbuf_len = static_cast<long>(off);
        render(lastbuf, off);
        return off;
      }
      if (!same) break;
    }
    render(lastbuf, off);
  } else {
    free(lastbuf);
    lastbuf_len = -1;
    lastbuf = static_cast<unsigned char *>(malloc(len ? len : 1));
    if (!lastbuf) fail("lastbuf malloc");
  }
  size_t got = fetch(src, off, lastbuf + off, len - off);
  render(lastbuf + off, got);
  lastbuf_len = static_cast<long>(off + got);
  return off + got;
}

size_t show_streamed(const Source &src) {
  size_t off = 0;
  if (src.head_len) {
    render(src.head, src.head_len);
    off = src.head_len;
  }
  while (off < src.total && !muted) {
    size_t want = src.total - off < sizeof slice ? src.total - off : sizeof slice;
    size_t got = fetch(src, off, slice, want);
    render(slice, got);
    off += got;
    if (got < want) break;
  }
  return off;
}

// Shows a call as the ptrace mode does; returns the bytes obtained (fewer
// than src.total where the thread's memory could not be read).
size_t show(unsigned nr, int fd, const Source &src) {
  if (muted || !fd_selected(fd)) return src.total;
  const Options &opt = *options;
  int sys = static_cast<int>(nr);
  if ((fd != last_fd || sys != last_syscall) && !opt.no_headers)
    print_header(stdout, nr == 1, fd, opt.tgid, src.tid);
  last_fd = fd;
  last_syscall = sys;
  return opt.remove_duplicates ? show_unless_duplicate(src) : show_streamed(src);
}

void show_partial(Thread &t) {
  t.partial = false;
  show(t.nr, t.fd, Source{t.bytes, t.len, t.tid, 0, t.len});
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
      show(h.nr, h.fd, Source{data, h.len, tid, 0, h.len});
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
  // The rest straight from the thread's memory: however large the call, only
  // what the probe copied is held here.
  t->partial = false;
  size_t got = show(t->nr, t->fd, Source{t->bytes, t->len, tid, cut.addr, cut.total});
  if (got < cut.total) report_gap(tid, cut.fd, cut.total - got);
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

void calls_mute() {
  muted = true;
}

bool calls_flush() {
  if (!failure && !muted && (fflush(stdout) != 0 || ferror(stdout))) {
    failure = errno;
    muted = true;
  }
  errno = failure;
  return failure == 0;
}
