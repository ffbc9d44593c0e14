/*
 * Checks which tunes count as edited and what name their render gets. The tests build plain notes,
 * apply one edit at a time from a shared table, and pass the result to Edited, TuneEdited and
 * TunedID. Two expected names are written out in full, so they fail if the encoding, the hash or
 * the render revision changes.
 */
#include "internal/tune/tuned.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

namespace marbulon::tune {
namespace {

using project::Tune;
using project::TuneBend;
using project::TuneNote;

TuneNote Note(double start, double end, double pitch) {
  TuneNote n;
  n.Start = start;
  n.End = end;
  n.Pitch = pitch;
  return n;
}
TuneNote Plain() { return Note(0.5, 1.25, 60); }

// Passing nullopt leaves Notes absent, which is a different state from an empty list; the tests
// use both.
Tune Of(std::optional<std::vector<TuneNote>> notes, std::vector<TuneNote> sounds = {}) {
  Tune t;
  t.Notes = std::move(notes);
  t.Sounds = std::move(sounds);
  return t;
}

struct Edit {
  const char* name;
  std::function<void(TuneNote&)> apply;
};

// Two tests walk this table, so a new kind of edit is covered only once it has a row here. Line is
// set to {0, 0} because its presence alone makes the note edited, whatever its values.
const std::vector<Edit>& Edits() {
  static const std::vector<Edit> edits = {
      {"shift", [](TuneNote& n) { n.Shift = 2; }},
      {"flatten", [](TuneNote& n) { n.Flatten = 0.5; }},
      {"line", [](TuneNote& n) { n.Line = std::array<double, 2>{0, 0}; }},
      {"mod", [](TuneNote& n) { n.Mod = -1; }},
      {"drift", [](TuneNote& n) { n.Drift = 1; }},
      {"bends", [](TuneNote& n) { n.Bends = {TuneBend{0.1, 1}}; }},
      {"gain", [](TuneNote& n) { n.Gain = -6; }},
      {"mute", [](TuneNote& n) { n.Mute = true; }},
      {"dStart", [](TuneNote& n) { n.DStart = 0.01; }},
      {"dEnd", [](TuneNote& n) { n.DEnd = -0.01; }},
  };
  return edits;
}

TEST(Edited, EachEditAloneCounts) {
  EXPECT_FALSE(Edited(Plain()));
  for (const auto& e : Edits()) {
    TuneNote n = Plain();
    e.apply(n);
    EXPECT_TRUE(Edited(n)) << e.name;
  }
}

TEST(TuneEdited, LooksAtNotesAndSounds) {
  EXPECT_FALSE(TuneEdited(nullptr));
  EXPECT_FALSE(TuneEdited(std::optional<Tune>{}));
  Tune plain = Of(std::vector<TuneNote>{Plain(), Plain()}, {Plain()});
  EXPECT_FALSE(TuneEdited(&plain));

  // With Notes absent, the search must skip them and still reach the sounds.
  Tune sound_only = plain;
  sound_only.Notes.reset();
  sound_only.Sounds[0].Mute = true;
  EXPECT_TRUE(TuneEdited(&sound_only));

  // The first note stays plain, so the search must go past it to find the gain.
  Tune second_note = plain;
  (*second_note.Notes)[1].Gain = 3;
  EXPECT_TRUE(TuneEdited(&second_note));
}

TEST(TunedID, EmptyWithoutEdits) {
  Tune plain = Of(std::vector<TuneNote>{Plain()});
  EXPECT_EQ(TunedID("A", &plain), "");
  EXPECT_EQ(TunedID("A", nullptr), "");
  Tune empty = Of(std::vector<TuneNote>{});
  EXPECT_EQ(TunedID("A", &empty), "");
}

// The hashes were worked out by hand from the JSON text beside them
// ("r3|" + compact tune), so the key names, the omissions and the number
// format of the encoding are all pinned: a render id that drifted between
// builds would leave every cached render orphaned.
TEST(TunedID, HashesTheCompactEncoding) {
  TuneNote shifted = Plain();
  shifted.Shift = 2;
  // A pitch of 0 is still written to the JSON, while untouched fields such as shift are left out.
  TuneNote muted = Note(2, 2.5, 0);
  muted.Mute = true;
  Tune t = Of(std::vector<TuneNote>{shifted}, {muted});
  // {"notes":[{"start":0.5,"end":1.25,"pitch":60,"shift":2}],"sounds":[{"start":2,"end":2.5,"pitch":0,"mute":true}]}
  EXPECT_EQ(TunedID("take-1", &t), "tuned~take-1~88f67dbf173e1fc8");

  // {"notes":null,"sounds":[{"start":2,"end":2.5,"pitch":0,"gain":-6}]}
  TuneNote quieter = Note(2, 2.5, 0);
  quieter.Gain = -6;
  Tune absent_notes = Of(std::nullopt, {quieter});
  EXPECT_EQ(TunedID("X", &absent_notes), "tuned~X~c202222f8c9b5d88");
}

TEST(TunedID, EveryEditGivesItsOwnID) {
  std::set<std::string> ids;
  for (const auto& e : Edits()) {
    TuneNote n = Plain();
    e.apply(n);
    Tune t = Of(std::vector<TuneNote>{n});
    std::string id = TunedID("A", &t);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(id.rfind("tuned~A~", 0), 0u) << e.name;
    EXPECT_EQ(id.size(), std::string("tuned~A~").size() + 16) << e.name;
    EXPECT_TRUE(ids.insert(id).second) << e.name << " collides";
    EXPECT_EQ(TunedID("A", &t), id) << e.name;  // same edits, same id
    // A changed value of the same edit renames the render too.
    Tune more = t;
    (*more.Notes)[0].Start += 0.125;
    // Start goes from 0.5 to 0.625 while the edit stays the same; the hash covers the whole tune,
    // so the name changes.
    EXPECT_NE(TunedID("A", &more), id) << e.name;
  }
  // The asset is not part of the hash: both names end in the same 16 digits and differ only in the
  // asset between the tildes.
  Tune t = Of(std::vector<TuneNote>{Plain()});
  (*t.Notes)[0].Gain = 1;
  EXPECT_NE(TunedID("A", &t), TunedID("B", &t));
}

}  // namespace
}  // namespace marbulon::tune
