// Feel baking: a track's swing and humanize are stored as settings and only
// applied when notes leave the project (playback schedule, MIDI export,
// render). Deterministic, so those three agree and repeat run to run.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "internal/project/model.h"

namespace marbulon::midi {

// The notes with swing and humanize applied, sorted by tick then pitch; the
// input is not changed. unit is the swing grid in ticks (480 when <= 0).
// With swing and humanize both 0 the copy keeps the given order.
std::vector<project::Note> BakeFeel(const std::vector<project::Note>& notes, int64_t unit,
                                    uint64_t seed, double swing, double humanize);

// The humanize seed of a track: 64-bit FNV-1a of its id's bytes.
uint64_t seedFor(std::string_view trackID);

}  // namespace marbulon::midi
