/*
 * Builds WAV files byte by byte in memory, runs them through the decoder, and checks the writer,
 * the header builder and the PCM helpers against numbers worked out by hand. The small builders
 * nest: a format body goes into a chunk, chunks go into a RIFF wrapper, and decode runs the result
 * through a string stream. The refusal cases compare whole error messages, so rewording one in the
 * decoder means changing it here too. The file round trip works in a temporary directory that it
 * removes at the end.
 */
#include "internal/render/wav.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace marbulon::render {
namespace {

std::string le(uint32_t v, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return s;
}

// The size field counts the body without its pad byte: "xyz" is written with size 3 but takes four
// bytes, which keeps the next chunk on an even offset.
std::string chunk(std::string id, std::string body, bool pad = true) {
  std::string out = id + le(static_cast<uint32_t>(body.size()), 4) + body;
  if (pad && body.size() % 2 == 1) out.push_back('\0');
  return out;
}

// Byte rate and frame size are derived from the other arguments: one channel at 44100 Hz and 16
// bits gives 88200 and 2. The extra zero bytes lengthen the body past its basic 16.
std::string fmtBody(int code, int channels, int rate, int bits, int extra = 0) {
  std::string b = le(code, 2) + le(channels, 2) + le(rate, 4) + le(rate * channels * bits / 8, 4) +
                  le(channels * bits / 8, 2) + le(bits, 2);
  b.append(static_cast<size_t>(extra), '\0');
  return b;
}

// The outer size covers the word WAVE and the chunks, but not the eight bytes before it.
std::string riff(std::string chunks) { return "RIFF" + le(static_cast<uint32_t>(4 + chunks.size()), 4) + "WAVE" + chunks; }

base::Result<PCM> decode(const std::string& bytes) {
  std::istringstream in(bytes);
  return DecodeWAV(in);
}

TEST(DecodeWAV, RefusalsAndOddLayouts) {
  std::string pcm16 = chunk("fmt ", fmtBody(1, 1, 44100, 16));
  // Extensible header whose sub-format names float.
  std::string ext = fmtBody(0xFFFE, 1, 48000, 32, 24);
  ext[0] = static_cast<char>(0xFE);
  // Keeps the 16 basic bytes and replaces the zero tail with a real extension: its size 22, 32
  // valid bits, a speaker mask, then a sub-format that starts with 3 for float. The body comes to
  // 40 bytes.
  std::string extBody = ext.substr(0, 16) + le(22, 2) + le(32, 2) + le(4, 4) + le(3, 2) + std::string(14, '\0');
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;  // empty: decodes
    int64_t frames = 0;
  } cases[] = {
      {"only the RIFF words", "RIFF" + le(4, 4) + "WAVE", "no data chunk"},
      {"big-endian RIFX", "RIFX" + le(4, 4) + "WAVE", "not a RIFF/WAVE file"},
      {"too short", "RIFF", "not a RIFF/WAVE file"},
      {"fmt too small", riff(chunk("fmt ", std::string(14, '\0'))), "bad fmt chunk"},
      {"data first", riff(chunk("data", "abcd") + pcm16), "data before fmt chunk"},
      {"8-bit", riff(chunk("fmt ", fmtBody(1, 1, 44100, 8)) + chunk("data", "ab")),
       "unsupported WAV encoding (format 1, 8 bits); use 16/24-bit PCM or 32-bit float"},
      {"short extensible", riff(chunk("fmt ", fmtBody(0xFFFE, 1, 44100, 16, 2))),
       "unsupported WAV encoding (format 65534, 16 bits); use 16/24-bit PCM or 32-bit float"},
      {"9 channels", riff(chunk("fmt ", fmtBody(1, 9, 44100, 16))), "unsupported WAV layout (9 channels at 44100 Hz)"},
      {"7999 Hz", riff(chunk("fmt ", fmtBody(1, 1, 7999, 16))), "unsupported WAV layout (1 channels at 7999 Hz)"},
      {"no data", riff(pcm16), "no data chunk"},
      {"384000 Hz", riff(chunk("fmt ", fmtBody(1, 1, 384000, 16)) + chunk("data", "abcd")), "", 2},
      {"odd chunk and pad", riff(pcm16 + chunk("LIST", "xyz") + chunk("data", "abcdef")), "", 3},
      {"lying data size", riff(pcm16 + "data" + le(1000, 4) + "abcdef"), "", 3},
      {"stray sample", riff(chunk("fmt ", fmtBody(1, 2, 44100, 16)) + chunk("data", std::string(14, 'x'))), "", 3},
      {"extensible float", riff(chunk("fmt ", extBody) + chunk("data", std::string(8, '\0'))), "", 2},
  };
  // Frame counts follow from the bytes present. The chunk claiming 1000 bytes holds six, so three
  // mono 16-bit frames; 14 bytes of 16-bit stereo make three frames, and the two bytes left over
  // are dropped.
  for (const auto& c : cases) {
    auto got = decode(c.bytes);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(got->Frames(), c.frames) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
    }
  }
}

TEST(DecodeWAV, SampleScales) {
  float one = 0.25f;
  uint32_t bits;
  // Copies the float's bit pattern into an integer so that le can write it out as four
  // little-endian bytes.
  std::memcpy(&bits, &one, 4);
  struct Case {
    int code, bits;
    std::string data;
    std::vector<float> want;
  } cases[] = {
      {1, 16, le(0x8000, 2) + le(0x4000, 2), {-1.0f, 0.5f}},
      {1, 24, le(0x800000, 3) + le(0x7FFFFF, 3), {-1.0f, 8388607.0f / 8388608.0f}},
      {3, 32, le(bits, 4), {0.25f}},
  };
  for (const auto& c : cases) {
    auto got = decode(riff(chunk("fmt ", fmtBody(c.code, 1, 8000, c.bits)) + chunk("data", c.data)));
    ASSERT_TRUE(got);
    // Exact equality works because each expected value is a fraction over a power of two: 0x4000
    // is 16384 / 32768 = 0.5, and 0x8000 is -32768 / 32768 = -1.
    EXPECT_EQ(got->Samples, c.want) << c.bits;
  }
}

TEST(WriteWAV, RoundsHalfAwayAndReadsBack) {
  // Three stereo frames that cover clipping, halves and NaN. The writer scales by 32767, so 0.5
  // becomes 16383.5 and rounds away from zero to 16384, while -1 becomes -32767 and not -32768.
  PCM p{8000, 2, {1.5f, -1.5f, 0.5f, -0.5f, NAN, -1.0f}};
  auto bytes = EncodeWAV(p);
  ASSERT_TRUE(bytes);
  ASSERT_EQ(bytes->size(), 44u + 12u);
  auto s16 = [&](int i) {
    auto* b = reinterpret_cast<const unsigned char*>(bytes->data() + 44 + 2 * i);
    return static_cast<int16_t>(b[0] | (b[1] << 8));
  };
  int want[] = {32767, -32767, 16384, -16384, 0, -32767};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(s16(i), want[i]) << i;

  // The process id in the name keeps test runs going on at the same time out of each other's
  // files.
  auto dir = std::filesystem::temp_directory_path() / ("wav_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "x.wav").string();
  ASSERT_TRUE(WriteWAV(path, p));
  std::ifstream f(path, std::ios::binary);
  std::string onDisk((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(onDisk, *bytes);
  auto back = ReadWAV(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Rate, 8000);
  EXPECT_EQ(back->Channels, 2);
  EXPECT_EQ(back->Frames(), 3);
  EXPECT_NEAR(back->Samples[2], 0.5f, 1e-4);

  // Read into a buffer that held a longer file: what it held before is gone.
  PCM reused{44100, 1, std::vector<float>(1000, 0.25f)};
  ASSERT_TRUE(ReadWAVInto(path, reused));
  EXPECT_EQ(reused.Rate, 8000);
  EXPECT_EQ(reused.Channels, 2);
  EXPECT_EQ(reused.Samples, back->Samples);

  auto missing = ReadWAV((dir / "none.wav").string());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("no such file"), std::string::npos);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is read below.
  std::ofstream((dir / "bad.wav").string()) << "hello";
  auto bad = ReadWAV((dir / "bad.wav").string());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), (dir / "bad.wav").string() + ": not a RIFF/WAVE file");
  std::filesystem::remove_all(dir);
}

TEST(WriteWAV, RefusesSizesPastTheHeader) {
  // 36 + 2n must fit 32 bits; one sample more than that is refused, not wrapped.
  const uint64_t most = (0xFFFFFFFFull - 36) / 2;
  auto h = WAVHeader(8000, 1, most);
  ASSERT_TRUE(h);
  uint32_t riffSize;
  std::memcpy(&riffSize, h->data() + 4, 4);
  EXPECT_EQ(riffSize, 36 + 2 * most);
  EXPECT_FALSE(WAVHeader(8000, 1, most + 1));
  EXPECT_FALSE(WAVHeader(0, 1, 10));
  EXPECT_FALSE(WriteWAV("/nonexistent-dir/x.wav", PCM{8000, 1, {0.0f}}));
}

TEST(PCM, LengthPeakDbfs) {
  PCM p{100, 2, std::vector<float>(20, 0.25f)};
  // A negative peak, so that a maximum taken without the magnitude would give 0.25.
  p.Samples[3] = -0.75f;
  EXPECT_DOUBLE_EQ(p.Peak(), 0.75);
  EXPECT_DOUBLE_EQ(p.Seconds(), 0.1);
  // Growing from 10 to 12 frames of two channels adds four samples, indexes 20 to 23, which have
  // to be silent.
  p.SetLength(12);
  ASSERT_EQ(p.Samples.size(), 24u);
  for (int i = 20; i < 24; ++i) EXPECT_EQ(p.Samples[i], 0.0f);
  p.SetLength(4);
  EXPECT_EQ(p.Samples.size(), 8u);
  EXPECT_EQ(DBFS(0), -INFINITY);
  EXPECT_EQ(DBFS(1), 0);
  EXPECT_EQ(PCM{}.Peak(), 0);
}

TEST(Resample, LengthsIdentityAndToneKept) {
  // Halving the rate of 1001 frames gives 500.5, which rounds up to 501.
  for (auto [in, want] : {std::pair{1000, 500}, {1001, 501}}) {
    PCM p{44100, 1, std::vector<float>(static_cast<size_t>(in), 0.1f)};
    EXPECT_EQ(Resample(p, 22050).Frames(), want);
  }
  PCM same{44100, 1, {0.1f, 0.2f}};
  // The buffer's address is noted before the move; finding the same address afterwards shows that
  // the storage itself was handed back.
  const float* data = same.Samples.data();
  PCM back = Resample(std::move(same), 44100);
  EXPECT_EQ(back.Samples.data(), data);  // handed back, not copied

  // A 1 kHz tone keeps its level and frequency from 44.1 to 48 kHz.
  PCM tone{44100, 2, {}};
  for (int i = 0; i < 44100; ++i) {
    float v = 0.5f * static_cast<float>(std::sin(2 * M_PI * 1000 * i / 44100.0));
    tone.Samples.push_back(v);
    // The second channel is the first one inverted, so swapped or mixed channels show up as a
    // large error.
    tone.Samples.push_back(-v);
  }
  PCM up = Resample(tone, 48000);
  EXPECT_EQ(up.Frames(), 48000);
  double err = 0;
  // The first and last 1000 frames are left out, because near the ends the filter window reaches
  // past the tone.
  for (int i = 1000; i < 47000; ++i) {
    double want = 0.5 * std::sin(2 * M_PI * 1000 * i / 48000.0);
    err = std::max(err, std::fabs(up.Samples[2 * i] - want));
    err = std::max(err, std::fabs(up.Samples[2 * i + 1] + want));
  }
  EXPECT_LT(err, 1e-3);
}

TEST(ToStereo, DuplicatesMonoDropsExtras) {
  PCM mono{8000, 1, {0.1f, 0.2f}};
  EXPECT_EQ(ToStereo(mono).Samples, (std::vector<float>{0.1f, 0.1f, 0.2f, 0.2f}));
  // A single frame of six channels, of which the first two samples are kept.
  PCM six{8000, 6, {1, 2, 3, 4, 5, 6}};
  PCM st = ToStereo(six);
  EXPECT_EQ(st.Channels, 2);
  EXPECT_EQ(st.Samples, (std::vector<float>{1, 2}));
  PCM two{8000, 2, {1, 2}};
  const float* d = two.Samples.data();
  EXPECT_EQ(ToStereo(std::move(two)).Samples.data(), d);
}

}  // namespace
}  // namespace marbulon::render
