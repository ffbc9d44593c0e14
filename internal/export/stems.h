// Stems and mixdown: instrument parts rendered by the external synthesizer
// (in parallel, one child process per render), audio clips placed from the
// recordings, every track through its chain, fader, sends and routing, then
// one common gain for all stems so their balance matches the mixer.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/process.h"
#include "internal/export/export.h"
#include "internal/midi/convert.h"
#include "internal/project/model.h"
#include "internal/render/render.h"

namespace marbulon::exports {

struct stemResult {
  std::vector<std::string> report;    // one line per stem, for the README
  std::vector<std::string> files;     // "stems/..." written, sorted, then the mixdown
  std::vector<std::string> warnings;  // in the order they arose
  double gain = 1;                    // the common gain of every stem
};

// written, when set, is told each file's relative name once it is complete.
base::Result<stemResult> renderStems(const base::Cancel* cancel, const project::Project& p, const std::string& dir,
                                     const std::vector<trackFile>& files, int64_t endTick, double seconds,
                                     const Options& opts, const render::Renderer& renderer,
                                     const std::function<void(const std::string& rel)>& written = {});

struct renderSettings {
  std::string temp;  // the temporary folder
  midi::ExportOptions midi;
  render::Options render;
  const render::Renderer* renderer = nullptr;
  const base::Cancel* cancel = nullptr;
};

// Renders one track's instruments into temp/<base>.wav, or, when its
// instruments use several SoundFonts, sums one render per font at full
// precision into temp/<base>.f32 (raw interleaved floats).
base::Status renderInstruments(const project::Project& p, const project::Track& t, const std::string& base,
                               const SoundFontLookup& fonts, const renderSettings& s);

// The font key of an instrument: the library id of its SoundFont patch, or
// empty for the renderer's own General MIDI font.
std::string fontKey(const project::InstrumentRef& in, const SoundFontLookup& fonts);

// Volume and pan (with their automation) applied to interleaved stereo.
void applyMix(std::span<float> samples, const project::Track& t, int64_t rate,
              const std::function<double(int64_t)>& secondsOf);
// Equal-power pan scaled so that the centre gives the volume on both sides.
std::pair<double, double> mixGains(double volume, double pan);

// The peak stems and the mix aim for, about -1 dBFS, and the most a quiet
// song is boosted.
inline constexpr double kPeakTarget = 0.891;
inline constexpr double kMaxBoost = 8;
// The common gain without a master chain: loudest of stems and mix to the
// target, boosting by kMaxBoost at most; 1 for silence.
double commonGain(double maxStemPeak, double mixPeak);
// With a master chain stems are only turned down.
double stemGainBeforeMaster(double maxStemPeak);

// Renders at once: half the processors this process may run on, at least 1.
int rendersAtOnce(int processors);
int processorsAvailable();

}  // namespace marbulon::exports
