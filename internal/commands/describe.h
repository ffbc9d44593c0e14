// The one-sentence English description of a logged change that the history
// list shows ("Moved a Bass clip to bar 9"). It reads only the entry (its
// command and its before and after snapshots) and the current project, so
// deleted tracks, clips, sections and devices are still named by what they
// were called when the change happened. Never fails; never changes anything.
#pragma once

#include <string>
#include <string_view>

#include "internal/commands/entry.h"
#include "internal/project/model.h"

namespace marbulon::commands {

// The sentence of the entry. For Undo and Redo entries `target` is the
// logged entry they acted on (null: not in the log). `p` is the current
// project, or null.
std::string Describe(const Entry& e, const Entry* target, const Project* p);

// Formatting pieces the sentences share, exposed for their tests.
// "1 clip", "2 clips", "2 boxs": a plain "s", whatever the noun.
std::string plural(int64_t n, std::string_view noun);
// Rounded to two decimals, always with a sign, then the unit: "+3 dB".
std::string signedValue(std::string_view unit, double v);
// "SetTrackColor" -> "Set track color".
std::string humanize(std::string_view type);
// "volume" and "pan" as they are, else what follows the first colon.
std::string autoLabel(std::string_view target);

}  // namespace marbulon::commands
