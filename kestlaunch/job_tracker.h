// What one job callback reports back to main.
#pragma once

#include <stdint.h>

#include "kest.h"

struct job_tracker {
  int32_t status;
  bool active;   // main still waits for this callback
  kest_job *job; // holds one reference, never given back
};

void on_job_launched(int state, kest_job *job, int32_t status, void *cbdata);
void on_job_completed(int state, kest_job *job, int32_t status, void *cbdata);
