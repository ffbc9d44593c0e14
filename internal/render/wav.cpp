/*
 * Reads and writes WAV audio and converts it between rates and channel counts. Samples are held as
 * interleaved floats. Reading walks the chunks of a stream, takes the layout from the fmt chunk
 * and converts the data chunk piece by piece; the file readers and DecodeWAV share that one
 * decoder. Writing always produces 16-bit PCM behind a 44-byte header, either in memory or
 * straight to a file. Resample and ToStereo take a clip by value and return the input itself when
 * there is nothing to change.
 */
#include "internal/render/wav.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>

#include <fmt/format.h>

namespace marbulon::render {

int64_t PCM::Frames() const {
  // A channel count below one is treated as mono, which also avoids a division by zero. Samples
  // that do not fill a frame are not counted.
  int64_t ch = Channels < 1 ? 1 : Channels;
  return static_cast<int64_t>(Samples.size()) / ch;
}

double PCM::Seconds() const { return static_cast<double>(Frames()) / static_cast<double>(Rate); }

double PCM::Peak() const {
  float peak = 0;
  // A NaN sample is passed over, because std::max keeps its first argument when the comparison is
  // false. An empty clip gives 0.
  for (float s : Samples) peak = std::max(peak, std::fabs(s));
  return peak;
}

void PCM::SetLength(int64_t frames) {
  int64_t ch = Channels < 1 ? 1 : Channels;
  // A longer length is filled with silence, and a negative one empties the clip.
  Samples.resize(static_cast<size_t>(std::max<int64_t>(0, frames) * ch), 0.0f);
}

namespace {

uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const unsigned char* p) {
  // Each byte is widened before its shift; as an int, a top byte of 0x80 or more would be shifted
  // into the sign bit.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

base::Error readError() { return base::Errorf("read: input/output error"); }

// Reads up to n bytes; the count read, or an error when the stream broke
// (as opposed to ending).
base::Result<size_t> readSome(std::istream& in, char* dst, size_t n) {
  in.read(dst, static_cast<std::streamsize>(n));
  size_t got = static_cast<size_t>(in.gcount());
  // Only a broken stream is an error here. Reaching the end just gives a smaller count, which the
  // callers judge for themselves.
  if (in.bad()) return base::Fail(readError());
  return got;
}

// Reads exactly n bytes or fails: the end of the stream reads as "unexpected EOF".
base::Status readFull(std::istream& in, char* dst, size_t n) {
  auto got = readSome(in, dst, n);
  if (!got) return base::Fail(got.error());
  if (*got != n) return base::Fail("unexpected EOF");
  return {};
}

// Reads the bytes away instead of seeking, so it works on streams that cannot seek and notices a
// chunk that is cut short.
base::Status skip(std::istream& in, uint64_t n) {
  std::array<char, 4096> buf;
  while (n > 0) {
    size_t step = static_cast<size_t>(std::min<uint64_t>(n, buf.size()));
    if (auto st = readFull(in, buf.data(), step); !st) return st;
    n -= step;
  }
  return {};
}

struct Format {
  uint16_t code = 0;
  int64_t channels = 0;
  int64_t rate = 0;
  int bits = 0;
};

constexpr size_t kMaxPresize = 256u << 20;
constexpr size_t kDataPiece = 64u << 10;

// Asks for a big sample buffer to be backed by 2 MiB pages where the system
// allows it. Where a 4 KiB page fault is dear (tens of microseconds on some
// virtual machines) faulting in a long take's samples cost more than
// decoding them.
void adviseHugePages(std::vector<float>& v) {
#ifdef MADV_HUGEPAGE
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  const size_t bytes = v.capacity() * sizeof(float);
  if (bytes < 4 * kHuge) return;
  const auto at = reinterpret_cast<uintptr_t>(v.data());
  // Rounded inwards to whole 2 MiB pages, so the advice stays inside the buffer: 8 MiB starting at
  // 3 MiB gives the range from 4 to 10 MiB.
  const uintptr_t lo = (at + kHuge - 1) & ~(kHuge - 1), hi = (at + bytes) & ~(kHuge - 1);
  if (hi > lo) (void)::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);  // advice only
#endif
}

// count samples of the data chunk's encoding at p, as floats.
void convert(const unsigned char* p, size_t count, int bits, float* s) {
  switch (bits) {
    // Scaling by 1/32768 maps the lowest value, -32768, to exactly -1, and the highest, 32767, to
    // just under 1.
    case 16:
      for (size_t i = 0; i < count; ++i, p += 2)
        s[i] = static_cast<float>(static_cast<int16_t>(le16(p))) * (1.0f / 32768.0f);
      break;
    case 24:
      for (size_t i = 0; i < count; ++i, p += 3) {
        // The three bytes go into the top of the word and are shifted back down, which carries the
        // sign along: FF FF FF becomes 0xFFFFFF00 and then -1.
        int32_t v = static_cast<int32_t>(static_cast<uint32_t>(p[0]) << 8 | static_cast<uint32_t>(p[1]) << 16 |
                                         static_cast<uint32_t>(p[2]) << 24) >>
                    8;
        s[i] = static_cast<float>(v) * (1.0f / 8388608.0f);
      }
      break;
    default:
      for (size_t i = 0; i < count; ++i, p += 4) {
        // Assembled from bytes and then copied bit for bit, so the result does not depend on the
        // host's byte order.
        uint32_t u = le32(p);
        std::memcpy(&s[i], &u, 4);
      }
  }
}

}  // namespace

namespace {

// Clearing keeps the buffer's capacity, so a PCM that is read into repeatedly can reuse its
// memory. When this returns an error, Samples is empty while Rate and Channels still have their
// former values.
base::Status decodeInto(std::istream& in, PCM& out) {
  out.Samples.clear();
  unsigned char head[12];
  auto got = readSome(in, reinterpret_cast<char*>(head), 12);
  if (!got) return base::Fail(got.error());
  if (*got < 12 || std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0)
    return base::Fail("not a RIFF/WAVE file");

  std::optional<Format> fmt;
  for (;;) {
    unsigned char ch[8];
    auto n = readSome(in, reinterpret_cast<char*>(ch), 8);
    if (!n) return base::Fail(n.error());
    if (*n < 8) return base::Fail("no data chunk");
    uint32_t size = le32(ch + 4);
    if (std::memcmp(ch, "fmt ", 4) == 0) {
      // The fields read below need the first 16 bytes; the upper limit bounds the allocation that
      // follows.
      if (size < 16 || size > 65536) return base::Fail("bad fmt chunk");
      std::string body(size, '\0');
      if (auto st = readFull(in, body.data(), size); !st) return base::Fail(st.error());
      auto* b = reinterpret_cast<const unsigned char*>(body.data());
      Format f;
      f.code = le16(b);
      f.channels = le16(b + 2);
      f.rate = le32(b + 4);
      f.bits = le16(b + 14);
      // 0xFFFE marks the extensible form, whose real format code is the two bytes at offset 24,
      // hence the minimum size of 26.
      if (f.code == 0xFFFE && size >= 26) f.code = le16(b + 24);
      bool ok = (f.code == 1 && (f.bits == 16 || f.bits == 24)) || (f.code == 3 && f.bits == 32);
      if (!ok)
        return base::Fail(fmt::format(
            "unsupported WAV encoding (format {}, {} bits); use 16/24-bit PCM or 32-bit float", f.code, f.bits));
      if (f.channels < 1 || f.channels > 8 || f.rate < 8000 || f.rate > 384000)
        return base::Fail(fmt::format("unsupported WAV layout ({} channels at {} Hz)", f.channels, f.rate));
      fmt = f;
      // RIFF chunks are padded to an even length, and the padding byte is not part of size.
      if (size % 2 == 1)
        if (auto st = skip(in, 1); !st) return base::Fail(st.error());
      continue;
    }
    if (std::memcmp(ch, "data", 4) == 0) {
      if (!fmt) return base::Fail("data before fmt chunk");
      // Converted piece by piece as it is read: no copy of the raw bytes is
      // kept, and only whole frames are taken.
      const size_t bytes = static_cast<size_t>(fmt->bits / 8);
      const size_t frameBytes = bytes * static_cast<size_t>(fmt->channels);
      // What the header claims is trusted only so far: a lying one costs no
      // more than this up front.
      const size_t had = out.Samples.capacity();
      out.Samples.reserve(std::min<size_t>(size / bytes, kMaxPresize / sizeof(float)));
      // Advice is needed only when reserve has allocated a new buffer.
      if (out.Samples.capacity() != had) adviseHugePages(out.Samples);
      // Rounded down to whole frames so that a full piece never splits one: 24-bit stereo has
      // 6-byte frames, which gives 10922 frames or 65532 bytes.
      std::vector<char> piece(frameBytes * (kDataPiece / frameBytes));
      size_t left = size;
      // A short or failed read ends the data: a truncated file yields what it holds.
      while (left >= frameBytes) {
        const size_t want = std::min(left, piece.size());
        in.read(piece.data(), static_cast<std::streamsize>(want));
        const size_t r = static_cast<size_t>(in.gcount());
        // Dividing first drops an incomplete frame: 10 bytes of 16-bit stereo are 2 whole frames,
        // so 4 samples.
        const size_t count = r / frameBytes * static_cast<size_t>(fmt->channels);
        const size_t at = out.Samples.size();
        out.Samples.resize(at + count);
        convert(reinterpret_cast<const unsigned char*>(piece.data()), count, fmt->bits, out.Samples.data() + at);
        left -= r;
        if (r < want) break;
      }
      break;
    }
    // Other chunks are passed over with their padding. The sum is made in 64 bits, as a size of
    // 0xFFFFFFFF plus one would wrap to 0 in 32.
    if (auto st = skip(in, static_cast<uint64_t>(size) + (size % 2)); !st) return base::Fail(st.error());
  }
  out.Rate = fmt->rate;
  out.Channels = fmt->channels;
  return {};
}

}  // namespace

base::Result<PCM> DecodeWAV(std::istream& in) {
  PCM out;
  if (auto st = decodeInto(in, out); !st) return base::Fail(st.error());
  return out;
}

base::Status ReadWAVInto(const std::string& path, PCM& pcm) {
  std::ifstream f;
  std::array<char, 4096> buf;
  // Set before opening, because libstdc++ ignores a buffer given to a file that is already open.
  f.rdbuf()->pubsetbuf(buf.data(), buf.size());
  f.open(path, std::ios::binary);
  if (!f) {
    // Saved at once, before another library call can change it.
    int err = errno;
    std::string r = strerror(err);
    if (!r.empty()) r[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(r[0])));
    return base::Fail("open " + path + ": " + r);
  }
  if (auto st = decodeInto(f, pcm); !st) return base::Fail(base::Wrap(path, st.error()));
  return {};
}

base::Result<PCM> ReadWAV(const std::string& path) {
  PCM pcm;
  if (auto st = ReadWAVInto(path, pcm); !st) return base::Fail(st.error());
  return pcm;
}

namespace {

void put16(char* p, uint32_t v) {
  p[0] = static_cast<char>(v & 0xFF);
  p[1] = static_cast<char>((v >> 8) & 0xFF);
}
void put32(char* p, uint32_t v) {
  put16(p, v & 0xFFFF);
  put16(p + 2, v >> 16);
}

int16_t toS16(float x) {
  // NaN would pass through the clamp, and converting it to an integer is undefined.
  if (std::isnan(x)) return 0;
  // Full scale is ±32767, so -32768 is never written. A sample of 0.5 gives 16383.5 and is stored
  // as 16384.
  const double d = static_cast<double>(std::clamp(x, -1.0f, 1.0f)) * 32767.0;
  // Half away from zero, as std::round, without the library call: the
  // product of a float and 32767 is exact in a double, so adding the half
  // never rounds (checked over every float).
  return static_cast<int16_t>(d + (d >= 0 ? 0.5 : -0.5));
}

// The most samples whose sizes still fit the header's 32-bit fields.
constexpr uint64_t kMaxSamples = (std::numeric_limits<uint32_t>::max() - 36) / 2;

void encodeSamples(const float* s, size_t n, char* out) {
  for (size_t i = 0; i < n; ++i) put16(out + 2 * i, static_cast<uint16_t>(toS16(s[i])));
}

}  // namespace

base::Result<std::array<char, 44>> WAVHeader(int64_t rate, int64_t channels, uint64_t n) {
  // n counts samples over all channels, not frames. The limit keeps 36 + 2n within 32 bits.
  if (n > kMaxSamples)
    return base::Fail(fmt::format("write WAV: {} samples do not fit a WAV file's 32-bit sizes", n));
  if (channels < 1 || channels > 0xFFFF || rate < 1 || rate > 0x7FFFFFFF / 16)
    return base::Fail(fmt::format("write WAV: unsupported layout ({} channels at {} Hz)", channels, rate));
  std::array<char, 44> h{};
  auto ch = static_cast<uint32_t>(channels);
  auto r32 = static_cast<uint32_t>(rate);
  std::memcpy(h.data(), "RIFF", 4);
  // The size field leaves out its own first 8 bytes, so it is the other 36 header bytes plus the
  // data. One second of stereo at 44100 Hz has 88200 samples: 176400 data bytes, and 176436 here.
  put32(h.data() + 4, static_cast<uint32_t>(36 + 2 * n));
  std::memcpy(h.data() + 8, "WAVEfmt ", 8);
  put32(h.data() + 16, 16);
  put16(h.data() + 20, 1);
  put16(h.data() + 22, ch);
  put32(h.data() + 24, r32);
  put32(h.data() + 28, r32 * ch * 2);
  put16(h.data() + 32, ch * 2);
  put16(h.data() + 34, 16);
  std::memcpy(h.data() + 36, "data", 4);
  put32(h.data() + 40, static_cast<uint32_t>(2 * n));
  return h;
}

base::Result<std::string> EncodeWAV(const PCM& pcm) {
  auto h = WAVHeader(pcm.Rate, pcm.Channels, pcm.Samples.size());
  if (!h) return base::Fail(h.error());
  std::string out(44 + 2 * pcm.Samples.size(), '\0');
  std::memcpy(out.data(), h->data(), 44);
  encodeSamples(pcm.Samples.data(), pcm.Samples.size(), out.data() + 44);
  return out;
}

base::Status WriteWAV(const std::string& path, const PCM& pcm) {
  // The header is built before the file is opened, so an unsupported layout does not truncate a
  // file that already exists.
  auto h = WAVHeader(pcm.Rate, pcm.Channels, pcm.Samples.size());
  if (!h) return base::Fail(h.error());
  auto sysErr = [&](std::string_view op, int err) {
    std::string r = strerror(err);
    if (!r.empty()) r[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(r[0])));
    return base::Fail(std::string(op) + " " + path + ": " + r);
  };
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return sysErr("open", errno);
  auto writeAll = [&](const char* p, size_t n) -> int {
    // write may take fewer bytes than offered or be interrupted by a signal, so the loop goes on
    // from where it stopped.
    while (n > 0) {
      ssize_t w = ::write(fd, p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      p += w;
      n -= static_cast<size_t>(w);
    }
    return 0;
  };
  int err = writeAll(h->data(), 44);
  std::array<char, 65536> buf;
  // Two bytes per sample, so each round encodes up to 32768 samples and the memory used does not
  // grow with the clip.
  const size_t per = buf.size() / 2;
  for (size_t i = 0; err == 0 && i < pcm.Samples.size(); i += per) {
    size_t n = std::min(per, pcm.Samples.size() - i);
    encodeSamples(pcm.Samples.data() + i, n, buf.data());
    err = writeAll(buf.data(), 2 * n);
  }
  if (err != 0) {
    ::close(fd);
    return sysErr("write", err);
  }
  // On Linux the descriptor is already released when close reports EINTR, so that is neither
  // retried nor treated as a failure.
  if (::close(fd) != 0 && errno != EINTR) return sysErr("close", errno);
  return {};
}

double DBFS(double x) {
  // Silence has no finite level. For comparison, 1.0 gives 0 dB and 0.5 about -6.02 dB.
  if (x <= 0) return -std::numeric_limits<double>::infinity();
  return 20 * std::log10(x);
}

// Each output frame is a weighted mean of the input frames around its position, with weights from
// a sinc curve faded out by a Hann window after 16 zero crossings on either side.
PCM Resample(PCM pcm, int64_t rate) {
  const int64_t frames = pcm.Frames();
  if (rate == pcm.Rate || frames == 0) return pcm;
  // Channels beyond the eighth (never from the reader) stay silent.
  const int64_t stride = std::max<int64_t>(pcm.Channels, 1);
  const int64_t ch = std::min<int64_t>(stride, 8);
  const double ratio = static_cast<double>(rate) / static_cast<double>(pcm.Rate);
  // When the rate goes down, the filter is stretched to remove what the new rate cannot hold. From
  // 48000 to 24000 Hz cut is 0.5, so w becomes 32 input frames on each side.
  const double cut = std::min(1.0, ratio);
  // 512 steps per crossing; the two extra entries let the interpolation read k + 1 at the very end
  // of the curve.
  constexpr int kPer = 512, kCross = 16, kSize = kPer * kCross + 2;
  std::vector<double> table(kSize);
  for (int i = 0; i < kSize; ++i) {
    double x = static_cast<double>(i) / kPer;
    if (x > kCross) continue;
    // The formula would divide zero by zero at the centre, where the limit is 1.
    double sinc = i == 0 ? 1.0 : std::sin(M_PI * x) / (M_PI * x);
    table[static_cast<size_t>(i)] = sinc * (0.5 + 0.5 * std::cos(M_PI * x / kCross));
  }
  // ceil(frames × ratio) in integers: the float product can land a hair
  // above a whole number and add a frame (44100 frames to 48 kHz).
  const int64_t outFrames =
      static_cast<int64_t>((static_cast<__int128>(frames) * rate + pcm.Rate - 1) / pcm.Rate);
  PCM out;
  out.Rate = rate;
  out.Channels = pcm.Channels;
  out.Samples.assign(static_cast<size_t>(outFrames * stride), 0.0f);
  const double w = kCross / cut;
  const float* in = pcm.Samples.data();
  for (int64_t i = 0; i < outFrames; ++i) {
    const double e = static_cast<double>(i) / ratio;
    // The window is cut off at both ends of the clip, so no frame outside it is read.
    const int64_t j0 = std::max<int64_t>(0, static_cast<int64_t>(std::ceil(e - w)));
    const int64_t j1 = std::min<int64_t>(frames - 1, static_cast<int64_t>(std::floor(e + w)));
    double acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    double sum = 0;
    for (int64_t j = j0; j <= j1; ++j) {
      const double h = std::fabs(e - static_cast<double>(j)) * cut * kPer;
      const auto k = static_cast<int64_t>(h);
      if (k >= kSize - 1) continue;
      const double fr = h - static_cast<double>(k);
      const double wt = table[static_cast<size_t>(k)] * (1 - fr) + table[static_cast<size_t>(k + 1)] * fr;
      const float* f = in + j * stride;
      for (int64_t c = 0; c < ch; ++c) acc[c] += wt * f[c];
      sum += wt;
    }
    if (sum == 0) continue;
    float* o = out.Samples.data() + i * stride;
    // Dividing by the sum of the weights keeps a constant signal at its level, even near the ends,
    // where part of the window is missing.
    for (int64_t c = 0; c < ch; ++c) o[c] = static_cast<float>(acc[c] / sum);
  }
  return out;
}

PCM ToStereo(PCM pcm) {
  if (pcm.Channels == 2) return pcm;
  const int64_t frames = pcm.Frames();
  const int64_t ch = pcm.Channels < 1 ? 1 : pcm.Channels;
  PCM out;
  out.Rate = pcm.Rate;
  out.Channels = 2;
  out.Samples.resize(static_cast<size_t>(frames * 2));
  for (int64_t i = 0; i < frames; ++i) {
    const float* f = pcm.Samples.data() + i * ch;
    out.Samples[static_cast<size_t>(2 * i)] = f[0];
    // Mono goes to both sides; of more than two channels the first two are kept and the others
    // dropped.
    out.Samples[static_cast<size_t>(2 * i + 1)] = ch > 1 ? f[1] : f[0];
  }
  return out;
}

}  // namespace marbulon::render
