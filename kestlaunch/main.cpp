// kestlaunch: hands the command line to the kest library, submits the job
// (or asks for a halt), turns the library's event base until the job has
// launched and completed, tears the environment down and exits with the
// run's status.
#include <event2/event.h>
#include <stdio.h>
#include <stdlib.h>

#include "brev.h"
#include "job_tracker.h"
#include "kest.h"

namespace {

constexpr kest_jobid_t kAllJobs = 0xFFFFFFFEu;
constexpr uint32_t kLauncherProcess = 0x4u;

void turn_event_base() {
  event_base_loop(kest_event_base, EVLOOP_ONCE);
}

void run_halt() {
  if (kest_submit_halt() == KEST_HALT_IN_PROGRESS) {
    while (kest_event_base_active)
      turn_event_base();
    kest_exit_status = 0;
  } else if (kest_exit_status == 0) {
    kest_exit_status = 1;
  }
}

// The trackers belong to main: the library may hold on to them until exit.
void run_job(char **argv, job_tracker &launch_tracker, job_tracker &completion_tracker) {
  launch_tracker = job_tracker{};
  completion_tracker = job_tracker{};
  launch_tracker.active = true;
  completion_tracker.active = true;

  if (kest_submit_job(argv, nullptr, on_job_launched, &launch_tracker, on_job_completed,
                      &completion_tracker) != 0) {
    if (kest_exit_status == 0) kest_exit_status = 1;
    return;
  }
  while (kest_event_base_active && launch_tracker.active)
    turn_event_base();

  if (kest_debug_flag) {
    const char *job_text = launch_tracker.job == nullptr
                               ? "UNKNOWN"
                               : kest_util_print_jobids(launch_tracker.job->job_id);
    brev_output(0, "Job %s has launched", job_text);
  }
  if (!kest_event_base_active || launch_tracker.status != 0) return;

  while (completion_tracker.active) {
    turn_event_base();
    if (!kest_event_base_active) break;
  }
  if (kest_process_info.process_type_flags & kLauncherProcess) kest_odls.finish_local(nullptr);
}

// exit() keeps only the low eight bits; a failure must never read as success.
int exit_code(int32_t status) {
  int code = status & 0xff;
  return status != 0 && code == 0 ? 1 : code;
}

} // namespace

int main(int argc, char **argv) {
  if (kest_submit_init(argc, argv, nullptr) != 0) exit(1);

  kest_rml.post_receive(&kest_name_wildcard, KEST_RML_TAG_DAEMON, KEST_RML_PERSISTENT,
                        kest_daemon_recv, nullptr);

  job_tracker launch_tracker{};
  job_tracker completion_tracker{};
  if (kest_cmd_options.halt_requested)
    run_halt();
  else
    run_job(argv, launch_tracker, completion_tracker);

  kest_submit_finalize();
  kest_finalize();
  kest_session_dir_cleanup(kAllJobs);
  kest_proc_info_finalize();

  if (kest_debug_flag) fprintf(stderr, "exiting with status %d\n", kest_exit_status);
  exit(exit_code(kest_exit_status));
}
