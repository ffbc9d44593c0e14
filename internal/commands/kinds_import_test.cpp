// Importing MIDI tracks and audio files.
#include <gtest/gtest.h>

#include "internal/commands/kinds_testkit.h"
#include "internal/commands/range_kinds.h"
#include "internal/project/lookup.h"

namespace marbulon::commands {
namespace {

using kindkit::CheckErrors;
using kindkit::Exec;
using kindkit::Song;

// The id must name a track of p, because the pointer FindTrack returns is dereferenced as it is.
// The result refers into p itself, so take it after the command has run: an import adds to the
// track list, which can move the tracks already there.
const project::Track& T(const Project& p, std::string_view id) { return *project::FindTrack(p, id).first; }

// Takes one track object, or several already joined with commas, and puts them in the "tracks"
// array. The extra text lands behind the closing bracket, so it has to bring its own leading
// comma: `,"origin":"robot"` gives {"tracks":[...],"origin":"robot"}.
std::string Midi(std::string_view track, std::string_view extra = "") {
  return std::string(R"({"tracks":[)") + std::string(track) + "]" + std::string(extra) + "}";
}
// The notes are listed with tick 480 before tick 0, and the pedal hold runs from 3000 to 8000 in a
// clip 3840 long, so that a test can see the import sort the one and trim the other.
constexpr const char* kPiano =
    R"({"trackId":"n1","clipId":"nc1","name":"Piano","role":"keys","instrument":{"program":0},"start":0,"len":3840,"notes":[{"tick":480,"dur":10,"pitch":64,"vel":90},{"tick":0,"dur":10,"pitch":60,"vel":90}],"pedal":[{"tick":3000,"dur":5000}]})";

// Track numbers in the messages count from 0, so a bad second track is reported as track 1. The
// span row with start 9223372036854775800 and len 10 has an end above the int64 maximum of
// 9223372036854775807, and is refused as an invalid span just like a negative start.
TEST(ImportErrors, Refusals) {
  // The strings Midi returns are temporaries that last until this whole statement ends, which
  // keeps the c_str() pointers valid during the call. Building the list in a statement of its own
  // would leave them pointing at freed text.
  CheckErrors({
      {"ImportMIDI", Midi(kPiano).c_str(),
       R"(ImportMIDI: protected: actor "llm" cannot modify clip  (importing material is reserved for the user); stage variants instead)",
       "llm"},
      {"ImportMIDI", Midi(kPiano, R"(,"origin":"robot")").c_str(), R"(ImportMIDI: invalid command: invalid origin "robot")"},
      {"ImportMIDI", Midi(kPiano, R"(,"origin":"generated")").c_str(),
       "ImportMIDI: invalid command: imported material cannot have origin generated (it has no provenance)"},
      {"ImportMIDI", R"({"tracks":[]})", "ImportMIDI: invalid command: no tracks to import"},
      {"ImportMIDI", Midi(R"({"trackId":"t1","name":"X","role":"keys","len":10})").c_str(),
       R"(ImportMIDI: invalid command: track 0: id "t1" already exists)"},
      {"ImportMIDI", Midi(std::string(kPiano) + R"(,{"name":"X","len":10})").c_str(),
       R"(ImportMIDI: invalid command: track 1: invalid role "")"},
      {"ImportMIDI", Midi(R"({"name":"  ","role":"bass","len":10})").c_str(), "ImportMIDI: invalid command: track 0: empty name"},
      {"ImportMIDI", Midi(R"({"name":"B","role":"bass","start":-1,"len":10})").c_str(),
       "ImportMIDI: invalid command: track 0: invalid clip span start=-1 len=10"},
      {"ImportMIDI", Midi(R"({"name":"B","role":"bass","start":9223372036854775800,"len":10})").c_str(),
       "ImportMIDI: invalid command: track 0: invalid clip span start=9223372036854775800 len=10"},
      {"ImportMIDI", Midi(kPiano, R"(,"origin":"derived","sourceAssetId":"zz")").c_str(),
       R"(ImportMIDI: not found: asset "zz")"},
      {"ImportAudio", R"({"asset":{"path":"a.wav"},"start":0,"len":10})",
       R"(ImportAudio: protected: actor "generator" cannot modify clip  (importing audio is reserved for the user); stage variants instead)",
       "generator"},
      {"ImportAudio", R"({"asset":{"id":"as1","path":"a.wav"},"start":0,"len":10})",
       R"(ImportAudio: invalid command: asset "as1" already exists)"},
      {"ImportAudio", R"({"asset":{},"start":0,"len":10})", "ImportAudio: invalid command: asset path is empty"},
      {"ImportAudio", R"({"asset":{"path":"a.wav"},"start":0,"len":0})",
       "ImportAudio: invalid command: invalid audio clip span start=0 len=0"},
      {"ImportAudio", R"({"asset":{"path":"a.wav"},"trackId":"zz","start":0,"len":10})", R"(ImportAudio: not found: track "zz")"},
  });
  // Onto a track whose clips overlap the span: the overlap refusal.
  Project p = Song();
  auto r = Exec(p, "ImportAudio", R"({"asset":{"path":"a.wav"},"trackId":"t2","start":0,"len":2000})");
  ASSERT_FALSE(r);
  // Just the command name and the error class are pinned; the detail after them may be reworded
  // without touching this test.
  EXPECT_TRUE(r.error().message().starts_with("ImportAudio: invalid command: ")) << r.error().message();
}

TEST(ImportMIDI, TracksClipsAndMaps) {
  Project p = Song();
  // This track names neither a trackId nor a clipId, so the command has to make them up, while
  // kPiano brings its own.
  const std::string drums =
      R"({"name":"Kit","role":"drums","instrument":{"program":0},"start":3840,"len":960,"notes":[],"bendRange":12})";
  auto r = Exec(p, "ImportMIDI", Midi(std::string(kPiano) + "," + drums));
  ASSERT_TRUE(r) << r.error().message();
  const project::Track& piano = T(p, "n1");
  EXPECT_EQ(p.Tracks.back().Name, "Kit");
  // The body says nothing about the mix, so these are the values a new imported track starts with.
  EXPECT_EQ(piano.Mix, (project::Mix{1, 0, false, false}));
  ASSERT_EQ(piano.Clips.size(), 1u);
  // No origin was given in the body, and the clip comes out as human.
  EXPECT_EQ(piano.Clips[0].Origin, "human");
  EXPECT_EQ(piano.Clips[0].Notes[0].Pitch, 60);                       // sorted
  EXPECT_EQ(piano.Clips[0].Pedal, (std::vector<project::Span>{{3000, 840}}));  // tidied to the clip
  // The body sets just the program; the Drums flag comes out true for this track with the role
  // drums.
  EXPECT_TRUE(p.Tracks.back().Instrument.Drums);
  EXPECT_EQ(p.Tracks.back().BendRange, 12);
  // Fresh ids were filled and the logged body carries them.
  const std::string kit = p.Tracks.back().ID;
  EXPECT_FALSE(kit.empty());
  EXPECT_NE(BodyJSON(*r->Env.Cmd)->find("\"trackId\":\"" + kit + "\""), std::string::npos);
  // No maps: one region per track and the song's maps unchanged.
  EXPECT_EQ(r->Regions, (std::vector<Region>{{"n1", 0, project::EndOfSong}, {kit, 0, project::EndOfSong}}));
  EXPECT_EQ(p.TempoMap->size(), 2u);

  // A fresh song is needed because n1 now exists in p, and an import refuses a track id that is
  // already taken.
  Project q = Song();
  auto m = Exec(q, "ImportMIDI", Midi(kPiano, R"(,"tempoMap":[{"tick":0,"bpm":90}],"origin":"derived","sourceAssetId":"as1")"));
  ASSERT_TRUE(m) << m.error().message();
  // The imported map replaces the song's two tempo events instead of being merged with them.
  EXPECT_EQ(*q.TempoMap, (std::vector<project::TempoEvent>{{0, 90, false}}));
  // A new tempo map touches more than the imported track, so the last region has an empty track id
  // and spans the song from 0 to its end.
  EXPECT_EQ(m->Regions.back(), (Region{"", 0, project::EndOfSong}));
  // Derived is accepted where generated was refused, because the command writes the provenance
  // itself and records the source asset's id in it.
  const auto& prov = *T(q, "n1").Clips[0].Provenance;
  EXPECT_EQ(prov.Generator, "transcription");
  EXPECT_EQ(prov.Version, "1");
  EXPECT_EQ(prov.Params.at("sourceAsset"), project::JSONValue("as1"));
}

TEST(ImportMIDI, BendRanges) {
  // An unusable range doesn't fail the import: 60 and -3 are stored as 0, and so is 2, while 12
  // and 48 are kept. The first entry spells out std::pair to fix the element type that the bare
  // braces after it convert to.
  for (auto [in, want] : {std::pair{2, 0}, {12, 12}, {60, 0}, {-3, 0}, {48, 48}}) {
    // Each round starts from a new song, as the id n1 can be imported just once into the same
    // project.
    Project p = Song();
    ASSERT_TRUE(Exec(p, "ImportMIDI",
                     Midi(R"({"trackId":"n1","name":"B","role":"bass","len":10,"bendRange":)" + std::to_string(in) + "}")));
    EXPECT_EQ(T(p, "n1").BendRange, want) << in;
  }
}

TEST(ImportAudio, NewAudioTrackHoldsTheClip) {
  Project p = Song();
  // With no trackId in the body the command makes the track as well as the asset and the clip.
  auto r = Exec(p, "ImportAudio", R"({"asset":{"id":"as9","path":"take9.wav"},"clipId":"ac","start":960,"len":3840})");
  ASSERT_TRUE(r) << r.error().message();
  const project::Track& t = p.Tracks.back();
  EXPECT_EQ(t.Name, "Audio");
  EXPECT_EQ(t.Role, "other");
  // An audio track, so a copy of its clip pastes back onto it.
  EXPECT_EQ(t.Input, "audio");
  EXPECT_EQ(p.Assets.at("as9").Kind, "audio");
  ASSERT_EQ(t.Clips.size(), 1u);
  EXPECT_EQ(t.Clips[0].AudioRef, "as9");
  // The region ends at 960 + 3840 = 4800, the end of the clip, and not at the end of the song as
  // in the MIDI import.
  EXPECT_EQ(r->Regions, (std::vector<Region>{{t.ID, 960, 4800}}));
  auto copy = CopyClips(p, {"ac"});
  ASSERT_TRUE(copy);
  PasteClips paste;
  // The clip ends at 4800, so the paste at 7680 lands on free space, from 7680 to 11520.
  paste.At = 7680;
  paste.Len = copy->Len;
  paste.Tracks = *copy->Tracks;
  // The struct goes through its JSON body, so the copied clips are decoded again just as a request
  // from outside would be.
  auto pasted = Exec(p, "PasteClips", *BodyJSON(paste));
  EXPECT_TRUE(pasted) << pasted.error().message();
}

}  // namespace
}  // namespace marbulon::commands
