/*
 * Turns the host options of a command line into the run's host setup. parse_host_option gathers
 * --host lists, host-file paths, -x exports and the --rsh command into one pending set, which
 * begin_host_options clears. settle_hosts then reads the host files, or the Slurm allocation when
 * no host was named, and merges repeated names by adding their slots. It then fixes the number of
 * copies and places them on the hosts in order. The result stays in a file-level setup that
 * run_host_setup hands out until the next settle replaces it, and the Slurm expanders turn
 * bracketed node ranges and repeated task counts into one entry per node.
 */
#include "host_list.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "command_line.h"

namespace {

// Options gathered by the parse under way.
struct pending_hosts {
  std::vector<run_host> hosts;
  // Host-file paths, read only when the parse is settled, so their hosts come after every --host
  // list.
  std::vector<std::string> files;
  std::vector<std::string> exports;
  // Replaced whole by each --rsh; parse_host_option refuses a value with no word in it.
  std::string rsh = "ssh";
};

// Shared by the parse functions and the readers: read_host_file and read_slurm_allocation add to
// its hosts, which settle_hosts swaps in and out around them.
pending_hosts pending;
// Reset at the start of every settle, so a failed settle leaves an empty setup, that is, a local
// run.
host_setup settled;

// Prints one line on stderr only when `report` is set and returns false either way, so a caller
// can return its result directly; the format consumes `a` then `b` through %s.
bool report_fault(bool report, const char *format, const std::string &a,
                  const std::string &b = "") {
  if (report) {
    fprintf(stderr, "kestlaunch: ");
    fprintf(stderr, format, a.c_str(), b.c_str());
    fputc('\n', stderr);
  }
  return false;
}

// Host names go to ssh and srun as arguments: letters, digits and . _ - @,
// and never a leading '-', which they would take for an option.
bool sound_host_name(std::string_view name) {
  // An empty item, as from a trailing comma in a list, fails here.
  if (name.empty() || name[0] == '-' || name.size() > 255) return false;
  for (char c : name)
    if (!isalnum(static_cast<unsigned char>(c)) && strchr("._-@", c) == nullptr) return false;
  return true;
}

// The same name twice adds up its slots at the first place.
void add_host(std::vector<run_host> &hosts, std::string_view name, int slots) {
  // Example: "a:2,b,a" yields a with 3 slots then b with 1, keeping the order of first appearance.
  for (run_host &host : hosts)
    if (host.name == name) {
      host.slots += slots;
      return;
    }
  run_host host;
  host.name = name;
  host.slots = slots;
  hosts.push_back(host);
}

bool parse_host_list(std::string_view list, bool report) {
  if (list.empty()) return report_fault(report, "empty host list%s", "");
  while (true) {
    size_t comma = list.find(',');
    // Items are NAME or NAME:SLOTS; without a colon the host has one slot.
    std::string_view item = list.substr(0, comma);
    std::string_view name = item;
    int slots = 1;
    size_t colon = item.find(':');
    if (colon != std::string_view::npos) {
      name = item.substr(0, colon);
      if (!parse_copies(item.substr(colon + 1), &slots))
        return report_fault(report, "bad slot count in host '%s'", std::string(item));
    }
    if (!sound_host_name(name))
      return report_fault(report, "bad host name '%s'", std::string(name));
    add_host(pending.hosts, name, slots);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return true;
}

std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  size_t at = 0;
  while (true) {
    // The returned views point into `text`, so they stay valid only as long as its storage does.
    at = text.find_first_not_of(" \t\r", at);
    if (at == std::string_view::npos) break;
    size_t end = text.find_first_of(" \t\r", at);
    words.push_back(text.substr(at, end == std::string_view::npos ? end : end - at));
    if (end == std::string_view::npos) break;
    at = end;
  }
  return words;
}

// One host per line: NAME [slots=N]; '#' starts a comment.
bool read_host_file(const std::string &path, bool report) {
  // The 'e' flag opens the file close-on-exec, so started processes do not inherit it.
  FILE *file = fopen(path.c_str(), "re");
  if (file == nullptr)
    return report_fault(report, "cannot read host file %s: %s", path, strerror(errno));
  char *line = nullptr;
  size_t size = 0;
  ssize_t length;
  int number = 0;
  bool sound = true;
  while (sound && (length = getline(&line, &size, file)) >= 0) {
    ++number;
    std::string_view text(line, static_cast<size_t>(length));
    // Cuts the line at '#' or the newline before splitting, so a blank or comment-only line yields
    // no words and is skipped while still counted in `number`.
    text = text.substr(0, text.find_first_of("#\n"));
    std::vector<std::string_view> words = split_words(text);
    if (words.empty()) continue;
    int slots = 1;
    bool good = sound_host_name(words[0]) && words.size() <= 2;
    if (good && words.size() == 2)
      good = words[1].starts_with("slots=") && parse_copies(words[1].substr(6), &slots);
    if (good) {
      // add_host copies the name into a string, so the views into `line` may lapse at the next
      // getline.
      add_host(pending.hosts, words[0], slots);
      continue;
    }
    std::string where = path + ":" + std::to_string(number);
    report_fault(report, "%s: malformed host line '%s'", where, std::string(text));
    // Reading stops at the first malformed line, reported as PATH:LINE.
    sound = false;
  }
  free(line);
  fclose(file);
  return sound;
}

// The allocation the launcher runs in, when no host is given.
bool read_slurm_allocation(bool report) {
  const char *nodes = getenv("SLURM_JOB_NODELIST");
  if (nodes == nullptr) nodes = getenv("SLURM_NODELIST");
  const char *tasks = getenv("SLURM_TASKS_PER_NODE");
  std::vector<std::string> names;
  std::vector<int> counts;
  // The two lists must pair up one count per node; for example nodes "n[1-2]" with tasks "2(x2)"
  // give n1 and n2 with two slots each.
  if (nodes == nullptr || tasks == nullptr || !expand_slurm_hosts(nodes, &names) ||
      !expand_slurm_counts(tasks, &counts) || names.size() != counts.size())
    return report_fault(report, "cannot read the Slurm allocation (nodes '%s', tasks '%s')",
                        nodes != nullptr ? nodes : "", tasks != nullptr ? tasks : "");
  for (size_t i = 0; i < names.size(); ++i) {
    if (!sound_host_name(names[i]))
      return report_fault(report, "bad host name '%s' in the Slurm allocation", names[i]);
    add_host(pending.hosts, names[i], counts[i]);
  }
  return true;
}

// Digits of a range bound, keeping their width ("07").
bool parse_bound(std::string_view text, long *value) {
  // At most nine digits, so the value stays below one billion and cannot overflow.
  if (text.empty() || text.size() > 9) return false;
  *value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    *value = *value * 10 + (c - '0');
  }
  return true;
}

// Expands one item with any number of bracket groups, in order.
bool expand_item(std::string_view item, std::vector<std::string> *names) {
  size_t open = item.find('[');
  if (open == std::string_view::npos) {
    if (item.find(']') != std::string_view::npos || item.empty()) return false;
    names->emplace_back(item);
    return true;
  }
  // Only the first bracket group is expanded here; `rest` still holds any later groups, which the
  // recursive call expands for each number.
  size_t close = item.find(']', open);
  if (close == std::string_view::npos) return false;
  std::string_view prefix = item.substr(0, open), ranges = item.substr(open + 1, close - open - 1);
  std::string_view rest = item.substr(close + 1);
  while (true) {
    size_t comma = ranges.find(',');
    std::string_view range = ranges.substr(0, comma);
    size_t dash = range.find('-');
    std::string_view low_text = range.substr(0, dash);
    std::string_view high_text = dash == std::string_view::npos ? low_text : range.substr(dash + 1);
    long low, high;
    // A range may be a single number; its span is capped at kMaxCopies before any name is made.
    if (!parse_bound(low_text, &low) || !parse_bound(high_text, &high) || high < low ||
        high - low > kMaxCopies)
      return false;
    for (long n = low; n <= high; ++n) {
      std::string digits = std::to_string(n);
      // Pads to the width of the low bound: "07-10" gives 07, 08, 09, 10, while "7-10" gives 7 to
      // 10 unpadded.
      if (digits.size() < low_text.size()) digits.insert(0, low_text.size() - digits.size(), '0');
      std::vector<std::string> tails;
      if (!expand_item(std::string(prefix) + digits + std::string(rest), &tails)) return false;
      names->insert(names->end(), tails.begin(), tails.end());
      // `names` may already hold names from earlier items, so the cap is on the running total.
      if (names->size() > static_cast<size_t>(kMaxCopies)) return false;
    }
    if (comma == std::string_view::npos) break;
    ranges.remove_prefix(comma + 1);
  }
  return true;
}

} // namespace

bool expand_slurm_hosts(std::string_view list, std::vector<std::string> *names) {
  // Commas inside brackets belong to the ranges.
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i <= list.size(); ++i) {
    // A comma past the end flushes the last item through the same path; an empty item, as from
    // ",,", fails in expand_item.
    char c = i < list.size() ? list[i] : ',';
    if (c == '[') ++depth;
    if (c == ']') --depth;
    // Nested brackets or a ']' without its '[' are refused.
    if (depth < 0 || depth > 1) return false;
    if (c == ',' && depth == 0) {
      if (!expand_item(list.substr(start, i - start), names)) return false;
      start = i + 1;
    }
  }
  return depth == 0 && !names->empty();
}

bool expand_slurm_counts(std::string_view list, std::vector<int> *counts) {
  while (true) {
    size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    int count, repeat = 1;
    size_t paren = item.find("(x");
    if (paren != std::string_view::npos) {
      // "3(x2)" must end in ')'; the text between "(x" and ')' is the repeat, and the item then
      // keeps only its count, so 3 is appended twice.
      if (!item.ends_with(")") ||
          !parse_copies(item.substr(paren + 2, item.size() - paren - 3), &repeat))
        return false;
      item = item.substr(0, paren);
    }
    if (!parse_copies(item, &count)) return false;
    counts->insert(counts->end(), static_cast<size_t>(repeat), count);
    // The cap is on the total across all items.
    if (counts->size() > static_cast<size_t>(kMaxCopies)) return false;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return true;
}

void begin_host_options() {
  pending = pending_hosts{};
}

const host_setup &run_host_setup() {
  return settled;
}

bool is_host_option(std::string_view arg) {
  // Matches a name alone or followed by '=VALUE'; "--hostfile" is not taken for "--host" because
  // its next character is not '='. -x matches only alone.
  for (std::string_view name : {"--host", "--hostfile", "--rsh"})
    if (arg == name ||
        (arg.starts_with(name) && arg.size() > name.size() && arg[name.size()] == '='))
      return true;
  return arg == "-x";
}

bool parse_host_option(int argc, char **argv, int *i, bool report) {
  std::string_view arg = argv[*i], value;
  // The value follows the first '=' of the same argument; otherwise it is the next argument and *i
  // moves onto it.
  size_t equals = arg.find('=');
  if (equals != std::string_view::npos) {
    value = arg.substr(equals + 1);
    arg = arg.substr(0, equals);
  } else {
    if (*i + 1 >= argc || argv[*i + 1] == nullptr)
      return report_fault(report, "missing value after '%s'", std::string(arg));
    value = argv[++*i];
  }
  if (arg == "--host") return parse_host_list(value, report);
  if (arg == "--hostfile") {
    pending.files.emplace_back(value);
    return true;
  }
  if (arg == "--rsh") {
    if (split_words(value).empty()) return report_fault(report, "empty --rsh command%s", "");
    pending.rsh = value;
    return true;
  }
  // -x NAME or NAME=VALUE
  std::string_view name = value.substr(0, value.find('='));
  // The part before any '=' must be an identifier: letters, digits and '_', not starting with a
  // digit.
  bool sound = !name.empty() && !isdigit(static_cast<unsigned char>(name[0]));
  for (char c : name)
    sound = sound && (isalnum(static_cast<unsigned char>(c)) || c == '_');
  if (!sound) return report_fault(report, "bad variable name '%s' after -x", std::string(value));
  pending.exports.emplace_back(value);
  return true;
}

bool settle_hosts(kest_cmd_options_t *options, bool copies_given, bool report) {
  // Moving the gathered options out and clearing `pending` lets the next parse start afresh even
  // when this one fails.
  pending_hosts taken = std::move(pending);
  pending = pending_hosts{};
  // Every parse settles afresh.
  settled = host_setup{};
  for (const std::string &file : taken.files) {
    // read_host_file adds to pending.hosts, so the hosts gathered so far are swapped in for it; a
    // file's names then merge with --host names and earlier files.
    pending.hosts = std::move(taken.hosts);
    bool sound = read_host_file(file, report);
    taken.hosts = std::move(pending.hosts);
    pending.hosts.clear();
    if (!sound) return false;
  }
  host_setup setup;
  // The allocation is read only inside a Slurm job, when no host was named and no halt was asked
  // for.
  if (taken.hosts.empty() && !options->halt_requested && getenv("SLURM_JOB_ID") != nullptr) {
    if (!read_slurm_allocation(report)) {
      pending.hosts.clear();
      return false;
    }
    taken.hosts = std::move(pending.hosts);
    pending.hosts.clear();
    setup.from_slurm = true;
    if (!copies_given) {
      const char *tasks = getenv("SLURM_NTASKS");
      // Without -n, SLURM_NTASKS gives the number of copies; when it is absent or unreadable the
      // number becomes 0, to be replaced by the slot total below.
      if (tasks == nullptr || !parse_copies(tasks, &options->num_procs)) options->num_procs = 0;
    }
  }
  setup.hosts = std::move(taken.hosts);
  setup.exports = std::move(taken.exports);
  setup.rsh = std::move(taken.rsh);
  if (!setup.hosts.empty()) {
    int slots = 0;
    for (const run_host &host : setup.hosts)
      slots += host.slots;
    // Without -n, a non-Slurm run takes the slot total, and a Slurm run does so only when
    // SLURM_NTASKS left 0.
    if (!copies_given && options->num_procs == 0) options->num_procs = slots;
    if (!copies_given && !setup.from_slurm) options->num_procs = slots;
    if (options->num_procs > kMaxCopies)
      return report_fault(report, "the hosts have %s slots, more copies than can run",
                          std::to_string(slots));
    if (options->num_procs > slots)
      return report_fault(report, "%s copies asked for, but the hosts have only %s slots",
                          std::to_string(options->num_procs), std::to_string(slots));
    // Copies fill the hosts in order. Example: a with 2 slots, b with 3 and 4 copies: a gets
    // copies 0-1, b gets 2-3 with one slot spare; a later host can get none.
    int next = 0;
    for (run_host &host : setup.hosts) {
      host.first = next;
      host.copies = std::min(host.slots, options->num_procs - next);
      next += host.copies;
    }
  }
  settled = std::move(setup);
  return true;
}
