// Decoded audio and its WAV files. PCM is a plain value: whoever made it
// owns it. The reader takes the common PCM and float layouts and says what
// to supply instead of the rest; the writer always writes one canonical
// 16-bit layout.
#pragma once

#include <array>
#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace marbulon::render {

struct PCM {
  int64_t Rate = 0;
  int64_t Channels = 0;
  // Interleaved frames at full scale ±1.
  std::vector<float> Samples;

  // Channels below 1 count as 1.
  int64_t Frames() const;
  double Seconds() const;
  // Largest magnitude over all channels; 0 for no samples.
  double Peak() const;
  // Cuts the tail or pads with silence to exactly frames.
  void SetLength(int64_t frames);
};

// Reads a RIFF/WAVE stream front to back (an upload is never seekable).
// A data chunk that claims more than the stream holds gives what is there.
base::Result<PCM> DecodeWAV(std::istream& in);
// DecodeWAV over a file; decoder errors get the path as a prefix.
base::Result<PCM> ReadWAV(const std::string& path);
// ReadWAV into pcm, whose sample buffer keeps its storage: a caller reading
// many long files one after the other allocates (and faults in) once.
// Whatever pcm held is replaced; after an error its contents are unspecified.
base::Status ReadWAVInto(const std::string& path, PCM& pcm);

// The canonical 44-byte header for n samples in all; refused when the
// sizes do not fit its 32-bit fields or the layout does not fit its own.
base::Result<std::array<char, 44>> WAVHeader(int64_t rate, int64_t channels, uint64_t n);
// The canonical 16-bit file's bytes. Audio too long for the header's 32-bit
// sizes is refused rather than written with wrapped sizes.
base::Result<std::string> EncodeWAV(const PCM& pcm);
// Creates or truncates the file (0666 before the umask) and writes the
// canonical file. A failed write leaves the partial file; callers that need
// all-or-nothing write EncodeWAV's bytes atomically instead.
base::Status WriteWAV(const std::string& path, const PCM& pcm);

// 20·log10(x); −∞ for x ≤ 0.
double DBFS(double x);

// Windowed-sinc rate conversion. The input comes back untouched (no copy)
// for the same rate or no frames, so pass it by move when it is not needed.
PCM Resample(PCM pcm, int64_t rate);
// Two channels: mono duplicated, channels past the second dropped. A stereo
// input comes back as it is.
PCM ToStereo(PCM pcm);

}  // namespace marbulon::render
