// Teardown. Every step is safe to repeat and to take out of order; none of
// them touches the debug flag or the run's exit status, which the front end
// still reads afterwards.
#include <event2/event.h>

#include "kest.h"
#include "kest_internal.h"
#include "host_copies.h"
#include "local_copies.h"
#include "run_signals.h"

namespace {

int32_t finish_local(void *procs) {
  if (procs != nullptr) return KEST_ERR_BAD_PARAM; // only "all copies" is kept
  stop_local_copies();
  stop_host_copies();
  return KEST_SUCCESS;
}

} // namespace

kest_odls_module kest_odls = {finish_local};

int32_t kest_submit_finalize(void) {
  release_submitted_job();
  return KEST_SUCCESS;
}

int32_t kest_finalize(void) {
  release_submitted_job();
  release_message_routing();
  release_run_signals();
  if (kest_event_base != nullptr) event_base_free(kest_event_base);
  kest_event_base = nullptr;
  kest_event_base_active = false;
  return KEST_SUCCESS;
}

// The stand-in writes no session directory, so there is nothing to remove.
int32_t kest_session_dir_cleanup(kest_jobid_t) {
  return KEST_SUCCESS;
}

int32_t kest_proc_info_finalize(void) {
  kest_process_info = {};
  return KEST_SUCCESS;
}
