// What /proc says about the threads of a process: whether one is still
// running, and which thread's view of the shared descriptor table to read
// once the main thread has ended.
#pragma once

#include <stddef.h>

// Whether the task whose /proc directory is `task_dir` (ending in "/") exists
// and has not exited; an exited task shows no descriptors.
bool task_running(const char *task_dir);

// For a process directory `proc_dir` (ending in "/") whose main thread has
// exited while other threads run on, writes the directory of the first
// running thread ("<proc_dir>task/<tid>/") to `out`. Returns false when the
// main thread runs, no other thread does, or the path does not fit.
bool running_thread_dir(const char *proc_dir, char *out, size_t size);
