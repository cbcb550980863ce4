#include "run_cgroup.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace {

// Where the cgroup v2 hierarchy is mounted, from /proc/self/mountinfo: the
// mount point is the fifth field, the type follows the " - " separator.
std::string cgroup2_mount() {
  std::ifstream info("/proc/self/mountinfo");
  for (std::string line; std::getline(info, line);) {
    size_t dash = line.find(" - ");
    if (dash == std::string::npos || line.compare(dash + 3, 8, "cgroup2 ") != 0) continue;
    std::istringstream fields(line.substr(0, dash));
    std::string id, parent, device, root, mount_point;
    if (fields >> id >> parent >> device >> root >> mount_point && root == "/") return mount_point;
  }
  return {};
}

// This process's group in the v2 hierarchy ("0::/PATH").
std::string own_cgroup() {
  std::ifstream groups("/proc/self/cgroup");
  for (std::string line; std::getline(groups, line);)
    if (line.starts_with("0::/")) return line.substr(3);
  return {};
}

bool write_file(const std::string &path, const char *text) {
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n = write(fd, text, strlen(text));
  close(fd);
  return n == static_cast<ssize_t>(strlen(text));
}

} // namespace

bool make_run_cgroup(run_cgroup &group) {
  std::string mount = cgroup2_mount(), own = own_cgroup();
  if (mount.empty() || own.empty()) return false;
  std::string parent = mount + (own == "/" ? "" : own);
  std::string path = parent + "/kestlaunch-" + std::to_string(getpid());
  if (mkdir(path.c_str(), 0755) != 0) return false;
  // cgroup.kill came with Linux 5.14; without it the group cannot end the run.
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || access((path + "/cgroup.kill").c_str(), W_OK) != 0) {
    if (fd >= 0) close(fd);
    rmdir(path.c_str());
    return false;
  }
  group.path = path;
  group.fd = fd;
  return true;
}

std::vector<pid_t> cgroup_members(const run_cgroup &group) {
  std::vector<pid_t> members;
  if (group.path.empty()) return members;
  std::ifstream procs(group.path + "/cgroup.procs");
  for (pid_t pid; procs >> pid;)
    members.push_back(pid);
  return members;
}

bool cgroup_populated(const run_cgroup &group) {
  if (group.path.empty()) return false;
  std::ifstream events(group.path + "/cgroup.events");
  for (std::string key, value; events >> key >> value;)
    if (key == "populated") return value != "0";
  return !cgroup_members(group).empty();
}

void cgroup_kill_all(const run_cgroup &group) {
  if (!group.path.empty()) write_file(group.path + "/cgroup.kill", "1");
}

void remove_run_cgroup(run_cgroup &group) {
  if (group.fd >= 0) close(group.fd);
  // The last member may still be on its way out: a few tries.
  for (int i = 0; !group.path.empty() && i < 1000; ++i) {
    if (rmdir(group.path.c_str()) == 0 || errno != EBUSY) break;
    usleep(1000);
  }
  group = run_cgroup{};
}
