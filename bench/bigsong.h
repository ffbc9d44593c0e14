// The 12-track, 10,000-note song the command benchmarks run on, and their
// id source and scratch folders. The song: eight
// 16-bar clips a track, sections of 16 bars, a chord a bar, a tempo change
// and a volume lane on every track.
#pragma once

#include <stdlib.h>

#include <string>

#include "internal/project/ids.h"

#include "internal/project/model.h"
#include "internal/project/ops.h"

namespace marbulon::bench {

inline project::Project BigSong() {
  namespace p = marbulon::project;
  p::Project pr = p::New("Bench");
  for (int t = 0; t < 12; ++t) {
    p::Track tr;
    tr.ID = "track" + std::to_string(t);
    tr.Name = "Track " + std::to_string(t);
    tr.Role = "keys";
    tr.Instrument = p::DefaultInstrument("keys");
    tr.Mix.Volume = 1;
    for (int k = 0; k < 8; ++k) {
      p::Clip cl;
      cl.ID = tr.ID + "-clip" + std::to_string(k);
      cl.Start = k * 16 * 3840;
      cl.Len = 16 * 3840;
      cl.Origin = "human";
      int per = (10000 / 12) / 8 + ((t * 8 + k) < (10000 % 96) ? 1 : 0);
      for (int n = 0; n < per; ++n)
        cl.Notes.push_back(p::Note{n * 240, 200, 36 + (n * 7) % 48, 64 + n % 60, {}});
      tr.Clips.push_back(std::move(cl));
    }
    tr.Automation = {p::AutomationLane{.ID = tr.ID + "-vol", .Target = "volume",
                                       .Points = std::vector<p::AutoPoint>{{0, 0.5}, {64 * 3840, 1.0}, {128 * 3840, 0.25}}}};
    pr.Tracks.push_back(std::move(tr));
  }
  const char* names[] = {"Intro", "Verse", "Chorus", "Verse", "Chorus", "Bridge", "Chorus", "Outro"};
  for (int s = 0; s < 8; ++s)
    pr.Sections.push_back(p::Section{"sec" + std::to_string(s), names[s], s * 16 * 3840, (s + 1) * 16 * 3840, ""});
  const char* chords[] = {"C", "Am", "F", "G"};
  for (int b = 0; b < 128; ++b) pr.Chords.push_back(p::ChordEvent{b * 3840, 3840, chords[b % 4], "user"});
  pr.TempoMap->push_back(p::TempoEvent{64 * 3840, 100, false});
  return pr;
}

// Ids that count up, so runs are alike.
class CountingIDs : public project::IDSource {
 public:
  std::string New() override { return "id" + std::to_string(++n); }
  int n = 0;
};

// A fresh folder under COMMANDS_BENCH_DIR (default /tmp); /dev/shm puts it
// on tmpfs, where flushes cost nothing, to tell the flushes apart.
inline std::string TempFolder(const std::string& name) {
  const char* base = getenv("COMMANDS_BENCH_DIR");
  std::string t = std::string(base ? base : "/tmp") + "/" + name + "-XXXXXX";
  if (!mkdtemp(t.data())) abort();
  return t;
}

}  // namespace marbulon::bench
