// The kest run-time environment library: command-line set-up, job submission
// and halt, message routing, the event base, the local launch module and
// finalisation.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "brev.h"

struct event_base;

#ifdef __cplusplus
extern "C" {
#endif

#define KEST_EXPORT __attribute__((visibility("default")))

typedef uint32_t kest_jobid_t;
typedef uint32_t kest_vpid_t;

#define KEST_JOBID_INVALID 0xFFFFFFFFu
#define KEST_JOBID_WILDCARD 0xFFFFFFFEu
#define KEST_VPID_WILDCARD 0xFFFFFFFEu

// Result codes. A halt request is carried out later, in the event loop.
#define KEST_SUCCESS 0
#define KEST_ERROR (-1)
#define KEST_ERR_BAD_PARAM (-5)
#define KEST_ERR_BUSY (-12)
#define KEST_HALT_IN_PROGRESS (-145)

typedef struct kest_process_name {
  kest_jobid_t jobid;
  kest_vpid_t vpid;
} kest_process_name;

typedef struct kest_job {
  brev_object super;
  kest_jobid_t job_id;
  int32_t num_procs;
} kest_job;

// Job-state callback: the first argument is the job's state code, the
// status is 0 on success.
typedef void (*kest_job_cbfunc)(int state, kest_job *job, int32_t status, void *cbdata);

typedef struct kest_cmd_options_t {
  bool halt_requested;
  bool debug;
  int32_t num_procs;
  int32_t app_index; // argv index of the program; 0 when there is none
} kest_cmd_options_t;

// Message routing. Handlers run in the event loop.
typedef void (*kest_rml_recv_cbfunc)(int32_t status, kest_process_name *peer, const void *buffer,
                                     size_t length, int32_t tag, void *cbdata);

#define KEST_RML_TAG_DAEMON 1
#define KEST_RML_PERSISTENT 1

typedef struct kest_rml_module {
  int32_t (*post_receive)(kest_process_name *peer, int32_t tag, int32_t flags,
                          kest_rml_recv_cbfunc cbfunc, void *cbdata);
  int32_t (*send_buffer)(const kest_process_name *peer, int32_t tag, const void *buffer,
                         size_t length);
} kest_rml_module;

// Local launch module.
typedef struct kest_odls_module {
  // Stops and reaps the listed local copies; null means all of them.
  int32_t (*finish_local)(void *procs);
} kest_odls_module;

#define KEST_PROC_LAUNCHER 0x4u

typedef struct kest_proc_info_t {
  uint32_t process_type_flags;
  int32_t pid;
} kest_proc_info_t;

// Job states passed as the callbacks' first argument.
#define KEST_JOB_STATE_RUNNING 4
#define KEST_JOB_STATE_TERMINATED 8
#define KEST_JOB_STATE_FAILED_TO_START 9

KEST_EXPORT extern kest_cmd_options_t kest_cmd_options;
KEST_EXPORT extern kest_rml_module kest_rml;
KEST_EXPORT extern kest_process_name kest_name_wildcard;
KEST_EXPORT extern struct event_base *kest_event_base;
KEST_EXPORT extern bool kest_event_base_active;
KEST_EXPORT extern bool kest_debug_flag;
KEST_EXPORT extern int32_t kest_exit_status;
KEST_EXPORT extern kest_proc_info_t kest_process_info;
KEST_EXPORT extern kest_odls_module kest_odls;

// Parses the command line and sets up the environment; 0 when ready. The
// third argument is reserved and must be null.
KEST_EXPORT int32_t kest_submit_init(int argc, char **argv, void *reserved);
KEST_EXPORT int32_t kest_submit_halt(void);
// Submits the job the command line describes. The second argument is
// reserved and must be null. Each callback runs once, in the event loop.
KEST_EXPORT int32_t kest_submit_job(char **argv, void *reserved, kest_job_cbfunc launch_cb,
                                    void *launch_cbdata, kest_job_cbfunc complete_cb,
                                    void *complete_cbdata);
KEST_EXPORT void kest_daemon_recv(int32_t status, kest_process_name *peer, const void *buffer,
                                  size_t length, int32_t tag, void *cbdata);
// A printable job id in static storage; a few results stay valid at once.
KEST_EXPORT const char *kest_util_print_jobids(kest_jobid_t job_id);
KEST_EXPORT int32_t kest_submit_finalize(void);
KEST_EXPORT int32_t kest_finalize(void);
KEST_EXPORT int32_t kest_session_dir_cleanup(kest_jobid_t job_id);
KEST_EXPORT int32_t kest_proc_info_finalize(void);

#ifdef __cplusplus
}
#endif
