/*
 * Checks the FluidSynth renderer from its command words through to the finished WAV. Small shell
 * scripts named fluidsynth take the program's place, so that exit codes, signals, hangs and
 * environment handling can be provoked at will; two tests run the real program and skip themselves
 * when it or a SoundFont is not installed. Helper objects create temporary folders and change
 * environment variables, and a fixture changes the working folder. These are process-wide settings
 * that are put back when the scope or test ends, so the tests here must not run side by side
 * within one process.
 */
#include "internal/render/render.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/run_testkit.h"
#include "internal/midi/song.h"
#include "internal/render/wav.h"

// POSIX leaves this declaration to the program; FreshUser walks the array to find the XDG_
// variables.
extern "C" char** environ;

namespace marbulon::render {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sets an environment variable for one scope.
class EnvVar {
 public:
  EnvVar(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv runs, because the pointer from getenv may be invalid
    // after the change.
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~EnvVar() {
    // An unset variable is removed again rather than set to an empty string, since code under test
    // may tell the two apart.
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the callers here pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

// Owns a new folder under /tmp and deletes it with its contents on destruction. The location is
// fixed and does not follow TMPDIR, so a TempDir made while FreshUser is active does not show up
// in the user's temporary folder.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/render_test.XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  std::string path;
};

// One folder holding a fake "fluidsynth"; put on PATH by the test.
std::string FakeProgram(const std::string& dir, const std::string& body) {
  const std::string bin = dir + "/fluidsynth";
  // The stream is a temporary that closes at the end of this statement, so the script is complete
  // before it is made executable and run. A second call for the same folder overwrites the earlier
  // script.
  std::ofstream(bin) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(bin, fs::perms::owner_all);
  return bin;
}

// The test SoundFont: the one named by the environment, else the Debian one.
std::string TestSoundFont() {
  // An empty value or a path that does not exist falls through to the Debian font. An empty result
  // tells the callers to skip.
  if (const char* env = std::getenv("MARBULON_SOUNDFONT"); env && *env && fs::exists(env)) return env;
  const std::string debian = "/usr/share/sounds/sf3/MuseScore_General_Lite.sf3";
  return fs::exists(debian) ? debian : "";
}

// A second of a C major chord on a piano, as a MIDI file.
std::string WriteChord(const std::string& path) {
  midi::Song s;
  s.TempoMap = {{0, 120, false}};
  s.MeterMap = {{0, 4, 4}};
  midi::SongTrack t;
  t.Name = "piano";
  t.Program = 0;
  for (int64_t pitch : {60, 64, 67}) {
    project::Note n;
    n.Tick = 0;
    n.Dur = 1920;
    n.Pitch = pitch;
    n.Vel = 100;
    t.Notes.push_back(n);
  }
  s.Tracks.push_back(t);
  std::string bytes;
  // The writer hands its bytes to the callback, which collects them in memory; the file is written
  // afterwards in one go.
  auto st = midi::Write(
      [&](std::string_view b) -> base::Status {
        bytes.append(b);
        return {};
      },
      s);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and this function returns a
  // string.
  EXPECT_TRUE(st.has_value());
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// Pins the exact order of the words. The second case shows that the options' SoundFont wins over
// the renderer's own, that the switches become 0 or 1, and that the gain is given with two
// decimals: 1.234 becomes 1.23.
TEST(FluidSynthArgs, Words) {
  FluidSynth f;
  f.Bin = "/usr/bin/fluidsynth";
  f.SoundFont = "/fonts/default.sf3";
  struct Case {
    Options opts;
    std::vector<std::string> want;
  } cases[] = {
      {{},
       {"-ni", "-q", "-a", "file", "-o", "synth.dynamic-sample-loading=1", "-R", "0", "-C", "0", "-g", "0.60", "-r", "44100", "-T",
        "wav", "-O", "s16", "-F", "out.wav", "/fonts/default.sf3", "in.mid"}},
      {{.SampleRate = 22050, .Gain = 1.234, .Reverb = true, .Chorus = true, .SoundFont = "/other.sf2"},
       {"-ni", "-q", "-a", "file", "-o", "synth.dynamic-sample-loading=1", "-R", "1", "-C", "1", "-g", "1.23", "-r", "22050", "-T",
        "wav", "-O", "s16", "-F", "out.wav", "/other.sf2", "in.mid"}},
  };
  for (const auto& c : cases) EXPECT_EQ(f.Args("in.mid", "out.wav", c.opts), c.want);

  // Nothing to name the SoundFont with still keeps the word in its place.
  FluidSynth bare;
  // As a double, 0.005 lies just above the half, so two decimals give 0.01.
  const auto words = bare.Args("a b.mid", "c d.wav", {.Gain = 0.005});
  // An ASSERT, since the indexing below would run past the end of a shorter list.
  ASSERT_EQ(words.size(), 22u);
  EXPECT_EQ(words[11], "0.01");
  EXPECT_EQ(words[20], "");
  EXPECT_EQ(words[21], "a b.mid");
}

// The engine line falls back to the plain name while version is empty, and only the file name of
// the SoundFont is shown. Credits depends on that name, matches case, and is empty for fonts it
// does not know, in which case the description ends after the SoundFont line.
TEST(FluidSynthDescribe, EngineLineSoundFontAndCredits) {
  FluidSynth f;
  f.SoundFont = "/x/MuseScore_General.sf3";
  const std::string d = f.Describe();
  EXPECT_EQ(d.rfind("Engine: FluidSynth (LGPL-2.1), invoked as a separate program.\nSoundFont: MuseScore_General.sf3\n", 0),
            0u)
      << d;
  const std::string credits = Credits("MuseScore_General.sf3");
  ASSERT_FALSE(credits.empty());
  EXPECT_TRUE(d.ends_with(credits));
  EXPECT_EQ(std::count(credits.begin(), credits.end(), '\n'), 7);
  EXPECT_TRUE(credits.ends_with("\n"));

  f.SoundFont = "/x/Other.sf2";
  f.version = "FluidSynth runtime version 2.3.1";
  EXPECT_EQ(f.Describe(),
            "Engine: FluidSynth runtime version 2.3.1 (LGPL-2.1), invoked as a separate program.\nSoundFont: Other.sf2\n");
  EXPECT_EQ(Credits("FluidR3_GM.sf2"), "");
  EXPECT_EQ(Credits("musescore_general.sf3"), "");
  EXPECT_FALSE(Credits("MuseScore_General_Lite.sf3").empty());
}

// Gives each test an empty folder to use as PATH and an empty working folder, so the test alone
// decides whether a program and a relative default font can be found there.
class Construction : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = dir_.path + "/bin";
    fs::create_directories(bin_);
    old_ = fs::current_path();
    work_ = dir_.path + "/work";
    fs::create_directories(work_);
    fs::current_path(work_);
  }
  // Runs before the members are destroyed, so the process has left the work folder by the time
  // dir_ deletes it.
  void TearDown() override { fs::current_path(old_); }
  TempDir dir_;
  std::string bin_, work_;
  fs::path old_;
};

// The fake prints a padded first line and a second one; version must hold the first line, trimmed.
// PATH contains nothing but the fake's folder, so the script keeps to shell built-ins.
TEST_F(Construction, FindsProgramVersionAndRelativeDefault) {
  FakeProgram(bin_, "[ \"$1\" = --version ] && { echo '  FluidSynth runtime version 9.8.7  '; echo 'Copyright'; }; exit 0");
  fs::create_directories("assets/instruments");
  std::ofstream("assets/instruments/MuseScore_General.sf3") << "font";
  EnvVar path("PATH", bin_);
  // Names a file that does not exist, so the search has to pass over it and go on to the font
  // under the working folder.
  EnvVar font("MARBULON_SOUNDFONT", dir_.path + "/missing.sf3");
  auto f = NewFluidSynth("");
  ASSERT_TRUE(f.has_value()) << f.error().message();
  EXPECT_EQ(f->Bin, bin_ + "/fluidsynth");
  EXPECT_EQ(f->SoundFont, fs::path(work_) / "assets/instruments/MuseScore_General.sf3");
  EXPECT_EQ(f->version, "FluidSynth runtime version 9.8.7");
  EXPECT_TRUE(f->Check().has_value());
  EXPECT_EQ(f->Name(), "fluidsynth");

  // A given path is taken as it is (made absolute), existing or not; Check
  // then tells.
  auto given = NewFluidSynth("later.sf2");
  ASSERT_TRUE(given.has_value());
  EXPECT_EQ(given->SoundFont, fs::path(work_) / "later.sf2");
  auto gone = given->Check();
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().Is(ErrRendererUnavailable()));
  EXPECT_NE(gone.error().message().find("later.sf2"), std::string::npos);

  // Check must look at the disk again on each call: the same object that passed above fails once
  // its font is gone.
  fs::remove("assets/instruments/MuseScore_General.sf3");
  auto removed = f->Check();
  ASSERT_FALSE(removed.has_value());
  EXPECT_TRUE(removed.error().Is(ErrRendererUnavailable()));
}

// A program that rejects the version question is still usable: construction succeeds and the
// description does without a version.
TEST_F(Construction, VersionFailureLeavesItEmpty) {
  FakeProgram(bin_, "echo 'no such option' >&2; exit 1");
  EnvVar path("PATH", bin_);
  auto f = NewFluidSynth("/fonts/gm.sf2");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->version, "");
  EXPECT_TRUE(f->Describe().starts_with("Engine: FluidSynth (LGPL-2.1)"));
}

TEST_F(Construction, Failures) {
  {
    // This folder does not exist, so the program search fails although a SoundFont is given. The
    // inner scope restores PATH before the second half begins.
    EnvVar path("PATH", dir_.path + "/empty");
    auto f = NewFluidSynth("/fonts/gm.sf2");
    ASSERT_FALSE(f.has_value());
    EXPECT_TRUE(f.error().Is(ErrRendererUnavailable()));
    EXPECT_TRUE(f.error().message().starts_with("offline renderer unavailable: fluidsynth not found on PATH ("))
        << f.error().message();
  }
  FakeProgram(bin_, "exit 0");
  EnvVar path("PATH", bin_);
  // An empty value adds no candidate. With the working folder empty too, the search has nothing to
  // take there, and the error has to name the variable a user can set.
  EnvVar font("MARBULON_SOUNDFONT", "");
  auto f = NewFluidSynth("");
  ASSERT_FALSE(f.has_value());
  EXPECT_TRUE(f.error().Is(ErrRendererUnavailable()));
  EXPECT_TRUE(f.error().message().starts_with("offline renderer unavailable: no SoundFont found ("))
      << f.error().message();
  EXPECT_NE(f.error().message().find("MARBULON_SOUNDFONT"), std::string::npos);
}

// Each body is one way for the program to end. A failure message consists of the MIDI file's name
// without its folder, the exit status or signal, and what the program said on its error output,
// with surrounding blanks removed. Exit status 0 without an output file is a failure as well.
TEST(FluidSynthRender, FakeProgramFailures) {
  TempDir dir;
  const std::string midi = dir.path + "/song.mid", wav = dir.path + "/song.wav";
  std::ofstream(midi) << "MThd";
  struct Case {
    std::string body;
    std::string wantEnd;  // the error ends so; empty: no error
  } cases[] = {
      {"echo 'fluidsynth: error: Failed to load SoundFont \"x\"  ' >&2; echo '  ' >&2; exit 3",
       "fluidsynth song.mid: exit status 3: fluidsynth: error: Failed to load SoundFont \"x\""},
      {"echo rendering; exit 0", "fluidsynth produced no output for song.mid"},
      {"kill -SEGV $$", "fluidsynth song.mid: signal 11: "},
      // The output path is the 20th word.
      {"shift 19; echo data > \"$1\"; exit 0", ""},
  };
  for (const auto& c : cases) {
    // A WAV left by an earlier case must not pass for this one's output.
    fs::remove(wav);
    FluidSynth f;
    f.Bin = FakeProgram(dir.path, c.body);
    f.SoundFont = "/fonts/gm.sf2";
    auto st = f.Render({}, midi, wav, {});
    if (c.wantEnd.empty()) {
      EXPECT_TRUE(st.has_value()) << c.body << ": " << st.error().message();
      EXPECT_TRUE(fs::exists(wav));
    } else {
      ASSERT_FALSE(st.has_value()) << c.body;
      EXPECT_EQ(st.error().message(), c.wantEnd);
    }
  }
  // Bin names no file, so the program cannot even be started, which is reported with the word
  // "start" instead of an exit status.
  FluidSynth missing;
  missing.Bin = dir.path + "/nothing-here";
  auto st = missing.Render({}, midi, wav, {});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("fluidsynth song.mid: start ")) << st.error().message();
}

// The space and the semicolon in the paths would split or end a command if the words ever went
// through a shell. The fake writes one argument per line, then creates an empty file at the 20th
// word, which is enough for Render to succeed.
TEST(FluidSynthRender, ProgramGetsExactlyTheWords) {
  TempDir dir;
  const std::string got = dir.path + "/argv";
  FluidSynth f;
  f.Bin = FakeProgram(dir.path, "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + got + "; shift 19; : > \"$1\"");
  f.SoundFont = "/fonts/with space.sf3";
  const std::string midi = dir.path + "/in put.mid", wav = dir.path + "/out;put.wav";
  ASSERT_TRUE(f.Render({}, midi, wav, {.SampleRate = 48000}).has_value());
  std::ifstream in(got);
  std::vector<std::string> words;
  for (std::string line; std::getline(in, line);) words.push_back(line);
  EXPECT_EQ(words, f.Args(midi, wav, {.SampleRate = 48000}));
}

// Every file and folder under `root` with its kind and size, for before and
// after comparisons.
std::vector<std::string> Tree(const std::string& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // Links are not followed, so one appears as "name -> target". A folder gets a trailing slash
    // and a file its size: the .profile made by FreshUser reads ".profile 7".
    const auto st = it->symlink_status();
    std::string line = fs::relative(it->path(), root).string();
    if (fs::is_symlink(st))
      line += " -> " + fs::read_symlink(it->path()).string();
    else if (fs::is_regular_file(st))
      line += " " + std::to_string(fs::file_size(it->path()));
    else
      line += "/";
    out.push_back(line);
  }
  // Directory order is unspecified, so two listings can be compared only once sorted.
  std::sort(out.begin(), out.end());
  return out;
}

// A fresh HOME and TMPDIR, and no XDG_* folders, as a user's first run has.
class FreshUser {
 public:
  FreshUser() : home_("HOME", dir_.path + "/home"), tmp_("TMPDIR", dir_.path + "/tmp") {
    fs::create_directories(dir_.path + "/home/.config");
    fs::create_directories(dir_.path + "/tmp");
    std::ofstream(dir_.path + "/home/.profile") << "# mine\n";
    // The entries are copied first and unset in a second loop, because unsetenv may shift the
    // array while it is being walked.
    for (char** e = environ; e && *e; e++)
      if (std::string_view(*e).starts_with("XDG_")) {
        const std::string kv(*e);
        saved_.push_back(kv);
      }
    for (const auto& kv : saved_) unsetenv(kv.substr(0, kv.find('=')).c_str());
  }
  ~FreshUser() {
    for (const auto& kv : saved_) {
      // Split at the first equals sign, since the value may contain more of them.
      const size_t eq = kv.find('=');
      setenv(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str(), 1);
    }
  }
  std::string Home() const { return dir_.path + "/home"; }
  std::string Tmp() const { return dir_.path + "/tmp"; }

 private:
  // Declared first because home_ and tmp_ are built from its path. Destruction runs the other way
  // round, so HOME and TMPDIR are restored before the folder disappears.
  TempDir dir_;
  EnvVar home_, tmp_;
  std::vector<std::string> saved_;
};

// The child is expected to get one private folder directly under TMPDIR that serves as its HOME,
// TMPDIR and XDG_RUNTIME_DIR and is gone after the run. Files the child drops in any of them then
// vanish with it.
TEST(FluidSynthRender, ChildStateStaysInItsOwnFolder) {
  FreshUser user;
  TempDir dir;
  // Set in the parent to prove that the child does not inherit it.
  EnvVar pulse("PULSE_SERVER", "unix:/nowhere");
  const std::string seen = dir.path + "/seen";
  FluidSynth f;
  // The fake leaves what a sound-server client would and tells where it was.
  f.Bin = FakeProgram(dir.path, "mkdir -p \"$TMPDIR/pulse-x\" \"$HOME/.config/pulse\" \"$XDG_RUNTIME_DIR/pulse\"; "
                                "printf '%s\\n' \"$HOME\" \"$TMPDIR\" \"$XDG_RUNTIME_DIR\" \"$XDG_CONFIG_HOME\" "
                                "\"${PULSE_SERVER-unset}\" \"$SDL_AUDIODRIVER\" > " + seen + "; shift 19; : > \"$1\"");
  // Taken before the run, so that anything left behind shows up as a difference.
  const auto home = Tree(user.Home()), tmp = Tree(user.Tmp());
  ASSERT_TRUE(f.Render({}, dir.path + "/a.mid", dir.path + "/a.wav", {}).has_value());
  std::ifstream in(seen);
  std::vector<std::string> env;
  for (std::string line; std::getline(in, line);) env.push_back(line);
  ASSERT_EQ(env.size(), 6u);
  const fs::path own = env[0];
  EXPECT_EQ(own.parent_path(), fs::path(user.Tmp()));
  EXPECT_EQ(env[1], env[0]);
  EXPECT_EQ(env[2], env[0]);
  EXPECT_EQ(env[3], env[0] + "/.config");
  EXPECT_EQ(env[4], "unset");
  EXPECT_EQ(env[5], "dummy");
  EXPECT_FALSE(fs::exists(own));
  EXPECT_EQ(Tree(user.Home()), home);
  EXPECT_EQ(Tree(user.Tmp()), tmp);
}

TEST(FluidSynthRender, RealProgramLeavesHomeAndTempAsTheyWere) {
  const std::string font = TestSoundFont();
  if (!testkit::HaveProgram("/usr/bin/fluidsynth") || font.empty())
    GTEST_SKIP() << "needs fluidsynth and a General MIDI SoundFont (scripts/install-deps.sh)";
  FreshUser user;
  TempDir dir;
  const auto home = Tree(user.Home()), tmp = Tree(user.Tmp());
  // Finding the program asks it for its version: a run of its own.
  auto f = NewFluidSynth(font);
  ASSERT_TRUE(f.has_value()) << f.error().message();
  const std::string midi = WriteChord(dir.path + "/chord.mid");
  const std::string wav = dir.path + "/chord.wav";
  auto st = f->Render({.Deadline = std::chrono::steady_clock::now() + 120s}, midi, wav, {});
  ASSERT_TRUE(st.has_value()) << st.error().message();
  // A WAV header alone takes 44 bytes, so a larger file holds samples.
  EXPECT_GT(fs::file_size(wav), 44u);
  EXPECT_EQ(Tree(user.Home()), home);
  EXPECT_EQ(Tree(user.Tmp()), tmp);
}

// Covers both ways to stop a program that never finishes. Its sleep of 300 seconds outlasts the
// time limits, and exec puts sleep in the shell's own process, so killing that process leaves no
// sleeper behind.
TEST(FluidSynthRender, HangKilledOnCancelAndAtDeadline) {
  TempDir dir;
  FluidSynth f;
  // The program says it has written before it hangs, so that the cancel
  // comes after its words however slowly it starts.
  const std::string said = dir.path + "/said";
  f.Bin = FakeProgram(dir.path, "echo busy >&2; : > '" + said + "'; exec sleep 300");
  f.SoundFont = "/fonts/gm.sf2";
  base::Cancel cancel;
  std::thread firer([&] {
    // Waits at most 6000 × 10 ms, one minute, which stays below the two-minute deadline; the
    // cancel therefore comes first even if the marker file never appears.
    for (int i = 0; i < 6000 && !fs::exists(said); i++) std::this_thread::sleep_for(10ms);
    cancel.Fire();
  });
  auto st = f.Render({.Cancel = &cancel, .Deadline = std::chrono::steady_clock::now() + 120s}, dir.path + "/a.mid",
                     dir.path + "/a.wav", {});
  // Joined before the ASSERT, which may return early: destroying a thread that is still joinable
  // ends the whole process.
  firer.join();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "fluidsynth a.mid: cancelled: busy");

  // No cancel is passed here, so the deadline is what has to end the run.
  auto late = f.Render({.Deadline = std::chrono::steady_clock::now() + 150ms}, dir.path + "/a.mid",
                       dir.path + "/a.wav", {});
  ASSERT_FALSE(late.has_value());
  // What it said before the deadline depends on how soon it started; its
  // words are checked above.
  EXPECT_TRUE(late.error().message().starts_with("fluidsynth a.mid: time limit exceeded: ")) << late.error().message();
}

// Asks for 32000 Hz instead of the default 44100, so the rate read back proves that the option
// reached the program. The peak check rules out a silent file.
TEST(FluidSynthRender, RealProgram) {
  const std::string font = TestSoundFont();
  if (!testkit::HaveProgram("/usr/bin/fluidsynth") || font.empty())
    GTEST_SKIP() << "needs fluidsynth and a General MIDI SoundFont (scripts/install-deps.sh)";
  auto f = NewFluidSynth(font);
  ASSERT_TRUE(f.has_value()) << f.error().message();
  EXPECT_FALSE(f->version.empty());
  TempDir dir;
  const std::string midi = WriteChord(dir.path + "/chord.mid");
  const std::string wav = dir.path + "/chord.wav";
  auto st = f->Render({.Deadline = std::chrono::steady_clock::now() + 120s}, midi, wav, {.SampleRate = 32000});
  ASSERT_TRUE(st.has_value()) << st.error().message();
  auto pcm = ReadWAV(wav);
  ASSERT_TRUE(pcm.has_value()) << pcm.error().message();
  EXPECT_EQ(pcm->Rate, 32000);
  EXPECT_EQ(pcm->Channels, 2);
  EXPECT_GT(pcm->Seconds(), 0.9);
  EXPECT_GT(pcm->Peak(), 0.01);
  // Where soxi is installed, it confirms the sample size and rate independently of ReadWAV.
  if (testkit::HaveProgram("/usr/bin/soxi")) {
    const auto bits = testkit::RunProgram({"/usr/bin/soxi", "-b", wav});
    EXPECT_EQ(bits.out, "16\n");
    const auto rate = testkit::RunProgram({"/usr/bin/soxi", "-r", wav});
    EXPECT_EQ(rate.out, "32000\n");
  }
}

}  // namespace
}  // namespace marbulon::render
