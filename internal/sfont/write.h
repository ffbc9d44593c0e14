// SoundFont 2 files made from a handful of recorded samples: one preset at
// 0:0 over one instrument whose zones split the keyboard between the
// samples' roots.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace marbulon::sfont {

struct SampleIn {
  std::string Name;
  int64_t Rate = 0;
  int64_t Root = 60;   // MIDI key of the recorded pitch
  double Cents = 0;    // how far the recording lies above its root
  std::vector<float> Samples;  // mono, nominally ±1
};

// Takes the whole file in one call.
using Sink = std::function<base::Status(std::string_view bytes)>;

// Writes the file; "no samples" for an empty list, the sink's error as it
// is. Sample data past what 32-bit chunk sizes can hold is refused.
base::Status Build(const Sink& sink, std::string_view name, std::vector<SampleIn> samples);

// Text cut to at most n bytes without splitting a UTF-8 character.
std::string CutUTF8(std::string_view s, size_t n);

}  // namespace marbulon::sfont
