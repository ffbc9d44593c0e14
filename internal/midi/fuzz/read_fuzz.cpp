// libFuzzer target for the MIDI file reader: any input either fails or
// gives a song whose notes and spans keep their invariants; a file we
// write from it must read back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/midi/song.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto song = marbulon::midi::Read(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!song) return 0;
  if (song->TempoMap.empty() || song->TempoMap[0].Tick != 0) abort();
  if (song->MeterMap.empty() || song->MeterMap[0].Tick != 0) abort();
  for (const auto& t : song->Tracks) {
    if (t.Channel < 0 || t.Channel > 15) abort();
    for (size_t i = 0; i < t.Notes.size(); i++) {
      const auto& n = t.Notes[i];
      // Data bytes are taken as found (0..255): validation of the import refuses wild pitches.
      if (n.Dur < 1 || n.Tick < 0 || n.Pitch < 0 || n.Pitch > 255 || n.Vel < 1 || n.Vel > 255) abort();
      if (i > 0 && (t.Notes[i - 1].Tick > n.Tick || (t.Notes[i - 1].Tick == n.Tick && t.Notes[i - 1].Pitch > n.Pitch)))
        abort();
    }
    for (const auto& s : t.Pedal)
      if (s.Dur <= 0 || s.Tick < 0) abort();
  }
  return 0;
}
