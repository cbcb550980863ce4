// iotap: shows the bytes a running process reads and writes.
#include "capture.h"
#include "i18n.h"
#include "options.h"
#include "targets.h"

#include <signal.h>
#include <stdio.h>

int main(int argc, char **argv) {
  setlocale(LC_ALL, "");
  bindtextdomain(kTextDomain, kLocaleDir);
  textdomain(kTextDomain);

  Options opt = parse_options(argc, argv);
  // In place before the first attachment: ended by the default action, we
  // would leave the SIGSTOP of every attachment whose stop has not come yet
  // queued, and those targets stopped for good.
  signal(SIGINT, on_sigint);
  attach_pid(opt.pid);
  if (opt.tgid) attach_threads(opt.pid);
  if (num_attached == 0) return 1;
  // Targets are not restarted here: each is restarted by the loop at the stop
  // its attachment causes, once its tracing options are set.
  capture_loop(opt);
}
