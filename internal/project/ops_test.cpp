/*
 * Checks the project operations on small hand-built records, with most tests covering one function
 * or a few related ones. The table-driven tests hold inputs beside expected results and stream the
 * input into the failure message. Several others change one record step by step, so their later
 * checks depend on values set earlier. ASSERT guards steps whose failure would make the following
 * lines read through null or past the end. The last test covers Clone from clone.h rather than an
 * operation from ops.h.
 */
#include "internal/project/ops.h"

#include <gtest/gtest.h>

#include "internal/project/clone.h"

// Designated initializers name only the members a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace marbulon::project {
namespace {

TEST(New, IsAValidProjectWithDefaultMaps) {
  Project p = New("x");
  EXPECT_EQ(p.Schema, 1);
  EXPECT_EQ(p.Rev, 0);
  EXPECT_EQ(p.Name, "x");
  // Both maps are optional, so the test stops here if one is missing instead of dereferencing it
  // below.
  ASSERT_TRUE(p.TempoMap && p.MeterMap);
  EXPECT_EQ(*p.TempoMap, (std::vector<TempoEvent>{{0, 120, false}}));
  EXPECT_EQ(*p.MeterMap, (std::vector<MeterEvent>{{0, 4, 4}}));
  EXPECT_TRUE(p.Tracks.empty() && p.Keys.empty() && p.Assets.empty() && p.Groups.empty());
}

// The last rows show the fallback: an empty, wrongly cased or unknown role gives program 0 without
// drums.
TEST(DefaultInstrument, ProgramsByRole) {
  struct Case {
    std::string role;
    int64_t program;
    bool drums;
  } cases[] = {{"drums", 0, true}, {"bass", 33, false},   {"guitar", 25, false}, {"keys", 0, false},
               {"strings", 48, false}, {"pad", 89, false}, {"lead", 80, false},   {"vocal", 52, false},
               {"other", 0, false},  {"", 0, false},       {"Drums", 0, false},   {"kazoo", 0, false}};
  for (const auto& c : cases) {
    InstrumentRef in = DefaultInstrument(c.role);
    InstrumentRef want;
    want.Bank = "gm";
    want.Program = c.program;
    want.Drums = c.drums;
    EXPECT_EQ(in, want) << c.role;
  }
}

// Both sides of each limit are listed, such as 31 for guitar and 32 for bass; -5 shows that a
// negative program is not refused.
TEST(PartForProgram, Boundaries) {
  std::pair<int64_t, std::string> cases[] = {{-5, "keys"},     {0, "keys"},      {23, "keys"},   {24, "guitar"},
                                             {31, "guitar"},   {32, "bass"},     {39, "bass"},   {40, "strings"},
                                             {55, "strings"},  {56, "lead"},     {87, "lead"},   {88, "pad"},
                                             {95, "pad"},      {96, "other"},    {127, "other"}};
  for (const auto& [prog, want] : cases) EXPECT_EQ(PartForProgram(prog), want) << prog;
}

TEST(Valid, EnumerationsAreExact) {
  EXPECT_TRUE(ValidRole("vocal"));
  EXPECT_FALSE(ValidRole("Vocal"));
  EXPECT_FALSE(ValidRole(""));
  EXPECT_TRUE(ValidOrigin("derived"));
  // The trailing space makes this a different text; nothing is trimmed before comparing.
  EXPECT_FALSE(ValidOrigin("human "));
  EXPECT_TRUE(ValidSource("ai"));
  EXPECT_FALSE(ValidSource(""));
  EXPECT_TRUE(ValidMode("locrian"));
  // Ionian is another name for the major scale, but the list of modes has no entry for it.
  EXPECT_FALSE(ValidMode("ionian"));
}

TEST(Part, ByInputRoleAndProgram) {
  auto track = [](std::string input, std::string role, int64_t program, bool drums) {
    Track t;
    t.Input = std::move(input);
    t.Role = std::move(role);
    t.Instrument.Program = program;
    t.Instrument.Drums = drums;
    return t;
  };
  EXPECT_EQ(Part(track("bus", "vocal", 0, false)), "other");
  EXPECT_EQ(Part(track("audio", "bass", 0, false)), "other");
  EXPECT_EQ(Part(track("audio", "", 0, false)), "vocal");
  // Program 33 would mean bass on a MIDI track; for audio input the program is not looked at.
  EXPECT_EQ(Part(track("audio", "vocal", 33, false)), "vocal");
  EXPECT_EQ(Part(track("", "bass", 0, false)), "keys");  // a MIDI role counts only through IsDrums
  EXPECT_EQ(Part(track("", "drums", 33, false)), "drums");
  EXPECT_EQ(Part(track("", "", 33, true)), "drums");
  EXPECT_EQ(Part(track("", "", 90, false)), "pad");
  // The input is not empty, so neither the role nor the drum flag counts.
  EXPECT_FALSE(IsDrums(track("audio", "drums", 0, true)));
  EXPECT_FALSE(IsDrums(track("bus", "drums", 0, true)));
}

TEST(Instruments, MainCopyIsClearedThenLayers) {
  Track t;
  // The instrument's own drum flag is left unset, so the Drums value expected below comes from the
  // role alone.
  t.Role = "drums";
  t.Instrument.Program = 5;
  t.Instrument.KeyLow = 10;
  t.Instrument.KeyHigh = 20;
  t.Instrument.Transpose = 3;
  t.Instrument.Off = true;
  t.Instrument.Name = "kit";
  InstrumentRef layer;
  layer.ID = "L1";
  layer.KeyLow = 40;
  layer.Transpose = -12;
  t.Layers = {layer};
  auto ins = Instruments(t);
  ASSERT_EQ(ins.size(), 2u);
  // Key range, transpose and off keep their defaults here, which is what the cleared main copy
  // must equal.
  InstrumentRef want;
  want.Program = 5;
  want.Name = "kit";
  want.Drums = true;
  EXPECT_EQ(ins[0], want);
  EXPECT_EQ(ins[1], layer);
  EXPECT_EQ(t.Instrument.KeyLow, 10);  // the track itself is untouched
}

// The accepted patches reach the upper limits 128 and 127 and include signed zeros. The refused
// ones go one step past a limit, lack a library, have the wrong number of parts or prefix, or hold
// "+-" or a space, which from_chars does not skip. A refused patch must come back with default
// fields, even where its library part was readable.
TEST(SoundFont, Patches) {
  struct Case {
    std::string patch;
    bool ok;
    std::string lib;
    int64_t bank, program;
  } cases[] = {
      {"sf:lib:128:127", true, "lib", 128, 127},
      {"sf:lib:+0:-0", true, "lib", 0, 0},
      {"sf:lib:129:0", false, "", 0, 0},
      {"sf:lib:0:128", false, "", 0, 0},
      {"sf::0:0", false, "", 0, 0},
      {"sf:a:b:0:0", false, "", 0, 0},
      {"sf:a:0", false, "", 0, 0},
      {"sf:a:+-1:0", false, "", 0, 0},
      {"sf:a: 1:0", false, "", 0, 0},
      {"gm:lib:0:0", false, "", 0, 0},
      {"", false, "", 0, 0},
  };
  for (const auto& c : cases) {
    InstrumentRef in;
    in.Patch = c.patch;
    auto sf = SoundFont(in);
    EXPECT_EQ(sf.OK, c.ok) << c.patch;
    EXPECT_EQ(sf.Library, c.lib) << c.patch;
    EXPECT_EQ(sf.Bank, c.bank) << c.patch;
    EXPECT_EQ(sf.Program, c.program) << c.patch;
  }
}

TEST(Plays, RangeTransposeAndOff) {
  InstrumentRef in;
  in.KeyLow = 40;
  EXPECT_EQ(Range(in), std::make_pair(int64_t{40}, int64_t{127}));
  EXPECT_EQ(Plays(in, 127), std::make_pair(int64_t{127}, true));
  EXPECT_EQ(Plays(in, 39), std::make_pair(int64_t{0}, false));
  in.Transpose = 12;
  // 120 lies within 40 to 127, so the range test passes, but 120 + 12 = 132 is past the last MIDI
  // pitch: the number comes back with false.
  EXPECT_EQ(Plays(in, 120), std::make_pair(int64_t{132}, false));
  EXPECT_EQ(Plays(in, 60), std::make_pair(int64_t{72}, true));
  in.Off = true;
  EXPECT_EQ(Plays(in, 60), std::make_pair(int64_t{0}, false));
}

TEST(Targets, SendAndDevice) {
  EXPECT_EQ(SendTarget("send:s1"), "s1");
  EXPECT_FALSE(SendTarget("send:"));
  EXPECT_FALSE(SendTarget("volume"));
  EXPECT_FALSE(DeviceTarget("send:"));
  // This has the device form with text on both sides of the colon, and is refused for its prefix
  // alone.
  EXPECT_FALSE(DeviceTarget("send:x"));
  EXPECT_FALSE(DeviceTarget(":gain"));
  EXPECT_FALSE(DeviceTarget("reverb:"));
  EXPECT_FALSE(DeviceTarget("volume"));
  // The split is at the first colon, so the second one stays in the parameter.
  auto dt = DeviceTarget("reverb:mix:wet");
  ASSERT_TRUE(dt);
  EXPECT_EQ(dt->Device, "reverb");
  EXPECT_EQ(dt->Param, "mix:wet");
}

TEST(ValueAt, SearchAndInterpolation) {
  auto time = [](int64_t tick) { return double(tick); };
  std::vector<AutoPoint> none;
  EXPECT_EQ(ValueAt(none, time, false, 5), 0);
  std::vector<AutoPoint> one = {{100, 0.7}};
  for (double t : {-1.0, 100.0, 1e9}) EXPECT_EQ(ValueAt(one, time, false, t), 0.7);
  // Two points share tick 100, a jump from 1 to 3. The search finds the first point later than t,
  // so at 100 it lands on index 3 and interpolation starts from index 2.
  std::vector<AutoPoint> pts = {{0, 0}, {100, 1}, {100, 3}, {200, 5}};
  EXPECT_EQ(ValueAt(pts, time, false, -5), 0);
  // Halfway from (0, 0) to (100, 1): 0 + 1 * 50 / 100 = 0.5. With step set, the next check gets
  // the earlier value 0 instead.
  EXPECT_DOUBLE_EQ(ValueAt(pts, time, false, 50), 0.5);
  EXPECT_EQ(ValueAt(pts, time, true, 50), 0);
  // Two points at one time: the later value once t reaches them.
  EXPECT_EQ(ValueAt(pts, time, false, 100), 3);
  // 3 + (5 - 3) * 50 / 100 = 4, starting from the second of the points at 100.
  EXPECT_DOUBLE_EQ(ValueAt(pts, time, false, 150), 4);
  EXPECT_EQ(ValueAt(pts, time, false, 250), 5);
}

TEST(Lanes, LaneForAndDropOrphanSendLanes) {
  Track t;
  t.Sends = {Send{.ID = "s1", .To = "bus"}};
  t.Automation = {AutomationLane{.ID = "a", .Target = "send:s1"}, AutomationLane{.ID = "b", .Target = "send:gone"},
                  AutomationLane{.ID = "c", .Target = "volume"}, AutomationLane{.ID = "d", .Target = "send:"}};
  ASSERT_NE(LaneFor(t, "volume"), nullptr);
  EXPECT_EQ(LaneFor(t, "volume")->ID, "c");
  EXPECT_EQ(LaneFor(t, "pan"), nullptr);
  // Lane b goes because no send is called "gone"; d stays because "send:" holds no id and so does
  // not count as a send target.
  DropOrphanSendLanes(t);
  ASSERT_EQ(t.Automation.size(), 3u);
  EXPECT_EQ(t.Automation[0].ID, "a");
  EXPECT_EQ(t.Automation[1].ID, "c");
  EXPECT_EQ(t.Automation[2].ID, "d");
  t.Sends.clear();
  // Leaves lane a alone. Its send has just been cleared, so it is now an orphan too.
  t.Automation.erase(t.Automation.begin() + 1, t.Automation.end());
  DropOrphanSendLanes(t);
  EXPECT_TRUE(t.Automation.empty());
}

TEST(Groups, ColorsLookupsAndDropping) {
  EXPECT_TRUE(ValidColor(""));
  EXPECT_TRUE(ValidColor("#a0b1c2"));
  EXPECT_FALSE(ValidColor("#A0B1C2"));
  EXPECT_FALSE(ValidColor("#a0b1c"));
  // Seven characters long, so it passes the length test and fails for the missing "#".
  EXPECT_FALSE(ValidColor("a0b1c2f"));
  Project p = New("g");
  p.Groups = {Group{.ID = "g1", .Name = "one"}, Group{.ID = "g2", .Name = "two"}};
  Track a, b, c;
  a.ID = "a", a.Group = "g2";
  b.ID = "b";
  c.ID = "c", c.Group = "g2";
  p.Tracks = {a, b, c};
  auto [g, i] = FindGroup(p, "g2");
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(i, 1);
  EXPECT_EQ(FindGroup(p, "nope").second, -1);
  EXPECT_EQ(GroupMembers(p, "g2"), (std::vector<std::string>{"a", "c"}));
  // Erasing g1 moves g2 to index 0, so g and i from the lookup above must not be used after this
  // call.
  DropEmptyGroups(p);  // g2 stays though its tracks sit apart
  ASSERT_EQ(p.Groups.size(), 1u);
  EXPECT_EQ(p.Groups[0].ID, "g2");
}

TEST(Clip, EndSaturatesAndProtected) {
  Clip c;
  c.Start = 100;
  c.Len = 50;
  EXPECT_EQ(End(c), 150);
  // Len is still 50, so the plain sum would pass EndOfSong by 40; the result stops at EndOfSong
  // instead.
  c.Start = EndOfSong - 10;
  EXPECT_EQ(End(c), EndOfSong);
  // Lock and origin are tested apart, because either one is enough to protect a clip.
  c.Origin = "generated";
  EXPECT_FALSE(Protected(c));
  c.Locked = true;
  EXPECT_TRUE(Protected(c));
  c.Locked = false;
  c.Origin = "human";
  EXPECT_TRUE(Protected(c));
  EXPECT_EQ(Len(Slot{"t", 10, 25}), 15);
}

TEST(TuneNote, ShapeAndMoved) {
  TuneNote n;
  // 1 - 0.25 = 0.75 is exact in binary, so plain equality works in the checks below.
  n.Flatten = 0.25;
  auto s = Shape(n);
  EXPECT_FALSE(s.Line);
  EXPECT_EQ(s.LineFactor, 0.75);
  EXPECT_EQ(s.ModFactor, 0.75);
  n.Mod = 0.5;  // flatten no longer applies
  s = Shape(n);
  EXPECT_EQ(s.LineFactor, 1);
  EXPECT_EQ(s.ModFactor, 1.5);
  n.Mod = 0;
  // Flatten is still 0.25, but a Line switches it off just as Mod did, so ModFactor returns to 1.
  n.Line = std::array<double, 2>{1, -2};
  s = Shape(n);
  ASSERT_TRUE(s.Line);
  EXPECT_EQ((*s.Line)[1], -2);
  EXPECT_EQ(s.ModFactor, 1);
  EXPECT_FALSE(Moved(n));
  n.DEnd = -0.1;
  EXPECT_TRUE(Moved(n));
}

TEST(AssetFileName, KeepsPathsInsideTheAssetsFolder) {
  std::pair<std::string, std::string> good[] = {
      {"take.wav", "take.wav"},          {"assets/take.wav", "take.wav"},
      {"../../etc/passwd", "passwd"},    {"C:\\Users\\me\\take.wav", "take.wav"},
      {"a/b\\c.wav", "c.wav"},           {"/abs/x.flac", "x.flac"},
      {"..take.wav", "..take.wav"},
  };
  for (const auto& [path, want] : good) {
    auto got = AssetFileName(path);
    ASSERT_TRUE(got) << path << ": " << got.error().message();
    EXPECT_EQ(*got, want) << path;
  }
  // Refusal is judged on what follows the last separator: "assets/" leaves nothing, "a/.." leaves
  // "..", and "C:take.wav" has no separator and keeps its colon.
  const char* bad[] = {"", ".", "..", "assets/", "a/..", "a\\.", "C:take.wav", "x.wav:stream", "dir/", "a\\"};
  for (const char* path : bad) EXPECT_FALSE(AssetFileName(path)) << path;
  // The length 7 keeps the NUL in the string. From the bare literal the text would end at "x", an
  // acceptable name.
  EXPECT_FALSE(AssetFileName(std::string("x\0y.wav", 7)));
}

TEST(Clone, SharesNothingAndKeepsAbsentApartFromEmpty) {
  EXPECT_FALSE(Clone(static_cast<const Project*>(nullptr)));
  Project p = New("c");
  // TempoMap is present but empty while MeterMap is absent; the copy must keep these two states
  // apart.
  p.TempoMap = std::vector<TempoEvent>{};
  p.MeterMap.reset();
  Track t;
  Clip c;
  Note n{.Tick = 0, .Dur = 10, .Pitch = 60, .Vel = 100, .Bend = {{0, 1.5}}};
  c.Notes = {n};
  c.Provenance = Provenance{.Generator = "g", .Params = {{"list", JSONValue::Array{1, "a", JSONValue::Object{{"k", 2}}}}}};
  Variant v;
  v.Notes = std::vector<Note>{};
  c.Variants = {v};
  t.Clips = {c};
  AutomationLane lane{.ID = "l", .Target = "volume"};
  t.Automation = {lane};
  p.Tracks = {t};
  auto copy = Clone(&p);
  ASSERT_TRUE(copy);
  EXPECT_EQ(*copy, p);
  EXPECT_TRUE(copy->TempoMap && copy->TempoMap->empty());
  EXPECT_FALSE(copy->MeterMap);
  EXPECT_TRUE(copy->Tracks[0].Clips[0].Variants[0].Notes.has_value());
  EXPECT_FALSE(copy->Tracks[0].Automation[0].Points.has_value());
  // Equality alone can't reveal shared storage, so the copy is changed deep down, in a bend and in
  // a JSON array, and p is then read again for its old values.
  copy->Tracks[0].Clips[0].Notes[0].Bend[0].D = -3;
  auto& params = copy->Tracks[0].Clips[0].Provenance->Params["list"];
  std::get<JSONValue::Array>(params.V)[2] = JSONValue("changed");
  EXPECT_EQ(p.Tracks[0].Clips[0].Notes[0].Bend[0].D, 1.5);
  const auto& orig = std::get<JSONValue::Array>(p.Tracks[0].Clips[0].Provenance->Params.at("list").V);
  EXPECT_TRUE(std::holds_alternative<JSONValue::Object>(orig[2].V));
}

}  // namespace
}  // namespace marbulon::project
