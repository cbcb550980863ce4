// Running iotap against real traced processes: the target is a forked child
// that waits until it sees itself traced before doing its I/O, so nothing it
// does is missed and nothing before it is captured.
#pragma once

#include <functional>
#include <string>
#include <vector>

// Descriptors the targets use for the traffic under test; high numbers keep
// them clear of whatever the process opens on its own.
inline constexpr int kOutFd = 100; // /dev/null, written
inline constexpr int kInFd = 101;  // a file, read
inline constexpr int kAuxFd = 102;
inline constexpr int kOtherFd = 103; // never in an fd list

extern const char *g_iotap;
extern const char *g_locale; // LC_ALL of the iotap runs, "C" by default
extern int g_failures;
extern long g_address_space; // RLIMIT_AS of the iotap runs, 0 for none
extern int g_iotap_uid;      // user id iotap runs as, -1 for ours

void check(bool ok, const char *what, int line);
void check_eq(const std::string &got, const std::string &want, const char *what, int line);
#define CHECK(c) check((c), #c, __LINE__)
#define CHECK_EQ(got, want) check_eq((got), (want), #got, __LINE__)

// Target side. Waits (bounded) until TracerPid in status_path is non-zero
// (or, with traced false, zero); for its own status, also until the tracer
// has handled a stop of the calling thread.
void wait_traced(const char *status_path = "/proc/thread-self/status", bool traced = true);
// The number after name in a /proc status file, or -1.
long status_field(const char *status_path, const char *name, int base);
// The state letter of a /proc stat file ('R', 'S', 'T', 't', ...), or 0.
char state_of(const std::string &stat_path);
// An anonymous file holding data, positioned at its start.
int file_with(const std::string &data);
void put(int fd, const std::string &data);
std::string get(int fd, size_t len);

struct Outcome {
  std::string out, err;
  int iotap_status = -1;  // raw wait status
  int target_status = -1; // raw wait status
  int target_pid = 0;
};

// Runs iotap with args, the target's pid and fds against a forked child
// running scenario (kOutFd already open on /dev/null); stops iotap with SIGINT
// once the target has ended. iotap starts once the target has min_threads
// threads. Unless quiet is false, iotap must write nothing to stderr.
Outcome trace(const std::vector<std::string> &args, const std::vector<int> &fds,
              const std::function<void()> &scenario, int min_threads = 1, bool quiet = true);

// Starts iotap with args (output to memory files); returns its pid.
int start_iotap(const std::vector<std::string> &args, int out_fd, int err_fd);
std::string contents(int fd);
// waitpid with a deadline; kills the process when it is exceeded.
int wait_for(int pid, double seconds);
bool died_by_sigint(int status);
int exit_code(int status);
// CPU ticks a process has used so far.
long cpu_ticks(int pid);
// Polls cond every millisecond for up to seconds; returns its last value.
bool eventually(const std::function<bool()> &cond, double seconds = 20);
// Whether every thread of pid shows TracerPid 0.
bool untraced(int pid);

// Test groups kept in ending_check.cpp.
void test_stops();
void test_endings();
// Test groups kept in calls_check.cpp.
void test_calls();
void test_slow_output();
void test_unreadable();
