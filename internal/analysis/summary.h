// The plain-text description of a project that the producer reads before
// every turn and that the context route serves: a header about the whole
// song and a focus on one selection. Every line has a fixed format that the
// producer's prompts and tools rely on. It only reads the project; the
// caller passes a snapshot nobody changes during the call.
#pragma once

#include <cstdint>
#include <string>

#include "internal/analysis/cache.h"
#include "internal/analysis/stats.h"
#include "internal/base/error.h"
#include "internal/project/model.h"

namespace marbulon::analysis {

struct ContextOptions {
  // "summary" (or empty): no note lists; "full": every note of each
  // selected track; anything else: up to MaxNotes notes per track.
  std::string Detail;
  bool IDs = false;  // the ids line and short ids behind names
  int64_t MaxNotes = 0;  // 0 means 48
  const MixEstimator* Mix = nullptr;  // none means the note estimate
  analysis::Cache* Cache = nullptr;  // none: nothing cached
};

struct Context {
  std::string Header;
  std::string Focus;
  std::string String() const { return Header + Focus; }
};

// The longest range a summary walks, in bars.
inline constexpr int64_t MaxContextBars = 10000;

// Fails only when the time map cannot be built, or when the range spans
// more than MaxContextBars bars.
base::Result<Context> RenderContext(const project::Project& p, const project::Selection& sel,
                                    const ContextOptions& opts);

// The shortest decimal that reads back as the same number, never with an
// exponent: 120, 92.5.
std::string fmtBPM(double bpm);
// The name without trailing digits and white space: "Verse 2" is "Verse".
std::string baseName(std::string_view name);
// "density +12%, register same, dynamics -4 vel, instruments +1".
std::string formatComparison(int64_t instruments, double density, double reg, double dynamics);

}  // namespace marbulon::analysis
