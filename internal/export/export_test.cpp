/*
 * Exercises the export from whole Build runs down to the gain and mix arithmetic. The Build tests
 * write into a temporary root and then check the Result, the files on disk and the README text
 * against each other. A fake renderer takes the synthesizer's place; its sine has a known peak, so
 * the expected stem levels can be worked out by hand. It also records fonts and concurrent calls,
 * which lets tests check how renders are shared, limited and cancelled. The table tests at the end
 * call the gain helpers directly.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>

#include "internal/export/export.h"
#include "internal/export/exporttest.h"
#include "internal/export/stems.h"
#include "internal/fixture/fixture.h"
#include "internal/project/validate.h"
#include "internal/render/wav.h"

namespace marbulon::exports {
namespace {

using namespace testkit;

// Stands in for the synthesizer: one second of a 440 Hz sine whose
// amplitude depends on the SoundFont asked for, and a record of the calls.
class fakeRenderer : public render::Renderer {
 public:
  double amplitude = 0.25;
  // Overrides amplitude by SoundFont path; the key "" stands for the default font.
  std::map<std::string, double> fontAmplitude;
  // When not empty, Check() fails with this text.
  std::string checkError;
  // Makes Render block until the cancel fires, so a test can catch a render in progress.
  bool waitForCancel = false;

  // The records are mutable because Render is const, and guarded because renders may run on
  // several threads at once.
  mutable std::mutex mu;
  mutable std::vector<std::string> fonts;
  // running counts the renders in progress; most keeps the highest value running has reached.
  mutable std::atomic<int> running{0}, most{0};

  base::Status Check() const override {
    if (!checkError.empty()) return base::Fail(checkError);
    return {};
  }
  std::string Describe() const override { return "Engine: test (fake), invoked as a separate program.\nSoundFont: t.sf2\n"; }
  std::string Name() const override { return "fake"; }
  base::Status Render(const render::Context& ctx, const std::string& midi, const std::string& wav,
                      const render::Options& o) const override {
    const int now = ++running;
    // Raises most to now without a lock. A failed exchange reloads m, so the loop ends once this
    // thread has stored its value or another has stored one at least as high.
    for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
    }
    {
      std::lock_guard lk(mu);
      fonts.push_back(o.SoundFont);
    }
    // The MIDI file must already be on disk when the renderer is called, as a separate program
    // would need it.
    if (!std::filesystem::exists(midi)) return base::Fail("no midi file " + midi);
    // Holds the render open long enough for parallel ones to overlap and show up in most.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (waitForCancel) {
      while (!(ctx.Cancel && ctx.Cancel->Fired())) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      // Counted down before returning, so that the cancel test can see that no render is left.
      --running;
      return base::Fail("fluidsynth x.mid: killed: context canceled");
    }
    double a = amplitude;
    if (auto it = fontAmplitude.find(o.SoundFont); it != fontAmplitude.end()) a = it->second;
    render::PCM pcm;
    pcm.Rate = o.SampleRate ? o.SampleRate : 44100;
    pcm.Channels = 2;
    // One second whatever the song's length, with the same value on left and right, so the level
    // is equal in both channels.
    for (int64_t i = 0; i < pcm.Rate; ++i) {
      const float v = static_cast<float>(a * std::sin(2 * M_PI * 440 * static_cast<double>(i) / static_cast<double>(pcm.Rate)));
      pcm.Samples.push_back(v);
      pcm.Samples.push_back(v);
    }
    auto st = render::WriteWAV(wav, pcm);
    --running;
    return st;
  }
};

// Switches on each kind of output but leaves BakeFeel, Reverb and the sample rate at their
// defaults.
Options AllOn() {
  return Options{.MIDI = true, .Stems = true, .Mixdown = true, .Chart = true, .Zip = true, .AssetsDir = ""};
}

TEST(Build, WithoutRendererWritesTheRest) {
  TempDir root;
  Project p = SmallSong("My Song!");
  // A track without clips gets no file but still takes position 2, which is why the bass below
  // becomes 03-bass and not 02-bass.
  Track empty = MidiTrack("trk-e", "Empty", "bass", 33);
  p.Tracks.push_back(empty);
  Track bass = MidiTrack("trk-b", "Bass", "bass", 33);
  bass.Clips.push_back(NotesClip("b1", 0, 3840, {{0, 480, 38, 100, {}}}));
  p.Tracks.push_back(bass);
  // A null renderer is allowed even with stems asked for: the outcome is a warning, not an error.
  auto res = Build(nullptr, p, root.path, nullptr, AllOn());
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->Dir, root / "my-song");
  EXPECT_EQ(res->Files, (std::vector<std::string>{"README.txt", "chart.md", "chart.pdf", "midi/01-piano.mid",
                                                  "midi/03-bass.mid", "midi/full-arrangement.mid", "project.json"}));
  EXPECT_EQ(res->Warnings, (std::vector<std::string>{"no offline renderer configured; stems skipped"}));
  EXPECT_EQ(res->Zip, root / "my-song.zip");
  EXPECT_DOUBLE_EQ(res->Seconds, 10);  // four bars and the tail at 120 BPM
  const std::string readme = ReadFile(root / "my-song/README.txt");
  EXPECT_EQ(readme.find("STEMS"), std::string::npos);
  EXPECT_NE(readme.find("NOTES\n- no offline renderer configured; stems skipped\n"), std::string::npos);
  EXPECT_NE(readme.find("RENDERING AND CREDITS\nNo audio was rendered.\n"), std::string::npos);
  // chart.md keeps every character.
  EXPECT_NE(ReadFile(root / "my-song/chart.md").find("B\u266d"), std::string::npos);
  auto back = project::Decode(ReadFile(root / "my-song/project.json"));
  ASSERT_TRUE(back);
  // The written project must decode to an equal one, so the export loses nothing and leaves p
  // unchanged.
  EXPECT_EQ(*back, p);

  // The checks with outside tools run only where those tools are installed.
  if (Have("unzip")) {
    auto list = Shell("unzip -Z1 " + res->Zip);
    std::string want;
    for (const auto& f : res->Files) want += "my-song/" + f + "\n";
    // An exact match proves the sorted order and the absence of folder entries, as well as the
    // names.
    EXPECT_EQ(list.out, want);
  }
  if (Have("midicsv")) {
    auto csv = Shell("midicsv " + (root / "my-song/midi/full-arrangement.mid"));
    ASSERT_EQ(csv.status, 0) << csv.out;
    EXPECT_NE(csv.out.find("0, 0, Header, 1, 4, 960"), std::string::npos) << csv.out;  // conductor and a track per instrument, empty ones too
    // MIDI tempo is in microseconds per quarter note: 60,000,000 / 120 BPM = 500,000.
    EXPECT_NE(csv.out.find("Tempo, 500000"), std::string::npos);
    // MIDI stores the lower number as a power of two, so 4, 2 means 4/4.
    EXPECT_NE(csv.out.find("Time_signature, 4, 2"), std::string::npos);
    EXPECT_NE(csv.out.find("Title_t, \"Piano (Acoustic Grand Piano)\""), std::string::npos) << csv.out;
    EXPECT_NE(csv.out.find("Control_c, 0, 7,"), std::string::npos) << "volume written";
    auto one = Shell("midicsv " + (root / "my-song/midi/03-bass.mid"));
    // A single-track file has two MIDI tracks: the conductor and the instrument.
    EXPECT_NE(one.out.find("Header, 1, 2, 960"), std::string::npos) << one.out;
  }
}

TEST(Build, Refusals) {
  TempDir root;
  // A name without letters or digits leaves an empty slug, which falls back to "untitled".
  Project p = SmallSong("!!!");
  auto first = Build(nullptr, p, root.path, nullptr, Options{});
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->Dir, root / "untitled");
  // The README and the project file are written even with every option off.
  EXPECT_EQ(first->Files, (std::vector<std::string>{"README.txt", "project.json"}));
  EXPECT_TRUE(first->Warnings.empty()) << "stems off: the renderer is not consulted";

  // The same project again: its folder now holds the first export, so the second must be refused.
  auto again = Build(nullptr, p, root.path, nullptr, Options{});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "export: " + (root / "untitled") + " already exists and is not empty");

  std::filesystem::create_directories(root / "other");
  Project o = SmallSong("Other");
  EXPECT_TRUE(Build(nullptr, o, root.path, nullptr, Options{})) << "an empty folder is reused";

  Project bad = SmallSong("Bad");
  // A project without a tempo map fails validation.
  bad.TempoMap.reset();
  auto invalid = Build(nullptr, bad, root.path, nullptr, Options{});
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error().message().starts_with("export: ")) << invalid.error().message();
  // The "export" prefix must wrap the original error, so callers can still test for its kind.
  EXPECT_TRUE(invalid.error().Is(project::ErrInvalidProject()));
  // Validation comes before the folder is made, so a refused project leaves no trace.
  EXPECT_FALSE(std::filesystem::exists(root / "bad"));

  Options rate;
  // 0 means the default rate, but a negative one is out of range and is refused.
  rate.SampleRate = -1;
  EXPECT_FALSE(Build(nullptr, SmallSong("Rate"), root.path, nullptr, rate));
}

TEST(Build, RendererWarnings) {
  TempDir root;
  fakeRenderer r;
  // A renderer that is there but fails its check is treated like a missing one: the export
  // succeeds and passes the reason on.
  r.checkError = "offline renderer unavailable: no such file";
  auto res = Build(nullptr, SmallSong("A"), root.path, &r, Options{.Stems = true});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Warnings,
            (std::vector<std::string>{"stems skipped: offline renderer unavailable: no such file"}));
  EXPECT_NE(ReadFile(root / "a/README.txt").find("No audio was rendered."), std::string::npos);

  fakeRenderer ok;
  Project empty = New("B");
  // The check passes here, so Build gets as far as finding that no track has content.
  auto none = Build(nullptr, empty, root.path, &ok, Options{.Mixdown = true});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Warnings, (std::vector<std::string>{"no notes to render"}));
  EXPECT_DOUBLE_EQ(none->Seconds, 4);  // two empty bars
}

// Sample i of channel c of a written WAV.
struct Wav {
  render::PCM pcm;
  // A file that can't be read fails the test and leaves pcm empty.
  explicit Wav(const std::string& path) {
    auto r = render::ReadWAV(path);
    EXPECT_TRUE(r) << path;
    if (r) pcm = *r;
  }
};

// Follows levels through the whole chain. Both stems peak at 0.05; reaching 0.891 would take a
// gain of about 17.8, but the cap of 8 gives 0.05 * 8 = 0.4. The README shows the same numbers in
// decibels: 0.4 is -8.0 dBFS and a gain of 8 is +18.1 dB.
TEST(Build, StemsGainStagingAndRouting) {
  TempDir root;
  fakeRenderer r;
  r.amplitude = 0.05;
  Project p = SmallSong("Mix");
  // Centre pan gives both channels the same gain, so the expected peaks need no pan factor.
  p.Tracks[0].Mix.Pan = 0;
  Track muted = MidiTrack("trk-m", "Muted", "bass", 33);
  // A muted track still gets its own stem; it is only left out of the mixdown.
  muted.Mix.Mute = true;
  muted.Clips.push_back(NotesClip("m1", 0, 960, {{0, 480, 40, 100, {}}}));
  p.Tracks.push_back(muted);
  Track bus = MidiTrack("trk-bus", "Quiet Bus", "other", 0);
  // A bus with nothing playing into it: the README lists it as silent, at -Inf dBFS, but no file
  // for it appears in the result.
  bus.Input = "bus";
  p.Tracks.push_back(bus);
  auto res = Build(nullptr, p, root.path, &r, Options{.Stems = true, .Mixdown = true, .SampleRate = 22050});
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->Files, (std::vector<std::string>{"README.txt", "project.json", "stems/01-piano.wav",
                                                  "stems/02-muted.wav", "stems/mixdown.wav"}));
  // Both peak at 0.05: the boost stops at 8 (not 0.891 / 0.05).
  Wav piano(root / "mix/stems/01-piano.wav"), mutedStem(root / "mix/stems/02-muted.wav"),
      mix(root / "mix/stems/mixdown.wav");
  EXPECT_EQ(piano.pcm.Rate, 22050);
  EXPECT_EQ(piano.pcm.Channels, 2);
  // Stems are as long as the song with its tail, although the fake delivers just one second.
  EXPECT_EQ(piano.pcm.Frames(), std::llround(res->Seconds * 22050));
  EXPECT_EQ(mix.pcm.Frames(), piano.pcm.Frames());
  EXPECT_NEAR(piano.pcm.Peak(), 0.4, 0.001);
  EXPECT_NEAR(mutedStem.pcm.Peak(), 0.4, 0.001);
  // The muted stem stays out of the mix: the mix is the piano alone.
  for (size_t i = 0; i < mix.pcm.Samples.size(); i += 97)
    ASSERT_NEAR(mix.pcm.Samples[i], piano.pcm.Samples[i], 1.0 / 32768) << i;
  const std::string readme = ReadFile(root / "mix/README.txt");
  EXPECT_NE(readme.find("  stems/02-muted.wav  peak -8.0 dBFS (muted: not in mixdown)\n"), std::string::npos) << readme;
  EXPECT_NE(readme.find("  stems/03-quiet-bus.wav  peak -Inf dBFS (bus)\n"), std::string::npos) << readme;
  EXPECT_NE(readme.find("share one gain of +18.1 dB"), std::string::npos) << readme;
  EXPECT_NE(readme.find("Rendered offline, 16-bit stereo WAV, 22050 Hz, dry (no reverb or chorus)."), std::string::npos);
}

// Three sounds on one track need only two renders, because parts that play through the same font
// share one. The two results are summed before any limit to full scale, and the gain is applied to
// the sum.
TEST(Build, LayeredFontsSumWithoutClipping) {
  TempDir root;
  fakeRenderer r;
  r.fontAmplitude = {{"", 0.9}, {"/fonts/strings.sf2", 0.9}};
  Project p = SmallSong("Layers");
  auto& t = p.Tracks[0];
  t.Instrument.Patch = "sf:gm:0:0";  // the default font, by its id
  t.Layers = {InstrumentRef{.ID = "lay-1", .Bank = "gm", .Program = 48, .Patch = "sf:strings:0:48"},
              InstrumentRef{.ID = "lay-2", .Bank = "gm", .Program = 49, .Patch = "sf:pads:0:1"}};
  Options o{.Stems = true};
  o.SoundFonts = [](std::string_view id) -> std::pair<std::string, bool> {
    if (id == "strings") return {"/fonts/strings.sf2", true};
    if (id == "pads") return {"/fonts/pads.sfz", true};  // an SFZ plays through the default font
    return {"", false};
  };
  auto res = Build(nullptr, p, root.path, &r, o);
  ASSERT_TRUE(res) << res.error().message();
  std::sort(r.fonts.begin(), r.fonts.end());
  // The default font appears once although two parts use it: the instrument itself and the SFZ
  // layer that falls back to it.
  EXPECT_EQ(r.fonts, (std::vector<std::string>{"", "/fonts/strings.sf2"}));
  Wav stem(root / "layers/stems/01-piano.wav");
  // Two 0.9 sines summed to 1.8 and brought to the target together: a sine
  // still, not the flat tops of a sum cut at full scale.
  EXPECT_NEAR(stem.pcm.Peak(), kPeakTarget, 0.002);
  // Counts samples within 3% of the peak. A pure sine spends about 16% of its time there, while a
  // 1.8 sum cut at 1.0 would spend about 64%, so the limit of one fifth tells them apart.
  size_t nearTop = 0, voiced = 0;
  // Covers the one second of stereo sound that the fake produces at the default 44100 Hz; silence
  // after it is left out.
  for (size_t i = 0; i < 44100 * 2; ++i) {
    if (std::fabs(stem.pcm.Samples[i]) > 0) ++voiced;
    if (std::fabs(stem.pcm.Samples[i]) > 0.97 * kPeakTarget) ++nearTop;
  }
  EXPECT_LT(nearTop, voiced / 5) << "clipped before the gain";

  // t refers to the track inside p, so this changes the project for the second run.
  t.Layers[0].Patch = "sf:missing:0:1";
  // A new root is needed: the first one already holds a filled "layers" folder, and Build would
  // stop there instead of at the missing library.
  TempDir root2;
  auto missing = Build(nullptr, p, root2.path, &r, o);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "export: render stems: track \"Piano\" uses instrument library \"missing\", which isn't installed");
}

TEST(Build, TooLongForWAVFailsBeforeRendering) {
  TempDir root;
  fakeRenderer r;
  Project p = SmallSong("Long");
  // At 20 BPM a 4/4 bar lasts 12 seconds, so a long song needs only one stretched clip.
  p.TempoMap = std::vector<TempoEvent>{{0, 20, false}};
  p.Tracks[0].Clips[0].Len = 3840 * 2000;  // 2000 bars at 20 BPM: about 6.7 hours
  // About 24,000 s * 48,000 frames * 4 bytes is 4.6 GB, beyond the 32-bit sizes of a WAV file. At
  // 44100 Hz the same song would come to about 4.2 GB and still fit.
  auto res = Build(nullptr, p, root.path, &r, Options{.Stems = true, .SampleRate = 48000});
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().message().find("too long for WAV stems"), std::string::npos) << res.error().message();
  // The length must be checked up front, before hours of audio are rendered for nothing.
  EXPECT_TRUE(r.fonts.empty()) << "nothing rendered";
}

TEST(Build, CancelStopsTheRenders) {
  TempDir root;
  fakeRenderer r;
  r.waitForCancel = true;
  base::Cancel cancel;
  // Fires only once a render is in progress, so the test covers stopping running work rather than
  // the early check at the start of Build.
  std::thread fire([&] {
    while (r.running == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    cancel.Fire();
  });
  auto res = Build(&cancel, SmallSong("Gone"), root.path, &r, Options{.Stems = true});
  fire.join();
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().message().find("context canceled"), std::string::npos) << res.error().message();
  // Build must not return while a render is still going, since the renders use data it owns.
  EXPECT_EQ(r.running, 0);
}

TEST(Build, ShowcaseWithEveryOption) {
  TempDir root;
  fakeRenderer r;
  Project p = fixture::Showcase();
  Options o = AllOn();
  o.BakeFeel = true;
  o.SampleRate = 22050;
  auto res = Build(nullptr, p, root.path, &r, o);
  ASSERT_TRUE(res) << res.error().message();
  size_t stems = 0;
  // starts_with gives a bool, which adds 1 for each file under stems/.
  for (const auto& f : res->Files) stems += f.starts_with("stems/");
  EXPECT_GE(stems, 8u);
  EXPECT_TRUE(std::find(res->Files.begin(), res->Files.end(), "stems/mixdown.wav") != res->Files.end());
  const std::string readme = ReadFile(res->Dir + "/README.txt");
  EXPECT_NE(readme.find("stems/mixdown.wav is the master effect chain ("), std::string::npos) << readme;
  EXPECT_NE(readme.find(" (bus)"), std::string::npos);
  // The fake's high-water mark proves that the limit on parallel renders holds; on a machine with
  // few processors that limit is 1.
  EXPECT_LE(r.most.load(), std::max(1, rendersAtOnce(processorsAvailable())));
}

// At volume 1 the squares of the two gains add up to 2 in each row: 1 + 1 in the centre, 2 + 0 at
// either side. Panning therefore moves the sound without changing its total power.
TEST(MixGains, Table) {
  struct Case {
    double volume, pan, left, right;
  };
  const std::vector<Case> cases = {
      {1, 0, 1, 1},
      {1, -1, std::sqrt(2.0), 0},
      {1, 1, 0, std::sqrt(2.0)},
      {0.5, 0, 0.5, 0.5},
      {1, -3, std::sqrt(2.0), 0},  // clamped
  };
  for (const auto& c : cases) {
    auto [l, r] = mixGains(c.volume, c.pan);
    EXPECT_NEAR(l, c.left, 1e-12) << c.volume << " " << c.pan;
    EXPECT_NEAR(r, c.right, 1e-12) << c.volume << " " << c.pan;
  }
}

TEST(GainStaging, Table) {
  struct Case {
    double stem, mix, common, beforeMaster;
  };
  const std::vector<Case> cases = {
      {0.05, 0.05, 8, 1},        // boost capped
      {0.5, 0.891, 1, 1},        // the mix sets the gain
      {0, 0, 1, 1},              // silence
      {1.782, 1.0, 0.5, 0.5},    // too loud: down
      {0.2, 0.4, 0.891 / 0.4, 1},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(commonGain(c.stem, c.mix), c.common, 1e-12) << c.stem << " " << c.mix;
    EXPECT_NEAR(stemGainBeforeMaster(c.stem), c.beforeMaster, 1e-12) << c.stem;
  }
  EXPECT_EQ(rendersAtOnce(1), 1);
  // Half the processors, rounded down, but at least one: 3 gives 1 and 8 gives 4.
  EXPECT_EQ(rendersAtOnce(3), 1);
  EXPECT_EQ(rendersAtOnce(8), 4);
}

TEST(ApplyMix, VolumeAutomation) {
  Track t = MidiTrack("t", "T", "keys", 0);
  t.Mix.Volume = 1;
  // Two points, at tick 0 with value 0 and at tick 960 with value 1, make a rising line between
  // them.
  t.Automation = {{.ID = "l", .Target = "volume", .Points = std::vector<AutoPoint>{{0, 0}, {960, 1}}}};
  // 1000 stereo frames of constant 1.0, so each sample afterwards equals the gain applied to it.
  std::vector<float> s(2 * 1000, 1.0f);
  // One tick per frame: the lane ramps 0 to 1 over frames 0 to 960, held per 32-frame block.
  applyMix(s, t, 1000, [](int64_t tick) { return static_cast<double>(tick) / 1000; });
  EXPECT_FLOAT_EQ(s[0], 0);
  // Frame 31 is the last of the first block and still has the value of frame 0; frame 32 starts
  // the next block at 32 / 960.
  EXPECT_FLOAT_EQ(s[2 * 31], 0);
  EXPECT_NEAR(s[2 * 32], 32.0 / 960, 1e-6);
  // Past the last point the lane keeps its final value. Index 2 * 999 + 1 is the right channel of
  // the last frame.
  EXPECT_FLOAT_EQ(s[2 * 999 + 1], 1);
  t.Automation[0].Off = true;  // an off lane counts as absent
  std::vector<float> flat(2 * 10, 1.0f);
  applyMix(flat, t, 1000, [](int64_t tick) { return static_cast<double>(tick) / 1000; });
  // If the lane still counted, this first sample would be 0; the track's fixed volume of 1 applies
  // instead.
  EXPECT_FLOAT_EQ(flat[0], 1);
}

}  // namespace
}  // namespace marbulon::exports
