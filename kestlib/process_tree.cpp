/*
 * Finds this process's children and descendants by reading /proc. all_processes reads each numeric
 * /proc entry's stat file, through read_entry, into a pid, a parent and whether it has exited.
 * current_children filters that list by parent. live_descendants maps parents to children and
 * walks the map depth first from this process. current_children_exact reads the per-thread
 * children lists instead, falling back to the scan when none can be opened. Each call takes a
 * fresh snapshot, so processes may appear or vanish between reads.
 */
#include "process_tree.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <unordered_map>

namespace {

struct process_entry {
  pid_t pid;
  pid_t parent;
  bool exited; // a zombie, or on its way out
};

// Reads the state and parent from "/proc/PID/stat"; the command name in
// parentheses may hold anything, so the fields are found after its last ')'.
bool read_entry(pid_t pid, process_entry *entry) {
  char path[32], text[512];
  snprintf(path, sizeof path, "/proc/%d/stat", pid);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return false;
  text[n] = '\0';
  // The last ')' is used because the name itself may hold one, as in "a) b".
  const char *close_paren = strrchr(text, ')');
  if (close_paren == nullptr) return false;
  char state = '\0';
  int parent = 0;
  if (sscanf(close_paren + 1, " %c %d", &state, &parent) != 2) return false;
  *entry = {pid, parent, state == 'Z' || state == 'X' || state == 'x'};
  return true;
}

std::vector<process_entry> all_processes() {
  std::vector<process_entry> entries;
  DIR *proc = opendir("/proc");
  if (proc == nullptr) return entries;
  while (dirent *d = readdir(proc)) {
    char *end;
    long pid = strtol(d->d_name, &end, 10);
    process_entry entry;
    // Entries such as "self" fail the end check. A process that exits before its stat file is
    // opened is skipped.
    if (*end == '\0' && pid > 0 && read_entry(static_cast<pid_t>(pid), &entry))
      entries.push_back(entry);
  }
  closedir(proc);
  return entries;
}

} // namespace

std::vector<pid_t> current_children() {
  std::vector<pid_t> children;
  pid_t self = getpid();
  for (const process_entry &entry : all_processes())
    if (entry.parent == self) children.push_back(entry.pid);
  return children;
}

std::vector<pid_t> current_children_exact() {
  std::vector<pid_t> children;
  DIR *tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return current_children();
  bool listed = false;
  while (dirent *d = readdir(tasks)) {
    if (d->d_name[0] == '.') continue;
    std::string path = std::string("/proc/self/task/") + d->d_name + "/children";
    FILE *list = fopen(path.c_str(), "re");
    if (list == nullptr) continue;
    listed = true;
    for (int pid; fscanf(list, "%d", &pid) == 1;)
      children.push_back(pid);
    fclose(list);
  }
  closedir(tasks);
  // The scan is used only when no task's list opened. Otherwise the union is returned, even if
  // empty, since each thread lists the children it forked.
  return listed ? children : current_children();
}

std::vector<pid_t> live_descendants(const std::vector<pid_t> &left_out) {
  std::unordered_multimap<pid_t, const process_entry *> below;
  std::vector<process_entry> entries = all_processes();
  for (const process_entry &entry : entries)
    below.emplace(entry.parent, &entry);
  std::vector<pid_t> found;
  std::vector<pid_t> parents = {getpid()};
  while (!parents.empty()) {
    pid_t parent = parents.back();
    parents.pop_back();
    auto [first, last] = below.equal_range(parent);
    for (auto it = first; it != last; ++it) {
      const process_entry &entry = *it->second;
      // A left-out pid is never pushed as a parent, so nothing below it is visited.
      if (std::find(left_out.begin(), left_out.end(), entry.pid) != left_out.end()) continue;
      // An exited entry is not reported, but its children are still walked.
      if (!entry.exited) found.push_back(entry.pid);
      parents.push_back(entry.pid);
    }
  }
  return found;
}

bool may_have_children() {
  siginfo_t info;
  // WNOWAIT leaves any exited child unreaped. ECHILD alone means no child; any other failure
  // counts as "maybe".
  return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 || errno != ECHILD;
}
