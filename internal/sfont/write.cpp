/*
 * Turns a list of samples into a complete SoundFont 2 image in memory and passes it to the sink in
 * one call. Build sorts the samples by root, packs them into one 16-bit pool while noting where
 * each starts, then emits the index tables in that same order. The tables refer to one another by
 * record number, and closing records mark where the last real entry ends, so the sort has to come
 * before anything that records a position. A chunk's size precedes its data, which is why chunks
 * are built from the inside out.
 */
#include "internal/sfont/write.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "internal/base/num.h"
#include "internal/base/text.h"

namespace marbulon::sfont {

namespace {

using base::Fail;

// Silence after every sample, as players read a little past the end.
constexpr int64_t kGuard = 46;

// Appends the low n bytes, lowest first. Once v is shifted out the rest are zeros, so a count of
// 12 with value 0 writes plain padding.
void le(std::string& s, uint64_t v, int n) {
  for (int i = 0; i < n; i++, v >>= 8) s.push_back(static_cast<char>(v & 0xFF));
}

std::string name20(std::string_view n) {
  std::string s = CutUTF8(n, 19);
  s.resize(20, '\0');
  return s;
}

void appendChunk(std::string& out, std::string_view id, std::string_view data) {
  out += id;
  le(out, data.size(), 4);
  out += data;
  // The pad byte keeps the next chunk on an even offset and is not counted in the size written
  // above.
  if (data.size() & 1) out.push_back('\0');
}

std::string list(std::string_view type, std::string_view body) {
  std::string out;
  appendChunk(out, "LIST", std::string(type) + std::string(body));
  return out;
}

// An INFO text: its NUL and, for an odd length, a second one inside the
// chunk. Readers such as FluidSynth refuse INFO chunks of odd size.
std::string zstr(std::string_view s) {
  std::string out = std::string(s) + std::string(1, '\0');
  if (out.size() & 1) out.push_back('\0');
  return out;
}

}  // namespace

std::string CutUTF8(std::string_view s, size_t n) {
  std::string fixed = base::RepairUTF8(s);
  if (fixed.size() <= n) return fixed;
  // fixed[end] is the first byte dropped: cutting "ab" plus a two-byte character at 3 meets its
  // second byte there and backs up to 2.
  size_t end = n;
  // Back up over continuation bytes to the start of the cut character.
  while (end > 0 && (static_cast<unsigned char>(fixed[end]) & 0xC0) == 0x80) end--;
  return fixed.substr(0, end);
}

base::Status Build(const Sink& sink, std::string_view name, std::vector<SampleIn> samples) {
  if (samples.empty()) return Fail("no samples");
  std::stable_sort(samples.begin(), samples.end(), [](const SampleIn& a, const SampleIn& b) { return a.Root < b.Root; });
  const std::string cut = CutUTF8(name, 19);
  const size_t n = samples.size();

  uint64_t frames = 0;
  for (const SampleIn& s : samples) frames += s.Samples.size() + kGuard;
  // smpl, its LIST and the RIFF all carry 32-bit sizes; keep well inside.
  if (frames * 2 > std::numeric_limits<uint32_t>::max() - (uint64_t{1} << 20))
    return Fail("samples too long for a SoundFont");

  std::string smpl;
  smpl.reserve(static_cast<size_t>(frames * 2));
  std::vector<uint64_t> starts;
  for (const SampleIn& s : samples) {
    starts.push_back(smpl.size() / 2);
    for (float x : s.Samples) {
      // NaN passes through clamp unchanged and has no defined integer conversion, so it becomes
      // silence first.
      const double v = std::isnan(x) ? 0.0 : std::clamp(static_cast<double>(x), -1.0, 1.0);
      le(smpl, static_cast<uint16_t>(static_cast<int16_t>(std::round(v * 32767))), 2);
    }
    smpl.append(kGuard * 2, '\0');
  }

  std::string phdr = name20(cut);
  le(phdr, 0, 2);  // preset
  le(phdr, 0, 2);  // bank
  le(phdr, 0, 2);  // bag
  le(phdr, 0, 12);
  phdr += name20("EOP");
  le(phdr, 0, 4);
  le(phdr, 1, 2);
  le(phdr, 0, 12);
  std::string pbag;
  le(pbag, 0, 4);
  le(pbag, 1, 2);
  le(pbag, 0, 2);
  std::string pgen;
  le(pgen, 41, 2);
  le(pgen, 0, 2);
  le(pgen, 0, 4);
  std::string inst = name20(cut);
  le(inst, 0, 2);
  inst += name20("EOI");
  le(inst, n, 2);
  std::string ibag, igen, shdr;
  for (size_t i = 0; i < n; i++) {
    // A zone owns four generators, so zone i begins at 4 * i; adding one below means changing this
    // and the closing 4 * n.
    le(ibag, 4 * i, 2);
    le(ibag, 0, 2);
    const int64_t root = samples[i].Root;
    // Neighbours meet halfway: roots 48 and 64 give 0..56 and 57..127.
    int64_t lo = i == 0 ? 0 : (root + samples[i - 1].Root) / 2 + 1;
    int64_t hi = i + 1 == n ? 127 : (root + samples[i + 1].Root) / 2;
    lo = std::clamp<int64_t>(lo, 0, 127);
    hi = std::clamp<int64_t>(hi, 0, 127);
    // With three equal roots of 60 the middle zone would get 61..60; this makes it 60..60.
    lo = std::min(lo, hi);
    le(igen, 43, 2);
    le(igen, static_cast<uint64_t>(lo | (hi << 8)), 2);
    le(igen, 38, 2);
    // Timecents: 2^(-2400/1200) is a release of 0.25 seconds.
    le(igen, static_cast<uint16_t>(int16_t{-2400}), 2);
    le(igen, 58, 2);
    le(igen, static_cast<uint16_t>(static_cast<int16_t>(std::clamp<int64_t>(root, INT16_MIN, INT16_MAX))), 2);
    le(igen, 53, 2);
    le(igen, i, 2);

    const uint64_t start = starts[i], end = start + samples[i].Samples.size();
    shdr += name20(samples[i].Name);
    le(shdr, start, 4);
    le(shdr, end, 4);
    le(shdr, start, 4);
    le(shdr, end, 4);
    le(shdr, static_cast<uint32_t>(std::clamp<int64_t>(samples[i].Rate, 0, UINT32_MAX)), 4);
    le(shdr, static_cast<uint64_t>(std::clamp<int64_t>(root, 0, 127)), 1);
    const double cents = std::isnan(samples[i].Cents) ? 0 : std::clamp(samples[i].Cents, -99.0, 99.0);
    // The header holds the correction, not the error, so 20 cents sharp is stored as -20.
    le(shdr, static_cast<uint8_t>(static_cast<int8_t>(-base::RoundToInt64(cents))), 1);
    le(shdr, 0, 2);
    le(shdr, 1, 2);
  }
  le(ibag, 4 * n, 2);
  le(ibag, 0, 2);
  le(igen, 0, 4);
  shdr += name20("EOS");
  shdr.append(26, '\0');

  std::string info;
  {
    std::string ifil;
    le(ifil, 2, 2);
    le(ifil, 1, 2);
    appendChunk(info, "ifil", ifil);
    appendChunk(info, "isng", zstr("EMU8000"));
    appendChunk(info, "INAM", zstr(cut));
    appendChunk(info, "ISFT", zstr("Marbulon"));
  }
  std::string sdta;
  appendChunk(sdta, "smpl", smpl);
  // sdta has its own copy by now; dropping this one lowers peak memory before the joins below copy
  // the audio again.
  smpl = std::string();
  std::string pdta;
  appendChunk(pdta, "phdr", phdr);
  appendChunk(pdta, "pbag", pbag);
  appendChunk(pdta, "pmod", std::string(10, '\0'));
  appendChunk(pdta, "pgen", pgen);
  appendChunk(pdta, "inst", inst);
  appendChunk(pdta, "ibag", ibag);
  appendChunk(pdta, "imod", std::string(10, '\0'));
  appendChunk(pdta, "igen", igen);
  appendChunk(pdta, "shdr", shdr);

  std::string body = "sfbk" + list("INFO", info) + list("sdta", sdta) + list("pdta", pdta);
  std::string file = "RIFF";
  le(file, body.size(), 4);
  file += body;
  return sink(file);
}

}  // namespace marbulon::sfont
