// The two routines behind the analyze tool's comparison and mix lines.
#pragma once

#include <string>
#include <vector>

#include "internal/analysis/stats.h"
#include "internal/project/model.h"

namespace marbulon::tools {

// Up to three sections that lie wholly outside [start, end), nearest
// midpoint first, project order among equals.
std::vector<project::Section> comparisonRefs(const project::Project& p, int64_t start, int64_t end);

// "low +3, low-mid -1, mid +0, high-mid -4, high -9": each band against the
// profile's loudness.
std::string bandLine(const analysis::MixProfile& m);

}  // namespace marbulon::tools
