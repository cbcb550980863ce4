#include "options.h"

#include "banner.h"
#include "i18n.h"
#include "targets.h"

#include <errno.h>
#include <getopt.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string_view>

namespace {

const char *const kUsage =
    tr_noop("Usage: iotap [-8] [-n] [-c] [-d] [-V] [-h] <pid> [<fd> ..]\n"
            "    -8, --eight-bit-clean        output 8 bit clean streams.\n"
            "    -n, --no-headers             don't display read/write from fd headers.\n"
            "    -c, --follow                 peek at any new child processes too.\n"
            "    -t, --tgid                   peek at all threads where tgid equals <pid>.\n"
            "    -d, --duplicates-removed     remove duplicate read/writes from the output.\n"
            "    -V, --version                prints version info.\n"
            "    -h, --help                   prints this help.\n"
            "\n"
            "  Press CTRL-C to end output.\n");

// Long options without a short letter take values beyond any character.
enum { kStopFree = 256 };

const struct option kLongOptions[] = {
    {"eight-bit-clean", no_argument, nullptr, '8'},
    {"no-headers", no_argument, nullptr, 'n'},
    {"follow", no_argument, nullptr, 'c'},
    {"tgid", no_argument, nullptr, 't'},
    {"duplicates-removed", no_argument, nullptr, 'd'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {"stop-free", no_argument, nullptr, kStopFree},
    {nullptr, 0, nullptr, 0},
};

[[noreturn]] void usage(int status) {
  fputs(tr(kUsage), stderr);
  exit(status);
}

[[noreturn]] void version() {
  // Three pieces, each translated and written on its own. The title is
  // iotap's own msgid, so translators see the program name in it.
  static_assert(std::string_view(kBannerTitle) == "%s (Corvex) %s\n");
  fprintf(stderr, tr("iotap (Corvex) %s\n"), kVersion);
  fputs(tr(kBannerCopyright), stderr);
  fputs(tr(kBannerWarranty), stderr);
  exit(1);
}

// A decimal number within the range of an int, and nothing else; anything
// else is a usage error, before anything is attached.
int to_id(const char *text) {
  const char *digits = text + (*text == '-' || *text == '+');
  if (*digits < '0' || *digits > '9') usage(1);
  char *end;
  errno = 0;
  long v = strtol(text, &end, 10);
  if (*end != '\0' || errno == ERANGE || v < INT_MIN || v > INT_MAX) usage(1);
  return static_cast<int>(v);
}

} // namespace

Options parse_options(int argc, char **argv) {
  if (argc < 2) usage(1);
  Options o;
  for (;;) {
    int c = getopt_long(argc, argv, "8nctdhV", kLongOptions, nullptr);
    if (c == -1) break;
    switch (c) {
    case '8':
      o.eight_bit_clean = 1;
      break;
    case 'n':
      o.no_headers = 1;
      break;
    case 'c':
      o.follow = o.follow_clone = 1;
      break;
    case 't':
      o.tgid = o.follow_clone = 1;
      break;
    case 'd':
      o.remove_duplicates = 1;
      break;
    case kStopFree:
      o.stop_free = 1;
      break;
    case 'V':
      version();
    default:
      usage(1); // -h, or getopt_long has already named the bad option
    }
  }
  if (optind >= argc) usage(255);
  o.pid = to_id(argv[optind++]);
  if (optind < argc) {
    int n = argc - optind;
    int *list = static_cast<int *>(malloc(sizeof(int) * n));
    if (!list) {
      perror("fd_list malloc");
      exit(1);
    }
    for (int i = 0; i < n; ++i)
      list[i] = to_id(argv[optind + i]);
    fd_list = list;
    num_fds = n;
  }
  return o;
}
