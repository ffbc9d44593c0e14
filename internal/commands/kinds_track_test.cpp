// The track and group kinds: refusals and where tracks land.
#include <gtest/gtest.h>

#include "internal/commands/kinds_testkit.h"
#include "internal/project/lookup.h"

namespace marbulon::commands {
namespace {

using kindkit::CheckErrors;
using kindkit::ErrorOf;
using kindkit::Exec;
using kindkit::Song;

// "id:group" for every track in order.
std::vector<std::string> Order(const Project& p) {
  std::vector<std::string> out;
  for (const auto& t : p.Tracks) out.push_back(t.ID + ":" + t.Group);
  return out;
}

// The id must exist, as the pointer is dereferenced unchecked. The reference points into p, so
// look the track up again after a command that adds, removes or moves tracks.
const project::Track& T(const Project& p, std::string_view id) { return *project::FindTrack(p, id).first; }

// The bodies run against tracks and a group with the ids t1, t2, b1 and gr1. An audio track and a
// bus both refuse an instrument, each with its own reason. For SetRouting a null field counts as
// absent, so a command with only nulls has nothing to change, and SetMixLayout treats an empty
// positions object like a missing one.
TEST(TrackErrors, TrackKinds) {
  CheckErrors({
      {"AddTrack", R"({"id":"t1","name":"X"})", R"(AddTrack: invalid command: track id "t1" already exists)"},
      {"AddTrack", R"({"name":"X","role":"Drums"})", R"(AddTrack: invalid command: invalid role "Drums")"},
      {"AddTrack", R"({"name":"   "})", "AddTrack: invalid command: track name is empty"},
      {"AddTrack", R"({"name":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})",
       "AddTrack: invalid command: track name must be 1-80 characters"},
      {"AddTrack", R"({"name":"X","input":"midi"})", R"(AddTrack: invalid command: invalid track input "midi")"},
      {"AddTrack", R"({"name":"X","group":"zz"})", R"(AddTrack: not found: group "zz")"},
      {"RemoveTrack", R"({"trackId":"zz"})", R"(RemoveTrack: not found: track "zz")"},
      {"SetInstrument", R"({"trackId":"zz","instrument":{}})", R"(SetInstrument: not found: track "zz")"},
      {"SetInstrument", R"({"trackId":"t2","instrument":{}})",
       R"(SetInstrument: invalid command: track "Vox" is an audio track: audio tracks play recordings, not instruments)"},
      {"SetInstrument", R"({"trackId":"b1","instrument":{}})",
       R"(SetInstrument: invalid command: track "Verb" is a bus: buses mix other tracks and have no instrument)"},
      {"SetMix", R"({"trackId":"zz","volume":1})", R"(SetMix: not found: track "zz")"},
      {"SetFeel", R"({"trackId":"zz","feel":{}})", R"(SetFeel: not found: track "zz")"},
      {"RenameTrack", R"({"trackId":"zz","name":"x"})", R"(RenameTrack: not found: track "zz")"},
      {"RenameTrack", R"({"trackId":"t1","name":"  "})", "RenameTrack: invalid command: track name must be 1-80 characters"},
      {"RenameTrack", R"({"trackId":"t1","name":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})",
       "RenameTrack: invalid command: track name must be 1-80 characters"},
      {"MoveTrack", R"({"trackId":"zz","index":0})", R"(MoveTrack: not found: track "zz")"},
      {"MoveTrack", R"({"trackId":"t1","index":0,"group":"zz"})", R"(MoveTrack: not found: group "zz")"},
      {"SetRouting", R"({"trackId":"zz","output":""})", R"(SetRouting: not found: track "zz")"},
      {"SetRouting", R"({"trackId":"t1"})", "SetRouting: invalid command: nothing to change"},
      {"SetRouting", R"({"trackId":"t1","output":null,"sends":null})", "SetRouting: invalid command: nothing to change"},
      {"SetMixLayout", R"({})", "SetMixLayout: invalid command: no positions"},
      {"SetMixLayout", R"({"positions":{}})", "SetMixLayout: invalid command: no positions"},
  });
  std::string many = R"({"positions":{)";
  // Each key is different, so the parsed object really holds 4097 entries; repeated keys could
  // collapse into fewer.
  for (int i = 0; i < 4097; ++i) many += (i ? "," : "") + fmt::format(R"("k{}":{{"x":1,"y":1}})", i);
  many += "}}";
  EXPECT_EQ(ErrorOf("SetMixLayout", many), "SetMixLayout: invalid command: too many positions");
  // A reset needs no positions, so the "no positions" refusal does not apply to it. ErrorOf gives
  // an empty string when the command succeeds.
  EXPECT_EQ(ErrorOf("SetMixLayout", R"({"reset":true})"), "");
  // Out-of-range values are the validation's to refuse.
  std::string err = ErrorOf("SetMix", R"({"trackId":"t1","volume":3})");
  // Only the prefix is compared, so the wording of the validation message can change without
  // breaking this test.
  EXPECT_TRUE(err.starts_with("SetMix: invalid command: ")) << err;
}

// Colours are trimmed and lowercased before they are checked, which is why " #ABC " is reported as
// "#abc"; the short three-digit form is refused. With several unknown track ids the first in the
// list is named. A group bus is itself a track, so its id may not repeat the id of another track.
TEST(TrackErrors, GroupKinds) {
  CheckErrors({
      {"GroupTracks", R"({"name":"G","trackIds":[]})", "GroupTracks: invalid command: no tracks to group"},
      {"GroupTracks", R"({"name":" ","trackIds":["t1"]})", "GroupTracks: invalid command: group name must be 1-80 characters"},
      {"GroupTracks", R"({"name":"G","color":"red","trackIds":["t1"]})",
       R"(GroupTracks: invalid command: color "red" is not #rrggbb)"},
      {"GroupTracks", R"({"name":"G","color":" #ABC ","trackIds":["t1"]})",
       R"(GroupTracks: invalid command: color "#abc" is not #rrggbb)"},
      {"GroupTracks", R"({"id":"gr1","name":"G","trackIds":["t1"]})", R"(GroupTracks: invalid command: group id "gr1" already exists)"},
      {"GroupTracks", R"({"name":"G","trackIds":["t1","zz","yy"]})", R"(GroupTracks: not found: track "zz")"},
      {"Ungroup", R"({"groupId":"zz"})", R"(Ungroup: not found: group "zz")"},
      {"SetGroup", R"({"groupId":"zz"})", R"(SetGroup: not found: group "zz")"},
      {"SetGroup", R"({"groupId":"gr1","name":""})", "SetGroup: invalid command: group name must be 1-80 characters"},
      {"SetGroup", R"({"groupId":"gr1","color":"#12345g"})", R"(SetGroup: invalid command: color "#12345g" is not #rrggbb)"},
      {"SetTrackColor", R"({"trackId":"zz","color":""})", R"(SetTrackColor: not found: track "zz")"},
      {"SetTrackColor", R"({"trackId":"t1","color":"#12"})", R"(SetTrackColor: invalid command: color "#12" is not #rrggbb)"},
      {"SetBendRange", R"({"trackId":"zz","range":1})", R"(SetBendRange: not found: track "zz")"},
      {"SetBendRange", R"({"trackId":"t1","range":49})", "SetBendRange: invalid command: bend range 49: 0-48 semitones"},
      {"SetBendRange", R"({"trackId":"t1","range":-1})", "SetBendRange: invalid command: bend range -1: 0-48 semitones"},
      {"AddGroupBus", R"({"groupId":"zz"})", R"(AddGroupBus: not found: group "zz")"},
      {"AddGroupBus", R"({"groupId":"gr1","id":"t1"})", R"(AddGroupBus: invalid command: track id "t1" already exists)"},
  });
  // 48 is the last value inside the range; 49 is refused above.
  EXPECT_EQ(ErrorOf("SetBendRange", R"({"trackId":"t1","range":48})"), "");
  // Every actor may use these kinds.
  EXPECT_EQ(ErrorOf("GroupTracks", R"({"name":"G","trackIds":["t1"]})", kLLM), "");
  EXPECT_EQ(ErrorOf("AddGroupBus", R"({"groupId":"gr1"})", kGenerator), "");
}

TEST(AddTrack, DefaultsAndPlacement) {
  Project p = Song();
  // No input is given, so the vocal role decides it: the track records audio.
  auto r = Exec(p, "AddTrack", R"({"id":"v","name":" Voice ","role":"vocal"})");
  ASSERT_TRUE(r) << r.error().message();
  const auto& v = T(p, "v");
  EXPECT_EQ(v.Input, "audio");
  EXPECT_EQ(v.Instrument.Program, 52);
  EXPECT_EQ(v.Name, "Voice");  // trimmed, as RenameTrack stores it
  EXPECT_EQ(p.Tracks.back().ID, "v");
  // The Before snapshot covers what the command touches, and not the whole song.
  EXPECT_EQ(r->Before->Tracks.size(), 1u);  // only the new id is touched
  // The raw name is 84 characters, two spaces on each side of 80 letters. It passes because the
  // length is measured after trimming.
  const std::string eighty(80, 'a');
  ASSERT_TRUE(Exec(p, "AddTrack", R"({"id":"w","name":"  )" + eighty + R"(  "})"));
  EXPECT_EQ(T(p, "w").Name, eighty);
  // An input that is present but empty is a choice and wins over the vocal role's default; only a
  // missing one is filled in.
  ASSERT_TRUE(Exec(p, "AddTrack", R"({"id":"m","name":"V2","role":"vocal","input":""})"));
  EXPECT_EQ(T(p, "m").Input, "");

  // The command body, and the full track order expected after it.
  struct Row {
    const char* body;
    std::vector<std::string> order;
  };
  // Song has the order t1, t2, t3, t4, b1, with t3 and t4 in gr1. Index 3 therefore falls between
  // the two members, while index 2 is just before the first of them and does not count as inside
  // the group. A negative index appends.
  const Row rows[] = {
      // Between the two members of gr1: joins it.
      {R"({"id":"n","name":"N","index":3})", {"t1:", "t2:", "t3:gr1", "n:gr1", "t4:gr1", "b1:"}},
      // Between tracks of different groups: none.
      {R"({"id":"n","name":"N","index":2})", {"t1:", "t2:", "n:", "t3:gr1", "t4:gr1", "b1:"}},
      {R"({"id":"n","name":"N","index":-1})", {"t1:", "t2:", "t3:gr1", "t4:gr1", "b1:", "n:"}},
      // Into a group: inside its run, else right after its last member.
      {R"({"id":"n","name":"N","group":"gr1","index":3})", {"t1:", "t2:", "t3:gr1", "n:gr1", "t4:gr1", "b1:"}},
      {R"({"id":"n","name":"N","group":"gr1","index":2})", {"t1:", "t2:", "t3:gr1", "t4:gr1", "n:gr1", "b1:"}},
      {R"({"id":"n","name":"N","group":"gr1","index":9})", {"t1:", "t2:", "t3:gr1", "t4:gr1", "n:gr1", "b1:"}},
      {R"({"id":"n","name":"N","group":"gr1"})", {"t1:", "t2:", "t3:gr1", "t4:gr1", "n:gr1", "b1:"}},
  };
  for (const auto& row : rows) {
    // Each row starts from a new song, since the id "n" could not be added twice.
    Project q = Song();
    ASSERT_TRUE(Exec(q, "AddTrack", row.body)) << row.body;
    EXPECT_EQ(Order(q), row.order) << row.body;
  }
}

TEST(RemoveTrack, BusLeavesNoDanglingRoutes) {
  Project p = Song();
  // b1 is the output of t3 and the target of a send on t1, so removing it has to clean up both
  // tracks.
  ASSERT_TRUE(Exec(p, "RemoveTrack", R"({"trackId":"b1"})"));
  // An empty output takes the place of the removed bus.
  EXPECT_EQ(T(p, "t3").Output, "");
  EXPECT_TRUE(T(p, "t1").Sends.empty());
  // The lane of the dropped send goes; the effect's lane stays.
  ASSERT_EQ(T(p, "t1").Automation.size(), 1u);
  EXPECT_EQ(T(p, "t1").Automation[0].Target, "eq1:lowGain");
  // The group whose members are all gone disappears.
  ASSERT_TRUE(Exec(p, "RemoveTrack", R"({"trackId":"t3"})"));
  // t4 is still a member, so the group outlives t3.
  EXPECT_EQ(p.Groups.size(), 1u);
  ASSERT_TRUE(Exec(p, "RemoveTrack", R"({"trackId":"t4"})"));
  EXPECT_TRUE(p.Groups.empty());
}

TEST(SetInstrument, MainInstrumentPlaysEverything) {
  Project p = Song();
  // Set beforehand, so that the empty role checked at the end must come from the command.
  p.Tracks[0].Role = "drums";
  // The body sets fields that a main instrument does not keep: id, transpose, key range and off
  // all come back at their neutral values. The bank is left out and gets filled in as "gm".
  ASSERT_TRUE(Exec(p, "SetInstrument", R"({"trackId":"t1","instrument":{"id":"x","program":5,"transpose":12,"keyLow":40,"off":true}})"));
  const auto& in = T(p, "t1").Instrument;
  EXPECT_EQ(in.Transpose, 0);
  EXPECT_EQ(in.KeyLow, 0);
  EXPECT_EQ(in.ID, "");
  EXPECT_FALSE(in.Off);
  EXPECT_EQ(in.Bank, "gm");
  EXPECT_EQ(T(p, "t1").Role, "");
}

TEST(TrackEdits, MixRenameRoutingLayout) {
  Project p = Song();
  ASSERT_TRUE(Exec(p, "SetMix", R"({"trackId":"t1","volume":0.5,"pan":0.25})"));
  // Only mute is sent; the volume and pan from the command before must survive, because missing
  // fields mean no change.
  ASSERT_TRUE(Exec(p, "SetMix", R"({"trackId":"t1","mute":true})"));
  EXPECT_EQ(T(p, "t1").Mix, (project::Mix{0.5, 0.25, true, false}));
  ASSERT_TRUE(Exec(p, "RenameTrack", R"({"trackId":"t1","name":"  Low  "})"));
  EXPECT_EQ(T(p, "t1").Name, "Low");
  // An empty list is a real value that clears the sends, unlike a missing or null one, which is
  // refused as nothing to change.
  ASSERT_TRUE(Exec(p, "SetRouting", R"({"trackId":"t1","sends":[]})"));
  EXPECT_TRUE(T(p, "t1").Sends.empty());
  ASSERT_EQ(T(p, "t1").Automation.size(), 1u);  // only the send's lane goes
  EXPECT_EQ(T(p, "t1").Automation[0].Target, "eq1:lowGain");
  // Positions are rounded to one decimal with halves going away from zero: 0.25 becomes 0.3, -0.25
  // becomes -0.3 and 0.04 becomes 0. A missing y counts as 0, and null leaves the track without a
  // position.
  ASSERT_TRUE(Exec(p, "SetMixLayout", R"({"positions":{"a":{"x":0.25,"y":-0.25},"b":{"x":0.04},"t1":null}})"));
  EXPECT_EQ(p.MixLayout.at("a"), (project::MixPos{0.3, -0.3}));
  EXPECT_EQ(p.MixLayout.at("b"), (project::MixPos{0, 0}));
  EXPECT_FALSE(p.MixLayout.contains("t1"));
  // A reset drops every stored position at once.
  ASSERT_TRUE(Exec(p, "SetMixLayout", R"({"reset":true})"));
  EXPECT_TRUE(p.MixLayout.empty());
}

TEST(MoveTrack, ClampsAndFollowsGroups) {
  // The command body, and the full track order expected after it.
  struct Row {
    const char* body;
    std::vector<std::string> order;
  };
  // The index is the final position, counted with the moved track already taken out. Moving t1 to
  // 2 leaves t2, t3, t4, b1 and inserts it before t4. Values outside the list clamp to its ends.
  // An explicit empty group wins over the neighbours, so t3 leaves gr1 although it lands right
  // beside t4.
  const Row rows[] = {
      {R"({"trackId":"b1","index":0})", {"b1:", "t1:", "t2:", "t3:gr1", "t4:gr1"}},
      {R"({"trackId":"b1","index":-5})", {"b1:", "t1:", "t2:", "t3:gr1", "t4:gr1"}},
      {R"({"trackId":"t1","index":1000})", {"t2:", "t3:gr1", "t4:gr1", "b1:", "t1:"}},
      // Dropped between two members: joins the group.
      {R"({"trackId":"t1","index":2})", {"t2:", "t3:gr1", "t1:gr1", "t4:gr1", "b1:"}},
      // Next to its own group: stays in it; away from it: leaves it.
      {R"({"trackId":"t4","index":1})", {"t1:", "t4:", "t2:", "t3:gr1", "b1:"}},
      {R"({"trackId":"t4","index":2})", {"t1:", "t2:", "t4:gr1", "t3:gr1", "b1:"}},
      {R"({"trackId":"t3","index":3,"group":""})", {"t1:", "t2:", "t4:gr1", "t3:", "b1:"}},
  };
  for (const auto& row : rows) {
    // A new song for each row, because the expected orders all start from the same layout.
    Project q = Song();
    auto r = Exec(q, "MoveTrack", row.body);
    ASSERT_TRUE(r) << row.body << r.error().message();
    EXPECT_EQ(Order(q), row.order) << row.body;
  }
  // The only member leaving takes the group with it.
  Project q = Song();
  // After this move t4 is the only member left, and the group still exists.
  ASSERT_TRUE(Exec(q, "MoveTrack", R"({"trackId":"t3","index":0,"group":""})"));
  ASSERT_TRUE(Exec(q, "MoveTrack", R"({"trackId":"t4","index":0,"group":""})"));
  EXPECT_TRUE(q.Groups.empty());
}

TEST(Groups, GroupTracksKeepsGroupsTogether) {
  Project p = Song();
  // Membership is cleared on the tracks as well as in the group list, so no track refers to a
  // group that is gone.
  for (auto& t : p.Tracks) t.Group.clear();
  p.Groups.clear();
  p.Tracks.push_back(kindkit::MidiTrack("t5", "Five", "keys"));
  // Positions 1 and 4 of six ungrouped tracks.
  auto r = Exec(p, "GroupTracks", R"({"id":"g","name":" Mid ","color":" #AABBCC ","trackIds":["t2","b1","t2"]})");
  ASSERT_TRUE(r) << r.error().message();
  // The block forms at the first chosen track, t2, and b1 is pulled up to it; the others keep
  // their relative order.
  EXPECT_EQ(Order(p), (std::vector<std::string>{"t1:", "t2:g", "b1:g", "t3:", "t4:", "t5:"}));
  EXPECT_EQ(p.Groups.back(), (project::Group{"g", "Mid", "#aabbcc"}));
  // The logged command carries the normalised colour.
  EXPECT_NE(BodyJSON(*r->Env.Cmd)->find("\"#aabbcc\""), std::string::npos);

  // The first chosen track inside gr1: the block goes after gr1's last member.
  Project q = Song();
  // Now gr1 is t2, t3, t4. Taking t3 out to form a block on the spot would split t2 from t4, so
  // the block must go after t4.
  q.Tracks[1].Group = "gr1";
  ASSERT_TRUE(Exec(q, "GroupTracks", R"({"id":"g","name":"G","trackIds":["t3","b1"]})"));
  EXPECT_EQ(Order(q), (std::vector<std::string>{"t1:", "t2:gr1", "t4:gr1", "t3:g", "b1:g"}));

  // Taking all of gr1 leaves only the new group.
  Project w = Song();
  ASSERT_TRUE(Exec(w, "GroupTracks", R"({"id":"g","name":"G","trackIds":["t4","t3"]})"));
  // gr1 lost both members and was removed, so the count stays at one.
  ASSERT_EQ(w.Groups.size(), 1u);
  EXPECT_EQ(w.Groups[0].ID, "g");
}

TEST(Groups, SetGroupUngroupAndBus) {
  Project p = Song();
  // An empty colour clears the stored one, while the name is left out of the body and stays
  // "Band".
  ASSERT_TRUE(Exec(p, "SetGroup", R"({"groupId":"gr1","color":""})"));
  EXPECT_EQ(p.Groups[0], (project::Group{"gr1", "Band", ""}));
  ASSERT_TRUE(Exec(p, "SetTrackColor", R"({"trackId":"t1","color":" #ABCDEF"})"));
  EXPECT_EQ(T(p, "t1").Color, "#abcdef");

  // The bus joins the group it serves and is placed right after its last member, t4, ahead of b1.
  auto r = Exec(p, "AddGroupBus", R"({"groupId":"gr1","id":"gb"})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(Order(p), (std::vector<std::string>{"t1:", "t2:", "t3:gr1", "t4:gr1", "gb:gr1", "b1:"}));
  const auto& bus = T(p, "gb");
  EXPECT_EQ(bus.Name, "Band bus");
  EXPECT_EQ(bus.Input, "bus");
  // t4 had no output of its own, so it is routed into the new bus.
  EXPECT_EQ(T(p, "t4").Output, "gb");
  EXPECT_EQ(T(p, "t3").Output, "b1");  // already played into a bus
  // The change is reported for the new bus alone, over the whole song.
  EXPECT_EQ(r->Regions, (std::vector<Region>{{"gb", 0, project::EndOfSong}}));

  ASSERT_TRUE(Exec(p, "Ungroup", R"({"groupId":"gr1"})"));
  // Ungrouping only clears the membership. The tracks keep their places, and the bus stays as an
  // ordinary ungrouped track.
  EXPECT_EQ(Order(p), (std::vector<std::string>{"t1:", "t2:", "t3:", "t4:", "gb:", "b1:"}));
  EXPECT_TRUE(p.Groups.empty());
  EXPECT_EQ(T(p, "t1").Color, "#abcdef");
}

}  // namespace
}  // namespace marbulon::commands
