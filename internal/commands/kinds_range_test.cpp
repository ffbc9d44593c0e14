// The selection kinds and the clipboard: refusals, and the worked examples
// with their ids (seed S gives S.1, S.2, ...).
#include <gtest/gtest.h>

#include "internal/commands/kinds_testkit.h"
#include "internal/commands/range_kinds.h"
#include "internal/project/lookup.h"

namespace marbulon::commands {
namespace {

using kindkit::CheckErrors;
using kindkit::Exec;
using kindkit::Clips;
using kindkit::MidiClip;
using kindkit::Span3;

constexpr int64_t kEnd = project::EndOfSong;


// Two MIDI tracks A and B and an audio track V.
Project Small() {
  // On Alpha, c1 runs from 0 to 1920 and c2 from 1920 to 5760, so the two touch without a gap.
  // Note ticks count from the start of their clip. An edge at 3840 falls 1920 ticks into c2,
  // between its notes at 0 and 2000, which is what the cutting tests below rely on.
  Project p = project::New("Small");
  project::Track a = kindkit::MidiTrack("A", "Alpha", "keys");
  a.Clips.push_back(MidiClip("c1", 0, 1920, "human", {{0, 480, 60, 90, {}}, {1500, 100, 62, 90, {}}}));
  a.Clips.push_back(MidiClip("c2", 1920, 3840, "human", {{0, 100, 64, 90, {}}, {2000, 100, 65, 90, {}}}));
  project::Track b = kindkit::MidiTrack("B", "Beta", "bass");
  project::Track v = kindkit::MidiTrack("V", "Voice", "vocal");
  // The helper builds a MIDI track; setting Input to "audio" is what makes this one an audio
  // track.
  v.Input = "audio";
  p.Tracks = {a, b, v};
  return p;
}

// Ranges are half open, so equal edges such as 3840-3840 count as empty. Two rows pass the int64
// maximum of 9223372036854775807: 10 + 9223372036854775800 for a move, and 9223372036854775000 +
// 3840 for a paste. Both must be reported as out of range and not wrap round to a negative tick. A
// move from 1920 by -3840 would land at -1920, before the song.
TEST(RangeErrors, AllKinds) {
  // The fourth field, where a row has one, is the actor that runs the command. A pasted clip has
  // to lie within 0 and len: 2000 + 2000 = 4000 passes 3840, and a start of -1 lies before the
  // span. One bad id or track among good ones, as in "t1","zz", is enough to refuse the command.
  CheckErrors({
      {"ClearRange", R"({"trackIds":["t1"],"start":0,"end":10})",
       R"(ClearRange: protected: actor "llm" cannot modify clip  (clearing a selection is reserved for the user); stage variants instead)",
       "llm"},
      {"ClearRange", R"({"trackIds":["t1"],"start":3840,"end":3840})", "ClearRange: invalid command: empty range 3840-3840"},
      {"ClearRange", R"({"trackIds":["t1"],"start":-1,"end":10})", "ClearRange: invalid command: empty range -1-10"},
      {"ClearRange", R"({"trackIds":[],"start":0,"end":10})", "ClearRange: invalid command: no tracks"},
      {"ClearRange", R"({"trackIds":["t1","zz"],"start":0,"end":10})", R"(ClearRange: not found: track "zz")"},
      {"ClearRange", R"({"trackIds":["b1"],"start":0,"end":10})", R"(ClearRange: invalid command: "Verb" is a bus: it holds no clips)"},
      {"ClearRange", R"({"trackIds":["t1","t3","t1"],"start":0,"end":10})", "ClearRange: invalid command: track t1 is listed twice"},
      {"MoveRange", R"({"trackIds":["t1"],"start":0,"end":10,"delta":5})",
       R"(MoveRange: protected: actor "generator" cannot modify clip  (moving a selection is reserved for the user); stage variants instead)",
       "generator"},
      {"MoveRange", R"({"trackIds":["t1"],"start":10,"end":0,"delta":5})", "MoveRange: invalid command: empty range 10-0"},
      {"MoveRange", R"({"trackIds":["t1"],"start":1920,"end":3840,"delta":-3840})",
       "MoveRange: invalid command: the selection would start before the song"},
      {"MoveRange", R"({"trackIds":["t1"],"start":0,"end":10,"delta":9223372036854775800})",
       "MoveRange: invalid command: tick 10 + 9223372036854775800 is out of range"},
      {"MoveRange", R"({"trackIds":["t1"],"toTrackIds":["t3","t4"],"start":0,"end":10,"delta":5})",
       "MoveRange: invalid command: 2 destination tracks for 1 tracks"},
      {"MoveRange", R"({"trackIds":["t1"],"toTrackIds":["b1"],"start":0,"end":10,"delta":5})",
       R"(MoveRange: invalid command: "Verb" is a bus: it holds no clips)"},
      {"MoveRange", R"({"trackIds":["t2"],"toTrackIds":["t1"],"start":0,"end":10,"delta":5})",
       R"(MoveRange: invalid command: "Vox" and "Bass" are different kinds of track)"},
      {"MoveRange", R"({"trackIds":["t4"],"start":7000,"end":8000,"delta":3840})",
       "MoveRange: invalid command: clip P1 only holds proposals; commit or discard them first"},
      {"PasteClips", R"({"at":0,"len":10,"tracks":[{"trackId":"t1","clips":[]}]})",
       R"(PasteClips: protected: actor "llm" cannot modify clip  (pasting is reserved for the user); stage variants instead)",
       "llm"},
      {"PasteClips", R"({"at":-1,"len":10,"tracks":[{"trackId":"t1","clips":[]}]})", "PasteClips: invalid command: nothing to paste at -1"},
      {"PasteClips", R"({"at":7680,"len":0,"tracks":[{"trackId":"t1","clips":[]}]})", "PasteClips: invalid command: nothing to paste at 7680"},
      {"PasteClips", R"({"at":9223372036854775000,"len":3840,"tracks":[{"trackId":"t1","clips":[]}]})",
       "PasteClips: invalid command: tick 9223372036854775000 + 3840 is out of range"},
      {"PasteClips", R"({"at":7680,"len":3840,"tracks":[]})", "PasteClips: invalid command: no tracks"},
      {"PasteClips", R"({"at":7680,"len":3840,"tracks":[{"trackId":"t1","clips":[{"id":"x","start":2000,"len":2000}]}]})",
       "PasteClips: invalid command: a pasted clip (2000+2000) is outside the copied span (3840)"},
      {"PasteClips", R"({"at":7680,"len":3840,"tracks":[{"trackId":"t1","clips":[{"id":"x","start":-1,"len":20}]}]})",
       "PasteClips: invalid command: a pasted clip (-1+20) is outside the copied span (3840)"},
      {"PasteClips", R"({"at":7680,"len":3840,"tracks":[{"trackId":"t1","clips":[{"id":"x","start":0,"len":9223372036854775807}]}]})",
       "PasteClips: invalid command: a pasted clip (0+9223372036854775807) is outside the copied span (3840)"},
      {"PasteClips", R"({"at":7680,"len":3840,"tracks":[{"trackId":"t1","clips":[{"id":"x","start":0,"len":20,"audioRef":"as1"}]}]})",
       R"(PasteClips: invalid command: audio clips can't go on "Bass" (a MIDI track))"},
      {"PasteClips", R"({"at":7680,"len":3840,"tracks":[{"trackId":"t2","clips":[{"id":"x","start":0,"len":20}]}]})",
       R"(PasteClips: invalid command: MIDI clips can't go on "Vox" (a audio track))"},
      {"PasteClips", R"({"at":7680,"len":3840,"tracks":[{"trackId":"t2","clips":[{"id":"x","start":0,"len":20,"audioRef":"as7"}]}]})",
       "PasteClips: invalid command: the copied audio isn't in this project"},
      {"DeleteClips", R"({"clipIds":[]})", "DeleteClips: invalid command: no clips"},
      {"DeleteClips", R"({"clipIds":["g1","zz"]})", R"(DeleteClips: not found: clip "zz")"},
      {"DeleteClips", R"({"clipIds":["g1","L1"]})",
       R"(DeleteClips: protected: actor "llm" cannot modify clip L1 (clip is locked); stage variants instead)", "llm"},
      {"DeleteClips", R"({"clipIds":["h1"]})",
       R"(DeleteClips: protected: actor "generator" cannot modify clip h1 (clip is human-authored); stage variants instead)",
       "generator"},
  });
  // The same deletion from the user goes through.
  Project p = kindkit::Song();
  // These are the ids refused to the llm above; the lock on L1 doesn't hold back the user.
  EXPECT_TRUE(Exec(p, "DeleteClips", R"({"clipIds":["g1","L1"]})"));
  // Copies refuse as the kinds do, without a prefix.
  EXPECT_EQ(CopyRange(p, {"t1"}, 5, 5).error().message(), "invalid command: empty range 5-5");
  EXPECT_EQ(CopyRange(p, {"b1"}, 0, 5).error().message(), R"(invalid command: "Verb" is a bus: it holds no clips)");
  EXPECT_EQ(CopyClips(p, {}).error().message(), "invalid command: no clips");
  // One unknown id refuses the whole copy, even though k1 could be copied.
  EXPECT_EQ(CopyClips(p, {"k1", "zz"}).error().message(), R"(not found: clip "zz")");
}

TEST(Clipboard, CopyRangeCutsAtTheEdges) {
  Project p = project::New("c");
  project::Track a = kindkit::MidiTrack("A", "Alpha", "keys");
  // The range used below starts at 1920, in the middle of this clip, so the first note falls
  // before the cut, the second exactly on it and the third behind it.
  a.Clips.push_back(MidiClip("c1", 0, 3840, "human", {{0, 480, 60, 90, {}}, {1920, 480, 62, 90, {}}, {3000, 100, 64, 90, {}}}));
  project::Track b = kindkit::MidiTrack("B", "Beta", "bass");
  p.Tracks = {a, b};
  // Listed in another order than the project's: the reply keeps the project's.
  auto c = CopyRange(p, {"B", "A"}, 1920, 5760);
  ASSERT_TRUE(c) << c.error().message();
  // The length is that of the range, 5760 - 1920, and not of the material found in it, which ends
  // at 3840.
  EXPECT_EQ(c->Len, 3840);
  ASSERT_EQ(c->Tracks->size(), 2u);
  EXPECT_EQ((*c->Tracks)[0].TrackID, "A");
  ASSERT_EQ((*c->Tracks)[0].Clips.size(), 1u);
  const project::Clip& piece = (*c->Tracks)[0].Clips[0];
  // A copied piece still carries the id of the clip it was cut from; new ids are given out when it
  // is pasted.
  EXPECT_EQ(piece.ID, "c1");
  // Starts are relative to the range: the cut at 1920 becomes 0, and the piece is 1920 long
  // because c1 ends at 3840.
  EXPECT_EQ(piece.Start, 0);
  EXPECT_EQ(piece.Len, 1920);
  // Notes are counted from the new start: 1920 becomes 0 and 3000 becomes 1080. The note at 0
  // started before the range and is dropped.
  EXPECT_EQ(piece.Notes, (std::vector<project::Note>{{0, 480, 62, 90, {}}, {1080, 100, 64, 90, {}}}));
  // A listed track with nothing in the range stays in the reply with an empty list. It matters to
  // a later paste, which empties the span on such a track too.
  EXPECT_EQ(*json::Marshal((*c->Tracks)[1]), R"({"trackId":"B","clips":[]})");
  // The project is untouched.
  EXPECT_EQ(project::FindTrack(p, "A").first->Clips[0].Len, 3840);
}

TEST(Clipboard, CopyClipsIsRelativeToTheEarliest) {
  Project p = project::New("c");
  project::Track a = kindkit::MidiTrack("A", "Alpha", "keys");
  a.Clips.push_back(MidiClip("x", 3840, 3840, "human"));
  a.Clips.push_back(MidiClip("y", 11520, 3840, "human"));
  // A variant is added to y just to show that the copy leaves it behind.
  a.Clips.back().Variants = {project::Variant{.ID = "v", .Notes = std::vector<project::Note>{}}};
  project::Track b = kindkit::MidiTrack("B", "Beta", "bass");
  b.Clips.push_back(MidiClip("P", 0, 960, "generated"));
  // A pending clip holds proposals and no material of its own yet, so it is there to be passed
  // over by the copy.
  b.Clips.back().Pending = true;
  p.Tracks = {a, b};
  // The ids are given out of order and with a repeat; the result comes back in time order, x
  // before y.
  auto c = CopyClips(p, {"y", "x", "y"});
  ASSERT_TRUE(c);
  // The span goes from the start of x at 3840 to the end of y at 11520 + 3840 = 15360, which makes
  // 11520. By the same offset y starts at 11520 - 3840 = 7680.
  EXPECT_EQ(c->Len, 11520);
  ASSERT_EQ(c->Tracks->size(), 1u);
  const auto& clips = (*c->Tracks)[0].Clips;
  ASSERT_EQ(clips.size(), 2u);  // an id listed twice is copied once
  EXPECT_EQ(clips[0].Start, 0);
  EXPECT_EQ(clips[1].Start, 7680);
  EXPECT_TRUE(clips[1].Variants.empty());
  // Only a pending clip: the span, and no tracks at all.
  auto only = CopyClips(p, {"P"});
  ASSERT_TRUE(only);
  // The pending clip still sets the length, 960, although it isn't copied. The list of tracks is
  // null, not [], as it was never made.
  EXPECT_EQ(*json::Marshal(*only), R"({"len":960,"tracks":null})");
}

TEST(MoveRange, MovesWholeClipsAndCutsTheRest) {
  Project p = Small();
  auto r = Exec(p, "MoveRange", R"({"trackIds":["A"],"start":0,"end":3840,"delta":7680,"seed":"S"})");
  ASSERT_TRUE(r) << r.error().message();
  // c1 lies wholly inside the range and moves with its id, from 0 to 7680. c2 is cut at 3840: the
  // part outside the range keeps the id c2, and the part inside needs a new one, S.1, and goes
  // from 1920 to 9600.
  EXPECT_EQ(Clips(p, "A"), (std::vector<Span3>{{"c2", 3840, 5760}, {"c1", 7680, 9600}, {"S.1", 9600, 11520}}));
  // A move changes two stretches, the one it empties and the one it fills, so both are reported.
  EXPECT_EQ(r->Regions, (std::vector<Region>{{"A", 0, 3840}, {"A", 7680, 11520}}));
  // The piece keeps the notes that started inside the range.
  EXPECT_EQ(project::FindClip(p, "S.1").clip->Notes.size(), 1u);

  Project q = Small();
  auto c = Exec(q, "MoveRange", R"({"trackIds":["A"],"start":0,"end":3840,"delta":7680,"copy":true,"seed":"S"})");
  ASSERT_TRUE(c);
  // A copy leaves c1 and c2 whole and in place, so both of the pieces at the destination need new
  // ids, S.1 and S.2.
  EXPECT_EQ(Clips(q, "A"),
            (std::vector<Span3>{{"c1", 0, 1920}, {"c2", 1920, 5760}, {"S.1", 7680, 9600}, {"S.2", 9600, 11520}}));
  // The source is unchanged, so just the destination is reported.
  EXPECT_EQ(c->Regions, (std::vector<Region>{{"A", 7680, 11520}}));
}

TEST(MoveRange, OntoOtherTracksAndOverItself) {
  Project p = Small();
  // A move onto an overlapping stretch of the same track: the source is
  // cleared before the destination is filled.
  ASSERT_TRUE(Exec(p, "MoveRange", R"({"trackIds":["A"],"start":0,"end":1920,"delta":960,"seed":"S"})"));
  // The move fills 960 to 2880, which takes the first 960 ticks off c2 and leaves it from 2880 to
  // 5760. With the order turned round, clearing 0 to 1920 last would cut into the clip that had
  // just landed at 960.
  EXPECT_EQ(Clips(p, "A"), (std::vector<Span3>{{"c1", 960, 2880}, {"c2", 2880, 5760}}));
  // Swapping two tracks' material.
  Project q = Small();
  project::FindTrack(q, "B").first->Clips.push_back(MidiClip("b1", 0, 960, "human"));
  // Sources and destinations pair up by position, A to B and B to A. The material of both has to
  // be lifted before either track is filled; otherwise c1 landing on B would wipe out b1 before it
  // was read.
  ASSERT_TRUE(Exec(q, "MoveRange",
                   R"({"trackIds":["A","B"],"toTrackIds":["B","A"],"start":0,"end":1920,"delta":0,"seed":"S"})"));
  // c2 starts at 1920, exactly where the range ends, so it isn't part of the swap and stays on A.
  EXPECT_EQ(Clips(q, "A"), (std::vector<Span3>{{"b1", 0, 960}, {"c2", 1920, 5760}}));
  EXPECT_EQ(Clips(q, "B"), (std::vector<Span3>{{"c1", 0, 1920}}));
}

TEST(PasteClips, IdsRunOverClearsAndClips) {
  Project p = Small();
  auto r = Exec(p, "PasteClips", R"({"at":7680,"len":3840,"seed":"S","tracks":[
      {"trackId":"A","clips":[{"id":"x","start":0,"len":960,"origin":"human"},{"id":"y","start":1920,"len":960,"origin":"human"}]},
      {"trackId":"B","clips":[{"id":"z","start":0,"len":3840,"origin":"human","locked":true}]}]})");
  ASSERT_TRUE(r) << r.error().message();
  // Pasted starts are offsets from "at": y goes to 7680 + 1920 = 9600. The numbers S.1 and S.4 are
  // missing here because clearing the span on each track uses up one before that track's clips get
  // theirs, even when no clip there has to be cut.
  EXPECT_EQ(Clips(p, "A"), (std::vector<Span3>{{"c1", 0, 1920}, {"c2", 1920, 5760}, {"S.2", 7680, 8640}, {"S.3", 9600, 10560}}));
  // The ids in the body, such as z, aren't kept; the count simply runs on from track A to track B.
  EXPECT_EQ(Clips(p, "B"), (std::vector<Span3>{{"S.5", 7680, 11520}}));
  // The lock comes along with the pasted clip.
  EXPECT_TRUE(project::FindClip(p, "S.5").clip->Locked);
  EXPECT_EQ(r->Regions, (std::vector<Region>{{"A", 7680, 11520}, {"B", 7680, 11520}}));
  // An empty clip list still empties the span.
  ASSERT_TRUE(Exec(p, "PasteClips", R"({"at":0,"len":3840,"seed":"T","tracks":[{"trackId":"A","clips":[]}]})"));
  // c1 lay wholly in the span and is gone; c2 loses its part before 3840 and keeps its id. The
  // clips from the first paste are out of reach.
  EXPECT_EQ(Clips(p, "A"), (std::vector<Span3>{{"c2", 3840, 5760}, {"S.2", 7680, 8640}, {"S.3", 9600, 10560}}));
}

TEST(DeleteClips, RepeatedIdsDeleteOnce) {
  Project p = Small();
  auto r = Exec(p, "DeleteClips", R"({"clipIds":["c2","c2","c1"]})");
  ASSERT_TRUE(r);
  EXPECT_TRUE(Clips(p, "A").empty());
  // The regions follow the order in which the ids were first listed, c2 before c1, and the repeat
  // of c2 adds neither a second region nor a "not found" error.
  EXPECT_EQ(r->Regions, (std::vector<Region>{{"A", 1920, 5760}, {"A", 0, 1920}}));
}

}  // namespace
}  // namespace marbulon::commands
