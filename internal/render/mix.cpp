/*
 * Measures the loudness and band balance of a stretch of a project by rendering it to audio. A
 * request first looks in a cache that holds results for one project revision at a time. On a miss
 * the stretch is cut out as a song of its own, written as MIDI to a scratch folder, rendered to
 * WAV, read back and run through a windowed FFT. If any of those steps fails, the caller gets the
 * note-based estimate instead.
 */
#include "internal/render/mix.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <numbers>

#include <fmt/format.h>

#include "internal/midi/convert.h"
#include "internal/midi/song.h"

namespace marbulon::render {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kBlock = 4096;
constexpr int64_t kMinFrames = 2048;
constexpr int64_t kDefaultRate = 22050;

// A fresh folder of our own under the system's temporary folder, removed
// with everything in it when this goes, however the render ends.
class ScratchDir {
 public:
  static base::Result<ScratchDir> Make() {
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    if (ec) tmp = "/tmp";
    std::string tmpl = (tmp / "marbulon-mix-XXXXXX").string();
    // mkdtemp replaces the X characters in tmpl itself, so tmpl holds the real folder name only
    // after this call.
    if (!::mkdtemp(tmpl.data())) return base::Fail(std::string("mix estimate: temporary folder: ") + std::strerror(errno));
    return ScratchDir(tmpl);
  }
  // Clearing the source leaves one owner; otherwise the moved-from object would delete the folder
  // while the new one still uses it.
  ScratchDir(ScratchDir&& o) noexcept : path(std::move(o.path)) { o.path.clear(); }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    if (path.empty()) return;
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string path;

 private:
  explicit ScratchDir(std::string p) : path(std::move(p)) {}
};

// Creates or overwrites the file and loops because write may accept only part of the data; done
// marks where the next call resumes. An empty string gives an empty file.
base::Status writeFile(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return base::Fail(fmt::format("write {}: {}", path, std::strerror(errno)));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Kept before close, which may overwrite errno.
      const int e = errno;
      ::close(fd);
      return base::Fail(fmt::format("write {}: {}", path, std::strerror(e)));
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return base::Fail(fmt::format("write {}: {}", path, std::strerror(errno)));
  return {};
}

// The song for [start, end) alone, starting at tick 0 with the tempo and
// meter in force at start.
base::Result<midi::Song> regionSong(const project::Project& p, const project::TimeMap& tm, int64_t start,
                                    int64_t end) {
  project::Project cut = p;  // only the copy is changed
  for (auto& t : cut.Tracks)
    for (auto& c : t.Clips) {
      // A note belongs to the region by its start alone: one that begins before start is dropped
      // even if it still sounds inside.
      std::erase_if(c.Notes, [&](const project::Note& n) {
        const int64_t at = c.Start + n.Tick;
        return at < start || at >= end;
      });
      // Cuts notes that ring past the end. With end 1920, a note starting at 1680 with Dur 480
      // would reach 2160, so its Dur becomes 240.
      for (auto& n : c.Notes)
        if (c.Start + n.Tick + n.Dur > end) n.Dur = end - (c.Start + n.Tick);
    }
  midi::ExportOptions opts;
  opts.BakeFeel = true;
  opts.Mix = true;
  auto song = midi::FromProject(cut, opts);
  if (!song) return base::Fail(song.error());
  for (auto& t : song->Tracks)
    for (auto& n : t.Notes)
      // Feel baking may pull a note that starts right at start a little
      // earlier; it then starts the region instead of falling before it.
      n.Tick = std::max<int64_t>(0, n.Tick - start);
  // The value in force at start is seeded at tick 0, so the loop takes only events strictly after
  // start; one exactly at start would otherwise appear twice.
  std::vector<project::TempoEvent> tempos{{0, tm.BPMAt(start), false}};
  for (const auto& e : project::Items(p.TempoMap))
    if (e.Tick > start && e.Tick < end) tempos.push_back({e.Tick - start, e.BPM, false});
  const project::MeterEvent m = tm.MeterAt(start);
  std::vector<project::MeterEvent> meters{{0, m.Num, m.Den}};
  for (const auto& e : project::Items(p.MeterMap))
    if (e.Tick > start && e.Tick < end) meters.push_back({e.Tick - start, e.Num, e.Den});
  song->TempoMap = std::move(tempos);
  song->MeterMap = std::move(meters);
  song->EndAt = end - start;
  return song;
}

// Built once on first use, which C++ makes thread-safe for a local static. The window falls to
// zero at both ends of a block, which limits leakage between bands.
const std::array<double, kBlock>& hann() {
  static const std::array<double, kBlock> w = [] {
    std::array<double, kBlock> a{};
    for (int64_t i = 0; i < kBlock; i++)
      a[i] = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(kBlock - 1));
    return a;
  }();
  return w;
}

}  // namespace

// In-place, unscaled forward radix-2 transform; the size must be a power of two.
void fft(std::vector<std::complex<double>>& a) {
  const size_t n = a.size();
  // Puts the elements in bit-reversed order, with j tracking the reverse of i. For n = 8, 1 swaps
  // with 4 and 3 with 6; the i < j test keeps a pair from being swapped back.
  for (size_t i = 1, j = 0; i < n; i++) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  // Merges neighbouring transforms of len / 2 into ones of len until the whole array is one.
  for (size_t len = 2; len <= n; len <<= 1) {
    const double ang = -2 * std::numbers::pi / static_cast<double>(len);
    const std::complex<double> step(std::cos(ang), std::sin(ang));
    for (size_t i = 0; i < n; i += len) {
      std::complex<double> w(1, 0);
      for (size_t k = 0; k < len / 2; k++) {
        const std::complex<double> u = a[i + k], v = a[i + k + len / 2] * w;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
        w *= step;
      }
    }
  }
}

analysis::MixProfile BandProfile(const PCM& pcm, int64_t first, int64_t end) {
  const int64_t ch = std::max<int64_t>(1, pcm.Channels);
  end = std::min(end, pcm.Frames());
  first = std::max<int64_t>(0, first);
  const double rate = static_cast<double>(pcm.Rate);
  const auto& w = hann();
  std::array<double, analysis::BandCount> energy{};
  std::vector<std::complex<double>> buf(kBlock);
  int64_t frames = 0;
  // Blocks do not overlap, and a tail shorter than kBlock is left out. Only measured frames count
  // towards the duration below.
  for (int64_t b = first; rate > 0 && b + kBlock <= end; b += kBlock) {
    for (int64_t i = 0; i < kBlock; i++) {
      const float* f = pcm.Samples.data() + (b + i) * ch;
      double sum = 0;
      for (int64_t c = 0; c < ch; c++) sum += f[c];
      // Channels are averaged to mono before windowing, so content in opposite phase cancels out.
      buf[i] = {sum / static_cast<double>(ch) * w[i], 0};
    }
    fft(buf);
    // Bin 0 is skipped so a constant offset adds no energy, and the mirrored upper half would only
    // repeat the lower one.
    for (int64_t k = 1; k < kBlock / 2; k++) {
      const double hz = static_cast<double>(k) * rate / kBlock;
      // At 22050 Hz a bin is about 5.38 Hz wide: bin 46 (247.6 Hz) lands in band 0 and bin 47
      // (253.0 Hz) in band 1.
      const int band = hz < 250 ? 0 : hz < 500 ? 1 : hz < 2000 ? 2 : hz < 6000 ? 3 : 4;
      energy[band] += std::norm(buf[k]);
    }
    frames += kBlock;
  }
  // Dividing by time makes regions of different length comparable; the floor avoids dividing by
  // zero when nothing was measured.
  const double seconds = std::max(rate > 0 ? static_cast<double>(frames) / rate : 0.0, 1e-9);
  analysis::MixProfile out;
  double total = 0;
  for (int b = 0; b < analysis::BandCount; b++) {
    // The small addend keeps log10 finite: a silent band reads -120 dB.
    out.Bands[b] = 10 * std::log10(energy[b] / seconds + 1e-12);
    total += energy[b];
  }
  out.Loudness = 10 * std::log10(total / seconds + 1e-12);
  out.Estimated = false;
  return out;
}

base::Result<analysis::MixProfile> MixEstimator::render(const project::Project& p, const project::TimeMap& tm,
                                                        int64_t start, int64_t end) const {
  if (!R) return base::Fail("mix estimate: no renderer");
  auto song = regionSong(p, tm, start, end);
  if (!song) return base::Fail(song.error());
  // Must outlive ReadWAV below, since its destructor removes both files on every return path.
  auto dir = ScratchDir::Make();
  if (!dir) return base::Fail(dir.error());
  std::string bytes;
  auto st = midi::Write(
      [&](std::string_view b) -> base::Status {
        bytes.append(b);
        return {};
      },
      *song);
  if (!st) return base::Fail(st.error());
  const std::string mid = dir->path + "/region.mid", wav = dir->path + "/region.wav";
  if (auto w = writeFile(mid, bytes); !w) return base::Fail(w.error());
  const double length = std::max(0.0, tm.Seconds(end) - tm.Seconds(start));
  Context ctx;
  // The time allowance grows with the length of the music, so long regions get more than the fixed
  // limit.
  ctx.Deadline = std::chrono::steady_clock::now() + RenderLimit +
                 std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(length));
  const int64_t rate = SampleRate > 0 ? SampleRate : kDefaultRate;
  if (auto r = R->Render(ctx, mid, wav, {.SampleRate = rate}); !r) return base::Fail(r.error());
  auto pcm = ReadWAV(wav);
  if (!pcm) return base::Fail(pcm.error());
  // Drops whatever the renderer adds after the region's end, such as a release tail, so it does
  // not count in the average.
  const int64_t frames = std::min(pcm->Frames(), static_cast<int64_t>(length * static_cast<double>(pcm->Rate)));
  if (frames < kMinFrames) return base::Fail("region too short to analyse");
  return BandProfile(*pcm, 0, frames);
}

// The lock is not held while rendering, so other calls are not blocked; two callers missing the
// same key may both render it.
analysis::MixProfile MixEstimator::Mix(const project::Project& p, const project::TimeMap& tm, int64_t start,
                                       int64_t end) const {
  const std::string key = fmt::format("{}:{}", start, end);
  {
    std::lock_guard lock(mu_);
    // A different revision, newer or older, empties the whole cache, which is why the key needs
    // only the range.
    if (!cache_ || cacheRev_ != p.Rev) {
      cache_.emplace();
      cacheRev_ = p.Rev;
    }
    if (auto it = cache_->find(key); it != cache_->end()) return it->second;
  }
  auto measured = render(p, tm, start, end);
  // The fallback is not cached, so a later call tries the render again.
  if (!measured) return analysis::NoteEstimator().Mix(p, tm, start, end);
  std::lock_guard lock(mu_);
  // Another call may have moved the cache to a different revision meanwhile; this result is then
  // returned but not stored.
  if (cache_ && cacheRev_ == p.Rev) (*cache_)[key] = *measured;
  return *measured;
}

}  // namespace marbulon::render
