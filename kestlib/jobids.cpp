#include <stdio.h>
#include <unistd.h>

#include "kest.h"
#include "kest_internal.h"

kest_jobid_t own_job_family() {
  return static_cast<kest_jobid_t>(getpid()) & 0xFFFFu;
}

kest_process_name own_process_name() {
  return {own_job_family() << 16, 0};
}

// A small ring, so that a few texts can be used in one message.
const char *kest_util_print_jobids(kest_jobid_t job_id) {
  static char texts[4][24];
  static unsigned next = 0;
  char *text = texts[next++ % 4];
  if (job_id == KEST_JOBID_INVALID)
    snprintf(text, sizeof texts[0], "INVALID");
  else if (job_id == KEST_JOBID_WILDCARD)
    snprintf(text, sizeof texts[0], "WILDCARD");
  else
    snprintf(text, sizeof texts[0], "[%u,%u]", job_id >> 16, job_id & 0xFFFFu);
  return text;
}
