// The processes descended from this one, read from /proc. The launcher is
// the child subreaper of its run, so whatever a copy leaves behind stays
// below it, in a new session or not.
#pragma once

#include <sys/types.h>

#include <vector>

// This process's children now.
std::vector<pid_t> current_children();

// Every live (not yet exited) process below this one, except those in
// `left_out` and what lies below them.
std::vector<pid_t> live_descendants(const std::vector<pid_t> &left_out);

// False only when this process surely has no child, live or exited.
bool may_have_children();
