/*
 * Picks the subcommand from the first command word and turns its status into an exit code, with
 * the option and number parsing that commands need. The flag helpers scan the words for the first
 * match and fall back to a default, and numeric values pass through a strict decimal parser. The
 * saturating conversions then make integers of such values without an out-of-range cast.
 */
#include "engine/src/native/cli.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "engine/src/native/serve.h"
#include "engine/src/plugins/discovery.h"
#include "engine/src/plugins/plugin_table.h"
#include "engine/src/probe/tools.h"

namespace marbulon::engine::native {

namespace {
// Only the first argument is folded to lower case, so the second must already be lower case.
bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? char(a[i] + 32) : a[i];
    if (x != b[i]) return false;
  }
  return true;
}
bool digit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

// Checks the whole text against the grammar by hand and only then calls strtod, which by itself
// would also accept leading spaces, hex and trailing text. On failure out is left untouched.
bool parse_decimal(std::string_view t, double& out) {
  size_t i = 0;
  bool neg = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
    neg = t[i] == '-';
    i++;
  }
  std::string_view rest = t.substr(i);
  if (ieq(rest, "inf") || ieq(rest, "infinity")) {
    out = neg ? -INFINITY : INFINITY;
    return true;
  }
  if (ieq(rest, "nan")) {
    out = NAN;
    return true;
  }
  size_t j = i, int_digits = 0, frac_digits = 0;
  while (j < t.size() && digit(t[j])) j++, int_digits++;
  if (j < t.size() && t[j] == '.') {
    j++;
    while (j < t.size() && digit(t[j])) j++, frac_digits++;
  }
  // One digit on either side of the point is enough: "5." and ".5" pass, "." and "+" do not.
  if (int_digits + frac_digits == 0) return false;
  if (j < t.size() && (t[j] == 'e' || t[j] == 'E')) {
    size_t k = j + 1;
    if (k < t.size() && (t[k] == '+' || t[k] == '-')) k++;
    size_t exp_digits = 0;
    while (k < t.size() && digit(t[k])) k++, exp_digits++;
    if (exp_digits == 0) return false;
    j = k;
  }
  if (j != t.size()) return false;
  // A string_view need not end in a null character, which strtod relies on.
  std::string copy(t);
  out = std::strtod(copy.c_str(), nullptr);
  return true;
}

double flag_value(const Words& words, std::string_view option, double def) {
  for (size_t i = 0; i < words.size(); i++) {
    if (words[i] != option) continue;
    if (i + 1 >= words.size()) return def;
    double v;
    // The next word is taken even if it is an option itself: in "--seconds --silent" it fails to
    // parse and gives the default.
    return parse_decimal(words[i + 1], v) ? v : def;
  }
  return def;
}

std::string flag_text(const Words& words, std::string_view option, std::string def) {
  for (size_t i = 0; i < words.size(); i++) {
    if (words[i] != option) continue;
    return i + 1 < words.size() ? words[i + 1] : def;
  }
  return def;
}

bool has_word(const Words& words, std::string_view word) {
  for (auto& w : words)
    if (w == word) return true;
  return false;
}

uint64_t to_count(double v) {
  // Written as a negation so that NaN, which fails every comparison, also gives 0.
  if (!(v > 0)) return 0;
  // The bound is 2 to the 64th. Converting a double that large to uint64_t is undefined behaviour,
  // so it must be caught before the cast.
  if (v >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return uint64_t(v);
}

uint32_t to_u32(double v) {
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return 4294967295u;
  return uint32_t(v);
}

base::Status vst3_command(const Words& words) {
  std::string op = words.size() > 1 ? words[1] : "";
  bool has_arg = words.size() > 2;
  // Without an argument the error is the usage of this operation; with one it is the platform
  // message.
  if (op == "scan") return base::Fail(has_arg ? kVst3MacOnly : "vst3 scan BUNDLE");
  if (op == "probe") return base::Fail(has_arg ? kVst3MacOnly : "vst3 probe BUNDLE [CLASS_ID]");
  if (op == "wheel") return base::Fail(has_arg ? kVst3MacOnly : "vst3 wheel BUNDLE CLASS_ID [STATE_FILE]");
  if (op == "list") {
    // No bundle loads on this build: each one found is listed as failed.
    for (const auto& b : list_bundles({})) std::printf("(failed) %s: %s\n", b.c_str(), kVst3MacOnly);
    return {};
  }
  return base::Fail(kVst3Usage);
}

int run_entry(const Words& words) {
  std::string first = words.empty() ? "" : words[0];
  base::Status st;
  if (first == "vst3") st = vst3_command(words);
  else if (first == "serve") st = serve_command(words);
  else if (first == "render") st = probe::render_command(words);
  else if (first == "devices") st = probe::devices_command(words);
  else if (first == "bench") st = probe::bench_command(words);
  else if (first == "play") st = probe::play_command(words);
  else if (first == "midi-send") st = base::Fail("virtual MIDI ports need macOS or Linux");
  else st = base::Fail(kUsage);
  if (st) return 0;
  // Flushes buffered output first, so that it comes before the error line when both streams share
  // a destination.
  std::fflush(stdout);
  std::fprintf(stderr, "marbulon-engine: %s\n", st.error().message().c_str());
  return 1;
}

}  // namespace marbulon::engine::native
