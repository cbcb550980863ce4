// Commands to the environment's daemon side, which the stand-in runs inside
// the launcher itself: a halt travels as a message on the daemon tag and is
// carried out by kest_daemon_recv in the event loop.
#include <stdint.h>

#include "kest.h"
#include "kest_internal.h"
#include "host_copies.h"
#include "local_copies.h"

namespace {

constexpr uint8_t kHaltCommand = 1;

void carry_out_halt() {
  if (host_copies_running())
    terminate_host_copies();
  else if (local_copies_running())
    terminate_local_copies(); // the job's completion stops the event base
  else
    kest_event_base_active = false;
}

} // namespace

int32_t kest_submit_halt(void) {
  if (kest_event_base == nullptr) return KEST_ERROR;
  kest_process_name self = own_process_name();
  int32_t result = kest_rml.send_buffer(&self, KEST_RML_TAG_DAEMON, &kHaltCommand, 1);
  return result == KEST_SUCCESS ? KEST_HALT_IN_PROGRESS : result;
}

void kest_daemon_recv(int32_t status, kest_process_name *, const void *buffer, size_t length,
                      int32_t tag, void *) {
  if (status != KEST_SUCCESS || tag != KEST_RML_TAG_DAEMON || length < 1) return;
  if (*static_cast<const uint8_t *>(buffer) == kHaltCommand) carry_out_halt();
}
