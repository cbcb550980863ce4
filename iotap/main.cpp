// iotap: shows the bytes a running process reads and writes.
#include "capture.h"
#include "i18n.h"
#include "options.h"
#include "stopfree_capture.h"
#include "targets.h"

#include <signal.h>
#include <stdio.h>

int main(int argc, char **argv) {
  setlocale(LC_ALL, "");
  bindtextdomain(kTextDomain, kLocaleDir);
  textdomain(kTextDomain);

  Options opt = parse_options(argc, argv);
  if (opt.stop_free) stop_free_main(opt);
  // In place before the first attachment, so that no attached target escapes
  // the release.
  install_ending_handlers();
  int options = trace_options(opt.follow, opt.follow_clone);
  attach_pid(opt.pid, options);
  if (opt.tgid) attach_threads(opt.pid, options);
  if (num_attached == 0) return 1;
  // Each target is restarted by the loop at the stop our interrupt causes.
  capture_loop(opt);
}
