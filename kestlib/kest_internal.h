// Shared between the library's own files.
#pragma once

#include "kest.h"

// The 16-bit family of this launcher's jobs.
kest_jobid_t own_job_family();
kest_process_name own_process_name();

// Stops the job's copies and drops the library's hold on the job.
void release_submitted_job();

// Drops every posted receive and undelivered message.
void release_message_routing();
