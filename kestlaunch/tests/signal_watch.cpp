// Preloaded into the launcher. While libevent runs a signal event's callback
// once per queued delivery, the event points at a counter on the
// dispatcher's stack; deleting the event from inside the callback leaves that
// pointer behind, and the next delete writes through it into whatever frame
// now sits there. This shim makes queued deliveries near certain, by pausing
// before each turn of the event loop so that the copies' exits pile up, and
// aborts when a signal event is deleted outside the loop with the pointer
// still set.
#include <dlfcn.h>
#include <errno.h>
#include <event2/event.h>
#include <event2/event_struct.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

namespace {

int loop_depth = 0; // turns of the event loop under way

template <typename F> F real(const char *name) {
  auto *f = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
  if (f == nullptr) abort();
  return f;
}

void pause_for_exits() {
  timespec left = {0, 300'000'000};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

void check_not_dangling(event *ev, const char *caller) {
  if (ev == nullptr || loop_depth > 0 || (ev->ev_events & EV_SIGNAL) == 0) return;
  if (ev->ev_.ev_signal.ev_ncalls != 0 && ev->ev_.ev_signal.ev_pncalls != nullptr) {
    fprintf(stderr,
            "signal_watch: %s of a signal event that still points into a finished "
            "dispatch\n",
            caller);
    abort();
  }
}

} // namespace

extern "C" int event_base_loop(event_base *base, int flags) {
  static auto next = real<int (*)(event_base *, int)>("event_base_loop");
  if (loop_depth == 0) pause_for_exits();
  ++loop_depth;
  int result = next(base, flags);
  --loop_depth;
  return result;
}

extern "C" int event_del(event *ev) {
  static auto next = real<int (*)(event *)>("event_del");
  check_not_dangling(ev, "event_del");
  return next(ev);
}

extern "C" void event_free(event *ev) {
  static auto next = real<void (*)(event *)>("event_free");
  check_not_dangling(ev, "event_free");
  next(ev);
}
