// The mix estimate by listening: the asked range of the song is rendered
// through the offline renderer and its level and band balance measured.
// Answers are kept per project revision; whenever rendering or measuring
// fails the note-based guess answers instead (and is not kept).
#pragma once

#include <chrono>
#include <complex>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/analysis/stats.h"
#include "internal/base/error.h"
#include "internal/project/model.h"
#include "internal/project/timemap.h"
#include "internal/render/render.h"
#include "internal/render/wav.h"

namespace marbulon::render {

class MixEstimator final : public analysis::MixEstimator {
 public:
  explicit MixEstimator(std::shared_ptr<const Renderer> r) : R(std::move(r)) {}

  std::shared_ptr<const Renderer> R;
  int64_t SampleRate = 0;  // 0: 22050
  // A render that takes longer than this plus the range's own length is
  // killed and the note estimate answers: a hung synthesizer must not hold
  // the producer's tool call for ever.
  std::chrono::milliseconds RenderLimit{60000};

  // Never fails.
  analysis::MixProfile Mix(const project::Project& p, const project::TimeMap& tm, int64_t start,
                           int64_t end) const override;
  // The work behind Mix.
  base::Result<analysis::MixProfile> render(const project::Project& p, const project::TimeMap& tm, int64_t start,
                                            int64_t end) const;

 private:
  mutable std::mutex mu_;
  mutable std::optional<std::map<std::string, analysis::MixProfile>> cache_;
  mutable int64_t cacheRev_ = 0;
};

// Level and five-band balance over the frames [first, end), from
// non-overlapping 4096-frame Hann-windowed blocks (a trailing partial block
// is left out). Decibels of unnormalised energy per second: comparable
// between calls, not calibrated; silence gives −120.
analysis::MixProfile BandProfile(const PCM& pcm, int64_t first, int64_t end);

// In-place forward transform; the length must be a power of two.
void fft(std::vector<std::complex<double>>& a);

}  // namespace marbulon::render
