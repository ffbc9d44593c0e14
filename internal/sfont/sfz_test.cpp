/*
 * Checks the SFZ reader by writing small instruments and sample headers, opening them, and
 * comparing the resulting zones, samples or error texts with expected values. Lib builds a set of
 * files held in memory, OpenMem reads the instrument from it, and Zones reduces the result to the
 * zones of its first preset. Tests that need other files add them to the set before opening it.
 * Most tests run a table of cases, with the case name attached to a failed comparison. The last
 * test goes through the real disk instead and reads the sample bytes back.
 */
#include "internal/sfont/sfz.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>

#include <fmt/format.h>

#include "internal/sfont/memfiles.h"
#include "internal/sfont/sfonttest.h"

namespace marbulon::sfont {
namespace {

using namespace sftest;

// An instrument at /lib/inst/i.sfz over mono WAVs a.wav and b.wav.
MemFiles Lib(const std::string& text) {
  MemFiles m;
  m.files["/lib/inst/i.sfz"] = text;
  // The defaults give a 16-bit mono file at 44100 Hz with neither loop nor root note, so a zone
  // over it shows only what the opcodes set. Both files exist in every set, and a test that wants
  // a missing sample has to name another one.
  m.files["/lib/inst/a.wav"] = MakeWAV({});
  m.files["/lib/inst/b.wav"] = MakeWAV({});
  return m;
}

// The root is one level above the instrument's folder. A path such as ../shared/ therefore stays
// inside it, while ../../ from /lib/inst leaves it, which lets the tests check both sides of the
// boundary.
base::Result<Font> OpenMem(const MemFiles& m) { return OpenSFZ("/lib/inst/i.sfz", "/lib", m); }

// Returns a copy, because the font is local to this function. A failed read is recorded as a test
// failure and gives an empty list, so callers must check for that before indexing.
std::vector<Zone> Zones(const std::string& text) {
  // ASSERT macros return from a void function and cannot be used here, hence EXPECT followed by an
  // explicit early return.
  auto f = OpenMem(Lib(text));
  EXPECT_TRUE(f.has_value()) << (f ? "" : f.error().message());
  if (!f) return {};
  return f->Presets.at(0).Zones;
}

TEST(SFZ, OpcodesToZone) {
  using Get = std::function<double(const Zone&)>;
  // Each getter reduces a zone to one double so that integers, flags and decibels share a table.
  // Where two fields matter they are packed: a pedal window of 64 to 127 becomes 64 * 1000 + 127 =
  // 64127, and position 2 of 4 becomes 42. An inclusive end of 999 is stored as 1000, exclusive.
  // Half amplitude is 20 * log10(2), about 6.02 dB of attenuation, and one semitone up less 20
  // cents is 80.
  struct Case {
    std::string name, text;
    Get get;
    double want;
  } cases[] = {
      {"scopes", "<global> ampeg_release=2 <group> lokey=c3 <region> sample=a.wav", [](auto& z) { return z.Release; }, 2},
      {"group key", "<global> ampeg_release=2 <group> lokey=c3 <region> sample=a.wav", [](auto& z) { return z.KeyLo; }, 48},
      {"master empties group", "<group> lokey=c3\n<master>\n<region> sample=a.wav", [](auto& z) { return z.KeyLo; }, 0},
      {"opcodes before a header are ignored", "lokey=50 <region> sample=a.wav", [](auto& z) { return z.KeyLo; }, 0},
      {"unknown header scope ignored", "<group> lokey=40 <curve> lokey=50 <region> sample=a.wav",
       [](auto& z) { return z.KeyLo; }, 40},
      {"value with a space", "<region> sample=a.wav lokey=57 // remark", [](auto& z) { return z.KeyLo; }, 57},
      {"define", "#define $ROOT 60\n<region> sample=a.wav key=$ROOT", [](auto& z) { return z.KeyHi; }, 60},
      {"define root", "#define $ROOT 62\n<region> sample=a.wav key=$ROOT", [](auto& z) { return z.Root; }, 62},
      // Longest name first: $AB is not $A followed by "B".
      {"defines longest first", "#define $A 1\n#define $AB 70\n<region> sample=a.wav lokey=$AB",
       [](auto& z) { return z.KeyLo; }, 70},
      {"block comment", "<region> /* lokey=1\n hikey=2 */ sample=a.wav", [](auto& z) { return z.KeyHi; }, 127},
      {"later opcode wins", "<region> sample=a.wav lovel=10 lovel=20", [](auto& z) { return z.VelLo; }, 20},
      {"pedal down", "<region> sample=a.wav locc64=64", [](auto& z) { return z.PedalLo * 1000 + z.PedalHi; }, 64127},
      {"pedal up", "<region> sample=a.wav hicc64=63", [](auto& z) { return z.PedalLo * 1000 + z.PedalHi; }, 63},
      {"end", "<region> sample=a.wav end=999", [](auto& z) { return z.End; }, 1000},
      {"no end", "<region> sample=a.wav", [](auto& z) { return z.End; }, 0},
      {"loop end", "<region> sample=a.wav loop_end=999", [](auto& z) { return z.LoopEnd; }, 1000},
      {"loopstart alias", "<region> sample=a.wav loopstart=10 loopend=99", [](auto& z) { return z.LoopStart; }, 10},
      {"loop sustain", "<region> sample=a.wav loop_mode=loop_sustain", [](auto& z) { return z.Loop; }, 3},
      {"one shot", "<region> sample=a.wav loopmode=one_shot", [](auto& z) { return z.OneShot; }, 1},
      {"amplitude 50", "<region> sample=a.wav amplitude=50", [](auto& z) { return z.AttenDb; }, 20 * std::log10(2.0)},
      {"volume", "<region> sample=a.wav volume=-6", [](auto& z) { return z.AttenDb; }, 6},
      {"sustain 0", "<region> sample=a.wav ampeg_sustain=0", [](auto& z) { return z.SustainDb; }, 100},
      {"sustain 50", "<region> sample=a.wav ampeg_sustain=50", [](auto& z) { return z.SustainDb; }, 20 * std::log10(2.0)},
      {"default release", "<region> sample=a.wav", [](auto& z) { return z.Release; }, 0.001},
      {"pan", "<region> sample=a.wav pan=-250", [](auto& z) { return z.Pan; }, -1},
      {"vel flat", "<region> sample=a.wav amp_veltrack=25", [](auto& z) { return z.VelFlat; }, 0.75},
      {"tune and transpose", "<region> sample=a.wav tune=-20 transpose=1", [](auto& z) { return z.Tune; }, 80},
      {"filter", "<region> sample=a.wav cutoff=800 resonance=3", [](auto& z) { return z.FilterHz + z.FilterQdB; }, 803},
      {"high-pass is no filter", "<region> sample=a.wav cutoff=800 fil_type=hpf_2p", [](auto& z) { return z.FilterHz; }, 0},
      {"release trigger", "<region> sample=a.wav trigger=Release rt_decay=3", [](auto& z) { return z.RtDecay; }, 3},
      {"round robin", "<region> sample=a.wav seq_length=4 seq_position=2", [](auto& z) { return z.SeqLen * 10 + z.SeqPos; }, 42},
      {"random range", "<region> sample=a.wav lorand=0.5", [](auto& z) { return z.RandLo + z.RandHi; }, 1.5},
      {"exclusive when turned off", "<region> sample=a.wav group=2 <region> sample=b.wav off_by=2",
       [](auto& z) { return z.Exclusive; }, 2},
      {"no exclusive otherwise", "<region> sample=a.wav group=2", [](auto& z) { return z.Exclusive; }, 0},
      {"default path", "<control> default_path=../inst/\n<region> sample=a.wav", [](auto& z) { return z.Sample; }, 0},
      // Numbers that are not finite are unreadable; whole values stay in 32 bits.
      {"nan volume", "<region> sample=a.wav volume=nan", [](auto& z) { return z.AttenDb; }, 0},
      {"inf pan", "<region> sample=a.wav pan=inf", [](auto& z) { return z.Pan; }, 0},
      {"huge offset", "<region> sample=a.wav offset=1e30", [](auto& z) { return z.Start; }, 2147483647},
      {"huge key", "<region> sample=a.wav key=99999999999", [](auto& z) { return z.KeyLo; }, 2147483647},
      {"partly numeric", "<region> sample=a.wav lovel=5abc", [](auto& z) { return z.VelLo; }, 0},
  };
  for (const Case& c : cases) {
    // Only the first zone is examined below. In the exclusive case the off_by stands in the second
    // region, so the first zone can pass only if the reader looks at all regions before settling
    // it.
    auto z = Zones(c.text);
    // Stops the test here, since z[0] on an empty list would be undefined.
    ASSERT_FALSE(z.empty()) << c.name;
    // The tolerance is for the logarithms and fractions; the whole values, up to 2147483647, are
    // exact in a double.
    EXPECT_NEAR(c.get(z[0]), c.want, 1e-9) << c.name;
  }
}

// A sample value may contain spaces, so it runs until the next opcode: "Piano A3.wav" ends before
// lokey=. Backslashes in a path are read as slashes, which turns sub\b.wav into sub/b.wav.
TEST(SFZ, SampleNameWithSpaceAndPaths) {
  MemFiles m = Lib("<region> sample=Piano A3.wav lokey=57\n<region> sample=sub\\b.wav");
  m.files["/lib/inst/Piano A3.wav"] = MakeWAV({});
  m.files["/lib/inst/sub/b.wav"] = MakeWAV({});
  auto f = OpenMem(m);
  // The message is evaluated only when the check fails, so error() is not called on a successful
  // result.
  ASSERT_TRUE(f.has_value()) << f.error().message();
  // The list holds what the regions use, in their order; a.wav and the b.wav beside the instrument
  // are in the set but not named, and so do not appear.
  ASSERT_EQ(f->Samples.size(), 2u);
  EXPECT_EQ(f->Samples[0].Name, "Piano A3.wav");
  EXPECT_EQ(f->Samples[0].File, "/lib/inst/Piano A3.wav");
  EXPECT_EQ(f->Samples[1].File, "/lib/inst/sub/b.wav");
  EXPECT_EQ(f->Name, "i");
  EXPECT_TRUE(f->SFZ);
  ASSERT_EQ(f->Presets.size(), 1u);
  EXPECT_EQ(f->Presets[0].Name, "i");
}

TEST(SFZ, RegionsDroppedOrKept) {
  // Each region carries its own lokey as a tag, so the list of low keys shows which zones survived
  // and in what order. With c4 = 60, c1 is 24 and d1 is 26, so the first case keeps the second
  // region: the lowest switch wins, not the first one written. Controllers count as 0 at rest,
  // which drops locc1=64, but controller 64 is kept as a pedal window unless that window is empty,
  // as 100 to 50 is.
  struct Case {
    std::string name, text;
    std::vector<int64_t> keyLos;  // of the zones that remain
  } cases[] = {
      {"lowest keyswitch by default", "<region> sample=a.wav sw_last=d1 lokey=2 <region> sample=a.wav sw_last=c1 lokey=1",
       {1}},
      {"sw_default", "<region> sample=a.wav sw_last=c1 lokey=1 <region> sample=a.wav sw_last=d1 sw_default=d1 lokey=2",
       {2}},
      {"controller off at rest", "<region> sample=a.wav locc1=64 lokey=1 <region> sample=a.wav lokey=2", {2}},
      {"upper controller bound below 0", "<region> sample=a.wav hicc7=-1 lokey=1 <region> sample=a.wav lokey=2", {2}},
      {"pedal window empty", "<region> sample=a.wav locc64=100 hicc64=50 lokey=1 <region> sample=a.wav lokey=2", {2}},
      {"pedal kept", "<region> sample=a.wav locc64=64 lokey=1", {1}},
  };
  for (const Case& c : cases) {
    std::vector<int64_t> got;
    // If the instrument does not open, Zones has already reported it and this loop adds nothing,
    // so the comparison below also fails under the case name.
    for (const Zone& z : Zones(c.text)) got.push_back(z.KeyLo);
    EXPECT_EQ(got, c.keyLos) << c.name;
  }
}

TEST(SFZ, ProbedSamples) {
  // The order of these regions fixes the indices used below. The stereo file gives zones 0 and 1,
  // and the five later regions give zones 2 to 6. The samples number five: two for stereo.wav and
  // one each for looped.wav, unity.wav and zero.wav.
  MemFiles m = Lib(
      "<region> sample=stereo.wav\n"
      "<region> sample=looped.wav\n"
      "<region> sample=unity.wav pitch_keycenter=sample\n"
      "<region> sample=zero.wav\n"
      "<region> sample=unity.wav\n"
      "<region> sample=unity.wav key=40\n");
  m.files["/lib/inst/stereo.wav"] = MakeWAV({.channels = 2, .frames = 300});
  // The smpl chunk names the last frame of the loop, so 49 here must come back as an exclusive end
  // of 50. Root 0 is treated as not set.
  m.files["/lib/inst/looped.wav"] = MakeWAV({.root = 0, .loopStart = 10, .loopEnd = 49});
  m.files["/lib/inst/unity.wav"] = MakeWAV({.root = 64});
  m.files["/lib/inst/zero.wav"] = MakeWAV({.root = 0});
  auto f = OpenMem(m);
  ASSERT_TRUE(f.has_value()) << f.error().message();
  // The stereo file is two samples, each a zone panned hard.
  ASSERT_EQ(f->Samples.size(), 5u);
  EXPECT_EQ(f->Samples[0].Channel, 0);
  EXPECT_EQ(f->Samples[1].Channel, 1);
  EXPECT_EQ(f->Samples[0].Frames, 300);
  EXPECT_EQ(f->Samples[0].Format, "wav");
  const auto& z = f->Presets[0].Zones;
  ASSERT_EQ(z.size(), 7u);
  EXPECT_EQ(z[0].Sample, 0);
  EXPECT_EQ(z[0].Pan, -1);
  EXPECT_EQ(z[1].Sample, 1);
  EXPECT_EQ(z[1].Pan, 1);
  // A loop in the smpl chunk, no loop mode: loops continuously.
  EXPECT_EQ(z[2].Loop, 1);
  EXPECT_EQ(z[2].LoopStart, 10);
  EXPECT_EQ(z[2].LoopEnd, 50);
  EXPECT_EQ(z[2].Root, 60);
  EXPECT_EQ(z[3].Root, 64);
  EXPECT_EQ(z[4].Root, 60);  // unity note 0 leaves the default
  EXPECT_EQ(z[4].Loop, 0);
  EXPECT_EQ(z[5].Root, 64);  // the probed root without key opcodes
  // An explicit key wins over the probed root of 64.
  EXPECT_EQ(z[6].Root, 40);
  // unity.wav is probed once and shared.
  EXPECT_EQ(z[3].Sample, z[5].Sample);
}

// The full message is compared, so changing the wording or the skip count breaks these cases. A
// single bad region is skipped and counted; opening fails when no region is left. In the first
// case the three are a missing file, the generator name *sine, and a region without a sample.
TEST(SFZ, Failures) {
  struct Case {
    std::string name;
    MemFiles files;
    std::string want;
  } cases[] = {
      {"missing samples", Lib("<region> sample=none.wav <region> sample=*sine <region>"),
       "i.sfz: no playable regions (3 skipped: missing or unsupported samples)"},
      {"includes itself", Lib("#include \"i.sfz\"\n<region> sample=a.wav"), "i.sfz: #include nested too deep"},
      {"include escapes the folder", Lib("#include \"../../etc/x.sfz\""),
       "i.sfz: #include \"../../etc/x.sfz\" is outside the instrument's folder"},
      // Paths out of the folder are skipped like missing samples, so no
      // file elsewhere is ever probed or served.
      {"sample escapes", [] {
         // An absolute path is refused even though /lib/inst/a.wav exists inside the root, and so
         // is one with a drive letter.
         MemFiles m = Lib("<region> sample=../../secret.wav <region> sample=/lib/inst/a.wav <region> sample=C:\\a.wav");
         // The file must exist at the place the path leads to: /lib/inst/../../secret.wav is
         // /secret.wav. Otherwise the case would pass merely because the file was missing.
         m.files["/secret.wav"] = MakeWAV({});
         return m;
       }(),
       "i.sfz: no playable regions (3 skipped: missing or unsupported samples)"},
      {"default path escapes", [] {
         MemFiles m = Lib("<control> default_path=../../other/\n<region> sample=a.wav");
         // Again a real file at the resolved path, so that only the folder check can cause the
         // skip.
         m.files["/other/a.wav"] = MakeWAV({});
         return m;
       }(),
       "i.sfz: no playable regions (1 skipped: missing or unsupported samples)"},
      {"no file", MemFiles{}, "open /lib/inst/i.sfz: no such file or directory"},
  };
  for (const Case& c : cases) {
    auto f = OpenMem(c.files);
    // Must come before error() is read, as a successful result has none.
    ASSERT_FALSE(f.has_value()) << c.name;
    EXPECT_EQ(f.error().message(), c.want) << c.name;
  }
}

TEST(SFZ, IncludesAndTheirLimit) {
  // $K is defined in the top file and used in the included one, so definitions have to carry over
  // into includes.
  MemFiles m = Lib("#define $K 50\n#include \"parts/keys.sfz\"\n");
  // Includes are found from the including file; samples from the instrument's own folder.
  m.files["/lib/inst/parts/keys.sfz"] = "<region> sample=a.wav lokey=$K\n#include \"../../shared/more.sfz\"";
  // Reached from /lib/inst/parts through ../../shared, which is outside the instrument's folder
  // but still under the root /lib.
  m.files["/lib/shared/more.sfz"] = "<region> sample=b.wav lokey=51";
  auto f = OpenMem(m);
  ASSERT_TRUE(f.has_value()) << f.error().message();
  ASSERT_EQ(f->Presets[0].Zones.size(), 2u);
  EXPECT_EQ(f->Presets[0].Zones[0].KeyLo, 50);
  EXPECT_EQ(f->Presets[0].Zones[1].KeyLo, 51);
  // The region stands in /lib/shared/more.sfz, yet its sample resolves against /lib/inst.
  EXPECT_EQ(f->Samples[1].File, "/lib/inst/b.wav");

  // Fan-out: 64 includes of 64 includes of 64 KiB outgrow the text limit.
  std::string top;
  // Expanded in full this would be 64 * 64 * 64 KiB = 256 MiB, four times the 64 MiB limit. Each
  // file is small and the nesting shallow, so only a check on the accumulated text can stop it.
  for (int i = 0; i < 64; i++) top += "#include \"b.sfz\"\n";
  MemFiles big = Lib(top);
  for (int i = 0; i < 64; i++) big.files["/lib/inst/b.sfz"] += "#include \"c.sfz\"\n";
  big.files["/lib/inst/c.sfz"] = std::string(64 * 1024, ' ');
  auto g = OpenMem(big);
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(g.error().message(), "i.sfz: instrument text too large");
}

TEST(SFZ, Probe) {
  // A successful probe is flattened to one string so that results and error texts share a column.
  // Loop ends again go from inclusive to exclusive: 99 is expected as 100. Loop and root values of
  // 0 0 -1 mean that none was found.
  struct Case {
    std::string name, bytes;
    std::string want;  // error text, or "format rate channels frames loopStart loopEnd root"
  } cases[] = {
      {"wav", MakeWAV({.channels = 2, .rate = 48000, .bits = 24, .frames = 10}), "wav 48000 2 10 0 0 -1"},
      {"chunks before fmt", MakeWAV({.frames = 7, .before = Ck("LIST", std::string(100, 'i'))}), "wav 44100 1 7 0 0 -1"},
      {"smpl after the data", MakeWAV({.frames = 1000, .root = 62, .loopStart = 5, .loopEnd = 99}),
       "wav 44100 1 1000 5 100 62"},
      {"block size 0", MakeWAV({.block = 0}), "unsupported WAV (16-bit, 1 channels)"},
      {"12-bit", MakeWAV({.bits = 12, .block = 2}), "unsupported WAV (12-bit, 1 channels)"},
      {"flac", [] {
         // The 42 bytes are the 4-byte marker, a 4-byte block header and the 34-byte STREAMINFO
         // block. The packed fields start at offset 18, after 10 bytes of block and frame sizes.
         std::string s = "fLaC" + std::string(38, '\0');
         // 44100 Hz, 2 channels, 16-bit, 0x123456789 frames.
         s[18] = char(0x0A);
         s[19] = char(0xC4);
         // The rate takes 20 bits, 0x0AC44 = 44100, and ends in the high half of this byte. The
         // low half, 0010, holds the channel count less one in three bits, 001 for 2 channels, and
         // then the top bit of the sample size.
         s[20] = char(0x42);
         // The high half completes the sample size less one, 01111 = 15 for 16 bits. The low half
         // is the top of the 36-bit frame count, so reading only the four bytes that follow would
         // lose the leading 1 of 0x123456789.
         s[21] = char(0xF1);
         s[22] = 0x23, s[23] = 0x45, s[24] = 0x67, s[25] = char(0x89);
         return s;
       }(),
       "flac 44100 2 4886718345 0 0 -1"},
      {"ogg", [] {
         // The first 29 bytes stand for a page header with a one-entry segment table and the
         // packet type byte. After "vorbis" come a 4-byte version, the channel count and the
         // little-endian rate. This header carries no length, so the frames are expected as 0,
         // unknown.
         std::string s = "OggS" + std::string(25, '\0') + "vorbis" + std::string(4, '\0') + "\x02" + LE(32000, 4);
         return s;
       }(),
       "ogg 32000 2 0 0 0 -1"},
      {"short", "RIFF1234WAV", "not a WAV, FLAC or Ogg Vorbis file"},
      {"text", std::string(100, 'a'), "not a WAV, FLAC or Ogg Vorbis file"},
  };
  for (const Case& c : cases) {
    MemFiles m;
    // The path has no extension, so the format has to be found from the content.
    m.files["/s"] = c.bytes;
    auto p = ProbeSample("/s", m);
    std::string got = p ? fmt::format("{} {} {} {} {} {} {}", p->Format, p->Rate, p->Channels, p->Frames, p->LoopStart,
                                      p->LoopEnd, p->Root)
                        : p.error().message();
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(SFZ, Keys) {
  // The default of 7 differs from each valid result here, so an unreadable value cannot be
  // confused with c-1, which is a real 0. Accidentals add up: a3 is 57, so a##3 is 59, and bb3 is
  // b3 = 59 lowered to 58. A note without an octave or a fractional number gives the default.
  struct Case {
    std::string in;
    int64_t want;
  } cases[] = {{"c4", 60}, {"C-1", 0}, {"c#4", 61}, {"db4", 61}, {"bb3", 58}, {"a##3", 59}, {" 64 ", 64}, {"-3", -3},
               {"", 7}, {"h2", 7}, {"c", 7}, {"60.5", 7}, {"cx", 7}};
  for (const Case& c : cases) EXPECT_EQ(SFZKey(c.in, 7), c.want) << c.in;
  EXPECT_TRUE(IsSFZ("/a/b/Piano.SFZ"));
  // Only the last path element counts, so a folder ending in .sfz does not make its contents
  // instruments.
  EXPECT_FALSE(IsSFZ("/a/b.sfz/piano"));
  EXPECT_FALSE(IsSFZ("/a/sfz"));
}

TEST(SFZ, OnDiskAndSampleBytes) {
  namespace fs = std::filesystem;
  // The process id keeps test runs going on at the same time out of each other's folder.
  const fs::path dir = fs::temp_directory_path() / ("sfz-test-" + std::to_string(getpid()));
  fs::create_directories(dir / "Samples");
  const std::string wav = MakeWAV({.frames = 33});
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before it is read. Binary mode keeps the bytes unchanged for the comparison below.
  std::ofstream(dir / "Samples" / "c4.wav", std::ios::binary) << wav;
  // The line ends in a carriage return as well, which must not become part of the sample name.
  std::ofstream(dir / "piano.sfz") << "<region> sample=Samples/c4.wav\r\n";
  // Without a root the instrument's own folder is the limit, and the files come from the disk.
  auto f = OpenSFZ((dir / "piano.sfz").string());
  ASSERT_TRUE(f.has_value()) << f.error().message();
  auto data = f->SampleData(0);
  ASSERT_TRUE(data.has_value()) << data.error().message();
  // The sample data is the whole file, header included, not decoded audio.
  EXPECT_EQ(*data, wav);
  auto span = f->SampleRange(0);
  ASSERT_TRUE(span.has_value());
  EXPECT_EQ(span->Path, (dir / "Samples" / "c4.wav").string());
  EXPECT_EQ(span->Length, static_cast<int64_t>(wav.size()));
  // One mono file gives one sample, so index 1 is the first one past the end.
  EXPECT_EQ(f->SampleData(1).error().message(), "no sample 1");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace marbulon::sfont
