// A small song for the command-kind tests: a MIDI track with a human, a
// generated and a locked clip, an audio track, two grouped tracks, a bus,
// sections, keys, chords, a tempo change, effect chains (a plug-in among
// them) with lanes, an asset and a mix layout; and helpers that run
// a kind from its wire JSON.
#pragma once

// Designated initializers name only the members a fixture sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/commands/engine.h"
#include "internal/commands/engine_testkit.h"
#include "internal/project/lookup.h"
#include "internal/project/ops.h"
#include "internal/project/testsong.h"
#include "internal/project/validate.h"

namespace marbulon::commands::kindkit {

inline project::Clip MidiClip(std::string id, int64_t start, int64_t len, std::string origin,
                              std::vector<project::Note> notes = {}) {
  project::Clip c;
  c.ID = std::move(id);
  c.Start = start;
  c.Len = len;
  c.Origin = std::move(origin);
  c.Notes = std::move(notes);
  if (c.Origin == project::OriginGenerated) c.Provenance = project::Provenance{.Generator = "arp", .Version = "1"};
  return c;
}

using project::testsong::MidiTrack;

inline Project Song() {
  Project p = project::New("Song");
  p.Keys = {{0, "C", "major", "user"}};
  p.Sections = {{"s1", "Verse", 0, 7680, ""}, {"s2", "Chorus", 7680, 15360, ""}};
  p.Chords = {{0, 3840, "C", "user"}, {3840, 3840, "G", "user"}};

  project::Track bass = MidiTrack("t1", "Bass", "bass");
  bass.Clips.push_back(MidiClip("h1", 0, 1920, "human", {{0, 480, 40, 100, {}}, {960, 480, 43, 100, {}}}));
  bass.Clips.back().Pedal = {{0, 960}};
  bass.Clips.push_back(MidiClip("g1", 3840, 1920, "generated", {{0, 480, 45, 90, {}}}));
  bass.Clips.push_back(MidiClip("L1", 7680, 1920, "generated", {{0, 480, 47, 90, {}}}));
  bass.Clips.back().Locked = true;
  bass.Clips.back().Variants = {project::Variant{.ID = "v1", .Label = "A", .Notes = std::vector<project::Note>{},
                                                 .Provenance = {.Generator = "arp", .Version = "1"}}};
  bass.Sends = {project::Send{.ID = "snd1", .To = "b1"}};
  bass.Automation = {project::AutomationLane{.ID = "ln1", .Target = "send:snd1",
                                             .Points = std::vector<project::AutoPoint>{{0, -6}}}};

  project::Track vox = MidiTrack("t2", "Vox", "vocal");
  vox.Input = "audio";
  project::Clip a1;
  a1.ID = "a1";
  a1.Start = 1920;
  a1.Len = 3840;
  a1.AudioRef = "as1";
  a1.AudioOffset = 0.5;
  a1.Origin = "derived";
  vox.Clips.push_back(a1);

  project::Track keys = MidiTrack("t3", "Keys", "keys");
  keys.Group = "gr1";
  keys.Output = "b1";
  keys.Clips.push_back(MidiClip("k1", 0, 3840, "derived", {{0, 960, 60, 80, {}}, {1000, 500, 64, 80, {}}}));
  project::Track pad = MidiTrack("t4", "Pad", "pad");
  pad.Group = "gr1";
  // A placeholder that only holds proposals.
  pad.Clips.push_back(MidiClip("P1", 7680, 1920, "generated"));
  pad.Clips.back().Pending = true;
  pad.Clips.back().Variants = {project::Variant{.ID = "v2", .Label = "B", .Notes = std::vector<project::Note>{},
                                                .Provenance = {.Generator = "arp", .Version = "1"}}};

  project::Track bus;
  bus.ID = "b1";
  bus.Name = "Verb";
  bus.Input = "bus";
  bus.Mix.Volume = 1;

  // Effect chains on a track and the master, a hosted plug-in, lanes that
  // automate them.
  bass.Chain = {project::Device{.ID = "eq1", .Kind = "eq", .Enabled = true, .Params = {{"lowGain", 0}, {"lowFreq", 120}}},
                project::Device{.ID = "cmp1", .Kind = "compressor", .Enabled = true}};
  bass.Sends[0].Tap = "cmp1";
  bass.Automation.push_back(project::AutomationLane{
      .ID = "ln2", .Target = "eq1:lowGain", .Points = std::vector<project::AutoPoint>{{0, 0}, {7680, 6}}});
  keys.Chain = {project::Device{.ID = "pl1", .Kind = "plugin", .Enabled = true,
                                .Plugin = {.Format = "vst3", .Path = "/plugins/warm.vst3", .ID = "warm", .Name = "Warm"}}};
  p.MasterChain = {project::Device{.ID = "m1", .Kind = "compressor", .Enabled = true}};
  p.MasterAutomation = {project::AutomationLane{.ID = "ml1", .Target = "m1:on",
                                                .Points = std::vector<project::AutoPoint>{{0, 1}}}};
  p.TempoMap->push_back(project::TempoEvent{11520, 100, false});

  p.Tracks = {bass, vox, keys, pad, bus};
  p.Groups = {{"gr1", "Band", "#112233"}};
  p.Assets["as1"] = project::Asset{.ID = "as1", .Kind = "audio", .Path = "take1.wav"};
  p.MixLayout["t1"] = project::MixPos{1, 2};
  return p;
}

// A clip, a section or any span by id: [start, end).
struct Span3 {
  std::string id;
  int64_t start, end;
  friend bool operator==(const Span3&, const Span3&) = default;
  friend std::ostream& operator<<(std::ostream& o, const Span3& s) {
    return o << s.id << "[" << s.start << "," << s.end << ")";
  }
};

// Every clip of the track, in order.
inline std::vector<Span3> Clips(const Project& p, std::string_view track) {
  std::vector<Span3> out;
  for (const auto& c : project::FindTrack(p, track).first->Clips) out.push_back({c.ID, c.Start, c.Start + c.Len});
  return out;
}

// Applies one kind from its wire name and body to the project, as the
// engine does (no log).
inline Result<Entry> Exec(Project& p, std::string_view type, std::string_view body, Actor actor = kUser) {
  auto cmd = DecodeCommand(type, body);
  if (!cmd) return base::Fail(cmd.error());
  testkit::CountingIDs ids;
  Envelope env;
  env.BaseRev = p.Rev;
  env.Actor = std::move(actor);
  env.Cmd = std::shared_ptr<Command>(std::move(*cmd));
  return Apply(p, ids, Time{}, std::move(env));
}

// The error text of running the kind on a fresh song ("" on success).
inline std::string ErrorOf(std::string_view type, std::string_view body, Actor actor = kUser) {
  Project p = Song();
  auto r = Exec(p, type, body, std::move(actor));
  return r ? std::string() : r.error().message();
}

// One row of a refusal table: the kind, its body and the whole error text.
struct ErrRow {
  const char* type;
  const char* body;
  const char* want;
  const char* actor = "user";
};

inline void CheckErrors(const std::vector<ErrRow>& rows) {
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.type) + " " + row.body);
    Project p = Song();
    const std::string before = testkit::Bytes(p);
    auto r = Exec(p, row.type, row.body, Actor(row.actor));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), row.want);
    const std::string_view want(row.want);
    if (want.find(": not found: ") != std::string_view::npos) EXPECT_TRUE(r.error().Is(ErrNotFound()));
    else if (want.find(": protected: ") != std::string_view::npos) EXPECT_TRUE(r.error().Is(ErrProtected()));
    else EXPECT_TRUE(r.error().Is(ErrInvalidCommand()));
    EXPECT_EQ(testkit::Bytes(p), before);
  }
}

}  // namespace marbulon::commands::kindkit
