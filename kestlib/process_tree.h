// The processes descended from this one, read from /proc. The launcher is
// the child subreaper of its run, so whatever a copy leaves behind stays
// below it, in a new session or not.
#pragma once

#include <sys/types.h>

#include <vector>

// This process's children now, from a scan of /proc.
std::vector<pid_t> current_children();

// The same from the kernel's own lists (/proc/self/task/TID/children), which
// a process that forks and exits cannot slip past: every process below this
// one has its topmost ancestor among them. Falls back to the scan where the
// lists are not offered.
std::vector<pid_t> current_children_exact();

// Every live (not yet exited) process below this one, except those in
// `left_out` and what lies below them.
std::vector<pid_t> live_descendants(const std::vector<pid_t> &left_out);

// False only when this process surely has no child, live or exited.
bool may_have_children();
