// In-process message routing: messages posted to a name are handed, in the
// event loop, to the receive posted for their tag.
#include <event2/event.h>
#include <string.h>

#include <deque>
#include <string>
#include <vector>

#include "kest.h"
#include "kest_internal.h"

namespace {

// A receive posted for one tag. Either field of `peer` may be a wildcard. A persistent receive
// stays after a match; any other is removed at its first match.
struct posted_receive {
  kest_process_name peer;
  int32_t tag;
  bool persistent;
  kest_rml_recv_cbfunc cbfunc;
  void *cbdata;
};

struct message {
  kest_process_name sender;
  int32_t tag;
  std::string body;
};

struct routing_state {
  // Kept in posting order, so when several receives match a message, the one posted earliest gets
  // it.
  std::vector<posted_receive> receives;
  std::deque<message> queue;
  event *deliver_event = nullptr;
};

// The delivery callback reaches the queue through here.
routing_state routing;

bool name_matches(const kest_process_name &wanted, const kest_process_name &sender) {
  return (wanted.jobid == KEST_JOBID_WILDCARD || wanted.jobid == sender.jobid) &&
         (wanted.vpid == KEST_VPID_WILDCARD || wanted.vpid == sender.vpid);
}

// Messages that no receive matches yet stay queued for a later one.
void deliver_messages(evutil_socket_t, short, void *) {
  // Each queued message goes to the first receive whose tag and name match. A message sent from
  // inside a callback is pushed onto routing.queue and taken in this same pass.
  std::deque<message> waiting;
  while (!routing.queue.empty()) {
    message m = std::move(routing.queue.front());
    routing.queue.pop_front();
    bool delivered = false;
    for (size_t i = 0; i < routing.receives.size(); ++i) {
      // Copied, not referenced, because the erase below would leave a reference dangling before
      // the callback runs.
      posted_receive r = routing.receives[i];
      if (r.tag != m.tag || !name_matches(r.peer, m.sender)) continue;
      if (!r.persistent) routing.receives.erase(routing.receives.begin() + static_cast<long>(i));
      r.cbfunc(KEST_SUCCESS, &m.sender, m.body.data(), m.body.size(), m.tag, r.cbdata);
      delivered = true;
      break;
    }
    if (!delivered) waiting.push_back(std::move(m));
  }
  // Unmatched messages keep their relative order for the next delivery.
  routing.queue = std::move(waiting);
}

// Delivery happens only in the event base. Without a base, messages stay queued until a later post
// or send finds one. The event is made once and reused.
void schedule_delivery() {
  if (routing.queue.empty() || kest_event_base == nullptr) return;
  if (routing.deliver_event == nullptr)
    routing.deliver_event = event_new(kest_event_base, -1, 0, deliver_messages, nullptr);
  if (routing.deliver_event != nullptr) event_active(routing.deliver_event, EV_TIMEOUT, 0);
}

int32_t post_receive(kest_process_name *peer, int32_t tag, int32_t flags,
                     kest_rml_recv_cbfunc cbfunc, void *cbdata) {
  if (peer == nullptr || cbfunc == nullptr) return KEST_ERR_BAD_PARAM;
  // Only the KEST_RML_PERSISTENT bit of `flags` is read.
  routing.receives.push_back({*peer, tag, (flags & KEST_RML_PERSISTENT) != 0, cbfunc, cbdata});
  // A new receive may match messages that are already queued.
  schedule_delivery();
  return KEST_SUCCESS;
}

int32_t send_buffer(const kest_process_name *peer, int32_t tag, const void *buffer, size_t length) {
  // The body is copied into the queue, so the caller may reuse `buffer` on return. The sender is
  // always this process's own name. For example, {KEST_JOBID_WILDCARD, 0} matches
  // own_process_name(), whose vpid is 0.
  if (peer == nullptr || (buffer == nullptr && length > 0)) return KEST_ERR_BAD_PARAM;
  // Only this process exists in the stand-in's world.
  kest_process_name self = own_process_name();
  if (!name_matches(*peer, self)) return KEST_ERR_BAD_PARAM;
  routing.queue.push_back({self, tag, std::string(static_cast<const char *>(buffer), length)});
  schedule_delivery();
  return KEST_SUCCESS;
}

} // namespace

kest_rml_module kest_rml = {post_receive, send_buffer};

// Queued messages and posted receives are dropped without calling any callback.
void release_message_routing() {
  if (routing.deliver_event != nullptr) event_free(routing.deliver_event);
  routing = routing_state{};
}
