// marbulon-engine's command line: the first word picks the subcommand, a
// failure becomes one "marbulon-engine: " line on standard error and exit
// status 1. Option words are exact; only their first occurrence counts; a
// numeric value that does not parse falls back to its default.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace marbulon::engine::native {

using Words = std::vector<std::string>;

inline constexpr const char* kUsage =
    "usage: marbulon-engine devices | render MESSAGES.jsonl [--seconds N] | bench [--seconds N] [--block N] "
    "[--wasm PATH] | play [--seconds N] [--buffer N] [--chains N] [--silent]";
inline constexpr const char* kVst3Usage =
    "usage: marbulon-engine vst3 list | probe BUNDLE [CLASS_ID] | wheel BUNDLE CLASS_ID [STATE_FILE]";

// A decimal float: sign, digits, fraction, exponent, or inf/infinity/nan in
// any case. Nothing else (no hex, no spaces).
bool parse_decimal(std::string_view text, double& out);
// The value after the first `option` word, or `def` when it is absent, last
// or unreadable.
double flag_value(const Words& words, std::string_view option, double def);
// The first `option` word's successor taken as text, or def.
std::string flag_text(const Words& words, std::string_view option, std::string def);
bool has_word(const Words& words, std::string_view word);
// Saturating conversions: negative and NaN give 0, fractions are cut off.
uint64_t to_count(double v);
uint32_t to_u32(double v);

// Runs the subcommand named by words[0]; returns the exit status.
int run_entry(const Words& words);

// The vst3 subcommand (bundles never load on this build).
base::Status vst3_command(const Words& words);

}  // namespace marbulon::engine::native
