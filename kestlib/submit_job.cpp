// Job submission: one job at a time, started as local copies; its two
// callbacks report the launch and the completion.
#include <stdlib.h>
#include <unistd.h>

#include "command_line.h"
#include "kest.h"
#include "kest_internal.h"
#include "host_copies.h"
#include "local_copies.h"

namespace {

struct submitted_job {
  kest_job *job = nullptr; // the library's own reference
  kest_job_cbfunc launch_cb = nullptr;
  void *launch_cbdata = nullptr;
  kest_job_cbfunc complete_cb = nullptr;
  void *complete_cbdata = nullptr;
};

// The local copies report through here, from event callbacks.
submitted_job current;

const brev_class job_class = {"kest_job", nullptr};

// The run's status reaches the front end's exit status here, where the
// first non-zero value stays.
void record_run_status(int32_t status) {
  if (kest_exit_status == 0 && status != 0) kest_exit_status = status;
}

void job_launched(int32_t status) {
  record_run_status(status);
  if (current.launch_cb != nullptr)
    current.launch_cb(status == 0 ? KEST_JOB_STATE_RUNNING : KEST_JOB_STATE_FAILED_TO_START,
                      current.job, status, current.launch_cbdata);
}

void job_completed(int32_t status) {
  record_run_status(status);
  if (current.complete_cb != nullptr)
    current.complete_cb(KEST_JOB_STATE_TERMINATED, current.job, status, current.complete_cbdata);
  // Nothing is left to do once the only job is over.
  kest_event_base_active = false;
}

int count_args(char **argv) {
  int argc = 0;
  while (argv[argc] != nullptr)
    ++argc;
  return argc;
}

} // namespace

int32_t kest_submit_job(char **argv, void *reserved, kest_job_cbfunc launch_cb, void *launch_cbdata,
                        kest_job_cbfunc complete_cb, void *complete_cbdata) {
  if (kest_event_base == nullptr || argv == nullptr || reserved != nullptr)
    return KEST_ERR_BAD_PARAM;
  if (current.job != nullptr) return KEST_ERR_BUSY;
  kest_cmd_options_t options;
  if (!parse_command_line(count_args(argv), argv, &options, false) || options.halt_requested)
    return KEST_ERR_BAD_PARAM;

  auto *job = static_cast<kest_job *>(calloc(1, sizeof(kest_job)));
  if (job == nullptr) return KEST_ERROR;
  brev_obj_init(&job->super, &job_class);
  job->job_id = own_job_family() << 16 | 1u;
  job->num_procs = options.num_procs;
  current = {job, launch_cb, launch_cbdata, complete_cb, complete_cbdata};
  const host_setup &hosts = run_host_setup();
  copy_reports reports = {job_launched, job_completed, record_run_status};
  int32_t result =
      hosts.hosts.empty()
          ? start_local_copies(argv + options.app_index, options.num_procs, reports)
          : start_host_copies(argv + options.app_index, options.num_procs, hosts, reports);
  if (result != KEST_SUCCESS) release_submitted_job();
  return result;
}

void release_submitted_job() {
  // The front end has stopped listening by now.
  current.launch_cb = nullptr;
  current.complete_cb = nullptr;
  release_local_copies();
  release_host_copies();
  if (current.job != nullptr) brev_obj_release(&current.job->super);
  current = {};
}
