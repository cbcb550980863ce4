/*
 * Creates the event base and starts watching signals, and only then writes the options and the
 * launcher's identity into the library's globals, so a failure leaves them as they were.
 */
#include <event2/event.h>
#include <stdio.h>
#include <unistd.h>

#include "command_line.h"
#include "kest.h"
#include "run_signals.h"

int32_t kest_submit_init(int argc, char **argv, void *reserved) {
  // A second init while a base exists is refused.
  if (kest_event_base != nullptr) return KEST_ERR_BUSY;
  if (reserved != nullptr) return KEST_ERR_BAD_PARAM;
  kest_cmd_options_t options;
  if (!parse_command_line(argc, argv, &options, true)) return KEST_ERR_BAD_PARAM;
  event_base *base = event_base_new();
  if (base == nullptr) {
    fprintf(stderr, "kestlaunch: cannot set up the event base\n");
    return KEST_ERROR;
  }
  if (!watch_run_signals(base)) {
    fprintf(stderr, "kestlaunch: cannot watch for signals\n");
    event_base_free(base);
    return KEST_ERROR;
  }
  kest_cmd_options = options;
  kest_debug_flag = options.debug;
  kest_exit_status = 0;
  kest_process_info = {KEST_PROC_LAUNCHER, static_cast<int32_t>(getpid())};
  kest_event_base = base;
  kest_event_base_active = true;
  return KEST_SUCCESS;
}
