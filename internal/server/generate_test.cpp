/*
 * Runs the routes end to end: a Folder stores a project on disk, serves it on a loopback port and
 * sends HTTP requests, and the tests judge the reply and the project read back over the same API.
 * Song is the starting project, with fixed track and clip ids that request bodies can name.
 * Expected ticks rest on bars of 3840 ticks and 120 bpm. DerivedSeed alone needs no server.
 */
#include "internal/server/generate.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/commands/engine.h"
#include "internal/project/codec.h"
#include "internal/project/ids.h"
#include "internal/project/ops.h"
#include "internal/project/testsong.h"
#include "internal/server/listener.h"
#include "internal/server/testclient.h"
#include "internal/server/testserver.h"
#include "internal/store/dir.h"

namespace marbulon::server {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using project::Note;
using project::Project;
using testing::Reply;
using testing::request;

constexpr int64_t kBar = 3840;

// Without notes the track gets no clip from here. Otherwise it gets one of four bars, its id built
// from t.ID because id has been moved from by then; the keys track's clip is keys-take, the name
// the quantize requests use.
project::Track Track(std::string id, std::string name, std::string role, std::vector<Note> notes = {}) {
  project::Track t = project::testsong::MidiTrack(std::move(id), std::move(name), std::move(role));
  if (!notes.empty()) {
    project::Clip c;
    c.ID = t.ID + "-take";
    c.Len = 4 * kBar;
    c.Origin = "human";
    c.Notes = std::move(notes);
    t.Clips.push_back(std::move(c));
  }
  return t;
}

// Four bars of C G Am F in C major: keys with a chord on every bar, drums
// with a kick on every beat, and an empty bass track to generate into.
Project Song() {
  Project p = project::New("Generate");
  p.Keys = {{0, "C", "major", "user"}};
  p.Chords = {{0, kBar, "C", "user"}, {kBar, kBar, "G", "user"}, {2 * kBar, kBar, "Am", "user"}, {3 * kBar, kBar, "F", "user"}};
  p.Sections = {{"sec1", "Verse", 0, 4 * kBar}};
  std::vector<Note> keys, kicks;
  // MIDI pitches, one row a bar in the order of the chords above: 60, 64, 67 is C E G, and 53, 57,
  // 60 is F A C.
  const int64_t triads[4][3] = {{60, 64, 67}, {55, 59, 62}, {57, 60, 64}, {53, 57, 60}};
  for (int64_t b = 0; b < 4; ++b) {
    for (int64_t pitch : triads[b]) keys.push_back({b * kBar, kBar, pitch, 80, {}});
    for (int64_t beat = 0; beat < 4; ++beat) kicks.push_back({b * kBar + beat * 960, 120, 36, 100, {}});
  }
  // The order counts: later tests reach the tracks by index, 0 for t1, 1 for keys and 2 for drums.
  p.Tracks = {Track("t1", "Bass", "bass"), Track("keys", "Keys", "keys", keys), Track("drums", "Drums", "drums", kicks)};
  return p;
}

// A project folder served over loopback, as -dir serves one.
struct Folder {
  fs::path dir;
  std::shared_ptr<commands::Engine> engine;
  std::shared_ptr<Server> srv;
  std::unique_ptr<Listener> l;
  std::string addr;

  // With open false no folder is created and the server gets no engine, which is the state without
  // a project; engine then stays null, so a test must not use it.
  explicit Folder(const Project& p, bool open = true) {
    dir = fs::temp_directory_path() / ("generate-test-" + std::to_string(getpid()) + "-" + std::to_string(rand()));
    Options o;
    if (open) {
      auto d = store::Dir::Create(dir.string(), p);
      EXPECT_TRUE(d) << (d ? "" : d.error().message());
      auto sink = commands::FolderSink(std::make_shared<store::Dir>(std::move(*d)));
      std::shared_ptr<project::IDSource> ids(project::NewRandomIDGen());
      engine = std::shared_ptr<commands::Engine>(
          commands::NewEngine(Project(p), ids, commands::SystemClock(), commands::WithSink(sink)));
      o.Engine = engine;
    }
    srv = Server::New(std::move(o));
    l = testing::ServeOnLoopback(srv, addr);
  }
  // The listener stops before the folder is deleted, so requests aren't served from files that are
  // going away. Passing ec keeps remove_all from throwing inside a destructor.
  ~Folder() {
    (void)l->Shutdown(std::chrono::seconds(2));
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  Reply get(const std::string& target) const { return request(addr, "GET", target); }
  Reply post(const std::string& target, const std::string& body) const { return request(addr, "POST", target, body); }
  Reply command(const std::string& type, const std::string& cmd) const {
    return post("/api/commands", R"({"baseRev":-1,"type":")" + type + R"(","cmd":)" + cmd + "}");
  }
  // Cuts the project's JSON out of the reply for Decode. The 10 is the length of "project":
  // itself, and the cut ends at the comma before "timing", so that key must directly follow the
  // project. If decoding fails, the test is marked failed and an empty project comes back.
  Project project() const {
    auto rep = get("/api/project");
    EXPECT_EQ(rep.status, 200);
    size_t at = rep.body.find("\"project\":") + 10;
    size_t end = rep.body.find(",\"timing\":");
    auto p = project::Decode(std::string_view(rep.body).substr(at, end - at));
    EXPECT_TRUE(p) << (p ? "" : p.error().message());
    return p ? *p : Project{};
  }
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Compares with testdata/<name>; MARBULON_UPDATE_GOLDEN=1 rewrites it.
void Golden(const std::string& name, const std::string& got) {
  const std::string path = std::string(MARBULON_TESTDATA) + "/" + name;
  // The variable's presence is what counts, not its value. When it is set, the file is rewritten
  // and nothing is compared, so such a run can't fail on a difference.
  if (std::getenv("MARBULON_UPDATE_GOLDEN")) {
    std::ofstream(path, std::ios::binary) << got;
    return;
  }
  EXPECT_EQ(got, ReadFile(path)) << name;
}

// The pointer leads into p, so p must outlive it. Callers that dereference it at once rely on the
// track being there.
const project::Track* TrackOf(const Project& p, std::string_view id) {
  for (const auto& t : p.Tracks)
    if (t.ID == id) return &t;
  return nullptr;
}

TEST(Generate, ContextIsTheSummaryAndFollowsChanges) {
  Folder f(Song());
  Reply rep = f.get("/api/context?start=3840&end=11520&track=keys&track=t1");
  ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_EQ(rep.header["content-type"], "text/plain; charset=utf-8");
  EXPECT_EQ(rep.header["cache-control"], "no-store");
  Golden("context.txt", rep.body);
  // The ids line is on and the selection is read from the query.
  EXPECT_NE(rep.body.find("t1"), std::string::npos);

  ASSERT_EQ(f.command("SetTempo", R"({"bpm":96})").status, 200);
  Reply after = f.get("/api/context?start=3840&end=11520&track=keys&track=t1");
  ASSERT_EQ(after.status, 200);
  EXPECT_NE(after.body, rep.body);
  EXPECT_NE(after.body.find("96"), std::string::npos) << after.body;

  // Malformed numbers count as 0; a range over 10,000 bars is refused.
  EXPECT_EQ(f.get("/api/context?start=x&end=").status, 200);
  // This number still fits a signed 64-bit integer, so it is parsed as given and the refusal comes
  // from the range check, not from a parse that falls back to 0.
  rep = f.get("/api/context?start=0&end=9000000000000000000");
  EXPECT_EQ(rep.status, 400);
  EXPECT_NE(rep.body.find("render context: range 0-9000000000000000000 spans more than 10000 bars"), std::string::npos)
      << rep.body;
}

TEST(Generate, GeneratorListWithAndWithoutAProject) {
  Folder f(Song());
  Reply rep = f.get("/api/generators");
  ASSERT_EQ(rep.status, 200);
  EXPECT_EQ(rep.header["cache-control"], "no-store");
  Golden("generators.json", rep.body);
  EXPECT_TRUE(rep.body.starts_with(R"([{"name":"bass/line","version":"1","schema":{"type":"object","properties":{)"))
      << rep.body.substr(0, 200);
  EXPECT_NE(rep.body.find(R"("capo":{"type":"integer","description":"capo fret for open shapes","minimum":0,"maximum":7,"default":0})"),
            std::string::npos);
  EXPECT_NE(rep.body.find(R"("counter_line":{"type":"boolean","description":"add a moving chord-tone line above the chords","default":false})"),
            std::string::npos);

  // The generator list needs no project, so it must come back identical even for a ws that doesn't
  // exist, whereas the other routes tried here answer 410.
  Folder none(Song(), false);
  EXPECT_EQ(none.get("/api/generators").body, rep.body);
  EXPECT_EQ(none.get("/api/generators?ws=gone").body, rep.body);
  EXPECT_EQ(none.get("/api/context").status, 410);
  EXPECT_EQ(none.post("/api/generate", "{}").status, 410);
}

TEST(Generate, StageCommitAndUndo) {
  Folder f(Song());
  // Read before the request, because the seed is derived from the revision of the handler's
  // snapshot; staging then raises it by one.
  const int64_t rev = f.engine->Rev();
  Reply rep = f.post("/api/generate",
                     R"({"slot":{"trackId":"t1","startTick":0,"endTick":15360},"generator":"bass/line","params":{"pattern":"octave"},"seed":0,"count":0})");
  ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_TRUE(rep.body.starts_with(R"({"rev":)" + std::to_string(rev + 1) + R"(,"variants":[{"id":")")) << rep.body.substr(0, 100);

  Project p = f.project();
  const project::Track* t = TrackOf(p, "t1");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->Clips.size(), 1u);
  const project::Clip& staged = t->Clips[0];
  EXPECT_TRUE(staged.Pending);
  ASSERT_EQ(staged.Variants.size(), 3u);  // count 0 means 3
  const int64_t seed = derivedSeed(rev, {"t1", 0, 4 * kBar});
  EXPECT_EQ(staged.Variants[0].Provenance.Seed, seed);
  EXPECT_EQ(staged.Variants[0].Provenance.Generator, "bass/line");
  EXPECT_EQ(std::get<std::string>(staged.Variants[0].Provenance.Params.at("pattern").V), "octave");
  EXPECT_TRUE(staged.Variants[0].Label.ends_with(" (kick-locked)")) << staged.Variants[0].Label;
  for (const auto& v : staged.Variants) EXPECT_NE(rep.body.find(v.ID), std::string::npos);

  // The same seed on the same slot gives the same parts.
  rep = f.post("/api/generate", R"({"slot":{"trackId":"t1","startTick":0,"endTick":15360},"generator":"bass/line","params":{"pattern":"octave"},"seed":)" +
                                    std::to_string(seed) + R"(,"count":3})");
  ASSERT_EQ(rep.status, 200) << rep.body;
  Project twice = f.project();
  const auto& again = TrackOf(twice, "t1")->Clips;
  // The first variant's own id is skipped so that it can't match itself, and the search covers
  // every clip on the track, wherever the second staging put its variants.
  bool same = false;
  for (const auto& c : again)
    for (const auto& v : c.Variants)
      if (v.ID != staged.Variants[0].ID && v.Notes == staged.Variants[0].Notes && v.Rationale == staged.Variants[0].Rationale) same = true;
  EXPECT_TRUE(same);

  // Keep the first variant, then undo the keeping.
  const std::string pick = staged.Variants[1].ID;
  // The id belongs to index 1 of the first staging, so this commit also shows that those variants
  // are still on offer after the later one.
  rep = f.command("CommitVariant", R"({"slot":{"trackId":"t1","startTick":0,"endTick":15360},"variantId":")" + pick + R"("})");
  ASSERT_EQ(rep.status, 200) << rep.body;
  Project kept = f.project();
  bool found = false;
  for (const auto& c : TrackOf(kept, "t1")->Clips)
    if (!c.Pending && c.Notes == *staged.Variants[1].Notes) found = true;
  EXPECT_TRUE(found);
  ASSERT_EQ(f.command("Undo", "{}").status, 200);
  // Undo must bring back the clip list as it was just before the commit. The temporary project
  // lives until the comparison is done, so the pointer into it holds.
  EXPECT_EQ(TrackOf(f.project(), "t1")->Clips, TrackOf(twice, "t1")->Clips);
}

// Pins the exact number: a change to the hash, the shift or the text "12 {t1 0 3840}" would alter
// the seed of requests that give none.
TEST(Generate, DerivedSeed) {
  EXPECT_EQ(derivedSeed(12, {"t1", 0, 3840}), 1751563319531813451);
}

TEST(Generate, Refusals) {
  Folder f(Song());
  // This edit takes the revision to 1, so that a baseRev of 0 is out of date in the quantize case
  // and the last check can tell that no refused request was applied.
  ASSERT_EQ(f.command("SetTempo", R"({"bpm":100})").status, 200);
  const std::string slot = R"("slot":{"trackId":"t1","startTick":0,"endTick":3840})";
  struct Case {
    std::string target, body;
    int status;
    std::string error;
  };
  // The cases fail at different depths. 1e300 is finite but far over 86400 seconds, and
  // 9000000000000000000 fits an int64 but exceeds the tick limit of 2^40, so RecordCommand refuses
  // both. The unknown track and the mode "loop" pass RecordCommand and are refused on submit.
  const Case cases[] = {
      {"/api/generate", "{", 400, "bad request body: "},
      {"/api/generate", R"({)" + slot + R"(,"generator":"drums/pattern","extra":1})", 400,
       R"(bad request body: json: unknown field \"extra\")"},
      {"/api/generate", R"({)" + slot + R"(,"generator":"keys/comp"})", 400,
       R"(unknown generator \"keys/comp\" (available: bass/line, drums/pattern, guitar/rhythm, pad/strings))"},
      {"/api/generate", R"({)" + slot + R"(,"generator":"drums/pattern","params":{"intensity":2}})", 400,
       R"(drums/pattern: parameter \"intensity\": 2 out of range 0-1)"},
      {"/api/generate", R"({)" + slot + R"(,"generator":"drums/pattern","count":9})", 400,
       "drums/pattern: variant count 9 out of range 1-8"},
      {"/api/generate", R"({"slot":{"trackId":"zz","startTick":0,"endTick":3840},"generator":"drums/pattern"})", 400,
       R"(generator context: unknown track \"zz\")"},
      {"/api/generate", R"({"slot":{"trackId":"t1","startTick":3840,"endTick":3840},"generator":"drums/pattern"})", 400,
       "generator context: empty slot 3840-3840"},
      {"/api/generate", R"({"slot":{"trackId":"t1","startTick":0,"endTick":9000000000000000000},"generator":"pad/strings"})",
       400, "generator context: slot 0-9000000000000000000 spans more than 999 bars"},
      {"/api/record", R"({"trackId":"t1","startTick":0,"notes":[],"quantize":0})", 400,
       "no notes were recorded (is the armed track receiving MIDI?)"},
      {"/api/record", R"({"trackId":"t1","startTick":0,"notes":[],"wheel":[{"t":0,"v":1}],"quantize":0})", 400,
       "no notes were recorded (is the armed track receiving MIDI?)"},
      {"/api/record", R"({"trackId":"t1","startTick":0,"notes":[{"t":1e300,"dur":1,"pitch":60,"vel":90}],"quantize":0})", 400,
       "record: times must be finite and within 24 hours of the take's start"},
      {"/api/record", R"({"trackId":"t1","startTick":9000000000000000000,"notes":[{"t":0,"dur":1,"pitch":60,"vel":90}],"quantize":0})",
       400, "record: start tick 9000000000000000000 is out of range"},
      {"/api/record", R"({"trackId":"nope","startTick":0,"notes":[{"t":0,"dur":1,"pitch":60,"vel":90}],"quantize":0})", 404,
       "not found"},
      {"/api/record", R"({"trackId":"t1","startTick":0,"notes":[{"t":0,"dur":1,"pitch":60,"vel":90}],"quantize":0,"mode":"loop"})",
       400, R"(unknown record mode \"loop\")"},
      {"/api/quantize", R"({"clipId":"keys-take","grid":240,"strength":1,"baseRev":0})", 409, "stale revision"},
  };
  for (const Case& c : cases) {
    Reply rep = f.post(c.target, c.body);
    EXPECT_EQ(rep.status, c.status) << c.target << " " << c.body << ": " << rep.body;
    EXPECT_NE(rep.body.find(c.error), std::string::npos) << c.body << ": " << rep.body;
  }
  Reply stale = f.post("/api/quantize", R"({"clipId":"keys-take","grid":240,"strength":1,"baseRev":0})");
  EXPECT_NE(stale.body.find(R"("kind":"stale","currentRev":1)"), std::string::npos) << stale.body;
  EXPECT_EQ(f.engine->Rev(), 1) << "nothing was applied";
}

// The notes of the one clip recorded on the track that starts at `start`.
const project::Clip* ClipAt(const Project& p, std::string_view track, int64_t start) {
  for (const auto& c : TrackOf(p, track)->Clips)
    if (c.Start == start) return &c;
  return nullptr;
}

TEST(Generate, RecordTakes) {
  Project song = Song();
  song.Tracks[0].BendRange = 12;
  Folder f(song);
  // 120 bpm: a second is 1920 ticks. The take starts at bar 3 (tick 7680);
  // its notes begin a beat in and end inside bar 4.
  Reply rep = f.post("/api/record", R"({"trackId":"t1","startTick":7680,"quantize":0,"notes":[
      {"t":0.5,"dur":0.25,"pitch":40,"vel":0},
      {"t":1.0,"dur":0.0001,"pitch":43,"vel":200},
      {"t":2.6,"dur":1.0,"pitch":45,"vel":90}],
      "pedal":[{"t":0.5,"dur":1,"pitch":0,"vel":0}],
      "wheel":[{"t":2.6,"v":0},{"t":2.9,"v":1.5},{"t":3.6,"v":1.5}]})");
  ASSERT_EQ(rep.status, 200) << rep.body;
  Project p = f.project();
  const project::Clip* c = ClipAt(p, "t1", 2 * kBar);
  ASSERT_NE(c, nullptr);
  EXPECT_NE(rep.body.find(R"("clipId":")" + c->ID + "\""), std::string::npos) << rep.body;
  // The last note ends 3.6 s in, 6912 ticks after the start of bar 3. That is inside the second
  // bar, so the clip is rounded up to 7680.
  EXPECT_EQ(c->Len, 2 * kBar);  // bars 3 and 4, whole
  EXPECT_EQ(c->Origin, "human");
  ASSERT_EQ(c->Notes.size(), 3u);
  EXPECT_EQ(c->Notes[0].Tick, 960);
  EXPECT_EQ(c->Notes[0].Dur, 480);
  // Velocities 0 and 200 are clamped to 1 and 127.
  EXPECT_EQ(c->Notes[0].Vel, 1);
  EXPECT_EQ(c->Notes[1].Dur, 1);  // too short for a tick
  EXPECT_EQ(c->Notes[1].Vel, 127);
  EXPECT_TRUE(c->Notes[0].Bend.empty());
  // Full wheel up on a 12-semitone track, reached 0.3 s into the note.
  ASSERT_FALSE(c->Notes[2].Bend.empty());
  // The wheel value of 1.5 is clamped to 1 and multiplied by the range of 12. It is reached 576
  // ticks into the note; the lower bound of 540 leaves the fitting some room, and 1920 is the
  // note's length.
  EXPECT_EQ(c->Notes[2].Bend.back().D, 12);
  EXPECT_GE(c->Notes[2].Bend.back().T, 540);
  EXPECT_LE(c->Notes[2].Bend.back().T, 1920);
  ASSERT_EQ(c->Pedal.size(), 1u);
  EXPECT_EQ(c->Pedal[0].Tick, 960);
  EXPECT_EQ(c->Pedal[0].Dur, 1920);

  // With a length, the clip starts at the bar of startTick although the
  // first note comes later, and reaches the take's end; quantized to
  // eighths, and overdubbed onto what is there.
  rep = f.post("/api/record", R"({"trackId":"t1","startTick":7680,"quantize":480,"length":3.5,"mode":"overdub","notes":[
      {"t":1.1,"dur":0.2,"pitch":47,"vel":90}]})");
  ASSERT_EQ(rep.status, 200) << rep.body;
  p = f.project();
  c = ClipAt(p, "t1", 2 * kBar);
  ASSERT_NE(c, nullptr);
  // 3.5 s are 6720 ticks, again inside the second bar, though the only note of this take ends at
  // 1.3 s.
  EXPECT_EQ(c->Len, 2 * kBar);
  ASSERT_EQ(c->Notes.size(), 4u) << "overdub keeps the first take";
  bool quantized = false;
  // The first take has no pitch 47, so this finds the new note alone. Its onset at 1.1 s is tick
  // 2112, nearest to 1920 on a grid of 480, and its 384 ticks become 480.
  for (const Note& n : c->Notes)
    if (n.Pitch == 47) quantized = n.Tick == 1920 && n.Dur == 480;
  EXPECT_TRUE(quantized);

  // A length past the bar line takes in the next bar.
  rep = f.post("/api/record", R"({"trackId":"keys","startTick":0,"quantize":0,"length":8.5,"notes":[{"t":0,"dur":0.1,"pitch":60,"vel":90}]})");
  ASSERT_EQ(rep.status, 200) << rep.body;
  p = f.project();
  c = ClipAt(p, "keys", 0);
  ASSERT_NE(c, nullptr);
  // 8.5 s are 16320 ticks, 960 past the end of bar 4 at 15360, so a fifth bar is added.
  EXPECT_EQ(c->Len, 5 * kBar);
  // The request names no mode, which stands for replace: the twelve chord notes go and only the
  // new one is left.
  EXPECT_EQ(c->Notes.size(), 1u) << "replace mode clears the old take";
}

TEST(Generate, QuantizeJoinsClipIDs) {
  Project song = Song();
  // One note in either clip is moved off the grid of 960 so that the request has something to
  // correct: 30 belongs at 0 and 1000 at 960.
  song.Tracks[1].Clips[0].Notes[0].Tick = 30;
  song.Tracks[2].Clips[0].Notes[1].Tick = 1000;
  Folder f(song);
  Reply rep = f.post("/api/quantize", R"({"clipIds":["keys-take"],"clipId":"drums-take","grid":960,"strength":1,"baseRev":-1})");
  ASSERT_EQ(rep.status, 200) << rep.body;
  // One revision for two clips: the ids from both fields travel in a single command.
  EXPECT_EQ(rep.body, "{\"rev\":1}\n");
  Project p = f.project();
  EXPECT_EQ(TrackOf(p, "keys")->Clips[0].Notes[0].Tick % 960, 0);
  for (const Note& n : TrackOf(p, "drums")->Clips[0].Notes) EXPECT_EQ(n.Tick % 960, 0);
  // Only clipId: that clip alone, at the revision given.
  rep = f.post("/api/quantize", R"({"clipId":"keys-take","grid":240,"strength":0.5,"baseRev":1})");
  EXPECT_EQ(rep.status, 200) << rep.body;
}

}  // namespace
}  // namespace marbulon::server
