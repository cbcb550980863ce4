/*
 * Turns a job into NUL-terminated text fields and back, checking each number's range, and frames
 * messages as a raw fixed header carrying the payload length, then the payload.
 */
#include "agent_stream.h"

#include <stdlib.h>
#include <string.h>

namespace {

// The job travels as NUL-terminated fields.
void put(std::string &out, std::string_view field) {
  out.append(field);
  out.push_back('\0');
}

// Accepts only a whole decimal field within [low, high]; empty text, more than 20 characters,
// trailing text and strtoll overflow all fail.
bool number(std::string_view text, long long low, long long high, long long *value) {
  if (text.empty() || text.size() > 20) return false;
  // strtoll needs a NUL-terminated string, which a string_view need not be.
  std::string copy(text);
  char *end;
  errno = 0;
  *value = strtoll(copy.c_str(), &end, 10);
  return errno == 0 && *end == '\0' && *value >= low && *value <= high;
}

} // namespace

std::string encode_job(const agent_job &job) {
  std::string out;
  put(out, job.cwd);
  // decode_job reads the fields in exactly this order.
  for (long long n : {job.total, job.first, job.count})
    put(out, std::to_string(n));
  put(out, std::to_string(job.ignored_signals));
  put(out, std::to_string(job.argv.size()));
  for (const std::string &arg : job.argv)
    put(out, arg);
  put(out, std::to_string(job.env.size()));
  for (const std::string &var : job.env)
    put(out, var);
  return out;
}

bool decode_job(std::string_view payload, agent_job *job) {
  std::vector<std::string_view> fields;
  // A last field without its NUL rejects the whole payload.
  while (!payload.empty()) {
    size_t nul = payload.find('\0');
    if (nul == std::string_view::npos) return false;
    fields.push_back(payload.substr(0, nul));
    payload.remove_prefix(nul + 1);
  }
  size_t at = 0;
  auto next = [&](std::string_view *field) {
    if (at >= fields.size()) return false;
    *field = fields[at++];
    return true;
  };
  std::string_view field;
  long long total, first, count, mask, args, vars;
  if (!next(&field)) return false;
  job->cwd = field;
  // Each range rests on the one before: with total 8 and first 6, count may be only 1 or 2.
  if (!next(&field) || !number(field, 1, 1 << 20, &total) || !next(&field) ||
      !number(field, 0, total - 1, &first) || !next(&field) ||
      !number(field, 1, total - first, &count) || !next(&field) ||
      !number(field, 0, INT64_MAX, &mask) || !next(&field) || !number(field, 1, 1 << 20, &args))
    return false;
  job->total = static_cast<int>(total);
  job->first = static_cast<int>(first);
  job->count = static_cast<int>(count);
  job->ignored_signals = static_cast<uint64_t>(mask);
  job->argv.clear();
  for (long long i = 0; i < args; ++i) {
    if (!next(&field)) return false;
    job->argv.emplace_back(field);
  }
  if (!next(&field) || !number(field, 0, 1 << 20, &vars)) return false;
  job->env.clear();
  for (long long i = 0; i < vars; ++i) {
    if (!next(&field)) return false;
    job->env.emplace_back(field);
  }
  // Fields left over after the environment make the job invalid.
  return at == fields.size();
}

void append_frame(std::string &out, uint8_t type, int32_t index, int32_t value,
                  std::string_view payload, uint8_t stream) {
  // take_frames copies this header back byte for byte, so both ends need the same layout.
  frame_header header = {static_cast<uint32_t>(payload.size()), type, stream, 0, index, value};
  out.append(reinterpret_cast<const char *>(&header), sizeof header);
  out.append(payload);
}

bool take_frames(std::string &in, std::vector<frame> *frames) {
  size_t at = 0;
  while (in.size() - at >= sizeof(frame_header)) {
    frame f;
    memcpy(&f.header, in.data() + at, sizeof f.header);
    // An oversized length fails the stream before its payload arrives.
    if (f.header.length > kMaxFramePayload) return false;
    // With 10 payload bytes announced and 4 present, the loop stops and those bytes wait in the
    // buffer.
    if (in.size() - at - sizeof f.header < f.header.length) break;
    f.payload.assign(in, at + sizeof f.header, f.header.length);
    at += sizeof f.header + f.header.length;
    frames->push_back(std::move(f));
  }
  in.erase(0, at);
  return true;
}
