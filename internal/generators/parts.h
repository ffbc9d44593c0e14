// The four part generators. Each resolves its parameters, then makes one
// variant per seed through variantLoop, drawing from its own tagged stream
// in the order its code fixes: changing that order changes every stored part.
#pragma once

#include "internal/generators/generator.h"

namespace marbulon::generators {

// "drums/pattern": a groove from a bank of step patterns, with accents,
// ghost notes, crashes and fills, on General MIDI percussion keys.
class Drums final : public Generator {
 public:
  base::Result<std::vector<project::Variant>> Generate(std::stop_token cancel, const GenContext& ctx,
                                                       const RawParams& raw, int64_t seed,
                                                       int64_t count) const override;
  std::string Name() const override { return "drums/pattern"; }
  ParamSchema Schema() const override;
};

// "bass/line": a line on the chord roots from step grids or the kick drum,
// with approach notes and octave pops.
class Bass final : public Generator {
 public:
  base::Result<std::vector<project::Variant>> Generate(std::stop_token cancel, const GenContext& ctx,
                                                       const RawParams& raw, int64_t seed,
                                                       int64_t count) const override;
  std::string Name() const override { return "bass/line"; }
  ParamSchema Schema() const override;
};

// "guitar/rhythm": open, barre or power-chord shapes strummed on a grid
// from the bar lines or picked in an arpeggio order.
class Guitar final : public Generator {
 public:
  base::Result<std::vector<project::Variant>> Generate(std::stop_token cancel, const GenContext& ctx,
                                                       const RawParams& raw, int64_t seed,
                                                       int64_t count) const override;
  std::string Name() const override { return "guitar/rhythm"; }
  ParamSchema Schema() const override;
};

// The sorted, distinct pitches the guitar plays for a chord with a shape
// choice ("open", "barre", "power") and a capo for open shapes.
std::vector<int64_t> voicingFor(std::string_view choice, int64_t capo, const theory::Chord& chord);

// "pad/strings": sustained chords voice-led in a register window, held,
// swelling or pulsing, with an optional chord-tone counter-line.
class Pad final : public Generator {
 public:
  base::Result<std::vector<project::Variant>> Generate(std::stop_token cancel, const GenContext& ctx,
                                                       const RawParams& raw, int64_t seed,
                                                       int64_t count) const override;
  std::string Name() const override { return "pad/strings"; }
  ParamSchema Schema() const override;
};

// Schema building blocks.
Param enumParam(std::string description, std::vector<std::string> values, std::string def);
Param numberParam(std::string type, std::string description, double min, double max, double def);
Param boolParam(std::string description, bool def);

}  // namespace marbulon::generators
