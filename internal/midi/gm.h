// General MIDI names: the table of the 128 melodic program names.
#pragma once

#include <cstdint>
#include <string_view>

namespace marbulon::midi {

// The General MIDI program name of 0..127 ("Acoustic Grand Piano" first),
// "Unknown" for any other number.
std::string_view ProgramName(int64_t program);

}  // namespace marbulon::midi
