// libFuzzer target for the WAV reader: any input either fails or gives audio
// of a supported layout with whole frames; what the writer makes of it
// reads back with the same layout and the same samples to within two 16-bit steps.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "internal/render/wav.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  auto pcm = marbulon::render::DecodeWAV(in);
  if (!pcm) return 0;
  if (pcm->Rate < 8000 || pcm->Rate > 384000 || pcm->Channels < 1 || pcm->Channels > 8) abort();
  if (pcm->Samples.size() % static_cast<size_t>(pcm->Channels) != 0) abort();
  auto bytes = marbulon::render::EncodeWAV(*pcm);
  if (!bytes) abort();
  std::istringstream again(*bytes);
  auto back = marbulon::render::DecodeWAV(again);
  if (!back || back->Rate != pcm->Rate || back->Channels != pcm->Channels ||
      back->Samples.size() != pcm->Samples.size())
    abort();
  for (size_t i = 0; i < pcm->Samples.size(); i++) {
    const float x = pcm->Samples[i];
    const double want = std::isnan(x) ? 0.0 : std::fmax(-1.0, std::fmin(1.0, static_cast<double>(x)));
    // Written at 32767 steps, read at 32768: within two steps.
    if (std::fabs(back->Samples[i] - want) > 2.0 / 32767) abort();
  }
  return 0;
}
