/*
 * Tells from the state letter in a /proc stat file whether a task is still running, and finds a
 * thread under task/ that still runs when the main one does not. running_thread_dir calls
 * task_running on the main thread first and then on each candidate thread.
 */
#include "task_state.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

// The state letter of /proc/.../stat follows the last ')' (the command name
// before it may hold anything, parentheses included).
bool task_running(const char *task_dir) {
  char path[4097];
  if (snprintf(path, sizeof path, "%sstat", task_dir) >= static_cast<int>(sizeof path))
    return false;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  const char *close_paren = strrchr(buf, ')');
  if (!close_paren || close_paren[1] != ' ') return false;
  char state = close_paren[2];
  // The zombie and dead states Z, X and x count as exited, as does a missing letter.
  return state != '\0' && state != 'Z' && state != 'X' && state != 'x';
}

bool running_thread_dir(const char *proc_dir, char *out, size_t size) {
  if (task_running(proc_dir)) return false;
  char tasks[4097];
  if (snprintf(tasks, sizeof tasks, "%stask/", proc_dir) >= static_cast<int>(sizeof tasks))
    return false;
  DIR *dir = opendir(tasks);
  if (!dir) return false;
  bool found = false;
  while (const dirent *ent = readdir(dir)) {
    // Thread ids start with a digit; this skips "." and "..".
    if (ent->d_name[0] < '0' || ent->d_name[0] > '9') continue;
    int len = snprintf(out, size, "%s%s/", tasks, ent->d_name);
    if (len >= 0 && static_cast<size_t>(len) < size && task_running(out)) {
      found = true;
      break;
    }
  }
  closedir(dir);
  return found;
}
