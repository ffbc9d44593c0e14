// A one-track song and a generator run over its first bars, for the tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/generators/parts.h"
#include "internal/project/ops.h"

namespace marbulon::generators::gentest {

inline project::Project OneTrack(const std::string& name, const std::string& role,
                                 std::vector<project::ChordEvent> chords = {}) {
  project::Project p = project::New("p");
  project::Track t;
  t.ID = "t1";
  t.Name = name;
  t.Role = role;
  t.Instrument = project::DefaultInstrument(role);
  p.Tracks.push_back(t);
  p.Chords = std::move(chords);
  return p;
}

// Track t1 from tick 0 to end.
inline base::Result<std::vector<project::Variant>> Run(const Generator& g, const project::Project& p, int64_t end,
                                                       RawParams raw, int64_t seed, int64_t count) {
  auto ctx = NewGenContext(p, "t1", 0, end);
  EXPECT_TRUE(ctx);
  return g.Generate({}, *ctx, raw, seed, count);
}

}  // namespace marbulon::generators::gentest
