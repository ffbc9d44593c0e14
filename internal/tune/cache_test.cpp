/*
 * Runs the cache on real files in a fresh temporary folder, with a short synthetic take and a
 * project of one clip. Several tests change a cache file by hand and then ask again: if the change
 * comes back the file was read, if it is gone the result was computed anew. Failures are provoked
 * by a fired cancel and by a file system whose flushes fail, and the cache folder must then be
 * empty.
 */
#include "internal/tune/cache.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/base/json.h"
#include "internal/project/codec.h"
#include "internal/tune/testsignal.h"
#include "internal/tune/tuned.h"

namespace marbulon::tune {
namespace {

namespace fs = std::filesystem;

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each test gets its own folder and project, so no cache file carries over from one test to
// another.
struct CacheTest : ::testing::Test {
  std::string dir;
  project::Project p;
  Analysis analysis;

  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/tune-cache-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir = tmpl;
    // 2.6 s at 22050 Hz is 57330 frames, the length later tests expect back.
    PCM take = testsignal::Take(testsignal::Phrase(), 2.6, 22050);
    ASSERT_TRUE(render::WriteWAV(dir + "/take.wav", take));
    // Stored on Windows: only the base name counts.
    p.Assets["aud1"] = project::Asset{.ID = "aud1", .Kind = "audio", .Path = "assets\\take.wav"};
    project::Track t;
    t.ID = "t1";
    project::Clip c;
    c.ID = "c1";
    c.AudioRef = "aud1";
    t.Clips.push_back(c);
    p.Tracks.push_back(t);
    analysis = Analyze(*render::ReadWAV(dir + "/take.wav"));  // as stored: 16-bit
  }
  void TearDown() override { fs::remove_all(dir); }

  project::Clip& clip() { return p.Tracks[0].Clips[0]; }
  // Replaces the clip's whole tune with the analysed notes and one shift. An earlier shift is
  // dropped, and the clip's tuned id changes with the edits.
  void shiftNote(size_t i, double by) {
    project::Tune t;
    t.Notes = analysis.Notes;
    (*t.Notes)[i].Shift = by;
    clip().Tune = t;
  }
  // Must follow the name Cache::Analysis gives its file, or the tests would change a file nobody
  // reads.
  std::string analysisFile() { return dir + "/cache/aud1.pitch.json"; }
};

TEST_F(CacheTest, AFiredCancelStoresNothing) {
  base::Cancel cancel;
  Cache quiet(dir, nullptr, &cancel);
  auto a = quiet.Analysis(p, "aud1");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(*a, analysis);  // an unfired cancel changes nothing

  // Fired only after the analysis was stored, so the next call gets past that step and stops at
  // the render.
  cancel.Fire();
  shiftNote(1, 2);
  Cache gone(dir, nullptr, &cancel);
  // The stored analysis is still read; the render it would start is not made.
  auto tuned = gone.Tuned(p, TunedID("aud1", clip().Tune));
  ASSERT_FALSE(tuned);
  EXPECT_EQ(tuned.error().message(), "cancelled");
  // Without the stored file the analysis has to be computed, and there the cancel is noticed.
  fs::remove(analysisFile());
  auto again = gone.Analysis(p, "aud1");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "cancelled");
  // The folder is made before the cancel is checked, so it exists and is empty.
  EXPECT_TRUE(fs::is_empty(dir + "/cache"));
}

TEST_F(CacheTest, AnalysisIsStoredThenRead) {
  Cache c(dir);
  auto a = c.Analysis(p, "aud1");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(*a, analysis);
  ASSERT_TRUE(fs::exists(analysisFile()));
  EXPECT_EQ((fs::status(dir + "/cache").permissions() & fs::perms::owner_all), fs::perms::owner_all);

  // A second call reads the file: a marked value comes back.
  Analysis marked = *a;
  // Only a note changes; rate, hop and frame counts still fit, so the file counts as usable.
  // Computing again would lose the 99.
  marked.Notes.front().Pitch = 99;
  std::ofstream(analysisFile()) << *base::json::Marshal(marked);
  // A new Cache shows that the value comes from the disk and not from the object.
  auto again = Cache(dir).Analysis(p, "aud1");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Notes.front().Pitch, 99);
}

TEST_F(CacheTest, UnusableAnalysisFilesAreRecomputed) {
  Analysis bad = analysis;
  bad.Level.pop_back();
  Analysis noRate = analysis;
  noRate.Rate = 0;
  Analysis otherHop = analysis;
  otherHop.Hop = 0.01;
  // The first text is cut off and fails to parse. The others parse but are refused for a zero
  // rate, one level frame too few and a different hop.
  for (std::string text : {std::string("{\"rate\":"), *base::json::Marshal(noRate), *base::json::Marshal(bad),
                           *base::json::Marshal(otherHop)}) {
    fs::create_directories(dir + "/cache");
    std::ofstream(analysisFile()) << text;
    auto a = Cache(dir).Analysis(p, "aud1");
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, analysis) << text.substr(0, 40);
    // The bad file must also be replaced, or every later call would compute the analysis again.
    Analysis stored;
    ASSERT_TRUE(base::json::Unmarshal(readAll(analysisFile()), stored));
    EXPECT_EQ(stored, analysis);
  }
}

TEST_F(CacheTest, TunedRendersOnceAndFollowsTheEdits) {
  shiftNote(1, 2);
  const std::string id = TunedID("aud1", clip().Tune);
  ASSERT_FALSE(id.empty());
  Cache c(dir);
  auto before = c.Rendered(p, id);
  ASSERT_TRUE(before);
  // An empty string with success means not rendered yet; an error is kept for ids that name no
  // edits.
  EXPECT_EQ(*before, "");  // nothing rendered yet
  auto path = c.Tuned(p, id);
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(c.Rendered(p, id).value_or("?"), *path);
  // Each "~" of the id becomes "_" in the file name.
  EXPECT_EQ(fs::path(*path).filename().string(), "tuned_aud1_" + id.substr(id.rfind('~') + 1) + ".wav");
  auto pcm = render::ReadWAV(*path);
  ASSERT_TRUE(pcm);
  // The render is analysed afresh to check the sound itself: note 1 must be 2 higher and note 0
  // where it was.
  Analysis b = Analyze(*pcm);
  ASSERT_EQ(b.Notes.size(), 3u);
  EXPECT_NEAR(b.Notes[1].Pitch, analysis.Notes[1].Pitch + 2, 0.1);
  EXPECT_NEAR(b.Notes[0].Pitch, analysis.Notes[0].Pitch, 0.05);

  // No second render: a marker in the file survives the next call.
  PCM marker{22050, 1, {0.5f}};
  // One sample in place of the whole render: getting one sample back means the file was reused.
  ASSERT_TRUE(render::WriteWAV(*path, marker));
  auto again = Cache(dir).Tuned(p, id);
  ASSERT_TRUE(again);
  EXPECT_EQ(render::ReadWAV(*again)->Samples.size(), 1u);
  // Through PCM too.
  auto viaClip = Cache(dir).PCM(p, clip());
  ASSERT_TRUE(viaClip);
  EXPECT_EQ(viaClip->Samples.size(), 1u);

  // The new edits have another id. The old render still lies on disk, but both calls must refuse
  // its id instead of serving it.
  shiftNote(1, 3);
  for (auto stale : {Cache(dir).Tuned(p, id), Cache(dir).Rendered(p, id)}) {
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().message(), "no clip has the edits of \"" + id + "\" (they changed?)");
  }
}

TEST_F(CacheTest, BadIdsAndUnknownAssets) {
  // Three separators, then one, then nothing after the prefix: none leaves the single "~" between
  // asset and edits.
  for (std::string id : {"tuned~a~b~c", "tuned~abc", "tuned~"}) {
    auto r = Cache(dir).Tuned(p, id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "bad tuned asset id \"" + id + "\"");
  }
  auto r = Cache(dir).load(p, "nope");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unknown audio asset \"nope\"");
  // The clip has no tune here, so PCM reads the recording itself and all 57330 frames come back.
  auto plain = Cache(dir).PCM(p, clip());
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->Frames(), 22050 * 26 / 10);
}

// An OS file system whose flushes fail, as a full disk's would.
class FailingSync : public store::FS {
 public:
  store::FS& os = store::OSFS();
  // Every newly created file is wrapped. The other calls go straight to the OS, so folders are
  // really made and removals really happen.
  base::Result<std::unique_ptr<store::File>> CreateNew(const std::string& path, unsigned mode) override {
    auto f = os.CreateNew(path, mode);
    if (!f) return f;
    struct Bad : store::File {
      std::unique_ptr<store::File> in;
      // Only half of each write reaches the disk, so a file left behind would be visibly short.
      base::Status Write(std::string_view d) override { return in->Write(d.substr(0, d.size() / 2)); }
      base::Status Sync() override { return base::Fail("sync: no space left on device"); }
      base::Result<int64_t> Size() override { return in->Size(); }
      base::Status Close() override { return in->Close(); }
    };
    auto b = std::make_unique<Bad>();
    // The wrapper owns the real file, which closes along with it.
    b->in = std::move(*f);
    return std::unique_ptr<store::File>(std::move(b));
  }
  base::Result<std::unique_ptr<store::File>> OpenAppend(const std::string& p, unsigned m, bool* c) override {
    return os.OpenAppend(p, m, c);
  }
  base::Result<std::string> ReadFile(const std::string& p) override { return os.ReadFile(p); }
  base::Status Stat(const std::string& p) override { return os.Stat(p); }
  base::Status Rename(const std::string& a, const std::string& b) override { return os.Rename(a, b); }
  base::Status Remove(const std::string& p) override { return os.Remove(p); }
  base::Status Truncate(const std::string& p, int64_t s) override { return os.Truncate(p, s); }
  base::Status SyncDir(const std::string& p) override { return os.SyncDir(p); }
  base::Status MkdirAll(const std::string& p, unsigned m) override { return os.MkdirAll(p, m); }
};

TEST_F(CacheTest, FailedWritesLeaveNoFile) {
  shiftNote(0, -1);
  FailingSync failing;
  Cache c(dir, &failing);
  // Tuned stores an analysis first. That store fails as well but is ignored, so the error comes
  // from the render, and the empty folder below covers both files.
  auto r = c.Tuned(p, TunedID("aud1", clip().Tune));
  EXPECT_FALSE(r);
  // Nothing half-written stays to be served later: the cache folder is empty.
  EXPECT_TRUE(fs::is_empty(dir + "/cache"));
  // The next request, with a working disk, renders in full.
  auto ok = Cache(dir).Tuned(p, TunedID("aud1", clip().Tune));
  // This Cache uses the default file system, and a full-length result shows that nothing from the
  // failed attempt was picked up.
  ASSERT_TRUE(ok);
  EXPECT_EQ(render::ReadWAV(*ok)->Frames(), 22050 * 26 / 10);
}

}  // namespace
}  // namespace marbulon::tune
