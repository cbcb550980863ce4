// Looking at a traced process's descriptors from outside, without touching
// the process: what kind of file, where its position stands, and the bytes
// of a regular file read back.
#pragma once

#include <stdint.h>
#include <sys/types.h>

// A descriptor of our own for reading the regular file or block device
// behind descriptor fd of pid, or -1. Reading it at an offset leaves the
// process's position alone.
int open_tracee_file(pid_t pid, int fd);
// The position of descriptor fd of pid, or -1 when unknown.
int64_t tracee_fd_position(pid_t pid, int fd);
// The access mode (O_RDONLY, O_WRONLY or O_RDWR) of descriptor fd of pid, or
// -1 when unknown.
int tracee_fd_mode(pid_t pid, int fd);
