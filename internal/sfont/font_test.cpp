/*
 * Checks the SoundFont reader by building small files in memory, parsing them and comparing zones,
 * preset lookup, sample data, JSON and error messages. Font1 turns generator lists into a file
 * with one preset and one instrument, and Zones parses such bytes down to the first preset's
 * zones, so table tests only state numbers in and a number out. Tests that need several bags,
 * presets or samples call Build themselves, and the structure tests damage or edit the bytes of a
 * good file. OpenAndSampleData is the one that goes through real files.
 */
#include "internal/sfont/font.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>

#include "internal/sfont/sfonttest.h"

namespace marbulon::sfont {
namespace {

using namespace sftest;
using Gens = std::vector<std::pair<int, int>>;

// Reads four bytes as a little-endian number; at + 3 must lie inside the string. The uint8_t casts
// keep bytes of 0x80 and up from being sign-extended where char is signed.
uint32_t le(const std::string& s, size_t at) {
  return uint8_t(s[at]) | (uint8_t(s[at + 1]) << 8) | (uint8_t(s[at + 2]) << 16) | (uint32_t(uint8_t(s[at + 3])) << 24);
}

// Start 100, end 1100, loop 200 to 900, rate, recorded key 60, pitch correction 0, type 1 (mono).
// Zones count from the sample's start, so the tests expect 1000 frames and a loop from 100 to 800.
const S kSample{"s", 100, 1100, 200, 900, 44100, 60, 0, 1};

// One preset over one instrument over the sample(s).
std::string Font1(const Gens& pgens, const Gens& igens, std::vector<S> samples = {kSample}) {
  Gens p = pgens, i = igens;
  // Generator 41 links a preset bag to an instrument and 53 an instrument bag to a sample. The
  // SoundFont format wants these links last in their bags, so they are appended after the case's
  // own generators.
  p.push_back({41, 0});
  i.push_back({53, 0});
  // 4000 zero bytes are 2000 frames of 16 bits, enough to hold kSample's end at 1100.
  return Build({{"P", 0, 0, {{p}}}}, {{"I", {{i}}}}, samples, std::string(4000, '\0'));
}

// A failed parse is recorded and gives an empty list, so callers must check the size before they
// index.
std::vector<Zone> Zones(const std::string& bytes) {
  auto f = Parse(bytes);
  EXPECT_TRUE(f.has_value()) << (f ? "" : f.error().message());
  if (!f || f->Presets.empty()) return {};
  return f->Presets[0].Zones;
}

// Each case reads one field of one zone. Instrument generators set a value and preset generators
// add to it: release -1200 plus 1200 is 0 timecents, which is 1 second. Key ranges are intersected
// instead, and a preset's root key, loop mode and sample addresses are ignored.
TEST(Font, GeneratorArithmetic) {
  using Get = std::function<double(const Zone&)>;
  // Times are timecents, 2^(n/1200) seconds: 1200 gives 2, -1200 gives 0.5, and -12000 counts as
  // no time. Attenuation is tenths of a dB scaled by 0.4, so 100 gives 4 dB, and a negative total
  // becomes 0. Pan is divided by 500, with -600 held at -1. Sustain 2000 would be 200 dB and is
  // capped at 144.
  struct Case {
    std::string name;
    // Ranges hold the low bound in the low byte and the high bound in the next one: 60 << 8 is 0
    // to 60 and 48 | (72 << 8) is 48 to 72, which meet in 48 to 60.
    Gens pgens, igens;
    // Address offsets are clamped to the sample: coarse start 1 is 32768 frames, and with 5 more
    // it ends at 1000. Type bit 0x10 marks a compressed sample, whose header positions 0 to 3000
    // can't bound a loop ending at 90000. There End is -1 and the loop end is only offset, 90000 +
    // 7.
    Get get;
    // Cutoff is in cents above 8.176 Hz. Values under 1500 are raised to it, so 1000 and 100 both
    // give 8.176 * 2^(1500/1200), and 13500 means no filter. Tune sums semitones, cents and the
    // sample's correction: -100 + 30 - 5 = -75.
    double want;
    // Must stay the last member, so that cases can leave it out and get kSample.
    std::vector<S> samples = {kSample};
  } cases[] = {
      {"no delay", {}, {}, [](const Zone& z) { return z.Delay; }, 0},
      {"timecents -12000", {}, {{34, -12000}}, [](const Zone& z) { return z.Attack; }, 0},
      {"timecents 0", {}, {{34, 0}}, [](const Zone& z) { return z.Attack; }, 1},
      {"timecents 1200", {}, {{35, 1200}}, [](const Zone& z) { return z.Hold; }, 2},
      {"timecents -1200", {}, {{36, -1200}}, [](const Zone& z) { return z.Decay; }, 0.5},
      {"preset adds to release", {{38, 1200}}, {{38, -1200}}, [](const Zone& z) { return z.Release; }, 1},
      {"attenuation", {}, {{48, 100}}, [](const Zone& z) { return z.AttenDb; }, 4},
      {"negative attenuation", {}, {{48, -20}}, [](const Zone& z) { return z.AttenDb; }, 0},
      {"pan 250", {}, {{17, 250}}, [](const Zone& z) { return z.Pan; }, 0.5},
      {"pan -600", {}, {{17, -600}}, [](const Zone& z) { return z.Pan; }, -1},
      {"sustain 1000", {}, {{37, 1000}}, [](const Zone& z) { return z.SustainDb; }, 100},
      {"sustain 2000", {}, {{37, 2000}}, [](const Zone& z) { return z.SustainDb; }, 144},
      {"no filter at 13500", {}, {{8, 13500}}, [](const Zone& z) { return z.FilterHz; }, 0},
      {"cutoff 1000", {}, {{8, 1000}, {9, 30}}, [](const Zone& z) { return z.FilterHz; }, 8.176 * std::pow(2.0, 1.25)},
      {"q 30", {}, {{8, 1000}, {9, 30}}, [](const Zone& z) { return z.FilterQdB; }, 3},
      {"cutoff floor 1500", {}, {{8, 100}}, [](const Zone& z) { return z.FilterHz; }, 8.176 * std::pow(2.0, 1.25)},
      {"key range intersected lo", {{43, 60 << 8}}, {{43, 48 | (72 << 8)}}, [](const Zone& z) { return z.KeyLo; }, 48},
      {"key range intersected hi", {{43, 60 << 8}}, {{43, 48 | (72 << 8)}}, [](const Zone& z) { return z.KeyHi; }, 60},
      {"velocity range", {{44, 100 | (127 << 8)}}, {}, [](const Zone& z) { return z.VelLo; }, 100},
      {"root from sample", {}, {}, [](const Zone& z) { return z.Root; }, 60},
      {"overriding root", {}, {{58, 45}}, [](const Zone& z) { return z.Root; }, 45},
      {"preset cannot override root", {{58, 30}}, {{58, 45}}, [](const Zone& z) { return z.Root; }, 45},
      {"recorded pitch 255", {}, {}, [](const Zone& z) { return z.Root; }, 60, {{"s", 100, 1100, 200, 900, 44100, 255, 0, 1}}},
      {"tune", {}, {{51, -1}, {52, 30}}, [](const Zone& z) { return z.Tune; }, -75,
       {{"s", 100, 1100, 200, 900, 44100, 60, -5, 1}}},
      {"preset adds tune", {{52, 10}}, {{52, 30}}, [](const Zone& z) { return z.Tune; }, 40},
      {"scale tune default", {}, {}, [](const Zone& z) { return z.ScaleTune; }, 100},
      {"loop mode", {}, {{54, 1}}, [](const Zone& z) { return z.Loop; }, 1},
      {"preset cannot set loop", {{54, 1}}, {}, [](const Zone& z) { return z.Loop; }, 0},
      {"loop of one frame off", {}, {{54, 1}}, [](const Zone& z) { return z.Loop; }, 0,
       {{"s", 100, 1100, 200, 201, 44100, 60, 0, 1}}},
      {"exclusive", {}, {{57, 3}}, [](const Zone& z) { return z.Exclusive; }, 3},
      {"positions", {}, {}, [](const Zone& z) { return z.End; }, 1000},
      {"loop start from sample start", {}, {}, [](const Zone& z) { return z.LoopStart; }, 100},
      {"start offset coarse", {}, {{4, 1}, {0, 5}}, [](const Zone& z) { return z.Start; }, 1000},  // clamped to len
      {"start offset", {}, {{0, 5}}, [](const Zone& z) { return z.Start; }, 5},
      {"end offset", {}, {{1, -10}}, [](const Zone& z) { return z.End; }, 990},
      {"end past len", {}, {{1, 10}}, [](const Zone& z) { return z.End; }, 1000},
      {"end not before start", {}, {{0, 600}, {1, -700}}, [](const Zone& z) { return z.End; }, 600},
      {"loop end offset", {}, {{3, 50}}, [](const Zone& z) { return z.LoopEnd; }, 850},
      {"preset cannot move addresses", {{0, 50}}, {}, [](const Zone& z) { return z.Start; }, 0},
      // A loop before the sample's start is clamped, never wrapped round.
      {"loop before start", {}, {}, [](const Zone& z) { return z.LoopStart; }, 0,
       {{"s", 100, 1100, 10, 20, 44100, 60, 0, 1}}},
      {"end before start: silent", {}, {}, [](const Zone& z) { return z.End; }, 0,
       {{"s", 1100, 100, 10, 20, 44100, 60, 0, 1}}},
      {"compressed start", {}, {}, [](const Zone& z) { return z.Start; }, 0,
       {{"s", 0, 3000, 5000, 90000, 44100, 60, 0, 0x11}}},
      {"compressed end", {}, {}, [](const Zone& z) { return z.End; }, -1,
       {{"s", 0, 3000, 5000, 90000, 44100, 60, 0, 0x11}}},
      {"compressed loop not clamped", {}, {{3, 7}}, [](const Zone& z) { return z.LoopEnd; }, 90007,
       {{"s", 0, 3000, 5000, 90000, 44100, 60, 0, 0x11}}},
  };
  for (const Case& c : cases) {
    auto z = Zones(Font1(c.pgens, c.igens, c.samples));
    // Has to stop the test, since z[0] is read next and the list is empty when the zone was
    // dropped or the parse failed.
    ASSERT_EQ(z.size(), 1u) << c.name;
    EXPECT_NEAR(c.get(z[0]), c.want, 1e-9) << c.name;
  }
}

// A zone that can't sound is left out without failing the parse, and its preset stays in the list.
// Sample 5 and instrument 3 are out of range because each file has just one of either.
TEST(Font, ZonesDropped) {
  struct Case {
    std::string name, bytes;
  } cases[] = {
      {"ranges do not meet", Font1({{43, 40 << 8}}, {{43, 48 | (72 << 8)}})},
      {"key low above high", Font1({}, {{43, 80 | (70 << 8)}})},
      {"no such sample", Build({{"P", 0, 0, {{{{41, 0}}}}}}, {{"I", {{{{53, 5}}}}}}, {kSample}, "xx")},
      {"no such instrument", Build({{"P", 0, 0, {{{{41, 3}}}}}}, {{"I", {{{{53, 0}}}}}}, {kSample}, "xx")},
  };
  for (const Case& c : cases) {
    auto f = Parse(c.bytes);
    ASSERT_TRUE(f.has_value()) << c.name << ": " << f.error().message();
    ASSERT_EQ(f->Presets.size(), 1u) << c.name;
    EXPECT_TRUE(f->Presets[0].Zones.empty()) << c.name;
  }
}

TEST(Font, GlobalZones) {
  // A first bag without an instrument is global for the rest; the same bag
  // second is ignored. Likewise for instruments and samples.
  const std::string first = Build({{"P", 0, 0, {{{{48, 100}}}, {{{41, 0}}}, {{{41, 0}, {48, 50}}}}}},
                                  {{"I", {{{{8, 1000}}}, {{{53, 0}}}}}}, {kSample}, "xx");
  auto z = Zones(first);
  // Three preset bags give two zones, as the global bag makes none of its own.
  ASSERT_EQ(z.size(), 2u);
  // Inherited from the global bag: 100 gives 4 dB. If the second zone added the global value to
  // its own 50, it would be 6 dB rather than 2.
  EXPECT_DOUBLE_EQ(z[0].AttenDb, 4);
  EXPECT_DOUBLE_EQ(z[1].AttenDb, 2);  // the bag's own value replaces the global one
  EXPECT_GT(z[0].FilterHz, 0);
  const std::string second = Build({{"P", 0, 0, {{{{41, 0}}}, {{{48, 100}}}}}}, {{"I", {{{{53, 0}}}, {{{8, 1000}}}}}},
                                   {kSample}, "xx");
  z = Zones(second);
  ASSERT_EQ(z.size(), 1u);
  EXPECT_DOUBLE_EQ(z[0].AttenDb, 0);
  EXPECT_DOUBLE_EQ(z[0].FilterHz, 0);
}

// A program missing from bank 128 still finds that bank's kit, so 128:5 gives Kit. Other banks
// fall back to bank 0 with the same program, so 3:40 gives Strings, while 0:41 and 127:0 find
// nothing. Of two presets at 0:40 the first in the file wins.
TEST(Font, PresetLookup) {
  Gens g = {{41, 0}};
  auto f = Parse(Build({{"Kit", 0, 128, {{g}}}, {"Strings", 40, 0, {{g}}}, {"Strings B", 40, 0, {{g}}}},
                       {{"I", {{{{53, 0}}}}}}, {kSample}, "xx"));
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->Name, "Tiny");
  struct Case {
    int64_t bank, program;
    std::string want;  // "" = none
  } cases[] = {{128, 5, "Kit"}, {128, 0, "Kit"}, {3, 40, "Strings"}, {0, 40, "Strings"}, {0, 41, ""}, {127, 0, ""}};
  for (const Case& c : cases) {
    const Preset* p = f->Preset(c.bank, c.program);
    EXPECT_EQ(p ? p->Name : "", c.want) << c.bank << ":" << c.program;
  }
}

TEST(Font, TooManyZones) {
  // 1001 preset zones over an instrument of 1000 zones: over a million.
  std::vector<Bag> pbags(1001, Bag{{{41, 0}}});
  std::vector<Bag> ibags(1000, Bag{{{53, 0}}});
  auto f = Parse(Build({{"P", 0, 0, pbags}}, {{"I", ibags}}, {kSample}, "xx"));
  // Zones multiply: each preset bag yields one zone per instrument bag, so 2001 bags ask for
  // 1,001,000 zones. The limit keeps a small file from taking huge memory, and the parse fails
  // rather than cutting the list short.
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().message(), "too many zones");
}

TEST(Font, StructureErrors) {
  const std::string good = Font1({}, {});
  // Overwrites an id with four other characters, so all sizes and offsets stay right and only that
  // chunk goes missing. The id must occur in the file, or replace throws.
  auto without = [&](const std::string& id) {
    std::string s = good;
    s.replace(s.find(id), 4, "xxxx");
    return s;
  };
  struct Case {
    std::string name, bytes, want;
  } cases[] = {
      {"empty", "", "not a SoundFont (RIFF sfbk)"},
      {"wave", "RIFF" + LE(4, 4) + "WAVE", "not a SoundFont (RIFF sfbk)"},
      {"truncated", good.substr(0, good.size() - 10), "truncated chunk LIST"},
      {"no sdta", without("sdta"), "no LIST sdta"},
      {"no pdta", without("pdta"), "no LIST pdta"},
      {"no smpl", without("smpl"), "no sample data"},
      {"no pbag", without("pbag"), "missing pbag"},
      {"no shdr", without("shdr"), "missing shdr"},
  };
  for (const Case& c : cases) {
    auto f = Parse(c.bytes);
    ASSERT_FALSE(f.has_value()) << c.name;
    EXPECT_EQ(f.error().message(), c.want) << c.name;
  }
}

TEST(Font, OddChunkWithoutPadByte) {
  // "Tiny\0" is five bytes: drop its pad and shrink the INFO list and the RIFF.
  std::string b = Font1({}, {});
  const size_t inam = b.find("INAM");
  // Pins the layout the next step relies on: id and size take 8 bytes, the five data bytes follow,
  // and the pad sits at inam + 13.
  ASSERT_EQ(b.substr(inam + 8, 6), std::string("Tiny\0\0", 6));
  b.erase(inam + 13, 1);
  const size_t info = b.find("LIST");
  // Both enclosing sizes must shrink by the erased byte, or the lists would no longer end where
  // the next one starts. INAM's own size stays 5, because a pad is never counted in it.
  b.replace(info + 4, 4, LE(le(b, info + 4) - 1, 4));
  b.replace(4, 4, LE(le(b, 4) - 1, 4));
  auto f = Parse(b);
  ASSERT_TRUE(f.has_value()) << f.error().message();
  EXPECT_EQ(f->Name, "Tiny");
  EXPECT_EQ(f->Presets.size(), 1u);
}

TEST(Font, OpenAndSampleData) {
  namespace fs = std::filesystem;
  // The process id keeps test runs at the same time out of each other's folder.
  const fs::path dir = fs::temp_directory_path() / ("sfont-test-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::string pcm;
  // Frames hold distinct values up to 1199 * 7 = 8393, so data cut at a wrong offset can't compare
  // equal.
  for (int i = 0; i < 1200; i++) pcm += LE(static_cast<uint16_t>(i * 7), 2);
  const std::string bytes = Build({{"P", 0, 0, {{{{41, 0}}}}}}, {{"I", {{{{53, 0}}}}}},
                                  {kSample, {"bad", 100, 5000, 0, 0, 44100, 60, 0, 1}}, pcm);
  // The unnamed stream closes at the end of the statement, so the file is complete before Open
  // reads it.
  std::ofstream(dir / "t.sf2", std::ios::binary) << bytes;
  std::ofstream(dir / "bad.sf2", std::ios::binary) << "RIFF";

  auto f = Open((dir / "t.sf2").string());
  ASSERT_TRUE(f.has_value()) << f.error().message();
  auto data = f->SampleData(0);
  ASSERT_TRUE(data.has_value()) << data.error().message();
  // Frames 100 to 1100 at two bytes each are 2000 bytes from offset 200.
  EXPECT_EQ(*data, pcm.substr(200, 2000));
  EXPECT_EQ(f->Samples[0].Frames, 1000);
  // This sample ends at frame 5000 of 1200. The file still opens, and the error comes only when
  // the sample's data is asked for.
  EXPECT_EQ(f->SampleData(1).error().message(), "sample 1 out of range");
  EXPECT_EQ(f->SampleData(2).error().message(), "no sample 2");
  EXPECT_EQ(f->SampleData(-1).error().message(), "no sample -1");

  auto bad = Open((dir / "bad.sf2").string());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), (dir / "bad.sf2").string() + ": not a SoundFont (RIFF sfbk)");
  EXPECT_FALSE(Open((dir / "none.sf2").string()).has_value());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace marbulon::sfont

namespace marbulon::sfont {
namespace {

TEST(Font, PresetDocument) {
  // Two zones over one sample, one over another: each sample listed once.
  auto f = Parse(sftest::Build({{"Keys", 3, 0, {{{{48, 100}, {41, 0}}}}}},
                               {{"I", {{{{53, 1}, {43, 60 << 8}}}, {{{53, 1}, {8, 1000}}}, {{{53, 0}}}}}},
                               {kSample, {"t", 0, 500, 0, 0, 22050, 50, 0, 1}}, std::string(4000, '\0')));
  ASSERT_TRUE(f.has_value()) << f.error().message();
  auto doc = PresetDocument(*f, f->Presets[0]);
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  // Compares the whole text, so key order and number format count too. Samples come in index order
  // although the zones name sample 1 first, and filterHz appears only on the zone that sets a
  // cutoff.
  EXPECT_EQ(*doc,
            R"({"name":"Keys","bank":0,"program":3,"zones":[)"
            R"({"keyLo":0,"keyHi":60,"velLo":0,"velHi":127,"sample":1,"root":50,"tune":0,"scaleTune":100,"loop":0,)"
            R"("start":0,"end":500,"loopStart":0,"loopEnd":0,"attenDb":4,"pan":0,"delay":0,"attack":0,"hold":0,)"
            R"("decay":0,"sustainDb":0,"release":0},)"
            R"({"keyLo":0,"keyHi":127,"velLo":0,"velHi":127,"sample":1,"root":50,"tune":0,"scaleTune":100,"loop":0,)"
            R"("start":0,"end":500,"loopStart":0,"loopEnd":0,"attenDb":4,"pan":0,"delay":0,"attack":0,"hold":0,)"
            R"("decay":0,"sustainDb":0,"release":0,"filterHz":19.445914744524494},)"
            R"({"keyLo":0,"keyHi":127,"velLo":0,"velHi":127,"sample":0,"root":60,"tune":0,"scaleTune":100,"loop":0,)"
            R"("start":0,"end":1000,"loopStart":100,"loopEnd":800,"attenDb":4,"pan":0,"delay":0,"attack":0,"hold":0,)"
            R"("decay":0,"sustainDb":0,"release":0}],)"
            R"("samples":{"0":{"name":"s","rate":44100,"frames":1000,"ogg":false},)"
            R"("1":{"name":"t","rate":22050,"frames":500,"ogg":false}}})");

  // The SFZ-only keys appear when set, and never as zero.
  Zone z;
  z.KeyToHold = -5;
  z.OneShot = true;
  z.SeqLen = 2;
  z.SeqPos = 1;
  z.PedalLo = 64;
  z.PedalHi = 127;
  z.RandHi = 0.5;
  std::string out;
  WriteZone(out, z);
  // Looks for the tail only, from release on. RandLo was not set, so randHi follows seqPos
  // directly.
  EXPECT_NE(out.find(R"("release":0,"keyToHold":-5,"oneShot":true,"seqLen":2,"seqPos":1,"randHi":0.5,)"
                     R"("pedalLo":64,"pedalHi":127})"),
            std::string::npos)
      << out;
}

}  // namespace
}  // namespace marbulon::sfont
