/*
 * Reads a RIFF sfbk container through a small random-access interface, so one parser serves both a
 * file on disk and a buffer in memory. Parsing walks the chunk headers, loads the pdta tables
 * whole and turns shdr into samples. It then pairs each preset's zones with those of the
 * instruments they name, merges the raw generator values and converts them to seconds, decibels,
 * hertz and frames. Sample data is merely located at this stage. Later requests reopen the file by
 * the path stored after parsing and read one sample's span.
 */
#include "internal/sfont/font.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "internal/base/text.h"

namespace marbulon::sfont {

namespace {

using base::Fail;
using base::Result;
using base::Status;

// Applies to each pdta sub-chunk separately and is checked before the read, so a larger one is
// never allocated.
constexpr int64_t kMaxPdtaChunk = 64 * 1024 * 1024;
constexpr int64_t kMaxSampleBytes = 256 * 1024 * 1024;

// Random access to the font's bytes: a file or memory.
class source {
 public:
  virtual ~source() = default;
  virtual int64_t size() const = 0;
  // Exactly n bytes at off (the caller keeps within size()).
  virtual Result<std::string> read(int64_t off, int64_t n) const = 0;
};

class memSource final : public source {
 public:
  // Only borrows the bytes, which must outlive the source.
  explicit memSource(std::string_view d) : d_(d) {}
  int64_t size() const override { return static_cast<int64_t>(d_.size()); }
  Result<std::string> read(int64_t off, int64_t n) const override {
    if (off < 0 || n < 0 || off + n > size()) return Fail("unexpected EOF");
    return std::string(d_.substr(static_cast<size_t>(off), static_cast<size_t>(n)));
  }

 private:
  std::string_view d_;
};

base::Error sysErr(std::string_view op, const std::string& path) {
  return base::Errorf(fmt::format("{} {}: {}", op, path, std::strerror(errno)));
}

class fileSource final : public source {
 public:
  static Result<std::unique_ptr<fileSource>> open(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(sysErr("open", path));
    struct stat st {};
    if (fstat(fd, &st) != 0) {
      // Built before close, which may overwrite the errno that the message is made from.
      auto e = sysErr("stat", path);
      ::close(fd);
      return Fail(e);
    }
    // The constructor is private, so make_unique could not call it. From here the object owns the
    // descriptor, and the size is a snapshot taken at open.
    return std::unique_ptr<fileSource>(new fileSource(fd, st.st_size, path));
  }
  ~fileSource() override { ::close(fd_); }
  int64_t size() const override { return size_; }
  Result<std::string> read(int64_t off, int64_t n) const override {
    std::string out(static_cast<size_t>(n), '\0');
    int64_t got = 0;
    while (got < n) {
      // pread may return fewer bytes than asked, hence the loop. It takes an explicit offset and
      // leaves the file position alone, so reads do not disturb each other.
      const ssize_t r = pread(fd_, out.data() + got, static_cast<size_t>(n - got), off + got);
      if (r < 0) {
        if (errno == EINTR) continue;
        return Fail(sysErr("read", path_));
      }
      // Zero means the file ends before the requested range does; without this exit the loop would
      // never finish.
      if (r == 0) return Fail(fmt::format("read {}: unexpected EOF", path_));
      got += r;
    }
    return out;
  }

 private:
  fileSource(int fd, int64_t size, std::string path) : fd_(fd), size_(size), path_(std::move(path)) {}
  int fd_;
  int64_t size_;
  std::string path_;
};

// The caller guarantees four bytes from at. The uint8_t casts stop a signed char from spreading
// its sign bit: bytes 10 27 00 00 (hex) give 10000.
uint32_t le32(std::string_view s, size_t at) {
  return uint32_t{uint8_t(s[at])} | (uint32_t{uint8_t(s[at + 1])} << 8) | (uint32_t{uint8_t(s[at + 2])} << 16) |
         (uint32_t{uint8_t(s[at + 3])} << 24);
}
uint16_t le16(std::string_view s, size_t at) { return static_cast<uint16_t>(uint8_t(s[at]) | (uint8_t(s[at + 1]) << 8)); }

// Text up to the first NUL, trimmed, repaired to UTF-8.
std::string fixedName(std::string_view s) {
  s = s.substr(0, std::min(s.size(), s.find('\0')));
  return base::RepairUTF8(base::TrimSpace(s));
}

struct chunk {
  std::string id;
  int64_t off = 0;  // data offset in the file
  int64_t size = 0;
};

// Used only to settle whether a pad byte is present; chunks with other ids are still listed.
bool knownID(std::string_view id) {
  static constexpr std::string_view kIDs[] = {"LIST", "smpl", "sm24", "phdr", "pbag", "pmod", "pgen", "inst",
                                              "ibag", "imod", "igen", "shdr", "ifil", "isng", "INAM", "irom",
                                              "iver", "ICRD", "IENG", "IPRD", "ICOP", "ICMT", "ISFT"};
  return std::find(std::begin(kIDs), std::end(kIDs), id) != std::end(kIDs);
}

// The chunks between from and to; each header is read as it is reached.
Result<std::vector<chunk>> chunks(const source& src, int64_t from, int64_t to) {
  std::vector<chunk> out;
  int64_t p = from;
  // Fewer than 8 trailing bytes cannot hold a header and are ignored.
  while (p + 8 <= to) {
    auto h = src.read(p, 8);
    if (!h) return Fail(h.error());
    chunk c{h->substr(0, 4), p + 8, le32(*h, 4)};
    // Sizes are 32-bit values held in 64 bits, so the sum cannot wrap. One chunk that overruns its
    // parent fails the whole list.
    if (c.off + c.size > to) return Fail("truncated chunk " + c.id);
    out.push_back(c);
    p = c.off + c.size;
    // An odd chunk is followed by a pad byte, but some writers (packaged
    // SF3 fonts among them) leave it out: when the next id is known only
    // without the pad, there is none.
    if (c.size & 1) {
      // Five bytes cover both readings: an id right here, or a pad byte and then an id. "pbag"
      // plus one more byte means no pad, while a zero byte followed by "pbag" means one. Unclear
      // cases, and a tail too short to test, take the standard pad.
      if (p + 5 <= to) {
        auto next = src.read(p, 5);
        if (!next) return Fail(next.error());
        if (knownID(std::string_view(*next).substr(0, 4)) && !knownID(std::string_view(*next).substr(1, 4))) continue;
      }
      p++;
    }
  }
  return out;
}

// The sub-chunks of the first LIST of the type, or nothing when there is none.
Result<std::optional<std::vector<chunk>>> list(const source& src, const std::vector<chunk>& top, std::string_view type) {
  for (const chunk& c : top) {
    // The first four bytes of a LIST's data are its type, so a smaller one has none, and the
    // sub-chunks start after them.
    if (c.id != "LIST" || c.size < 4) continue;
    auto t = src.read(c.off, 4);
    if (!t) return Fail(t.error());
    if (*t != type) continue;
    auto sub = chunks(src, c.off + 4, c.off + c.size);
    if (!sub) return Fail(sub.error());
    return std::optional(std::move(*sub));
  }
  return std::optional<std::vector<chunk>>();
}

// Generator operators 0 to 60, used directly as indexes into values.
constexpr int kGens = 61;
using values = std::array<int32_t, kGens>;

// The amount stays as raw 16 bits; apply decides by operator whether it is signed.
struct gen {
  uint16_t op, amount;
};
// Index of the bag's first generator. The record's second field, the modulator index, is not kept.
struct bag {
  uint16_t gen;
};

// Operators whose amount is unsigned (instrument, ranges, sample, modes, exclusive class).
bool unsignedOp(int op) { return op == 41 || op == 43 || op == 44 || op == 53 || op == 54 || op == 57; }
// Operators a preset never changes.
bool presetFixed(int op) {
  return (op >= 0 && op <= 4) || op == 12 || op == 45 || op == 50 || op == 41 || op == 53 || op == 54 || op == 57 ||
         op == 58;
}

// Each table indexes the next: an instrument names its first bag, a bag its first generator. A
// range ends where the following record's begins, so the last record serves only as an end marker.
struct pdta {
  std::vector<gen> pgen, igen;
  std::vector<bag> pbag, ibag;
  struct inst {
    uint16_t bag;
  };
  std::vector<inst> insts;
};

// The generators of bag i of a list: [bags[i], bags[i+1]), empty when out of order or range.
std::pair<size_t, size_t> bagGens(const std::vector<bag>& bags, size_t i, size_t ngens) {
  if (i + 1 >= bags.size()) return {0, 0};
  const size_t a = bags[i].gen, b = bags[i + 1].gen;
  if (b < a || b > ngens) return {0, 0};
  return {a, b};
}

// Reports the first match, and leaves amount untouched when there is none.
bool hasOp(const std::vector<gen>& gens, std::pair<size_t, size_t> r, int op, uint16_t* amount = nullptr) {
  for (size_t g = r.first; g < r.second; g++)
    if (gens[g].op == op) {
      if (amount) *amount = gens[g].amount;
      return true;
    }
  return false;
}

// Later entries overwrite earlier ones, so applying the global zone first and the local one second
// lets the local values win. set records which operators were given at all, even with the value
// zero.
void apply(values& v, std::array<bool, kGens>* set, const std::vector<gen>& gens, std::pair<size_t, size_t> r) {
  for (size_t g = r.first; g < r.second; g++) {
    const int op = gens[g].op;
    if (op >= kGens) continue;
    // Read as signed, a sample index of 40000 would turn negative; tunings and offsets do need the
    // sign.
    v[op] = unsignedOp(op) ? int32_t{gens[g].amount} : int32_t{static_cast<int16_t>(gens[g].amount)};
    if (set) (*set)[op] = true;
  }
}

// Seconds as a power of two: 1200 gives 2 s, 0 gives 1 s, -1200 gives 0.5 s. From -12000 down,
// about a millisecond, the time counts as zero.
double timecents(int32_t t) { return t <= -12000 ? 0 : std::pow(2.0, t / 1200.0); }

int64_t clampI(int64_t x, int64_t lo, int64_t hi) { return std::max(lo, std::min(x, hi)); }

std::optional<Zone> convert(const values& v, const std::vector<Sample>& samples) {
  if (v[53] < 0 || static_cast<size_t>(v[53]) >= samples.size()) return std::nullopt;
  // Ranges pack the low bound in the low byte and the high bound in the next: 0x603C is keys 60 to
  // 96.
  const int64_t kl = v[43] & 0xFF, kh = (v[43] >> 8) & 0xFF, vl = v[44] & 0xFF, vh = (v[44] >> 8) & 0xFF;
  if (kl > kh || vl > vh) return std::nullopt;
  const Sample& s = samples[v[53]];
  Zone z;
  z.KeyLo = kl;
  z.KeyHi = kh;
  z.VelLo = vl;
  z.VelHi = vh;
  z.Sample = v[53];
  // A negative operator 58 means no override, so the sample's own pitch applies. A result of 128
  // or more is not a MIDI key and becomes 60.
  z.Root = v[58] >= 0 ? v[58] : s.Pitch;
  if (z.Root >= 128) z.Root = 60;
  // In cents: coarse -1, fine 20 and correction 5 give -75.
  z.Tune = static_cast<double>(v[51]) * 100 + v[52] + static_cast<double>(s.Correction);
  z.ScaleTune = v[56];
  z.Loop = v[54] & 3;
  z.Exclusive = v[57];
  // Each unit counts as 0.04 dB, so 100 gives 4 dB, whereas sustain below counts 0.1 dB a unit.
  // Negative attenuation becomes none.
  z.AttenDb = v[48] < 1 ? 0 : 0.04 * v[48];
  z.Pan = std::clamp(v[17] / 500.0, -1.0, 1.0);
  z.Delay = timecents(v[33]);
  z.Attack = timecents(v[34]);
  z.Hold = timecents(v[35]);
  z.Decay = timecents(v[36]);
  z.Release = timecents(v[38]);
  z.SustainDb = std::clamp(v[37] / 10.0, 0.0, 144.0);
  z.KeyToHold = v[39];
  z.KeyToDecay = v[40];
  // At 13500 or above FilterHz keeps its 0, meaning no filter. Otherwise the cutoff is in cents
  // above 8.176 Hz, so 6900 gives 440 Hz, and it is held to at least 1500, about 19 Hz.
  if (v[8] < 13500) {
    z.FilterHz = 8.176 * std::pow(2.0, std::max(v[8], 1500) / 1200.0);
    z.FilterQdB = std::max(0.0, v[9] / 10.0);
  }
  // Coarse offsets count 32768 frames each and are widened before multiplying: coarse 1 with fine
  // -100 is 32668.
  const int64_t startOff = int64_t{v[4]} * 32768 + v[0], endOff = int64_t{v[12]} * 32768 + v[1];
  const int64_t loopStartOff = int64_t{v[45]} * 32768 + v[2], loopEndOff = int64_t{v[50]} * 32768 + v[3];
  // The decoded length is not known here, so the zone covers the whole stream and start and end
  // offsets are not applied. Loop points are used without subtracting the sample's start.
  if (s.Ogg) {
    z.Start = 0;
    z.End = -1;
    z.LoopStart = s.LoopStart + loopStartOff;
    z.LoopEnd = s.LoopEnd + loopEndOff;
  } else {
    // Signed positions: a sample whose end or loop lies before its start
    // gives an empty, silent range rather than a wrapped one.
    const int64_t len = std::max<int64_t>(0, s.End - s.Start);
    // Positions become relative to the sample's start. For a sample at 1000 to 5000, a start
    // offset of 100 and an end offset of -200 give 100 to 3800.
    z.Start = clampI(startOff, 0, len);
    z.End = std::max(z.Start, std::min(len + endOff, len));
    z.LoopStart = clampI(s.LoopStart - s.Start + loopStartOff, 0, len);
    z.LoopEnd = clampI(s.LoopEnd - s.Start + loopEndOff, 0, len);
  }
  // A loop shorter than two frames is turned off and the zone plays unlooped.
  if (z.Loop != 0 && z.LoopEnd - z.LoopStart < 2) z.Loop = 0;
  return z;
}

// Appends a preset's zones to out, the bag range being half-open. Bad ranges and indexes are
// skipped rather than reported, so the zone limit is the only error. total runs on across presets.
Status resolve(const pdta& d, const std::vector<Sample>& samples, size_t pbagFirst, size_t pbagEnd,
               std::vector<Zone>& out, size_t& total) {
  if (pbagEnd <= pbagFirst || pbagEnd > d.pbag.size()) return {};
  std::pair<size_t, size_t> global{0, 0};
  for (size_t b = pbagFirst; b < pbagEnd; b++) {
    const auto r = bagGens(d.pbag, b, d.pgen.size());
    uint16_t instNo = 0;
    if (!hasOp(d.pgen, r, 41, &instNo)) {
      // A bag that names no instrument supplies defaults for the rest if it comes first, and is
      // ignored anywhere else.
      if (b == pbagFirst) global = r;
      continue;
    }
    // Preset values are added to the instrument's, so they start at zero; the two ranges are
    // intersected instead and start at the full 0 to 127.
    values pv{};
    pv[43] = pv[44] = 127 << 8;
    std::array<bool, kGens> pset{};
    apply(pv, &pset, d.pgen, global);
    apply(pv, &pset, d.pgen, r);
    // The end-marker record cannot be chosen as an instrument, since the next record is needed to
    // close its bag range.
    if (size_t{instNo} + 1 >= d.insts.size()) continue;
    const size_t ib = d.insts[instNo].bag, ie = d.insts[instNo + 1].bag;
    if (ie <= ib || ie > d.ibag.size()) continue;
    std::pair<size_t, size_t> iglobal{0, 0};
    for (size_t j = ib; j < ie; j++) {
      const auto ir = bagGens(d.ibag, j, d.igen.size());
      if (!hasOp(d.igen, ir, 53)) {
        if (j == ib) iglobal = ir;
        continue;
      }
      values iv{};
      // Values an instrument zone has when it sets nothing: filter open, envelope times of zero,
      // full ranges, 100 cents per key, and no root override.
      iv[8] = 13500;
      iv[33] = iv[34] = iv[35] = iv[36] = iv[38] = -12000;
      iv[43] = iv[44] = 127 << 8;
      iv[56] = 100;
      iv[58] = -1;
      apply(iv, nullptr, d.igen, iglobal);
      apply(iv, nullptr, d.igen, ir);
      for (int op = 0; op < kGens; op++) {
        if (!pset[op] || presetFixed(op)) continue;
        if (op == 43 || op == 44) {
          // Instrument keys 36 to 96 met by preset keys 60 to 127 leave 60 to 96.
          const int32_t lo = std::max(iv[op] & 0xFF, pv[op] & 0xFF), hi = std::min((iv[op] >> 8) & 0xFF, (pv[op] >> 8) & 0xFF);
          // Ranges that do not meet leave low above high, which drops the zone.
          iv[op] = lo | (hi << 8);
        } else {
          iv[op] += pv[op];
        }
      }
      auto z = convert(iv, samples);
      if (!z) continue;
      // Counted after convert, so dropped zones do not use up the limit.
      if (++total > kMaxZones) return Fail("too many zones");
      out.push_back(*z);
    }
  }
  return {};
}

Result<Font> parse(const source& src) {
  if (src.size() < 12) return Fail("not a SoundFont (RIFF sfbk)");
  auto head = src.read(0, 12);
  if (!head) return Fail(head.error());
  if (head->substr(0, 4) != "RIFF" || head->substr(8, 4) != "sfbk") return Fail("not a SoundFont (RIFF sfbk)");
  // The RIFF size leaves out its own 8-byte header. Taking the smaller value ignores bytes after
  // the container and keeps reads within the source.
  const int64_t end = std::min<int64_t>(8 + int64_t{le32(*head, 4)}, src.size());
  auto top = chunks(src, 12, end);
  if (!top) return Fail(top.error());

  Font f;
  // The name is optional: a broken INFO list costs only the name.
  if (auto info = list(src, *top, "INFO"); info && *info) {
    for (const chunk& c : **info) {
      if (c.id != "INAM" || c.size >= 1024) continue;
      if (auto t = src.read(c.off, c.size)) f.Name = fixedName(*t);
    }
  }
  auto sdta = list(src, *top, "sdta");
  if (!sdta) return Fail(sdta.error());
  if (!*sdta) return Fail("no LIST sdta");
  bool haveData = false;
  for (const chunk& c : **sdta)
    if (c.id == "smpl") {
      // Only the position is noted. If several smpl chunks exist, the last one counts.
      f.DataOffset = c.off;
      f.DataLen = c.size;
      haveData = true;
    }
  if (!haveData) return Fail("no sample data");

  auto pl = list(src, *top, "pdta");
  if (!pl) return Fail(pl.error());
  if (!*pl) return Fail("no LIST pdta");
  std::map<std::string, std::string> raw;
  for (const chunk& c : **pl) {
    if (c.size > kMaxPdtaChunk) return Fail("pdta chunk too large");
    auto b = src.read(c.off, c.size);
    if (!b) return Fail(b.error());
    // A repeated id replaces the earlier chunk.
    raw[c.id] = std::move(*b);
  }
  for (const char* id : {"phdr", "pbag", "pgen", "inst", "ibag", "igen", "shdr"})
    if (!raw.count(id)) return Fail(fmt::format("missing {}", id));

  const std::string& shdr = raw["shdr"];
  // Needs a further 46-byte record after the current one, so the end marker never becomes a
  // sample: 92 bytes yield one.
  for (size_t p = 0; p + 2 * 46 <= shdr.size(); p += 46) {
    Sample s;
    s.Name = fixedName(std::string_view(shdr).substr(p, 20));
    s.Start = le32(shdr, p + 20);
    s.End = le32(shdr, p + 24);
    s.LoopStart = le32(shdr, p + 28);
    s.LoopEnd = le32(shdr, p + 32);
    s.Rate = le32(shdr, p + 36);
    s.Pitch = uint8_t(shdr[p + 40]);
    s.Correction = static_cast<int8_t>(shdr[p + 41]);
    s.Type = le16(shdr, p + 44);
    s.Ogg = (s.Type & 0x10) != 0;
    s.Frames = !s.Ogg && s.End > s.Start ? s.End - s.Start : 0;
    f.Samples.push_back(std::move(s));
  }
  pdta d;
  auto gens = [](const std::string& b, std::vector<gen>& out) {
    for (size_t p = 0; p + 4 <= b.size(); p += 4) out.push_back({le16(b, p), le16(b, p + 2)});
  };
  auto bags = [](const std::string& b, std::vector<bag>& out) {
    for (size_t p = 0; p + 4 <= b.size(); p += 4) out.push_back({le16(b, p)});
  };
  gens(raw["pgen"], d.pgen);
  gens(raw["igen"], d.igen);
  bags(raw["pbag"], d.pbag);
  bags(raw["ibag"], d.ibag);
  const std::string& inst = raw["inst"];
  // All records are kept, the end marker too, because resolve reads the next record's bag to find
  // where an instrument stops.
  for (size_t p = 0; p + 22 <= inst.size(); p += 22) d.insts.push_back({le16(inst, p + 20)});

  const std::string& phdr = raw["phdr"];
  size_t total = 0;
  for (size_t p = 0; p + 2 * 38 <= phdr.size(); p += 38) {
    Preset pr;
    pr.Name = fixedName(std::string_view(phdr).substr(p, 20));
    pr.Program = le16(phdr, p + 20);
    pr.Bank = le16(phdr, p + 22);
    // The bag range runs from this header's bag index to the next header's, which is why the loop
    // stops before the last record.
    if (auto s = resolve(d, f.Samples, le16(phdr, p + 24), le16(phdr, p + 38 + 24), pr.Zones, total); !s)
      return Fail(s.error());
    f.Presets.push_back(std::move(pr));
  }
  return f;
}

}  // namespace

const Preset* Font::Preset(int64_t bank, int64_t program) const {
  // The member function Preset hides the type of that name, hence the qualifier. The pointer
  // refers into Presets and holds only while that vector is unchanged.
  auto find = [&](int64_t b, int64_t p) -> const sfont::Preset* {
    for (const auto& pr : Presets)
      if (pr.Bank == b && pr.Program == p) return &pr;
    return nullptr;
  };
  if (auto p = find(bank, program)) return p;
  // A drum bank never falls back to a melodic preset.
  if (bank == 128) return find(128, 0);
  return find(0, program);
}

Result<SampleSpan> Font::SampleRange(int64_t index) const {
  if (index < 0 || static_cast<size_t>(index) >= Samples.size()) return Fail(fmt::format("no sample {}", index));
  const Sample& s = Samples[index];
  if (SFZ) {
    struct stat st {};
    if (::stat(s.File.c_str(), &st) != 0) return Fail(sysErr("stat", s.File));
    return SampleSpan{s.File, 0, static_cast<int64_t>(st.st_size)};
  }
  // Compressed positions count bytes, others 16-bit frames: 1000 to 5000 becomes 8000 bytes from
  // DataOffset + 2000.
  const int64_t k = s.Ogg ? 1 : 2;
  const int64_t a = s.Start * k, b = s.End * k;
  if (a < 0 || a > b || b > DataLen || b - a > kMaxSampleBytes) return Fail(fmt::format("sample {} out of range", index));
  return SampleSpan{Path, DataOffset + a, b - a};
}

Result<std::string> Font::SampleData(int64_t index) const {
  auto span = SampleRange(index);
  if (!span) return Fail(span.error());
  auto src = fileSource::open(span->Path);
  if (!src) return Fail(src.error());
  // Checked against the file's size now, which may differ from its size when the font was parsed.
  if (span->Offset + span->Length > (*src)->size()) {
    if (SFZ) return (*src)->read(0, (*src)->size());  // the file changed since
    return Fail(fmt::format("sample {} out of range", index));
  }
  return (*src)->read(span->Offset, span->Length);
}

Result<Font> Open(const std::string& path) {
  auto src = fileSource::open(path);
  if (!src) return Fail(src.error());
  auto f = parse(**src);
  if (!f) return Fail(base::Wrap(path, f.error()));
  // parse sees only a source, so the path SampleRange needs is filled in here; a font from Parse
  // has none.
  f->Path = path;
  return f;
}

Result<Font> Parse(std::string_view data) {
  memSource src(data);
  return parse(src);
}

}  // namespace marbulon::sfont
