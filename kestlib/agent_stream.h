// The stream between the launcher and the agent on each host: frames of a
// fixed header and a payload, over the agent's standard input (launcher to
// agent) and standard output (agent to launcher), which ssh or srun carry.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

enum frame_type : uint8_t {
  // launcher to agent
  kFrameJob = 1,  // payload: the job (encode_job)
  kFrameStart,    // start the copies
  kFrameInput,    // payload: bytes for copy 0's standard input
  kFrameInputEnd, // copy 0's standard input ends
  kFrameSignal,   // value: a signal to end the run with
  kFramePass,     // value: a signal passed on to every copy; the run goes on
  // agent to launcher
  kFrameReady = 16, // value 0: ready to start; else a status, payload the reason
  kFrameLaunched,   // value 0: every copy runs its program; else a status, payload the reason
  kFrameOutput,     // index, stream (1 or 2), payload: bytes the copy wrote
  kFrameOutputEnd,  // index, stream: the copy's end of it is closed
  kFrameExit,       // index, value: exit status, or with stream 1 the signal that killed it
  kFrameInputTaken, // value: bytes of input handed to copy 0
  kFrameDone,       // every copy and everything they started is gone
};

struct frame_header {
  uint32_t length; // of the payload
  uint8_t type;
  uint8_t stream;
  uint16_t reserved;
  int32_t index;
  int32_t value;
};

constexpr uint32_t kMaxFramePayload = 1u << 20;
// Bytes of input in flight towards copy 0 before the launcher waits.
constexpr size_t kInputWindow = 1u << 20;

struct agent_job {
  std::string cwd;
  int total = 0;                // copies in the whole run
  int first = 0;                // index of this host's first copy
  int count = 0;                // copies on this host
  uint64_t ignored_signals = 0; // bit S-1: the launcher was started with S ignored
  std::vector<std::string> argv;
  std::vector<std::string> env; // NAME=VALUE set on top of the agent's own
};

std::string encode_job(const agent_job &job);
bool decode_job(std::string_view payload, agent_job *job);

// Appends one frame to `out`.
void append_frame(std::string &out, uint8_t type, int32_t index, int32_t value,
                  std::string_view payload = {}, uint8_t stream = 0);

// Takes whole frames from the front of `in`; returns false when the stream
// is corrupt.
struct frame {
  frame_header header;
  std::string payload;
};
bool take_frames(std::string &in, std::vector<frame> *frames);
