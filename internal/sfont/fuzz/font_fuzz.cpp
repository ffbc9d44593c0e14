// libFuzzer target for the SoundFont parser over memory: any input either
// fails or gives zones that keep their invariants.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/sfont/font.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto f = marbulon::sfont::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!f) return 0;
  for (const auto& p : f->Presets)
    for (const auto& z : p.Zones) {
      if (z.Sample < 0 || static_cast<size_t>(z.Sample) >= f->Samples.size()) abort();
      if (z.KeyLo > z.KeyHi || z.VelLo > z.VelHi) abort();  // range bytes may reach 255
      const auto& s = f->Samples[z.Sample];
      if (!s.Ogg && (z.Start < 0 || z.Start > z.End || z.End > s.Frames || z.LoopStart < 0 || z.LoopEnd > s.Frames))
        abort();
      if (z.Loop != 0 && z.LoopEnd - z.LoopStart < 2) abort();
    }
  return 0;
}
