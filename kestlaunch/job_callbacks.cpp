#include "job_tracker.h"

#include <atomic>

#include "brev.h"

namespace {

// Shared body of both callbacks. `active` is cleared last so that main sees
// status and job in place once the wait ends.
void record_job_state(kest_job *job, int32_t status, void *cbdata) {
  auto *tracker = static_cast<job_tracker *>(cbdata);
  tracker->status = status;
  // The first non-zero status of the run wins.
  if (kest_exit_status == 0 && status != 0) kest_exit_status = status;
  // A job-less report has nothing to hold on to.
  if (job != nullptr) {
    if (brev_uses_threads)
      std::atomic_ref<int32_t>(job->super.reference_count).fetch_add(1);
    else
      ++job->super.reference_count;
  }
  tracker->job = job;
  // Keeps the compiler from moving the stores above past this one; x86 keeps
  // stores in program order, so another thread sees them in place too.
  std::atomic_signal_fence(std::memory_order_release);
  tracker->active = false;
}

} // namespace

void on_job_launched(int, kest_job *job, int32_t status, void *cbdata) {
  record_job_state(job, status, cbdata);
}

void on_job_completed(int, kest_job *job, int32_t status, void *cbdata) {
  record_job_state(job, status, cbdata);
}
