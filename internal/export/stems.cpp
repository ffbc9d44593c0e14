/*
 * Turns a project into stem WAVs and a mixdown. Tracks with notes are first rendered by the
 * synthesizer into a scratch folder, in threads that share a process-wide limit; the mixing runs
 * on the calling thread once they are joined, as it reads their files. The mixer walks the tracks
 * in mix order, adding audio clips, effects, sends and fader: once to measure peaks and collect
 * the master mix, and again to write the stems at the gain found from those peaks. The mixdown
 * uses the master from the first walk.
 */
#include "internal/export/stems.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/dsp/catalog.h"
#include "internal/dsp/host.h"
#include "internal/midi/song.h"
#include "internal/project/ops.h"
#include "internal/project/lookup.h"
#include "internal/project/routing.h"
#include "internal/project/timemap.h"
#include "internal/render/wav.h"
#include "internal/sfont/sfz.h"
#include "internal/tune/cache.h"
#include "internal/tune/tuned.h"

namespace marbulon::exports {

namespace fs = std::filesystem;
using project::Device;
using project::Project;
using project::Track;
using render::PCM;

namespace {

// Rounded half away from zero to whole frames.
int64_t framesOf(double x) { return static_cast<int64_t>(std::llround(x)); }

base::Error cancelled() { return base::Errorf("export: context canceled"); }

// Stores the samples as bare floats in memory order, with no header, for readFloats to take back
// in the same run. fclose is checked too, since buffered data may fail to reach the disk only
// then.
base::Status writeFloats(const std::string& path, const PCM& pcm) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return base::Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  const bool ok = std::fwrite(pcm.Samples.data(), sizeof(float), pcm.Samples.size(), f) == pcm.Samples.size();
  if (std::fclose(f) != 0 || !ok) return base::Fail(fmt::format("write {}: {}", path, std::strerror(errno)));
  return {};
}

// Reads what writeFloats wrote into pcm's buffer, reusing its storage.
base::Status readFloats(const std::string& path, int64_t rate, PCM& pcm) {
  // The file holds neither rate nor channel count: both rest on renderInstruments writing stereo
  // at the export rate.
  pcm.Rate = rate;
  pcm.Channels = 2;
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return base::Fail(fmt::format("read {}: {}", path, ec.message()));
  pcm.Samples.resize(size / sizeof(float));
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return base::Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  const bool ok = std::fread(pcm.Samples.data(), sizeof(float), pcm.Samples.size(), f) == pcm.Samples.size();
  std::fclose(f);
  if (!ok) return base::Fail(fmt::format("read {}: short file", path));
  return {};
}

// One row of the key table: from this time on the effects hear this key.
struct keyRow {
  double seconds = 0;
  int64_t tonic = 0, mode = 0;
  bool operator==(const keyRow&) const = default;
};

// An automation lane matched to the device parameter it drives. lane points into the caller's
// list, so it is good only during chainRun; step marks a parameter that moves in steps, as an
// on/off switch does.
struct autoParam {
  const project::AutomationLane* lane = nullptr;
  std::string dev, param;
  bool step = false;
};

// One strip of the mix: a track or a bus. base names both the scratch files and the stem file, so
// it must differ between stems; notes tells source() that a render is waiting on disk.
struct stem {
  const Track* track = nullptr;
  std::string base;
  bool notes = false;  // has a synthesizer render
  bool bus = false;
};

using Buffer = std::vector<float>;

void addInto(Buffer& into, std::span<const float> from, float gain = 1) {
  if (into.size() < from.size()) into.resize(from.size(), 0);
  for (size_t i = 0; i < from.size(); ++i) into[i] += from[i] * gain;
}

// Routes a finished buffer into a sum. The first buffer into an empty sum
// becomes the sum: adding it to silence would give the same samples, at
// the price of a fresh song-long buffer and a pass over it.
void routeInto(Buffer& into, Buffer&& from) {
  if (into.empty()) {
    into = std::move(from);
    return;
  }
  addInto(into, from);
}

// The largest magnitude; NaN counts as silence. Eight running maxima, so
// that each step does not wait for the one before.
double peakOf(std::span<const float> s) {
  constexpr size_t kLanes = 8;
  // std::max keeps its first argument when the comparison is false, as it is with NaN, so the
  // running maximum has to come first. For 19 samples the lanes cover 16 and the second loop the
  // last 3.
  float lane[kLanes] = {};
  const size_t whole = s.size() / kLanes * kLanes;
  for (size_t i = 0; i < whole; i += kLanes)
    for (size_t j = 0; j < kLanes; ++j) lane[j] = std::max(lane[j], std::fabs(s[i + j]));
  float peak = 0;
  for (size_t i = whole; i < s.size(); ++i) peak = std::max(peak, std::fabs(s[i]));
  for (float l : lane) peak = std::max(peak, l);
  return peak;
}

// Carries the state shared by both walks: the stem list, warnings, decoded assets and one spare
// buffer. The caller fills stems and temp, and host if some chain will run, before the first walk.
class mixer {
 public:
  // Project, time map and options are kept by reference and must outlive the mixer. Key changes
  // are turned into seconds once here, as chainRun compares them with the time of each block.
  mixer(const Project& p, const project::TimeMap& tm, const Options& opts, int64_t frames, const base::Cancel* cancel)
      : p_(p), tm_(tm), opts_(opts), rate_(opts.SampleRate), frames_(frames), cancel_(cancel) {
    for (const auto& k : p.Keys) {
      const auto [tonic, mode] = dsp::host::SongKeyAt(p, k.Tick);
      keys_.push_back({tm.Seconds(k.Tick), tonic, mode});
    }
    const auto tempos = project::Items(p.TempoMap);
    bpm_ = tempos.empty() ? 120 : tempos[0].BPM;
  }

  std::vector<stem> stems;
  std::vector<std::string> warnings;
  std::string temp;
  // Not owned. It may stay null when no effects run, because chainRun returns on an empty device
  // list before touching it.
  dsp::host::Host* host = nullptr;

  double secondsOf(int64_t tick) const { return tm_.Seconds(tick); }

  // Devices from `devices` run over the samples, with the lanes' automation
  // of their parameters and the key changes of the song.
  base::Status chainRun(const std::vector<Device>& devices, const std::vector<project::AutomationLane>& lanes,
                        std::span<float> samples, const std::string& label) {
    if (devices.empty()) return {};
    if (cancel_ && cancel_->Fired()) return base::Fail(cancelled());
    auto [chain, problem] = host->NewChain(devices, rate_);
    struct closer {
      dsp::host::Chain& c;
      ~closer() { c.Close(); }
    } close{chain};
    // A problem with the chain is a warning, and the audio still runs through it. Both walks and
    // each part of a split chain come here with the same label, so it is reported once.
    if (problem && !warned_.contains(label)) {
      warnings.push_back(label + ": " + problem->message());
      warned_.insert(label);
    }
    std::vector<autoParam> autos;
    for (const auto& l : lanes) {
      auto dt = project::DeviceTarget(l);
      // The list is the whole track's automation, so lanes for volume, pan and sends turn up too:
      // a lane with no device target is passed over, like one switched off or empty.
      if (!dt || l.Off || project::Items(l.Points).empty()) continue;
      autos.push_back({&l, dt->Device, dt->Param, dt->Param == "on" || chain.Stepped(dt->Device, dt->Param)});
    }
    if (autos.empty() && keys_.size() <= 1) return chain.Process(samples);
    constexpr size_t kBlock = 256;
    const size_t frames = samples.size() / 2;
    std::optional<size_t> row;
    auto secs = [this](int64_t t) { return secondsOf(t); };
    for (size_t at = 0; at < frames; at += kBlock) {
      if (cancel_ && cancel_->Fired()) return base::Fail(cancelled());
      // Parameters are set from the time of the block's first frame and held for 256 frames, about
      // 5.8 ms at 44100 Hz.
      const double t = static_cast<double>(at) / static_cast<double>(rate_);
      for (const auto& a : autos)
        chain.Set(a.dev, a.param, project::ValueAt(project::Items(a.lane->Points), secs, a.step, t));
      if (keys_.size() > 1) {
        // Finds the last key that has begun by t. This needs keys_ in time order; before the first
        // key, row 0 serves.
        size_t r = 0;
        for (size_t i = 0; i < keys_.size(); ++i)
          if (keys_[i].seconds <= t) r = i;
        // row starts empty, so the first block sets the key even if an earlier chain left the host
        // on the song's last one.
        if (!row || *row != r) {
          host->SetSong(bpm_, keys_[r].tonic, keys_[r].mode);
          row = r;
        }
      }
      const size_t n = std::min(kBlock, frames - at);
      if (auto st = chain.Process(samples.subspan(at * 2, n * 2)); !st) return st;
    }
    return {};
  }

  // One walk over the mix: every stem's buffer goes to `action` after its
  // fader, told whether the buffer goes on into a sum afterwards; the master
  // mix comes back (none when nothing reached it, or when `withMaster` is
  // off and nothing is summed for it).
  using Action = std::function<base::Status(size_t, Buffer&, bool routed)>;
  // order has to list a bus after the tracks that feed it by output or send: the bus takes its sum
  // out of busIn when its turn comes, and anything added later would be lost.
  base::Result<std::optional<Buffer>> walk(const std::vector<const Track*>& order, const Action& action,
                                           bool withMaster = true) {
    std::map<std::string, Buffer, std::less<>> busIn;
    std::optional<Buffer> master;
    const size_t len = static_cast<size_t>(frames_) * 2;
    for (const Track* t : order) {
      auto idx = indexOf(*t);
      if (!idx) continue;
      if (cancel_ && cancel_->Fired()) return base::Fail(cancelled());
      Buffer buf;
      if (stems[*idx].bus) {
        auto it = busIn.find(t->ID);
        if (it != busIn.end()) buf = std::move(it->second);
        buf.resize(len, 0);
      } else {
        auto src = source(stems[*idx]);
        if (!src) return base::Fail(src.error());
        buf = std::move(*src);
      }
      // An inaudible track is still processed and handed to action, so its stem can be measured
      // and written; it just feeds no send, bus or master.
      const bool audible = project::Audible(p_, *t);
      const auto chainLen = static_cast<int64_t>(t->Chain.size());
      std::vector<int64_t> taps;
      // As used below, 0 taps before the first effect, -1 after the fader, and n after the first n
      // effects.
      for (const auto& s : t->Sends) taps.push_back(project::TapIndex(s, t->Chain));
      auto sendAt = [&](int64_t pos) {
        if (!audible) return;
        for (size_t i = 0; i < t->Sends.size(); ++i) {
          const auto& s = t->Sends[i];
          if (taps[i] != pos || s.Off) continue;
          Buffer& to = busIn[s.To];
          if (to.size() < buf.size()) to.resize(buf.size(), 0);
          // A usable lane replaces the send's fixed level. Both are in dB: -6 gives a factor of
          // about 0.5.
          const auto* lane = project::LaneFor(*t, "send:" + s.ID);
          if (lane && !lane->Off && !project::Items(lane->Points).empty()) {
            constexpr size_t kBlock = 256;
            const size_t frames = buf.size() / 2;
            auto secs = [this](int64_t tick) { return secondsOf(tick); };
            for (size_t at = 0; at < frames; at += kBlock) {
              const double db = project::ValueAt(project::Items(lane->Points), secs, false,
                                                 static_cast<double>(at) / static_cast<double>(rate_));
              const auto g = static_cast<float>(std::pow(10.0, db / 20));
              const size_t end = std::min(frames, at + kBlock) * 2;
              for (size_t k = at * 2; k < end; ++k) to[k] += buf[k] * g;
            }
          } else {
            addInto(to, buf, static_cast<float>(std::pow(10.0, s.GainDB / 20)));
          }
        }
      };
      sendAt(0);
      // The chain is cut wherever a send taps between two effects. Three effects with taps at 1, 1
      // and -1 give the cuts 1 and 3: effect 1 runs, the sends at 1 go out, then effects 2 and 3
      // run.
      std::set<int64_t> splits;
      for (int64_t tap : taps)
        if (tap >= 1 && tap <= chainLen - 1) splits.insert(tap);
      splits.insert(chainLen);
      int64_t prev = 0;
      const std::string label = "track " + base::Quote(t->Name) + " effects";
      for (int64_t at : splits) {
        std::vector<Device> part(t->Chain.begin() + prev, t->Chain.begin() + at);
        if (auto st = chainRun(part, t->Automation, buf, label); !st) return base::Fail(st.error());
        // With no effects the one cut is 0, and sends at 0 have already gone out above.
        if (chainLen > 0) sendAt(at);
        prev = at;
      }
      applyMix(buf, *t, rate_, [this](int64_t tick) { return secondsOf(tick); });
      sendAt(-1);
      const bool toMaster = audible && t->Output.empty() && withMaster;
      const bool toBus = audible && !t->Output.empty() && t->Output != "none";
      // Has to come before the routing, which may move the samples away. The flag tells action
      // whether it must leave them as they are.
      if (auto st = action(*idx, buf, toMaster || toBus); !st) return base::Fail(st.error());
      if (toMaster) {
        if (!master) master.emplace();
        routeInto(*master, std::move(buf));
      } else if (toBus) {
        routeInto(busIn[t->Output], std::move(buf));
      }
      // If routing moved the buffer out, there is no storage left to keep; if it was added to a
      // sum, or not routed, its storage serves the next track.
      recycle(std::move(buf));
    }
    return master;
  }

 private:
  std::optional<size_t> indexOf(const Track& t) const {
    // Matches by address, so the tracks in the walk's order must be the very objects the stems
    // point to.
    for (size_t i = 0; i < stems.size(); ++i)
      if (stems[i].track == &t) return i;
    return std::nullopt;
  }

  base::Result<PCM> assetAudio(const project::Clip& c) {
    // Each asset is decoded and resampled once and kept for the second walk; the caller gets a
    // copy.
    if (auto it = assets_.find(c.AudioRef); it != assets_.end()) return it->second;
    auto a = p_.Assets.find(c.AudioRef);
    if (a == p_.Assets.end() || opts_.AssetsDir.empty())
      return base::Fail(fmt::format("audio asset {} is not available", base::Quote(c.AudioRef)));
    auto name = project::AssetFileName(a->second.Path);
    if (!name) return base::Fail(name.error());
    auto pcm = render::ReadWAV((fs::path(opts_.AssetsDir) / *name).string());
    if (!pcm) return base::Fail(pcm.error());
    PCM ready = render::Resample(render::ToStereo(std::move(*pcm)), rate_);
    return assets_.emplace(c.AudioRef, std::move(ready)).first->second;
  }

  // A song-long buffer whose stem is done, kept for the next one: the walk
  // then allocates (and the system zeroes) one buffer rather than one per
  // track and pass.
  void recycle(Buffer&& b) {
    if (b.capacity() > spare_.capacity()) spare_ = std::move(b);
  }

  // Gives a track's sound before effects: its synthesizer render, or silence if it has none, with
  // the audio clips added on top.
  base::Result<Buffer> source(const stem& s) {
    const Track& t = *s.track;
    PCM src{rate_, 2, std::exchange(spare_, {})};
    src.Samples.clear();
    if (s.notes) {
      const std::string f32 = temp + "/" + s.base + ".f32";
      // The .f32 file exists only when renderInstruments had to sum several fonts; otherwise the
      // synthesizer's WAV is the render.
      auto read =
          fs::exists(f32) ? readFloats(f32, rate_, src) : render::ReadWAVInto(temp + "/" + s.base + ".wav", src);
      if (!read) return base::Fail(read.error());
      src = render::Resample(render::ToStereo(std::move(src)), rate_);
    }
    // Fixes the length at frames_, which the clip loop below relies on when it writes into out.
    src.SetLength(frames_);
    Buffer out = std::move(src.Samples);
    for (const auto& c : t.Clips) {
      if (c.AudioRef.empty() || c.Pending) continue;
      auto plain = assetAudio(c);
      if (!plain) return base::Fail(plain.error());
      PCM tuned;
      const PCM* audio = &*plain;
      if (tune::TuneEdited(c.Tune)) {
        tune::Cache cache(opts_.AssetsDir);
        auto pcm = cache.PCM(p_, c);
        if (!pcm) return base::Fail(pcm.error());
        tuned = render::Resample(render::ToStereo(std::move(*pcm)), rate_);
        audio = &tuned;
      }
      const double r = static_cast<double>(rate_);
      const int64_t start = framesOf(secondsOf(c.Start) * r);
      const int64_t offset = std::max<int64_t>(0, framesOf(c.AudioOffset * r));
      // Taken as the difference of two times, so a tempo change inside the clip is counted.
      const int64_t length = framesOf((secondsOf(c.Start + c.Len) - secondsOf(c.Start)) * r);
      // The shortest of what the audio has left, the clip's length and the room up to the song's
      // end. Audio of 30000 frames at offset 11025 has 18975 left, so a clip of 22050 frames plays
      // 18975.
      const int64_t n = std::min({audio->Frames() - offset, length, frames_ - start});
      if (n <= 0) continue;
      Buffer seg(audio->Samples.begin() + offset * 2, audio->Samples.begin() + (offset + n) * 2);
      if (c.Pitch != 0) {
        // Both parts take the sign of the pitch: -1.25 becomes -1 semitone and -25 cents.
        const double semis = std::trunc(c.Pitch);
        Device d{.ID = "clip-pitch",
                 .Kind = "pitchshift",
                 .Enabled = true,
                 .Params = {{"semitones", semis}, {"cents", std::round(100 * (c.Pitch - semis))}}};
        if (auto st = chainRun({d}, {}, seg, "clip pitch"); !st) return base::Fail(st.error());
      }
      const auto g = static_cast<float>(std::pow(10.0, c.GainDB / 20));
      for (size_t i = 0; i < seg.size(); ++i) out[static_cast<size_t>(start) * 2 + i] += seg[i] * g;
    }
    return out;
  }

  const Project& p_;
  const project::TimeMap& tm_;
  const Options& opts_;
  int64_t rate_;
  int64_t frames_;
  const base::Cancel* cancel_;
  std::vector<keyRow> keys_;
  double bpm_ = 120;
  std::set<std::string> warned_;
  std::map<std::string, PCM, std::less<>> assets_;
  Buffer spare_;
};

// A counting semaphore that a render task waits on without spinning.
class slots {
 public:
  explicit slots(int n) : free_(n) {}
  void take() {
    std::unique_lock lk(mu_);
    // The condition is checked again after each wake-up, so a spurious one takes no slot.
    cv_.wait(lk, [&] { return free_ > 0; });
    --free_;
  }
  void give() {
    {
      std::lock_guard lk(mu_);
      ++free_;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int free_;
};

// Runs the stages in the order they depend on: instrument renders, peak walk, gains, report, stem
// files, mixdown. opts.SampleRate is used as it stands, so a 0 meaning the default must be
// replaced before this call.
base::Result<stemResult> renderStemsChecked(const base::Cancel* cancel, const Project& p, const std::string& dir,
                                            const std::vector<trackFile>& files, int64_t endTick, double seconds,
                                            const Options& opts, const render::Renderer& renderer,
                                            const std::function<void(const std::string& rel)>& written) {
  stemResult out;
  const int64_t rate = opts.SampleRate;
  const int64_t frames = framesOf(seconds * static_cast<double>(rate));
  // Every stem has this length: one too long for a WAV file fails before
  // any render starts rather than after the work is done.
  if (auto h = render::WAVHeader(rate, 2, static_cast<uint64_t>(frames) * 2); !h)
    return base::Fail(fmt::format("export: the song is too long for WAV stems ({} at {} Hz passes the 4 GiB limit "
                                  "of a WAV file)",
                                  base::FormatFixed(seconds, 1) + " s", rate));
  auto tmr = project::TimeMapOf(p);
  if (!tmr) return base::Fail(base::Wrap("export", tmr.error()));

  // Removed with everything in it on every path.
  scratchDir temp;
  if (auto st = temp.make("marbulon-render-"); !st) return base::Fail(st.error());
  std::error_code ec;
  fs::create_directories(fs::path(dir) / "stems", ec);
  if (ec) return base::Fail(fmt::format("mkdir {}: {}", (fs::path(dir) / "stems").string(), ec.message()));

  mixer mx(p, *tmr, opts, frames, cancel);
  mx.temp = temp.path;
  for (const auto& f : files) {
    stem s{f.track, f.base, f.notes > 0, false};
    // A plugin track stays in the list with notes off, so no render is started and its stem holds
    // just its audio clips, or silence.
    if (s.notes && !f.track->Instrument.Plugin.ID.empty()) {
      mx.warnings.push_back(fmt::format("{} plays {} (a plugin): it plays in the desktop app but isn't in the stems yet",
                                        f.track->Name, f.track->Instrument.Plugin.Name));
      s.notes = false;
    }
    mx.stems.push_back(s);
  }
  for (size_t i = 0; i < p.Tracks.size(); ++i)
    if (project::IsBus(p.Tracks[i]))
      mx.stems.push_back({&p.Tracks[i], fmt::format("{:02d}-{}", i + 1, Slug(p.Tracks[i].Name)), false, true});

  auto clock = std::chrono::steady_clock::now();
  auto phase = [&](std::string_view name) {
    const auto now = std::chrono::steady_clock::now();
    if (opts.Phase) opts.Phase(name, std::chrono::duration<double>(now - clock).count());
    clock = now;
  };

  // Instrument renders, in parallel.
  renderSettings rs;
  rs.temp = temp.path;
  // Stems carry the feel whatever opts.BakeFeel says, as the README states.
  rs.midi.BakeFeel = true;
  // Muted tracks get a stem too, so their notes must be rendered.
  rs.midi.IncludeMuted = true;
  rs.midi.EndTick = endTick;
  rs.render.SampleRate = rate;
  rs.render.Reverb = opts.Reverb;
  rs.renderer = &renderer;
  rs.cancel = cancel;
  {
    // One slot per stem: each thread writes its own, and the slots are read after the join, so no
    // lock is needed.
    std::vector<std::optional<base::Error>> errs(mx.stems.size());
    std::mutex phaseMu;
    // Shared by every export of the process, so exports of several
    // workspaces together still run no more renders than that.
    static slots sem(rendersAtOnce(processorsAvailable()));
    std::vector<std::thread> tasks;
    for (size_t i = 0; i < mx.stems.size(); ++i) {
      if (!mx.stems[i].notes) continue;
      tasks.emplace_back([&, i] {
        sem.take();
        // Looked at after the wait, so tasks still queued when the export is cancelled end without
        // rendering.
        if (cancel && cancel->Fired()) {
          errs[i] = cancelled();
        } else {
          const auto t0 = std::chrono::steady_clock::now();
          auto st = renderInstruments(p, *mx.stems[i].track, mx.stems[i].base, opts.SoundFonts, rs);
          if (!st) errs[i] = st.error();
          if (opts.Phase) {
            // Keeps the render threads from calling opts.Phase at the same time.
            std::lock_guard lk(phaseMu);
            opts.Phase("render " + mx.stems[i].base,
                       std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
          }
        }
        sem.give();
      });
    }
    for (auto& t : tasks) t.join();
    std::string joined;
    std::vector<base::Error> inner;
    for (const auto& e : errs) {
      if (!e) continue;
      joined += (joined.empty() ? "" : "\n") + e->message();
      inner.push_back(*e);
    }
    if (!inner.empty()) return base::Fail(base::Error::Wrap("export: render stems: " + joined, inner));
  }

  phase("renders");

  // The effect host, only when some chain will run.
  bool chains = !p.MasterChain.empty();
  for (const auto& s : mx.stems) {
    if (!s.track->Chain.empty()) chains = true;
    if (s.bus) continue;
    // A pitched clip runs through an effect too, so the host is needed even if no track has a
    // chain.
    for (const auto& c : s.track->Clips)
      if (!c.AudioRef.empty() && c.Pitch != 0) chains = true;
  }
  std::unique_ptr<dsp::host::Host> host;
  if (chains) {
    auto h = dsp::host::Host::NewHost(dsp::host::Context());
    if (!h) return base::Fail(h.error());
    host = std::move(*h);
    const auto [tonic, mode] = dsp::host::SongKeyAt(p, 0);
    const auto tempos = project::Items(p.TempoMap);
    // For a song with at most one key, this is where the key gets set for good: chainRun sets it
    // just when there are several.
    host->SetSong(tempos.empty() ? 120 : tempos[0].BPM, tonic, mode);
    mx.host = host.get();
  }

  auto order = project::MixOrder(p);
  if (!order) return base::Fail(base::Wrap("export", order.error()));

  // Pass 1: peaks.
  std::vector<double> peaks(mx.stems.size(), 0);
  double maxStem = 0;
  // The stems share one gain, which depends on the loudest of them, so none can be written until
  // this walk has seen them all.
  auto mix = mx.walk(*order, [&](size_t i, Buffer& b, bool) {
    peaks[i] = peakOf(b);
    maxStem = std::max(maxStem, peaks[i]);
    return base::Status{};
  });
  if (!mix) return base::Fail(mix.error());

  // Gain staging.
  phase("pass1");
  // g scales the stems, h the output of the master chain.
  double g = 1, h = 1;
  if (!p.MasterChain.empty()) {
    // Stems are only turned down here: a peak of 1.2 with the target at -1 dBFS, about 0.891,
    // gives 0.743, or -2.6 dB.
    g = stemGainBeforeMaster(maxStem);
    if (g != 1)
      mx.warnings.push_back(fmt::format("stems peaked above -1 dBFS and were scaled by {} dB",
                                        base::FormatFixed(render::DBFS(g), 1)));
    if (*mix) {
      // Scaled before the chain, so that the chain hears the stems at the level they will be
      // written with.
      for (float& v : **mix) v *= static_cast<float>(g);
      if (auto st = mx.chainRun(p.MasterChain, p.MasterAutomation, **mix, "master effects"); !st)
        return base::Fail(st.error());
      const double n = peakOf(**mix);
      if (n > kPeakTarget) {
        mx.warnings.push_back(fmt::format("the master output peaked at {} dBFS and was scaled to -1 dBFS (add a "
                                          "limiter to the master chain to control this)",
                                          base::FormatFixed(render::DBFS(n), 1)));
        h = kPeakTarget / n;
      }
    }
  } else {
    // One gain for stems and mix keeps the mixdown equal to the sum of the audible stems. An
    // absent mix counts as silent.
    g = commonGain(maxStem, *mix ? peakOf(**mix) : 0);
  }

  // The report.
  for (size_t i = 0; i < mx.stems.size(); ++i) {
    const Track& t = *mx.stems[i].track;
    const double level = peaks[i] * g;
    std::string line = fmt::format("  stems/{}.wav  peak {} dBFS", mx.stems[i].base,
                                   level > 0 ? base::FormatFixed(render::DBFS(level), 1) : std::string("-Inf"));
    if (!t.Chain.empty()) line += fmt::format(" (with {} effect{})", t.Chain.size(), t.Chain.size() > 1 ? "s" : "");
    std::string routing;
    if (project::Audible(p, t)) {
      if (t.Output == "none")
        routing = " (not routed to the master: heard only through its sends)";
      else if (auto [to, _] = project::FindTrack(p, t.Output); !t.Output.empty() && to)
        routing = " (into bus " + base::Quote(to->Name) + ")";
    } else {
      routing = " (muted: not in mixdown)";
    }
    if (mx.stems[i].bus) routing = " (bus)" + routing;
    out.report.push_back(line + routing);
  }

  // Pass 2: the stem files.
  if (opts.Stems) {
    // Keeps a failed write until the walk is over; from then on action does nothing.
    std::optional<base::Error> writeErr;
    // A stem that still feeds a bus is scaled as a copy (one buffer for all
    // of them), as routing goes on from the mixer's level; the others are
    // done with and scaled where they are. The master mix came from pass 1.
    PCM scaled{rate, 2, {}};
    const auto gf = static_cast<float>(g);
    auto walked = mx.walk(
        *order,
        [&](size_t i, Buffer& b, bool routed) {
          if (writeErr || (mx.stems[i].bus && peaks[i] == 0)) return base::Status{};
          if (routed) {
            scaled.Samples.resize(b.size());
            std::transform(b.begin(), b.end(), scaled.Samples.begin(), [gf](float v) { return v * gf; });
          } else {
            for (float& v : b) v *= gf;
            std::swap(scaled.Samples, b);
          }
          const std::string rel = "stems/" + mx.stems[i].base + ".wav";
          if (auto st = render::WriteWAV((fs::path(dir) / rel).string(), scaled); !st)
            writeErr = st.error();
          else
            out.files.push_back(rel);
          if (!writeErr && written) written(rel);
          // Gives the buffer back so the walk can recycle it.
          if (!routed) std::swap(scaled.Samples, b);
          return base::Status{};
        },
        false);
    if (!walked) return base::Fail(walked.error());
    if (writeErr) return base::Fail(*writeErr);
    // The walk yields the files in mix order; sorting puts them by name. The mixdown is added
    // later and so comes last.
    std::sort(out.files.begin(), out.files.end());
  }

  if (opts.Mixdown && *mix) {
    // With a master chain, g went in before the chain, so only h is left to apply.
    const float k = static_cast<float>(p.MasterChain.empty() ? g : h);
    for (float& v : **mix) v *= k;
    if (auto st = render::WriteWAV((fs::path(dir) / "stems/mixdown.wav").string(), PCM{rate, 2, std::move(**mix)});
        !st)
      return base::Fail(st.error());
    out.files.push_back("stems/mixdown.wav");
    if (written) written("stems/mixdown.wav");
  }
  phase("pass2");
  out.warnings = std::move(mx.warnings);
  out.gain = g;
  return out;
}

}  // namespace

// An empty key stands for the renderer's own font. A library that isn't found still gives its
// name, which lets renderInstruments fail with it rather than play another sound.
std::string fontKey(const project::InstrumentRef& in, const SoundFontLookup& fonts) {
  const auto patch = project::SoundFont(in);
  if (!patch.OK || patch.Library == "gm") return "";
  if (fonts) {
    auto [path, found] = fonts(patch.Library);
    // An SFZ instrument plays through the renderer's own font: the
    // synthesizer reads SoundFonts only.
    if (found && sfont::IsSFZ(path)) return "";
  }
  return patch.Library;
}

// Renders one track, with one synthesizer run for each font its instruments need. A single run
// writes base.wav directly; several go to numbered files and are summed into base.f32, which
// source() prefers. Stems call this in parallel with one scratch folder, so base must be unique.
base::Status renderInstruments(const Project& p, const Track& t, const std::string& base,
                               const SoundFontLookup& fonts, const renderSettings& s) {
  std::vector<std::string> keys;
  for (const auto& in : project::Instruments(t)) {
    if (in.Off) continue;
    std::string k = fontKey(in, fonts);
    if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(std::move(k));
  }
  // If no instrument is on, one run with the renderer's font still takes place, because source()
  // expects a file.
  if (keys.empty() || (keys.size() == 1 && keys[0].empty())) keys = {""};

  std::optional<PCM> sum;
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::string& key = keys[i];
    render::Options ro = s.render;
    if (!key.empty()) {
      std::pair<std::string, bool> found{"", false};
      if (fonts) found = fonts(key);
      if (!found.second)
        return base::Fail(fmt::format("track {} uses instrument library {}, which isn't installed", base::Quote(t.Name),
                                      base::Quote(key)));
      ro.SoundFont = found.first;
    }
    midi::ExportOptions mo = s.midi;
    // Lets through just the instruments that play from this run's font; the others get their own
    // run.
    mo.Layer = [key, &fonts](const project::InstrumentRef& in) { return fontKey(in, fonts) == key; };
    auto song = midi::TrackFromProject(p, t.ID, mo);
    if (!song) return base::Fail(song.error());
    auto bytes = midi::Bytes(*song);
    if (!bytes) return base::Fail(bytes.error());
    const std::string mid = fmt::format("{}/{}~{}.mid", s.temp, base, i);
    {
      FILE* f = std::fopen(mid.c_str(), "wb");
      if (!f) return base::Fail(fmt::format("open {}: {}", mid, std::strerror(errno)));
      const bool ok = std::fwrite(bytes->data(), 1, bytes->size(), f) == bytes->size();
      if (std::fclose(f) != 0 || !ok) return base::Fail(fmt::format("write {}: {}", mid, std::strerror(errno)));
    }
    const std::string wav =
        keys.size() == 1 ? fmt::format("{}/{}.wav", s.temp, base) : fmt::format("{}/{}~{}.wav", s.temp, base, i);
    if (auto st = s.renderer->Render(render::Context{.Cancel = s.cancel}, mid, wav, ro); !st) return st;
    if (keys.size() == 1) break;
    auto got = render::ReadWAV(wav);
    if (!got) return base::Fail(got.error());
    // Summed in floats: clipping here, before the common gain turns the
    // sum down, would distort a loud layered part for good.
    if (!sum) {
      sum = std::move(*got);
    } else {
      // Samples are added by position, so the runs must agree in rate and channels; the longest
      // one sets the length.
      if (got->Samples.size() > sum->Samples.size()) sum->Samples.resize(got->Samples.size(), 0);
      for (size_t k = 0; k < got->Samples.size(); ++k) sum->Samples[k] += got->Samples[k];
    }
  }
  if (sum) {
    // Stereo at the export rate is what readFloats takes for granted.
    PCM stereo = render::ToStereo(std::move(*sum));
    return writeFloats(fmt::format("{}/{}.f32", s.temp, base), render::Resample(std::move(stereo), s.render.SampleRate));
  }
  return {};
}

// Equal-power panning, scaled so the centre is unity: pan 0 gives cos(pi/4) * sqrt(2) = 1 on both
// sides, and pan 1 gives 0 on the left and about 1.41 on the right. Volume multiplies both and is
// not clamped.
std::pair<double, double> mixGains(double volume, double pan) {
  const double p = std::clamp(pan, -1.0, 1.0);
  const double theta = M_PI * (p + 1) / 4;
  return {std::cos(theta) * volume * std::sqrt(2.0), std::sin(theta) * volume * std::sqrt(2.0)};
}

// Applies fader and pan in place to interleaved stereo. A usable lane replaces the fixed value
// rather than adding to it, and volume and pan are chosen separately.
void applyMix(std::span<float> samples, const Track& t, int64_t rate,
              const std::function<double(int64_t)>& secondsOf) {
  auto usable = [&](std::string_view target) -> const project::AutomationLane* {
    const auto* l = project::LaneFor(t, target);
    return l && !l->Off && !project::Items(l->Points).empty() ? l : nullptr;
  };
  const auto* vol = usable("volume");
  const auto* pan = usable("pan");
  const size_t frames = samples.size() / 2;
  auto apply = [&](size_t from, size_t to, double v, double p) {
    const auto [l, r] = mixGains(v, p);
    const auto lf = static_cast<float>(l), rf = static_cast<float>(r);
    for (size_t i = from; i < to; ++i) {
      samples[2 * i] *= lf;
      samples[2 * i + 1] *= rf;
    }
  };
  if (!vol && !pan) return apply(0, frames, t.Mix.Volume, t.Mix.Pan);
  // Gains hold for 32 frames, about 0.7 ms at 44100 Hz, to keep the steps of a fade small.
  constexpr size_t kBlock = 32;
  for (size_t at = 0; at < frames; at += kBlock) {
    const double s = static_cast<double>(at) / static_cast<double>(rate);
    const double v = vol ? project::ValueAt(project::Items(vol->Points), secondsOf, false, s) : t.Mix.Volume;
    const double p = pan ? project::ValueAt(project::Items(pan->Points), secondsOf, false, s) : t.Mix.Pan;
    apply(at, std::min(frames, at + kBlock), v, p);
  }
}

// Brings the louder of the two peaks to kPeakTarget, with the gain capped at kMaxBoost. With the
// target at about 0.891, peaks of 0.5 and 1.782 give 0.5; silence gives 1, which avoids a division
// by zero.
double commonGain(double maxStemPeak, double mixPeak) {
  const double peak = std::max(maxStemPeak, mixPeak);
  return peak > 0 ? std::min(kPeakTarget / peak, kMaxBoost) : 1;
}

double stemGainBeforeMaster(double maxStemPeak) { return maxStemPeak > kPeakTarget ? kPeakTarget / maxStemPeak : 1; }

// Half the processors, but at least one: 8 give 4, and 1 gives 1.
int rendersAtOnce(int processors) { return std::max(1, processors / 2); }

int processorsAvailable() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask counts just the processors this process may run on, which can be fewer than
  // are online.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

base::Result<stemResult> renderStems(const base::Cancel* cancel, const Project& p, const std::string& dir,
                                     const std::vector<trackFile>& files, int64_t endTick, double seconds,
                                     const Options& opts, const render::Renderer& renderer,
                                     const std::function<void(const std::string& rel)>& written) {
  // Buffers are sized from the song's length: running out of memory for a
  // very long song is an error of this export, not the end of the server.
  try {
    return renderStemsChecked(cancel, p, dir, files, endTick, seconds, opts, renderer, written);
  } catch (const std::bad_alloc&) {
    return base::Fail("export: render stems: out of memory");
  }
}

}  // namespace marbulon::exports
