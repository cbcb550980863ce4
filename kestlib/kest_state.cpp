// The library's process-wide state, read and written by the front end.
#include "kest.h"

kest_cmd_options_t kest_cmd_options = {};
kest_process_name kest_name_wildcard = {KEST_JOBID_WILDCARD, KEST_VPID_WILDCARD};
event_base *kest_event_base = nullptr;
bool kest_event_base_active = false;
bool kest_debug_flag = false;
int32_t kest_exit_status = 0;
kest_proc_info_t kest_process_info = {};
