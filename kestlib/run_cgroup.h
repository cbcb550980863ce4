// A control group (cgroup v2) of the run's own, where the launcher may make
// one below its own: the copies start inside it, whatever they start stays
// inside, and cgroup.kill ends all of it at once, however fast it forks.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct run_cgroup {
  std::string path; // empty when there is none
  int fd = -1;      // the directory, for clone3's CLONE_INTO_CGROUP
};

// False (and nothing made) where cgroup v2 is not mounted or not writable.
bool make_run_cgroup(run_cgroup &group);
// The processes in it now.
std::vector<pid_t> cgroup_members(const run_cgroup &group);
// True while any process is in it.
bool cgroup_populated(const run_cgroup &group);
// SIGKILL to everything in it, including what is being forked meanwhile.
void cgroup_kill_all(const run_cgroup &group);
// Removes the (empty) group; harmless when there is none.
void remove_run_cgroup(run_cgroup &group);
