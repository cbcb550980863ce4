// Scripted double of the kest library: each call answers as the test said
// and leaves a trace line; each turn of the event base runs the next step of
// the script ("turns=STEP,STEP,..." with STEP made of '+'-joined actions:
// L<n>/C<n> launch/completion callback with status n, l<n>/c<n> the same
// without a job object, T<n> two threads each running the launch callback n
// times at once, S stop the event base, E<n> set the exit status, '.'
// nothing). "stopped=1" stops the event base inside the submit or halt call;
// "final_debug=N" sets the debug flag to N in the last finalisation call.
// A turn past the script's end is a runaway wait.
#include <event2/event.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <thread>
#include <vector>

#include "kest.h"
#include "script.h"

namespace {

kest_job the_job = {{nullptr, 1}, 77, 1};
char **init_argv = nullptr;
kest_job_cbfunc launch_cb = nullptr, complete_cb = nullptr;
void *launch_data = nullptr, *complete_data = nullptr;
std::vector<std::string> turns;
size_t turn_number = 0;
event *turn_event = nullptr;
const timeval kNow = {0, 0};

void run_callback(const char *which, kest_job_cbfunc cb, void *data, bool with_job, int status) {
  TRACE("  %s callback, status %d%s", which, status, with_job ? "" : ", no job");
  if (cb == nullptr) {
    TRACE("  no %s callback registered", which);
    return;
  }
  cb(0, with_job ? &the_job : nullptr, status, data);
}

// Lost reference increments show up in the count that kest_finalize traces.
void run_callback_from_threads(int times) {
  TRACE("  launch callback %d times from each of two threads", times);
  std::atomic<int> ready = 0;
  auto hammer = [&] {
    ++ready;
    while (ready < 2) {
    }
    for (int i = 0; i < times; ++i)
      launch_cb(0, &the_job, 0, launch_data);
  };
  std::thread first(hammer), second(hammer);
  first.join();
  second.join();
}

void stop_if_scripted() {
  if (double_number("stopped", 0) == 0) return;
  TRACE("  event base stops");
  kest_event_base_active = false;
}

void run_action(const std::string &action) {
  int n = action.size() > 1 ? atoi(action.c_str() + 1) : 0;
  switch (action.empty() ? '.' : action[0]) {
  case 'L':
    return run_callback("launch", launch_cb, launch_data, true, n);
  case 'l':
    return run_callback("launch", launch_cb, launch_data, false, n);
  case 'C':
    return run_callback("completion", complete_cb, complete_data, true, n);
  case 'c':
    return run_callback("completion", complete_cb, complete_data, false, n);
  case 'T':
    return run_callback_from_threads(n);
  case 'S':
    TRACE("  event base stops");
    kest_event_base_active = false;
    return;
  case 'E':
    TRACE("  exit status set to %d", n);
    kest_exit_status = n;
    return;
  default:
    return;
  }
}

void on_turn(evutil_socket_t, short, void *) {
  ++turn_number;
  if (turn_number > turns.size()) {
    TRACE("turn %zu beyond the script: runaway wait", turn_number);
    _exit(99);
  }
  TRACE("turn %zu", turn_number);
  std::stringstream step(turns[turn_number - 1]);
  for (std::string action; std::getline(step, action, '+');)
    run_action(action);
  evtimer_add(turn_event, &kNow);
}

std::string joined_args(char **argv) {
  std::string text;
  for (int i = 1; argv[i] != nullptr; ++i)
    text += std::string(i > 1 ? " " : "") + argv[i];
  return text;
}

int32_t post_receive(kest_process_name *peer, int32_t tag, int32_t flags,
                     kest_rml_recv_cbfunc cbfunc, void *cbdata) {
  TRACE("post_receive peer=%s tag=%d flags=%d handler=%s data=%s",
        peer == &kest_name_wildcard ? "wildcard" : "other", tag, flags,
        cbfunc == kest_daemon_recv ? "kest_daemon_recv" : "other", cbdata ? "set" : "null");
  return 0;
}

int32_t send_buffer(const kest_process_name *, int32_t, const void *, size_t) {
  return 0;
}

int32_t finish_local(void *procs) {
  TRACE("finish_local procs=%s", procs ? "set" : "null");
  return 0;
}

} // namespace

kest_rml_module kest_rml = {post_receive, send_buffer};
kest_odls_module kest_odls = {finish_local};

int32_t kest_submit_init(int argc, char **argv, void *reserved) {
  int32_t result = double_number("init", 0);
  TRACE("kest_submit_init argc=%d args=[%s] reserved=%s -> %d", argc, joined_args(argv).c_str(),
        reserved ? "set" : "null", result);
  if (result != 0) return result;
  init_argv = argv;
  kest_cmd_options.halt_requested = double_number("halt_request", 0) != 0;
  kest_debug_flag = double_number("debug", 0) != 0;
  kest_exit_status = double_number("status", 0);
  kest_process_info.process_type_flags = static_cast<uint32_t>(double_number("flags", 4));
  std::stringstream script(double_setting("turns", ""));
  for (std::string step; std::getline(script, step, ',');)
    turns.push_back(step);
  kest_event_base = event_base_new();
  kest_event_base_active = true;
  turn_event = evtimer_new(kest_event_base, on_turn, nullptr);
  evtimer_add(turn_event, &kNow);
  return 0;
}

int32_t kest_submit_halt(void) {
  int32_t result = double_number("halt", KEST_HALT_IN_PROGRESS);
  TRACE("kest_submit_halt -> %d", result);
  stop_if_scripted();
  return result;
}

int32_t kest_submit_job(char **argv, void *reserved, kest_job_cbfunc lcb, void *ldata,
                        kest_job_cbfunc ccb, void *cdata) {
  int32_t result = double_number("submit", 0);
  TRACE("kest_submit_job argv=%s reserved=%s trackers=%s -> %d",
        argv == init_argv ? "unchanged" : "other", reserved ? "set" : "null",
        ldata && cdata && ldata != cdata && lcb && ccb ? "two" : "wrong", result);
  if (result == 0) {
    launch_cb = lcb, launch_data = ldata, complete_cb = ccb, complete_data = cdata;
    stop_if_scripted();
  }
  return result;
}

void kest_daemon_recv(int32_t, kest_process_name *, const void *, size_t, int32_t, void *) {}

const char *kest_util_print_jobids(kest_jobid_t job_id) {
  static char text[32];
  snprintf(text, sizeof text, "job-%u", job_id);
  TRACE("kest_util_print_jobids(%u)", job_id);
  return text;
}

int32_t kest_submit_finalize(void) {
  TRACE("kest_submit_finalize");
  return 0;
}

int32_t kest_finalize(void) {
  TRACE("kest_finalize: job references %d, exit status %d", the_job.super.reference_count,
        kest_exit_status);
  event_free(turn_event);
  event_base_free(kest_event_base);
  kest_event_base = nullptr;
  return 0;
}

int32_t kest_session_dir_cleanup(kest_jobid_t job_id) {
  TRACE("kest_session_dir_cleanup(0x%x)", job_id);
  return 0;
}

int32_t kest_proc_info_finalize(void) {
  TRACE("kest_proc_info_finalize");
  kest_debug_flag = double_number("final_debug", kest_debug_flag) != 0;
  return 0;
}
