/*
 * Parses the front end's command line: options run up to the first word that is not an option, or
 * up to "--", and the word after them is the program, whose index goes into app_index. A copy
 * count comes from -n, --np or their attached forms and is checked by parse_copies. Host options
 * go to the host_list functions, begun before the loop and settled by settle_hosts once the
 * program is known. On any fault the caller's options are left untouched and false is returned.
 */
#include "command_line.h"

#include <stdio.h>
#include <string.h>

#include <string_view>

#include "host_list.h"

namespace {

// Falls back to kestlaunch when argv[0] is missing or empty; otherwise it is the text after the
// last slash.
const char *program_name(int argc, char **argv) {
  if (argc < 1 || argv[0] == nullptr || argv[0][0] == '\0') return "kestlaunch";
  const char *slash = strrchr(argv[0], '/');
  return slash != nullptr ? slash + 1 : argv[0];
}

} // namespace

bool parse_copies(std::string_view text, int *copies) {
  if (text.empty()) return false;
  // Leading zeros go first, so "0007" gives 7, while "000" leaves empty text, which gives 0 and is
  // refused; more than nine digits are refused before the loop, so the int cannot overflow.
  size_t zeros = text.find_first_not_of('0');
  text.remove_prefix(zeros == std::string_view::npos ? text.size() : zeros);
  if (text.size() > 9) return false;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > kMaxCopies) return false;
  *copies = value;
  return true;
}

bool parse_command_line(int argc, char **argv, kest_cmd_options_t *options, bool report) {
  // Prints one line naming the program, the fault and the offending word, only when report is set;
  // it always returns false, so callers can return its result.
  auto fail = [&](const char *what, std::string_view arg) {
    if (report)
      fprintf(stderr, "%s: %s '%.*s'\n", program_name(argc, argv), what,
              static_cast<int>(arg.size()), arg.data());
    return false;
  };
  kest_cmd_options_t parsed = {};
  parsed.num_procs = 1;
  bool copies_given = false;
  begin_host_options();
  int i = 1;
  for (; i < argc && argv[i] != nullptr; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    // A lone "-" or any word without a leading dash ends the options and is taken as the program.
    if (arg.size() < 2 || arg[0] != '-') break; // the program
    std::string_view value;
    bool has_value = false;
    if (arg == "-n" || arg == "--np") {
      if (i + 1 >= argc || argv[i + 1] == nullptr) return fail("missing number after", arg);
      value = argv[++i];
      has_value = true;
    } else if (arg.starts_with("--np=")) {
      value = arg.substr(5);
      has_value = true;
    } else if (arg.starts_with("-n")) {
      value = arg.substr(2);
      has_value = true;
    } else if (arg == "--debug") {
      parsed.debug = true;
    } else if (arg == "--halt") {
      parsed.halt_requested = true;
    } else if (is_host_option(arg)) {
      if (!parse_host_option(argc, argv, &i, report)) return false;
    } else {
      return fail("unknown option", arg);
    }
    if (has_value && !parse_copies(value, &parsed.num_procs))
      return fail("number of copies must be a whole number from 1 to 4096, not", value);
    // Several counts may be given and the last one wins; copies_given tells settle_hosts whether
    // the count of 1 was chosen or only defaulted.
    copies_given = copies_given || has_value;
  }
  bool has_program = i < argc && argv[i] != nullptr;
  if (parsed.halt_requested && has_program) return fail("--halt takes no program, got", argv[i]);
  if (!parsed.halt_requested && !has_program) {
    if (report) fprintf(stderr, "%s: no program to run\n", program_name(argc, argv));
    return false;
  }
  // A --halt run has no program, so app_index stays 0.
  parsed.app_index = has_program ? i : 0;
  if (!settle_hosts(&parsed, copies_given, report)) return false;
  *options = parsed;
  return true;
}
