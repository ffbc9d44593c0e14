// Stored seeds must keep giving the same parts: each generator's variants
// for a fixed song and two seeds are pinned in testdata/<name>.golden. A
// change of draw order, table or rounding shows up as a diff there. After a
// deliberate change, MARBULON_UPDATE_GOLDEN=1 rewrites the files.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "internal/generators/parts.h"
#include "internal/project/ops.h"

namespace marbulon::generators {
namespace {

using project::Note;
using project::Project;

constexpr int64_t Bar = 3840;

project::Track Track(std::string id, std::string role) {
  project::Track t;
  t.ID = std::move(id);
  t.Name = role;
  t.Role = role;
  t.Instrument = project::DefaultInstrument(role);
  return t;
}

// Six bars: four of 4/4 over C Am F/A G7, then two of 6/8 over Dm and E7,
// a section change at bar 3, a drum track for the bass to lock to and a
// slot that starts half a beat into the first bar.
Project Song() {
  Project p = project::New("golden");
  p.Keys = {{0, "A", "minor", "user"}};
  p.MeterMap = {{0, 4, 4}, {4 * Bar, 6, 8}};
  const int64_t six8 = 2880;
  p.Chords = {{0, Bar, "C", "user"},           {Bar, Bar, "Am", "user"},         {2 * Bar, Bar, "F/A", "user"},
              {3 * Bar, Bar, "G7", "user"},    {4 * Bar, six8, "Dm", "user"},    {4 * Bar + six8, six8, "E7", "user"}};
  p.Sections = {{"s1", "Verse", 0, 2 * Bar}, {"s2", "Chorus", 2 * Bar, 4 * Bar + 2 * six8}};
  for (const char* role : {"drums", "bass", "guitar", "pad"}) p.Tracks.push_back(Track(role, role));
  project::Clip c;
  c.ID = "kicks";
  c.Len = 4 * Bar;
  c.Origin = "human";
  for (int64_t b = 0; b < 4; ++b)
    for (int64_t t : {0, 1440, 1920, 2000}) c.Notes.push_back({b * Bar + t, 60, 36, 100, {}});
  p.Tracks[0].Clips.push_back(c);
  return p;
}

std::string Render(const std::vector<project::Variant>& vs) {
  std::string out;
  for (const auto& v : vs) {
    out += fmt::format("variant seed={} label=\"{}\"\n  rationale: {}\n", v.Provenance.Seed, v.Label, v.Rationale);
    if (v.Feel) out += fmt::format("  feel: swing {} grid {}\n", v.Feel->Swing, v.Feel->SwingGrid);
    out += "  notes:";
    for (const Note& n : *v.Notes) out += fmt::format(" {}/{}/{}/{}", n.Tick, n.Dur, n.Pitch, n.Vel);
    out += "\n";
  }
  return out;
}

struct Case {
  std::string generator, track, file;
  std::vector<RawParams> params;
};

std::string Show(const RawParams& raw) {
  std::string out;
  for (const auto& [k, v] : raw) {
    out += " " + k + "=";
    if (auto* s = std::get_if<std::string>(&v.V)) out += *s;
    else if (auto* d = std::get_if<double>(&v.V)) out += fmt::format("{}", *d);
    else if (auto* b = std::get_if<bool>(&v.V)) out += *b ? "true" : "false";
  }
  return out;
}

class Golden : public testing::TestWithParam<Case> {};

TEST_P(Golden, VariantsMatchTheFile) {
  const Case& c = GetParam();
  auto reg = NewRegistry();
  std::string got;
  for (const RawParams& params : c.params)
    for (int64_t seed : {int64_t{1}, int64_t{7340955206841}}) {
      auto cmd = reg->Propose({}, Song(), {c.track, 240, 4 * Bar + 2 * 2880}, c.generator, params, seed, 3);
      ASSERT_TRUE(cmd) << cmd.error().message();
      got += fmt::format("params{} seed {}\n", Show(params), seed) + Render((*cmd)->Variants);
    }
  const std::string path = std::string(MARBULON_TESTDATA) + "/" + c.file;
  if (std::getenv("MARBULON_UPDATE_GOLDEN")) {
    std::ofstream(path, std::ios::binary) << got;
    GTEST_SKIP() << "rewrote " << path;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << path;
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(got, want.str()) << c.generator;
}

INSTANTIATE_TEST_SUITE_P(
    Generators, Golden,
    testing::Values(
        Case{"drums/pattern", "drums", "drums.golden",
             {{{"intensity", 0.7}, {"fill_every", 2}, {"swing", 0.2}}, {{"style", "funk"}, {"feel", "shuffle"}}}},
        Case{"bass/line", "bass", "bass.golden", {{}, {{"pattern", "walking"}}, {{"pattern", "syncopated"}, {"rhythm_lock", false}}}},
        Case{"guitar/rhythm", "guitar", "guitar.golden",
             {{}, {{"voicing", "barre"}, {"pattern", "pop16"}}, {{"mode", "arpeggio"}, {"capo", 2}}}},
        Case{"pad/strings", "pad", "pad.golden",
             {{{"movement", "rhythmic"}, {"counter_line", true}}, {{"movement", "swell"}, {"register", "low"}, {"density", 1}}}}),
    [](const testing::TestParamInfo<Case>& i) { return i.param.file.substr(0, i.param.file.find('.')); });

}  // namespace
}  // namespace marbulon::generators
